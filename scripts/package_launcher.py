#!/usr/bin/env python3
"""Writes a packaged launcher: zav-launcher, then the three xz TAR blobs of
the program (science, host, apps), then a trailing archive holding the
payload description and ending in the 88-byte trailer.

  package_launcher.py LAUNCHER SCIENCE_DIR HOST_DIR APPS_DIR OUT

Each component folder's files (regular files only, sorted) become one blob;
a component's identity is the SHA-256 of its records, so an unchanged
component keeps its cache folder across releases. The application's
component holds its own files plus, under _internal, those of science and
host.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

MAGIC = bytes([0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E])


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def members(folder):
    names = []
    for base, folders, files in os.walk(folder):
        folders.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            if os.path.islink(path) or not os.path.isfile(path):
                raise SystemExit(f"package_launcher: not a plain file: {path}")
            names.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    if not names:
        raise SystemExit(f"package_launcher: {folder} holds no files")
    return names


def records(folder, names):
    return {name: {"size": os.path.getsize(os.path.join(folder, name)),
                   "sha256": sha256_file(os.path.join(folder, name))} for name in names}


def identity(kind, recs):
    text = json.dumps(recs, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return hashlib.sha256((kind + "|" + text).encode("utf-8")).hexdigest()


def blob(folder, names, out):
    subprocess.run(["tar", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner", "-C", folder,
                    "-cJf", out, "--no-recursion", "--"] + names, check=True)


def main(argv):
    if len(argv) != 6:
        raise SystemExit(__doc__)
    launcher, science, host, apps, out = argv[1:]
    parts = {"science": science, "host": host, "apps": apps}
    names = {kind: members(folder) for kind, folder in parts.items()}
    recs = {kind: records(parts[kind], names[kind]) for kind in parts}
    whole_apps = dict(recs["apps"])
    for kind in ("science", "host"):
        for name, record in recs[kind].items():
            key = "_internal/" + name
            if key in whole_apps:
                raise SystemExit(f"package_launcher: {key} is in two components")
            whole_apps[key] = record
    description = {
        "schema": "zav-cache-payload/1",
        "blobs": {},
        "components": {
            "science": {"id": identity("science", recs["science"]), "files": recs["science"]},
            "host": {"id": identity("host", recs["host"]), "files": recs["host"]},
            "apps": {"id": identity("apps", whole_apps), "files": whole_apps},
        },
        "sharedFiles": {},
        "applicationFiles": recs["apps"],
    }
    with tempfile.TemporaryDirectory() as work:
        paths = {}
        for kind in ("science", "host", "apps"):
            paths[kind] = os.path.join(work, kind + ".tar.xz")
            blob(parts[kind], names[kind], paths[kind])
            description["blobs"][kind] = {"size": os.path.getsize(paths[kind]), "sha256": sha256_file(paths[kind])}
        text = json.dumps(description, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        archive_length = len(text) + 88
        trailer = MAGIC + struct.pack(">IIII", archive_length, len(text), 0, 0) + bytes(64)
        temporary = out + ".part"
        with open(temporary, "wb") as target:
            with open(launcher, "rb") as source:
                target.write(source.read())
            for kind in ("science", "host", "apps"):
                with open(paths[kind], "rb") as source:
                    for piece in iter(lambda: source.read(1 << 20), b""):
                        target.write(piece)
            target.write(text)
            target.write(trailer)
        os.chmod(temporary, 0o755)
        os.replace(temporary, out)


if __name__ == "__main__":
    main(sys.argv)

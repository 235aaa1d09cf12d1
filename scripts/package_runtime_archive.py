#!/usr/bin/env python3
"""Writes a package's runtime archive: the outside runtime folders as one
xz TAR `runtime-payload.tar.xz`, their file records `runtime-files.json`, and
prints the `runtimeArchive` descriptor that desktop-bundle.json carries.

  package_runtime_archive.py OUT_FOLDER NAME=FOLDER [NAME=FOLDER ...]

NAME is where FOLDER's files go inside the archive (for example
runtimes/m05/face-mesh). The program expands the archive once at its first
start into the `runtimes` folder beside the descriptor and checks every
member against these records, so the names must follow the rules it
applies: Windows-safe parts, no two names equal ignoring case, under
runtimes/egg or runtimes/m05.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile

ARCHIVE = "runtime-payload.tar.xz"
MANIFEST = "runtime-files.json"
MAX_MEMBER_BYTES = 536_870_912
MAX_EXPANDED_BYTES = 2_147_483_648
RESERVED = re.compile(r"^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$", re.IGNORECASE)


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def check_name(name):
    parts = name.split("/")
    if len(parts) < 3 or parts[0] != "runtimes" or parts[1] not in ("egg", "m05"):
        raise SystemExit(f"package_runtime_archive: not under runtimes/egg or runtimes/m05: {name}")
    for part in parts:
        if (part in ("", ".", "..") or len(part) > 255 or part[-1] in " ." or RESERVED.match(part)
                or any(ord(c) < 32 or c in '<>:"|?*\\' for c in part)):
            raise SystemExit(f"package_runtime_archive: not a Windows-safe name: {name}")


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    files = {}  # archive name -> source path
    for pair in sys.argv[2:]:
        prefix, _, folder = pair.partition("=")
        for base, folders, names in os.walk(folder):
            folders.sort()
            for name in sorted(names):
                path = os.path.join(base, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    raise SystemExit(f"package_runtime_archive: not a plain file: {path}")
                member = prefix.rstrip("/") + "/" + os.path.relpath(path, folder).replace(os.sep, "/")
                check_name(member)
                files[member] = path
    folded = {name.casefold() for name in files}
    if not files or len(folded) != len(files):
        raise SystemExit("package_runtime_archive: no files, or two names equal ignoring case")
    records = {}
    for name in sorted(files):
        size = os.path.getsize(files[name])
        if size > MAX_MEMBER_BYTES:
            raise SystemExit(f"package_runtime_archive: {name} is over {MAX_MEMBER_BYTES} bytes")
        records[name] = {"size": size, "sha256": sha256_file(files[name])}
    expanded = sum(record["size"] for record in records.values())
    if expanded > MAX_EXPANDED_BYTES:
        raise SystemExit("package_runtime_archive: the runtimes are over 2 GiB")

    manifest = os.path.join(out, MANIFEST)
    with open(manifest, "w", encoding="utf-8") as handle:
        json.dump({"schema": "zav-runtime-files/1", "files": records}, handle, separators=(",", ":"))
    # Members are the files only (no folder entries), each under its archive
    # name, owned by root; xz (which honours XZ_OPT) compresses the TAR.
    archive = os.path.join(out, ARCHIVE)
    plain = archive[:-3]
    with tarfile.open(plain, "w", format=tarfile.GNU_FORMAT) as tar:
        for name in sorted(files):
            info = tar.gettarinfo(files[name], arcname=name)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            with open(files[name], "rb") as handle:
                tar.addfile(info, handle)
    subprocess.run(["xz", "-f", "-T1", plain], check=True)
    print(json.dumps({"schema": "zav-runtime-archive/1", "archive": ARCHIVE, "manifest": MANIFEST,
                      "size": os.path.getsize(archive), "sha256": sha256_file(archive),
                      "manifestSha256": sha256_file(manifest), "expandedBytes": expanded,
                      "files": len(records)}, separators=(",", ":")))


if __name__ == "__main__":
    main()

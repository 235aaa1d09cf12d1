#!/usr/bin/python3
"""Packs an assembled zav DTW aligner component folder (assemble.sh) as a
component archive and its manifest, as the aligner's "import" takes them.

usage: pack.py <component folder> <out folder>

Writes <out>/zav-dtw-aligner-1.0.0-linux-<arch>.zip, holding every file of
the folder under its relative path (modes kept), and
<out>/component-manifest.json naming the archive's size and SHA-256 and
every file's path, size and SHA-256. Prints the manifest's SHA-256, which
the user hands to the import as the trusted digest.
"""
import hashlib
import json
import os
import platform
import sys
import zipfile

VERSION = "1.0.0"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    folder, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    arch = platform.machine().lower()
    arch = "x86_64" if arch == "amd64" else arch
    archive = os.path.join(out, "zav-dtw-aligner-%s-linux-%s.zip" % (VERSION, arch))
    files = []
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(root, name)
                if os.path.islink(path):
                    sys.exit("a link in the component: %s" % path)
                relative = os.path.relpath(path, folder).replace(os.sep, "/")
                z.write(path, relative)
                files.append({"path": relative, "bytes": os.path.getsize(path), "sha256": digest(path)})
    manifest = {
        "schema": "m11-component/1",
        "id": "zav-dtw-aligner-%s-linux-%s" % (VERSION.replace(".", ""), arch),
        "platform": "linux",
        "arch": arch,
        "zav_dtw_aligner_version": VERSION,
        "source": "zav DTW aligner %s (the project's own stand-in runtime)" % VERSION,
        "dependencies": ["espeak-ng"],
        "download_bytes": os.path.getsize(archive),
        "sha256": digest(archive),
        "installed_bytes": sum(f["bytes"] for f in files),
        "files": files,
    }
    manifest_path = os.path.join(out, "component-manifest.json")
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
    print(digest(manifest_path))


if __name__ == "__main__":
    main()

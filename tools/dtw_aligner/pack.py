#!/usr/bin/python3
"""Packs an assembled zav DTW aligner component folder (assemble.sh) as a
component archive and its manifest, as the aligner's "import" takes them.

usage: pack.py <component folder> <out folder> [--release]

Writes <out>/zav-dtw-aligner-1.0.0-linux-<arch>.zip, holding every file of
the folder under its relative path (modes kept), and
<out>/component-manifest.json naming the archive's size and SHA-256 and
every file's path, size and SHA-256. Prints the manifest's SHA-256, which
the user hands to the import as the trusted digest.

With --release the archive is laid out as a pinned release: its manifest
(every file but itself, no archive digest) is the archive's member
component-manifest.json, and the release record that pins it is printed
as JSON (id, sha256, manifest_sha256, download_bytes, installed_bytes,
filename), to be carried by the program that trusts it.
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


def component_files(folder):
    files = []
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.islink(path):
                sys.exit("a link in the component: %s" % path)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            files.append({"path": relative, "bytes": os.path.getsize(path), "sha256": digest(path)})
    return files


def main():
    folder, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    release = sys.argv[3:] == ["--release"]
    os.makedirs(out, exist_ok=True)
    arch = platform.machine().lower()
    arch = "x86_64" if arch == "amd64" else arch
    filename = "zav-dtw-aligner-%s-linux-%s.zip" % (VERSION, arch)
    archive = os.path.join(out, filename)
    files = component_files(folder)
    manifest = {
        "schema": "m11-component/1",
        "id": "zav-dtw-aligner-%s-linux-%s" % (VERSION.replace(".", ""), arch),
        "platform": "linux",
        "arch": arch,
        "zav_dtw_aligner_version": VERSION,
        "source": "zav DTW aligner %s (the project's own stand-in runtime)" % VERSION,
        "dependencies": ["espeak-ng"],
        "installed_bytes": sum(f["bytes"] for f in files),
        "files": files,
    }
    manifest_path = os.path.join(out, "component-manifest.json")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for f in files:
            z.write(os.path.join(folder, f["path"]), f["path"])
        if release:
            text = json.dumps(manifest, indent=2).encode("utf-8")
            z.writestr(zipfile.ZipInfo("component-manifest.json", (2020, 1, 1, 0, 0, 0)), text)
    if release:
        with open(manifest_path, "wb") as f:
            f.write(text)
        print(json.dumps({
            "id": manifest["id"],
            "sha256": digest(archive),
            "manifest_sha256": digest(manifest_path),
            "download_bytes": os.path.getsize(archive),
            "installed_bytes": manifest["installed_bytes"] + len(text),
            "filename": filename,
        }))
        return
    manifest["download_bytes"] = os.path.getsize(archive)
    manifest["sha256"] = digest(archive)
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
    print(digest(manifest_path))


if __name__ == "__main__":
    main()

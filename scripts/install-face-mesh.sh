#!/usr/bin/env bash
# Installs the lip analysis face tracker beside the program:
#   install-face-mesh.sh SOURCE_DIR DEST_DIR
# SOURCE_DIR is tools/face_mesh (package.json, package-lock.json with the
# package's version and integrity, our tracker page); DEST_DIR is
# BUILD/face-mesh, the folder the program looks for beside its executable.
# `npm ci` installs exactly the locked package (it checks the integrity) and
# runs none of its scripts; it runs again only when the lock changed or the
# package is missing. The folder then gets face-mesh-lock.json, the digests
# of the package files the tracker loads, which the program checks before
# every run.
set -euo pipefail
source_dir=$1
dest=$2
files=(face_mesh.js face_mesh.binarypb face_mesh_solution_packed_assets.data
       face_mesh_solution_packed_assets_loader.js face_mesh_solution_simd_wasm_bin.js
       face_mesh_solution_simd_wasm_bin.wasm face_mesh_solution_wasm_bin.js face_mesh_solution_wasm_bin.wasm)

command -v npm >/dev/null || { echo "install-face-mesh: npm is missing (Debian package npm, scripts/packages.txt)" >&2; exit 1; }
mkdir -p "$dest"
package="$dest/node_modules/@mediapipe/face_mesh"
if ! cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json" || [ ! -f "$package/package.json" ]; then
    rm -f "$dest/face-mesh-lock.json"
    cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dest/"
    (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --omit=dev --loglevel=error)
fi
for page in tracker.html tracker.js; do
    cp "$source_dir/$page" "$dest/$page.next"
    mv "$dest/$page.next" "$dest/$page"
done

version=$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$package/package.json")
{
    printf '{\n  "package": "@mediapipe/face_mesh",\n  "version": "%s",\n  "files": {' "$version"
    separator=""
    for name in "${files[@]}"; do
        [ -f "$package/$name" ] || { echo "install-face-mesh: $name is missing from the package" >&2; exit 1; }
        digest=$(sha256sum "$package/$name" | cut -d' ' -f1)
        printf '%s\n    "%s": "%s"' "$separator" "$name" "$digest"
        separator=","
    done
    printf '\n  }\n}\n'
} > "$dest/face-mesh-lock.json.next"
mv "$dest/face-mesh-lock.json.next" "$dest/face-mesh-lock.json"

#!/usr/bin/env bash
# Builds a relocatable Linux folder package of the program:
#   <out>/Corvane   zav-launcher carrying the program as three blobs
# The program's blob carries the lip tracker's face-mesh package as the
# runtime archive that the program expands at its first start.
# The launcher prepares the start-up cache from its blobs at the first start
# and runs the program from there (README: running a packaged copy).
#   scripts/make-package.sh <build folder> <out folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(cd "${1:?usage: make-package.sh <build folder> <out folder>}" && pwd)"
out="${2:?usage: make-package.sh <build folder> <out folder>}"

vocal="$build/resources/vocal_tract/native"
for needed in "$build/zav" "$build/zav-reaper" "$build/zav_shell.so" "$build/zav_papers.so" "$build/zav_images.so" "$build/zav-launcher" "$build/resources/m05/legacy-runtime.json" "$vocal/M01.speaker" "$build/face-mesh/face-mesh-lock.json"; do
    [[ -f "$needed" ]] || { echo "make-package: $needed is not built" >&2; exit 1; }
done
[[ -f "$root/frontend/dist/index.html" ]] || { echo "make-package: frontend/dist is not built" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# science: the files the computations read; host: the window and its page;
# apps: the program itself and its descriptors.
mkdir -p "$stage/science/backend" "$stage/host/frontend" "$stage/apps/_internal/release"
cp -r "$root/backend/migrations" "$stage/science/backend/migrations"
[[ -d "$root/resources" ]] && cp -r "$root/resources" "$stage/science/resources"
# The built-in parameter regressor's weights (read beside the program).
if [[ -d "$root/packages/phonetic_core/data" ]]; then
    mkdir -p "$stage/science/phonetic_core"
    cp -r "$root/packages/phonetic_core/data" "$stage/science/phonetic_core/data"
fi
# The vocal-tract engine's libraries, built for this platform, beside the
# speaker files.
mkdir -p "$stage/science/resources/vocal_tract/native"
cp -r "$vocal/." "$stage/science/resources/vocal_tract/native/"
# The REAPER program the local service registers: the build's own port.
mkdir -p "$stage/science/resources/research"
cp "$build/zav-reaper" "$stage/science/resources/research/reaper"
# The public fixtures of the distribution check (tests/fixtures/README.md).
mkdir -p "$stage/science/preview-fixtures"
cp "$root/tests/fixtures/m03/EGG-SYN-PCM16.npz" "$root/tests/fixtures/m14/public.xlsx" "$stage/science/preview-fixtures/"
cp "$build/zav_shell.so" "$stage/host/zav_shell.so"
# The paper child's module, found the way the window module is.
cp "$build/zav_papers.so" "$stage/host/zav_papers.so"
# The image module (the program's OpenCV work), found the same way.
cp "$build/zav_images.so" "$stage/host/zav_images.so"
cp -r "$root/frontend/dist" "$stage/host/frontend/dist"
cp "$build/zav" "$stage/apps/Corvane"
# The lip tracker's lock and mesh, which the program reads from beside itself.
mkdir -p "$stage/apps/resources"
cp -r "$build/resources/m05" "$stage/apps/resources/m05"
arch="$(uname -m | tr '[:upper:]' '[:lower:]')"
case "$arch" in amd64) arch=x86_64 ;; aarch64) arch=arm64 ;; esac
# The outside runtime of lip analysis, the face tracker's face-mesh package,
# ships compressed as the runtime archive; the program expands it once into
# _internal/runtimes at its first start and finds the tracker there.
archive="$(python3 "$here/package_runtime_archive.py" "$stage/apps/_internal" \
    "runtimes/m05/face-mesh=$build/face-mesh")"
printf '{"schema":"desktop-bundle/1","portable":true,"platform":"linux","architecture":"%s","runtimeArchive":%s}' \
    "$arch" "$archive" > "$stage/apps/_internal/desktop-bundle.json"
version="$("$build/zav" --version)"
printf '{"frontend_version":"%s"}' "$version" > "$stage/apps/_internal/release/version.json"

mkdir -p "$out"
python3 "$here/package_launcher.py" "$build/zav-launcher" "$stage/science" "$stage/host" "$stage/apps" "$out/Corvane"
echo "make-package: $out/Corvane ($(du -h "$out/Corvane" | cut -f1))"

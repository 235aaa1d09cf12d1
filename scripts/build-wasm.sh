#!/usr/bin/env bash
# Builds the in-browser computation host with Debian's emscripten into
# <build folder>/dist: zav_browser.{js,wasm} (the host), zav_praat.{js,wasm}
# (our Praat module behind the bridge's exports) and zav_compute.js (the
# wrapper the Worker and the Node tests load).
#   scripts/build-wasm.sh [build folder, default build-wasm]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build-wasm"}
# Debian's emscripten finds its Node packages here; its cache is its own
# (EM_CACHE stays unset).
export NODE_PATH=/usr/share/nodejs
if ! command -v emcmake >/dev/null; then
    echo "build-wasm: emcmake not found; install emscripten (scripts/packages.txt)" >&2
    exit 1
fi
emcmake cmake -S "$root/wasm" -B "$out" -G Ninja >/dev/null
cmake --build "$out" -j "${JOBS:-2}" -- ${NINJA_FLAGS:-}

#!/usr/bin/env bash
# Builds the in-browser host (scripts/build-wasm.sh) and runs its Node tests
# (wasm/tests/*.test.mjs) against the native reference program.
#   scripts/wasm-node-test.sh <wasm build folder> <browser_reference program>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
reference=$2
bash "$root/scripts/build-wasm.sh" "$out"
export NODE_PATH=/usr/share/nodejs
export ZAV_WASM_DIST="$out/dist"
export ZAV_BROWSER_REFERENCE="$reference"
exec node --test "$root"/wasm/tests/*.test.mjs

#!/usr/bin/env bash
# Checks that `make run` delivers every piece the program uses at run time:
#   1. in the configured tree, the target zav_program (what `make run`
#      builds) depends on each piece's build step;
#   2. in the built tree, each piece is where the program looks for it.
#   scripts/check-program-pieces.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
failures=0
fail() {
    echo "check-program-pieces: $*" >&2
    failures=$((failures + 1))
}

# 1. Everything zav_program reaches in ninja's graph (every input, direct,
# implicit or order-only, followed down to the sources).
inputs=$(/usr/bin/python3 - "$build" <<'WALK'
import subprocess, sys
build = sys.argv[1]
seen, todo = set(), ["zav_program"]
while todo:
    batch, todo = todo[:200], todo[200:]
    out = subprocess.run(["ninja", "-C", build, "-t", "query", *batch], capture_output=True, text=True).stdout
    inputs = False
    for line in out.splitlines():
        text = line.strip()
        if not line.startswith("  "):
            inputs = False
        elif text.startswith("input:"):
            inputs = True
        elif text == "outputs:":
            inputs = False
        elif inputs and line.startswith("    "):
            node = text.split(" ", 1)[1] if text.startswith("|") else text
            if node not in seen and not node.endswith((".cpp", ".h", ".hpp", ".c", ".inc", ".mjs")):
                seen.add(node)
                todo.append(node)
print("\n".join(sorted(seen)))
WALK
)
for output in zav zav_shell.so zav_papers.so zav_images.so zav-reaper zav-dtw-register tools/dtw_aligner/zav-dtw-align \
    frontend/frontend.stamp resources/aligner/zav-dtw/env/bin/zav-dtw-align \
    resources/m05/legacy-runtime.json wasm/dist/zav_browser.wasm wasm/dist/zav_praat.wasm; do
    grep -qxF "$output" <<<"$inputs" || fail "zav_program does not build $output"
done
grep -q '^resources/vocal_tract/native/linux-x86_64/libVocalTractLabApi.so$' <<<"$inputs" ||
    fail "zav_program does not build the vocal-tract native library"

# 2. Each piece where the program looks for it: modules and helper programs
# beside the executable, resources below it, the front end in the checkout.
for file in zav zav_shell.so zav_papers.so zav_images.so zav-reaper zav-dtw-register \
    resources/vocal_tract/native/linux-x86_64/libVocalTractLabApi.so \
    resources/vocal_tract/native/linux-x86_64/libVocalTractLabAnalysis.so \
    resources/vocal_tract/native/linux-x86_64/libgeometry_p2.so \
    resources/m05/legacy-runtime.json resources/m05/metric-spec.json \
    resources/aligner/zav-dtw/env/bin/python resources/aligner/zav-dtw/env/bin/zav-dtw-align \
    resources/aligner/zav-dtw/models/zav_dtw_english.zip resources/aligner/zav-dtw/models/zav_dtw_english.dict; do
    [[ -s "$build/$file" ]] || fail "$build/$file is missing"
done
for file in index.html wasm/zav_browser.js wasm/zav_browser.wasm wasm/zav_praat.js wasm/zav_praat.wasm \
    wasm/zav_compute.js; do
    [[ -s "$root/frontend/dist/$file" ]] || fail "frontend/dist/$file is missing"
done
[[ -f "$root/resources/mfa/child" ]] || fail "the aligner's bootstrap resources/mfa/child is missing"

# 3. The registration `make run` does before the window starts: the
# assembled runtime passes its self-test into a fresh component root, and a
# second run finds it registered.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! "$build/zav-dtw-register" "$scratch/root" "$build/resources/aligner/zav-dtw" >"$scratch/first.txt"; then
    fail "the assembled aligner runtime did not pass its self-test"
elif [[ ! -s "$scratch/root/registry.json" ]] || ! grep -q '"validated": true' "$scratch/root/registry.json"; then
    fail "the self-test left no validated runtime in the registry"
else
    "$build/zav-dtw-register" "$scratch/root" "$build/resources/aligner/zav-dtw" >"$scratch/second.txt"
    grep -q "is registered in" "$scratch/second.txt" || fail "a second registration ran the self-test again"
fi

# 4. The shared libraries the program opens on first use instead of linking
# them (zav_worker/lazy_library.h: ICU, libcrypto, libzip, libcurl,
# libsndfile, FFmpeg, ...), named in the executable by their sonames: each is
# installed where the dynamic loader finds it, and none is linked after all.
rodata="$scratch/rodata"
objcopy -O binary --only-section=.rodata "$build/zav" "$rodata"
# (A name may follow other constant bytes without a separator: each string's
# last soname-like word is taken.)
sonames=$(strings -n 8 "$rodata" | grep -oE 'lib[A-Za-z0-9_+-]+(\.[A-Za-z0-9_+-]+)*\.so\.[0-9]+$' | sort -u)
[[ -n "$sonames" ]] || fail "no library opened on first use is named in $build/zav"
installed=$(ldconfig -p | awk 'NR > 1 { print $1 }')
needed=$(readelf -d "$build/zav" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for soname in $sonames; do
    grep -qxF "$soname" <<<"$installed" || fail "$soname, which zav opens on first use, is not installed"
    grep -qxF "$soname" <<<"$needed" && fail "zav links $soname, which it opens on first use"
done

if ((failures > 0)); then
    echo "check-program-pieces: $failures piece(s) missing" >&2
    exit 1
fi
echo "check-program-pieces: every run-time piece is built by zav_program and in place"

#!/usr/bin/env bash
# Compile time of the program's objects without the compiler cache: every
# Nth compile command of the zav_program target (sorted by source path) is
# run by hand into a temporary folder, and the CPU seconds (user + system)
# of each object, their sum and the sum scaled to all objects are printed.
#   bench/compile_time.sh [build-folder] [every-nth] [parallel-jobs]
# The build folder must be configured (Ninja); nothing in it is written.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
every=${2:-24}
jobs=${3:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ninja -C "$build" -t commands zav_program | grep -E ' -c [^ ]+\.(cpp|cc|cxx)$' |
    sed -E 's#^[^ ]*ccache ##; s# -MD -MT [^ ]+ -MF [^ ]+##' |
    awk '{ print $NF "\t" $0 }' | sort | cut -f2- >"$work/all"
total=$(wc -l <"$work/all")
awk -v n="$every" 'NR % n == 1' "$work/all" >"$work/sample"

run_one() {
    local line=$1 index=$2 work=$3 build=$4 source
    source=${line##* -c }
    line=$(sed -E "s# -o [^ ]+ -c # -o $work/$index.o -c #" <<<"$line")
    (cd "$build" && /usr/bin/time -f "%U %S" -o "$work/$index.time" bash -c "$line" >/dev/null 2>&1)
    printf '%s\t%s\n' "$(awk '{printf "%.2f", $1 + $2}' "$work/$index.time")" "$source"
}
export -f run_one

nl -ba "$work/sample" | while read -r index line; do printf '%s\0%s\0' "$index" "$line"; done |
    xargs -0 -n2 -P "$jobs" bash -c 'run_one "$2" "$1" "'"$work"'" "'"$build"'"' _ | sort -k2 >"$work/times"
cat "$work/times"
awk -F'\t' -v total="$total" '{ s += $1 } END {
    printf "objects timed: %d of %d; CPU seconds: %.1f; estimated for all: %.1f CPU-minutes\n",
        NR, total, s, s * total / NR / 60 }' "$work/times"

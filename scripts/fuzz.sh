#!/usr/bin/env bash
# Builds the libFuzzer targets of the bounded readers with clang (address and
# undefined-behaviour sanitizers on) and runs them side by side.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
#        scripts/fuzz.sh --build-only   (CI: build every target, run none)
# Targets: wav, textgrid, state_file, wire_models, est_track, range_header,
# legacy_xlsx, legacy_sqlite, http
# (default: all). At most FUZZ_PARALLEL (default 4) run at once. Crashes are
# written to build-fuzz/findings/<target>/; the growing corpora stay in
# build-fuzz/corpus/<target>/ for the next run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
all_targets=(wav textgrid state_file wire_models est_track range_header legacy_xlsx legacy_sqlite http)
build_only=0
if [[ "${1:-}" == "--build-only" ]]; then
    build_only=1
    shift
fi
seconds="${1:-60}"
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
parallel="${FUZZ_PARALLEL:-4}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/install-deps.sh" "$root/scripts/packages-fuzz.txt"

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_FUZZ=ON -DZAV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target "${targets[@]/#/zav_fuzz_}"
[[ $build_only -eq 1 ]] && exit 0

seeds_of() {
    case "$1" in
        wav) echo "$root/backend/tests/io/data" ;;
        *) echo "$root/tools/fuzz/seeds/$1" ;;
    esac
}

start() {
    local t="$1" corpus="$build/corpus/$1" findings="$build/findings/$1" dict=()
    mkdir -p "$corpus" "$findings"
    [[ -f "$root/tools/fuzz/$t.dict" ]] && dict=(-dict="$root/tools/fuzz/$t.dict")
    # The store logs every record it sets aside; libFuzzer keeps its own output.
    [[ "$t" == state_file ]] && dict+=(-close_fd_mask=2)
    find "$(seeds_of "$t")" -maxdepth 1 -type f ! -name '*.sh' -exec cp -n {} "$corpus/" \;
    "$build/tools/fuzz/zav_fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
        -artifact_prefix="$findings/" -print_final_stats=1 "${dict[@]}" "$corpus" >"$build/fuzz-$t.log" 2>&1
}

# In batches of at most $parallel targets side by side.
status=0
for ((first = 0; first < ${#targets[@]}; first += parallel)); do
    batch=("${targets[@]:first:parallel}")
    pids=()
    for t in "${batch[@]}"; do
        start "$t" &
        pids+=("$!")
    done
    for i in "${!batch[@]}"; do
        t="${batch[$i]}"
        if wait "${pids[$i]}"; then
            echo "fuzz $t: no crash in ${seconds}s"
        else
            echo "fuzz $t: FAILED, see $build/fuzz-$t.log and $build/findings/$t/" >&2
            status=1
        fi
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
            "$build/fuzz-$t.log" | sed "s/^/  $t /" || true
    done
done
exit "$status"

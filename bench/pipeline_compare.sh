#!/usr/bin/env bash
# The whole-recording analysis (default settings) against the praat program
# running only To Pitch (cc) and To Formant (burg) with the same settings, on
# the same sound: bench/speech_like.h's 45 s of 44.1 kHz, or the WAV file
# named by ZAV_BENCH_WAV. Each side runs in fresh processes, three times, and
# keeps its best time; each of our runs is one analysis, the first in its
# process (BM_AnalyzeAudioCold), so that both sides pay for their FFT plans
# and first page touches. praat spreads its pitch analysis over every core,
# our analysis runs on one thread (as science children do); so praat is also
# timed pinned to one core, and both wall and processor times are printed.
# Ours is timed a second time with glibc's allocator placing large blocks on
# transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), which saves
# most first-touch page faults on machines where those are slow.
# Usage: bench/pipeline_compare.sh [build-dir]
set -euo pipefail
build=${1:-build}
runs=3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp
wav=${ZAV_BENCH_WAV:-$tmp/input.wav}
[[ -n ${ZAV_BENCH_WAV:-} ]] || "$build/bench/pipeline_bench" --write-wav "$wav"
cat >"$tmp/two.praat" <<'PRAAT'
form r
  sentence path
endform
s = Read from file: path$
t0 = stopwatch
p = To Pitch (cc): 0.005, 60, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 880
selectObject: s
f = To Formant (burg): 0.005, 5, 6000, 0.025, 50
appendInfoLine: stopwatch
PRAAT
best() { sort -g | head -n 1; }
# Prints "commands-wall process-cpu" of one praat run.
praat_run() {
    local out
    out=$( { /usr/bin/time -f "cpu %U %S" "$@" praat --run "$tmp/two.praat" "$wav"; } 2>&1 )
    awk '/^cpu/{cpu=$2+$3} !/^cpu/{wall=$1} END{print wall, cpu}' <<<"$out"
}
praat_all=$(for _ in $(seq $runs); do praat_run; done)
praat_one=$(for _ in $(seq $runs); do praat_run taskset -c 0; done)
ours_run() {
    for _ in $(seq $runs); do
        "$@" "$build/bench/pipeline_bench" --benchmark_filter=AnalyzeAudioCold --benchmark_format=csv 2>/dev/null |
            awk -F, '/AnalyzeAudioCold/{print $3/1000, $4/1000}'
    done
}
ours=$(ours_run)
ours_thp=$(ours_run env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
printf 'praat To Pitch (cc) + To Formant (burg), all cores: %.3f s wall (%.3f s processor)\n' \
    "$(awk '{print $1}' <<<"$praat_all" | best)" "$(awk '{print $2}' <<<"$praat_all" | best)"
printf 'praat To Pitch (cc) + To Formant (burg), one core:  %.3f s wall\n' "$(awk '{print $1}' <<<"$praat_one" | best)"
printf 'our whole analysis, one thread:                      %.3f s wall (%.3f s processor)\n' \
    "$(awk '{print $1}' <<<"$ours" | best)" "$(awk '{print $2}' <<<"$ours" | best)"
printf 'the same, large blocks on huge pages:                %.3f s wall (%.3f s processor)\n' \
    "$(awk '{print $1}' <<<"$ours_thp" | best)" "$(awk '{print $2}' <<<"$ours_thp" | best)"

#!/usr/bin/env bash
# Times the praat program's To Spectrogram on the display's settings for a
# 1 s, 10 s and 60 s window (with 10 ms margins) of 44.1 kHz sound at width
# 1000, best of three fresh processes each, then runs bench/spectrogram_bench.
# Usage: bench/spectrogram_compare.sh [build-dir]
set -euo pipefail
build=${1:-build}
runs=3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp
cat >"$tmp/run.praat" <<'PRAAT'
form r
  real seconds
endform
s = Create Sound from formula: "s", 1, 0, seconds + 0.02, 44100, "0.3*sin(2*pi*(120*x - 30/(2*pi*0.5)*cos(2*pi*0.5*x))) + 0.05*randomGauss(0,1)"
step = max(0.002, seconds / 1000)
t0 = stopwatch
sp = To Spectrogram: 0.005, 5000, step, 20, "Gaussian"
appendInfoLine: stopwatch
PRAAT
best() { sort -g | head -n 1; }
for seconds in 1 10 60; do
    t=$(for _ in $(seq $runs); do praat --run "$tmp/run.praat" "$seconds"; done | best)
    printf 'praat To Spectrogram %2d s window: %.1f ms\n' "$seconds" "$(echo "$t * 1000" | bc -l)"
done
"$build/bench/spectrogram_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#!/usr/bin/env bash
# Times To Pitch (cc), To Formant (burg) and To Spectrogram on one minute of 44.1 kHz sound
# in the praat program and in bench/praat_bench, and prints the ratio. Each
# side runs three times in fresh processes and keeps its best time, since
# these machines are shared.
# Usage: bench/praat_compare.sh [build-dir]
set -euo pipefail
build=${1:-build}
runs=3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp
cat >"$tmp/run.praat" <<'PRAAT'
form r
  word what
endform
s = Create Sound from formula: "s", 1, 0, 60, 44100, "0.3*sin(2*pi*(120*x - 30/(2*pi*0.5)*cos(2*pi*0.5*x))) + 0.1*sin(2*pi*3*(120*x))"
t0 = stopwatch
if what$ = "pitch"
  p = To Pitch (cc): 0.005, 60, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 880
elsif what$ = "formant"
  f = To Formant (burg): 0.005, 5, 6000, 0.025, 50
else
  sp = To Spectrogram: 0.005, 5000, 0.002, 20, "Gaussian"
endif
appendInfoLine: stopwatch
PRAAT
best() { sort -g | head -n 1; }
praat_pitch=$(for _ in $(seq $runs); do praat --run "$tmp/run.praat" pitch; done | best)
praat_formant=$(for _ in $(seq $runs); do praat --run "$tmp/run.praat" formant; done | best)
praat_spectrogram=$(for _ in $(seq $runs); do praat --run "$tmp/run.praat" spectrogram; done | best)
# Each of our runs is a fresh process too, so that both sides pay for their
# first FFT plans and page faults.
ours=$(for _ in $(seq $runs); do
    "$build/bench/praat_bench" --benchmark_filter='ToPitchCc|ToFormantBurgCold|ToSpectrogram' \
        --benchmark_format=csv 2>/dev/null | tail -n +2
done)
ours_pitch=$(echo "$ours" | awk -F, '/ToPitchCc/{print $3/1000}' | best)
ours_formant=$(echo "$ours" | awk -F, '/ToFormantBurgCold/{print $3/1000}' | best)
ours_spectrogram=$(echo "$ours" | awk -F, '/ToSpectrogram/{print $3/1000}' | best)
printf 'To Pitch (cc):     praat %.3f s, ours %.3f s, praat/ours %.2f\n' "$praat_pitch" "$ours_pitch" "$(echo "$praat_pitch / $ours_pitch" | bc -l)"
printf 'To Formant (burg): praat %.3f s, ours %.3f s, praat/ours %.2f\n' "$praat_formant" "$ours_formant" "$(echo "$praat_formant / $ours_formant" | bc -l)"
printf 'To Spectrogram:    praat %.3f s, ours %.3f s, praat/ours %.2f\n' "$praat_spectrogram" "$ours_spectrogram" "$(echo "$praat_spectrogram / $ours_spectrogram" | bc -l)"

#!/usr/bin/env bash
# Times the LPC spectrum of one 48,000-sample selection at order 50 in
# bench/lpc_bench, in numpy/scipy following the same steps (the full
# autocorrelation, as the method is written) and in praat (To LPC
# (autocorrelation) over one frame of the selection, then To Spectrum
# (slice)), all in one run, and prints the ratios. Each side keeps its best
# of three, since these machines are shared.
# Usage: bench/lpc_compare.sh [build-dir]
set -euo pipefail
build=${1:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp

ours=$("$build/bench/lpc_bench" --benchmark_filter='ComputeSpectrum|Figure' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=false --benchmark_format=csv 2>/dev/null |
    awk -F, '/ComputeSpectrum/ && !/_mean|_median|_stddev|_cv/ { print $4 }' | sort -g | head -n 1)
figure=$("$build/bench/lpc_bench" --benchmark_filter='Figure' --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null |
    awk -F, '/Figure/ && !/_mean|_median|_stddev|_cv/ { print $4 }' | sort -g | head -n 1)

numpy=$(/usr/bin/python3 - <<'PY'
import time
import numpy as np
from scipy import linalg

fs, n, p, K = 48000, 48000, 50, 1024
rng = np.random.default_rng(11)
t = np.arange(n)
x = np.sin(2 * np.pi * 700 * t / fs) * np.exp(-(t % 400) / 60) + 1e-3 * rng.standard_normal(n)

def envelope(x):
    e = np.empty(n); e[0] = x[0]; e[1:] = x[1:] - 0.97 * x[:-1]
    s = e * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1)))
    r = np.correlate(s, s, mode="full")[n - 1:][: p + 1]
    c = linalg.solve_toeplitz(r[:p], r[1:p + 1])
    a = np.concatenate([[1.0], -c])
    h = 1.0 / (np.exp(-1j * np.pi * (np.outer(np.arange(K), np.arange(p + 1)) % (2 * K)) / K) @ a)
    return 20 * np.log10(np.abs(h) + 1e-10)

best = float("inf")
for _ in range(3):
    t0 = time.perf_counter(); envelope(x); best = min(best, time.perf_counter() - t0)
print(best * 1000)
PY
)

cat >"$tmp/lpc.praat" <<'PRAAT'
s = Create Sound from formula: "s", 1, 0, 1, 48000, "sin(2*pi*700*x) * exp(-((x*48000) mod 400)/60) + 0.001*randomGauss(0,1)"
t0 = stopwatch
lpc = To LPC (autocorrelation): 50, 1, 0.5, 50
spectrum = To Spectrum (slice): 0.5, 20, 0, 50
appendInfoLine: stopwatch * 1000
PRAAT
praat_ms=$(for _ in 1 2 3; do praat --run "$tmp/lpc.praat"; done | sort -g | head -n 1)

printf 'compute_spectrum 48000 samples, order 50: ours %.3f ms, numpy/scipy %.1f ms (%.0fx), praat %.3f ms (%.1fx)\n' \
    "$ours" "$numpy" "$(echo "$numpy / $ours" | bc -l)" "$praat_ms" "$(echo "$praat_ms / $ours" | bc -l)"
printf 'figure alone: %.1f ms\n' "$figure"

#!/usr/bin/env python3
"""The yardstick of build/bench/spec2wav_bench: plain Griffin-Lim and FGLA
written in numpy with scipy.signal.stft/istft, on the magnitude the
calibrated reconstruction targets for the same picture (the numpy rendering
of tools/golden/generate.py), the same random start (RandomState(0)), the
same 24 kHz / 10 ms grid; the time and the spectral convergence of each.

    build/bench/spec2wav_bench /tmp/voice.pgm
    /usr/bin/python3 bench/spec2wav_numpy.py /tmp/voice.pgm
"""
import os
import sys
import time

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools", "golden"))
import generate as g  # noqa: E402


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    return np.frombuffer(parts[3], dtype=np.uint8).reshape(h, w)


def main():
    pic = read_pgm(sys.argv[1])
    seconds = 5.0
    sr, ms, win, hop, nfft, length = g.s2w_calibrated_grid(11025.0, 10.0, seconds)
    M, _ = g.s2w_target(pic, 0.0, 11025.0, seconds, -60.0, 0.0, "linear", sr, nfft, hop, length)
    window = g.s2w_window_pad(g.s2w_hann(win), nfft)
    kw = dict(fs=sr, window=window, nperseg=nfft, noverlap=nfft - hop, boundary="even", padded=False)

    def forward(y):
        return signal.stft(y, **kw)[2] * window.sum()

    def inverse(S):
        return signal.istft(S / window.sum(), fs=sr, window=window, nperseg=nfft, noverlap=nfft - hop,
                            boundary=True)[1][:length]

    frames = forward(np.zeros(length)).shape[1]
    Mm = M[:, :frames] if M.shape[1] >= frames else np.pad(M, ((0, 0), (0, frames - M.shape[1])), mode="edge")

    def sc(P):
        R = np.abs(forward(inverse(Mm * P)))
        return np.linalg.norm(R - Mm) / np.linalg.norm(Mm)

    print(f"{'numpy/scipy':<28} {'iter':>6} {'seconds':>10} {'convergence':>12}")
    for iterations in (32, 128):
        for name, alpha in (("plain Griffin-Lim", 0.0), ("FGLA (momentum 0.99)", 0.99 / 1.99)):
            P = np.exp(2j * np.pi * np.random.RandomState(0).random_sample(Mm.shape))
            T = np.zeros_like(P)
            t0 = time.perf_counter()
            for _ in range(iterations):
                R = forward(inverse(Mm * P))
                acc = R - alpha * T
                P = acc / np.maximum(np.abs(acc), 1e-10)
                T = R
            y = inverse(Mm * P)
            elapsed = time.perf_counter() - t0
            print(f"{name:<28} {iterations:>6} {elapsed:>10.3f} {sc(P):>12.4f}")
            del y


if __name__ == "__main__":
    main()

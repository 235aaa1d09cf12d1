#!/usr/bin/env python3
"""Writes golden vectors for the numerical tests.

Each suite is one JSON file holding named arrays:
    {"<name>": {"dtype": "float64" | "complex128", "shape": [...], "data": [...]}}
Complex data is interleaved (re, im). Floats are written with repr, so they
read back bit for bit. Inputs are drawn from a fixed seed, so the files only
change when a suite changes.

Add a suite by writing a function that returns a dict of arrays and listing
it in SUITES.
"""
import argparse
import json
import os
import sys

import numpy as np


def encode(value):
    a = np.asarray(value)
    if np.iscomplexobj(a):
        flat = a.astype(np.complex128).ravel()
        data = []
        for v in flat:
            data.extend([float(v.real), float(v.imag)])
        return {"dtype": "complex128", "shape": list(a.shape), "data": data}
    return {"dtype": "float64", "shape": list(a.shape), "data": [float(v) for v in a.astype(np.float64).ravel()]}


def suite_fft():
    rng = np.random.default_rng(20261214)
    out = {}
    for n in (1, 2, 5, 8, 15, 16, 100, 127, 1024):
        x = rng.standard_normal(n)
        out[f"real_{n}"] = x
        out[f"rfft_{n}"] = np.fft.rfft(x)
        out[f"irfft_{n}"] = np.fft.irfft(np.fft.rfft(x) * (1 + 0.5j), n)
        z = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        out[f"complex_{n}"] = z
        out[f"fft_{n}"] = np.fft.fft(z)
        out[f"ifft_{n}"] = np.fft.ifft(z)
    x = out["real_100"]
    out["rfft_100_pad_160"] = np.fft.rfft(x, 160)
    out["rfft_100_cut_64"] = np.fft.rfft(x, 64)
    return out


# Sentinel for an absent option in the find_peaks option table (JSON has no
# NaN).
ABSENT = -1e300

BTYPES = ("lowpass", "highpass", "bandpass", "bandstop")


def suite_dsp():
    import warnings

    from scipy import signal

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(20261215)
    out = {}

    # Windows.
    for n in (1, 2, 7, 8, 200, 1024):
        for sym, tag in ((True, "sym"), (False, "per")):
            out[f"win_hamming_{tag}_{n}"] = signal.windows.hamming(n, sym=sym)
            out[f"win_hann_{tag}_{n}"] = signal.windows.hann(n, sym=sym)
            out[f"win_blackman_{tag}_{n}"] = signal.windows.blackman(n, sym=sym)
            out[f"win_kaiser_{tag}_{n}"] = signal.windows.kaiser(n, 5.0, sym=sym)
            out[f"win_gaussian_{tag}_{n}"] = signal.windows.gaussian(n, n / 6.0 + 0.5, sym=sym)
        out[f"win_numpy_hamming_{n}"] = np.hamming(n)
        out[f"win_numpy_hanning_{n}"] = np.hanning(n)
    out["bessel_i0_args"] = np.array([0.0, 1e-3, 0.5, 1.0, 2.5, 5.0, 8.6, 14.0, 30.0])
    out["bessel_i0"] = np.i0(out["bessel_i0_args"])

    # Butterworth designs and the filters that apply them.
    x = rng.standard_normal(1000)
    out["filter_x"] = x
    cases = [
        (1, (0.3,), 0), (2, (0.1,), 0), (3, (0.05,), 1), (4, (0.2,), 0), (4, (80 / 8000,), 1),
        (5, (0.45,), 1), (8, (0.1,), 0), (4, (0.999999,), 0), (4, (1e-6 * 50,), 1),
        (2, (0.1, 0.3), 2), (3, (0.05, 0.4), 2), (4, (100 / 22050, 1000 / 22050), 2),
        (2, (0.2, 0.25), 3), (3, (0.1, 0.5), 3),
    ]
    table = []
    for i, (order, wn, btype) in enumerate(cases):
        table.append([order, btype, wn[0], wn[1] if len(wn) > 1 else 0.0])
        wn_arg = wn[0] if len(wn) == 1 else list(wn)
        b, a = signal.butter(order, wn_arg, BTYPES[btype])
        sos = signal.butter(order, wn_arg, BTYPES[btype], output="sos")
        out[f"butter_{i}_b"] = b
        out[f"butter_{i}_a"] = a
        out[f"butter_{i}_sos"] = sos
        out[f"butter_{i}_lfilter"] = signal.lfilter(b, a, x)
        out[f"butter_{i}_lfilter_zi"] = signal.lfilter_zi(b, a)
        out[f"butter_{i}_sosfilt"] = signal.sosfilt(sos, x)
        out[f"butter_{i}_sosfilt_zi"] = signal.sosfilt_zi(sos)
        out[f"butter_{i}_sosfiltfilt"] = signal.sosfiltfilt(sos, x)
        if order <= 5:
            out[f"butter_{i}_filtfilt"] = signal.filtfilt(b, a, x)
        # The shortest signal each forward-backward filter accepts.
        short = x[: 3 * max(len(a), len(b)) + 1]
        out[f"butter_{i}_filtfilt_short"] = signal.filtfilt(b, a, short)
        ntaps = 2 * len(sos) + 1 - min((sos[:, 2] == 0).sum(), (sos[:, 5] == 0).sum())
        out[f"butter_{i}_sosfiltfilt_short"] = signal.sosfiltfilt(sos, x[: 3 * ntaps + 1])
    out["butter_cases"] = np.array(table)

    # lfilter with a state, unnormalised and FIR coefficients, padding kinds.
    b, a = signal.butter(4, 0.2)
    zi = signal.lfilter_zi(b, a) * 0.7
    y, zf = signal.lfilter(b, a, x, zi=zi)
    out["lfilter_state_zi"] = zi
    out["lfilter_state_y"] = y
    out["lfilter_state_zf"] = zf
    sos = signal.butter(4, 0.2, output="sos")
    szi = signal.sosfilt_zi(sos) * -1.3
    y, zf = signal.sosfilt(sos, x, zi=szi)
    out["sosfilt_state_zi"] = szi
    out["sosfilt_state_y"] = y
    out["sosfilt_state_zf"] = zf
    b2, a2 = np.array([0.5, 0.2, -0.1, 0.05]), np.array([2.0, -0.4, 0.1])
    out["lfilter_unnorm_b"], out["lfilter_unnorm_a"] = b2, a2
    out["lfilter_unnorm_y"] = signal.lfilter(b2, a2, x)
    out["lfilter_unnorm_zi"] = signal.lfilter_zi(b2, a2)
    out["lfilter_unnorm_filtfilt"] = signal.filtfilt(b2, a2, x)
    fir = np.array([0.25, 0.5, 0.25, -0.1])
    out["lfilter_fir_b"] = fir
    out["lfilter_fir_y"] = signal.lfilter(fir, [1.0], x)
    out["lfilter_fir_filtfilt"] = signal.filtfilt(fir, [1.0], x)
    b, a = signal.butter(4, 0.2)
    for padtype in ("even", "constant"):
        out[f"filtfilt_pad_{padtype}"] = signal.filtfilt(b, a, x, padtype=padtype)
        out[f"sosfiltfilt_pad_{padtype}"] = signal.sosfiltfilt(sos, x, padtype=padtype)
    out["filtfilt_pad_none"] = signal.filtfilt(b, a, x, padtype=None)
    out["filtfilt_padlen_5"] = signal.filtfilt(b, a, x, padlen=5)
    out["sosfiltfilt_padlen_0"] = signal.sosfiltfilt(sos, x, padlen=0)

    # FIR design by the window method: numtaps, pass_zero, window, cutoffs.
    fir_cases = [
        (49, 1, 0, (0.5,)), (21, 1, 0, (0.3,)), (20, 1, 0, (0.3,)), (31, 0, 0, (0.3,)),
        (41, 0, 0, (0.2, 0.5)), (41, 1, 0, (0.2, 0.5)), (101, 1, 1, (1 / 7,)), (8821, 1, 1, (1 / 441,)),
        (33, 1, 2, (0.25,)), (1, 1, 0, (0.5,)),
    ]
    windows = ("hamming", ("kaiser", 5.0), "hann")
    table = []
    for i, (numtaps, pass_zero, win, cut) in enumerate(fir_cases):
        table.append([numtaps, pass_zero, win, cut[0], cut[1] if len(cut) > 1 else 0.0])
        out[f"firwin_{i}"] = signal.firwin(numtaps, list(cut), window=windows[win], pass_zero=bool(pass_zero))
    out["firwin_cases"] = np.array(table)

    # Polyphase resampling.
    ratios = [(160, 441), (1, 7), (10000, 44100), (441, 160), (3, 2), (2, 3), (1, 2), (7, 1), (44100, 10000),
              (48000, 44100), (5, 5), (44100, 16000)]
    lengths = (1000, 1001, 37, 5, 1)
    out["resample_poly_ratios"] = np.array(ratios, dtype=float)
    out["resample_poly_lengths"] = np.array(lengths, dtype=float)
    for n in lengths:
        xr = rng.standard_normal(n)
        out[f"resample_poly_x_{n}"] = xr
        for up, down in ratios:
            out[f"resample_poly_{n}_{up}_{down}"] = signal.resample_poly(xr, up, down)
    xs = np.sin(2 * np.pi * 440 * np.arange(4410) / 44100) + 0.1 * rng.standard_normal(4410)
    out["resample_poly_sine"] = xs
    out["resample_poly_sine_16000"] = signal.resample_poly(xs, 16000, 44100)
    out["resample_poly_sine_hamming"] = signal.resample_poly(xs, 2, 3, window="hamming")
    out["upfirdn_h"] = np.array([1.0, 0.5, -0.25, 0.125, 0.3])
    for up, down in ((1, 1), (3, 2), (2, 5), (4, 1)):
        out[f"upfirdn_{up}_{down}"] = signal.upfirdn(out["upfirdn_h"], x[:23], up, down)

    # Fourier resampling.
    pairs = [(100, 37), (100, 36), (101, 50), (100, 160), (99, 160), (100, 100), (441, 160), (160, 441), (7, 1),
             (8, 3), (3, 8), (8, 4), (4, 8), (1, 5)]
    out["resample_pairs"] = np.array(pairs, dtype=float)
    for nx, num in pairs:
        xr = rng.standard_normal(nx)
        out[f"resample_x_{nx}_{num}"] = xr
        out[f"resample_{nx}_{num}"] = signal.resample(xr, num)

    # Hilbert (analytic signal).
    for n, nfft in ((1, 1), (2, 2), (7, 7), (8, 8), (100, 100), (101, 101), (50, 64), (50, 33), (50, 32)):
        xr = rng.standard_normal(n)
        out[f"hilbert_x_{n}_{nfft}"] = xr
        out[f"hilbert_{n}_{nfft}"] = signal.hilbert(xr, nfft)

    # Peaks: quantised noise (plateaus, ties), a noisy sine, hand-made shapes.
    peak_signals = {
        "quant": rng.integers(0, 6, 300).astype(float),
        "sine": np.sin(np.arange(400) * 0.15) + 0.3 * rng.standard_normal(400),
        "shapes": np.array([0, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 3, 1, 5, 1, 0, 4, 4, 5, 4, 4, 0, 1, 1, 1, 1,
                            2, 0.5, 2, 0.5, 2, 0], dtype=float),
    }
    option_sets = [
        {}, {"height": 2.5}, {"height": (1.0, 3.0)}, {"distance": 3}, {"distance": 10.5}, {"distance": 1},
        {"prominence": 1.0}, {"prominence": (0.5, 2.0)}, {"prominence": 0.5, "wlen": 20},
        {"height": 1.0, "distance": 5, "prominence": 1.5}, {"distance": 25, "prominence": 0.01},
    ]
    table = []
    for opts in option_sets:
        h = opts.get("height")
        p = opts.get("prominence")
        hl, hh = (h if isinstance(h, tuple) else (h, None)) if h is not None else (None, None)
        pl, ph = (p if isinstance(p, tuple) else (p, None)) if p is not None else (None, None)
        row = [hl, hh, opts.get("distance"), pl, ph, opts.get("wlen")]
        table.append([ABSENT if v is None else float(v) for v in row])
    out["peaks_options"] = np.array(table)
    for name, sig in peak_signals.items():
        out[f"peaks_x_{name}"] = sig
        for i, opts in enumerate(option_sets):
            peaks, props = signal.find_peaks(sig, **opts)
            out[f"peaks_{name}_{i}"] = peaks.astype(float)
            for key in ("peak_heights", "prominences", "left_bases", "right_bases"):
                if key in props:
                    out[f"peaks_{name}_{i}_{key}"] = np.asarray(props[key], dtype=float)
        all_peaks, _ = signal.find_peaks(sig)
        prom, lb, rb = signal.peak_prominences(sig, all_peaks, wlen=7.5)
        out[f"prominences_{name}_wlen"] = np.stack([prom, lb, rb]).astype(float)

    # Sorting, medians, smoothing.
    for n in (10, 16, 17, 100, 1000):
        v = rng.integers(0, 7, n).astype(float)
        out[f"argsort_x_{n}"] = v
        out[f"argsort_{n}"] = np.argsort(v).astype(float)
    for n in (1, 2, 7, 8):
        v = rng.standard_normal(n)
        out[f"median_x_{n}"] = v
        out[f"median_{n}"] = np.array([np.median(v)])
    xm = rng.standard_normal(50)
    out["medfilt_x"] = xm
    for k in (1, 3, 5, 7):
        out[f"medfilt_{k}"] = signal.medfilt(xm, k)
    out["medfilt_short_x"] = xm[:3]
    out["medfilt_short_5"] = signal.medfilt(xm[:3], 5)
    for half in (0, 1, 3, 10):
        w = 2 * half + 1
        out[f"moving_mean_centred_{half}"] = np.convolve(xm, np.ones(w) / w, mode="same")
    for k in (1, 3, 4, 50):
        out[f"moving_mean_valid_{k}"] = np.convolve(xm, np.ones(k) / k, mode="valid")

    # Convolution.
    for la, lv in ((10, 3), (3, 10), (10, 4), (1, 1), (7, 7), (1000, 801)):
        a = rng.standard_normal(la)
        v = rng.standard_normal(lv)
        out[f"conv_a_{la}_{lv}"] = a
        out[f"conv_v_{la}_{lv}"] = v
        for mode in ("full", "same", "valid"):
            out[f"conv_{la}_{lv}_{mode}"] = np.convolve(a, v, mode=mode)
            out[f"fftconv_{la}_{lv}_{mode}"] = signal.fftconvolve(a, v, mode=mode)

    # Interpolation, straight lines, detrending.
    xp = np.cumsum(rng.uniform(0.1, 1.0, 20))
    fp = rng.standard_normal(20)
    xq = np.concatenate([rng.uniform(xp[0] - 2, xp[-1] + 2, 60), xp[[0, 5, 19]], [xp[0] - 1e-9, xp[-1] + 1e-9]])
    out["interp_xp"], out["interp_fp"], out["interp_x"] = xp, fp, xq
    out["interp_default"] = np.interp(xq, xp, fp)
    out["interp_left_right"] = np.interp(xq, xp, fp, left=-7.0, right=9.5)
    out["interp_single"] = np.interp(xq, xp[:1], fp[:1], left=-1.0, right=1.0)
    for n in (2, 3, 50):
        xl = np.log10(rng.uniform(40, 5000, n))
        yl = -12.0 * xl + 40 + rng.standard_normal(n)
        out[f"polyfit_x_{n}"], out[f"polyfit_y_{n}"] = xl, yl
        out[f"polyfit_{n}"] = np.polyfit(xl, yl, 1)
    for n in (1, 2, 17, 100):
        xd = rng.standard_normal(n) + 0.3 * np.arange(n) + 5.0
        out[f"detrend_x_{n}"] = xd
        out[f"detrend_linear_{n}"] = signal.detrend(xd, type="linear")
        out[f"detrend_constant_{n}"] = signal.detrend(xd, type="constant")
    return out


def synthetic_egg(fs, seconds, f0, rng):
    """Contact waveform: a fast rise at each closing, a slow fall at opening."""
    n = int(seconds * fs)
    t = np.arange(n) / fs
    phase = (t * f0) % 1.0
    rise = np.clip(phase / 0.08, 0.0, 1.0)
    fall = np.clip((0.55 - phase) / 0.2, 0.0, 1.0)
    egg = np.minimum(rise, np.where(phase < 0.35, 1.0, fall)) + 0.3 * t / seconds
    audio = np.sin(2 * np.pi * f0 * t) + 0.05 * rng.standard_normal(n)
    return egg, audio


def suite_egg():
    from scipy import signal

    rng = np.random.default_rng(20261220)
    out = {}
    for fs in (16000, 44100):
        egg, audio = synthetic_egg(fs, 0.25, 120.0, rng)
        stereo = np.round(np.stack([egg / np.abs(egg).max(), audio / np.abs(audio).max()], axis=1) * 20000)
        stereo = stereo.astype(np.int16)
        out[f"prepare_{fs}_int16"] = stereo.astype(float)
        scaled = stereo.astype(np.float32) / np.iinfo(np.int16).max
        for c in range(2):
            peak = np.max(np.abs(scaled[:, c]))
            scaled[:, c] = scaled[:, c] / peak * 0.7
        raw = scaled[:, 0]
        out[f"prepare_{fs}_raw"] = raw
        out[f"prepare_{fs}_audio"] = scaled[:, 1]
        detrended = signal.detrend(raw, type="linear")
        hp_b, hp_a = signal.butter(4, 25.0 / (fs / 2), "highpass")
        lp_b, lp_a = signal.butter(4, 1000.0 / (fs / 2), "lowpass")
        hp = signal.filtfilt(hp_b, hp_a, detrended, padlen=15)
        out[f"prepare_{fs}_processed"] = signal.filtfilt(lp_b, lp_a, hp, padlen=15)
        hp_sos = signal.butter(4, 25.0 / (fs / 2), "highpass", output="sos")
        lp_sos = signal.butter(4, 1000.0 / (fs / 2), "lowpass", output="sos")
        hp_s = signal.sosfiltfilt(hp_sos, detrended, padlen=15)
        out[f"stable_{fs}_processed"] = signal.sosfiltfilt(lp_sos, hp_s, padlen=15)
    # The shortest signal each filter accepts, and cutoffs clipped inside.
    x = rng.standard_normal(16)
    out["short_x"] = x
    b, a = signal.butter(4, 0.1, "lowpass")
    out["short_lowpass"] = signal.filtfilt(b, a, x, padlen=15)
    out["short_lowpass_stable"] = signal.sosfiltfilt(signal.butter(4, 0.1, "lowpass", output="sos"), x, padlen=15)
    x = rng.standard_normal(200)
    out["clip_x"] = x
    b, a = signal.butter(4, 0.999999, "lowpass")
    out["clip_lowpass_at_nyquist"] = signal.filtfilt(b, a, x, padlen=15)
    b, a = signal.butter(4, 1e-6, "highpass")
    out["clip_highpass_at_zero"] = signal.filtfilt(b, a, x, padlen=15)
    return out


def synthetic_vowel(fs, seconds, f0, rng):
    """A vowel: a glottal-pulse derivative train through three resonators.
    Returns the audio and the closing instants (s)."""
    from scipy import signal

    n = int(seconds * fs)
    period = fs / f0
    gci = np.arange(period * 0.5, n - period, period)
    excitation = np.zeros(n)
    for g in gci:
        k = int(g)
        excitation[k] -= 1.0
        excitation[max(0, k - int(0.4 * period)):k] += 1.0 / int(0.4 * period)
    audio = excitation
    for formant, bandwidth in ((700.0, 90.0), (1200.0, 110.0), (2600.0, 160.0)):
        r = np.exp(-np.pi * bandwidth / fs)
        audio = signal.lfilter([1.0], [1.0, -2 * r * np.cos(2 * np.pi * formant / fs), r * r], audio)
    audio = audio / np.abs(audio).max() * 0.7 + 1e-4 * rng.standard_normal(n)
    return audio, np.floor(gci) / fs


def reference_inverse(audio, fs, gci, order=None):
    """Closed-phase inverse filtering with the published steps, in numpy."""
    from scipy import linalg, signal

    p = order if order is not None else fs // 1000 + 6
    y = np.append(audio[0], audio[1:] - 0.97 * audio[:-1])
    w = int(3.0 / 1000 * fs)

    def lpc(seg, q):
        r = np.array([np.dot(seg[: len(seg) - k], seg[k:]) for k in range(q + 1)])
        if r[0] == 0:
            return np.concatenate([[1.0], np.zeros(q)])
        return np.concatenate([[1.0], -linalg.solve_toeplitz(r[:q], r[1 : q + 1])])

    vectors = []
    for t in gci:
        g = int(t * fs)
        seg = y[g + 1 : min(g + 1 + w, len(y))]
        if len(seg) >= p + 1:
            vectors.append(lpc(seg, p))
    tract = np.mean(vectors, axis=0)
    tilt = lpc(y, 1)
    e = signal.lfilter(tract, tilt, y)
    return signal.lfilter([1.0], [1.0, -0.97], e)


def suite_egg_long():
    from scipy import linalg, signal

    rng = np.random.default_rng(20261215)
    out = {}
    # Levinson: the Yule-Walker systems of an AR(2) signal at several orders.
    x = signal.lfilter([1.0], [1.0, -1.6, 0.9], rng.standard_normal(4000))
    for order in (1, 2, 14, 50):
        r = np.array([np.dot(x[: len(x) - k], x[k:]) for k in range(order + 1)])
        out[f"lpc_r_{order}"] = r
        out[f"lpc_a_{order}"] = np.concatenate([[1.0], -linalg.solve_toeplitz(r[:order], r[1 : order + 1])])
    # Closed-phase inverse filter of a synthetic vowel at three rates.
    for fs in (8000, 16000, 44100):
        audio, gci = synthetic_vowel(fs, 0.3, 120.0, rng)
        out[f"inverse_{fs}_audio"] = audio
        out[f"inverse_{fs}_gci"] = gci
        out[f"inverse_{fs}_estimate"] = reference_inverse(audio, fs, gci)
    # Hann power spectral densities (one-sided, density scaling, symmetric
    # window, no detrending) and their max-pooling to fewer columns.
    for fs, ms, n, columns in ((44100, 20.0, 11025, 16), (16000, 25.0, 9001, 17), (8000, 5.0, 3000, 100)):
        x = rng.standard_normal(n)
        nfft = int(fs * ms / 1000)
        f, t, psd = signal.spectrogram(x, fs, window=signal.windows.hann(nfft, sym=True), nperseg=nfft,
                                       noverlap=int(0.75 * nfft), detrend=False, scaling="density", mode="psd")
        key = f"psd_{fs}_{n}"
        out[key + "_x"] = x
        out[key] = psd
        out[key + "_times"] = t
        c = psd.shape[1]
        k = min(c, columns)
        pooled = np.full((psd.shape[0], k), -np.inf)
        for j in range(c):
            pooled[:, j * k // c] = np.maximum(pooled[:, j * k // c], psd[:, j])
        out[key + "_pooled"] = pooled
        out[key + "_pooled_times"] = t[np.minimum(c - 1, np.arange(k) * c // k)]
    return out


def lpc_literal(x, fs, order, points=1024, alpha=0.97):
    """The LPC envelope by the autocorrelation method, step by step as the
    workbench defines it (the full autocorrelation, as written there)."""
    from scipy import linalg

    x = np.asarray(x, dtype=np.float64).ravel()
    n = x.size
    if n <= max(order + 1, 2):
        raise ValueError("segment too short")
    e = np.empty(n)
    e[0] = x[0]
    e[1:] = x[1:] - alpha * x[:-1]
    w = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1))
    s = e * w
    r_full = np.correlate(s, s, mode="full")[n - 1 :]
    r = r_full[: order + 1]
    c = linalg.solve_toeplitz(r[:order], r[1 : order + 1])
    a = np.concatenate([[1.0], -c])
    k = np.arange(points)
    f = k * fs / (2 * points)
    # exp(-j pi i k / K) with the angle reduced modulo 2 pi exactly first.
    phase = np.outer(k, np.arange(order + 1)) % (2 * points)
    h = 1.0 / (np.exp(-1j * np.pi * phase / points) @ a)
    return f, 20 * np.log10(np.abs(h) + 1e-10), r_full, a


def lpc_exact_lags(x, fs, order, points=1024, alpha=0.97):
    """The same envelope with each lag summed without round-off (math.fsum
    of the rounded products): the numpy correlation's own summation error,
    amplified by the Toeplitz system's condition, is left out."""
    import math

    from scipy import linalg

    x = np.asarray(x, dtype=np.float64).ravel()
    n = x.size
    e = np.empty(n)
    e[0] = x[0]
    e[1:] = x[1:] - alpha * x[:-1]
    s = e * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1)))
    r = np.array([math.fsum(s[: n - k] * s[k:]) for k in range(order + 1)])
    c = linalg.solve_toeplitz(r[:order], r[1 : order + 1])
    a = np.concatenate([[1.0], -c])
    phase = np.outer(np.arange(points), np.arange(order + 1)) % (2 * points)
    h = 1.0 / (np.exp(-1j * np.pi * phase / points) @ a)
    return 20 * np.log10(np.abs(h) + 1e-10), r, np.linalg.cond(linalg.toeplitz(r[:order]))


def reference_literal(x, fs, alpha=0.97):
    """The FFT reference spectrum of a selection, step by step."""
    x = np.asarray(x, dtype=np.float64).ravel()
    n = x.size
    e = np.empty(n)
    e[0] = x[0]
    e[1:] = x[1:] - alpha * x[:-1]
    w = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1))
    m = 1 << (n - 1).bit_length()
    spectrum = np.fft.rfft(e * w, m)
    amplitude = np.abs(spectrum) / w.sum()
    amplitude[1 : m // 2] *= 2
    return np.arange(m // 2 + 1) * fs / m, 20 * np.log10(amplitude + 1e-10)


def suite_lpc():
    rng = np.random.default_rng(20261216)
    out = {}
    cases = {}
    # A vowel: 30 ms at order 16, and 0.25 s at order 50.
    vowel, _ = synthetic_vowel(16000, 0.5, 120.0, rng)
    cases["vowel16"] = (vowel[1600:2080], 16000, 16)
    cases["vowel50"] = (vowel[1600:5600], 16000, 50)
    # White noise at a CD-like rate.
    cases["noise"] = (rng.standard_normal(1500), 22050, 50)
    # A 24-bit recording, delivered left-justified in signed 32-bit samples:
    # the input holds those integers; the mono vector is them over 2^31.
    t = np.arange(1323) / 44100
    tone = 0.5 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1870 * t) + 0.01 * rng.standard_normal(t.size)
    pcm24 = np.clip(np.round(tone * 8388608), -8388608, 8388607).astype(np.int64) * 256
    out["pcm24_int32"] = pcm24.astype(np.float64)
    cases["pcm24"] = (pcm24.astype(np.int32) / 2147483648.0, 44100, 24)
    for name, (x, fs, order) in cases.items():
        f, db, r_full, a = lpc_literal(x, fs, order)
        rf, rdb = reference_literal(x, fs)
        out[f"{name}_x"] = x
        out[f"{name}_setup"] = np.array([fs, order], dtype=np.float64)
        out[f"{name}_freq"] = f
        out[f"{name}_db"] = db
        out[f"{name}_lags"] = r_full[: order + 1]
        exact_db, exact_lags, cond = lpc_exact_lags(x, fs, order)
        out[f"{name}_db_exact_lags"] = exact_db
        out[f"{name}_exact_lags"] = exact_lags
        out[f"{name}_condition"] = np.array([cond])
        out[f"{name}_a"] = a
        out[f"{name}_ref_freq"] = rf
        out[f"{name}_ref_db"] = rdb
    return out


# --- spectrogram to audio -------------------------------------------------

def s2w_hann(n):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)


def s2w_window_pad(w, nfft):
    out = np.zeros(nfft)
    start = (nfft - len(w)) // 2
    out[start:start + len(w)] = w
    return out


def s2w_forward(y, nfft, hop, win_vec):
    pad = np.pad(y, nfft // 2, mode="reflect")
    w = s2w_window_pad(win_vec, nfft)
    frames = 1 + (len(pad) - nfft) // hop
    idx = np.arange(nfft)[None, :] + hop * np.arange(frames)[:, None]
    return np.fft.rfft(pad[idx] * w, axis=1).T  # bins x frames


def s2w_cal_inverse(spec, nfft, hop, win_vec, length):
    w = s2w_window_pad(win_vec, nfft)
    frames = spec.shape[1]
    total = nfft + hop * (frames - 1)
    y = np.zeros(total)
    ws = np.zeros(total)
    fr = np.fft.irfft(spec.T, nfft, axis=1) * w
    for m in range(frames):
        y[m * hop:m * hop + nfft] += fr[m]
        ws[m * hop:m * hop + nfft] += w * w
    y /= np.maximum(ws, 1e-12)
    out = y[nfft // 2:nfft // 2 + length]
    return np.pad(out, (0, length - len(out)))


def s2w_legacy_istft(spec, nfft, hop, win_vec, length):
    w = s2w_window_pad(win_vec, nfft)
    frames = spec.shape[1]
    total = nfft + hop * (frames - 1)
    y = np.zeros(total)
    ws = np.zeros(total)
    full = np.zeros((nfft, frames), dtype=complex)
    full[:nfft // 2 + 1] = spec
    if nfft > 2:
        full[nfft // 2 + 1:] = np.conj(spec[nfft // 2 - 1:0:-1])
    fr = np.real(np.fft.ifft(full, axis=0)).T * w
    for m in range(frames):
        y[m * hop:m * hop + nfft] += fr[m]
        ws[m * hop:m * hop + nfft] += w * w
    y /= np.maximum(ws, 1e-8)
    if total > nfft:
        y = y[nfft // 2:total - nfft // 2]
    out = y[:length]
    return np.pad(out, (0, length - len(out)))


def s2w_picture(rows, cols, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(rows, cols)).astype(np.uint8)


def s2w_calibrated_grid(freq_end, win_ms, seconds):
    sr = max(24000, int(np.ceil(2 * freq_end / 4000.0) * 4000))
    ms = max(1, int(np.floor(win_ms + 0.5)))
    win = ms * sr // 1000
    hop = win // 4
    nfft = 1024
    while nfft < win:
        nfft *= 2
    length = int(np.round(seconds * sr))
    return sr, ms, win, hop, nfft, length


def s2w_target(gray, fs, fe, tsec, min_db, max_db, axis, sr, nfft, hop, length):
    H, W = gray.shape
    level = max_db - gray[::-1].astype(float) / 255.0 * (max_db - min_db)
    A = 10.0 ** (level / 20.0)
    rf = np.geomspace(fs, fe, H) if axis == "log" else np.linspace(fs, fe, H)
    ct = np.linspace(0.0, tsec, W)
    bf = np.arange(nfft // 2 + 1) * sr / nfft
    per_col = np.stack([np.interp(bf, rf, A[:, c], left=0.0, right=0.0) for c in range(W)], axis=1)
    frames = length // hop + 1
    ft = np.arange(frames) * hop / sr
    M = np.stack([np.interp(ft, ct, per_col[k]) for k in range(nfft // 2 + 1)], axis=0)
    M[0] = 0.0
    return M, A


def s2w_pulse(A, times, sr, length):
    from scipy import signal
    proj = A.sum(axis=0)
    peaks, _ = signal.find_peaks(proj)
    floor = max(1e-12, 1e-6 * proj.max())
    out = np.zeros(length)
    count = 0
    for p in peaks:
        c = proj[p]
        if not c > floor:
            continue
        l, r = proj[p - 1], proj[p + 1]
        d = l - 2 * c + r
        delta = 0.5 * (l - r) / d if abs(d) > 1e-20 else 0.0
        delta = min(0.5, max(-0.5, delta))
        pos = (times[p] + delta * (times[p + 1] - times[p - 1]) / 2.0) * sr
        h = c - 0.25 * (l - r) * delta
        i = int(np.floor(pos))
        if i < 0 or i + 1 >= length:
            continue
        f = pos - i
        out[i] += h * (1 - f)
        out[i + 1] += h * f
        count += 1
    return out / max(np.abs(out).max(), 1e-12), count


def s2w_fgla(M, P, T, sr_grid):
    nfft, hop, win, length = sr_grid
    R = s2w_forward(s2w_cal_inverse(M * P, nfft, hop, s2w_hann(win), length), nfft, hop, s2w_hann(win))
    acc = R - (0.99 / 1.99) * T
    return acc / np.maximum(np.abs(acc), 1e-10), R


def s2w_calibrated(gray, fs, fe, t0, t1, min_db, max_db, win_ms, n_iter, target_sr, seed, axis, phase):
    from scipy import signal
    sr, ms, win, hop, nfft, length = s2w_calibrated_grid(fe, win_ms, t1 - t0)
    M, A = s2w_target(gray, fs, fe, t1 - t0, min_db, max_db, axis, sr, nfft, hop, length)
    frames = length // hop + 1
    u = np.random.RandomState(seed).random_sample((nfft // 2 + 1, frames))
    P = np.exp(2j * np.pi * u)
    pulse = phase == "pulse" or (phase == "auto" and ms < 15)
    count = 0
    if pulse:
        x, count = s2w_pulse(A, np.linspace(0.0, t1 - t0, gray.shape[1]), sr, length)
        S = s2w_forward(x, nfft, hop, s2w_hann(win))
        mag = np.abs(S)
        P = np.where(mag > 1e-12, S / np.where(mag > 1e-12, mag, 1.0), P)
    T = np.zeros_like(P)
    for _ in range(n_iter):
        P, T = s2w_fgla(M, P, T, (nfft, hop, win, length))
    native = s2w_cal_inverse(M * P, nfft, hop, s2w_hann(win), length)
    out_sr = target_sr or int(np.ceil(2 * fe))
    if out_sr != sr:
        import math
        g = math.gcd(out_sr, sr)
        y = signal.resample_poly(native, out_sr // g, sr // g)
    else:
        y = native
    y = y[:int(np.round((t1 - t0) * out_sr))]
    rms = np.sqrt(np.mean(y * y))
    peak = np.abs(y).max()
    gain = min(0.08 / rms, 0.95 / peak) if rms > 1e-12 else 1.0
    return y * gain, count


def s2w_legacy(gray, fs, fe, t0, t1, min_db, max_db, win_ms, n_iter, target_sr, seed):
    H, W = gray.shape
    native_sr = int(2 * fe)
    mag = 10.0 ** ((max_db - gray[::-1].astype(float) / 255.0 * (max_db - min_db)) / 10.0) * 10.0
    if fs != 0:
        count = int(np.ceil((H - 1) * fe / (fe - fs))) + 1
        src = np.linspace(fs, fe, H)
        dst = np.linspace(0.0, fe, count)
        mag = np.stack([np.interp(dst, src, mag[:, c], left=0.0, right=0.0) for c in range(W)], axis=1)
        mag[dst < fs] = 0.0
    rows = mag.shape[0]
    nfft = 2 * (rows - 1)
    hop = max(1, int((t1 - t0) / W * native_sr))
    length = hop * (W - 1)
    win = min(max(1, int(win_ms / 1000.0 * native_sr)), nfft)
    w = s2w_hann(win)
    u = np.random.RandomState(seed).random_sample((rows, W))
    spec = mag * np.exp(2j * np.pi * u)
    for _ in range(n_iter):
        y = s2w_legacy_istft(spec, nfft, hop, w, length)
        spec = mag * np.exp(1j * np.angle(s2w_forward(y, nfft, hop, w)))
    native = s2w_legacy_istft(spec, nfft, hop, w, length)
    out_sr = target_sr or native_sr
    if out_sr != native_sr:
        n = len(native)
        new_len = int(n * out_sr / native_sr)
        native = np.interp(np.linspace(0, n - 1, new_len), np.arange(n), native)
    return native


def s2w_analyze(x, nfft, dr):
    hop = nfft // 4
    if len(x) < nfft:
        x = np.pad(x, (0, nfft - len(x)))
    ext = np.pad(x, nfft // 2)
    while (len(ext) - nfft) % hop:
        ext = np.append(ext, 0.0)
    w = s2w_hann(nfft)
    frames = (len(ext) - nfft) // hop + 1
    idx = np.arange(nfft)[None, :] + hop * np.arange(frames)[:, None]
    S = (np.fft.rfft(ext[idx] * w, axis=1) / w.sum()).T
    mag = np.abs(S)
    ref = mag.max() if mag.max() > 0 else 0.05
    level = np.clip(-20 * np.log10(np.maximum(mag, ref * 1e-12) / ref) / dr * 255, 0, 255)
    return level[::-1], ref


def s2w_resize_axis(a, n_out, axis):
    n_in = a.shape[axis]
    scale = n_in / n_out
    support = max(scale, 1.0)
    x = np.arange(n_in) + 0.5
    centre = (np.arange(n_out) + 0.5) * scale
    w = np.maximum(0.0, 1.0 - np.abs(x[None, :] - centre[:, None]) / support)
    w /= w.sum(axis=1, keepdims=True)
    out = np.tensordot(a.astype(float), w, axes=([axis], [1]))
    if axis == 0:
        out = out.T
    return np.clip(np.round(out), 0, 255)


def suite_spec2wav():
    out = {}
    # Mirror extension, numpy's repeated reflection included.
    for n, pad in ((24, 512), (3, 10), (1, 4), (100, 8), (5, 5)):
        x = np.arange(1, n + 1, dtype=float) ** 2
        out[f"reflect_{n}_{pad}"] = np.pad(x, pad, mode="reflect")
    # Legacy MT19937 uniforms.
    out["uniform_seed_0"] = np.random.RandomState(0).random_sample(6)
    out["uniform_seed_4294967295"] = np.random.RandomState(4294967295).random_sample(6)
    # Calibrated transform pair: 11025 Hz, 10 ms -> 24000 Hz, 240, 60, 1024.
    rng = np.random.default_rng(909)
    y = rng.standard_normal(2400)
    out["cal_signal"] = y
    S = s2w_forward(y, 1024, 60, s2w_hann(240))
    out["cal_forward_every_8th_bin"] = S[::8]
    out["cal_inverse"] = s2w_cal_inverse(S * (1.0 + 0.25j), 1024, 60, s2w_hann(240), 2400)
    short = rng.standard_normal(24)
    out["cal_short_signal"] = short
    out["cal_short_forward"] = s2w_forward(short, 1024, 60, s2w_hann(240))
    # Legacy transform pair with an odd window length and hop.
    yl = rng.standard_normal(300)
    out["legacy_signal"] = yl
    Sl = s2w_forward(yl, 64, 7, s2w_hann(40))
    out["legacy_stft"] = Sl
    out["legacy_istft"] = s2w_legacy_istft(Sl * np.exp(0.3j), 64, 7, s2w_hann(40), 300)
    # Target magnitude (every 8th bin) and two fast Griffin-Lim steps on a
    # small picture, seen through the signal they rebuild.
    gray = s2w_picture(40, 30, 77)
    out["picture_40x30"] = gray.astype(float)
    sr, ms, win, hop, nfft, length = s2w_calibrated_grid(11025.0, 10.0, 0.1)
    for axis, fs in (("linear", 0.0), ("log", 100.0)):
        M, _ = s2w_target(gray, fs, 11025.0, 0.1, -60.0, 0.0, axis, sr, nfft, hop, length)
        out[f"target_{axis}_every_8th_bin"] = M[::8]
    M, _ = s2w_target(gray, 0.0, 11025.0, 0.1, -60.0, 0.0, "linear", sr, nfft, hop, length)
    P = np.exp(2j * np.pi * np.random.RandomState(7).random_sample(M.shape))
    T = np.zeros_like(P)
    P, T = s2w_fgla(M, P, T, (nfft, hop, win, length))
    out["fgla_native_1"] = s2w_cal_inverse(M * P, nfft, hop, s2w_hann(win), length)
    P, T = s2w_fgla(M, P, T, (nfft, hop, win, length))
    out["fgla_native_2"] = s2w_cal_inverse(M * P, nfft, hop, s2w_hann(win), length)
    out["fgla_rebuilt_2_bin_100"] = T[100]
    # Pulse signal of a picture with periodic columns.
    pulses = np.full((30, 60), 200, dtype=np.uint8)
    pulses[:, ::7] = 10
    pulses[:, 3::7] = 120
    out["pulse_picture"] = pulses.astype(float)
    A = 10.0 ** ((0.0 - pulses[::-1].astype(float) / 255.0 * 60.0) / 20.0)
    x, count = s2w_pulse(A, np.linspace(0.0, 0.5, 60), 24000, 12000)
    out["pulse_signal"] = x
    out["pulse_count"] = np.array([count], dtype=float)
    # Whole reconstructions.
    small = s2w_picture(33, 24, 5)
    out["recon_picture"] = small.astype(float)
    out["calibrated_random"], _ = s2w_calibrated(small, 0.0, 8000.0, 0.0, 0.2, -50.0, 0.0, 20.0, 4, 0, 3, "linear", "auto")
    out["calibrated_pulse_log"], c = s2w_calibrated(pulses, 200.0, 11025.0, 0.0, 0.5, -60.0, 0.0, 8.0, 3, 16000, 1, "log", "auto")
    out["calibrated_pulse_log_count"] = np.array([c], dtype=float)
    out["legacy_zero_start"] = s2w_legacy(small, 0.0, 4000.0, 0.0, 0.3, -30.0, 0.0, 10.0, 3, 0, 11)
    out["legacy_band_8000"] = s2w_legacy(small, 1000.0, 4000.0, 0.0, 0.3, -40.0, 0.0, 10.0, 2, 8000, 11)
    # Analysis of a recording.
    t = np.arange(3000) / 16000.0
    rec = 0.5 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(3000)
    out["audio_signal"] = rec
    level, ref = s2w_analyze(rec, 512, 60.0)
    out["audio_levels_512"] = level
    out["audio_reference_512"] = np.array([ref])
    # Resize for the parameter prediction (shrinking and enlarging) of
    # pictures the tests draw from the same formula.
    for rows, cols in ((300, 500), (20, 30)):
        r, c = np.mgrid[0:rows, 0:cols]
        pic = ((r * r * 3 + c * 5 + (r * c) % 17) % 256).astype(np.uint8)
        out[f"resize_{rows}x{cols}_every_4th_row"] = s2w_resize_axis(s2w_resize_axis(pic, 256, 1), 192, 0)[::4]
    return out


def s2w_regressor_weights():
    """Made-up float32 weights from an integer formula the tests repeat."""
    shapes = [("encoder.0", (16, 1, 3, 3)), ("encoder.1", (16,)), ("encoder.3", (24, 16, 3, 3)), ("encoder.4", (24,)),
              ("encoder.6", (32, 24, 3, 3)), ("encoder.7", (32,)), ("encoder.9", (48, 32, 3, 3)), ("encoder.10", (48,)),
              ("head.0", (96, 580)), ("head.3", (2, 96))]
    out = {}
    for k, (name, shape) in enumerate(shapes):
        for j, part in enumerate(("weight", "bias")):
            shp = shape if part == "weight" else (shape[0],)
            n = int(np.prod(shp))
            i = np.arange(n, dtype=np.int64)
            base = ((i * 7919 + (2 * k + j) * 104729) % 2001 - 1000).astype(np.float64) / 1000.0
            if len(shape) == 1:
                vals = (1.0 + 0.25 * base) if part == "weight" else 0.1 * base
            else:
                fan_in = int(np.prod(shape[1:]))
                vals = base / np.sqrt(fan_in) if part == "weight" else 0.1 * base
            out[f"{name}.{part}"] = vals.astype(np.float32).reshape(shp)
    return out


def suite_spec2wav_regress():
    """The parameter regressor run by libtorch (Debian's python3-torch)."""
    import torch
    from torch import nn

    enc = nn.Sequential(
        nn.Conv2d(1, 16, 3, 2, 1), nn.GroupNorm(4, 16), nn.SiLU(),
        nn.Conv2d(16, 24, 3, 2, 1), nn.GroupNorm(4, 24), nn.SiLU(),
        nn.Conv2d(24, 32, 3, 2, 1), nn.GroupNorm(4, 32), nn.SiLU(),
        nn.Conv2d(32, 48, 3, 2, 1), nn.GroupNorm(4, 48), nn.SiLU())
    head = nn.Sequential(nn.Linear(580, 96), nn.SiLU(), nn.Identity(), nn.Linear(96, 2))
    model = nn.Module()
    model.encoder = enc
    model.head = head
    weights = s2w_regressor_weights()
    model.load_state_dict({k: torch.from_numpy(v) for k, v in weights.items()})
    pool = nn.AdaptiveAvgPool2d((3, 4))
    r, c = np.mgrid[0:192, 0:256]
    base = ((r * r * 3 + c * 5 + (r * c) % 17) % 256).astype(np.uint8)
    out = {}
    cases = [("formula", base, [1.0, 0.5, 0.0, 0.0]), ("inverse_log", 255 - base, [-1.0, 1.2, 0.1, 1.0])]
    with torch.no_grad():
        for name, pic, facts in cases:
            x = torch.from_numpy((pic.astype(np.float32) / np.float32(255.0))[None, None])
            v = pool(enc(x)).flatten(1)
            v = torch.cat([v, torch.tensor([facts], dtype=torch.float32)], dim=1)
            z = head(v)[0].numpy().astype(np.float64)
            out[f"regress_{name}_facts"] = np.array(facts, dtype=np.float64)
            out[f"regress_{name}"] = np.array([2.0 ** z[0] * 10.0, 2.0 ** z[1] * 60.0])
    return out


def rec_profile(x):
    """Mean power per bin of the noise sample: scipy's STFT without edge
    extension or end padding, 'spectrum' scaling (divided by the window sum)."""
    from scipy import signal
    _, _, z = signal.stft(x, window="hann", nperseg=1024, noverlap=768, boundary=None, padded=False,
                          scaling="spectrum", detrend=False, return_onesided=True)
    p = np.abs(z.astype(np.complex128)) ** 2
    e = p.sum(axis=0)
    spread = np.percentile(e, 90) / max(np.percentile(e, 10), 1e-20)
    return p.mean(axis=1), spread


def rec_denoise(x, profile, strength):
    """Spectral subtraction through scipy's STFT/ISTFT pair (zero boundary,
    padded), gains floored at 0.15 and smoothed over three bins."""
    from scipy import signal
    n = len(x)
    _, _, z = signal.stft(x, window="hann", nperseg=1024, noverlap=768, boundary="zeros", padded=True,
                          scaling="spectrum", detrend=False, return_onesided=True)
    z = z.astype(np.complex128)
    p = np.abs(z) ** 2
    g = np.sqrt(np.maximum(p - strength * profile[:, None], 0.0) / np.maximum(p, 1e-20))
    g = np.maximum(g, 0.15)
    padded = np.concatenate([g[:1], g, g[-1:]], axis=0)
    g = (padded[:-2] + padded[1:-1] + padded[2:]) / 3.0
    _, y = signal.istft(z * g, window="hann", nperseg=1024, noverlap=768, boundary=True, scaling="spectrum",
                        input_onesided=True)
    return y[:n]


def suite_recording():
    rng = np.random.default_rng(20261216)
    out = {}
    fs = 16000
    n = 5003
    t = np.arange(n) / fs
    noise = rng.standard_normal((n, 2)) * 0.02
    tone = np.where((t > 0.25)[:, None], np.stack([0.4 * np.sin(2 * np.pi * 440 * t),
                                                  0.3 * np.sin(2 * np.pi * 1250 * t)], axis=1), 0.0)
    x = (noise + tone).astype(np.float32)
    out["block"] = x.astype(np.float64)
    profile, spread = rec_profile(x[:3500, 0].astype(np.float64))
    out["profile"] = profile
    out["spread"] = np.array([spread])
    for strength in (0.1, 1.0, 2.0):
        y = np.stack([rec_denoise(x[:, c].astype(np.float64), profile, strength) for c in range(2)], axis=1)
        out[f"denoised_{strength}"] = y.astype(np.float32).astype(np.float64)
    # A noise sample whose energy changes along it: speech-like bursts.
    bursty = (rng.standard_normal(8000) * np.where(np.arange(8000) % 4000 < 1000, 1.0, 0.01)).astype(np.float32)
    out["bursty"] = bursty.astype(np.float64)
    _, out["bursty_spread"] = (None, np.array([rec_profile(bursty.astype(np.float64))[1]]))
    return out


SUITES = {
    "recording": suite_recording,
    "dsp": suite_dsp,
    "egg": suite_egg,
    "egg_long": suite_egg_long,
    "fft": suite_fft,
    "lpc": suite_lpc,
    "spec2wav": suite_spec2wav,
    "spec2wav_regress": suite_spec2wav_regress,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    parser.add_argument("suites", nargs="*")
    args = parser.parse_args()
    names = args.suites or sorted(SUITES)
    os.makedirs(args.out, exist_ok=True)
    for name in names:
        if name not in SUITES:
            sys.exit(f"unknown suite {name}")
        arrays = SUITES[name]()
        doc = {key: encode(value) for key, value in sorted(arrays.items())}
        path = os.path.join(args.out, f"{name}.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(doc, f, separators=(",", ":"))
            f.write("\n")
        os.replace(path + ".tmp", path)
        print(f"{path}: {len(doc)} arrays", file=sys.stderr)


if __name__ == "__main__":
    main()

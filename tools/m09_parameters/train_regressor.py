#!/usr/bin/python3
"""Trains the built-in spectrogram parameter regressor and writes its weights.

    /usr/bin/python3 tools/m09_parameters/train_regressor.py FOLDER [--pictures N] [--epochs E] [--workers W]

The regressor reads a spectrogram picture (resized to 192 x 256) and four facts
about its calibrated axes, and proposes the analysis window (ms) and the dB
range the picture was drawn with. It is trained here on pictures whose
settings are known: speech-like signals (voiced stretches with moving F0 and
formants, fricative noise, bursts, tones, pauses, background noise) drawn as
the reconstruction reads a picture back: a periodic Hann window of the given
length, a quarter-window hop, magnitude in dB below the loudest cell mapped
linearly onto 0 (black, loudest) .. 255 (white, the range's floor and below),
laid onto a picture of random size on a linear or logarithmic frequency axis.

The drawn pictures are kept in FOLDER/pictures-<seed>-<count>-<held out>.npz
for a later run with other training settings. Writes FOLDER/parameters-v5.npz (named single-precision arrays, the same names
and shapes the worker's regressor reads) and FOLDER/parameters-v5.json (the
archive's SHA-256, how the weights were made, and their errors on pictures
held out of training). Every random choice derives from fixed seeds.
"""

import argparse
import hashlib
import io
import json
import math
import multiprocessing
import os
import sys
import time

# Each drawing process computes alone: no thread pool of the array library's
# own per process.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "backend", "src",
                                "zav_worker"))

import numpy  # noqa: E402
import torch  # noqa: E402

import m09_neural_models  # noqa: E402

ROWS, COLUMNS = 192, 256
WINDOW_MS = (2.5, 100.0)
RANGE_DB = (20.0, 120.0)
RATES = (16000, 22050, 32000, 44100)


# ---- Signals -----------------------------------------------------------------

def log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def envelope_db(freqs, formants, bandwidths, tilt_db_per_octave):
    """A vocal-tract-like envelope in dB at `freqs` (any shape)."""
    f = numpy.maximum(freqs, 1.0)
    amp = numpy.zeros_like(f, dtype=float)
    for fc, bw in zip(formants, bandwidths):
        amp += 1.0 / (1.0 + ((f - fc) / (bw / 2.0)) ** 2)
    tilt = tilt_db_per_octave * numpy.log2(numpy.maximum(f, 300.0) / 300.0)
    return 20.0 * numpy.log10(amp + 1e-3) + tilt


def voiced(rng, n, sr, top):
    """A glottal pulse train with a moving F0, shaped by a vocal-tract-like
    envelope in the frequency domain."""
    f0a = log_uniform(rng, 70.0, 380.0)
    f0b = f0a * 2.0 ** rng.uniform(-0.6, 0.6)
    t = numpy.arange(n) / sr
    shape = rng.uniform(0.0, 1.0)
    f0 = f0a + (f0b - f0a) * (t / max(t[-1], 1e-9)) ** (0.5 + shape)
    f0 *= 1.0 + rng.uniform(0.0, 0.02) * numpy.sin(2 * math.pi * rng.uniform(3, 7) * t)
    cycles = numpy.cumsum(f0) / sr
    pulses = numpy.zeros(n)
    at = numpy.nonzero(numpy.diff(numpy.floor(cycles)) > 0)[0] + 1
    pulses[at] = 1.0 + rng.normal(0.0, 0.05, len(at))
    formants = [rng.uniform(250, 900), rng.uniform(800, 2500), rng.uniform(2000, 3300), rng.uniform(3000, 4300),
                rng.uniform(4000, 5600)]
    bandwidths = [rng.uniform(40, 250) for _ in formants]
    spectrum = numpy.fft.rfft(pulses)
    f = numpy.fft.rfftfreq(n, 1.0 / sr)
    spectrum *= 10.0 ** (envelope_db(f, formants, bandwidths, rng.uniform(-15.0, -3.0)) / 20.0)
    return numpy.fft.irfft(spectrum, n)


def shaped_noise(rng, n, sr):
    noise = rng.standard_normal(n)
    spectrum = numpy.fft.rfft(noise)
    f = numpy.fft.rfftfreq(n, 1.0 / sr)
    centre = rng.uniform(1500, min(9000, sr / 2 * 0.9))
    width = rng.uniform(500, 4000)
    spectrum *= numpy.exp(-0.5 * ((f - centre) / width) ** 2) + 10 ** (rng.uniform(-3, -1))
    return numpy.fft.irfft(spectrum, n)


def tone(rng, n, sr):
    t = numpy.arange(n) / sr
    fa = log_uniform(rng, 200, min(6000, sr / 2 * 0.8))
    fb = fa * 2.0 ** rng.uniform(-1.5, 1.5)
    fb = min(fb, sr / 2 * 0.9)
    phase = 2 * math.pi * numpy.cumsum(numpy.linspace(fa, fb, n)) / sr
    return numpy.sin(phase)


def signal(rng, seconds, sr, top):
    """A speech-like signal of `seconds` at `sr`."""
    n = int(round(seconds * sr))
    out = numpy.zeros(n)
    at = 0
    while at < n:
        length = min(n - at, int(log_uniform(rng, 0.04, 0.45) * sr))
        if length < 16:
            break
        kind = rng.choice(["voiced", "voiced", "voiced", "noise", "pause", "burst", "tone", "mixed"])
        if kind == "voiced":
            part = voiced(rng, length, sr, top)
        elif kind == "noise":
            part = shaped_noise(rng, length, sr) * 10 ** (rng.uniform(-25, 0) / 20)
        elif kind == "pause":
            part = numpy.zeros(length)
        elif kind == "burst":
            part = numpy.zeros(length)
            b = min(length, int(rng.uniform(0.005, 0.03) * sr))
            part[:b] = shaped_noise(rng, b, sr)
        elif kind == "tone":
            part = tone(rng, length, sr) * 10 ** (rng.uniform(-20, 0) / 20)
        else:
            part = voiced(rng, length, sr, top) + shaped_noise(rng, length, sr) * 10 ** (rng.uniform(-30, -5) / 20)
        peak = numpy.max(numpy.abs(part))
        if peak > 0:
            part = part / peak * 10 ** (rng.uniform(-30, 0) / 20)
        ramp = min(length // 2, int(0.005 * sr))
        if ramp > 0:
            fade = numpy.linspace(0.0, 1.0, ramp)
            part[:ramp] *= fade
            part[length - ramp:] *= fade[::-1]
        out[at:at + length] = part
        at += length
    rms = math.sqrt(float(numpy.mean(out ** 2))) or 1e-3
    if rng.uniform() < 0.9:
        out += rng.standard_normal(n) * rms * 10 ** (rng.uniform(-75, -20) / 20)
    return out


# ---- Drawing -----------------------------------------------------------------

def periodic_hann(n):
    return 0.5 - 0.5 * numpy.cos(2 * math.pi * numpy.arange(n) / n)


def stft_magnitude(y, win, hop, nfft):
    pad = nfft // 2
    y = numpy.pad(y, pad, mode="reflect")
    frames = 1 + (len(y) - nfft) // hop
    window = numpy.zeros(nfft)
    start = (nfft - win) // 2
    window[start:start + win] = periodic_hann(win)
    idx = numpy.arange(nfft)[None, :] + hop * numpy.arange(frames)[:, None]
    return numpy.abs(numpy.fft.rfft(y[idx] * window[None, :], axis=1)).T  # bins x frames


def draw(rng):
    """A picture of known settings: (gray rows x cols, facts, window_ms, range_db)."""
    sr = int(rng.choice(RATES))
    seconds = log_uniform(rng, 0.25, 4.0)
    window_ms = log_uniform(rng, *WINDOW_MS)
    range_db = log_uniform(rng, *RANGE_DB)
    log_axis = rng.uniform() < 0.2
    if log_axis:
        freq_start = log_uniform(rng, 30.0, 300.0)
    else:
        freq_start = 0.0 if rng.uniform() < 0.8 else rng.uniform(0.0, 600.0)
    freq_end = min(sr / 2, log_uniform(rng, 2500.0, sr / 2))
    if freq_end <= freq_start * 4:
        freq_end = min(sr / 2, freq_start * 8 + 2000)
    rows = int(rng.integers(150, 640))
    cols = int(rng.integers(200, 1300))

    y = signal(rng, seconds, sr, freq_end)
    win = max(4, int(round(window_ms * sr / 1000.0)))
    hop = max(1, win // 4)
    nfft = 1 << max(11, int(math.ceil(math.log2(win))))
    mag = stft_magnitude(y, win, hop, nfft)
    bin_f = numpy.arange(mag.shape[0]) * sr / nfft
    frame_t = numpy.arange(mag.shape[1]) * hop / sr
    row_f = numpy.geomspace(freq_start, freq_end, rows) if log_axis else numpy.linspace(freq_start, freq_end, rows)
    col_t = numpy.linspace(0.0, seconds, cols)
    # Rows at their frequencies, then columns at their times.
    by_row = numpy.empty((rows, mag.shape[1]))
    lo = numpy.clip(numpy.searchsorted(bin_f, row_f) - 1, 0, len(bin_f) - 2)
    frac = numpy.clip((row_f - bin_f[lo]) / (bin_f[lo + 1] - bin_f[lo]), 0.0, 1.0)
    by_row = mag[lo] * (1 - frac)[:, None] + mag[lo + 1] * frac[:, None]
    lo = numpy.clip(numpy.searchsorted(frame_t, col_t) - 1, 0, len(frame_t) - 2)
    frac = numpy.clip((col_t - frame_t[lo]) / (frame_t[lo + 1] - frame_t[lo]), 0.0, 1.0)
    cells = by_row[:, lo] * (1 - frac)[None, :] + by_row[:, lo + 1] * frac[None, :]
    peak = cells.max()
    if not peak > 0:
        return None
    db = 20.0 * numpy.log10(numpy.maximum(cells / peak, 1e-12))
    gray = numpy.clip(numpy.rint(255.0 * (-db) / range_db), 0, 255).astype(numpy.uint8)[::-1]
    facts = numpy.array([math.log2(seconds), math.log2(freq_end / 5000.0), freq_start / 1000.0,
                         1.0 if log_axis else 0.0], dtype=numpy.float32)
    return gray, facts, window_ms, range_db


def resize_weights(n_in, n_out):
    scale = n_in / n_out
    support = max(scale, 1.0)
    centres = (numpy.arange(n_out) + 0.5) * scale
    x = numpy.arange(n_in) + 0.5
    w = numpy.maximum(0.0, 1.0 - numpy.abs(x[None, :] - centres[:, None]) / support)
    return w / w.sum(axis=1, keepdims=True)


def resize(gray):
    """The worker's resize: horizontal pass first, each pass rounded to levels."""
    wide = numpy.clip(numpy.rint(gray.astype(float) @ resize_weights(gray.shape[1], COLUMNS).T), 0, 255)
    return numpy.clip(numpy.rint(resize_weights(gray.shape[0], ROWS) @ wide), 0, 255).astype(numpy.uint8)


def example(seed):
    rng = numpy.random.default_rng(seed)
    while True:
        drawn = draw(rng)
        if drawn is not None:
            gray, facts, window_ms, range_db = drawn
            return resize(gray), facts, numpy.array([window_ms, range_db], dtype=numpy.float32)


def make_set(first_seed, count, workers):
    with multiprocessing.Pool(workers) as pool:
        items = pool.map(example, range(first_seed, first_seed + count), chunksize=16)
    return (numpy.stack([i[0] for i in items]), numpy.stack([i[1] for i in items]), numpy.stack([i[2] for i in items]))


# ---- Training ------------------------------------------------------------------

def targets(physical):
    """The network's outputs for physical settings: log2(ms / 10), log2(dB / 60)."""
    return torch.log2(physical / torch.tensor([10.0, 60.0]))


def errors(net, gray, facts, physical):
    net.eval()
    out = []
    with torch.no_grad():
        for i in range(0, len(gray), 256):
            x = torch.from_numpy(gray[i:i + 256].astype(numpy.float32) / 255.0).unsqueeze(1)
            z = net(x, torch.from_numpy(facts[i:i + 256]))
            out.append(m09_neural_models.ParameterRegressor.physical(z).numpy())
    predicted = numpy.concatenate(out)
    relative = numpy.abs(predicted / physical - 1.0)
    return {
        "window_median_relative_error": float(numpy.median(relative[:, 0])),
        "window_p90_relative_error": float(numpy.percentile(relative[:, 0], 90)),
        "range_median_relative_error": float(numpy.median(relative[:, 1])),
        "range_p90_relative_error": float(numpy.percentile(relative[:, 1], 90)),
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--pictures", type=int, default=16000)
    parser.add_argument("--held-out", type=int, default=1000)
    parser.add_argument("--epochs", type=int, default=24)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=9128)
    args = parser.parse_args(argv)
    os.makedirs(args.folder, exist_ok=True)
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.workers)

    started = time.time()
    cache = os.path.join(args.folder, "pictures-%d-%d-%d.npz" % (args.seed, args.pictures, args.held_out))
    if os.path.exists(cache):
        with numpy.load(cache) as drawn:
            train = (drawn["gray"], drawn["facts"], drawn["settings"])
            held = (drawn["held_gray"], drawn["held_facts"], drawn["held_settings"])
    else:
        train = make_set(args.seed * 1000003, args.pictures, args.workers)
        held = make_set(args.seed * 1000003 + args.pictures + 17, args.held_out, args.workers)
        numpy.savez(cache, gray=train[0], facts=train[1], settings=train[2], held_gray=held[0], held_facts=held[1],
                    held_settings=held[2])
    print("pictures drawn in %.0f s" % (time.time() - started), flush=True)

    net = m09_neural_models.ParameterRegressor()
    optimiser = torch.optim.AdamW(net.parameters(), lr=2e-3, weight_decay=1e-4)
    steps = args.epochs * math.ceil(args.pictures / 64)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=3e-3, total_steps=steps)
    gray = torch.from_numpy(train[0])
    facts = torch.from_numpy(train[1])
    goal = targets(torch.from_numpy(train[2]))
    shuffle = torch.Generator().manual_seed(args.seed)
    for epoch in range(args.epochs):
        net.train()
        order = torch.randperm(args.pictures, generator=shuffle)
        total = 0.0
        for i in range(0, args.pictures, 64):
            batch = order[i:i + 64]
            x = gray[batch].float().div(255.0).unsqueeze(1)
            loss = torch.nn.functional.smooth_l1_loss(net(x, facts[batch]), goal[batch], beta=0.1)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            schedule.step()
            total += float(loss) * len(batch)
        report = errors(net, *held)
        print("epoch %d loss %.4f held-out %s (%.0f s)" % (epoch + 1, total / args.pictures, json.dumps(report),
                                                          time.time() - started), flush=True)

    net.eval()
    arrays = {name: value.detach().numpy().astype(numpy.float32) for name, value in net.state_dict().items()}
    buffer = io.BytesIO()
    numpy.savez(buffer, **arrays)
    data = buffer.getvalue()
    with open(os.path.join(args.folder, "parameters-v5.npz"), "wb") as f:
        f.write(data)
    provenance = {
        "sha256": hashlib.sha256(data).hexdigest(),
        "trained": True,
        "network": "ParameterRegressor (C1 16, C2 24, C3 32, K 96)",
        "recipe": ("trained by tools/m09_parameters/train_regressor.py: %d synthetic speech-like pictures, "
                   "windows %.1f-%.0f ms and ranges %.0f-%.0f dB log-uniform, %d epochs, seed %d")
                  % (args.pictures, WINDOW_MS[0], WINDOW_MS[1], RANGE_DB[0], RANGE_DB[1], args.epochs, args.seed),
        "held_out_pictures": args.held_out,
        "held_out": errors(net, *held),
    }
    with open(os.path.join(args.folder, "parameters-v5.json"), "w", encoding="utf-8") as f:
        json.dump(provenance, f, indent=2)
        f.write("\n")
    print(json.dumps(provenance, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

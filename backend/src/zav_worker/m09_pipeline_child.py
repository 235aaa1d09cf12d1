"""The neural pipeline child of spectrogram-to-audio.

Run by the GPU interpreter or the vocoder component's own interpreter, in
isolated mode. It improves a Griffin-Lim reconstruction: the vocoder computes
log-mel features of the audio, the mel-repair network restores the bands the
picture showed, and the vocoder turns the repaired features back into audio.

Command line: "--check" alone runs the self-test and prints
{"success": true, "samples": 4800}; no arguments, or "--component-root" and a
folder, serve one request archive from standard input:
  {operation "enhance", config, audio, sr}  ->  {audio, metadata}
  {operation "reconstruct", config, gray}   ->  {audio, sr, image, metadata}
Every failure ends with a non-zero status and its message on standard error.
"""

import io
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path[:1]:
    sys.path.insert(0, HERE)

import numpy  # noqa: E402

LOG_FLOOR = math.log(1e-5)
MAX_REQUEST_BYTES = 32_000_000
GL_MOMENTUM = 0.99
PULSE_THRESHOLD_MS = 15
REPAIR_WEIGHTS = os.path.join("models", "repair80.pt")
PHASE_STEM = "griffin-lim+repair80+"

ROOT = HERE


def fail(code):
    raise ValueError(code)


# ---------------------------------------------------------------- repair


def coverage_of(model_config, freq_start, freq_end):
    """Share of each mel band's filter weight inside [freq_start, freq_end]."""
    import vocoder_child

    sr = model_config["sampling_rate"]
    n_fft = model_config["n_fft"]
    basis = vocoder_child.mel_filters(sr, n_fft, model_config["num_mels"], model_config["fmin"], model_config["fmax"])
    freqs = numpy.arange(n_fft // 2 + 1, dtype=numpy.float64) * sr / n_fft
    inside = (freqs >= freq_start) & (freqs <= freq_end)
    total = basis.sum(axis=1)
    covered = basis[:, inside].sum(axis=1)
    share = numpy.where(total > 0, covered / numpy.where(total > 0, total, 1.0), 0.0)
    return share.astype(numpy.float32).reshape(1, -1)


def repair(features, config, model_config, checkpoint=None):
    import torch
    import m09_neural_models

    bands = int(features.shape[1])
    net = m09_neural_models.VisibleMelNAFNet(bands).eval().to(features.device)
    path = checkpoint if checkpoint is not None else os.path.join(ROOT, REPAIR_WEIGHTS)
    state = torch.load(path, map_location="cpu", weights_only=True)["model"]
    net.load_state_dict(state, strict=True)
    coverage = torch.as_tensor(coverage_of(model_config, float(config.get("freq_start", 0.0)),
                                           float(config.get("freq_end", model_config["fmax"]))),
                               device=features.device)
    base = torch.where(coverage.unsqueeze(-1) > 0, features, torch.full_like(features, LOG_FLOOR))
    conditions = torch.zeros((features.shape[0], 6), dtype=features.dtype, device=features.device)
    with torch.no_grad():
        return net(base, conditions, coverage)


def enhance(audio, sr, config, component_root=None):
    import vocoder_child

    root = component_root if component_root is not None else ROOT
    device = config.get("inference_device") or "auto"

    def transform(features, model_config):
        return repair(features, config, model_config, os.path.join(root, REPAIR_WEIGHTS))

    return vocoder_child.synthesize(audio, sr, os.path.join(root, "model"), transform=transform, device=device)


# ------------------------------------------------ calibrated Griffin-Lim


def periodic_hann(n):
    return 0.5 - 0.5 * numpy.cos(2.0 * math.pi * numpy.arange(n) / n)


class Grid:
    def __init__(self, config, shape):
        self.time_start = float(config.get("time_start", 0.0))
        self.time_end = float(config.get("time_end", 1.0))
        self.freq_start = float(config.get("freq_start", 0.0))
        self.freq_end = float(config.get("freq_end", 11025.0))
        self.min_db = float(config.get("min_db", -60.0))
        self.max_db = float(config.get("max_db", 0.0))
        self.win_ms = float(config.get("win_length_ms", 10.0))
        self.n_iter = config.get("n_iter", 32)
        self.target_sr = config.get("target_sr", 44100)
        self.seed = config.get("seed", 0)
        self.axis = config.get("frequency_axis", "linear")
        self.phase = config.get("phase_initialization", "auto")
        values = [self.time_start, self.time_end, self.freq_start, self.freq_end, self.min_db, self.max_db,
                  self.win_ms]
        if not all(math.isfinite(v) for v in values) or not (0 <= self.time_start < self.time_end <=
                                                             self.time_start + 30) or \
                not (0 <= self.freq_start < self.freq_end <= 48000) or not (-160 <= self.min_db < self.max_db <= 20) \
                or not (0 < self.win_ms <= 160):
            fail("invalid_spectrogram_config")
        if self.axis not in ("linear", "log") or (self.axis == "log" and self.freq_start <= 0) or \
                isinstance(self.n_iter, bool) or not isinstance(self.n_iter, int) or not 1 <= self.n_iter <= 256 or \
                self.phase not in ("auto", "pulse", "random") or isinstance(self.seed, bool) or \
                not isinstance(self.seed, int) or isinstance(self.target_sr, bool) or \
                not isinstance(self.target_sr, int) or self.target_sr < 0:
            fail("invalid_spectrogram_config")
        rate = max(24000, int(math.ceil(2 * self.freq_end / 4000.0)) * 4000)
        self.sr = rate
        self.ms = max(1, int(math.floor(self.win_ms + 0.5)))
        self.win = self.ms * rate // 1000
        self.hop = self.win // 4
        self.nfft = max(1024, 1 << (self.win - 1).bit_length())
        self.length = int(round((self.time_end - self.time_start) * rate))
        if self.length < 2 or self.nfft > 16384:
            fail("spectrogram_budget")
        self.frames = self.length // self.hop + 1
        cells = (self.nfft // 2 + 1) * self.frames
        if cells > 4_000_000 or cells * self.n_iter > 256_000_000:
            fail("spectrogram_budget")
        self.window = numpy.zeros(self.nfft)
        start = (self.nfft - self.win) // 2
        self.window[start:start + self.win] = periodic_hann(self.win)
        self.shape = shape

    def forward(self, x):
        pad = self.nfft // 2
        padded = numpy.pad(x, pad, mode="reflect")
        idx = numpy.arange(self.frames)[:, None] * self.hop + numpy.arange(self.nfft)[None, :]
        return numpy.fft.rfft(padded[idx] * self.window, axis=1).T

    def inverse(self, spectrum):
        frames = numpy.fft.irfft(spectrum.T, n=self.nfft, axis=1) * self.window
        total = self.nfft + self.hop * (self.frames - 1)
        out = numpy.zeros(total)
        norm = numpy.zeros(total)
        for m in range(self.frames):
            out[m * self.hop:m * self.hop + self.nfft] += frames[m]
            norm[m * self.hop:m * self.hop + self.nfft] += self.window ** 2
        out /= numpy.maximum(norm, 1e-12)
        kept = out[self.nfft // 2:self.nfft // 2 + self.length]
        return numpy.concatenate([kept, numpy.zeros(self.length - kept.size)])

    def target(self, gray):
        h, w = gray.shape
        level = self.max_db - gray.astype(numpy.float64) / 255.0 * (self.max_db - self.min_db)
        amplitude = (10.0 ** (level / 20.0))[::-1]
        if self.axis == "log":
            rows = numpy.geomspace(self.freq_start, self.freq_end, h)
        else:
            rows = numpy.linspace(self.freq_start, self.freq_end, h)
        cols = numpy.linspace(0.0, self.time_end - self.time_start, w)
        bins = numpy.arange(self.nfft // 2 + 1) * self.sr / self.nfft
        inside = (bins >= self.freq_start) & (bins <= self.freq_end)
        per_column = numpy.zeros((bins.size, w))
        for j in range(w):
            per_column[:, j] = numpy.interp(bins, rows, amplitude[:, j]) * inside
        times = numpy.arange(self.frames) * self.hop / self.sr
        magnitude = numpy.empty((bins.size, self.frames))
        for k in range(bins.size):
            magnitude[k] = numpy.interp(times, cols, per_column[k])
        magnitude[0] = 0.0
        return magnitude, amplitude, cols


def pulse_source(amplitude, times, sr, length):
    projection = amplitude.sum(axis=0)
    largest = projection.max() if projection.size else 0.0
    floor = max(1e-12, 1e-6 * largest)
    signal = numpy.zeros(length)
    count = 0
    w = projection.size
    p = 1
    while p < w - 1:
        if projection[p] > projection[p - 1]:
            q = p
            while q + 1 < w and projection[q + 1] == projection[p]:
                q += 1
            if q + 1 < w and projection[q + 1] < projection[p]:
                peak = (p + q) // 2
                if peak >= 1 and peak <= w - 2 and projection[peak] > floor:
                    left, centre, right = projection[peak - 1], projection[peak], projection[peak + 1]
                    d = left - 2 * centre + right
                    delta = 0.5 * (left - right) / d if abs(d) > 1e-20 else 0.0
                    delta = min(0.5, max(-0.5, delta))
                    position = (times[peak] + delta * (times[peak + 1] - times[peak - 1]) / 2.0) * sr
                    height = centre - 0.25 * (left - right) * delta
                    i = int(math.floor(position))
                    f = position - i
                    if i >= 0 and i + 1 < length:
                        signal[i] += height * (1 - f)
                        signal[i + 1] += height * f
                        count += 1
            p = q + 1
        else:
            p += 1
    signal /= max(numpy.abs(signal).max() if signal.size else 0.0, 1e-12)
    return signal, count


def auto_gain(audio):
    if audio.size < 1 or not numpy.isfinite(audio).all():
        fail("invalid_spectrogram_result")
    peak = float(numpy.abs(audio).max())
    rms = float(numpy.sqrt(numpy.mean(audio * audio)))
    gain = min(0.08 / rms, 0.95 / peak) if rms > 1e-12 else 1.0
    return audio * gain, {"output_gain": gain, "target_rms": 0.08, "peak_limit": 0.95, "output_rms": rms * gain,
                          "output_peak": peak * gain}


def resample_poly(audio, source, target):
    if source == target:
        return audio
    from scipy.signal import resample_poly as polyphase

    g = math.gcd(source, target)
    return polyphase(audio, target // g, source // g, window=("kaiser", 5.0))


def comparison(grid, native):
    spectrum = numpy.abs(grid.forward(native))
    db = 20.0 * numpy.log10(numpy.maximum(spectrum, 1e-10))
    db -= db.max()
    gray = numpy.clip(-db / 80.0 * 255.0, 0, 255).astype(numpy.uint8)
    return gray[::-1].copy()


def reconstruct_calibrated(gray, config):
    gray = numpy.asarray(gray)
    if gray.ndim != 2 or gray.dtype != numpy.uint8 or min(gray.shape) < 2 or gray.size > 1_000_000:
        fail("invalid_spectrogram_image")
    grid = Grid(config, gray.shape)
    magnitude, amplitude, cols = grid.target(gray)
    rng = numpy.random.RandomState(grid.seed)
    phase = numpy.exp(2j * math.pi * rng.random_sample(magnitude.shape))
    pulse = grid.phase == "pulse" or (grid.phase == "auto" and grid.ms < PULSE_THRESHOLD_MS)
    pulses = 0
    if pulse:
        signal, pulses = pulse_source(amplitude, cols, grid.sr, grid.length)
        start = grid.forward(signal)
        strong = numpy.abs(start) > 1e-12
        phase = numpy.where(strong, start / numpy.where(strong, numpy.abs(start), 1.0), phase)
    previous = numpy.zeros_like(phase)
    for _ in range(grid.n_iter):
        rebuilt = grid.forward(grid.inverse(magnitude * phase))
        accelerated = rebuilt - (GL_MOMENTUM / (1 + GL_MOMENTUM)) * previous
        phase = accelerated / numpy.maximum(numpy.abs(accelerated), 1e-10)
        previous = rebuilt
    native = grid.inverse(magnitude * phase)
    rate = grid.target_sr if grid.target_sr > 0 else int(math.ceil(2 * grid.freq_end))
    audio = resample_poly(native, grid.sr, rate)
    keep = int(round((grid.time_end - grid.time_start) * rate))
    audio = audio[:keep]
    audio, gain = auto_gain(audio)
    metadata = {
        "schema_version": "m09-calibrated/1", "sample_rate": rate, "samples": int(audio.size),
        "duration": audio.size / rate, "requested_duration": grid.time_end - grid.time_start,
        "time_origin": grid.time_start, "native_sr": grid.sr, "n_fft": grid.nfft, "win_length": grid.win,
        "window_ms": grid.ms, "hop_length": grid.hop, "hop_ms": grid.ms / 4, "n_iter": grid.n_iter,
        "seed": grid.seed, "phase_initialization": "pulse" if pulse else "random", "pulse_count": pulses,
        "pulse_threshold_ms": PULSE_THRESHOLD_MS, "requested_phase_initialization": grid.phase,
        "threshold_basis": "applied_integer_window_ms" if grid.phase == "auto" else "user_choice",
        "momentum": GL_MOMENTUM, "frequency_axis": grid.axis, "magnitude_mapping": "20log10-relative-amplitude",
        "phase_method": "griffin-lim", "pcm16_clipped_samples": 0,
    }
    metadata.update(gain)
    return audio, rate, comparison(grid, native), metadata


def reconstruct(gray, config):
    if config.get("auto_parameters", True) is not False:
        fail("invalid_spectrogram_config")
    audio, rate, image, metadata = reconstruct_calibrated(gray, config)
    enhanced, vocoder_metadata = enhance(audio, rate, config)
    enhanced, gain = auto_gain(numpy.asarray(enhanced, dtype=numpy.float64))
    metadata.update(gain)
    metadata["applied_config"] = config
    metadata["vocoder"] = vocoder_metadata
    # The vocoder names itself; the stand-in is never reported as another.
    name = str(vocoder_metadata.get("vocoder", ""))
    metadata["phase_method"] = PHASE_STEM + ("zav-standin-vocoder" if name.startswith("zav-standin-vocoder")
                                             else "bigvgan")
    return enhanced, rate, image, metadata


# ----------------------------------------------------------------- serving


def serve(stdin, stdout):
    data = stdin.read(MAX_REQUEST_BYTES + 1)
    if len(data) < 1 or len(data) > MAX_REQUEST_BYTES:
        fail("invalid_spectrogram_image")
    with numpy.load(io.BytesIO(data), allow_pickle=False) as archive:
        request = {name: archive[name] for name in archive.files}
    config = json.loads(str(request["config"]))
    if not isinstance(config, dict):
        fail("invalid_spectrogram_config")
    operation = str(request["operation"])
    if operation == "enhance":
        audio, metadata = enhance(numpy.asarray(request["audio"], dtype=numpy.float64).reshape(-1),
                                  int(request["sr"]), config)
        answer = {"audio": numpy.asarray(audio, dtype=numpy.float64),
                  "metadata": numpy.array(json.dumps(metadata, ensure_ascii=False))}
    elif operation == "reconstruct":
        audio, rate, image, metadata = reconstruct(numpy.asarray(request["gray"], dtype=numpy.uint8), config)
        answer = {"audio": audio, "sr": numpy.array(rate, dtype=numpy.int64), "image": image,
                  "metadata": numpy.array(json.dumps(metadata, ensure_ascii=False))}
    else:
        fail("invalid_spectrogram_config")
    buffer = io.BytesIO()
    numpy.savez(buffer, **answer)
    stdout.write(buffer.getvalue())
    stdout.flush()


def check():
    config = {"time_start": 0.0, "time_end": 0.2, "freq_start": 0.0, "freq_end": 8000.0, "n_iter": 2,
              "target_sr": 24000, "frequency_axis": "linear", "seed": 0, "auto_parameters": False,
              "win_length_ms": 10, "min_db": -60, "max_db": 0}
    gray = numpy.full((64, 96), 230, dtype=numpy.uint8)
    gray[20:24, 0::8] = 30
    audio = reconstruct(gray, config)[0]
    if audio.size != 4800 or not numpy.isfinite(audio).all():
        fail("m09_vocoder_self_test_failed")
    sys.stdout.write(json.dumps({"success": True, "samples": 4800}) + "\n")
    sys.stdout.flush()


def thread_count():
    """At most 4 threads, fewer when the owner's OMP_NUM_THREADS asks so (the
    science children compute on one thread)."""
    try:
        wanted = int(os.environ.get("OMP_NUM_THREADS", "4"))
    except ValueError:
        wanted = 4
    return max(1, min(4, wanted))


def main(argv):
    global ROOT
    import torch

    torch.set_num_threads(thread_count())
    if argv == ["--check"]:
        check()
        return 0
    if len(argv) == 2 and argv[0] == "--component-root":
        ROOT = os.path.abspath(argv[1])
    elif argv:
        fail("invalid_spectrogram_config")
    serve(sys.stdin.buffer, sys.stdout.buffer)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception as error:  # every failure: non-zero status, message on stderr
        sys.stderr.write(str(error) + "\n")
        sys.exit(1)

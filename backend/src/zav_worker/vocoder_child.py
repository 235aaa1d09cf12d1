"""The project's stand-in neural vocoder ("zav-standin-vocoder/1").

A small vocoder with fixed made-up weights that follows the vocoder
component's protocol, so the spectrogram-to-audio neural road runs end to end
where the real vocoder is not available. It is not BigVGAN and never says so.

Front end: log-mel features of the audio at the model's rate (periodic Hann
window, FFT magnitude, triangular filters on the Slaney mel scale with Slaney
area normalisation, natural logarithm, floor ln 1e-5). Synthesis: a 1 x 1
convolution from mel bands back to FFT bins and a 3-tap smoothing along the
frames (both read from the model folder's weights file), the magnitude that
results paired with the phase of the audio's own transform, then the inverse
transform.

As a process: "--model-root" and a model folder; reads one request archive
{audio, sr, device} from standard input and writes {audio, metadata} to
standard output. As a library: synthesize(...) and device_query().
"""

import io
import json
import math
import os
import sys

import numpy

NAME = "zav-standin-vocoder/1"
LOG_FLOOR = math.log(1e-5)
MAX_REQUEST_BYTES = 32_000_000


def device_query():
    import torch

    record = {"cuda": bool(torch.cuda.is_available())}
    if record["cuda"]:
        record["gpu_name"] = torch.cuda.get_device_name(0)
    return record


def hz_to_mel(f):
    """Slaney mel scale: linear below 1 kHz, logarithmic above."""
    f = numpy.asarray(f, dtype=numpy.float64)
    mel = f / (200.0 / 3.0)
    step = math.log(6.4) / 27.0
    above = f >= 1000.0
    return numpy.where(above, 15.0 + numpy.log(numpy.maximum(f, 1e-12) / 1000.0) / step, mel)


def mel_to_hz(m):
    m = numpy.asarray(m, dtype=numpy.float64)
    step = math.log(6.4) / 27.0
    return numpy.where(m >= 15.0, 1000.0 * numpy.exp(step * (m - 15.0)), m * (200.0 / 3.0))


def mel_filters(sr, n_fft, n_mels, fmin, fmax):
    """Triangular filters (n_mels x n_fft/2+1) with Slaney area normalisation."""
    bins = numpy.arange(n_fft // 2 + 1, dtype=numpy.float64) * sr / n_fft
    edges = mel_to_hz(numpy.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    widths = numpy.diff(edges)
    ramps = edges[:, None] - bins[None, :]
    weights = numpy.zeros((n_mels, bins.size))
    for i in range(n_mels):
        lower = -ramps[i] / widths[i]
        upper = ramps[i + 2] / widths[i + 1]
        weights[i] = numpy.maximum(0.0, numpy.minimum(lower, upper))
    weights *= (2.0 / (edges[2:n_mels + 2] - edges[:n_mels]))[:, None]
    return weights


def load_model(model_root):
    import torch

    with open(os.path.join(model_root, "config.json"), "r", encoding="utf-8") as handle:
        config = json.load(handle)
    state = torch.load(os.path.join(model_root, "bigvgan_generator.pt"), map_location="cpu", weights_only=True)
    generator = state["generator"]
    return config, generator


def model_config(config):
    return {
        "sampling_rate": int(config["sampling_rate"]),
        "n_fft": int(config["n_fft"]),
        "num_mels": int(config["num_mels"]),
        "fmin": float(config["fmin"]),
        "fmax": float(config["fmax"]),
    }


def resample(audio, source, target):
    if source == target:
        return audio
    from scipy.signal import resample_poly

    g = math.gcd(int(source), int(target))
    return resample_poly(audio, int(target) // g, int(source) // g, window=("kaiser", 5.0))


def choose_device(device):
    import torch

    if device == "cuda":
        if not torch.cuda.is_available():
            raise RuntimeError("m09_gpu_unavailable")
        return "cuda"
    if device == "auto":
        return "cuda" if torch.cuda.is_available() else "cpu"
    if device == "cpu":
        return "cpu"
    raise ValueError("invalid_spectrogram_config")


def synthesize(audio, sr, model_root, transform=None, device="auto"):
    """New audio of the input's length at `sr`, and the vocoder's metadata."""
    import torch

    config, generator = load_model(model_root)
    mc = model_config(config)
    hop = int(config["hop_size"])
    n_fft = mc["n_fft"]
    rate = mc["sampling_rate"]
    run_on = choose_device(device)
    source = numpy.asarray(audio, dtype=numpy.float64).reshape(-1)
    if source.size < 1 or not numpy.isfinite(source).all():
        raise ValueError("invalid_spectrogram_result")
    x = resample(source, int(sr), rate)
    with torch.no_grad():
        signal = torch.as_tensor(x, dtype=torch.float32, device=run_on)
        window = torch.hann_window(n_fft, periodic=True, device=run_on)
        spectrum = torch.stft(signal, n_fft, hop_length=hop, win_length=n_fft, window=window, center=True,
                              pad_mode="reflect" if signal.numel() > n_fft // 2 else "constant",
                              return_complex=True)
        basis = torch.as_tensor(mel_filters(rate, n_fft, mc["num_mels"], mc["fmin"], mc["fmax"]),
                                dtype=torch.float32, device=run_on)
        features = torch.log(torch.clamp(basis @ spectrum.abs(), min=1e-5)).unsqueeze(0)
        if transform is not None:
            features = transform(features, mc).to(run_on)
        mel = torch.exp(features[0])
        spread = generator["synthesis.weight"].to(run_on)[:, :, 0]
        magnitude = torch.clamp(spread @ mel, min=0.0)
        smooth = generator["smooth.weight"].to(run_on).view(1, 1, -1)
        taps = smooth.shape[-1]
        magnitude = torch.nn.functional.conv1d(magnitude.unsqueeze(1), smooth, padding=taps // 2).squeeze(1)
        phase = spectrum / torch.clamp(spectrum.abs(), min=1e-10)
        y = torch.istft(magnitude * phase, n_fft, hop_length=hop, win_length=n_fft, window=window, center=True,
                        length=x.size)
        out = y.double().cpu().numpy()
    out = resample(out, rate, int(sr))
    if out.size >= source.size:
        out = out[:source.size]
    else:
        out = numpy.concatenate([out, numpy.zeros(source.size - out.size)])
    metadata = {
        "vocoder": NAME,
        "model": config.get("name", NAME),
        "inference_device": run_on,
        "sampling_rate": rate,
        "hop_size": hop,
        "num_mels": mc["num_mels"],
        "feature_transform": transform is not None,
    }
    return out, metadata


def read_request(stream):
    data = stream.read(MAX_REQUEST_BYTES + 1)
    if len(data) < 1 or len(data) > MAX_REQUEST_BYTES:
        raise ValueError("invalid_spectrogram_result")
    with numpy.load(io.BytesIO(data), allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files}


def write_answer(stream, arrays):
    buffer = io.BytesIO()
    numpy.savez(buffer, **arrays)
    stream.write(buffer.getvalue())
    stream.flush()


def thread_count():
    """At most 4 threads, fewer when the owner's OMP_NUM_THREADS asks so (the
    science children compute on one thread)."""
    try:
        wanted = int(os.environ.get("OMP_NUM_THREADS", "4"))
    except ValueError:
        wanted = 4
    return max(1, min(4, wanted))


def main(argv):
    if len(argv) != 2 or argv[0] != "--model-root":
        sys.stderr.write("usage: vocoder_child --model-root FOLDER\n")
        return 2
    import torch

    torch.set_num_threads(thread_count())
    request = read_request(sys.stdin.buffer)
    audio = numpy.asarray(request["audio"], dtype=numpy.float64)
    sr = int(request["sr"])
    device = str(request["device"]) if "device" in request else "auto"
    out, metadata = synthesize(audio.reshape(-1), sr, argv[1], device=device)
    write_answer(sys.stdout.buffer, {"audio": out.reshape(audio.shape),
                                     "metadata": numpy.array(json.dumps(metadata, ensure_ascii=False))})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

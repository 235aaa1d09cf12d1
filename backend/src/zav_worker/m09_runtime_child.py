"""Probe of a GPU interpreter for the spectrogram-to-audio vocoder.

Run by the user's own interpreter in isolated mode, with no arguments or with
"--component-root" and an installed component folder. It prints one line of
JSON and exits 0: the device record extended by the tensor library's and the
interpreter's versions and `model_checked`, or {"cuda": false, "error": code}.
Nothing is installed and nothing in the environment is changed.
"""

import json
import math
import os
import sys

DEPENDENCIES = "m09_python_dependencies"
GPU_UNAVAILABLE = "m09_gpu_unavailable"
VOCODER_FAILED = "m09_vocoder_failed"
INCOMPLETE = "m09_python_check_incomplete"
TONE_RATE = 24000
TONE_SAMPLES = 2400


def answer(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    return 0


def tone():
    import numpy

    n = numpy.arange(TONE_SAMPLES, dtype=numpy.float64)
    return 0.1 * numpy.sin(2.0 * math.pi * 150.0 * n / TONE_RATE)


def trial_network(torch, network_class):
    with torch.no_grad():
        net = network_class(80).to("cuda").eval()
        features = torch.full((1, 80, 8), -5.0, device="cuda")
        conditions = torch.zeros((1, 6), device="cuda")
        coverage = torch.ones((1, 80), device="cuda")
        out = net(features, conditions, coverage)
        if tuple(out.shape) != tuple(features.shape) or not bool(torch.isfinite(out).all()):
            raise ValueError("network output")


def trial_component(component_root, pipeline, vocoder):
    import numpy

    audio = tone()
    if os.path.isfile(os.path.join(component_root, "models", "repair80.pt")):
        config = {"freq_start": 0, "freq_end": 8000, "inference_device": "cuda"}
        out, metadata = pipeline.enhance(audio, TONE_RATE, config, component_root=component_root)
    else:
        out, metadata = vocoder.synthesize(audio, TONE_RATE, os.path.join(component_root, "model"), device="cuda")
    out = numpy.asarray(out, dtype=numpy.float64).reshape(-1)
    if out.size != TONE_SAMPLES or not numpy.isfinite(out).all():
        raise ValueError("vocoder output")
    if metadata.get("inference_device") != "cuda":
        raise ValueError("vocoder device")


def main(argv):
    component_root = None
    if len(argv) == 2 and argv[0] == "--component-root":
        component_root = argv[1]
    elif argv:
        return answer({"cuda": False, "error": INCOMPLETE})
    # Isolated mode leaves the script's folder off the search path; the
    # vocoder's own modules lie beside this script.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import numpy  # noqa: F401
        import scipy.signal  # noqa: F401
        import torch
        import librosa  # noqa: F401
        import matplotlib  # noqa: F401
        import huggingface_hub  # noqa: F401
        import vocoder_child
        import m09_neural_models
        import m09_pipeline_child
    except Exception:
        return answer({"cuda": False, "error": DEPENDENCIES})
    try:
        record = dict(vocoder_child.device_query())
    except Exception:
        return answer({"cuda": False, "error": GPU_UNAVAILABLE})
    if record.get("cuda") is not True:
        return answer({"cuda": False, "error": GPU_UNAVAILABLE})
    try:
        trial_network(torch, m09_neural_models.VisibleMelNAFNet)
        if component_root is not None:
            trial_component(component_root, m09_pipeline_child, vocoder_child)
    except Exception:
        return answer({"cuda": False, "error": VOCODER_FAILED})
    record["torch_version"] = str(torch.__version__)
    record["python_version"] = sys.version.split()[0]
    record["model_checked"] = component_root is not None
    return answer(record)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

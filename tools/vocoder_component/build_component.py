#!/usr/bin/python3
"""Builds the project's stand-in vocoder component archive, byte for byte
reproducibly, for Linux x86_64.

    /usr/bin/python3 tools/vocoder_component/build_component.py OUT.zip

The archive follows the layout the worker checks ("component-manifest.json",
"env/python3", the runner and pipeline scripts, "model/config.json",
"model/bigvgan_generator.pt", "models/repair80.pt"), but everything in it is
the project's own: the stand-in vocoder "zav-standin-vocoder/1" and the
repair network, both with fixed made-up weights, run on the processor by
Debian's python3 with python3-torch, python3-numpy and python3-scipy. It is not
BigVGAN. The file names of the model folder are the ones the worker expects of
any vocoder component.

Prints one JSON line: the archive's size and SHA-256, the manifest's SHA-256
and the installed size (the values a catalogue pins).
"""

import hashlib
import io
import json
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "backend", "src", "zav_worker")
sys.path.insert(0, SCRIPTS)

# The archive must come out byte for byte the same on every x86-64 machine.
# torch draws its random numbers with other kernels per instruction set
# (AVX2, AVX-512), and numpy has its own float64 exp and log for AVX-512,
# whose results differ: the weights are made on the plain roads everywhere.
os.environ["ATEN_CPU_CAPABILITY"] = "default"
try:
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
        if " avx512f" in cpuinfo.read():
            os.environ["NPY_DISABLE_CPU_FEATURES"] = "AVX512F AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL"
except OSError:
    pass

import numpy  # noqa: E402
import torch  # noqa: E402

import m09_neural_models  # noqa: E402
import vocoder_child  # noqa: E402

COMPONENT_ID = "zav-vocoder-standin-linux-x64-r1"
SCHEMA = "zav-vocoder-component/1"
# The stand-in's own model revision (the SHA-1 of its name), pinned by the
# catalogue in place of a real vocoder's revision.
MODEL_REVISION = hashlib.sha1(b"zav-standin-vocoder/1").hexdigest()
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
SEED = 20261216

MODEL_CONFIG = {
    "name": "zav-standin-vocoder/1",
    "sampling_rate": 24000,
    "n_fft": 1024,
    "win_size": 1024,
    "hop_size": 256,
    "num_mels": 80,
    "fmin": 0.0,
    "fmax": 12000.0,
}

LAUNCHER = b"#!/bin/sh\n# The stand-in component runs on the system's own interpreter.\nexec /usr/bin/python3 \"$@\"\n"

RUNNER = b'''"""Self-test of the stand-in vocoder: a 150 Hz tone through the vocoder."""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy
import vocoder_child


def main(argv):
    if argv != ["--check"]:
        sys.stderr.write("usage: runner --check\\n")
        return 2
    n = numpy.arange(2400, dtype=numpy.float64)
    tone = 0.1 * numpy.sin(2.0 * math.pi * 150.0 * n / 24000.0)
    out, metadata = vocoder_child.synthesize(tone, 24000, os.path.join(HERE, "model"), device="cpu")
    if out.size != 2400 or not numpy.isfinite(out).all():
        sys.stderr.write("m09_vocoder_self_test_failed\\n")
        return 1
    print(json.dumps({"success": True, "samples": 2400, "vocoder": metadata["vocoder"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
'''


def rounded(array):
    """Weights rounded to six decimals, so libm's last bits do not change the archive."""
    return torch.from_numpy(numpy.round(numpy.asarray(array, dtype=numpy.float64), 6).astype(numpy.float32))


def saved(state):
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return buffer.getvalue()


def generator_weights():
    c = MODEL_CONFIG
    basis = vocoder_child.mel_filters(c["sampling_rate"], c["n_fft"], c["num_mels"], c["fmin"], c["fmax"])
    rows = basis.sum(axis=1)
    cols = basis.sum(axis=0)
    spread = numpy.zeros((basis.shape[1], basis.shape[0]))
    for k in range(basis.shape[1]):
        if cols[k] > 0:
            spread[k] = basis[:, k] / cols[k] / numpy.where(rows > 0, rows, 1.0)
    return {"generator": {"synthesis.weight": rounded(spread[:, :, None]),
                          "smooth.weight": rounded([[[0.2, 0.6, 0.2]]])}}


def repair_weights():
    torch.manual_seed(SEED)
    net = m09_neural_models.VisibleMelNAFNet(80)
    state = {}
    generator = torch.Generator().manual_seed(SEED)
    for name, value in net.state_dict().items():
        if name.endswith(".beta") or name.endswith(".gamma"):
            value = torch.full_like(value, 0.1)
        elif name.startswith("out."):
            value = torch.randn(value.shape, generator=generator) * 1e-3
        state[name] = rounded(value.numpy())
    return {"model": state}


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    with open(os.path.join(SCRIPTS, "m09_pipeline_child.py"), "rb") as f:
        pipeline = f.read()
    with open(os.path.join(SCRIPTS, "vocoder_child.py"), "rb") as f:
        vocoder = f.read()
    with open(os.path.join(SCRIPTS, "m09_neural_models.py"), "rb") as f:
        networks = f.read()
    files = {
        "env/python3": LAUNCHER,
        "runner.py": RUNNER,
        "pipeline.py": pipeline,
        "vocoder_child.py": vocoder,
        "m09_neural_models.py": networks,
        "model/config.json": (json.dumps(MODEL_CONFIG, indent=2) + "\n").encode("utf-8"),
        "model/bigvgan_generator.pt": saved(generator_weights()),
        "models/repair80.pt": saved(repair_weights()),
    }
    records = [{"path": path, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
               for path, data in sorted(files.items())]
    manifest = {
        "schema": SCHEMA,
        "id": COMPONENT_ID,
        "platform": "linux",
        "arch": "x86_64",
        "model_revision": MODEL_REVISION,
        "model": "zav-standin-vocoder/1",
        "source": "zav project stand-in, built by tools/vocoder_component/build_component.py",
        "dependencies": ["/usr/bin/python3", "python3-torch", "python3-numpy", "python3-scipy"],
        "files": records,
        "installed_bytes": sum(r["bytes"] for r in records),
    }
    manifest_bytes = (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode("utf-8")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED) as archive:
        for path, data in [("component-manifest.json", manifest_bytes)] + sorted(files.items()):
            info = zipfile.ZipInfo(path, date_time=FIXED_TIME)
            info.create_system = 3
            mode = 0o755 if path == "env/python3" else 0o644
            info.external_attr = (0o100000 | mode) << 16
            archive.writestr(info, data)
    data = out.getvalue()
    with open(argv[0], "wb") as f:
        f.write(data)
    print(json.dumps({"id": COMPONENT_ID, "sha256": hashlib.sha256(data).hexdigest(),
                      "manifest_sha256": hashlib.sha256(manifest_bytes).hexdigest(),
                      "download_bytes": len(data), "installed_bytes": manifest["installed_bytes"],
                      "model_revision": MODEL_REVISION}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

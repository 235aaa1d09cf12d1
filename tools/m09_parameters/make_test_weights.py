#!/usr/bin/python3
"""Deterministic, untrained weights for the built-in parameter regressor, and
a cross-check fixture from the tensor library's own evaluation of them.

    /usr/bin/python3 tools/m09_parameters/make_test_weights.py FOLDER

Writes FOLDER/parameters-v5.npz (the regressor's named single-precision
arrays), FOLDER/parameters-v5.json (provenance: the archive's SHA-256,
"trained": false and how the values were made) and FOLDER/regressor-check.npz
(pictures, axis facts and the network's physical outputs, evaluated by
python3-torch). The weights are the network's default initialisation under a
fixed seed; they are NOT trained and predict nothing meaningful. They exist to test the
plain-array regressor against the tensor library.
"""

import hashlib
import io
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "backend", "src",
                                "zav_worker"))

import numpy  # noqa: E402
import torch  # noqa: E402

import m09_neural_models  # noqa: E402

SEED = 5
CASES = 4


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    folder = argv[0]
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(SEED)
    net = m09_neural_models.ParameterRegressor().eval()
    arrays = {name: value.detach().numpy().astype(numpy.float32) for name, value in net.state_dict().items()}
    buffer = io.BytesIO()
    numpy.savez(buffer, **arrays)
    data = buffer.getvalue()
    with open(os.path.join(folder, "parameters-v5.npz"), "wb") as f:
        f.write(data)
    provenance = {
        "sha256": hashlib.sha256(data).hexdigest(),
        "trained": False,
        "network": "ParameterRegressor (C1 16, C2 24, C3 32, K 96)",
        "recipe": "default initialisation under torch.manual_seed(%d); untrained test weights made by tools/m09_parameters/make_test_weights.py" % SEED,
    }
    with open(os.path.join(folder, "parameters-v5.json"), "w", encoding="utf-8") as f:
        json.dump(provenance, f, indent=2)
        f.write("\n")
    rng = numpy.random.RandomState(SEED)
    gray = rng.randint(0, 256, size=(CASES, 192, 256)).astype(numpy.uint8)
    gray[1] = 255  # a white picture
    gray[2, :, ::2] = 0  # stripes
    facts = numpy.stack([numpy.array([0.0, 0.0, 0.0, 0.0]), numpy.array([1.0, 1.14, 0.05, 0.0]),
                         numpy.array([-1.0, 0.5, 0.3, 1.0]), rng.uniform(-2, 2, 4)]).astype(numpy.float32)
    with torch.no_grad():
        z = net(torch.from_numpy(gray.astype(numpy.float32) / 255.0).unsqueeze(1), torch.from_numpy(facts))
        expected = m09_neural_models.ParameterRegressor.physical(z).double().numpy()
    numpy.savez(os.path.join(folder, "regressor-check.npz"), gray=gray, facts=facts, expected=expected)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The built-in parameter regressor's shipped weights: the provenance names
the archive's digest, the arrays are the network's, and on pictures drawn
with known settings (never seen in training: other seeds) the proposed
window and dB range are closer than the best constant guess.

    /usr/bin/python3 -I -B regressor_weights_test.py SCRIPTS_FOLDER DATA_FOLDER TOOLS_FOLDER
"""

import hashlib
import json
import math
import os
import sys
import unittest

SCRIPTS = os.path.abspath(sys.argv[1])
DATA = os.path.abspath(sys.argv[2])
TOOLS = os.path.abspath(sys.argv[3])
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, os.path.join(TOOLS, "m09_parameters"))

import numpy  # noqa: E402
import torch  # noqa: E402

import m09_neural_models as nets  # noqa: E402
import train_regressor as training  # noqa: E402

PICTURES = 96
FIRST_SEED = 424_242_000  # far from the training and held-out seeds


class ShippedWeights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DATA, "parameters-v5.npz"), "rb") as f:
            cls.archive = f.read()
        with open(os.path.join(DATA, "parameters-v5.json"), encoding="utf-8") as f:
            cls.provenance = json.load(f)

    def test_provenance_names_the_archive_and_the_arrays_are_the_networks(self):
        self.assertEqual(self.provenance["sha256"], hashlib.sha256(self.archive).hexdigest())
        self.assertIs(self.provenance["trained"], True)
        with numpy.load(os.path.join(DATA, "parameters-v5.npz"), allow_pickle=False) as arrays:
            state = {name: torch.from_numpy(arrays[name]) for name in arrays.files}
        for name, value in state.items():
            self.assertEqual(value.dtype, torch.float32, name)
            self.assertTrue(bool(torch.isfinite(value).all()), name)
        net = nets.ParameterRegressor()
        net.load_state_dict(state, strict=True)

    def test_unseen_pictures_get_closer_settings_than_a_constant_guess(self):
        with numpy.load(os.path.join(DATA, "parameters-v5.npz"), allow_pickle=False) as arrays:
            state = {name: torch.from_numpy(arrays[name]) for name in arrays.files}
        net = nets.ParameterRegressor()
        net.load_state_dict(state)
        drawn = [training.example(FIRST_SEED + i) for i in range(PICTURES)]
        gray = numpy.stack([d[0] for d in drawn])
        facts = numpy.stack([d[1] for d in drawn])
        truth = numpy.stack([d[2] for d in drawn]).astype(numpy.float64)
        found = training.errors(net, gray, facts, truth)
        # The best constant guess under the training distribution: its
        # geometric mean.
        constant = numpy.array([math.sqrt(training.WINDOW_MS[0] * training.WINDOW_MS[1]),
                                math.sqrt(training.RANGE_DB[0] * training.RANGE_DB[1])])
        baseline = numpy.median(numpy.abs(constant[None, :] / truth - 1.0), axis=0)
        print("window median error %.3f (constant %.3f), range %.3f (constant %.3f)"
              % (found["window_median_relative_error"], baseline[0], found["range_median_relative_error"], baseline[1]))
        self.assertLess(found["window_median_relative_error"], 0.75 * baseline[0])
        self.assertLess(found["range_median_relative_error"], 0.6 * baseline[1])
        self.assertLess(found["window_median_relative_error"], 0.5)
        self.assertLess(found["range_median_relative_error"], 0.25)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

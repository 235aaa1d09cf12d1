"""The inference networks, the stand-in vocoder and the pipeline child,
run by Debian's python3 with python3-torch (isolated, as the worker runs them).

    /usr/bin/python3 -I -B vocoder_networks_test.py SCRIPTS_FOLDER WORK_FOLDER
"""

import io
import json
import math
import os
import subprocess
import sys
import unittest

SCRIPTS = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
TOOL = os.path.join(SCRIPTS, "..", "..", "..", "tools", "vocoder_component", "build_component.py")
sys.path.insert(0, SCRIPTS)

import numpy  # noqa: E402
import torch  # noqa: E402

import m09_neural_models as nets  # noqa: E402
import m09_pipeline_child as pipeline  # noqa: E402
import vocoder_child  # noqa: E402

COMPONENT = os.path.join(WORK, "component")


def setUpModule():
    """The stand-in component, unpacked, as the pipeline child's root."""
    import zipfile

    os.makedirs(WORK, exist_ok=True)
    archive = os.path.join(WORK, "standin.zip")
    subprocess.run(["/usr/bin/python3", "-B", TOOL, archive], check=True, stdout=subprocess.DEVNULL)
    with zipfile.ZipFile(archive) as z:
        z.extractall(COMPONENT)


class Networks(unittest.TestCase):
    def test_padding_to_the_factor_and_cropping_back(self):
        seen = {}
        net = nets.VisibleMelNAFNet(81).eval()
        original = net.padded

        def spy(*args):
            x, mask = original(*args)
            seen["shape"] = tuple(x.shape[2:])
            seen["mask"] = mask
            return x, mask

        net.padded = spy
        for bands, frames, padded in [(81, 9, (88, 16)), (80, 8, (80, 8))]:
            net.num_mels = bands
            base = torch.randn(1, bands, frames)
            with torch.no_grad():
                out = net(base, torch.zeros(1, 6), torch.ones(1, bands))
            self.assertEqual(tuple(out.shape), (1, bands, frames))
            self.assertEqual(seen["shape"], padded)
            # Padding never counts in the masked means.
            self.assertEqual(float(seen["mask"].sum()), bands * frames)

    def test_untrained_repair_keeps_base_in_covered_and_partial_bands_and_floors_hidden_ones(self):
        net = nets.VisibleMelNAFNet(80).eval()
        base = torch.linspace(-6.0, 1.0, 80 * 12).view(1, 80, 12)
        coverage = torch.ones(1, 80)
        coverage[0, 50:60] = 0.5
        coverage[0, 60:] = 0.0
        with torch.no_grad():
            out = net(base, torch.zeros(1, 6), coverage)
        self.assertTrue(torch.equal(out[:, :60], base[:, :60]))
        self.assertTrue(torch.all(out[:, 60:] == torch.tensor(math.log(1e-5))))

    def test_trained_output_is_used_only_in_fully_covered_bands(self):
        net = nets.VisibleMelNAFNet(80).eval()
        torch.nn.init.constant_(net.out.bias, 0.25)
        base = torch.full((1, 80, 8), -3.0)
        coverage = torch.ones(1, 80)
        coverage[0, 40:] = 0.99
        with torch.no_grad():
            out = net(base, torch.zeros(1, 6), coverage)
        self.assertTrue(torch.allclose(out[:, :40], base[:, :40] + 0.25))
        self.assertTrue(torch.equal(out[:, 40:], base[:, 40:]))

    def test_shape_mismatches_are_refused(self):
        net = nets.VisibleMelNAFNet(80)
        for base, conditions in [(torch.zeros(1, 79, 8), torch.zeros(1, 6)), (torch.zeros(1, 80, 8), torch.zeros(1, 5))]:
            with self.assertRaisesRegex(ValueError, nets.SHAPE_MISMATCH):
                net(base, conditions, torch.ones(1, base.shape[1]))

    def test_parameter_names_and_regressor_units(self):
        names = set(nets.VisibleMelNAFNet(80).state_dict())
        for name in ["enc.0.0.expand.weight", "enc.0.0.norm1.norm.weight", "down.2.weight", "middle.3.gamma",
                     "up.0.0.weight", "dec.0.3.ffn2.bias", "dec.2.1.beta", "intro.weight", "out.bias"]:
            self.assertIn(name, names)
        self.assertEqual(tuple(nets.VisibleMelNAFNet(80).state_dict()["up.0.0.weight"].shape), (384, 192, 1, 1))
        regressor = nets.ParameterRegressor().eval()
        keys = set(regressor.state_dict())
        for k in [0, 3, 6, 9]:
            self.assertIn("encoder.%d.weight" % k, keys)
            self.assertIn("encoder.%d.bias" % (k + 1), keys)
        self.assertEqual(tuple(regressor.state_dict()["head.0.weight"].shape), (96, 580))
        self.assertEqual(nets.ParameterRegressor.physical(torch.zeros(1, 2)).tolist(), [[10.0, 60.0]])
        with torch.no_grad():
            z = regressor(torch.rand(2, 1, 192, 256), torch.zeros(2, 4))
        self.assertEqual(tuple(z.shape), (2, 2))


class Coverage(unittest.TestCase):
    def test_bands_inside_the_range_are_covered_and_cut_bands_are_partial(self):
        mc = {"sampling_rate": 24000, "n_fft": 1024, "num_mels": 80, "fmin": 0.0, "fmax": 12000.0}
        share = pipeline.coverage_of(mc, 0.0, 4000.0)[0]
        basis = vocoder_child.mel_filters(24000, 1024, 80, 0.0, 12000.0)
        freqs = numpy.arange(513) * 24000 / 1024
        top = [freqs[row > 0].max() for row in basis]
        bottom = [freqs[row > 0].min() for row in basis]
        for band in range(80):
            if top[band] <= 4000.0:
                self.assertEqual(share[band], 1.0)
            elif bottom[band] > 4000.0:
                self.assertEqual(share[band], 0.0)
            else:
                self.assertTrue(0.0 < share[band] < 1.0)


def run_child(payload, *args):
    return subprocess.run(["/usr/bin/python3", "-I", "-B", os.path.join(SCRIPTS, "m09_pipeline_child.py")] +
                          list(args), input=payload, capture_output=True, timeout=300)


def archive(**arrays):
    buffer = io.BytesIO()
    numpy.savez(buffer, **arrays)
    return buffer.getvalue()


class PipelineChild(unittest.TestCase):
    def test_self_test_answers_4800_samples(self):
        done = run_child(b"", "--check")
        # The worker's own folder has no weights: the check runs in the component.
        self.assertNotEqual(done.returncode, 0)
        done = subprocess.run(["/usr/bin/python3", "-I", "-B", os.path.join(COMPONENT, "pipeline.py"), "--check"],
                              capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), {"success": True, "samples": 4800})

    def test_enhance_answers_exactly_audio_and_metadata(self):
        n = numpy.arange(4410)
        tone = 0.1 * numpy.sin(2 * math.pi * 220 * n / 22050.0)
        config = {"freq_start": 0.0, "freq_end": 8000.0, "inference_device": "cpu"}
        done = run_child(archive(operation=numpy.array("enhance"), config=numpy.array(json.dumps(config)),
                                 audio=tone, sr=numpy.array(22050)), "--component-root", COMPONENT)
        self.assertEqual(done.returncode, 0, done.stderr)
        with numpy.load(io.BytesIO(done.stdout), allow_pickle=False) as answer:
            self.assertEqual(sorted(answer.files), ["audio", "metadata"])
            audio = answer["audio"]
            metadata = json.loads(str(answer["metadata"]))
        self.assertEqual(audio.shape, tone.shape)
        self.assertTrue(numpy.isfinite(audio).all())
        self.assertGreater(float(numpy.abs(audio).max()), 1e-4)
        self.assertEqual(metadata["vocoder"], "zav-standin-vocoder/1")
        self.assertEqual(metadata["inference_device"], "cpu")
        self.assertTrue(metadata["feature_transform"])

    def test_refusals(self):
        cases = [
            (b"", "invalid_spectrogram_image"),
            (b"\0" * 32_000_001, "invalid_spectrogram_image"),
            (archive(operation=numpy.array("other"), config=numpy.array("{}")), "invalid_spectrogram_config"),
            # A pickled member is never loaded.
            (archive(operation=numpy.array("enhance"), config=numpy.array([{"a": 1}], dtype=object)), ""),
            (archive(operation=numpy.array("reconstruct"), config=numpy.array('{"auto_parameters": true}'),
                     gray=numpy.zeros((4, 4), dtype=numpy.uint8)), "invalid_spectrogram_config"),
        ]
        for payload, code in cases:
            done = run_child(payload, "--component-root", COMPONENT)
            self.assertNotEqual(done.returncode, 0)
            self.assertEqual(done.stdout, b"")
            if code:
                self.assertIn(code.encode(), done.stderr)

    def test_a_request_of_exactly_the_cap_is_read(self):
        # A valid archive of exactly 32,000,000 bytes (padded by a member).
        payload = archive(operation=numpy.array("other"), config=numpy.array("{}"),
                          filler=numpy.zeros(0, dtype=numpy.uint8))
        extra = 32_000_000 - len(payload)
        payload = archive(operation=numpy.array("other"), config=numpy.array("{}"),
                          filler=numpy.zeros(extra, dtype=numpy.uint8))
        self.assertEqual(len(payload), 32_000_000)
        done = run_child(payload, "--component-root", COMPONENT)
        # Read and parsed: the refusal is the operation's, not the size's.
        self.assertIn(b"invalid_spectrogram_config", done.stderr)


class Reconstruction(unittest.TestCase):
    def test_calibrated_grid_and_gain(self):
        gray = numpy.full((64, 96), 230, dtype=numpy.uint8)
        gray[20:24, 0::8] = 30
        config = {"time_start": 0.0, "time_end": 0.2, "freq_start": 0.0, "freq_end": 11025.0, "n_iter": 4,
                  "target_sr": 0, "seed": 0, "win_length_ms": 14.49, "min_db": -60, "max_db": 0}
        audio, rate, image, metadata = pipeline.reconstruct_calibrated(gray, config)
        self.assertEqual((metadata["native_sr"], metadata["n_fft"]), (24000, 1024))
        self.assertEqual((metadata["window_ms"], metadata["phase_initialization"]), (14, "pulse"))
        self.assertGreater(metadata["pulse_count"], 0)
        self.assertEqual(rate, 22050)
        self.assertEqual(image.shape, (513, 4800 // 84 + 1))
        rms = math.sqrt(float(numpy.mean(audio * audio)))
        self.assertTrue(abs(rms - 0.08) < 1e-12 or abs(float(numpy.abs(audio).max()) - 0.95) < 1e-12)
        again = pipeline.reconstruct_calibrated(gray, config)[0]
        self.assertTrue(numpy.array_equal(audio, again))
        config["win_length_ms"] = 14.5
        self.assertEqual(pipeline.reconstruct_calibrated(gray, config)[3]["phase_initialization"], "random")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)

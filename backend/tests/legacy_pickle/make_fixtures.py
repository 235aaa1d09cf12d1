#!/usr/bin/python3
"""Writes the legacy lip pickles the reader's tests read (Debian's python3-numpy).

Run from this folder: /usr/bin/python3 make_fixtures.py. Every file is
written by the ordinary pickler; nothing here is loaded back except by the
tests' own comparison (expected.json, numpy's values as numbers; NaN as the
text "nan").
"""
import json
import math
import os
import pickle

import numpy as np

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
os.makedirs(here, exist_ok=True)


def record():
    n = 12
    i = np.arange(n)
    return {
        "relative_times": (i / 30.0).astype(np.float64),
        "open": (np.sin(i / 4.0) * 0.3 + 0.5).astype(np.float32),
        "outer_width": [float(x) for x in np.cos(i / 4.0) * 0.1 + 0.7],
        "area": (i * 7 - 20).astype(">i4"),
        "circularity": np.array([0.5, float("nan"), 0.25, float("inf"), 1.0, 0.125, 0.75, 0.5, 0.5, 0.5, 0.5, 0.5],
                                dtype=np.float16),
        "landmarks": np.arange(3 * 478 * 2, dtype=np.float32).reshape(3, 478, 2),
        "column_major": np.asfortranarray(np.arange(6, dtype=np.uint8).reshape(2, 3)),
        "frame_count": np.int64(n),
        "score": np.float64(0.875),
        "metadata": {"lip_manual_offset": 0.007, "source_backend": "mediapipe", "extra": (1, 2)},
    }


def plain(value):
    if isinstance(value, np.ndarray):
        return [plain(x) for x in value.tolist()] if value.ndim == 1 else {"shape": list(value.shape)}
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, float) and math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if isinstance(value, (np.generic,)):
        return plain(value.item())
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


rec = record()
for protocol in range(0, 6):
    with open(os.path.join(here, f"record_p{protocol}.pkl"), "wb") as f:
        pickle.dump(rec, f, protocol=protocol)
with open(os.path.join(here, "expected.json"), "w") as f:
    json.dump(plain(rec), f, indent=1, sort_keys=False)

# The companion of a file without its own anchor.
with open(os.path.join(here, "companion.pkl"), "wb") as f:
    pickle.dump({"start_time": 1.25}, f, protocol=2)
with open(os.path.join(here, "companion_nan.pkl"), "wb") as f:
    pickle.dump({"start_time": float("nan")}, f, protocol=4)
anchored = {"relative_times": np.arange(4, dtype=np.float64) / 30.0,
            "metadata": {"audio_first_frame_time": 0.5}}
with open(os.path.join(here, "anchored.pkl"), "wb") as f:
    pickle.dump(anchored, f, protocol=4)

# The same list reached twice.
shared = [1.0, 2.0]
with open(os.path.join(here, "shared_list.pkl"), "wb") as f:
    pickle.dump({"relative_times": shared, "open": shared}, f, protocol=4)

# Two-dimensional times.
with open(os.path.join(here, "times_2d.pkl"), "wb") as f:
    pickle.dump({"relative_times": np.zeros((2, 2))}, f, protocol=4)


class Hostile:
    def __reduce__(self):
        return (os.system, ("touch /tmp/zav-legacy-pickle-ran",))


for protocol in (0, 2, 4):
    with open(os.path.join(here, f"os_system_p{protocol}.pkl"), "wb") as f:
        pickle.dump({"relative_times": [0.0], "x": Hostile()}, f, protocol=protocol)

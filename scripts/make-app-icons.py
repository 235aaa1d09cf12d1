#!/usr/bin/python3
"""Draws the built-in application icons into one sheet and writes the
catalogue beside it (frontend/src/app-icons). Plain Python, no packages:
    scripts/make-app-icons.py [OUT_FOLDER]
The sheet is committed; run this again only to change the artwork."""
import json
import math
import os
import struct
import sys
import zlib

SIDE = 256
# identity, background top and bottom colour, motif
ICONS = [
    ("default", (18, 94, 110), (9, 52, 66), "wave"),
    ("builtin-003", (101, 123, 53), (58, 74, 27), "formants"),
    ("builtin-004", (63, 69, 160), (33, 34, 92), "arcs"),
    ("builtin-005", (214, 140, 38), (150, 82, 16), "pulses"),
    ("builtin-006", (52, 64, 74), (24, 30, 36), "stripes"),
]
RADIUS = 0.22


def clamp(x):
    return 0.0 if x < 0 else 1.0 if x > 1 else x


def ink(distance, width):
    """Coverage of a stroke of `width` at `distance` from its centre line."""
    return clamp(width / 2 + 0.5 - distance)


def motif(kind, x, y):
    u, v = x / SIDE, y / SIDE
    if kind == "wave":
        # A damped voiced wave across the middle.
        centre = 128 + 58 * math.sin(u * 4 * math.pi) * math.exp(-1.2 * u)
        slope = 58 * 4 * math.pi / SIDE * math.cos(u * 4 * math.pi) * math.exp(-1.2 * u)
        return ink(abs(y - centre) / math.sqrt(1 + slope * slope), 14) if 28 <= x <= 228 else 0.0
    if kind == "formants":
        best = 0.0
        for i, height in enumerate((150, 96, 124)):
            left = 52 + i * 58
            if left <= x < left + 34 and 206 - height <= y <= 206:
                best = 1.0
        return best
    if kind == "arcs":
        r = math.hypot(x - 70, y - 128)
        if x < 70:
            return 0.0
        if r < 22:
            return 1.0
        return max(ink(abs(r - rr), 12) for rr in (62, 102, 142)) if r < 150 else 0.0
    if kind == "pulses":
        period = 50
        phase = (x - 28) % period
        if not 28 <= x <= 228:
            return 0.0
        top = 70 + 110 * (phase / (period * 0.7)) if phase < period * 0.7 else 180 - 110 * ((phase - period * 0.7) / (period * 0.3))
        top = min(180, max(70, top))
        return 1.0 if top <= y <= 190 else 0.0
    if kind == "stripes":
        band = int((x - 30) // 14)
        if not 30 <= x < 226 or (x - 30) % 14 > 9:
            return 0.0
        height = 40 + 110 * abs(math.sin(band * 0.7)) * (1 - band / 20)
        return 1.0 if 200 - height <= y <= 200 else 0.0
    return 0.0


def render():
    width = SIDE * len(ICONS)
    rows = []
    for y in range(SIDE):
        row = bytearray([0])
        for identity, top, bottom, kind in ICONS:
            t = y / (SIDE - 1)
            back = [round(a + (b - a) * t) for a, b in zip(top, bottom)]
            for x in range(SIDE):
                a = motif(kind, x, y)
                pixel = [round(c + (250 - c) * a) for c in back]
                row.extend(pixel + [255])
        rows.append(bytes(row))
    return width, b"".join(rows)


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "frontend", "src", "app-icons")
    os.makedirs(os.path.join(out, "sheets"), exist_ok=True)
    width, raw = render()
    with open(os.path.join(out, "sheets", "builtin.png"), "wb") as f:
        f.write(png(width, SIDE, raw))
    catalog = {
        "schema": "zav-app-icons/1",
        "icons": [{"id": identity, "sheet": "builtin.png", "rect": [i * SIDE, 0, SIDE, SIDE], "radius": RADIUS}
                  for i, (identity, _, _, _) in enumerate(ICONS)],
    }
    with open(os.path.join(out, "catalog.json"), "w") as f:
        json.dump(catalog, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

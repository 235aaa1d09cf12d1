#!/usr/bin/python3
"""Test videos of a real face whose mouth opens by a known amount.

usage: make_face_video.py IMAGE OUT.mp4 [--mode talk|still|leave|two|empty]
                          [--seconds S] [--fps F] [--delay D] [--truth OUT.json]

IMAGE is a 4:3 photograph of a face (backend/tests/m05_face_mesh/fixtures/
astronaut-face.png), shown at 640 x 480. In "talk" mode the lower lip, the
chin and everything below the line between the teeth move down by
MAX_OPENING_PX times the opening curve (`opening`), and the gap that opens is
filled with the dark of a mouth; the sound is a buzz whose loudness follows
the same curve D seconds later (the lips lead the sound by D). The other
modes test the tracker's edges: "still" the photograph unchanged, "leave" the
face sliding out of the picture to the right, "two" two copies of the face
side by side, "empty" a face-free part of the photograph's background.
--truth writes {"fps", "delay_s", "max_opening_px", "openings": [...]} with
the opening (0..1) of every frame. Needs numpy and ffmpeg.
"""
import argparse
import json
import math
import subprocess
import sys

import numpy as np

WIDTH, HEIGHT = 640, 480
RATE = 16000
MAX_OPENING_PX = 44.0
# Where the fixture's mouth lies at 640 x 480: the line between the upper and
# lower teeth, the mouth's middle, the half width of the opening's flat top
# and of its falling sides, the half width of the gap, the rows below the
# line that stretch beside the gap, and the row where the moving part fades out.
MOUTH_LINE_Y = 326
MOUTH_X = 322
FLAT_HALF_WIDTH = 70.0
SIDE_HALF_WIDTH = 160.0
GAP_HALF_WIDTH = 62.0
STRETCH_ROWS = 40.0
FADE_START_Y = 440
MOUTH_DARK = np.array([38, 14, 20], dtype=np.float64)


def opening(t):
    """The opening at time t, 0..1: syllables whose rate rises from 1.5 to
    4.5 per second over each 4 s, so no half second looks like another."""
    tau = t - 4.0 * math.floor(t / 4.0)
    return 0.5 - 0.5 * math.cos(2.0 * math.pi * (1.5 * tau + 0.375 * tau * tau))


def read_image(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-vf",
                          "scale=%d:%d:flags=bicubic" % (WIDTH, HEIGHT), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(HEIGHT, WIDTH, 3).astype(np.float64)


def horizontal_profiles():
    """The jaw's drop per column (flat under the mouth, falling off over the
    chin) and the part of it that opens as a gap (an ellipse between the
    mouth's corners); the rest is taken up by the skin below the line."""
    dx = np.abs(np.arange(WIDTH, dtype=np.float64) + 0.5 - MOUTH_X)
    side = (dx - FLAT_HALF_WIDTH) / (SIDE_HALF_WIDTH - FLAT_HALF_WIDTH)
    jaw = 0.5 * (1.0 + np.cos(np.pi * np.clip(side, 0.0, 1.0)))
    jaw[dx >= SIDE_HALF_WIDTH] = 0.0
    tear = np.sqrt(np.clip(1.0 - (dx / GAP_HALF_WIDTH) ** 2, 0.0, 1.0))
    return jaw, tear


def vertical_profile():
    y = np.arange(HEIGHT, dtype=np.float64)
    h = np.clip((HEIGHT - 1 - y) / (HEIGHT - 1 - FADE_START_Y), 0.0, 1.0)
    h[y < MOUTH_LINE_Y] = 0.0
    return h


def open_mouth(image, amount, jaw, tear, h):
    """The photograph with the jaw moved down by amount * jaw(x) * h(y) px."""
    out = image.copy()
    rows = np.arange(HEIGHT, dtype=np.float64)
    lower = rows[MOUTH_LINE_Y:]
    ramp = np.clip((lower - MOUTH_LINE_Y) / STRETCH_ROWS, 0.0, 1.0)
    for x in np.nonzero(jaw > 0.0)[0]:
        drop = amount * jaw[x]
        if drop < 0.05:
            continue
        # Forward map of the source rows below the line; rows above it stay.
        moved = lower + drop * h[MOUTH_LINE_Y:] * (tear[x] + (1.0 - tear[x]) * ramp)
        inside = lower >= moved[0]
        column = image[MOUTH_LINE_Y:, x, :]
        for c in range(3):
            out[MOUTH_LINE_Y:, x, c] = np.interp(lower, moved, column[:, c])
        gap = ~inside
        if gap.any():
            depth = (lower[gap] - MOUTH_LINE_Y) / max(moved[0] - MOUTH_LINE_Y, 1.0)
            shade = 0.75 + 0.25 * np.sin(np.pi * depth)[:, None]
            out[MOUTH_LINE_Y:, x, :][gap] = MOUTH_DARK * shade
    return out


def frames(image, mode, count, fps):
    jaw, tear = horizontal_profiles()
    h = vertical_profile()
    background = image[8:8 + 120, 520:520 + 110, :]
    for i in range(count):
        t = i / fps
        if mode == "talk":
            yield open_mouth(image, MAX_OPENING_PX * opening(t), jaw, tear, h)
        elif mode == "still":
            yield image
        elif mode == "leave":
            shift = int(round(WIDTH * 1.1 * i / max(count - 1, 1)))
            frame = np.empty_like(image)
            frame[:] = image[:, -1:, :].mean(axis=0, keepdims=True)
            frame[:, shift:, :] = image[:, :WIDTH - shift, :] if shift < WIDTH else frame[:, shift:, :]
            yield frame
        elif mode == "two":
            half = image[::2, ::2, :]
            frame = np.empty_like(image)
            frame[:] = image[:, -1:, :].mean(axis=0, keepdims=True)
            frame[120:360, 0:320, :] = half
            frame[120:360, 320:640, :] = half
            yield frame
        elif mode == "empty":
            yield np.kron(background, np.ones((4, 6, 1)))[:HEIGHT, :WIDTH, :]
        else:
            raise SystemExit("unknown mode %s" % mode)


def sound(seconds, delay):
    t = np.arange(int(seconds * RATE)) / RATE
    loud = np.array([opening(max(u - delay, 0.0)) if u >= delay else 0.0 for u in t])
    buzz = sum(np.sin(2 * np.pi * 140.0 * k * t) / k for k in range(1, 12))
    signal = 0.25 * loud * buzz / np.max(np.abs(buzz))
    return (np.clip(signal, -1.0, 1.0) * 32767).astype("<i2").tobytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("out")
    parser.add_argument("--mode", default="talk")
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--fps", type=float, default=25.0)
    parser.add_argument("--delay", type=float, default=0.12)
    parser.add_argument("--truth")
    args = parser.parse_args()
    image = read_image(args.image)
    count = int(round(args.seconds * args.fps))
    wav = args.out + ".pcm"
    with open(wav, "wb") as f:
        f.write(sound(count / args.fps, args.delay))
    encoder = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
         "-s", "%dx%d" % (WIDTH, HEIGHT), "-r", "%g" % args.fps, "-i", "-",
         "-f", "s16le", "-ar", str(RATE), "-ac", "1", "-i", wav,
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "64k", "-shortest", args.out],
        stdin=subprocess.PIPE)
    for frame in frames(image, args.mode, count, args.fps):
        encoder.stdin.write(np.clip(np.rint(frame), 0, 255).astype(np.uint8).tobytes())
    encoder.stdin.close()
    if encoder.wait() != 0:
        sys.exit("ffmpeg failed")
    subprocess.run(["rm", "-f", wav], check=True)
    if args.truth:
        with open(args.truth, "w") as f:
            json.dump({"fps": args.fps, "delay_s": args.delay, "max_opening_px": MAX_OPENING_PX,
                       "openings": [opening(i / args.fps) for i in range(count)] if args.mode == "talk" else []},
                      f)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Slider to redraw in the vocal-tract studio, run by hand.

usage: bench/vocal_slider_bench.py BUILD_DIR [--moves N] [--slider NAME]

Starts the desktop window under Xvfb with the synthetic output device, opens
the studio and moves one articulator slider N times (default 300, after 20
moves to warm up), each move waiting for the one before to be drawn. For
every move the page's own user-timing entries give:
  pose     the `pose` request to its answer (the page, the window's channel,
           the worker's line protocol and the engine's snapshot)
  draw     drawing the answer: tract, area and transfer functions, formants
  drawn    the input event to the end of drawing (pose + draw + the wait
           before the request leaves)
  frame    the input event to the start of the first animation frame after
           the drawing, when the new picture reaches the screen
and prints their median, 95th percentile and maximum in milliseconds beside
the target of 16 ms and the machine's load average; then the processor time
per move of the vocal-tract worker, of the local service with its job
worker, and of the window with its browser processes (their compositing
included), which a busy machine disturbs less than the latencies.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, os.path.join(SOURCE, "frontend", "tests", "window_slow"))

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402
from desktop_start import descendants  # noqa: E402

TARGET_MS = 16.0

MOVES = """(async (name, warm, count) => {
    const s = document.querySelector('.vt-param[data-name="' + name + '"]');
    const lo = Number(s.min), hi = Number(s.max);
    const frames = [];
    let running = true;
    const tick = (at) => { frames.push(at); if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const drawn = () => performance.getEntriesByName('vt-draw').length;
    const moves = [];
    for (let i = 0; i < warm + count; i++) {
        const before = drawn();
        const began = performance.now();
        s.value = String(lo + (hi - lo) * (0.2 + 0.6 * ((i * 37) %% 100) / 100));
        s.dispatchEvent(new Event('input'));
        while (drawn() === before) {
            if (performance.now() - began > 5000) throw new Error('no redraw within 5 s');
            await new Promise((r) => setTimeout(r, 1));
        }
        if (i >= warm) moves.push({ began, pose: performance.getEntriesByName('vt-pose').at(-1), draw: performance.getEntriesByName('vt-draw').at(-1) });
    }
    await new Promise((r) => setTimeout(r, 100));
    running = false;
    return moves.map((m) => {
        const end = m.draw.startTime + m.draw.duration;
        const next = frames.find((f) => f >= end);
        return { pose: m.pose.duration, draw: m.draw.duration, drawn: end - m.began, frame: next === undefined ? null : next - m.began };
    });
})(%s, %d, %d)"""


def cpu_seconds(pids):
    """User and system time of the processes, by command line: the
    vocal-tract worker, the local service with its job worker, and the
    window with its browser processes."""
    ticks = os.sysconf("SC_CLK_TCK")
    worker = service = window = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read()
        except OSError:
            continue
        used = (int(fields[11]) + int(fields[12])) / ticks
        if b"--m10-worker" in argv:
            worker += used
        elif b"--local-service" in argv or b"--zav-worker" in argv:
            service += used
        else:
            window += used
    return worker, service, window


def summary(values):
    values = sorted(values)
    return values[len(values) // 2], values[min(len(values) - 1, int(0.95 * len(values)))], values[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--moves", type=int, default=300)
    parser.add_argument("--slider", default="TBX")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-slider-", dir="/tmp")
    shell = None
    try:
        load_before = os.getloadavg()
        shell, _, page = road.start_window(build, temp, display_name, temp, {"ZAV_SOUND_DEVICES": "synthetic"})
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("location.hash = '#M10'; true")
        page.wait("!!document.querySelector('#vt-formants') && !!document.querySelector('#vt-formants').dataset.f2",
                  "the studio with its first snapshot", 60)
        pids = descendants(shell.pid)
        page.js(MOVES % (json.dumps(args.slider), 20, 0))
        before = cpu_seconds(pids)
        began = time.monotonic()
        moves = page.js(MOVES % (json.dumps(args.slider), 0, args.moves))
        seconds = time.monotonic() - began
        after = cpu_seconds(pids)
        load_after = os.getloadavg()
        print("slider %s, %d moves in %.1f s; load average %.2f/%.2f/%.2f before, %.2f/%.2f/%.2f after, %d processors"
              % ((args.slider, len(moves), seconds) + tuple(load_before) + tuple(load_after) + (os.cpu_count(),)))
        for key in ("pose", "draw", "drawn", "frame"):
            values = [m[key] for m in moves if m[key] is not None]
            median, p95, worst = summary(values)
            print("  %-6s median %6.2f ms  p95 %6.2f ms  max %6.2f ms%s"
                  % (key, median, p95, worst, "  (target %.0f ms: %s)" % (TARGET_MS, "met" if p95 < TARGET_MS else "not met")
                     if key == "frame" else ""))
        print("  processor time per move: vocal-tract worker %.1f ms, local service and its job worker %.1f ms, "
              "window and browser processes %.1f ms"
              % tuple(1000 * (a - b) / len(moves) for a, b in zip(after, before)))
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The LPC module inside the real desktop window, end to end under Xvfb.

usage: lpc_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, its own local service and worker)
with a fresh home, as egg_window_test.py does, and drives the page as a
user would: opens the LPC module through the start fragment #M04, chooses
the recordings folder in the window's folder dialog, picks "vowel a.wav"
(its TextGrid "vowel a.TextGrid" is paired by name), clicks the interval
"a" (0.10-0.25 s) on the tier lane with a real mouse event, reads the live
sample count, computes, follows the job to its envelope (peaks near the
vowel's resonances) and its 2400 x 1350 figure, and saves beside the
recording: exactly the three files of the export names must appear there,
the figure 2400 x 1350, the selection's samples as 64-bit floats. Then the
window closes and every process ends.

Fails when the service does not list lpc_analysis among its task
operations: the page then offers no LPC module at all.
"""
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402  (the page driver and the folder dialog)

RECORDING = "vowel a.wav"
TEXTGRID = "vowel a.TextGrid"
RATE = 16000
SECONDS = 0.5
F0_HZ = 120
RESONANCES = (700, 1200, 2600)
INTERVAL = (0.1, 0.25)
JOB_TIMEOUT = 120.0
FIGURE_SIZE = [2400, 1350]
BASE = "LPC_vowel a_a_0.100000-0.250000s"
EXPORTED = {BASE + ending for ending in (".zav.json", "_SPECTRUM.png", "_AUDIO.wav")}
# The wave panel's geometry (views/lpc.js): plot margins, wave, spectrogram
# and lane heights, in CSS pixels.
MARGIN_LEFT, MARGIN_RIGHT, WAVE_HEIGHT, SPECTRO_HEIGHT, LANE_HEIGHT = 56, 12, 150, 120, 30
GRID = ('File type = "ooTextFile"\nObject class = "TextGrid"\n\n0\n%g\n<exists>\n1\n"IntervalTier"\n"vowel"\n'
        '0\n%g\n3\n0\n%g\n""\n%g\n%g\n"a"\n%g\n%g\n""\n'
        % (SECONDS, SECONDS, INTERVAL[0], INTERVAL[0], INTERVAL[1], INTERVAL[1], SECONDS))

fail = wt.fail
log = road.log


def vowel_pcm():
    """Half a second of a steady vowel: harmonics of F0 shaped by peaks at the resonances."""
    n = int(SECONDS * RATE)
    x = [0.0] * n
    k = 1
    while k * F0_HZ < 4000:
        f = k * F0_HZ
        gain = 0.05 + sum(1.0 / (1.0 + ((f - fm) / 120.0) ** 2) for fm in RESONANCES)
        w = 2 * math.pi * f / RATE
        for i in range(n):
            x[i] += gain / k * math.sin(w * i)
        k += 1
    peak = max(abs(v) for v in x)
    return [int(round(v / peak * 16000)) for v in x]


def make_recordings(folder, pcm):
    os.makedirs(folder)
    with wave.open(os.path.join(folder, RECORDING), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(pcm), *pcm))
    with open(os.path.join(folder, TEXTGRID), "w", encoding="utf-8") as f:
        f.write(GRID)


def float64_wav(samples):
    data = struct.pack("<%dd" % len(samples), *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 3, 1, RATE, RATE * 8, 8, 64) + b"data" + struct.pack("<I", len(data)) + data)


def check_saved(folder, pcm):
    with open(os.path.join(folder, BASE + "_SPECTRUM.png"), "rb") as f:
        png = f.read()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or list(struct.unpack(">II", png[16:24])) != FIGURE_SIZE:
        fail("the saved figure is not a %dx%d PNG" % tuple(FIGURE_SIZE))
    first, end = int(INTERVAL[0] * RATE), int(INTERVAL[1] * RATE)
    with open(os.path.join(folder, BASE + "_AUDIO.wav"), "rb") as f:
        if f.read() != float64_wav([v / 32768.0 for v in pcm[first:end]]):
            fail("the saved selection is not frames %d-%d as 64-bit floats" % (first, end - 1))
    with open(os.path.join(folder, BASE + ".zav.json"), encoding="utf-8") as f:
        metadata = json.load(f)
    if metadata.get("label") != "a" or metadata.get("input_name") != RECORDING:
        fail("metadata label %r, input %r" % (metadata.get("label"), metadata.get("input_name")))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "lpc-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-lpc-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        pcm = vowel_pcm()
        make_recordings(recordings, pcm)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M04" not in modules:
            fail("the local service does not list lpc_analysis (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M04'; true")
        page.wait("document.querySelector('#title').textContent === 'LPC spectrum' && !document.querySelector('#view-lpc').hidden",
                  "the LPC module")
        log(began, "LPC module open")

        # The folder dialog is modal on the window's thread: the click is queued.
        page.js("setTimeout(() => document.querySelector('#lpc-choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("[...document.querySelectorAll('#lpc-recording option')].some((o) => o.textContent === %s)"
                  % json.dumps(RECORDING), "the recording in the list")
        page.js("""(() => { const s = document.querySelector('#lpc-recording');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(RECORDING))
        page.wait("document.querySelector('#lpc-wave') && document.querySelector('#lpc-tier') && "
                  "!/Reading the waveform/.test(document.querySelector('#lpc-source').textContent)",
                  "the waveform and the tiers")
        grid = page.js("(() => { const s = document.querySelector('#lpc-textgrid'); return s.selectedOptions[0] ? s.selectedOptions[0].textContent : ''; })()")
        if grid != TEXTGRID:
            fail("the paired TextGrid is %r" % grid)
        # Our spectrogram preview of the visible window, painted in grey under the waveform.
        page.wait("""(() => { const c = document.querySelector('#lpc-wave'); const k = window.devicePixelRatio || 1;
            const d = c.getContext('2d').getImageData(Math.round(%d * k), Math.round(%d * k), Math.round(200 * k), Math.round(%d * k)).data;
            let grey = 0; for (let i = 0; i < d.length; i += 4) if (d[i] === d[i + 1] && d[i] === d[i + 2] && d[i] < 230) grey++; return grey > 200; })()"""
                  % (MARGIN_LEFT + 20, WAVE_HEIGHT + 10, SPECTRO_HEIGHT - 20), "the spectrogram preview")
        facts = page.js("document.querySelector('#lpc-facts').textContent")
        if "16000 Hz" not in facts or "1 channel" not in facts:
            fail("facts of the recording: %r" % facts)

        # A real click on the interval "a" of the tier lane, in the middle of its span.
        page.js("document.querySelector('#lpc-wave').scrollIntoView({ block: 'start' }); true")
        rect = page.js("(() => { const r = document.querySelector('#lpc-wave').getBoundingClientRect(); return [r.left, r.top, r.width]; })()")
        t = sum(INTERVAL) / 2
        x = rect[0] + MARGIN_LEFT + t / SECONDS * (rect[2] - MARGIN_LEFT - MARGIN_RIGHT)
        y = rect[1] + WAVE_HEIGHT + SPECTRO_HEIGHT + LANE_HEIGHT / 2
        for kind, buttons in (("mousePressed", 1), ("mouseReleased", 0)):
            page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)
        count = page.wait("Number((document.querySelector('#lpc-selection-text') || { dataset: {} }).dataset.count)",
                          "the selection")
        selection = page.js("document.querySelector('#lpc-selection').textContent")
        expected = int(INTERVAL[1] * RATE) - int(INTERVAL[0] * RATE)
        if count != expected or "label “a”" not in selection or "/ 48000 samples" not in selection:
            fail("selection %r (count %r, expected %d)" % (selection, count, expected))
        page.shot("lpc-selection.png")

        page.click("#lpc-compute")
        state = page.wait("(() => { const s = document.querySelector('#lpc-job [data-state]');"
                          " return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) ? s.dataset.state : null; })()",
                          "the LPC job to end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the LPC job ended %s: %r" % (state, page.js("document.querySelector('#lpc-job').textContent")))
        log(began, "LPC job succeeded")
        size = page.wait("(() => { const f = document.querySelector('#lpc-figure');"
                         " return f && f.complete && f.naturalWidth > 0 && document.querySelector('#lpc-spectrum') ? [f.naturalWidth, f.naturalHeight] : null; })()",
                         "the envelope and the figure")
        if size != FIGURE_SIZE:
            fail("figure size %r" % size)
        peaks = [float(v) for v in page.js("[...document.querySelector('#lpc-peaks').textContent.matchAll(/([\\d.]+) Hz/g)].map((m) => m[1])")]
        step = RATE / 2048
        for near in RESONANCES[:2]:
            if not any(abs(p - near) <= 3 * step for p in peaks):
                fail("no envelope peak near %d Hz in %r" % (near, peaks))
        names = page.js("(() => { const n = document.querySelector('#lpc-names').textContent; return n.slice(n.indexOf(':') + 2).split(', '); })()")
        if set(names) != EXPORTED:
            fail("export names %r" % names)
        page.js("document.querySelector('#lpc-spectrum').scrollIntoView({ block: 'start' }); true")
        page.shot("lpc-result.png")

        before = set(os.listdir(recordings))
        page.click("#lpc-save")
        page.wait("!!document.querySelector('#lpc-saved')", "the save")
        added = set(os.listdir(recordings)) - before
        if added != EXPORTED:
            fail("saved beside the recording: %r, expected %r" % (sorted(added), sorted(EXPORTED)))
        check_saved(recordings, pcm)
        log(began, "saved %r" % sorted(added))

        road.close_window(page, shell, lines, display_name)
        print("LPC window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

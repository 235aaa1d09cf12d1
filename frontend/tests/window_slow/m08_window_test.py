#!/usr/bin/python3
"""Pitch editing inside the real desktop window, end to end under Xvfb.

usage: m08_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, its own local service, worker and
the praat program in the m08 child) with a fresh home, as lpc_window_test.py
does, and drives the page as a user would: opens the pitch module through
the start fragment #M08, chooses the recordings folder in the window's
folder dialog, picks a one-second 120 Hz vowel, waits for its F0 dots,
drags a time range on the waveform and clicks two control points onto the
F0 plane (then drags one higher) with real mouse events (the spectrogram
lane under the plane must have been drawn), and presses
"Preview": the segment edit must succeed and the played resynthesis hold the
range's frames; "Export to folder…" writes it into a granted folder. A typed F0 sequence becomes control points; a whole-file transform at
double speed plays half as long. The continuum panel's output count must follow the typed
lists live (2 x 3 = 6, then more than 256 refused), and the six-output
continuum runs and lists its named results. The recording's managed
results (the service's history) are renamed, saved as a copy and removed
from their rows: the exported copy follows the rename and goes with the
removal. Screenshots go to the artifacts folder. Then the window closes and every process ends.

Fails when the service does not list pitch_manipulation among its task
operations: the page then offers no pitch module at all.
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

RECORDING = "vowel.wav"
RATE = 16000
SECONDS = 1.0
F0_HZ = 120
RANGE = (0.2, 0.8)
JOB_TIMEOUT = 120.0
# The plane's geometry (views/m08.js), in CSS pixels, and its F0 axis.
MARGIN_LEFT, MARGIN_RIGHT, WAVE_HEIGHT, F0_HEIGHT = 56, 12, 120, 220
F0_TOP = WAVE_HEIGHT + 4
F0_FLOOR, F0_CEILING = 60.0, 400.0

fail = wt.fail
log = road.log


def vowel_pcm():
    n = int(SECONDS * RATE)
    x = [0.0] * n
    for k in range(1, 26):
        w = 2 * math.pi * F0_HZ * k / RATE
        gain = (3.0 if k == 6 else 1.0) / k
        for i in range(n):
            x[i] += gain * math.sin(w * i)
    peak = max(abs(v) for v in x)
    return [int(round(v / peak * 16000)) for v in x]


def make_recordings(folder):
    os.makedirs(folder)
    pcm = vowel_pcm()
    with wave.open(os.path.join(folder, RECORDING), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(pcm), *pcm))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "m08-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m08-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        make_recordings(recordings)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M08" not in modules:
            fail("the local service does not list pitch_manipulation (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M08'; true")
        page.wait("document.querySelector('#title').textContent === 'Pitch manipulation' && !document.querySelector('#view-pitch').hidden",
                  "the pitch module")
        log(began, "pitch module open")

        page.js("setTimeout(() => document.querySelector('#m08-choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("[...document.querySelectorAll('#m08-recording option')].some((o) => o.textContent === %s)"
                  % json.dumps(RECORDING), "the recording in the list")
        page.js("""(() => { const s = document.querySelector('#m08-recording');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(RECORDING))
        voiced = page.wait("Number(document.querySelector('#m08-plane') && document.querySelector('#m08-plane').dataset.voiced) || null",
                           "the F0 track of the preview job", JOB_TIMEOUT)
        # Frames every 10 ms over a steady second: nearly all of them voiced.
        if voiced < 80:
            fail("only %r voiced F0 frames" % voiced)
        log(began, "F0 track with %d voiced frames" % voiced)
        # The spectrogram lane under the F0 plane, from the desktop's preview.
        lane = page.wait("(() => { const s = document.querySelector('#m08-plane').dataset.spectrogram;"
                         " return s === 'ok' || s === 'error' ? s : null; })()", "the spectrogram", JOB_TIMEOUT)
        if lane != "ok":
            fail("no spectrogram under the F0 plane")
        page.shot("m08-track.png")

        page.js("document.querySelector('#m08-plane').scrollIntoView({ block: 'start' }); true")
        left, top, width = page.js("(() => { const r = document.querySelector('#m08-plane').getBoundingClientRect(); return [r.left, r.top, r.width]; })()")
        plot = width - MARGIN_LEFT - MARGIN_RIGHT

        def x_of(t):
            return left + MARGIN_LEFT + t / SECONDS * plot

        def y_of(hz):
            return top + F0_TOP + F0_HEIGHT * (1 - (hz - F0_FLOOR) / (F0_CEILING - F0_FLOOR))

        def mouse(kind, x, y, buttons):
            page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)

        def drag(x0, y0, x1, y1):
            mouse("mousePressed", x0, y0, 1)
            for k in range(1, 6):
                mouse("mouseMoved", x0 + (x1 - x0) * k / 5, y0 + (y1 - y0) * k / 5, 1)
            mouse("mouseReleased", x1, y1, 0)

        drag(x_of(RANGE[0]), top + WAVE_HEIGHT / 2, x_of(RANGE[1]), top + WAVE_HEIGHT / 2)
        status = page.js("document.querySelector('#m08-status').textContent")
        if "Range 0.2" not in status:
            fail("the range after the drag: %r" % status)
        for t, hz in ((0.3, 150.0), (0.7, 180.0)):
            mouse("mousePressed", x_of(t), y_of(hz), 1)
            mouse("mouseReleased", x_of(t), y_of(hz), 0)
        # The second point dragged up to 240 Hz.
        drag(x_of(0.7), y_of(180.0), x_of(0.7), y_of(240.0))
        status = page.js("document.querySelector('#m08-status').textContent")
        if "2 control point" not in status:
            fail("points after the clicks: %r" % status)
        page.shot("m08-edit.png")

        page.click("#m08-preview")
        state = page.wait("(() => { const j = document.querySelector('.m08-job[data-action=\"synthesize\"]');"
                          " return j && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                          "the segment edit to end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the segment edit ended %s: %r" % (state, page.js("document.querySelector('#m08-results').textContent")))
        played = page.wait("document.querySelector('#m08-edit').dataset.played || null", "the resynthesis to play")
        frames, rate = (int(v) for v in played.split("@"))
        expected = (RANGE[1] - RANGE[0]) * RATE
        if rate != RATE or abs(frames - expected) > 0.01 * expected:
            fail("played %r, expected about %d frames at %d Hz" % (played, expected, RATE))
        name = page.js("document.querySelector('.m08-result').textContent")
        if "modified" not in name:
            fail("result name %r" % name)
        log(began, "preview played %s (%s)" % (played, name.strip()))

        # "Export to folder…" writes the edit into a folder granted for output.
        exports = os.path.join(temp, "exports")
        os.makedirs(exports)
        page.js("setTimeout(() => document.querySelector('.m08-job[data-action=\"synthesize\"] .m08-export').click(), 0); true")
        road.answer_output_dialog(display_name, exports)
        page.wait("/Exported as/.test(document.querySelector('#banner-text').textContent)", "the export")
        written = os.listdir(exports)
        if written != ["vowel_0.20_0.80_modified_1.wav"]:
            fail("exported %r" % written)
        with open(os.path.join(exports, written[0]), "rb") as f:
            head = f.read(44)
        if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            fail("the exported copy is no WAV")

        # A typed sequence with full-width commas becomes three control points.
        page.js("""(() => { document.querySelector('#m08-import').open = true;
            document.querySelector('#m08-sequence').value = '150，180，210'; return true; })()""")
        page.click("#m08-import-apply")
        status = page.js("document.querySelector('#m08-status').textContent")
        if "3 control point" not in status:
            fail("points after importing a sequence: %r" % status)
        page.js("document.querySelector('#m08-plane').scrollIntoView({ block: 'start' }); true")
        page.shot("m08-import.png")

        # The whole recording transformed at double speed, a fifth higher.
        page.js("""(() => { const type = (id, v) => { const e = document.querySelector(id); e.value = v; e.dispatchEvent(new Event('input')); };
            type('#m08-transform-speed', '2'); type('#m08-transform-ratio', '1.2'); return true; })()""")
        page.click("#m08-run-transform")
        state = page.wait("(() => { const j = document.querySelector('.m08-job[data-action=\"transform\"]');"
                          " return j && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                          "the transform to end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the transform ended %s: %r" % (state, page.js("document.querySelector('#m08-results').textContent")))
        played = page.wait("(() => { const p = document.querySelector('#m08-edit').dataset.played; return p && p !== %s ? p : null; })()"
                           % json.dumps(played), "the transform to play")
        frames = int(played.split("@")[0])
        # Twice as fast: half the frames, within 10 ms.
        if abs(frames - SECONDS * RATE / 2) > 0.01 * RATE:
            fail("the transform played %r" % played)
        log(began, "transform played %s" % played)

        # The continuum's count follows the typed lists.
        page.click("#m08-add-point")
        page.click("#m08-add-point")
        page.js("""(() => { const f = [...document.querySelectorAll('.m08-freqs')];
            const type = (el, v) => { el.value = v; el.dispatchEvent(new Event('input')); };
            type(f[0], '100, 120'); type(f[1], '150 160 170'); return true; })()""")
        count = page.js("document.querySelector('#m08-count').textContent")
        if not count.startswith("Outputs 6 / 256") or page.js("document.querySelector('#m08-generate').disabled"):
            fail("count for 2 x 3: %r" % count)
        if page.js("[...document.querySelectorAll('.m08-time')].map((e) => Number(e.value))") != [RANGE[0], RANGE[1]]:
            fail("the added points do not sit at the range's ends")
        page.js("document.querySelector('#m08-continuum').scrollIntoView({ block: 'start' }); true")
        page.shot("m08-continuum.png")
        # Two points at one time are refused before the service is asked.
        times = page.js("[...document.querySelectorAll('.m08-time')].map((e) => e.value)")
        page.js("""(() => { const f = document.querySelectorAll('.m08-time')[1];
            f.value = document.querySelectorAll('.m08-time')[0].value; f.dispatchEvent(new Event('input')); return true; })()""")
        count = page.js("document.querySelector('#m08-count').textContent")
        if "must increase" not in count or not page.js("document.querySelector('#m08-generate').disabled"):
            fail("count for two points at one time: %r" % count)
        page.js("""(() => { const f = document.querySelectorAll('.m08-time')[1];
            f.value = %s; f.dispatchEvent(new Event('input')); return true; })()""" % json.dumps(times[1]))
        # The continuum runs: six outputs named after their paths, in the results list.
        page.click("#m08-generate")
        state = page.wait("(() => { const j = document.querySelector('.m08-job[data-action=\"linear\"]');"
                          " return j && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                          "the continuum to end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the continuum ended %s: %r" % (state, page.js("document.querySelector('#m08-results').textContent")))
        names = page.js("[...document.querySelectorAll('.m08-job[data-action=\"linear\"] .m08-result span')].map((s) => s.textContent.trim())")
        if len(names) != 6 or not all(n.startswith("vowel_0.20_0.80_modified_seg_") and n.endswith("_%d.wav" % (i + 1))
                                      for i, n in enumerate(sorted(names, key=lambda n: int(n.rsplit("_", 1)[1][:-4])))):
            fail("continuum results %r" % names)
        log(began, "continuum of %d outputs" % len(names))
        page.js("document.querySelector('#m08-results').scrollIntoView({ block: 'start' }); true")
        page.shot("m08-results.png")
        # The history of the recording: the edit, the transform and the six
        # outputs, managed from their rows through the service.
        page.wait("document.querySelectorAll('.m08-history-row').length === 8 || null", "the history of eight results")
        edit_row = ".m08-history-row[data-name=\"vowel_0.20_0.80_modified_1.wav\"]"
        page.click(edit_row + " .m08-rename")
        page.js("""(() => { const i = document.querySelector('.m08-rename-input'); i.value = 'edited take.wav'; return true; })()""")
        page.click(".m08-rename-ok")
        page.wait("!!document.querySelector('.m08-history-row[data-name=\"edited take.wav\"]') || null", "the renamed result")
        if sorted(os.listdir(exports)) != ["edited take.wav"]:
            fail("the exported copy after the rename: %r" % os.listdir(exports))
        page.click(".m08-history-row[data-name=\"edited take.wav\"] .m08-save")
        page.wait("/Saved as vowel_0.20_0.80_modified_\\d+\\.wav/.test(document.querySelector('#banner-text').textContent) || null",
                  "the saved copy", JOB_TIMEOUT)
        page.wait("document.querySelectorAll('.m08-history-row').length === 9 || null", "the copy in the history")
        log(began, "renamed and saved: %s" % page.js("document.querySelector('#banner-text').textContent"))
        page.js("document.querySelector('#m08-history').scrollIntoView({ block: 'start' }); true")
        page.shot("m08-history.png")
        page.click(".m08-history-row[data-name=\"edited take.wav\"] .m08-remove")
        page.wait("/Removed edited take\\.wav/.test(document.querySelector('#banner-text').textContent) || null", "the removal")
        page.wait("document.querySelectorAll('.m08-history-row').length === 8 || null", "the history without the removed result")
        if os.listdir(exports):
            fail("the exported copy outlived its removed result: %r" % os.listdir(exports))
        log(began, "removed with its exported copy")

        page.js("""(() => { const f = document.querySelectorAll('.m08-freqs')[1];
            f.value = Array.from({ length: 129 }, (_, i) => 100 + i).join(' '); f.dispatchEvent(new Event('input')); return true; })()""")
        count = page.js("document.querySelector('#m08-count').textContent")
        if "More than 256" not in count or not page.js("document.querySelector('#m08-generate').disabled"):
            fail("count for 2 x 129: %r" % count)
        page.js("window.scrollTo(0, 0); true")
        page.shot("m08-window.png")

        road.close_window(page, shell, lines, display_name)
        print("pitch window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The EGG module inside the real desktop window, end to end under Xvfb.

usage: egg_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, its own local service and worker)
with a fresh home, as window_road_test.py does, and drives the page as a
user would: opens the EGG module through the start fragment #M03, chooses
the recordings folder in the window's folder dialog, picks a three-second
stereo WAV (channel 1 an EGG-like contact wave, channel 2 a voiced sound at
the same F0), submits the default single analysis, follows the job to
`succeeded`, views the three figures (1500 x 900 pixels) and the data table,
and saves beside the recording: exactly the five files named by the result's
export names must appear there. Then the window closes and every process
ends.

Fails when the service does not list egg_analysis among its task
operations: the page then offers no EGG module at all.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402  (the page driver and the folder dialog)

RECORDING = "take.wav"
SECONDS = 3
RATE = 44100
F0_HZ = 120
JOB_TIMEOUT = 180.0
FIGURE_SIZE = [1500, 900]
# What a default single analysis of the whole 3 s file publishes, by the
# stem "take" and its region.
EXPORTED = {"take_0_00s_3_00s" + ending for ending in
            (".zav.json", "_DATA.csv", "_CQ_SQ.png", "_SPEC_F0.png", "_WAVEFORMS.png")}

fail = wt.fail
log = road.log


def make_recording(folder):
    if shutil.which("sox") is None:
        fail("sox is not installed (scripts/install-deps.sh installs it)")
    os.makedirs(folder)
    # Channel 1: a contact wave (a smoothed square) at F0; channel 2: a
    # sawtooth at the same F0 through a vowel-like low-pass.
    subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", os.path.join(folder, RECORDING),
                    "synth", str(SECONDS), "square", str(F0_HZ), "sawtooth", str(F0_HZ),
                    "lowpass", "3500", "gain", "-6"], check=True)


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "egg-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-egg-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        make_recording(recordings)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M03" not in modules:
            fail("the local service does not list egg_analysis (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M03'; true")
        page.wait("document.querySelector('#title').textContent === 'EGG analysis' && !document.querySelector('#view-egg').hidden",
                  "the EGG module")
        log(began, "EGG module open")

        # The folder dialog is modal on the window's thread: the click is queued.
        page.js("setTimeout(() => document.querySelector('#egg-choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("[...document.querySelectorAll('#egg-recording option')].some((o) => o.textContent === %s)"
                  % json.dumps(RECORDING), "the recording in the list")
        page.js("""(() => { const s = document.querySelector('#egg-recording');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(RECORDING))
        facts = page.wait("(() => { const f = document.querySelector('#egg-facts'); return f && /Channel 1/.test(f.textContent) ? f.textContent : null; })()",
                          "the recording's channels")
        if "Channel 1: EGG" not in facts or "Channel 2: Audio" not in facts or "3.00 s" not in facts:
            fail("facts of the recording: %r" % facts)
        page.shot("egg-settings.png")

        page.click("#egg-submit")
        page.wait("!!document.querySelector('.job.egg')", "the EGG job")
        state = page.wait("(() => { const j = document.querySelector('.job.egg');"
                          " return ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                          "the EGG job to end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the EGG job ended %s: %r" % (state, page.js("document.querySelector('.job.egg').textContent")))
        log(began, "EGG job succeeded")

        page.click(".job.egg button[data-action=view]")
        sizes = page.wait("""(() => { const i = [...document.querySelectorAll('#egg-result img.egg-figure')];
            return i.length === 3 && i.every((x) => x.complete && x.naturalWidth > 0) ? i.map((x) => [x.naturalWidth, x.naturalHeight]) : null; })()""",
                          "the three figures")
        if sizes != [FIGURE_SIZE] * 3:
            fail("figure sizes %r" % sizes)
        summary = page.js("document.querySelector('#egg-summary').textContent")
        if "egg-legacy/1" not in summary:
            fail("summary without the method version: %r" % summary)
        rows = page.js("document.querySelectorAll('#egg-table tbody tr').length")
        if rows < 10:
            fail("the data table shows %d rows" % rows)

        before = set(os.listdir(recordings))
        page.click("#egg-save")
        page.wait("!!document.querySelector('#egg-saved')", "the save")
        added = set(os.listdir(recordings)) - before
        if added != EXPORTED:
            fail("saved beside the recording: %r, expected %r" % (sorted(added), sorted(EXPORTED)))
        page.shot("egg-result.png")
        log(began, "saved %r" % sorted(added))

        # The interactive preview of the same recording: the micro window with
        # its marks, the tracks and the grey spectrogram; zooming asks the
        # session again, and closing ends it.
        page.click("#egg-preview-open")
        page.wait("(() => { const i = document.querySelector('#egg-preview-psd');"
                  " return !!i && i.complete && i.naturalWidth > 0; })()", "the preview's spectrogram", JOB_TIMEOUT)
        first = page.js("document.querySelector('#egg-preview-psd').src")
        if "null" in page.js("document.querySelector('#egg-preview').textContent"):
            fail("the preview shows a stray null")
        page.js("document.querySelector('#egg-preview').scrollIntoView(); true")
        time.sleep(0.3)  # the scroll's paint
        page.shot("egg-preview.png")
        page.js("""(() => { const s = document.querySelector('#egg-preview-vmin');
            s.value = String(Number(s.value) - 20); s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));
            return true; })()""")
        page.wait("(() => { const i = document.querySelector('#egg-preview-psd'); return !!i && i.src !== %s; })()"
                  % json.dumps(first), "a new spectrogram for the new dB floor", JOB_TIMEOUT)
        page.click("#egg-preview-zoom-in")
        page.click("#egg-preview-close")
        page.wait("!document.querySelector('#egg-preview-micro')", "the preview closed")
        log(began, "preview opened, redrawn and closed")

        road.close_window(page, shell, lines, display_name)
        print("EGG window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

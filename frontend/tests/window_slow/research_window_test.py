#!/usr/bin/python3
"""Looking and listening before any analysis, in the real desktop window
under Xvfb.

usage: research_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts `zav` (the window, its local service) on a folder of recordings made
with sox (a.wav, 2 s, with its TextGrid; b.wav, 1.5 s), chooses the folder
through the real folder dialog, opens a.wav in the result view straight from
the files view and checks what it draws from the real shell: the waveform
lane from "research_audio", the spectrogram from the spectrogram preview and
the TextGrid's tier. Then it drags a selection across the waveform with real
mouse events, reads its duration, places the cursor and plays the selection;
lists with "Include subfolders" through "research_scan" (a recording in a
subfolder appears by its relative name); and opens the settings' "Local
results" panel, which shows the service's retention status and cleans on
request. Screenshots go to ARTIFACTS_DIR (default
BUILD_DIR/artifacts/research-window).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402  (folder dialog, recordings, Page)

wt = road.wt
fail = road.fail
START_TIMEOUT = 60.0


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "research-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(road.SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-research-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        road.make_recordings(recordings)
        os.makedirs(os.path.join(recordings, "day2"))
        subprocess.run(["sox", "-n", "-r", "22050", "-b", "16", "-c", "2", os.path.join(recordings, "day2", "c.wav"),
                        "synth", "1", "sine", "300"], check=True)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object", START_TIMEOUT)
        page.js("setTimeout(() => document.querySelector('#choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("document.querySelectorAll('#filerows .filerow').length === 2", "the listing of two recordings")
        road.log(began, "listed")

        # a.wav in the result view before any analysis.
        page.js("[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes('a.wav'))"
                ".querySelector('[data-open]').click(); true")
        wave = page.wait("(document.querySelector('#wave') || {dataset: {}}).dataset.wave || ''", "the waveform lane")
        wave = page.wait("(() => { const w = document.querySelector('#wave').dataset.wave;"
                         " return w === 'loading' ? '' : w; })()", "the waveform's audio")
        if wave != "ready:1x16000":
            fail("waveform lane: %r, banner %r" % (wave, page.js("document.querySelector('#banner').textContent")))
        page.wait("document.querySelector('#chart').dataset.tiers === 'words'", "the TextGrid's tier")
        page.wait("document.querySelector('#chart').dataset.spectrogram !== ''", "the spectrogram", 40.0)
        if page.js("document.querySelector('#chart').dataset.range") != "0.000-2.000":
            fail("range %r" % page.js("document.querySelector('#chart').dataset.range"))
        # Ink in the waveform's strip: the sawtooth fills it.
        inked = page.js("""(() => { const c = document.querySelector('#wave'), g = c.getContext('2d');
            const row = g.getImageData(0, Math.floor(c.height / 4), c.width, 1).data;
            let n = 0; for (let i = 0; i < row.length; i += 4) if (row[i] < 100) n++; return n; })()""")
        if inked < 100:
            fail("the waveform shows almost nothing (%d dark pixels)" % inked)
        road.log(began, "recording open: waveform, spectrogram, tier")

        # Drag from 0.5 s to 1.5 s across the waveform with real mouse events.
        geometry = page.js("""(() => { const r = document.querySelector('#wave').getBoundingClientRect();
            const p = JSON.parse(document.querySelector('#chart').dataset.spectrogramPanel);
            return {x0: r.left + p.left + p.width * 0.25, x1: r.left + p.left + p.width * 0.75, y: r.top + 40}; })()""")
        tools = page.tools
        tools.call("Input.dispatchMouseEvent", type="mousePressed", x=geometry["x0"], y=geometry["y"], button="left",
                   buttons=1, clickCount=1)
        for k in range(1, 6):
            x = geometry["x0"] + (geometry["x1"] - geometry["x0"]) * k / 5
            tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=geometry["y"], button="left", buttons=1)
        tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=geometry["x1"], y=geometry["y"], button="left",
                   buttons=0, clickCount=1)
        selection = page.wait("document.querySelector('#wave').dataset.selection", "the selection")
        start, end = (float(v) for v in selection.split("-"))
        if abs(start - 0.5) > 0.01 or abs(end - 1.5) > 0.01:
            fail("selection %r" % selection)
        readout = page.js("document.querySelector('#readout').textContent")
        # "... 500.0 ms – 1.500 s (duration 1.000 s)" in the window's language
        if not re.search(r"500\.0 ms – 1\.500 s\W+\w*\W*1\.000 s", readout):
            fail("readout %r" % readout)
        page.click("#play-selection")
        playing = page.wait("document.body.dataset.playing || (document.querySelector('#banner:not([hidden])') || {}).textContent",
                            "playback of the selection")
        if not re.search(r":(0\.49\d|0\.50\d)-(1\.49\d|1\.50\d)$", playing):
            fail("playback: %r" % playing)
        road.log(began, "selection %s played (%s)" % (selection, playing))
        page.shot("research-recording.png")

        # Subfolders through the scan.
        page.click("nav button[data-view=files]")
        page.click("#include-subfolders")
        page.wait("[...document.querySelectorAll('#filerows .filerow')].some((r) => r.textContent.includes('day2/c.wav'))",
                  "day2/c.wav in the scanned listing")
        page.js("[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes('day2/c.wav'))"
                ".querySelector('[data-play]').click(); true")
        page.wait("(document.body.dataset.playing || '').endsWith(':0.000-1.000')", "day2/c.wav playing")
        page.shot("research-files.png")
        road.log(began, "subfolder listed and played")

        # The local results panel against the real service.
        page.click("nav button[data-view=settings]")
        facts = page.wait("(document.querySelector('#storage-facts') || {}).textContent", "the retention status")
        if not re.search(r"\d+ · [\d.]+ (B|KB|MB|GB)", facts):
            fail("status %r" % facts)
        page.click("#storage-clean")
        message = page.wait("(() => { const m = document.querySelector('#storage-message').textContent;"
                            " return /\\d/.test(m) || m.length > 8 && !m.endsWith('…') ? m : ''; })()", "the sweep")
        road.log(began, "local results: %r; %r" % (facts, message))
        page.js("document.querySelector('#local-results').scrollIntoView(); true")
        page.shot("research-storage.png")
        print("research window test passed; screenshots in " + artifacts)
    finally:
        if shell is not None and shell.poll() is None:
            shell.send_signal(signal.SIGTERM)
            try:
                shell.wait(20)
            except subprocess.TimeoutExpired:
                shell.send_signal(signal.SIGKILL)
                shell.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()

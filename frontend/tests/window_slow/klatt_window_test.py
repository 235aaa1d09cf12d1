#!/usr/bin/python3
"""The formant synthesizer inside the real desktop window, end to end under Xvfb.

usage: klatt_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, its own local service, worker and
m06 child) with a fresh home and drives the page as a user would: opens the
module through the start fragment #M06, types "a i" (and first a character
the sequence refuses, which is named at its position), sets 1.0 s and
smoothing 1, presses "Generate" (F1 gets its 101 points: 730 Hz on "a",
270 Hz on "i"), drags the F1 point at 0.5 s upwards with the mouse,
presses "Play" (the job's WAV plays: one second at 16 kHz), and saves the
WAV and parameters into a folder granted in the window's folder dialog. The
saved synthesis.wav must equal, byte for byte, what the m06 child itself
makes from the saved parameters.csv. Screenshots go to the artifacts folder.
"""
import hashlib
import json
import os
import shutil
import signal
import struct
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

JOB_TIMEOUT = 120.0
LANE_HEIGHT, LANE_LABEL = 34, 64  # views/klatt.js

fail = wt.fail
log = road.log


def child_wav(build, temp, parameters):
    """synthesis.wav as the m06 child makes it from a parameter file."""
    request = os.path.join(temp, "m06-request.json")
    header = {"parameters": parameters, "action": "synthesize", "seed": 1,
              "input_sha256": hashlib.sha256(b"").hexdigest()}
    with open(request, "wb") as f:
        f.write(json.dumps(header, separators=(",", ":")).encode() + b"\n")
    out = subprocess.run([os.path.join(build, "zav"), "--zav-worker", "zav_worker.m06_child", request, "/dev/stdout"],
                         check=True, capture_output=True, timeout=JOB_TIMEOUT).stdout
    n = struct.unpack("<I", out[:4])[0]
    manifest = json.loads(out[4:4 + n])
    if "error" in manifest:
        fail("the child refused the saved parameters: %r" % manifest)
    at = 4 + n
    for entry in manifest["files"]:
        if entry["name"] == "synthesis.wav":
            return out[at:at + entry["size"]]
        at += entry["size"]
    fail("the child wrote no synthesis.wav")


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "klatt-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    road.ensure_computation_module(build)
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m06-", dir="/tmp")
    shell = None
    try:
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M06" not in modules:
            fail("the local service does not list speech_synthesis (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M06'; true")
        page.wait("document.querySelector('#title').textContent === 'Formant synthesis' && !document.querySelector('#view-klatt').hidden",
                  "the synthesizer module")
        log(began, "synthesizer open")

        def typed(selector, value, event):
            page.js("(() => { const e = document.querySelector(%s); e.value = %s; e.dispatchEvent(new Event(%s)); return true; })()"
                    % (json.dumps(selector), json.dumps(value), json.dumps(event)))

        typed("#m06-sequence", "a b", "input")
        problem = page.js("document.querySelector('#m06-sequence-problem').textContent")
        if "Character 3" not in problem or "b" not in problem:
            fail("the refused character is not named: %r" % problem)
        typed("#m06-sequence", "a i", "input")
        if page.js("document.querySelector('#m06-sequence-problem').textContent"):
            fail("'a i' refused")
        typed("#m06-duration", "1", "change")
        typed("#m06-smooth", "1", "change")
        page.click("#m06-generate")
        page.wait("document.querySelectorAll('[data-curve=\"F1\"] circle').length === 101 || null", "the generated F1", JOB_TIMEOUT)
        page.wait("!document.querySelector('#m06-busy') || null", "the generation to end", JOB_TIMEOUT)
        failure = page.js("document.querySelector('#m06-failure') && document.querySelector('#m06-failure').textContent")
        if failure:
            fail("generation failed: %r" % failure)
        log(began, "generated F1 from the sequence")
        page.shot("klatt-generated.png")

        # Drag the F1 point at 0.5 s up by half a lane.
        page.js("document.querySelector('#m06-lanes').scrollIntoView({ block: 'start' }); true")
        cx, cy = page.js("(() => { const c = document.querySelector('[data-curve=\"F1\"] circle[data-index=\"50\"]');"
                         " const r = c.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")

        def mouse(kind, x, y, buttons):
            page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)

        mouse("mouseMoved", cx, cy, 0)
        mouse("mousePressed", cx, cy, 1)
        for k in range(1, 6):
            mouse("mouseMoved", cx, cy - 3 * k, 1)
        mouse("mouseReleased", cx, cy - 15, 0)
        moved = page.js("(() => { const c = document.querySelector('[data-curve=\"F1\"] circle[data-index=\"50\"]');"
                        " return Number(c.getAttribute('cy')); })()")
        top = page.js("document.querySelector('#m06-lanes').getBoundingClientRect().top")
        if not moved < cy - top - 10:
            fail("the F1 point did not move up: %r (was %r)" % (moved, cy - top))
        page.shot("klatt-dragged.png")

        # With "Compute in this window" on, Play synthesizes the utterance in
        # the page's computation host instead of a job: the busy line says
        # so, and the second of sound arrives as before.
        road.turn_on_computation(page)
        played = page.js("(document.querySelector('#m06-audio') || {}).src || ''")
        page.js("""(() => {
            window.zavBusyTexts = [];
            new MutationObserver(() => {
                const busy = document.querySelector('#m06-busy');
                if (busy) window.zavBusyTexts.push(busy.textContent);
            }).observe(document.body, { subtree: true, childList: true, characterData: true });
            return true; })()""")
        page.click("#m06-play")
        page.wait("(() => { const a = document.querySelector('#m06-audio');"
                  " return a && a.src !== %s && !document.querySelector('#m06-busy'); })() || null" % json.dumps(played),
                  "the synthesis in the page", JOB_TIMEOUT)
        failure = page.js("document.querySelector('#m06-failure') && document.querySelector('#m06-failure').textContent")
        if failure:
            fail("the synthesis in the page failed: %r" % failure)
        busy = page.js("window.zavBusyTexts")
        if not any("Synthesizing in this window" in text for text in busy):
            fail("Play did not synthesize in the page: busy lines %r" % busy)
        duration = page.wait("(() => { const a = document.querySelector('#m06-audio'); return a && a.readyState >= 1 ? a.duration : null; })()",
                             "the page's audio to load")
        if abs(duration - 1.0) > 0.01:
            fail("the audio synthesized in the page lasts %r s" % duration)
        log(began, "synthesized %.3f s in the page" % duration)
        page.shot("klatt-in-page.png")
        # Then as a job again, with the setting off.
        page.click("#compute-here")
        in_page = page.js("document.querySelector('#m06-audio').src")
        page.click("#m06-play")
        page.wait("(() => { const a = document.querySelector('#m06-audio');"
                  " return a && a.src !== %s && !document.querySelector('#m06-busy'); })() || null" % json.dumps(in_page),
                  "the synthesis", JOB_TIMEOUT)
        failure = page.js("document.querySelector('#m06-failure') && document.querySelector('#m06-failure').textContent")
        if failure:
            fail("synthesis failed: %r" % failure)
        duration = page.wait("(() => { const a = document.querySelector('#m06-audio'); return a && a.readyState >= 1 ? a.duration : null; })()",
                             "the audio to load")
        if abs(duration - 1.0) > 0.01:
            fail("the played audio lasts %r s" % duration)
        if not page.js("Boolean(document.querySelector('#m06-raster'))"):
            fail("no spectrogram under the curves")
        log(began, "played %.3f s" % duration)
        page.js("document.querySelector('#m06-audio').scrollIntoView({ block: 'end' }); true")
        page.shot("klatt-played.png")

        saved = os.path.join(temp, "saved")
        os.makedirs(saved)
        page.js("setTimeout(() => document.querySelector('#m06-save').click(), 0); true")
        road.answer_output_dialog(display_name, saved)
        page.wait("Boolean(document.querySelector('#m06-saved')) || null", "the save")
        names = sorted(os.listdir(saved))
        if names != ["m06.zav.json", "parameters.csv", "synthesis.wav"]:
            fail("saved %r" % names)
        with open(os.path.join(saved, "parameters.csv"), encoding="utf-8") as f:
            parameters = f.read()
        with open(os.path.join(saved, "synthesis.wav"), "rb") as f:
            wav = f.read()
        if child_wav(build, temp, parameters) != wav:
            fail("the saved WAV differs from the child's own synthesis of the saved parameters")
        log(began, "saved WAV equals the child's synthesis (%d bytes)" % len(wav))
        page.js("window.scrollTo(0, 0); true")
        page.shot("klatt-window.png")


        road.close_window(page, shell, lines, display_name)
        print("formant synthesis window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

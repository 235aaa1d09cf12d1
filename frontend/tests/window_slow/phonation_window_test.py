#!/usr/bin/python3
"""Phonation continua inside the real desktop window, end to end under Xvfb.

usage: phonation_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, the build's validated runtime, its
local service, worker and m07 child) and drives the page as a user would:
opens the module through the start fragment #M07, chooses a folder of two
synthetic /a/ vowels (a modal one at 120 Hz and a breathier one, with a longer open phase
and aspiration noise, at 160 Hz)
in the window's folder dialog, picks them as source and target (each shown
as waveform and spectrogram), analyses the pair (both F0 contours with 21
control points each), drags the middle source point up with the mouse and
applies it (the next analysis carries the dragged value), generates a
3-step F0 continuum (three curves in the fan, from the source's F0 to the
target's), plays step 3 and saves the group into a folder granted in the
dialog. The saved step WAVs are measured by Debian's praat: step 1 at the
source's F0, step 3 at the target's. Last, the list of earlier jobs takes
the first analysis up again. Screenshots go to the artifacts folder.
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

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402  (the page driver and the folder dialog)

JOB_TIMEOUT = 180.0
RATE = 16000
SOURCE_HZ, TARGET_HZ = 120.0, 160.0
SAVED = ["combined_steps.wav", "edited_f0.csv", "m07.zav.json", "step01.wav", "step02.wav", "step03.wav"]

fail = wt.fail
log = road.log

PITCH_SCRIPT = """form p
  sentence wav
endform
s = Read from file: wav$
p = To Pitch (ac): 0, 75, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 400
f = Get quantile: 0, 0, 0.5, "Hertz"
appendInfoLine: fixed$(f, 3)
"""


def vowel(f0, open_q, breath, seconds=0.8):
    """An /a/ from raised-cosine glottal flow pulses open for `open_q` of each
    period through three formant resonators, with aspiration noise of
    relative level `breath` while the glottis is open, as 16-bit samples."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    phase = (t * f0) % 1.0
    flow = np.where(phase < open_q, 0.5 * (1 - np.cos(2 * np.pi * phase / open_q)), 0.0)
    source = np.diff(flow, prepend=0.0)
    source += breath * np.random.default_rng(7).standard_normal(n) * np.abs(source).max() * (flow > 0.1)
    out = source
    for freq, bw in ((700, 90), (1220, 100), (2600, 140)):
        r = math.exp(-math.pi * bw / RATE)
        a1, a2 = 2 * r * math.cos(2 * math.pi * freq / RATE), -r * r
        y = np.zeros(n)
        for i in range(n):
            y[i] = out[i] + a1 * (y[i - 1] if i else 0) + a2 * (y[i - 2] if i > 1 else 0)
        out = y
    ramp = int(0.02 * RATE)
    out[:ramp] *= np.linspace(0, 1, ramp)
    out[-ramp:] *= np.linspace(1, 0, ramp)
    return (out / np.abs(out).max() * 0.7 * 32767).astype("<i2")


def write_wav(path, samples, rate=RATE):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def praat_f0(path, folder):
    praat = shutil.which("praat")
    if not praat:
        fail("praat is not installed")
    script = os.path.join(folder, "pitch.praat")
    with open(script, "w", encoding="utf-8") as f:
        f.write(PITCH_SCRIPT)
    out = subprocess.run([praat, "--run", script, path], capture_output=True, text=True, timeout=60, check=True).stdout
    return float(out.split()[0])


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "phonation-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m07-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "vowels")
        os.makedirs(recordings)
        write_wav(os.path.join(recordings, "modal.wav"), vowel(SOURCE_HZ, 0.5, 0.0))
        write_wav(os.path.join(recordings, "breathy.wav"), vowel(TARGET_HZ, 0.8, 0.1))
        measured = [praat_f0(os.path.join(recordings, n), temp) for n in ("modal.wav", "breathy.wav")]
        if abs(measured[0] - SOURCE_HZ) > 2 or abs(measured[1] - TARGET_HZ) > 2:
            fail("the synthetic vowels measure %r Hz" % measured)

        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M07" not in modules:
            fail("the local service does not list phonation_synthesis (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M07'; true")
        page.wait("document.querySelector('#title').textContent === 'Phonation continua' && !document.querySelector('#view-phonation').hidden",
                  "the phonation module")
        log(began, "phonation module open")

        page.js("setTimeout(() => document.querySelector('#m07-choose').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("document.querySelectorAll('#m07-source option').length === 3 || null", "the folder's two recordings")

        def pick(role, name):
            page.js("""(() => { const s = document.querySelector('#m07-%s');
                const o = [...s.options].find((x) => x.textContent === %s); s.value = o.value;
                s.dispatchEvent(new Event('change')); return true; })()""" % (role, json.dumps(name)))
            page.wait("document.querySelector('#m07-wave-%s').dataset.spectrogram === 'ok' || null" % role,
                      "the %s's waveform and spectrogram" % role, 60)

        pick("source", "modal.wav")
        pick("target", "breathy.wav")
        page.wait("!document.querySelector('#m07-analyse').disabled || null", "both recordings registered")
        page.shot("phonation-pair.png")

        page.click("#m07-analyse")
        page.wait("document.querySelectorAll('#m07-contours circle').length === 42 || null", "the analysed contours", JOB_TIMEOUT)
        failure = page.js("(document.querySelector('#m07-failure') || {}).textContent || ''")
        if failure:
            fail("analysis failed: %r" % failure)
        first_base = page.js("document.querySelector('#m07-base').textContent")
        voiced = page.js("document.querySelector('#m07-voiced').textContent")
        if voiced.count("voiced:") != 2:
            fail("the voiced spans are not both named: %r" % voiced)
        log(began, "analysed: %s; %s" % (first_base, voiced))

        # Drag the middle source point (50 %) up by 40 px.
        page.js("document.querySelector('#m07-contours').scrollIntoView({ block: 'center' }); true")
        point = "#m07-contours circle[data-role=\"source\"][data-index=\"10\"]"

        def mouse(kind, x, y, buttons):
            page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)

        def press(dy):
            """Presses the point with the mouse and moves it by dy pixels."""
            cx, cy = page.js("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                             " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(point))
            mouse("mouseMoved", cx, cy, 0)
            mouse("mousePressed", cx, cy, 1)
            for k in range(1, 9):
                mouse("mouseMoved", cx, cy + dy * k / 8, 1)
            mouse("mouseReleased", cx, cy + dy, 0)

        before = page.js("Number(document.querySelector(%s).getAttribute('cy'))" % json.dumps(point))
        press(-40)
        page.wait("Boolean(document.querySelector('#m07-edited')) || null", "the edit to register")
        after = page.js("Number(document.querySelector(%s).getAttribute('cy'))" % json.dumps(point))
        if not after < before - 30:
            fail("the source point did not move up: %r (was %r)" % (after, before))
        dragged = float(page.js("document.querySelector('#m07-point-value').value"))
        if not dragged > SOURCE_HZ + 5:
            fail("the dragged point reads %r Hz" % dragged)
        page.shot("phonation-dragged.png")
        log(began, "dragged the middle source point to %.1f Hz" % dragged)

        page.click("#m07-apply")
        page.wait("(document.querySelector('#m07-base').textContent !== %s && !document.querySelector('#m07-busy')) || null"
                  % json.dumps(first_base), "the applied points", JOB_TIMEOUT)
        failure = page.js("(document.querySelector('#m07-failure') || {}).textContent || ''")
        if failure:
            fail("apply failed: %r" % failure)
        # The new analysis carries the edited track: its middle point reads
        # back the dragged value, up to the straight line between the two
        # milliseconds beside the point's place on the span.
        press(0)
        applied = float(page.wait("(document.querySelector('#m07-point-value') || {}).value || null", "the point's value"))
        if abs(applied - dragged) > 1.0:
            fail("the applied point reads %r Hz, dragged %r Hz" % (applied, dragged))
        log(began, "applied: the middle source point reads %.3f Hz" % applied)

        page.js("(() => { const e = document.querySelector('#m07-steps'); e.value = '3'; e.dispatchEvent(new Event('change')); return true; })()")
        page.click("#m07-generate")
        page.wait("document.querySelectorAll('#m07-fan path.m07-step').length === 3 || null", "the continuum's F0 fan", JOB_TIMEOUT)
        failure = page.js("(document.querySelector('#m07-failure') || {}).textContent || ''")
        if failure:
            fail("generation failed: %r" % failure)
        if page.js("[...document.querySelectorAll('#m07-strip button')].map((b) => b.textContent).join('|')") != "1|2|3|All steps":
            fail("the step strip: %r" % page.js("document.querySelector('#m07-strip').textContent"))
        log(began, "generated 3 steps")

        page.click("#m07-step-3")
        duration = page.wait("(() => { const a = document.querySelector('#m07-audio');"
                             " return a && a.dataset.name === 'step03.wav' && a.readyState >= 1 ? a.duration : null; })()",
                             "step 3 to load")
        if not 0.3 < duration < 1.0:
            fail("step 3 lasts %r s" % duration)
        if not page.js("document.querySelector('#m07-fan path[data-step=\"step03\"]').classList.contains('playing')"):
            fail("step 3's curve is not marked as playing")
        page.js("document.querySelector('#m07-fan').scrollIntoView({ block: 'center' }); true")
        page.shot("phonation-continuum.png")
        log(began, "played step 3 (%.3f s)" % duration)

        out = os.path.join(temp, "saved")
        os.makedirs(out)
        page.js("(() => { const e = document.querySelector('#m07-name'); e.value = 'pair'; e.dispatchEvent(new Event('input')); return true; })()")
        page.js("setTimeout(() => document.querySelector('#m07-save').click(), 0); true")
        road.answer_output_dialog(display_name, out)
        page.wait("Boolean(document.querySelector('#m07-saved')) || null", "the save")
        group = os.path.join(out, "pair")
        if os.listdir(out) != ["pair"] or sorted(os.listdir(group)) != SAVED:
            fail("saved %r / %r" % (os.listdir(out), sorted(os.listdir(group)) if os.path.isdir(group) else None))
        frames = []
        for name in ("step01.wav", "step02.wav", "step03.wav", "combined_steps.wav"):
            with wave.open(os.path.join(group, name), "rb") as w:
                if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (11025, 1, 2):
                    fail("%s is %r" % (name, (w.getframerate(), w.getnchannels(), w.getsampwidth())))
                frames.append(w.getnframes())
        if frames[3] != sum(frames[:3]):
            fail("the concatenation holds %d frames, the steps %r" % (frames[3], frames[:3]))
        with open(os.path.join(group, "m07.zav.json"), encoding="utf-8") as f:
            meta = json.load(f)
        if (meta["action"], meta["generation"]["step_count"], meta["continuum_type"]) != ("generate", 3, 2):
            fail("the saved metadata: %r" % {k: meta.get(k) for k in ("action", "generation", "continuum_type")})
        if not meta["applied_controls"] or abs(meta["applied_controls"]["source"][10] - dragged) > 0.01:
            fail("the saved metadata does not carry the applied points: %r" % meta["applied_controls"])
        f0 = [praat_f0(os.path.join(group, "step%02d.wav" % i), temp) for i in (1, 3)]
        log(began, "saved %d files; praat F0 of step 1 %.1f Hz, step 3 %.1f Hz" % (len(SAVED), f0[0], f0[1]))
        # The dragged point raises the source's middle, so its median stays
        # near the source's F0 but not exactly.
        if abs(f0[0] - SOURCE_HZ) > 0.05 * SOURCE_HZ or abs(f0[1] - TARGET_HZ) > 0.03 * TARGET_HZ:
            fail("praat measures the steps at %r Hz" % f0)
        page.js("window.scrollTo(0, document.body.scrollHeight); true")
        page.shot("phonation-saved.png")

        # The earlier jobs, newest first: the continuum, the applied points,
        # the first analysis. Taking the first analysis up again brings back
        # its undragged points.
        kinds = page.js("[...document.querySelectorAll('#m07-history li')].map((li) => li.dataset.kind)")
        if kinds != ["continuum", "analysis", "analysis"]:
            fail("the earlier jobs: %r" % kinds)
        first_id = page.js("document.querySelectorAll('#m07-history li')[2].dataset.job")
        page.click("#m07-history li:nth-child(3) button")
        page.wait("(document.querySelector('#m07-base').textContent.includes(%s) && !document.querySelector('#m07-busy')) || null"
                  % json.dumps(first_id[:8]), "the first analysis taken up")
        page.js("document.querySelector('#m07-contours').scrollIntoView({ block: 'center' }); true")
        press(0)
        restored = float(page.wait("(document.querySelector('#m07-point-value') || {}).value || null", "the point's value"))
        if abs(restored - SOURCE_HZ) > 2:
            fail("the first analysis's middle source point reads %r Hz" % restored)
        log(began, "took the first analysis up again: the middle source point reads %.3f Hz" % restored)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'zh-CN'; s.dispatchEvent(new Event('change')); return true; })()")
        page.wait("document.querySelector('#title').textContent === '发声类型连续统' || null", "the module in Chinese")
        page.js("window.scrollTo(0, 0); true")
        page.shot("phonation-zh.png")

        road.close_window(page, shell, lines, display_name)
        print("phonation window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

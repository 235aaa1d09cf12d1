#!/usr/bin/python3
"""The spectrogram-to-audio module inside the real desktop window, end to end under Xvfb.

usage: spectrogram_audio_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, its own local service and worker)
with a fresh home, as lpc_window_test.py does, and drives the page as a user
would: opens the module through the start fragment #M09, chooses the
pictures folder in the window's folder dialog and picks "tone.png" (a small
drawn spectrogram inside a grey frame: a steady tone and a rising sweep, dark
on light). The whole picture is previewed first; then four corners are
clicked with real mouse events just inside the frame, and the straightened
gray picture must shrink to the marked region. With the calibration set
(0-0.5 s, 0-4000 Hz, 8 iterations, 16000 Hz out) the reconstruction runs in
the spectrogram-to-audio child; its sound must load into the page's player at the
metadata's length and play, its waveform must be drawn, and the saved files
must appear beside the picture. Crossed corners are named before anything is
sent. Then the same picture is shown on the screen by another X client and
taken with "Capture from screen": the window hides, the four-corner dialog
comes up over the grab, the corners are clicked with real pointer events and
Enter accepted; the crop comes back as the view's picture with its corners
marked, is previewed; "Suggest" fills the window and the dB range from the
built-in prediction of the weights the program ships; a stroke is painted on the straightened picture, and the
painted picture is reconstructed and saved. Last, the vocoder panel: the
status of the component this build does not offer, and a GPU interpreter (a
stand-in program that answers as a probe on a GPU would) picked in the
window's file dialog and checked. And the audio-draw mode: a recording in
the same folder is chosen, its spectrogram previewed, a white stroke painted
across its upper tone, and the edit reconstructed with the recording's own phase
and saved. Screenshots in the artifacts folder.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import math
import tempfile
import time
import wave
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

from Xlib import X, XK, display as xdisplay  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402  (the page driver and the folder dialog)

PICTURE = "tone.png"
RECORDING = "tone.wav"  # 0.5 s of 440 Hz and 1500 Hz at 16 kHz
WIDTH, HEIGHT = 240, 160
FRAME = 20  # grey border around the drawn spectrogram, in pixels
JOB_TIMEOUT = 120.0
RATE = 16000
SECONDS = 0.5
SCREEN = (1600, 1000)  # the Xvfb screen of window_test.start_xvfb
SHOWN_AT = (1200, 700)  # where the picture is put on the screen for the capture

fail = wt.fail
log = road.log


def png_gray(rows):
    """An 8-bit grey PNG of the rows (lists of 0-255)."""
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def picture_rows():
    """Light paper (230) inside a mid-grey frame (120): a steady tone a third of
    the way up and a sweep rising across the drawn region, both black."""
    rows = [[120] * WIDTH for _ in range(HEIGHT)]
    inner_w, inner_h = WIDTH - 2 * FRAME, HEIGHT - 2 * FRAME
    for y in range(FRAME, HEIGHT - FRAME):
        for x in range(FRAME, WIDTH - FRAME):
            rows[y][x] = 230
    tone = HEIGHT - FRAME - inner_h // 3
    for x in range(FRAME, WIDTH - FRAME):
        rows[tone][x] = rows[tone + 1][x] = 0
        i = x - FRAME
        sweep = HEIGHT - FRAME - 1 - int(i * (inner_h - 10) / inner_w) - 5
        rows[sweep][x] = 0
    return rows


def write_recording(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * (math.sin(2 * math.pi * 440 * n / RATE)
                                                               + math.sin(2 * math.pi * 1500 * n / RATE))))
                               for n in range(int(SECONDS * RATE))))


def paint_stroke(page, fraction_y, colour, size):
    """One stroke across the middle of the paint layer at `fraction_y`."""
    page.js("document.querySelector('#s2w-paint').scrollIntoView({ block: 'center' }); true")
    page.js("(() => { const s = document.querySelector('#s2w-brush-color'); s.value = '%d'; s.dispatchEvent(new Event('change')); return true; })()" % colour)
    page.js("(() => { const s = document.querySelector('#s2w-brush-size'); s.value = '%d'; s.dispatchEvent(new Event('input')); return true; })()" % size)
    area = page.js("(() => { const r = document.querySelector('#s2w-paint').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
    y = area[1] + area[3] * fraction_y
    steps = [area[0] + area[2] * f for f in (0.3, 0.4, 0.5, 0.6)]
    for i, x in enumerate(steps):
        page.tools.call("Input.dispatchMouseEvent", type="mousePressed" if i == 0 else "mouseMoved", x=x, y=y, button="left",
                        buttons=1, clickCount=1)
    page.tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=steps[-1], y=y, button="left", buttons=0, clickCount=1)
    return page.wait("(() => { const c = document.querySelector('#s2w-paint-count'); return c && c.dataset.strokes !== '0' ? c.textContent : null; })()",
                     "the painted stroke")


def saved_schema(pictures, saved):
    meta = [name for name in saved if name.endswith("reconstruction.zav.json")]
    with open(os.path.join(pictures, meta[0]), encoding="utf-8") as f:
        return json.load(f).get("schema_version")


def show_picture(d, rows):
    """An undecorated X window at SHOWN_AT showing the grey rows, above the
    others; drawn again on every call."""
    screen = d.screen()
    window = screen.root.create_window(SHOWN_AT[0], SHOWN_AT[1], WIDTH, HEIGHT, 0, screen.root_depth, X.InputOutput,
                                       X.CopyFromParent, override_redirect=True, background_pixel=screen.white_pixel)
    window.map()
    d.sync()
    time.sleep(0.3)
    gc = window.create_gc()
    data = b"".join(bytes((v, v, v, 0)) for row in rows for v in row)
    window.put_image(gc, 0, 0, WIDTH, HEIGHT, X.ZPixmap, screen.root_depth, 0, data)
    d.sync()
    return window


def corner_dialog(d):
    """The viewable full-screen window while the main window is hidden."""
    main_window = road.window_named(d, {road.WINDOW_TITLE})
    if main_window is not None:
        return None
    for window in d.screen().root.query_tree().children:
        attributes = window.get_attributes()
        if attributes.map_state != X.IsViewable or attributes.override_redirect:
            continue
        g = window.get_geometry()
        if (g.width, g.height) == SCREEN:
            return window
    return None


def answer_corner_dialog(display_name, points):
    """Waits for the corner dialog, clicks `points` (screen pixels) and
    presses Enter."""
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = corner_dialog(d)
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no four-corner dialog over the screen")
            time.sleep(0.1)
            dialog = corner_dialog(d)
        time.sleep(0.5)
        dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
        for x, y in points:
            xtest.fake_input(d, X.MotionNotify, x=x, y=y)
            xtest.fake_input(d, X.ButtonPress, 1)
            xtest.fake_input(d, X.ButtonRelease, 1)
            d.sync()
            time.sleep(0.15)
        road.press(d, XK.string_to_keysym("Return"))
    finally:
        d.close()


def answer_file_dialog(display_name, path, title_key="files.pythonPicker"):
    """Waits for the file dialog titled by `title_key`, types the file's path
    and presses Enter until it closes."""
    with open(road.CATALOGUE, encoding="utf-8") as f:
        titles = {text for row in json.load(f)["messages"] if row[0] == title_key for text in row[1:] if text}
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = road.window_named(d, titles)
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no file dialog titled one of %r" % sorted(titles))
            time.sleep(0.1)
            dialog = road.window_named(d, titles)
        time.sleep(0.5)
        dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        road.press(d, XK.string_to_keysym("a"), ("Control_L",))
        road.type_text(d, path)
        # Enter may first close the completer's list, which is slow to come
        # under load.
        for _ in range(3 * road.DIALOG_ACCEPT_TRIES):
            time.sleep(0.4)
            road.press(d, XK.string_to_keysym("Return"))
            time.sleep(0.6)
            if road.window_named(d, titles) is None:
                return
        fail("the file dialog stayed open after typing %r" % path)
    finally:
        d.close()


def reconstruct_and_save(page, pictures, began, shot):
    """Sets the calibration, reconstructs, checks the sound in the player and
    its waveform, and saves it beside the pictures; returns the saved names."""
    for field, value in (("time_end", "0.5"), ("freq_end", "4000"), ("n_iter", "8")):
        page.js("(() => { const i = document.querySelector('#s2w-%s'); i.value = %s; i.dispatchEvent(new Event('input')); return true; })()"
                % (field, json.dumps(value)))
    page.js("(() => { const s = document.querySelector('#s2w-target_sr'); s.value = '%d'; s.dispatchEvent(new Event('change')); return true; })()" % RATE)
    page.wait("!document.querySelector('#s2w-reconstruct').disabled", "Reconstruct enabled")
    # The view is drawn anew for the new job: until then the marked line
    # still shows the previous job's state.
    page.js("document.querySelector('#s2w-job').dataset.previous = '1'; true")
    page.click("#s2w-reconstruct")
    state = page.wait("(() => { const s = document.querySelector('#s2w-job:not([data-previous]) [data-state]');"
                      " return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) ? s.dataset.state : null; })()",
                      "the reconstruction to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the reconstruction ended %s: %r" % (state, page.js("document.querySelector('#s2w-job').textContent")))
    log(began, "reconstruction succeeded")
    facts = page.wait("(() => { const f = document.querySelector('#s2w-facts'); return f ? [Number(f.dataset.samples), Number(f.dataset.rate)] : null; })()",
                      "the result")
    if facts[1] != RATE or abs(facts[0] - SECONDS * RATE) > 0.05 * SECONDS * RATE:
        fail("the reconstruction holds %r samples at %r Hz" % tuple(facts))
    duration = page.wait("(() => { const a = document.querySelector('#s2w-audio'); return a && a.readyState >= 1 && Number.isFinite(a.duration) ? a.duration : null; })()",
                         "the sound in the player")
    if abs(duration - facts[0] / facts[1]) > 0.01:
        fail("the player's duration %r against %d samples at %d Hz" % (duration, facts[0], facts[1]))
    drawn = page.js("""(() => { const c = document.querySelector('#s2w-wave'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let blue = 0; for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 100) blue++; return blue; })()""")
    if drawn < 200:
        fail("the waveform is not drawn (%d wave pixels)" % drawn)
    # Started as a user's gesture: the reconstruction may outlast the
    # activation of the click that asked for it.
    page.tools.call("Runtime.evaluate", userGesture=True, returnByValue=True,
                    expression="window.__played = null; document.querySelector('#s2w-audio').play().then(() => { window.__played = 'ok'; },"
                               " (e) => { window.__played = String(e); }); true")
    played = page.wait("window.__played", "the player to start")
    if played != "ok":
        fail("the player refused to play: %r" % played)
    page.wait("document.querySelector('#s2w-audio').currentTime > 0", "the sound to advance")
    page.wait("(() => { const i = document.querySelector('#s2w-comparison'); return i && i.complete && i.naturalWidth > 0; })()",
              "the reconstruction's spectrogram")
    page.js("document.querySelector('#s2w-result').scrollIntoView({ block: 'start' }); true")
    page.shot(shot)

    before = set(os.listdir(pictures))
    page.click("#s2w-save")
    page.wait("!!document.querySelector('#s2w-saved')", "the save")
    added = set(os.listdir(pictures)) - before
    if not any(name.endswith(".wav") for name in added):
        fail("saved beside the picture: %r" % sorted(added))
    for name in added:
        if name.endswith(".wav"):
            with open(os.path.join(pictures, name), "rb") as f:
                head = f.read(44)
            if head[:4] != b"RIFF" or struct.unpack("<I", head[24:28])[0] != RATE:
                fail("the saved sound %r is not a %d Hz WAV" % (name, RATE))
    log(began, "saved %r" % sorted(added))
    return added


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "spectrogram-audio-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-s2w-", dir="/tmp")
    shell = None
    try:
        pictures = os.path.join(temp, "pictures")
        os.makedirs(pictures)
        with open(os.path.join(pictures, PICTURE), "wb") as f:
            f.write(png_gray(picture_rows()))
        write_recording(os.path.join(pictures, RECORDING))
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M09" not in modules:
            fail("the local service does not list spectrogram_to_audio (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M09'; true")
        page.wait("document.querySelector('#title').textContent === 'Spectrogram to audio' && !document.querySelector('#view-spectrogramAudio').hidden",
                  "the spectrogram-to-audio module")
        log(began, "module open")

        page.js("setTimeout(() => document.querySelector('#s2w-choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, pictures)
        page.wait("[...document.querySelectorAll('#s2w-picture option')].some((o) => o.textContent === %s)" % json.dumps(PICTURE),
                  "the picture in the list")
        page.js("""(() => { const s = document.querySelector('#s2w-picture');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(PICTURE))
        whole = page.wait("(() => { const p = document.querySelector('#s2w-preview-size'); const i = document.querySelector('#s2w-straightened');"
                          " return p && i && i.complete && i.naturalWidth > 0 ? [Number(p.dataset.width), Number(p.dataset.height), i.naturalWidth, i.naturalHeight] : null; })()",
                          "the preview of the whole picture", 60.0)
        if whole[:2] != whole[2:] or whole[0] < 2 or whole[1] < 2:
            fail("the whole picture's preview: %r" % whole)
        log(began, "whole picture previewed %dx%d" % tuple(whole[:2]))

        # Crossed corners are named at once and nothing is sent.
        page.js("document.querySelector('#s2w-original').scrollIntoView({ block: 'center' }); true")
        page.wait("(() => { const i = document.querySelector('#s2w-original'); return i && i.complete && i.clientWidth > 0; })()", "the picture")
        rect = page.js("(() => { const r = document.querySelector('#s2w-original').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
        inset = (FRAME + 2) / WIDTH, (FRAME + 2) / HEIGHT

        def click_at(fx, fy):
            # Where the picture is now: the page may have moved since the last click.
            now = page.js("(() => { const r = document.querySelector('#s2w-original').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
            x, y = now[0] + fx * now[2], now[1] + fy * now[3]
            for kind, buttons in (("mousePressed", 1), ("mouseReleased", 0)):
                page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)

        corners = [(inset[0], inset[1]), (1 - inset[0], inset[1]), (1 - inset[0], 1 - inset[1]), (inset[0], 1 - inset[1])]
        for fx, fy in (corners[0], corners[3], corners[2], corners[1]):  # counter-clockwise
            click_at(fx, fy)
        problem = page.wait("(document.querySelector('#s2w-corner-problem') || {}).textContent", "the crossed corners' text")
        if "order top left, top right, bottom right, bottom left" not in problem:
            fail("crossed corners say %r" % problem)
        if not page.js("document.querySelector('#s2w-reconstruct').disabled"):
            fail("crossed corners leave Reconstruct enabled")
        page.click("#s2w-clear-corners")
        for fx, fy in corners:
            click_at(fx, fy)
        marked = page.wait("(() => { const p = document.querySelector('#s2w-preview-size'); const i = document.querySelector('#s2w-straightened');"
                           " return p && i && i.complete && i.naturalWidth > 0 && Number(p.dataset.width) < %d ? [Number(p.dataset.width), Number(p.dataset.height)] : null; })()"
                           % whole[0], "the straightened preview of the marked region", 60.0)
        # the marked region is the picture less its frame, scaled as the whole picture's preview was
        expect_w = whole[0] * (1 - 2 * inset[0])
        if abs(marked[0] - expect_w) > 0.1 * whole[0]:
            fail("the straightened region is %r, the whole %r (expected a width near %.0f)" % (marked, whole, expect_w))
        # The straightened picture holds no frame: its side columns are paper, but where the lines end.
        light = page.js("""(() => { const i = document.querySelector('#s2w-straightened'); const c = document.createElement('canvas');
            c.width = i.naturalWidth; c.height = i.naturalHeight; const g = c.getContext('2d'); g.drawImage(i, 0, 0);
            const d = g.getImageData(0, 0, c.width, c.height).data; let dark = 0, total = 0;
            for (let y = 0; y < c.height; y++) for (const x of [0, c.width - 1]) { total++; if (d[(y * c.width + x) * 4] < 180) dark++; }
            return [dark, total]; })()""")
        log(began, "marked region previewed %r, dark border pixels %r" % (marked, light))
        if light[0] > 0.1 * light[1]:
            page.shot("spectrogram-audio-preview-failed.png")
            fail("the straightened picture keeps the frame: %d of %d border pixels dark" % tuple(light))
        page.shot("spectrogram-audio-preview.png")

        reconstruct_and_save(page, pictures, began, "spectrogram-audio-result.png")

        # The same picture on the screen, taken with the four-corner capture.
        d = xdisplay.Display(display_name)
        try:
            show_picture(d, picture_rows())
            page.js("document.querySelector('#s2w-source').scrollIntoView({ block: 'start' }); true")
            page.js("setTimeout(() => document.querySelector('#s2w-capture').click(), 0); true")
            inner = FRAME + 2
            answer_corner_dialog(display_name, [(SHOWN_AT[0] + inner, SHOWN_AT[1] + inner),
                                                (SHOWN_AT[0] + WIDTH - inner, SHOWN_AT[1] + inner),
                                                (SHOWN_AT[0] + WIDTH - inner, SHOWN_AT[1] + HEIGHT - inner),
                                                (SHOWN_AT[0] + inner, SHOWN_AT[1] + HEIGHT - inner)])
            log(began, "corners clicked in the capture dialog")
        finally:
            d.close()
        count = page.wait("(() => { const c = document.querySelector('#s2w-captured'); const n = document.querySelector('#s2w-corner-count');"
                          " return c && n ? n.textContent : null; })()", "the captured picture in the view")
        if not count.startswith("4 of 4"):
            fail("the capture's corners: %r" % count)
        captured = page.wait("(() => { const p = document.querySelector('#s2w-preview-size'); const i = document.querySelector('#s2w-straightened');"
                             " const o = document.querySelector('#s2w-original');"
                             " return p && i && o && o.complete && o.naturalWidth > 0 && i.complete && i.naturalWidth > 0"
                             " ? [Number(p.dataset.width), Number(p.dataset.height), o.naturalWidth, o.naturalHeight] : null; })()",
                             "the preview of the capture", 60.0)
        log(began, "capture previewed %r" % captured)
        if captured[2:] != [WIDTH - 2 * inner, HEIGHT - 2 * inner]:
            fail("the crop is %r pixels, expected the picture inside its frame" % captured[2:])
        if abs(captured[0] - marked[0]) > 0.1 * whole[0] or abs(captured[1] - marked[1]) > 0.1 * whole[1]:
            fail("the capture's straightened picture %r against the marked file's %r" % (captured[:2], marked))
        page.shot("spectrogram-audio-capture.png")

        # The built-in prediction proposes the window and the range, and the
        # form takes them.
        page.click("#s2w-suggest")
        said = page.wait("(() => { const s = document.querySelector('#s2w-suggested');"
                         " const b = document.querySelector('#banner');"
                         " if (s) return ['ok', s.textContent];"
                         " return b && !b.hidden ? ['refused', document.querySelector('#banner-text').textContent] : null; })()",
                         "the suggestion's answer", 60.0)
        if said[0] != "ok":
            fail("Suggest was refused: %r" % said[1])
        window_ms = page.js("Number(document.querySelector('#s2w-win_length_ms').value)")
        min_db = page.js("Number(document.querySelector('#s2w-min_db').value)")
        if not (1 <= window_ms <= 160) or not (-160 <= min_db < 0) or ("%d" % window_ms) not in said[1]:
            fail("the suggestion %r left the form at %r ms, %r dB" % (said[1], window_ms, min_db))
        log(began, "suggested: %s (form %r ms, %r dB)" % (said[1], window_ms, min_db))

        # One broad white stroke over the straightened picture's tone line
        # (rows 100-101 of the picture, 78-79 of the crop inside its frame).
        strokes = paint_stroke(page, 79 / 116, 255, 24)
        if not strokes.startswith("1 of 256 strokes"):
            fail("after one stroke: %r" % strokes)
        page.shot("spectrogram-audio-painted.png")
        saved = reconstruct_and_save(page, pictures, began, "spectrogram-audio-capture-result.png")
        schema = saved_schema(pictures, saved)
        if schema != "m09-image-draw/1":
            fail("the painted capture was reconstructed as %r" % schema)

        # The vocoder panel: no component in this build; a GPU interpreter picked and checked.
        env = os.path.join(temp, "gpu-env", "bin")
        os.makedirs(env)
        python = os.path.join(env, "python3")
        with open(python, "w") as f:
            f.write("#!/bin/sh\necho '{\"cuda\": true, \"gpu_name\": \"Stand-in GPU\", \"torch_version\": \"0\", "
                    "\"python_version\": \"3\", \"model_checked\": false}'\n")
        os.chmod(python, 0o755)
        page.js("document.querySelector('#s2w-vocoder').open = true; document.querySelector('#s2w-vocoder').scrollIntoView(); true")
        status = page.wait("(() => { const s = document.querySelector('#s2w-vocoder-status'); return s && s.dataset.status !== 'loading' ? s.dataset.status : null; })()",
                           "the vocoder's status")
        log(began, "vocoder status %s" % status)
        page.js("setTimeout(() => document.querySelector('#s2w-gpu-pick').click(), 0); true")
        answer_file_dialog(display_name, python)
        name = page.wait("(document.querySelector('#s2w-gpu-name') || {}).textContent", "the granted interpreter")
        if name != "bin / python3":
            fail("the granted interpreter is named %r" % name)
        page.click("#s2w-gpu-check")
        ready = page.wait("(document.querySelector('#s2w-gpu-ready') || document.querySelector('#s2w-gpu-refused') || {}).textContent",
                          "the interpreter's check", 60.0)
        if ready != "Ready: Stand-in GPU":
            fail("the interpreter's check says %r" % ready)
        page.shot("spectrogram-audio-gpu.png")
        log(began, "GPU interpreter checked")

        # The vocoder component, installed from its archive file.
        if status == "ok":
            archive = os.path.join(temp, "downloads", "standin.zip")
            os.makedirs(os.path.dirname(archive))
            subprocess.run(["/usr/bin/python3", "-B", os.path.join(SOURCE, "tools", "vocoder_component", "build_component.py"),
                            archive], check=True, stdout=subprocess.DEVNULL)
            page.wait("!!document.querySelector('#s2w-vocoder-install')", "the install-from-file button")
            page.js("setTimeout(() => document.querySelector('#s2w-vocoder-install').click(), 0); true")
            answer_file_dialog(display_name, archive, "files.vocoderArchivePicker")
            installed = page.wait("(() => { const s = document.querySelector('#s2w-vocoder-status');"
                                  " return s && s.dataset.status === 'ok' ? s.textContent : null; })()",
                                  "the installed component", 180.0)
            if installed != "The vocoder component is installed.":
                fail("after the install the vocoder panel says %r" % installed)
            if page.js("!!document.querySelector('#s2w-vocoder-install')"):
                fail("the install button is still offered once the component is installed")
            page.shot("spectrogram-audio-vocoder-installed.png")
            log(began, "vocoder component installed from its archive")
        else:
            fail("the vocoder's status could not be read (%r)" % status)

        # Audio drawing: the recording's own spectrogram, one stroke, its phase kept.
        page.js("document.querySelector('#s2w-source').scrollIntoView({ block: 'start' }); true")
        page.js("""(() => { const s = document.querySelector('#s2w-picture');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(RECORDING))
        facts = page.wait("(() => { const p = document.querySelector('#s2w-preview-size'); const i = document.querySelector('#s2w-straightened');"
                          " return document.querySelector('#s2w-audio-hint') && p && i && i.complete && i.naturalWidth > 0 ? p.textContent : null; })()",
                          "the recording's spectrogram", 60.0)
        if "16000 Hz" not in facts or "0.500 s" not in facts:
            fail("the recording's spectrogram says %r" % facts)
        log(began, "recording previewed: %s" % facts)
        paint_stroke(page, 1 - 1500 / 8000, 255, 16)  # across the 1500 Hz tone
        page.shot("spectrogram-audio-audio-draw.png")
        saved = reconstruct_and_save(page, pictures, began, "spectrogram-audio-audio-draw-result.png")
        schema = saved_schema(pictures, saved)
        if schema != "m09-audio-draw/1":
            fail("the painted recording was reconstructed as %r" % schema)

        road.close_window(page, shell, lines, display_name)
        print("spectrogram-to-audio window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

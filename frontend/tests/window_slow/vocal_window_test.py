#!/usr/bin/python3
"""The vocal-tract studio inside the real desktop window, end to end under Xvfb.

usage: vocal_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` with a fresh home and the synthetic output device
capturing what the worker plays, opens the studio through the fragment #M10,
drags TBX (the drawn F2 must move), turns live phonation on (the capture
must fill with sound) and off, saves the configuration as a preset in the
library side panel and applies it again (the sliders and F2 come back and a
preview is heard), has an out-of-range jitter refused with its display text,
types pʰa, builds the sequence, edits and undoes its order, draws an F0
curve that the prepared sound follows (praat's pitch of the captured audio),
prepares and plays the sequence (the shown picture must reach the last one
as the audio ends), saves and reopens it with its curve, exports it as a
video, builds /pa/ by hand with a stop gesture (refused without a target and
out of range; the played closure is near-silent until its burst), holds F0
with a global control and raises it with a regional feature (rendered, and
heard by praat), saves and reopens them, imports a pack into a new set that
it renames and copies (each step in the library file on disk), and closes
the window: no vocal-tract worker may survive it.
"""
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
import window_road_test as road  # noqa: E402

fail = wt.fail
log = road.log


def workers_of(pid):
    """The --m10-worker processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if b"--m10-worker" in argv and parent == pid:
            found.append(int(entry))
    return found


def captured(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    return struct.unpack("<%df" % (len(data) // 4), data[: len(data) // 4 * 4])


FORMANT_SCRIPT = """form f
  sentence wav
endform
s = Read from file: wav$
f = To Formant (burg): 0, 5, 5000, 0.025, 50
f1 = Get mean: 1, 0, 0, "hertz"
f2 = Get mean: 2, 0, 0, "hertz"
appendInfoLine: fixed$(f1, 3), " ", fixed$(f2, 3)
"""


def praat_formants(samples, folder):
    """Mean F1 and F2 of 48 kHz samples by Debian's praat."""
    import wave
    path = os.path.join(folder, "live.wav")
    peak = max(abs(x) for x in samples) or 1.0
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x / peak * 0.9)) * 32767)) for x in samples))
    script = os.path.join(folder, "formants.praat")
    with open(script, "w", encoding="utf-8") as f:
        f.write(FORMANT_SCRIPT)
    praat = shutil.which("praat")
    if not praat:
        fail("praat is not installed")
    out = subprocess.run([praat, "--run", script, path], capture_output=True, text=True, timeout=60, check=True).stdout
    f1, f2 = (float(v) for v in out.split())
    return f1, f2


PITCH_SCRIPT = """form f
  sentence wav
endform
s = Read from file: wav$
p = To Pitch: 0, 75, 600
f0 = Get quantile: 0, 0, 0.5, "Hertz"
appendInfoLine: fixed$(f0, 3)
"""


def praat_median_pitch(samples, folder):
    """The median F0 of 48 kHz samples by Debian's praat (voiced frames only)."""
    import wave
    path = os.path.join(folder, "played.wav")
    peak = max(abs(x) for x in samples) or 1.0
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x / peak * 0.9)) * 32767)) for x in samples))
    script = os.path.join(folder, "pitch.praat")
    with open(script, "w", encoding="utf-8") as f:
        f.write(PITCH_SCRIPT)
    praat = shutil.which("praat")
    if not praat:
        fail("praat is not installed")
    out = subprocess.run([praat, "--run", script, path], capture_output=True, text=True, timeout=60, check=True).stdout
    return float(out.split()[0])


def set_value(page, selector, value, event="input"):
    page.js("(() => { const s = document.querySelector(%s); s.value = %s; s.dispatchEvent(new Event(%s)); return true; })()"
            % (json.dumps(selector), json.dumps(str(value)), json.dumps(event)))


def shot_of(page, selector, name):
    """A screenshot with the element scrolled to the middle of the window."""
    page.js("(() => { document.querySelector(%s).scrollIntoView({block: 'center'}); return true; })()" % json.dumps(selector))
    time.sleep(0.3)
    page.shot(name)


def draw_stroke(page, selector, points):
    """Presses, moves and releases the mouse over a canvas through DevTools
    input events (real pointer events); points are fractions of its box."""
    page.js("(() => { document.querySelector(%s).scrollIntoView({block: 'center'}); return true; })()" % json.dumps(selector))
    time.sleep(0.2)
    box = page.js("(() => { const r = document.querySelector(%s).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()"
                  % json.dumps(selector))
    at = [(box[0] + fx * box[2], box[1] + fy * box[3]) for fx, fy in points]
    page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=at[0][0], y=at[0][1])
    page.tools.call("Input.dispatchMouseEvent", type="mousePressed", x=at[0][0], y=at[0][1], button="left", buttons=1, clickCount=1)
    for x, y in at[1:]:
        page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y, button="left", buttons=1)
    page.tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=at[-1][0], y=at[-1][1], button="left", buttons=0, clickCount=1)


def banner_text(page):
    return page.js("(() => { const b = document.querySelector('#banner'); return b && !b.hidden ? b.textContent : ''; })()")


def answer_file_dialog(display_name, title, path):
    """Waits for the window's file dialog titled `title`, types `path` into
    its name field and presses Enter until it closes."""
    from Xlib import X, XK, display as xdisplay
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + 30
        dialog = road.window_named(d, {title})
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no file dialog titled %r" % title)
            time.sleep(0.1)
            dialog = road.window_named(d, {title})
        time.sleep(0.5)
        dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        road.press(d, XK.string_to_keysym("a"), ("Control_L",))
        road.type_text(d, path)
        for _ in range(5):
            time.sleep(0.4)
            road.press(d, XK.string_to_keysym("Return"))
            time.sleep(0.6)
            if road.window_named(d, {title}) is None:
                return
        fail("the file dialog stayed open after typing %r" % path)
    finally:
        d.close()


FRAME_ROWS = "document.querySelectorAll('.vt-frames tbody tr')"


def choose_row(page, index):
    page.js("%s[%d].querySelector('td').click(); true" % (FRAME_ROWS, index))
    page.wait("%s[%d].classList.contains('vt-selected')" % (FRAME_ROWS, index), "keyframe %d chosen" % (index + 1))


def wait_banner(page, words, what, timeout=60):
    page.wait("(() => { const b = document.querySelector('#banner'); return b && !b.hidden && b.textContent.includes(%s); })()"
              % json.dumps(words), what, timeout)
    return banner_text(page)


def prepare_and_play(page, capture, what, phase=None):
    """Prepares the sequence on screen (its first picture in the stop phase
    `phase` when one is given), plays it to its end and returns the samples
    the output device was given meanwhile."""
    page.js("document.querySelector('#banner').hidden = true; true")
    page.click("#vt-prepare")
    page.wait("!document.querySelector('#vt-play').disabled", "%s prepared" % what, 60)
    if phase is not None and page.js("document.querySelector('#vt-phase').dataset.phase") != phase:
        fail("the first picture of %s shows the phase %r, not %r" % (what, page.js("document.querySelector('#vt-phase').textContent"), phase))
    before = len(captured(capture))
    page.click("#vt-play")
    page.wait("""(() => { const w = document.querySelector('#vt-frame-index').textContent.split(' ');
        return !document.querySelector('#vt-play').disabled && w.length === 4 && w[1] === w[3]; })()""",
              "%s played to its end" % what, 30)
    time.sleep(0.3)
    return captured(capture)[before:]


def rms_frames(samples, step=240):
    """Root mean square per 5 ms frame (48 kHz)."""
    return [(sum(x * x for x in samples[i:i + step]) / step) ** 0.5 for i in range(0, len(samples) - step + 1, step)]


def closure_then_burst(samples):
    """The played /pa/: the first 5 ms frame above a tenth of the loudest
    (the burst), how long the sound stayed near-silent before it (below 2 %
    of the loudest frame) and how far the burst frame rises above that
    silence."""
    frames = rms_frames(samples)
    peak = max(frames)
    burst = next(i for i, r in enumerate(frames) if r > 0.1 * peak)
    quiet = 0
    while quiet < burst and frames[burst - 1 - quiet] < 0.02 * peak:
        quiet += 1
    floor = max(frames[burst - quiet:burst] or [0.0])
    return burst * 5.0, quiet * 5.0, frames[burst] / max(floor, 1e-9), peak


def library_file(temp):
    stored = [os.path.join(d, "preset-libraries.json") for d, _, files in os.walk(temp) if "preset-libraries.json" in files]
    if len(stored) != 1:
        fail("no single library file in the profile: %r" % stored)
    with open(stored[0], encoding="utf-8") as f:
        return json.load(f)


def wait_library(temp, check, what, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        library = library_file(temp)
        if check(library):
            return library
        if time.monotonic() > deadline:
            fail("%s: the library file holds %r" % (what, [(s["name"], [p["name"] for p in s["presets"]]) for s in library["sets"]]))
        time.sleep(0.1)


def active_set(library):
    return next(s for s in library["sets"] if s["id"] == library["active"])


def stop_gestures_and_controls(page, capture, temp, display_name, began):
    """A /pa/ built by hand with a stop gesture: refused without a target
    and out of range, then prepared and played: the closure is near-silent
    and ends in a burst. A global F0 control and a regional feature change
    the F0 that is rendered and heard. Gesture, control and feature go into
    a saved document and come back from it."""
    if not page.js("document.querySelector('#vt-pitch-clear').disabled"):
        page.click("#vt-pitch-clear")
    while page.js("%s.length" % FRAME_ROWS):
        count = page.js("%s.length" % FRAME_ROWS)
        page.js("document.querySelector('.vt-frames .vt-remove').click(); true")
        page.wait("%s.length === %d" % (FRAME_ROWS, count - 1), "a keyframe deleted")
    # The lips closed on the vowel's tongue, then the open vowel.
    set_value(page, "#vt-preset", "a", "change")
    page.js("""(() => { const s = document.querySelector('.vt-param[data-name="LD"]');
        s.value = String(Math.max(Number(s.min), -0.4)); s.dispatchEvent(new Event('input')); return true; })()""")
    page.click("#captureFrame")
    set_value(page, "#vt-preset", "a", "change")
    page.click("#captureFrame")
    page.wait("%s.length === 2" % FRAME_ROWS, "the two keyframes of /pa/")

    # A gesture on the last configuration has nothing to release into.
    choose_row(page, 1)
    page.click("#vt-stop-add")
    page.wait("!!document.querySelector('#vt-stop-remove')", "the vowel's gesture")
    page.click("#vt-prepare")
    refused = wait_banner(page, "A stop gesture needs a later configuration to release into", "the refusal of a final gesture")
    page.click("#vt-stop-remove")
    page.wait("!document.querySelector('#vt-stop-remove') && %s[1].querySelector('.vt-stop-mark').textContent === ''" % FRAME_ROWS,
              "the vowel's gesture removed")
    log(began, "a final stop gesture refused: %r" % refused)

    # The closure's gesture: the default for 0.2 s, then a 100 ms closure and
    # 20 ms of aspiration; the keyframe's duration follows its parts.
    choose_row(page, 0)
    page.click("#vt-stop-add")
    page.wait("!!document.querySelector('#vt-stop-closure')", "the gesture's fields")
    shown = page.js("['closure', 'release', 'aspiration', 'vot'].map((k) => document.querySelector('#vt-stop-' + k).value)")
    if shown != ["60", "8", "132", "140"]:
        fail("the default gesture of a 0.2 s keyframe shows %r ms" % shown)
    set_value(page, "#vt-stop-closure", "100", "change")
    page.wait("document.querySelector('#vt-stop-closure').value === '100'", "the closure set")
    set_value(page, "#vt-stop-aspiration", "20", "change")
    page.wait("document.querySelector('#vt-stop-vot').value === '28'", "the voice onset following the aspiration")
    duration = float(page.js("%s[0].querySelector('.vt-duration').value" % FRAME_ROWS))
    if abs(duration - 0.128) > 1e-9 or page.js("%s[0].querySelector('.vt-duration').min" % FRAME_ROWS) != "0.011":
        fail("the stop keyframe lasts %r s (0.128 s expected, at least 0.011 s)" % duration)
    # A voice onset beyond the keyframe is refused with the range text; undo takes it back.
    set_value(page, "#vt-stop-vot", "500", "change")
    page.click("#vt-prepare")
    refused = wait_banner(page, "Closure 10–2999 ms", "the refusal of a voice onset beyond the keyframe")
    page.click("#vt-undo")
    page.wait("document.querySelector('#vt-stop-vot').value === '28'", "the voice onset undone")
    log(began, "gesture set (100 + 8 + 20 ms, onset 28 ms), out of range refused: %r" % refused)

    played = prepare_and_play(page, capture, "/pa/", phase="闭塞")
    burst_ms, quiet_ms, rise, peak = closure_then_burst(played)
    log(began, "/pa/ played: %d samples, near-silence %.0f ms, burst at %.0f ms rising %.0f-fold (peak RMS %.4f)"
        % (len(played), quiet_ms, burst_ms, rise, peak))
    if quiet_ms < 80 or not 90 <= burst_ms <= 150 or rise < 10:
        fail("no closure then burst in the played /pa/: %.0f ms quiet, burst at %.0f ms, rise %.1f" % (quiet_ms, burst_ms, rise))
    plain_f0 = praat_median_pitch(played, temp)
    shot_of(page, "#vt-stop", "vocal-stop-gesture.png")

    # A global control holds F0 at 220 Hz over the whole sequence.
    page.click("#vt-control-add")
    page.wait("document.querySelectorAll('.vt-control').length === 1", "a global control row")
    set_value(page, ".vt-control .vt-control-key", "f0", "change")
    page.wait("document.querySelector('.vt-control').dataset.key === 'f0'", "the control on F0")
    set_value(page, ".vt-control .vt-control-mode", "fixed", "change")
    page.wait("document.querySelector('.vt-control .vt-control-mode').value === 'fixed'", "the control fixed")
    set_value(page, ".vt-control .vt-control-value", "220", "change")
    page.wait("document.querySelector('.vt-control .vt-control-value').value === '220'", "the control's value")
    played = prepare_and_play(page, capture, "/pa/ at 220 Hz")
    rendered = float(page.js("document.querySelector('#vt-pitch-curve').dataset.renderedF0"))
    heard = praat_median_pitch(played, temp)
    log(began, "global F0 220 Hz: rendered %.1f Hz, praat heard %.1f Hz (without it %.1f Hz)" % (rendered, heard, plain_f0))
    if abs(rendered - 220) > 0.5 or abs(heard - 220) > 0.08 * 220 or abs(plain_f0 - 220) < 40:
        fail("the global F0 control: rendered %.1f, heard %.1f, before %.1f Hz" % (rendered, heard, plain_f0))

    # A regional feature raises the vowel by 40 Hz on top; disabled, it does nothing.
    choose_row(page, 1)
    page.click("#vt-feature-add")
    page.wait("document.querySelectorAll('.vt-feature').length === 1", "a regional feature")
    set_value(page, ".vt-feature .vt-feature-value", "40", "change")
    page.wait("document.querySelector('.vt-feature .vt-feature-value').value === '40'", "the feature's offset")
    chosen = page.js("[...document.querySelector('.vt-feature-frames').selectedOptions].map((o) => o.value)")
    if chosen != ["1"]:
        fail("the feature selects keyframes %r" % chosen)
    page.click("#vt-prepare")
    page.wait("!document.querySelector('#vt-play').disabled && "
              "Math.abs(Number(document.querySelector('#vt-pitch-curve').dataset.renderedF0) - 260) < 0.5",
              "F0 260 Hz rendered over the vowel", 60)
    page.js("(() => { const c = document.querySelector('.vt-feature-on'); c.checked = false; c.dispatchEvent(new Event('change')); return true; })()")
    page.click("#vt-prepare")
    page.wait("!document.querySelector('#vt-play').disabled && "
              "Math.abs(Number(document.querySelector('#vt-pitch-curve').dataset.renderedF0) - 220) < 0.5",
              "the disabled feature leaving 220 Hz", 60)
    page.js("(() => { const c = document.querySelector('.vt-feature-on'); c.checked = true; c.dispatchEvent(new Event('change')); return true; })()")
    shot_of(page, "#vt-global", "vocal-controls.png")
    log(began, "regional feature +40 Hz rendered 260 Hz over the vowel, disabled 220 Hz")

    # Saved and opened again: gesture, control and feature come back.
    saved = os.path.join(temp, "pa.zav-vocal.json")
    page.js("setTimeout(() => document.querySelector('#exportFrames').click(), 0); true")
    answer_file_dialog(display_name, "保存声道关键帧文件", saved)
    wait_banner(page, "Saved", "the saved /pa/ document")
    with open(saved, encoding="utf-8") as f:
        document = json.load(f)
    stop = document["frames"][0].get("stop_timing") or {}
    want = {"closure": 0.1, "release": 0.008, "aspiration": 0.02, "vot": 0.028}
    if sorted(stop) != sorted(want) or any(abs(stop[k] - v) > 1e-12 for k, v in want.items()):
        fail("the saved gesture: %r" % stop)
    if document.get("global_controls") != {"f0": {"mode": "fixed", "value": 220.0}}:
        fail("the saved global controls: %r" % document.get("global_controls"))
    features = document.get("features") or []
    if len(features) != 1 or features[0]["selection"] != {"kind": "frames", "ids": [document["frames"][1].get("frame_id")]} \
            or features[0]["value"] != 40 or features[0]["parameter"] != "f0":
        fail("the saved features: %r" % features)
    page.click(".vt-control-remove")
    page.click(".vt-feature-remove")
    choose_row(page, 0)
    page.click("#vt-stop-remove")
    page.wait("!document.querySelector('.vt-control') && !document.querySelector('.vt-feature') && "
              "%s[0].querySelector('.vt-stop-mark').textContent === ''" % FRAME_ROWS, "the sequence stripped")
    page.js("setTimeout(() => document.querySelector('#importFrames').click(), 0); true")
    answer_file_dialog(display_name, "打开声道关键帧文件", saved)
    page.wait("document.querySelector('.vt-control') && document.querySelector('.vt-control').dataset.key === 'f0' && "
              "document.querySelectorAll('.vt-feature').length === 1 && %s[0].querySelector('.vt-stop-mark').textContent !== ''"
              % FRAME_ROWS, "the reopened gesture, control and feature")
    choose_row(page, 0)
    shown = page.js("['closure', 'release', 'aspiration', 'vot'].map((k) => document.querySelector('#vt-stop-' + k).value)")
    if shown != ["100", "8", "20", "28"]:
        fail("the reopened gesture shows %r ms" % shown)
    log(began, "gesture, control and feature saved and reopened")

    # The shortest stop keyframe: 10 ms closure, 1 ms release, no aspiration: 0.011 s.
    for field, value in (("closure", "10"), ("release", "1"), ("aspiration", "0"), ("vot", "0")):
        set_value(page, "#vt-stop-" + field, value, "change")
        page.wait("document.querySelector('#vt-stop-%s').value === %s" % (field, json.dumps(value)), "the %s set" % field)
    duration = float(page.js("%s[0].querySelector('.vt-duration').value" % FRAME_ROWS))
    if abs(duration - 0.011) > 1e-12:
        fail("the shortest stop keyframe lasts %r s" % duration)
    page.js("document.querySelector('#banner').hidden = true; true")
    page.click("#vt-prepare")
    page.wait("!document.querySelector('#vt-play').disabled", "the 0.011 s stop keyframe prepared", 60)
    if banner_text(page):
        fail("preparing the 0.011 s stop keyframe: %r" % banner_text(page))
    log(began, "a 0.011 s stop keyframe prepared")


def packs_and_sets(page, temp, display_name, began):
    """The active set exported as a pack and imported into a new set; the
    set renamed and copied: each step in the library file on disk."""
    before = library_file(temp)
    names = [p["name"] for p in active_set(before)["presets"]]
    pack = os.path.join(temp, "mine.zav-poses.json")
    page.js("setTimeout(() => document.querySelector('#vt-pack-export').click(), 0); true")
    answer_file_dialog(display_name, "保存声道构型包", pack)
    wait_banner(page, "Saved", "the exported pack")
    with open(pack, encoding="utf-8") as f:
        if [p["name"] for p in json.load(f)["presets"]] != names:
            fail("the exported pack does not hold %r" % names)
    set_value(page, "#vt-set-name", "Imported")
    set_value(page, "#vt-import-target", "new", "change")
    page.js("setTimeout(() => document.querySelector('#vt-pack-import').click(), 0); true")
    answer_file_dialog(display_name, "打开声道构型包", pack)
    counts = wait_banner(page, "Imported: %d added" % len(names), "the imported pack")
    library = wait_library(temp, lambda lib: len(lib["sets"]) == len(before["sets"]) + 1 and active_set(lib)["name"] == "Imported",
                           "the pack imported into a new set")
    if [p["name"] for p in active_set(library)["presets"]] != names:
        fail("the new set holds %r" % [p["name"] for p in active_set(library)["presets"]])
    page.wait("document.querySelector('#vt-set').selectedOptions[0].textContent === 'Imported'", "the new set chosen")
    set_value(page, "#vt-set-name", "Renamed")
    page.click("#vt-set-rename")
    wait_library(temp, lambda lib: active_set(lib)["name"] == "Renamed" and len(lib["sets"]) == len(before["sets"]) + 1,
                 "the set renamed")
    # The panel is drawn anew with the answer; only then is its name field the one to type in.
    page.wait("document.querySelector('#vt-set').selectedOptions[0].textContent === 'Renamed'", "the renamed set shown")
    set_value(page, "#vt-set-name", "A copy")
    page.click("#vt-set-copy")
    library = wait_library(temp, lambda lib: len(lib["sets"]) == len(before["sets"]) + 2 and active_set(lib)["name"] == "A copy",
                           "the set copied")
    if [p["name"] for p in active_set(library)["presets"]] != names or \
            [s["name"] for s in library["sets"]] != [s["name"] for s in before["sets"]] + ["Renamed", "A copy"]:
        fail("after the copy the library holds %r" % [(s["name"], len(s["presets"])) for s in library["sets"]])
    page.wait("document.querySelector('#vt-set').options.length === %d" % len(library["sets"]), "the sets listed")
    shot_of(page, "#vt-library", "vocal-sets.png")
    log(began, "pack exported and imported into a new set (%s), renamed and copied: %d sets" % (counts, len(library["sets"])))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "vocal-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m10-", dir="/tmp")
    capture = os.path.join(temp, "capture.f32")
    shell = None
    try:
        shell, lines, page = road.start_window(build, temp, display_name, artifacts,
                                               {"ZAV_SOUND_DEVICES": "synthetic", "ZAV_VOCAL_CAPTURE": capture})
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M10'; true")
        page.wait("document.querySelector('#title').textContent === 'Vocal-tract studio' && "
                  "!!document.querySelector('#vt-tract') && !!document.querySelector('#vt-formants').dataset.f2",
                  "the studio with its first snapshot", 60)
        log(began, "studio open")
        if len(workers_of(shell.pid)) != 1:
            fail("expected one vocal-tract worker, found %r" % workers_of(shell.pid))
        sliders = page.js("document.querySelectorAll('.vt-param').length")
        if sliders != 19 + 1 + 1 + 2 + 8:
            fail("%d sliders (19 tract parameters, F0, pressure, lip width, larynx and 8 offsets expected)" % sliders)
        page.shot("vocal-studio.png")

        # The output devices of the worker's device set; a choice is kept in the settings file.
        names = page.js("[...document.querySelectorAll('#vt-device option')].map((o) => o.textContent)")
        if names != ["Synthetic stereo output", "Synthetic mono output"] or page.js("document.querySelector('#vt-device').value") != "Synthetic|Synthetic stereo output":
            fail("the output device list shows %r" % names)
        page.js("(() => { const s = document.querySelector('#vt-device'); s.value = 'Synthetic|Synthetic mono output'; "
                "s.dispatchEvent(new Event('change')); return true; })()")
        page.wait("document.querySelector('#vt-device').value === 'Synthetic|Synthetic mono output'", "the chosen device", 10)
        # The page shows the choice at once; the worker writes it when the request arrives.
        deadline = time.monotonic() + 10
        while True:
            settings = [os.path.join(d, "audio-settings.json") for d, _, files in os.walk(temp) if "audio-settings.json" in files]
            if len(settings) == 1 and json.load(open(settings[0], encoding="utf-8"))["device"] == "Synthetic|Synthetic mono output":
                break
            if time.monotonic() > deadline:
                fail("the device choice is not in the worker's settings file: %r" % settings)
            time.sleep(0.1)
        page.js("(() => { const s = document.querySelector('#vt-device'); s.value = 'Synthetic|Synthetic stereo output'; "
                "s.dispatchEvent(new Event('change')); return true; })()")
        page.wait("document.querySelector('#vt-device').value === 'Synthetic|Synthetic stereo output'", "the first device again", 10)
        log(began, "output devices listed and chosen")

        f2 = float(page.js("document.querySelector('#vt-formants').dataset.f2"))
        page.js("""(() => { const s = document.querySelector('.vt-param[data-name="TBX"]');
            s.value = String(Number(s.min) + 0.9 * (Number(s.max) - Number(s.min))); s.dispatchEvent(new Event('input')); return true; })()""")
        page.wait("Number(document.querySelector('#vt-formants').dataset.f2) !== %r" % f2, "F2 to follow the drag", 10)
        moved = float(page.js("document.querySelector('#vt-formants').dataset.f2"))
        log(began, "TBX dragged: F2 %.0f -> %.0f Hz" % (f2, moved))

        # Slider to redraw: from the input event to the new formants on screen.
        latencies = page.js("""(async () => {
            const s = document.querySelector('.vt-param[data-name="TBX"]'), f = document.querySelector('#vt-formants');
            const lo = Number(s.min), hi = Number(s.max), out = [];
            for (let i = 0; i < 60; i++) {
                const before = f.textContent, began = performance.now();
                s.value = String(lo + (hi - lo) * (0.2 + 0.6 * ((i * 7) % 60) / 60)); s.dispatchEvent(new Event('input'));
                while (f.textContent === before && performance.now() - began < 2000) await new Promise((r) => requestAnimationFrame(r));
                out.push(performance.now() - began);
            }
            return out; })()""")
        latencies.sort()
        log(began, "slider to redraw: median %.1f ms, p95 %.1f ms" % (latencies[len(latencies) // 2], latencies[int(0.95 * len(latencies))]))

        page.click("#liveButton")
        time.sleep(1.5)
        page.click("#liveButton")
        heard = captured(capture)
        if len(heard) < 48000 or max(abs(x) for x in heard) < 0.01:
            fail("live phonation wrote %d samples, peak %r" % (len(heard), max([abs(x) for x in heard] or [0])))
        log(began, "live phonation: %d samples captured" % len(heard))
        # The sound is the vowel on screen: praat's F1 and F2 of the steady part
        # within 6 % of the snapshot's resonances.
        shown = page.js("document.querySelector('#vt-formants').textContent")
        want = [float(v) for v in shown.replace("Hz", "").split()[1::2][:2]]
        f1, f2 = praat_formants(heard[-36000:-4800], temp)
        log(began, "live vowel: praat F1 %.0f F2 %.0f Hz, snapshot F1 %.0f F2 %.0f Hz" % (f1, f2, want[0], want[1]))
        if abs(f1 - want[0]) > 0.06 * want[0] or abs(f2 - want[1]) > 0.06 * want[1]:
            fail("the live vowel's formants (%.0f, %.0f) are not the snapshot's %r" % (f1, f2, want))
        page.shot("vocal-live.png")

        # The library side panel: the configuration on screen saved as a preset
        # (it reaches the worker's library file), the sliders moved away, then
        # the preset applied: the sliders and F2 come back and a preview sounds.
        page.wait("!!document.querySelector('#vt-set')", "the library side panel")
        tbx = page.js("document.querySelector('.vt-param[data-name=\"TBX\"]').value")
        f2_saved = page.js("document.querySelector('#vt-formants').dataset.f2")
        page.click("#savePreset")
        page.wait("document.querySelector('#presetDialog').open", "the preset name dialog")
        set_value(page, "#presetName", "ɑ")
        page.click("#presetConfirm")
        page.wait("!document.querySelector('#presetDialog').open", "the preset name dialog closed")
        page.wait("document.querySelectorAll('.vt-preset-row').length === 1 && "
                  "document.querySelector('.vt-preset-row').dataset.name === 'ɑ'", "the saved preset in the panel")
        stored = [os.path.join(d, "preset-libraries.json") for d, _, files in os.walk(temp) if "preset-libraries.json" in files]
        if len(stored) != 1:
            fail("no library file in the profile: %r" % stored)
        with open(stored[0], encoding="utf-8") as f:
            library = json.load(f)
        names = [p["name"] for s in library["sets"] for p in s["presets"]]
        if names != ["ɑ"]:
            fail("the library file holds %r" % names)
        # A name the library refuses (none, or another preset's) is said in
        # the dialog, which stays open and saves nothing; the rename
        # dialog starts from the chosen preset's name.
        for name, said in (("", "Enter a name"), ("ɑ", "ɑ")):
            page.click("#savePreset")
            page.wait("document.querySelector('#presetDialog').open", "the name dialog for %r" % name)
            set_value(page, "#presetName", name)
            page.click("#presetConfirm")
            page.wait("!document.querySelector('#presetError').hidden && document.querySelector('#presetError').textContent.includes(%s)"
                      % json.dumps(said), "the refusal of %r in the dialog" % name)
            if not page.js("document.querySelector('#presetDialog').open") or page.js("document.querySelectorAll('.vt-preset-row').length") != 1:
                fail("a refused name %r closed the dialog or saved a preset" % name)
            page.click("#presetCancel")
            page.wait("!document.querySelector('#presetDialog').open", "the dialog cancelled")
        page.click("#renamePreset")
        page.wait("document.querySelector('#presetDialog').open && document.querySelector('#presetName').value === 'ɑ'", "the rename dialog")
        set_value(page, "#presetName", "ɑ̃")
        page.click("#presetConfirm")
        page.wait("!document.querySelector('#presetDialog').open && document.querySelector('.vt-preset-row').dataset.name === 'ɑ̃' && "
                  "document.querySelector('#customPreset').selectedOptions[0].textContent === 'ɑ̃'", "the preset renamed")
        set_value(page, '.vt-param[data-name="TBX"]', page.js("document.querySelector('.vt-param[data-name=\"TBX\"]').min"))
        page.wait("document.querySelector('#vt-formants').dataset.f2 !== %s" % json.dumps(f2_saved), "F2 to leave the preset")
        before = len(captured(capture))
        page.click(".vt-preset-row .vt-apply")
        page.wait("Math.abs(Number(document.querySelector('.vt-param[data-name=\"TBX\"]').value) - %r) < 0.02 && "
                  "Math.abs(Number(document.querySelector('#vt-formants').dataset.f2) - %r) < 0.01 * %r"
                  % (float(tbx), float(f2_saved), float(f2_saved)), "the preset back on the sliders and in the snapshot")
        deadline = time.monotonic() + 20
        while len(captured(capture)) - before < 0.3 * 48000:
            if time.monotonic() > deadline:
                fail("applying the preset played %d samples" % (len(captured(capture)) - before))
            time.sleep(0.2)
        page.click(".vt-preset-row .vt-star")
        page.wait("document.querySelector('.vt-star').getAttribute('aria-pressed') === 'true' && "
                  "!!document.querySelector('#vt-favorites .vt-favorite[data-id=\"' + document.querySelector('.vt-preset-row').dataset.id + '\"]')",
                  "the preset among the favourites")
        shot_of(page, "#vt-library", "vocal-library.png")
        log(began, "preset saved, applied and heard (%d samples), made a favourite" % (len(captured(capture)) - before))

        # The source perturbation: out of range refused with its display text, then set.
        page.js("(() => { const c = document.querySelector('#vt-perturb-on'); c.checked = true; c.dispatchEvent(new Event('change')); return true; })()")
        set_value(page, "#vt-jitter", "150")
        page.click("#vt-perturb-apply")
        page.wait("(() => { const b = document.querySelector('#banner'); return b && !b.hidden && "
                  "b.textContent.includes('Jitter and shimmer must be 0–100'); })()", "the refusal of jitter 150")
        refused = banner_text(page)
        if page.js("document.querySelector('#vt-perturb-state').dataset.on") != "0":
            fail("a refused perturbation is shown as set")
        shot_of(page, "#vt-perturbation", "vocal-perturbation-refused.png")
        set_value(page, "#vt-jitter", "20")
        page.click("#vt-perturb-apply")
        page.wait("document.querySelector('#vt-perturb-state').dataset.on === '1'", "the perturbation set")
        log(began, "jitter 150 refused (%r), jitter 20 set" % refused)

        before = len(captured(capture))
        page.js("(() => { const i = document.querySelector('#vt-ipa'); i.value = 'pʰa'; return true; })()")
        page.click("#vt-build")
        page.wait("Number(document.querySelector('#vt-frame-count').dataset.count) > 0", "the IPA sequence")

        # Keyframe edits: the second row moved up, then the move undone.
        order = "[...document.querySelectorAll('.vt-frames tbody tr')].map((r) => r.querySelector('.vt-frame-name').value + '/' + r.querySelector('.vt-duration').value).join(' ')"
        built = page.js(order)
        page.js("document.querySelectorAll('.vt-frames tbody tr')[1].querySelector('td').click(); true")
        page.wait("!document.querySelector('#vt-frame-up').disabled", "the second keyframe chosen")
        page.click("#vt-frame-up")
        page.wait("%s !== %s" % (order, json.dumps(built)), "the keyframe moved")
        moved_order = page.js(order)
        if moved_order.split(" ") != [built.split(" ")[1], built.split(" ")[0]] + built.split(" ")[2:]:
            fail("moving the second keyframe up gave %r from %r" % (moved_order, built))
        page.click("#vt-undo")
        page.wait("%s === %s" % (order, json.dumps(built)), "the move undone")
        log(began, "keyframe moved and the move undone (%s)" % built)

        # An F0 curve drawn high across the whole sequence: the prepared
        # animation renders it and the played sound follows it.
        draw_stroke(page, "#vt-pitch-curve", [(0.0, 0.15), (0.25, 0.15), (0.5, 0.15), (0.75, 0.15), (1.0, 0.15)])
        page.wait("document.querySelector('#vt-pitch-curve').dataset.points === '51'", "the drawn F0 curve")
        before = len(captured(capture))
        page.click("#vt-prepare")
        page.wait("!document.querySelector('#vt-play').disabled", "the prepared animation", 60)
        page.click("#vt-play")
        page.wait("""(() => { const w = document.querySelector('#vt-frame-index').textContent.split(' ');
            return !document.querySelector('#vt-play').disabled && w.length === 4 && w[1] === w[3]; })()""",
                  "the end of playback", 30)
        index = page.js("document.querySelector('#vt-frame-index').textContent")
        if not index.startswith("Picture ") or index.split()[1] != index.split()[3]:
            fail("the last picture shown: %r" % index)
        played = len(captured(capture)) - before
        if played < 4800:
            fail("the animation wrote %d samples" % played)
        rendered = float(page.js("document.querySelector('#vt-pitch-curve').dataset.renderedF0"))
        heard = praat_median_pitch(captured(capture)[before:], temp)
        log(began, "F0 curve drawn: rendered median %.0f Hz, praat heard %.0f Hz" % (rendered, heard))
        if rendered < 280 or abs(heard - rendered) > 0.1 * rendered:
            fail("the drawn F0 curve (about 300 Hz) is not what was prepared (%.0f Hz) and heard (%.0f Hz)" % (rendered, heard))
        shot_of(page, "#vt-curves", "vocal-curve.png")
        page.shot("vocal-played.png")
        log(began, "pʰa played (%s, %d samples)" % (index, played))

        # Save the sequence through the window's dialog, then open it again.
        saved = os.path.join(temp, "pha.zav-vocal.json")
        page.js("setTimeout(() => document.querySelector('#exportFrames').click(), 0); true")
        answer_file_dialog(display_name, "保存声道关键帧文件", saved)
        page.wait("(() => { const b = document.querySelector('#banner'); return b && !b.hidden && b.textContent.includes('Saved'); })()",
                  "the saved document")
        with open(saved, encoding="utf-8") as f:
            document = json.load(f)
        if document.get("format") != "corvane-vocal-tract" or document.get("version") != 8 or len(document["frames"]) != 2:
            fail("the saved document: %r" % {k: document.get(k) for k in ("format", "version")})
        if len(document.get("pitch_curve") or []) != 51 or (document.get("perturbation") or {}).get("jitter") != 20:
            fail("the saved document lost the curve or the perturbation: %r" % {k: document.get(k) for k in ("perturbation",)})
        page.click("#vt-pitch-clear")
        page.wait("document.querySelector('#vt-pitch-curve').dataset.points === '0'", "the curve cleared")
        for _ in range(2):
            page.js("document.querySelector('.vt-frames .vt-remove').click(); true")
        page.wait("Number(document.querySelector('#vt-frame-count').dataset.count) === 0", "the sequence cleared")
        page.js("setTimeout(() => document.querySelector('#importFrames').click(), 0); true")
        answer_file_dialog(display_name, "打开声道关键帧文件", saved)
        page.wait("Number(document.querySelector('#vt-frame-count').dataset.count) === 2 && "
                  "document.querySelector('#vt-pitch-curve').dataset.points === '51'", "the reopened document with its curve")
        log(began, "document saved and reopened")

        # The prepared animation exported as a video: VP8 and Opus encoded in
        # the page, assembled and transcoded to MP4 by the window.
        page.click("#vt-prepare")
        page.wait("!document.querySelector('#vt-video').disabled", "the animation prepared again", 60)
        video = os.path.join(temp, "pha.mp4")
        page.js("setTimeout(() => document.querySelector('#vt-video').click(), 0); true")
        answer_file_dialog(display_name, "保存声道动作视频", video)
        page.wait("(() => { const b = document.querySelector('#banner'); return b && !b.hidden && "
                  "b.textContent.includes('pha.mp4'); })()", "the saved video", 240)
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_name,nb_read_frames,duration", "-of", "json", video],
                               capture_output=True, text=True, check=True)
        streams = json.loads(probe.stdout)["streams"]
        if [s["codec_name"] for s in streams] != ["h264", "aac"]:
            fail("the saved video's streams: %r" % streams)
        seconds = float(streams[0]["duration"])
        frames = int(streams[0]["nb_read_frames"])
        if abs(float(streams[1]["duration"]) - seconds) > 1 / 48000 or frames != -(-round(seconds * 48000) * 30 // 48000):
            fail("the saved video's durations and frames: %r" % streams)
        log(began, "video exported: %d frames, %.3f s" % (frames, seconds))

        stop_gestures_and_controls(page, capture, temp, display_name, began)
        packs_and_sets(page, temp, display_name, began)

        workers = workers_of(shell.pid)
        page.tools.ws.close()
        wt.close_like_a_user(display_name, road.WINDOW_TITLE)
        try:
            shell.wait(road.EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        time.sleep(1.0)
        alive = [pid for pid in workers if os.path.exists("/proc/%d" % pid)]
        if alive:
            fail("vocal-tract workers survived the window: %r" % alive)
        print("vocal window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

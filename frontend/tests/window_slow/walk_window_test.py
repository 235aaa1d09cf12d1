#!/usr/bin/python3
"""Every module in one window, as a new user walks through them, under Xvfb.

usage: walk_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` once with a fresh profile, switches the page to
English, and then, in that one window, opens every module the window lists
from the module list on the left (a real mouse click), gives it what a
researcher brings and runs its main job: espeak-ng speech with a TextGrid
praat wrote for it, a vowel made by praat, a two-channel EGG-like recording,
a face video, a spectrogram picture painted by praat, a syllabary workbook
and a PDF; the aligner's runtime that comes with the program is registered
and self-tested with its model and dictionary through the page's component
manager and lists, and the speech aligned to its transcript. After each job
the module's view is photographed and its visible text checked: no failure
banner, no "not supported", no Chinese in the English page. Coming back to
a module keeps what it showed, and no banner of one module is left standing
over the next.

Screenshots go to ARTIFACTS_DIR (default BUILD_DIR/artifacts/walk), one per
step, numbered in walking order. Fails loudly when Xvfb, praat, espeak-ng,
sox or ffmpeg cannot run.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402  (the page driver and the folder dialogs)
import papers_window_test as papers  # noqa: E402  (a PDF of given lines)
import aligner_window_test as aligner_test  # noqa: E402  (the file dialog, answered by pasting)

JOB_TIMEOUT = 180.0
FACE = os.path.join(SOURCE, "backend", "tests", "m05_face_mesh", "fixtures", "astronaut-face.png")
FACE_VIDEO = os.path.join(SOURCE, "tools", "face_mesh", "make_face_video.py")
SYLLABARY = os.path.join(SOURCE, "tests", "fixtures", "m14", "public.xlsx")
SENTENCE = "the north wind and the sun were disputing which was the stronger"
MIN_WORD_SECONDS = 0.03
# Han characters and kana: none belongs in the English page's own texts.
CJK = re.compile(r"[\u3040-\u30ff\u3400-\u9fff]+")
# What a researcher must not meet after a job ran as asked.
FAILURE_TEXTS = re.compile(r"not supported|unsupported|internal error|something went wrong|undefined|\[object Object\]",
                           re.IGNORECASE)

# The LPC view's waveform canvas: left and right margins, and the middle of
# its tier lane below the waveform (150 px) and the spectrogram (120 px).
LPC_MARGINS = (56, 12)
LPC_LANE_Y = 150 + 120 + 15

fail = wt.fail
log = road.log

# praat writes the vowel (pulses through three formants), a TextGrid for it
# and one for the speech, and paints the speech's spectrogram as a picture.
PRAAT_SCRIPT = """form inputs
  sentence speech
  sentence folder
endform
pitch = Create PitchTier: "f0", 0, 1.5
Add point: 0, 120
Add point: 1.5, 110
pulses = To PointProcess
vowel = To Sound (phonation): 44100, 0.6, 0.05, 0.7, 0.03, 3, 4
Filter with one formant (in-place): 700, 80
Filter with one formant (in-place): 1220, 90
Filter with one formant (in-place): 2600, 120
Scale peak: 0.8
Save as WAV file: folder$ + "/vowel.wav"
selectObject: pulses
breathy = To Sound (phonation): 44100, 0.9, 0.05, 0.7, 0.03, 3, 4
Formula: "self + randomGauss (0, 0.02)"
Filter with one formant (in-place): 700, 80
Filter with one formant (in-place): 1220, 90
Filter with one formant (in-place): 2600, 120
Scale peak: 0.8
Save as WAV file: folder$ + "/breathy.wav"
selectObject: vowel
To TextGrid: "vowel", ""
Insert boundary: 1, 0.3
Insert boundary: 1, 1.2
Set interval text: 1, 2, "a"
Save as text file: folder$ + "/vowel.TextGrid"
speech = Read from file: speech$
To TextGrid: "words", ""
Insert boundary: 1, 0.4
Insert boundary: 1, 1.0
Insert boundary: 1, 1.5
Set interval text: 1, 2, "north"
Set interval text: 1, 3, "wind"
Save as text file: folder$ + "/speech.TextGrid"
selectObject: speech
To Spectrogram: 0.005, 5000, 0.002, 20, "Gaussian"
Erase all
Select outer viewport: 0, 4, 0, 2.5
Paint: 0, 0, 0, 0, 100, "yes", 50, 6, 0, "no"
Save as 300-dpi PNG file: folder$ + "/speech-spectrogram.png"
"""


def need(program):
    if shutil.which(program) is None:
        fail("%s is not installed (scripts/install-deps.sh installs it)" % program)


def make_inputs(temp):
    """The folders a researcher brings, each chosen in the folder dialog:
    recordings (speech, two vowels, TextGrids), an aligner's corpus, egg,
    video, pictures, tables and papers."""
    for program in ("espeak-ng", "praat", "sox", "ffmpeg"):
        need(program)
    folders = {name: os.path.join(temp, name)
               for name in ("recordings", "corpus", "egg", "video", "pictures", "tables", "papers")}
    for path in folders.values():
        os.makedirs(path)
    rec = folders["recordings"]
    subprocess.run(["espeak-ng", "-w", os.path.join(rec, "speech.wav"), SENTENCE], check=True, timeout=60)
    script = os.path.join(temp, "inputs.praat")
    with open(script, "w") as f:
        f.write(PRAAT_SCRIPT)
    subprocess.run(["praat", "--run", script, os.path.join(rec, "speech.wav"), rec], check=True, timeout=120,
                   env=dict(os.environ, HOME=temp))
    shutil.move(os.path.join(rec, "speech-spectrogram.png"), os.path.join(folders["pictures"], "speech-spectrogram.png"))
    # An aligner's corpus: the speech with its transcript beside it, and a
    # note that is no transcript of any recording.
    shutil.copy(os.path.join(rec, "speech.wav"), os.path.join(folders["corpus"], "speech.wav"))
    with open(os.path.join(folders["corpus"], "speech.lab"), "w", encoding="utf-8") as f:
        f.write(SENTENCE + "\n")
    with open(os.path.join(folders["corpus"], "notes.txt"), "w", encoding="utf-8") as f:
        f.write("recorded in the booth\n")
    # Channel 1 a contact wave at 120 Hz, channel 2 a voiced sound at the same F0.
    subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", os.path.join(folders["egg"], "take.wav"),
                    "synth", "3", "square", "120", "sawtooth", "120", "gain", "-10", "lowpass", "3500"],
                   check=True, timeout=60)
    subprocess.run(["/usr/bin/python3", FACE_VIDEO, FACE, os.path.join(folders["video"], "speaker.mp4"),
                    "--mode", "talk", "--seconds", "3"], check=True, timeout=180)
    shutil.copy(SYLLABARY, os.path.join(folders["tables"], "syllabary.xlsx"))
    with open(os.path.join(folders["papers"], "vowels.pdf"), "wb") as f:
        f.write(papers.pdf_bytes([["Formant frequencies of vowels", "a study of steady vowels"]]))
    return folders


class Walk:
    """The one window and what the walk has seen in it so far."""

    def __init__(self, page, build, display_name, folders, artifacts, began):
        self.page = page
        self.build = build
        self.display_name = display_name
        self.folders = folders
        self.artifacts = artifacts
        self.began = began
        self.number = 0
        self.findings = []

    def js(self, expression):
        return self.page.js(expression)

    def wait(self, expression, what, timeout=road.STEP_TIMEOUT):
        return self.page.wait(expression, what, timeout)

    def set_value(self, selector, value, event="change"):
        if not self.js("(() => { const e = document.querySelector(%s); if (!e) return false; e.value = %s;"
                       " e.dispatchEvent(new Event(%s, { bubbles: true })); return true; })()"
                       % (json.dumps(selector), json.dumps(value), json.dumps(event))):
            fail("nothing to set at %s" % selector)

    def choose_option(self, selector, text):
        """Picks the option of a list by its shown text."""
        self.wait("[...(document.querySelector(%s) || { options: [] }).options].some((o) => o.textContent === %s)"
                  % (json.dumps(selector), json.dumps(text)), "%s in %s" % (text, selector), JOB_TIMEOUT)
        self.js("""(() => { const s = document.querySelector(%s);
            s.value = [...s.options].find((o) => o.textContent === %s).value;
            s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()""" % (json.dumps(selector), json.dumps(text)))

    def middle(self, selector):
        """The middle of the element in the window, after scrolling it into view."""
        box = self.js("""(() => { const e = document.querySelector(%s); if (!e) return null;
            e.scrollIntoView({ block: 'center', inline: 'center' }); const r = e.getBoundingClientRect();
            return r.width > 0 && r.height > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null; })()"""
                      % json.dumps(selector))
        if box is None:
            fail("nothing visible to click at %s" % selector)
        return box

    def press_mouse(self, box):
        for kind, buttons in (("mousePressed", 1), ("mouseReleased", 0)):
            self.page.tools.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                                 buttons=buttons, clickCount=1)

    def mouse_click(self, selector):
        """A real click in the middle of the element, after scrolling it into view."""
        self.press_mouse(self.middle(selector))

    def click_to_dialog(self, selector, answer):
        """A real click on a button that opens one of the window's modal
        dialogs, and `answer` for the dialog: the click's reply may come only
        once the dialog is gone, so it is awaited beside the answer."""
        box = self.middle(selector)
        outcome = []

        def click():
            try:
                self.press_mouse(box)
                outcome.append(None)
            except BaseException as e:  # noqa: B036 (reported below, on the walk's own thread)
                outcome.append(e)

        clicking = threading.Thread(target=click)
        clicking.start()
        try:
            answer()
        finally:
            clicking.join(road.STEP_TIMEOUT)
        if clicking.is_alive() or outcome != [None]:
            fail("the click on %s was not answered: %r" % (selector, outcome))

    def choose_folder(self, button, folder, output=False):
        """Clicks a button that opens the window's folder dialog and types the
        folder into it (the dialog is modal: the click is queued)."""
        self.js("setTimeout(() => document.querySelector(%s).click(), 0); true" % json.dumps(button))
        if output:
            road.answer_output_dialog(self.display_name, folder)
        else:
            road.answer_folder_dialog(self.display_name, folder)

    def pick_file(self, selector, path):
        """Hands a file input the file as its chooser would."""
        document = self.page.tools.call("DOM.getDocument")
        node = self.page.tools.call("DOM.querySelector", nodeId=document["root"]["nodeId"], selector=selector)
        if not node.get("nodeId"):
            fail("no file input at %s" % selector)
        self.page.tools.call("DOM.setFileInputFiles", nodeId=node["nodeId"], files=[path])

    def open_module(self, code, title, view):
        """Opens a module from the list on the left as a user does."""
        shown = "document.querySelector('#title').textContent === %s && !document.querySelector(%s).hidden" % (
            json.dumps(title), json.dumps("#" + view))
        # The list may still move while the page settles (a banner coming or
        # going above it): a click that met another entry is made again.
        for _ in range(3):
            self.mouse_click("#tab-" + code)
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and not self.js(shown):
                time.sleep(0.1)
            if self.js(shown):
                break
        self.wait(shown, "the module %s" % title)
        # A banner of another module must not stand over this one.
        stale = self.js("""(() => { const b = document.querySelector('#banner:not([hidden])');
            return b && b.dataset.owner && b.dataset.owner !== %s && b.dataset.owner !== 'shell'
                ? b.dataset.owner + ': ' + b.textContent : ''; })()""" % json.dumps(code))
        if stale:
            fail("opening %s shows another module's banner %r" % (title, stale))
        log(self.began, "%s open" % title)

    def look(self, name, view, focus=None, own_text=None):
        """Photographs the window (with `focus`, the result, scrolled to the
        top of the view) and checks what the module shows; `own_text` names
        the elements that show the researcher's own data, whose language is
        theirs."""
        if focus:
            self.js("(() => { const e = document.querySelector(%s); if (e) e.scrollIntoView({ block: 'start' }); return true; })()"
                    % json.dumps(focus))
            time.sleep(0.3)
        self.number += 1
        path = self.page.shot("%02d-%s.png" % (self.number, name))
        banner = self.js("""(() => { const b = document.querySelector('#banner:not([hidden])');
            return b && !b.classList.contains('info') ? b.className + ': ' + b.textContent : ''; })()""")
        if banner:
            fail("%s: the banner says %r" % (name, banner))
        text = self.js("""(() => { const v = document.querySelector(%s);
            const top = document.querySelector('header.top');
            const own = %s ? [...document.querySelectorAll(%s)] : [];
            const hidden = own.map((e) => [e, e.style.display]);
            hidden.forEach(([e]) => { e.style.display = 'none'; });
            const text = (v ? v.innerText : '') + '\\n' + (top ? top.innerText : '');
            hidden.forEach(([e, display]) => { e.style.display = display; });
            return text; })()""" % (json.dumps("#" + view), json.dumps(bool(own_text)), json.dumps(own_text or "")))
        shown = "\n".join(line for line in text.splitlines() if line.strip() not in ("中文", "日本語"))
        problems = FAILURE_TEXTS.findall(shown)
        if problems:
            fail("%s shows %r:\n%s" % (name, problems, shown[:2000]))
        foreign = sorted(set(CJK.findall(shown)))
        if foreign:
            fail("%s shows Chinese or Japanese in the English page: %r in %r"
                 % (name, foreign[:12], [line for line in shown.splitlines() if CJK.search(line)][:6]))
        log(self.began, "looked at %s (%s)" % (name, path))
        return shown


def acoustic(w):
    w.open_module("M01", "Acoustic analysis", "view-files")
    w.choose_folder("#choose-folder", w.folders["recordings"])
    rows = w.wait("""(() => { const rows = [...document.querySelectorAll('#filerows .filerow')]
            .map((r) => [...r.children].slice(1, 8).map((c) => c.textContent));
        return rows.length === 3 && rows.every((r) => / s$/.test(r[1])) ? rows : null; })()""", "the listing")
    by_name = {r[0]: r for r in rows}
    if by_name.get("speech.wav", [None] * 7)[6] != "speech.TextGrid":
        fail("the speech is listed without its TextGrid: %r" % rows)
    w.js("document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => { if (!b.checked) b.click(); }); true")
    w.look("acoustic-recordings", "view-files")
    w.page.click("nav button[data-view=settings]")
    w.wait("!!document.querySelector('#tier option[value=words]')", "the TextGrid's tier")
    w.set_value("#tier", "words")
    w.page.click("#submit")
    w.wait("!!document.querySelector('.job')", "the batch")
    state = w.wait("""(() => { const j = document.querySelector('.job');
        return j && ['succeeded', 'partial', 'failed', 'cancelled'].includes(j.dataset.state) ? j.dataset.state : null; })()""",
                   "the analysis to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the analysis ended %s: %s" % (state, w.js("document.querySelector('.job').textContent")))
    w.js("""[...document.querySelectorAll('.job tr')].find((r) => r.cells[0] && r.cells[0].textContent === 'speech.wav')
        .querySelector('[data-action=view]').click(); true""")
    outcome = w.wait("""(() => { const chart = document.querySelector('#chart');
        if (chart && chart.dataset.range && document.querySelectorAll('#param-table tr').length > 1) return 'drawn';
        const p = document.querySelector('#view-result .problems'); return p ? 'message: ' + p.textContent : null; })()""",
                     "the result view", JOB_TIMEOUT)
    if outcome != "drawn":
        fail("the result of speech.wav: " + outcome)
    table = w.js("[...document.querySelectorAll('#param-table tr')].map((r) => [...r.cells].map((c) => c.textContent))")
    praat = next((r for r in table[1:] if r[0] == "F0 - Praat"), None)
    # espeak-ng's default voice speaks around 100-200 Hz.
    if praat is None or not 70 < float(praat[3]) < 250:
        fail("the F0 row of the speech: %r" % (praat,))
    w.wait("!!document.querySelector('#chart').dataset.spectrogramPanel && "
           "!/Computing the spectrogram/.test(document.querySelector('#view-result').innerText)", "the spectrogram under the formants",
           JOB_TIMEOUT)
    w.look("acoustic-result", "view-result")
    # Saved beside the recordings, for the parameter display to open.
    w.page.click("nav button[data-view=jobs]")
    w.page.click(".job [data-action=save]")
    w.wait("!!document.querySelector('.job .save-plan [data-action=confirm-save]')", "the list of what the save writes")
    w.page.click(".job .save-plan [data-action=confirm-save]")
    w.wait("!!document.querySelector('.job p.state-succeeded')", "the save's receipt", JOB_TIMEOUT)
    saved = sorted(os.listdir(w.folders["recordings"]))
    for name in ("speech.xlsx", "speech.zav.sqlite", "vowel.xlsx", "vowel.zav.sqlite", "breathy.xlsx"):
        if name not in saved:
            fail("the save left %r" % saved)
    w.look("acoustic-saved", "view-jobs")


def parameters(w):
    w.open_module("M02", "Parameter display", "view-parameters")
    w.choose_folder("#m02-choose", w.folders["recordings"])
    names = w.wait("(() => { const b = [...document.querySelectorAll('.m02-files button')].map((x) => x.textContent);"
                   " return b.length ? b : null; })()", "the recordings of the folder")
    if "speech.wav" not in names:
        fail("the parameter display lists %r" % names)
    w.js("[...document.querySelectorAll('.m02-files button')].find((b) => b.textContent === 'speech.wav').click(); true")
    w.wait("document.querySelectorAll('canvas.parameter-curve').length > 0 && "
           "[...document.querySelectorAll('canvas.parameter-curve')].every((c) => Number(c.dataset.points) > 0)",
           "the curves of the saved parameters", 60.0)
    w.wait("(() => { const c = document.querySelector('canvas.m02-wave'); return c && /^ready:/.test(c.dataset.wave); })()",
           "the waveform")
    w.look("parameters", "view-parameters")


def egg(w):
    w.open_module("M03", "EGG analysis", "view-egg")
    w.choose_folder("#egg-choose-folder", w.folders["egg"])
    w.choose_option("#egg-recording", "take.wav")
    facts = w.wait("(() => { const f = document.querySelector('#egg-facts'); return f && /Channel 1/.test(f.textContent) ? f.textContent : null; })()",
                   "the recording's channels")
    if "Channel 1: EGG" not in facts or "Channel 2: Audio" not in facts:
        fail("facts of the EGG recording: %r" % facts)
    w.page.click("#egg-submit")
    w.wait("!!document.querySelector('.job.egg')", "the EGG job")
    state = w.wait("(() => { const j = document.querySelector('.job.egg');"
                   " return ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                   "the EGG job to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the EGG job ended %s: %r" % (state, w.js("document.querySelector('.job.egg').textContent")))
    w.page.click(".job.egg button[data-action=view]")
    w.wait("""(() => { const i = [...document.querySelectorAll('#egg-result img.egg-figure')];
        return i.length === 3 && i.every((x) => x.complete && x.naturalWidth > 0); })()""", "the three figures", JOB_TIMEOUT)
    if w.js("document.querySelectorAll('#egg-table tbody tr').length") < 10:
        fail("the EGG data table is nearly empty")
    w.look("egg-result", "view-egg", "#egg-result")


def lpc(w):
    w.open_module("M04", "LPC spectrum", "view-lpc")
    w.choose_folder("#lpc-choose-folder", w.folders["recordings"])
    w.choose_option("#lpc-recording", "vowel.wav")
    w.wait("document.querySelector('#lpc-wave') && document.querySelector('#lpc-tier') && "
           "!/Reading the waveform/.test(document.querySelector('#lpc-source').textContent)", "the waveform and the tiers")
    # A real click on the interval "a" (0.3-1.2 s of 1.5 s) of the tier lane.
    w.js("document.querySelector('#lpc-wave').scrollIntoView({ block: 'start' }); true")
    rect = w.js("(() => { const r = document.querySelector('#lpc-wave').getBoundingClientRect(); return [r.left, r.top, r.width]; })()")
    x = rect[0] + LPC_MARGINS[0] + 0.75 / 1.5 * (rect[2] - LPC_MARGINS[0] - LPC_MARGINS[1])
    y = rect[1] + LPC_LANE_Y
    for kind, buttons in (("mousePressed", 1), ("mouseReleased", 0)):
        w.page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)
    w.wait("Number((document.querySelector('#lpc-selection-text') || { dataset: {} }).dataset.count)", "the selection")
    w.page.click("#lpc-compute")
    state = w.wait("(() => { const s = document.querySelector('#lpc-job [data-state]');"
                   " return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) ? s.dataset.state : null; })()",
                   "the LPC job to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the LPC job ended %s: %r" % (state, w.js("document.querySelector('#lpc-job').textContent")))
    w.wait("(() => { const f = document.querySelector('#lpc-figure'); return f && f.complete && f.naturalWidth > 0; })()",
           "the envelope and the figure")
    peaks = [float(v) for v in w.js("[...document.querySelector('#lpc-peaks').textContent.matchAll(/([\\d.]+) Hz/g)].map((m) => m[1])")]
    # praat's vowel has its first two formants at 700 and 1220 Hz.
    for near in (700, 1220):
        if not any(abs(p - near) < 100 for p in peaks):
            fail("no envelope peak near %d Hz in %r" % (near, peaks))
    w.look("lpc-result", "view-lpc", "#lpc-spectrum")


def lip(w):
    w.open_module("M05", "Lip analysis", "view-lip")
    w.choose_folder("#m05-folder", w.folders["video"])
    w.wait("document.querySelectorAll('#m05-video option').length === 1 || null", "the video in the list")
    w.page.click("#m05-analyse")
    w.wait("Boolean(document.querySelector('#m05-suggestion')) || Boolean(document.querySelector('#m05-failure')) || null",
           "the lip analysis", JOB_TIMEOUT)
    failure = w.js("document.querySelector('#m05-failure') && document.querySelector('#m05-failure').textContent")
    if failure:
        fail("the lip analysis failed: %r" % failure)
    summary = w.js("document.querySelector('#m05-summary').textContent")
    found = re.match(r"(\d+) frames, a face in (\d+)", summary)
    # The face is in every frame of the video.
    if not found or found.group(1) != found.group(2) or int(found.group(1)) < 60:
        fail("the lip summary: %r" % summary)
    if w.js("document.querySelectorAll('#m05-tracks [data-track=\"open\"] polyline.m05-curve').length") < 1:
        fail("no opening track drawn")
    w.wait("(() => { const r = document.querySelector('#m05-replay'); return r && r.dataset.rows === %s; })()"
           % json.dumps(found.group(1)), "the frame records of the replay", JOB_TIMEOUT)
    w.wait("(() => { const v = document.querySelector('#m05-playback-video');"
           " return !!document.querySelector('#m05-playback.err') || (v && v.readyState >= 2); })()", "the video picture", JOB_TIMEOUT)
    if w.js("!!document.querySelector('#m05-playback.err')"):
        fail("the video picture: %r" % w.js("document.querySelector('#m05-playback').textContent"))
    w.look("lip-result", "view-lip", "#m05-summary")


def klatt(w):
    w.open_module("M06", "Formant synthesis", "view-klatt")
    w.set_value("#m06-sequence", "a i", "input")
    problem = w.js("document.querySelector('#m06-sequence-problem').textContent")
    if problem:
        fail("'a i' refused: %r" % problem)
    w.set_value("#m06-duration", "1")
    w.page.click("#m06-generate")
    w.wait("document.querySelectorAll('[data-curve=\"F1\"] circle').length > 10 || null", "the generated F1", JOB_TIMEOUT)
    w.wait("!document.querySelector('#m06-busy') || null", "the generation to end", JOB_TIMEOUT)
    w.page.click("#m06-play")
    duration = w.wait("(() => { const a = document.querySelector('#m06-audio'); return a && a.readyState >= 1 ? a.duration : null; })()",
                      "the synthesis to play", JOB_TIMEOUT)
    if abs(duration - 1.0) > 0.05:
        fail("the synthesis lasts %r s" % duration)
    failure = w.js("(document.querySelector('#m06-failure') || {}).textContent || ''")
    if failure:
        fail("the synthesis failed: %r" % failure)
    w.look("klatt-played", "view-klatt")


def phonation(w):
    w.open_module("M07", "Phonation continua", "view-phonation")
    w.choose_folder("#m07-choose", w.folders["recordings"])
    for role, name in (("source", "vowel.wav"), ("target", "breathy.wav")):
        w.choose_option("#m07-" + role, name)
        w.wait("document.querySelector('#m07-wave-%s').dataset.spectrogram === 'ok' || null" % role,
               "the %s's waveform and spectrogram" % role, 60)
    w.wait("!document.querySelector('#m07-analyse').disabled || null", "both recordings registered")
    w.page.click("#m07-analyse")
    w.wait("document.querySelectorAll('#m07-contours circle').length > 0 || document.querySelector('#m07-failure') || null",
           "the analysed contours", JOB_TIMEOUT)
    w.set_value("#m07-steps", "3")
    w.page.click("#m07-generate")
    w.wait("document.querySelectorAll('#m07-fan path.m07-step').length === 3 || document.querySelector('#m07-failure') || null",
           "the continuum's F0 fan", JOB_TIMEOUT)
    failure = w.js("(document.querySelector('#m07-failure') || {}).textContent || ''")
    if failure:
        fail("the phonation continuum failed: %r" % failure)
    w.look("phonation-continuum", "view-phonation", "#m07-contours")


def pitch(w):
    w.open_module("M08", "Pitch manipulation", "view-pitch")
    w.choose_folder("#m08-choose-folder", w.folders["recordings"])
    w.choose_option("#m08-recording", "vowel.wav")
    voiced = w.wait("Number(document.querySelector('#m08-plane') && document.querySelector('#m08-plane').dataset.voiced) || null",
                    "the F0 track", JOB_TIMEOUT)
    # praat's vowel is voiced from end to end (1.5 s, frames every 10 ms).
    if voiced < 100:
        fail("only %r voiced F0 frames in the vowel" % voiced)
    lane = w.wait("(() => { const s = document.querySelector('#m08-plane').dataset.spectrogram;"
                  " return s === 'ok' || s === 'error' ? s : null; })()", "the spectrogram", JOB_TIMEOUT)
    if lane != "ok":
        fail("no spectrogram under the F0 plane")
    w.look("pitch-track", "view-pitch", "#m08-plane")
    # The whole vowel raised by a ratio of 1.5 and resynthesised, then played.
    w.set_value("#m08-transform-ratio", "1.5", "input")
    w.page.click("#m08-run-transform")
    state = w.wait("(() => { const j = document.querySelector('#m08-result-list li.m08-job');"
                   " return j && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                   "the transform to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the transform ended %s: %r" % (state, w.js("document.querySelector('#m08-results').textContent")))
    played = w.wait("(document.querySelector('#m08-edit') || { dataset: {} }).dataset.played || null", "the transformed vowel played")
    frames, rate = (int(x) for x in played.split("@"))
    if abs(frames / rate - 1.5) > 0.05:
        fail("the transformed vowel lasts %r s" % (frames / rate))
    w.look("pitch-transformed", "view-pitch", "#m08-results")


def spectrogram_audio(w):
    w.open_module("M09", "Spectrogram to audio", "view-spectrogramAudio")
    w.choose_folder("#s2w-choose-folder", w.folders["pictures"])
    w.choose_option("#s2w-picture", "speech-spectrogram.png")
    w.wait("(() => { const i = document.querySelector('#s2w-straightened'); return i && i.complete && i.naturalWidth > 0; })()",
           "the preview of the picture", 60.0)
    # The picture spans the speech's 3.6 s and praat's 0-5000 Hz.
    for field, value in (("time_end", "3.5"), ("freq_end", "5000"), ("n_iter", "8")):
        w.set_value("#s2w-" + field, value, "input")
    w.wait("!document.querySelector('#s2w-reconstruct').disabled", "Reconstruct enabled")
    w.page.click("#s2w-reconstruct")
    state = w.wait("(() => { const s = document.querySelector('#s2w-job [data-state]');"
                   " return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) ? s.dataset.state : null; })()",
                   "the reconstruction to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the reconstruction ended %s: %r" % (state, w.js("document.querySelector('#s2w-job').textContent")))
    duration = w.wait("(() => { const a = document.querySelector('#s2w-audio');"
                      " return a && a.readyState >= 1 && Number.isFinite(a.duration) ? a.duration : null; })()", "the sound in the player")
    if abs(duration - 3.5) > 0.2:
        fail("the reconstruction lasts %r s" % duration)
    w.wait("(() => { const i = document.querySelector('#s2w-comparison'); return i && i.complete && i.naturalWidth > 0; })()",
           "the reconstruction's spectrogram")
    w.look("spectrogram-audio", "view-spectrogramAudio", "#s2w-result")


def vocal(w):
    w.open_module("M10", "Vocal-tract studio", "view-vocal")
    w.wait("!!document.querySelector('#vt-tract') && !!document.querySelector('#vt-formants').dataset.f2",
           "the studio's first snapshot", 60)
    w.js("(() => { const i = document.querySelector('#vt-ipa'); i.value = 'pʰa'; return true; })()")
    w.page.click("#vt-build")
    w.wait("Number(document.querySelector('#vt-frame-count').dataset.count) > 0", "the IPA sequence")
    w.page.click("#vt-prepare")
    w.wait("!document.querySelector('#vt-play').disabled", "the prepared sequence", 60)
    w.page.click("#vt-play")
    w.wait("""(() => { const x = document.querySelector('#vt-frame-index').textContent.split(' ');
        return !document.querySelector('#vt-play').disabled && x.length === 4 && x[1] === x[3]; })()""", "the sequence played", 30)
    w.look("vocal-played", "view-vocal")


def aligner(w):
    """Reads the corpus, registers and self-tests the program's own aligner
    runtime with its model and dictionary through the component manager and
    the resources' lists, aligns the speech and checks the TextGrid saved."""
    w.open_module("M11", "Forced alignment", "view-aligner")
    status = w.wait("document.querySelector('#m11-status').textContent", "the component's state")
    # A new user's program has no runtime registered yet.
    if not status.startswith("No aligner runtime has passed its self-test"):
        fail("the aligner's state before any registration: %r" % status)
    w.js("setTimeout(() => document.querySelector('#m11-pick-corpus').click(), 0); true")
    answer_titled(w.display_name, w.folders["corpus"], catalogue_titles("mfa.directory", "mfa.corpus"))
    m11_idle(w)
    w.mouse_click("#m11-read")
    m11_idle(w)
    pairs = w.wait("(document.querySelector('#m11-pairs') || {}).textContent || ''", "the corpus", JOB_TIMEOUT)
    # The corpus holds one recording with its transcript; the note is left out.
    if pairs != "1 recording with a transcript":
        fail("the corpus read: %r (component %r)" % (pairs, status))
    left_out = w.js("[...document.querySelectorAll('#m11-left-out tbody tr')].map((r) => [...r.cells].map((c) => c.textContent))")
    if left_out != [["notes.txt", "no recording with the same name; not used"]]:
        fail("the files left out of the corpus: %r" % left_out)
    if not w.js("document.querySelector('#m11-align').disabled"):
        fail("alignment offered before any runtime was self-tested")
    w.look("aligner-corpus", "view-aligner")

    # The runtime folder that comes with the program, in the component
    # manager; its model and dictionary through the lists' import entries.
    runtime = os.path.join(w.build, "resources", "aligner", "zav-dtw")
    model = os.path.join(runtime, "models", "zav_dtw_english.zip")
    dictionary = os.path.join(runtime, "models", "zav_dtw_english.dict")
    w.mouse_click("#m11-manager")
    w.wait("!!document.querySelector('.component-manager')", "the component manager")
    m11_idle(w)
    # The path is pasted: typed key by key, a path this long raced the
    # dialog's completer on a busy machine.
    w.click_to_dialog("#m11-pick-runtime", lambda: aligner_test.answer_file(
        w.display_name, catalogue_titles("mfa.directory", "mfa.runtime"), runtime + "/"))
    m11_idle(w)
    label = w.js("document.querySelector('#m11-runtime-label').textContent")
    if label != "zav-dtw":
        fail("the runtime folder granted: %r (banner %r)" % (label, m11_banner(w)))
    for purpose, path in (("model", model), ("dictionary", dictionary)):
        m11_idle(w)
        w.wait("!document.querySelector('#m11-%s').disabled" % purpose, "the %s list" % purpose)
        w.js("(() => { const s = document.querySelector('#m11-%s'); setTimeout(() => { s.value = 'import';"
             " s.dispatchEvent(new Event('change', { bubbles: true })); }, 0); return true; })()" % purpose)
        aligner_test.answer_file(w.display_name, catalogue_titles("mfa.file", "mfa." + purpose), path)
        w.wait("(() => { const s = document.querySelector('#m11-%s'); return s.value === 'pending' &&"
               " s.options[s.selectedIndex].text.startsWith(%s); })()" % (purpose, json.dumps(os.path.basename(path))),
               "the %s waiting for its check" % purpose)
    m11_idle(w)
    w.look("aligner-component", "view-aligner", "#m11-component")
    w.mouse_click("#m11-check")
    w.wait("document.querySelector('#m11-status').classList.contains('ok') || "
           "(document.querySelector('.mfa-page').getAttribute('aria-busy') === 'false' && "
           "document.querySelector('#banner').className === 'banner' && !document.querySelector('#banner').hidden)",
           "the self-test", JOB_TIMEOUT)
    runtimes = w.js("[...document.querySelectorAll('#m11-runtimes li')].map((l) => l.textContent)")
    if len(runtimes) != 1 or "zav DTW aligner" not in runtimes[0] or "self-tested" not in runtimes[0]:
        fail("the registered runtimes %r (banner %r)" % (runtimes, m11_banner(w)))
    applied = w.js("[...document.querySelectorAll('#m11-model, #m11-dictionary')].map((s) => s.options[s.selectedIndex].text)")
    if applied != ["zav_dtw_english.zip", "zav_dtw_english.dict"]:
        fail("the resources applied after the self-test: %r" % applied)
    log(w.began, "aligner runtime self-tested")
    w.look("aligner-self-tested", "view-aligner")

    # The alignment of the corpus read before.
    w.wait("!document.querySelector('#m11-align').disabled", "Align enabled")
    w.mouse_click("#m11-align")
    state = w.wait("(() => { const s = document.querySelector('#m11-jobs .m11-state');"
                   " return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.textContent) ? s.textContent : null; })()",
                   "the alignment to end", JOB_TIMEOUT)
    if state != "succeeded":
        fail("the alignment ended %r (banner %r)" % (state, m11_banner(w)))
    w.wait("document.querySelectorAll('.m11-open').length === 1 && !document.querySelector('.m11-open').disabled",
           "the TextGrid offered")
    w.mouse_click(".m11-open")
    w.wait("!!document.querySelector('#m11-tiers')", "the tiers", JOB_TIMEOUT)
    wave = w.wait("(() => { const c = document.querySelector('#m11-wave');"
                  " return c && !['idle', 'loading'].includes(c.dataset.wave) ? c.dataset.wave : null; })()", "the waveform")
    if wave != "ready":
        fail("the waveform under the tiers is %r" % wave)
    shown = w.js("[...document.querySelectorAll('.m11-tier')].map((t) => [t.querySelector('.m11-tier-name').textContent,"
                 " [...t.querySelectorAll('.m11-interval')].map((i) => i.textContent).filter(Boolean)])")
    if [name for name, _ in shown] != ["words", "phones"] or shown[0][1] != SENTENCE.split():
        fail("the tiers shown: %r" % shown)
    w.look("aligner-result", "view-aligner", "#m11-tiers")

    # Saved into a folder of the researcher's, and read back.
    saved = os.path.join(os.path.dirname(w.folders["corpus"]), "aligned")
    os.makedirs(saved)
    w.js("setTimeout(() => document.querySelector('#m11-save').click(), 0); true")
    road.answer_output_dialog(w.display_name, saved)
    w.wait("(document.querySelector('#m11-saved') || {}).textContent || ''", "the save", JOB_TIMEOUT)
    folders = os.listdir(saved)
    if len(folders) != 1:
        fail("the save wrote %r" % folders)
    grid_path = os.path.join(saved, folders[0], "speech.TextGrid")
    if not os.path.isfile(grid_path):
        fail("no speech.TextGrid among the saved files %r" % os.listdir(os.path.join(saved, folders[0])))
    check_alignment(grid_path, os.path.join(w.folders["corpus"], "speech.wav"))
    w.look("aligner-saved", "view-aligner", "#m11-saved")


def m11_idle(w):
    """Waits until the alignment page has nothing under way."""
    w.wait("document.querySelector('.mfa-page').getAttribute('aria-busy') === 'false'", "the alignment page idle", JOB_TIMEOUT)


def m11_banner(w):
    return w.js("(() => { const b = document.querySelector('#banner'); return b && !b.hidden ? b.textContent : ''; })()")


def read_textgrid(path):
    """A long-format TextGrid: (xmin, xmax, [(tier name, [(xmin, xmax, text)])])."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head, *items = re.split(r"\n\s*item \[\d+\]:", text)
    bounds = re.findall(r"^\s*xm(?:in|ax) = (\S+)", head, re.MULTILINE)
    if len(bounds) != 2 or not items:
        fail("%s is not a TextGrid with tiers:\n%s" % (path, text[:600]))
    tiers = []
    for item in items:
        name = re.search(r'name = "((?:[^"]|"")*)"', item)
        intervals = re.findall(r'xmin = (\S+)\s+xmax = (\S+)\s+text = "((?:[^"]|"")*)"', item)
        tiers.append((name.group(1) if name else None,
                      [(float(a), float(b), label.replace('""', '"')) for a, b, label in intervals]))
    return float(bounds[0]), float(bounds[1]), tiers


def check_alignment(grid_path, wav_path):
    """The aligned TextGrid spans the recording with a words and a phones
    tier, each interval meeting the next, the transcript's words in order,
    none of them a mere instant, and every word's edges falling on phone
    edges."""
    with wave.open(wav_path) as f:
        seconds = f.getnframes() / f.getframerate()
    xmin, xmax, tiers = read_textgrid(grid_path)
    if xmin != 0 or abs(xmax - seconds) > 0.01:
        fail("the TextGrid spans %r-%r s, the recording %r s" % (xmin, xmax, seconds))
    if [name for name, _ in tiers] != ["words", "phones"]:
        fail("the TextGrid's tiers: %r" % [name for name, _ in tiers])
    for name, intervals in tiers:
        if not intervals or intervals[0][0] != xmin or intervals[-1][1] != xmax:
            fail("the %s tier does not span the recording: %r" % (name, intervals[:1] + intervals[-1:]))
        for (a0, a1, _), (b0, b1, _) in zip(intervals, intervals[1:]):
            if not a0 < a1 or a1 != b0:
                fail("the %s tier's intervals do not meet: %r then %r" % (name, (a0, a1), (b0, b1)))
    words = [w for w in tiers[0][1] if w[2].strip()]
    if [w[2] for w in words] != SENTENCE.split():
        fail("the words tier reads %r" % [w[2] for w in words])
    # No word of espeak-ng's speech is over in a few milliseconds.
    short = [w for w in words if w[1] - w[0] < MIN_WORD_SECONDS]
    if short:
        fail("words too short to be spoken: %r" % short)
    phones = tiers[1][1]
    edges = {round(t, 6) for p in phones for t in p[:2]}
    loose = [w for w in words if round(w[0], 6) not in edges or round(w[1], 6) not in edges]
    if loose or sum(1 for p in phones if p[2].strip()) < len(words):
        fail("the phones do not divide the words: loose words %r, %d phones" % (loose, len(phones)))


def annotation(w):
    w.open_module("M12", "Annotation", "view-annotation")
    w.choose_folder("#annotation-choose", w.folders["recordings"])
    names = w.wait("(() => { const b = [...document.querySelectorAll('#annotation-list button')];"
                   " return b.length ? b.map((x) => x.textContent) : null; })()", "the corpus")
    if "speech.wav" not in names:
        fail("the annotation corpus lists %r" % names)
    w.js("[...document.querySelectorAll('#annotation-list button')].find((b) => b.textContent === 'speech.wav').click(); true")
    w.wait("document.body.dataset.annotationReady", "speech.wav to open")
    w.wait("document.querySelector('#annotation-canvas') && document.querySelector('#annotation-canvas').dataset.tiers === 'words'",
           "the tier praat wrote")
    w.wait("document.querySelector('#annotation-canvas').dataset.spectrogram === 'shown'", "the spectrogram", 40.0)
    w.look("annotation", "view-annotation")


def phonology(w):
    w.open_module("M14", "Phonology induction", "view-phonology")
    w.pick_file("#m14-file", os.path.join(w.folders["tables"], "syllabary.xlsx"))
    w.wait("!!(document.querySelector('#m14-sample') || document.querySelector('#m14-failure'))", "the table's sample", JOB_TIMEOUT)
    w.wait("!document.querySelector('#m14-busy')", "the inspection", JOB_TIMEOUT)
    w.page.click("#m14-preview")
    w.wait("!!(document.querySelector('#m14-matrix') || document.querySelector('#m14-failure'))", "the preview", JOB_TIMEOUT)
    w.wait("!document.querySelector('#m14-busy')", "the preview", JOB_TIMEOUT)
    failure = w.js("(document.querySelector('#m14-failure') || {}).textContent || ''")
    if failure:
        fail("the phonology preview: %r" % failure)
    if w.js("document.querySelectorAll('#m14-matrix tbody tr').length") < 2:
        fail("the initials x finals table is empty")
    # The syllabary's own characters stand in the table: only the page's
    # texts must be English here.
    w.look("phonology-preview", "view-phonology", "#m14-counts", own_text="#m14-matrix, #m14-sample")


def recording(w):
    w.open_module("M16", "Recording projects", "view-recording")
    w.wait("!!document.querySelector('#rec-device option')", "the sound devices", 60)
    # A new project goes into an empty folder the researcher made for it.
    project = os.path.join(w.folders["recordings"], "session")
    os.makedirs(project)
    w.js("setTimeout(() => document.querySelector('#rec-new').click(), 0); true")
    answer_titled(w.display_name, project, catalogue_titles("recording.newFolder"))
    w.wait("document.querySelector('#rec-project').dataset.revision === '1'", "the new project")
    w.page.click("#rec-record")
    w.wait("(() => { const c = document.querySelector('#rec-captured'); return c && parseFloat(c.textContent) >= 2; })()",
           "two seconds captured", 30)
    w.page.click("#rec-stop")
    w.wait("document.querySelectorAll('.rec-take').length === 1 && !!document.querySelector('#rec-wave')", "the take")
    # The sound devices are listed by their own names.
    w.look("recording-take", "view-recording", own_text="#rec-device, #rec-output")


def papers_library(w):
    w.open_module("M18", "Paper library", "view-papers")
    w.js("setTimeout(() => document.querySelector('#papers-choose-library').click(), 0); true")
    answer_titled(w.display_name, w.folders["papers"], catalogue_titles("papers.library"))
    w.wait("document.querySelectorAll('#papers-tree [data-doc]').length === 1", "the library's PDF")
    w.page.click("[data-read-local]")
    w.wait("document.querySelectorAll('#papers-text-layer span').length >= 2", "the PDF's page with its text lines", JOB_TIMEOUT)
    lines = w.js("[...document.querySelectorAll('#papers-text-layer span')].map((s) => s.textContent).join(' ')")
    if "Formant frequencies of vowels" not in lines:
        fail("the page read shows %r" % lines)
    # The researcher's own papers may be in any language.
    w.look("papers-reader", "view-papers", own_text="#papers-text-layer")


def catalogue_titles(key, purpose=None):
    """A dialog's title in every locale: the text of `key`, or with a
    purpose, the text of `key` around the purpose's name."""
    with open(road.CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    if purpose is None:
        return set(rows[key])
    return {title.replace("{purpose}", name) for title, name in zip(rows[key], rows[purpose])}


def answer_titled(display_name, path, titles):
    """The folder dialog of another purpose than recordings."""
    recordings = road.dialog_titles
    road.dialog_titles = lambda: titles
    try:
        road.answer_folder_dialog(display_name, path)
    finally:
        road.dialog_titles = recordings


STEPS = {"M01": acoustic, "M02": parameters, "M03": egg, "M04": lpc, "M05": lip, "M06": klatt, "M07": phonation,
         "M08": pitch, "M09": spectrogram_audio, "M10": vocal, "M11": aligner, "M12": annotation, "M14": phonology,
         "M16": recording, "M18": papers_library}


def discard_on_close(display_name):
    """Answers the question about unsaved work with its first button, "Close
    and discard edits" (the default is to keep the window)."""
    titles = catalogue_titles("close.unsavedTitle")
    d = road.xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        box = road.window_named(d, titles)
        while box is None:
            if time.monotonic() > deadline:
                fail("closing did not ask about the unsaved work")
            time.sleep(0.1)
            box = road.window_named(d, titles)
        time.sleep(0.3)
        for _ in range(road.DIALOG_ACCEPT_TRIES):
            box.set_input_focus(road.X.RevertToParent, road.X.CurrentTime)
            d.sync()
            time.sleep(0.2)
            road.press(d, road.XK.string_to_keysym("Tab"), ("Shift_L",))
            road.press(d, road.XK.string_to_keysym("space"))
            time.sleep(0.5)
            if road.window_named(d, titles) is None:
                return
        fail("the question about unsaved work stayed open")
    finally:
        d.close()


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "walk")
    os.makedirs(artifacts, exist_ok=True)
    for old in os.listdir(artifacts):
        if old.endswith(".png"):
            os.remove(os.path.join(artifacts, old))
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    if not os.path.isfile(os.path.join(build, "resources", "aligner", "zav-dtw", "env", "bin", "zav-dtw-align")):
        fail("the aligner runtime is not assembled (build/resources/aligner/zav-dtw: the zav_program target)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    # Lower-case letters, digits and hyphens: a path the dialog gets typed.
    temp = tempfile.mkdtemp(prefix="zav-walk-", dir="/tmp")
    shell = None
    try:
        folders = make_inputs(temp)
        log(began, "inputs made")
        # The aligner's components in a folder of the walk's own: a checkout
        # where the program ran has its development folder registered already.
        shell, lines, page = road.start_window(build, temp, display_name, artifacts,
                                               {"ZAV_SOUND_DEVICES": "synthetic",
                                                "ZAV_M11_COMPONENT_ROOT": os.path.join(temp, "components")})
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        w = Walk(page, build, display_name, folders, artifacts, began)
        listed = w.js("[...document.querySelectorAll('#module-nav [id^=tab-M]')].map((b) => b.id.slice(4))")
        unknown = [code for code in listed if code not in STEPS]
        if unknown:
            fail("the window lists modules this walk does not know: %r" % unknown)
        for code in listed:
            STEPS[code](w)
        # Back to the first module: its result is still there, with no
        # banner of the last module over it.
        w.open_module("M01", "Acoustic analysis", "view-files")
        w.page.click("nav button[data-view=result]")
        w.wait("(() => { const c = document.querySelector('#chart'); return c && c.dataset.range; })()", "the result kept")
        w.look("acoustic-again", "view-result")
        w.open_module("M04", "LPC spectrum", "view-lpc")
        w.wait("!!document.querySelector('#lpc-spectrum') && /vowel\\.wav/.test(document.querySelector('#view-lpc').innerText)",
               "the LPC result kept")
        w.look("lpc-again", "view-lpc", "#lpc-spectrum")
        # The walk leaves results unsaved: closing asks first, and the
        # researcher closes anyway.
        page.tools.ws.close()
        wt.close_like_a_user(display_name, road.WINDOW_TITLE)
        discard_on_close(display_name)
        try:
            status = shell.wait(road.EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        if status != 0:
            fail("exit status %d:\n%s" % (status, "\n".join(lines.snapshot()[-30:])))
        log(began, "walked through %d modules" % len(listed))
        print("walk window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

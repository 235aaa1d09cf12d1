#!/usr/bin/python3
"""The page inside the real desktop window, end to end under Xvfb.

usage: window_road_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb on a free fixed display number, then `zav` without arguments
(the real window on frontend/dist, its own local service and worker) with a
fresh home, and drives the page over the window's DevTools port as a user
would: chooses the recordings folder (the folder dialog is answered by
typing the path into it through the XTEST extension), waits for the listing
with durations read from the files, analyses two short WAVs with the default
settings and a.wav segmented by its TextGrid's tier (the page submits the
segmentation after the analysis, with the analysis as its parent), follows
both batches to `succeeded`, opens the result view of a.wav before
anything is saved and checks what it draws (the F0 plot with points, the
parameter table with the F0 rows), then saves each beside the recordings
after the list of what the save writes (the `a.xlsx` + `a.zav.sqlite`
pairs, then each interval's WAV and parameter pair in the folder `a`,
checked on disk), then closes the window and expects every process to end. Screenshots of each view go to ARTIFACTS_DIR (default
BUILD_DIR/artifacts/window-road). Fails loudly when Xvfb or sox cannot run.
"""
import base64
import fcntl
import filecmp
import json
import re
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import wave
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))

import Xlib.error  # noqa: E402
from Xlib import X, XK, display as xdisplay  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

import window_test as wt  # noqa: E402  (Xvfb, DevTools, Lines, process helpers)

WINDOW_TITLE = "Corvane 3.0"
CATALOGUE = os.path.join(SOURCE, "desktop", "src", "zav_desktop", "native_messages.json")
START_TIMEOUT = 60.0
STEP_TIMEOUT = 20.0
ANALYSIS_TIMEOUT = 90.0
EXIT_TIMEOUT = 30.0
DIALOG_ACCEPT_TRIES = 3
F0_HZ = 120.0
F0_TOLERANCE = 0.05
FRAME_STEP_S = 0.005
README_SCALE = 0.6
TIER = "words"
# What "save beside recordings" writes for the segmentation of a.wav by its
# tier: each interval's recording and the parameter pair of its rows, named
# by recording, tier, label, interval and number.
SEGMENT_STEMS = ("a_words_one_0.000_1.000_0001", "a_words_two_1.000_2.000_0002")
SEGMENT_FILES = {stem + ending for stem in SEGMENT_STEMS for ending in (".wav", ".xlsx", ".zav.sqlite")}
SEGMENT_FRAMES = 16000  # each interval is 1 s of the 16 kHz recording
# Shown in the page while it works; the environment variables that could
# make Qt use a desktop's own file dialog instead of its widget dialog.
DESKTOP_VARIABLES = ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME", "GNOME_DESKTOP_SESSION_ID",
                     "KDE_FULL_SESSION", "WAYLAND_DISPLAY")

fail = wt.fail


def log(began, text):
    print("%6.1f s  %s" % (time.monotonic() - began, text), flush=True)


def dialog_titles():
    """The folder dialog's title in every locale of the catalogue."""
    with open(CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    return {title.replace("{purpose}", purpose) for title, purpose in zip(rows["files.directory"], rows["files.audio"])}


def window_named(d, titles):
    net_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    for window in d.screen().root.query_tree().children:
        # A window listed may be gone by the time it is asked (a dialog
        # closing): it is no longer the one looked for.
        try:
            if window.get_attributes().map_state != X.IsViewable:
                continue
            prop = window.get_full_property(net_name, utf8)
            name = prop.value.decode() if prop else (window.get_wm_name() or "")
        except (Xlib.error.BadWindow, Xlib.error.BadDrawable):
            continue
        if name in titles:
            return window
    return None


def press(d, keysym, modifiers=()):
    codes = [d.keysym_to_keycode(XK.string_to_keysym(m)) for m in modifiers]
    code = d.keysym_to_keycode(keysym)
    if code == 0:
        fail("no key for keysym %r" % keysym)
    for c in codes:
        xtest.fake_input(d, X.KeyPress, c)
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    for c in reversed(codes):
        xtest.fake_input(d, X.KeyRelease, c)
    d.sync()


KEY_NAMES = {"/": "slash", "-": "minus", "_": "underscore", ".": "period", " ": "space"}


def type_text(d, text):
    for ch in text:
        keysym = XK.string_to_keysym(KEY_NAMES.get(ch, ch))
        if keysym == 0:
            fail("cannot type %r" % ch)
        code = d.keysym_to_keycode(keysym)
        shifted = d.keycode_to_keysym(code, 0) != keysym
        press(d, keysym, ("Shift_L",) if shifted else ())


def catalogue_texts(key):
    """A catalogue text in every locale."""
    with open(CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    return set(rows[key])


def answer_question(display_name, titles, keysym):
    """Waits for a question box titled one of `titles`, focuses it and
    presses the key (a button's mnemonic such as "y") until it closes."""
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + STEP_TIMEOUT
        box = window_named(d, titles)
        while box is None:
            if time.monotonic() > deadline:
                fail("no question titled one of %r" % sorted(titles))
            time.sleep(0.1)
            box = window_named(d, titles)
        time.sleep(0.3)
        for _ in range(DIALOG_ACCEPT_TRIES):
            box.set_input_focus(X.RevertToParent, X.CurrentTime)
            d.sync()
            time.sleep(0.2)
            press(d, XK.string_to_keysym(keysym))
            time.sleep(0.4)
            if window_named(d, titles) is None:
                return
        fail("the question stayed open after %r" % keysym)
    finally:
        d.close()


def answer_output_dialog(display_name, path):
    """The folder dialog of an output grant, titled for results folders."""
    global dialog_titles
    with open(CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    titles = {title.replace("{purpose}", purpose) for title, purpose in zip(rows["files.directory"], rows["files.results"])}
    audio_titles = dialog_titles
    dialog_titles = lambda: titles
    try:
        answer_folder_dialog(display_name, path)
    finally:
        dialog_titles = audio_titles


def answer_folder_dialog(display_name, path):
    """Waits for the folder dialog, types the folder's path into it and
    presses Enter until it closes (Enter may first close the completer)."""
    titles = dialog_titles()
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + STEP_TIMEOUT
        dialog = window_named(d, titles)
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no folder dialog titled one of %r" % sorted(titles))
            time.sleep(0.1)
            dialog = window_named(d, titles)
        time.sleep(0.5)  # let the dialog settle its own focus
        dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        press(d, XK.string_to_keysym("a"), ("Control_L",))
        type_text(d, path.rstrip("/") + "/")
        for _ in range(DIALOG_ACCEPT_TRIES):
            time.sleep(0.4)
            press(d, XK.string_to_keysym("Return"))
            time.sleep(0.6)
            if window_named(d, titles) is None:
                return
        fail("the folder dialog stayed open after typing %r" % path)
    finally:
        d.close()


def close_window(page, shell, lines, display_name):
    """Closes the page's DevTools connection and the window as a user would;
    fails unless the program then ends with status 0 in time."""
    page.tools.ws.close()
    wt.close_like_a_user(display_name, WINDOW_TITLE)
    try:
        status = shell.wait(EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
    if status != 0:
        fail("exit status %d:\n%s" % (status, "\n".join(lines.snapshot()[-30:])))


def end_window_test(shell, xvfb, temp):
    """Ends what a window test started, whether it passed or not: the
    program (killed if it still runs), the X server and the test's folder."""
    if shell is not None and shell.poll() is None:
        shell.send_signal(signal.SIGKILL)
        shell.wait()
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(temp, ignore_errors=True)


def validated_runtime(build):
    """The variables naming the Linux runtime that the program's own command
    validated for this build, shared by the tests of the build tree
    (scripts/test-validated-runtime.sh validates once and reuses it while the
    program is unchanged), as a host hands them to the desktop."""
    folder = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "test-validated-runtime.sh"),
                             os.path.join(build, "zav"), os.path.join(build, "test-validated")],
                            check=True, stdout=subprocess.PIPE, timeout=600, text=True).stdout.strip()
    return {"ZAV_LINUX_RUNTIME_PROFILE": os.path.join(folder, "profile.json"),
            "ZAV_LINUX_VALIDATION_RECEIPT": os.path.join(folder, "receipt.json")}


def ensure_computation_module(build):
    """Makes sure frontend/dist carries the in-browser computation host that
    the test wasm_node built last (ZAV_WASM_DIST, or BUILD_DIR/wasm/dist):
    when dist holds none, or an older one, the front end is built again with
    that tree. Window tests running side by side take turns (a lock file)."""
    dist = os.path.join(SOURCE, "frontend", "dist")
    tree = os.environ.get("ZAV_WASM_DIST") or os.path.join(build, "wasm", "dist")
    names = ("zav_browser.wasm", "zav_browser.js", "zav_praat.wasm", "zav_praat.js")
    os.makedirs(dist, exist_ok=True)
    with open(os.path.join(build, "frontend-wasm.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(tree, "zav_browser.wasm")):
            if os.path.isfile(os.path.join(dist, "wasm", "zav_browser.wasm")):
                return
            fail("no in-browser host: %s is missing (make wasm, or ctest -R wasm_node)" % tree)
        if all(os.path.isfile(os.path.join(dist, "wasm", n))
               and filecmp.cmp(os.path.join(dist, "wasm", n), os.path.join(tree, n), shallow=False) for n in names):
            return
        subprocess.run(["node", os.path.join(SOURCE, "frontend", "build.mjs"),
                        "--catalogue", CATALOGUE,
                        "--settings", os.path.join(build, "frontend", "settings_table.json"),
                        "--out", dist, "--wasm", tree], check=True)


def turn_on_computation(page):
    """Ticks "Compute in this window" and waits for the module to load."""
    page.click("#compute-here")
    status = page.wait("(() => { const s = document.querySelector('#compute-status').textContent;"
                       " return /loaded|unavailable/.test(s) ? s : null; })()", "the module's status", 60)
    if "Computation module loaded" not in status:
        fail("the module did not load: %r" % status)
    return status


def start_window(build, temp, display_name, artifacts, extra_env=None, wait_service=True, own_runtime=False,
                 seed=None):
    """Starts the program's desktop window on `display_name` with private
    XDG folders under `temp` and its page open to DevTools; waits for the
    local service (unless told not to) and the debugging port. The desktop
    is handed the build's shared validated runtime, or with `own_runtime`
    validates one in its own data folder as on a user's first start.
    `seed`, when given, is called with the environment once the XDG
    folders exist and before the program starts.
    Returns (shell, lines, page); a start that fails leaves no process
    behind."""
    port = wt.free_port()
    env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
    if not own_runtime:
        env.update(validated_runtime(build))
    for name in ("XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"):
        path = os.path.join(temp, name.lower())
        os.makedirs(path, mode=0o700)
        env[name] = path
    env.update({"DISPLAY": display_name, "QT_QPA_PLATFORM": "xcb", "QTWEBENGINE_DISABLE_SANDBOX": "1",
                "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % port, "LANG": "en_US.UTF-8",
                "LANGUAGE": "en"})
    env.update(extra_env or {})
    if seed is not None:
        seed(env)
    shell = subprocess.Popen([os.path.join(build, "zav")], env=env, cwd=temp, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        lines = wt.Lines(shell.stderr)
        if wait_service:
            lines.wait_for("desktop_service_ready url=http://127.0.0.1:", START_TIMEOUT)
        lines.wait_for("DevTools listening on", START_TIMEOUT)
        return shell, lines, Page(wt.DevTools(port), artifacts)
    except BaseException:
        shell.kill()
        shell.wait()
        raise


def make_recordings(folder):
    if shutil.which("sox") is None:
        fail("sox is not installed (scripts/install-deps.sh installs it)")
    os.makedirs(folder)
    for name, seconds in (("a.wav", "2"), ("b.wav", "1.5")):
        subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", os.path.join(folder, name),
                        "synth", seconds, "sawtooth", str(F0_HZ)], check=True)
    with open(os.path.join(folder, "a.TextGrid"), "w", encoding="utf-8") as f:
        f.write('File type = "ooTextFile"\nObject class = "TextGrid"\n\nxmin = 0\nxmax = 2\ntiers? <exists>\n'
                'size = 1\nitem []:\n    item [1]:\n        class = "IntervalTier"\n        name = "words"\n'
                '        xmin = 0\n        xmax = 2\n        intervals: size = 2\n'
                '        intervals [1]:\n            xmin = 0\n            xmax = 1\n            text = "one"\n'
                '        intervals [2]:\n            xmin = 1\n            xmax = 2\n            text = "two"\n')


class Page:
    def __init__(self, tools, artifacts):
        self.tools = tools
        self.artifacts = artifacts
        tools.call("Runtime.enable")  # page exceptions arrive as events

    def js(self, expression):
        return self.tools.evaluate(expression)

    def wait(self, expression, what, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            value = self.js(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                banner = self.js("(document.querySelector('#banner:not([hidden])') || {}).textContent || ''")
                view = self.js("(document.querySelector('.view:not([hidden])') || {}).id || ''")
                errors = [e["params"]["exceptionDetails"].get("exception", {}).get("description", "")
                          for e in self.tools.events if e.get("method") == "Runtime.exceptionThrown"]
                fail("timed out waiting for %s (view %r, banner %r, page errors %r)" % (what, view, banner, errors))
            time.sleep(0.1)

    def click(self, selector):
        if not self.js("(() => { const el = document.querySelector(%s); if (!el) return false; el.click(); return true; })()"
                       % json.dumps(selector)):
            fail("nothing to click at %s" % selector)

    def shot(self, name, scale=1.0):
        params = {"format": "png"}
        if scale != 1.0:
            size = self.js("[window.innerWidth, window.innerHeight]")
            params["clip"] = {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": scale}
        data = self.tools.call("Page.captureScreenshot", **params)["data"]
        path = os.path.join(self.artifacts, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path


def check_saved_pair(folder, stem):
    with open(os.path.join(folder, stem + ".xlsx"), "rb") as f:
        if f.read(4) != b"PK\x03\x04":
            fail(stem + ".xlsx is not a workbook")
    # The workbook names the settings it was made with (the default F0 range).
    with zipfile.ZipFile(os.path.join(folder, stem + ".xlsx")) as package:
        custom = package.read("docProps/custom.xml").decode("utf-8") if "docProps/custom.xml" in package.namelist() else ""
    for fact in (r'name="min_f0"><vt:lpwstr>30(\.0)?<', r'name="max_f0"><vt:lpwstr>800(\.0)?<',
                 r'name="channel_used"><vt:lpwstr>mono<', r'name="core_version"><vt:lpwstr>[^<]+<'):
        if not re.search(fact, custom):
            fail("%s.xlsx does not record %s: %r" % (stem, fact, custom[:400]))
    path = os.path.join(folder, stem + ".zav.sqlite")
    with open(path, "rb") as f:
        if f.read(16) != b"SQLite format 3\x00":
            fail(stem + ".zav.sqlite is not an SQLite file")
    with sqlite3.connect("file:%s?mode=ro&immutable=1" % path, uri=True) as db:
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    if not tables:
        fail(stem + ".zav.sqlite holds no table")


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "window-road")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    log(began, "Xvfb on " + display_name)
    # Lower-case letters, digits and hyphens: a path the dialog gets typed.
    temp = tempfile.mkdtemp(prefix="zav-road-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        make_recordings(recordings)
        inputs = set(os.listdir(recordings))
        started = time.time()
        shell, lines, page = start_window(build, temp, display_name, artifacts, own_runtime=True)
        page.wait("document.querySelector('.app-shell') && document.fonts.status === 'loaded' && !!window.qt",
                  "the page", START_TIMEOUT)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object")
        if page.js("location.href") != "cvnapp://app/index.html":
            fail("unexpected page address %r" % page.js("location.href"))
        timing = page.js("""(() => {
            const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
            const ready = performance.getEntriesByName('zav-interactive')[0];
            return {origin: performance.timeOrigin, paint: paint ? paint.startTime : null,
                    interactive: ready ? ready.startTime : null};
        })()""")
        if timing["interactive"] is None:
            fail("the page never marked itself interactive")
        log(began, "window up: first paint %.2f s, interactive %.2f s after the process start" % (
            (timing["origin"] + (timing["paint"] or 0)) / 1000 - started,
            (timing["origin"] + timing["interactive"]) / 1000 - started))

        # The folder: the page asks the window's folder dialog, answered by typing.
        # The dialog is modal on the window's thread, and DevTools answers
        # nothing while it is open: the click is queued, not awaited.
        page.js("setTimeout(() => document.querySelector('#choose-folder').click(), 0); true")
        answer_folder_dialog(display_name, recordings)
        page.wait("document.querySelectorAll('#filerows .filerow').length === 2", "the listing of two recordings")
        # name, duration, rate, channels, size, kind, TextGrid of each row
        rows = page.wait("""(() => {
            const rows = [...document.querySelectorAll('#filerows .filerow')]
                .map((r) => [...r.children].slice(1, 8).map((c) => c.textContent));
            return rows.every((r) => / s$/.test(r[1])) ? rows : null;
        })()""", "durations read from the files")
        by_name = {r[0]: r for r in rows}
        if by_name.get("a.wav", [])[1:4] != ["2.00 s", "16000 Hz", "1"] or by_name["a.wav"][6] != "a.TextGrid":
            fail("row of a.wav: %r" % rows)
        if by_name.get("b.wav", [])[1:4] != ["1.50 s", "16000 Hz", "1"] or by_name["b.wav"][6] != "":
            fail("row of b.wav: %r" % rows)
        log(began, "listed: %r" % rows)
        page.shot("recordings.png")

        # Analyse both with the default settings.
        page.js("""document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => { if (!b.checked) b.click(); }); true""")
        page.click("nav button[data-view=settings]")
        page.wait("!!document.querySelector('#submit')", "the settings view")
        # Segment a.wav by the tier of its TextGrid once the analysis has ended.
        page.wait("!!document.querySelector('#tier option[value=%s]')" % json.dumps(TIER), "the TextGrid's tier")
        page.js("(() => { const s = document.querySelector('#tier'); s.value = %s; s.dispatchEvent(new Event('change'));"
                " return true; })()" % json.dumps(TIER))
        page.click("#submit")
        page.wait("!!document.querySelector('.job')", "the batch in the job list")
        ended = """(() => { const j = document.querySelector('.job[data-batch=' + JSON.stringify(%s) + ']');
            return j && ['succeeded', 'partial', 'failed', 'cancelled'].includes(j.dataset.state) ? j.dataset.state : null; })()"""
        analysis = page.js("document.querySelector('.job').dataset.batch")
        state = page.wait(ended % json.dumps(analysis), "the analysis to end", ANALYSIS_TIMEOUT)
        if state != "succeeded":
            fail("the batch ended %s: %s" % (state, page.js("document.querySelector('.job').textContent")))
        log(began, "analysis succeeded")
        # The page submits the segmentation (with the analysis as its parent) after the analysis.
        segments = page.wait("(() => { const j = [...document.querySelectorAll('.job')].find((x) => x.dataset.batch !== %s);"
                             " return j ? j.dataset.batch : null; })()" % json.dumps(analysis),
                             "the segmentation batch", ANALYSIS_TIMEOUT)
        state = page.wait(ended % json.dumps(segments), "the segmentation to end", ANALYSIS_TIMEOUT)
        if state != "succeeded":
            fail("the segmentation ended %s: %s" % (state, page.js("document.querySelector('.job').textContent")))
        log(began, "segmentation by the tier %r succeeded" % TIER)

        # The result view of a.wav, before anything is saved: the F0 plot with
        # points and the table, read where the local store keeps the result.
        if set(os.listdir(recordings)) != inputs:
            fail("files appeared beside the recordings before any save: %r" % sorted(os.listdir(recordings)))
        page.js("""[...document.querySelectorAll('.job[data-batch=' + JSON.stringify(%s) + '] tr')]
                   .find((r) => r.cells[0].textContent === 'a.wav').querySelector('[data-action=view]').click(); true"""
                % json.dumps(analysis))
        outcome = page.wait("""(() => {
            const chart = document.querySelector('#chart');
            if (chart && chart.dataset.range && document.querySelectorAll('#param-table tr').length > 1) return 'drawn';
            const problem = document.querySelector('#view-result .problems');
            return problem ? 'message: ' + problem.textContent : null;
        })()""", "the result view", STEP_TIMEOUT * 3)
        page.shot("result.png")
        if outcome != "drawn":
            fail("the result view of a.wav shows no result: " + outcome)
        table = page.js("""[...document.querySelectorAll('#param-table tr')].map((r) => [...r.cells].map((c) => c.textContent))""")
        praat = next((r for r in table[1:] if r[0] == "F0 - Praat"), None)
        if praat is None:
            fail("no Praat F0 row in the result table: %r" % table[:4])
        count, mean = int(praat[2]), float(praat[3])
        # 2 s on a 5 ms grid; the voiced frames of a steady 120 Hz sawtooth.
        if not (0 < count <= 2.0 / FRAME_STEP_S + 1) or abs(mean - F0_HZ) > F0_HZ * F0_TOLERANCE:
            fail("Praat F0 row: %r" % praat)
        inked = page.js("""(() => {
            const c = document.querySelector('#chart');
            const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;  // pixels of the first series' colour (#1f6fb2)
            for (let i = 0; i < data.length; i += 4) {
                if (Math.abs(data[i] - 0x1f) < 24 && Math.abs(data[i + 1] - 0x6f) < 24 && Math.abs(data[i + 2] - 0xb2) < 24) n++;
            }
            return n;
        })()""")
        if inked < 50:
            fail("the F0 plot drew no line (%d pixels of its colour)" % inked)
        log(began, "result view: Praat F0 mean %.1f Hz over %d frames, %d line pixels" % (mean, count, inked))

        # The language switch reaches the window (its locale is saved) and the
        # page speaks English; this view, scaled down, is the README's picture.
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.wait("document.querySelector('#title').textContent === 'Acoustic analysis' && "
                  "document.querySelector('#param-table th').textContent === 'Parameter'", "the English page")
        saved = [os.path.join(d, f) for d, _, names in os.walk(os.path.join(temp, "xdg_data_home")) for f in names
                 if f == "language.json"]
        if len(saved) != 1 or json.load(open(saved[0], encoding="utf-8")).get("locale") != "en":
            fail("the window did not keep the language: %r" % saved)
        time.sleep(0.5)  # the redraw after the switch
        page.shot("result-en.png")
        page.shot("readme-window.png", scale=README_SCALE)
        log(began, "English page, the window's language saved")

        if set(os.listdir(recordings)) != inputs:
            fail("viewing the result wrote beside the recordings: %r" % sorted(os.listdir(recordings)))

        # Save beside the recordings: the pairs appear, nothing else.
        # Each save first lists what it will write; nothing is written until
        # that list is confirmed.
        def save(batch):
            card = ".job[data-batch=%s]" % json.dumps(batch)
            before = set(os.listdir(recordings))
            page.click(card + " [data-action=save]")
            page.wait("!!document.querySelector(%s)" % json.dumps(card + " .save-plan [data-action=confirm-save]"),
                      "the list of what the save writes")
            planned = page.js("[...document.querySelectorAll(%s)].map((li) => li.textContent)"
                              % json.dumps(card + " .save-plan li"))
            if set(os.listdir(recordings)) != before:
                fail("files appeared before the save was confirmed")
            page.click(card + " .save-plan [data-action=confirm-save]")
            receipt = page.wait("(() => { const p = document.querySelector('.job[data-batch=' + JSON.stringify(%s) + ']"
                                " p.state-succeeded'); return p ? p.textContent : null; })()" % json.dumps(batch),
                                "the save's receipt")
            return receipt, planned
        page.click("nav button[data-view=jobs]")
        receipt, planned = save(analysis)
        if set(planned) != {"a.xlsx", "a.zav.sqlite", "b.xlsx", "b.zav.sqlite"}:
            fail("the analysis's save listed %r" % planned)
        wanted = inputs | {"a.xlsx", "a.zav.sqlite", "b.xlsx", "b.zav.sqlite"}
        found = set(os.listdir(recordings))
        if found != wanted:
            fail("files beside the recordings: %r, wanted %r" % (sorted(found), sorted(wanted)))
        for stem in ("a", "b"):
            check_saved_pair(recordings, stem)
        log(began, "saved: " + receipt)
        receipt, planned = save(segments)
        added = sorted(set(os.listdir(recordings)) - wanted)
        log(began, "segments saved: %s %r" % (receipt, added))
        # One folder per recording, named after it, holds its segments.
        folder = os.path.join(recordings, "a")
        if added != ["a"] or set(os.listdir(folder)) != SEGMENT_FILES:
            fail("the segmentation's files: %r and %r, wanted a/ with %r" % (
                added, sorted(os.listdir(folder)) if os.path.isdir(folder) else None, sorted(SEGMENT_FILES)))
        if set(planned) != {"a/" + name for name in SEGMENT_FILES}:
            fail("the segmentation's save listed %r" % planned)
        for stem in SEGMENT_STEMS:
            check_saved_pair(folder, stem)
            with wave.open(os.path.join(folder, stem + ".wav"), "rb") as w:
                if (w.getframerate(), w.getnchannels(), w.getnframes()) != (16000, 1, SEGMENT_FRAMES):
                    fail("%s.wav: %d Hz, %d channels, %d frames" % (stem, w.getframerate(), w.getnchannels(),
                                                                     w.getnframes()))
        page.shot("jobs.png")

        # Closing: nothing is unsaved, so the window closes and its services end.
        service = [p for p in wt.children(shell.pid) if "--local-service" in open("/proc/%d/cmdline" % p).read()]
        workers = [w for p in service for w in wt.children(p)]
        page.tools.ws.close()
        wt.close_like_a_user(display_name, WINDOW_TITLE)
        try:
            status = shell.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        lines.thread.join()
        if status != 0:
            fail("exit status %d:\n%s" % (status, "\n".join(lines.snapshot()[-30:])))
        for pid in service + workers:
            if wt.alive(pid):
                fail("process %d outlived the window" % pid)
        log(began, "window closed; screenshots in " + artifacts)
        print("window road test passed")
    finally:
        if shell is not None and shell.poll() is None:
            shell.send_signal(signal.SIGKILL)
            shell.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()

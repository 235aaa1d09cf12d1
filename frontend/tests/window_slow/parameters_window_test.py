#!/usr/bin/python3
"""The parameter display (M02) inside the real desktop window, end to end
under Xvfb.

usage: parameters_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts `zav` (the window, its local service and worker) with a fresh home,
as window_road_test.py does, on a folder holding one synthetic vowel
(`vowel.wav`, 1.5 s of a 120 Hz sawtooth made with sox). First the acoustic
analysis (M01) analyses it with the default settings and saves its
parameter pair beside it (`vowel.xlsx`, `vowel.zav.sqlite`). Then the
parameter display: its own folder dialog, exactly one recording button in
`.m02-files`, a click on it opens the saved bundle through the "parameters"
task; the default groups draw one `.parameter-curve` per parameter that
the bundle holds, and the Praat F0 curve's count and mean equal what the
bundle's `params` table holds (the mean within 2 Hz of 120). Zooming in
asks for a new window: the range and the count shrink. Above the curves
the recording's waveform, then its spectrogram of the zoomed range in its
place, then both. A group added and
filled from its list draws one curve more, and the groups and switches
are kept in the window's page settings file, and so is the recordings list's width once
its divider is dragged. Screenshots go to ARTIFACTS_DIR (default
BUILD_DIR/artifacts/parameters-window).
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402  (folder dialog, Page, window start and end)

wt = road.wt
fail = road.fail
log = road.log

RECORDING = "vowel.wav"
F0_HZ = 120.0
F0_TOLERANCE_HZ = 2.0
ANALYSIS_TIMEOUT = 120.0
# The default groups' parameters as the bundle stores them.
DEFAULT_COLUMNS = ("F0 - Praat", "F0 - REAPER", "Intensity")


def make_recording(folder):
    if shutil.which("sox") is None:
        fail("sox is not installed (scripts/install-deps.sh installs it)")
    os.makedirs(folder)
    subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", os.path.join(folder, RECORDING),
                    "synth", "1.5", "sawtooth", str(F0_HZ), "vol", "0.5"], check=True)


def bundle_facts(path):
    """The columns of the bundle's frame table, and count and mean of its Praat F0."""
    with sqlite3.connect("file:%s?mode=ro&immutable=1" % path, uri=True) as db:
        columns = [r[1] for r in db.execute("PRAGMA table_info(params)")]
        count, mean = db.execute('SELECT count("F0 - Praat"), avg("F0 - Praat") FROM params '
                                 'WHERE typeof("F0 - Praat") = \'real\'').fetchone()
    return columns, count, mean


def analyse_and_save(page, recordings):
    """M01: the folder, the default analysis and the save beside the recording."""
    page.js("setTimeout(() => document.querySelector('#choose-folder').click(), 0); true")
    road.answer_folder_dialog(page.display_name, recordings)
    page.wait("document.querySelectorAll('#filerows .filerow').length === 1", "the listing of the recording")
    page.js("document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => { if (!b.checked) b.click(); }); true")
    page.click("nav button[data-view=settings]")
    page.wait("!!document.querySelector('#submit')", "the settings view")
    page.click("#submit")
    page.wait("!!document.querySelector('.job')", "the batch in the job list")
    state = page.wait("(() => { const j = document.querySelector('.job');"
                      " return j && ['succeeded', 'partial', 'failed', 'cancelled'].includes(j.dataset.state) ? j.dataset.state : null; })()",
                      "the analysis to end", ANALYSIS_TIMEOUT)
    if state != "succeeded":
        fail("the analysis ended %s: %s" % (state, page.js("document.querySelector('.job').textContent")))
    page.click("nav button[data-view=jobs]")
    page.click(".job [data-action=save]")
    page.wait("!!document.querySelector('.job .save-plan [data-action=confirm-save]')", "the list of what the save writes")
    page.click(".job .save-plan [data-action=confirm-save]")
    page.wait("!!document.querySelector('.job p.state-succeeded')", "the save's receipt")
    saved = sorted(os.listdir(recordings))
    if saved != ["vowel.wav", "vowel.xlsx", "vowel.zav.sqlite"]:
        fail("beside the recording after the save: %r" % saved)


def curve(page, column):
    """Count and mean texts and the mean number of one curve, and its drawn points."""
    return page.js("""(() => { const row = document.querySelector('.m02-curve[data-column=' + JSON.stringify(%s) + ']');
        if (!row) return null; const c = row.querySelector('canvas.parameter-curve');
        return { count: row.querySelector('[data-stat=count]').textContent, mean: row.dataset.mean,
                 points: Number(c.dataset.points || 0) }; })()""" % json.dumps(column))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "parameters-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(road.SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m02-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        make_recording(recordings)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.display_name = display_name
        page.wait("document.querySelector('.app-shell') && !!window.qt && document.querySelector('#choose-folder') &&"
                  " !document.querySelector('#choose-folder').disabled", "the page", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M02" not in modules:
            fail("the desktop window offers no parameter display (modules %r)" % modules)
        analyse_and_save(page, recordings)
        columns, db_count, db_mean = bundle_facts(os.path.join(recordings, "vowel.zav.sqlite"))
        shown = [c for c in DEFAULT_COLUMNS if c in columns]
        if "F0 - Praat" not in shown or db_count < 100 or abs(db_mean - F0_HZ) > F0_TOLERANCE_HZ:
            fail("the saved bundle: columns %r, Praat F0 count %r mean %r" % (columns, db_count, db_mean))
        log(began, "M01 analysed and saved: %d Praat F0 frames, mean %.2f Hz" % (db_count, db_mean))

        # The parameter display, from the module switcher.
        page.js("(() => { const s = document.querySelector('#module'); s.value = 'M02'; s.dispatchEvent(new Event('change')); return true; })()")
        page.wait("!!document.querySelector('.m02-page') && document.querySelector('.m02-page').offsetParent !== null", "the M02 page")
        if page.js("document.querySelector('#m02-choose').textContent.trim()") != "选择音频目录":
            fail("the folder button reads %r" % page.js("document.querySelector('#m02-choose').textContent"))
        page.js("setTimeout(() => document.querySelector('#m02-choose').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        names = page.wait("(() => { const b = [...document.querySelectorAll('.m02-files button')].map((x) => x.textContent);"
                          " return b.length ? b : null; })()", "the recordings of the folder")
        if names != [RECORDING]:
            fail("the recording buttons: %r" % names)
        page.click(".m02-files button")
        page.wait("document.querySelectorAll('canvas.parameter-curve').length === %d && "
                  "[...document.querySelectorAll('canvas.parameter-curve')].every((c) => Number(c.dataset.points) > 0)" % len(shown),
                  "one curve per parameter of the default groups (%r)" % shown, 60.0)
        f0 = curve(page, "pF0")
        if f0 is None or int(f0["count"]) != db_count or abs(float(f0["mean"]) - db_mean) > 1e-3 * db_mean:
            fail("Praat F0 curve %r, the bundle holds %d frames of mean %.4f" % (f0, db_count, db_mean))
        log(began, "M02: %d curves; Praat F0 %s frames, mean %s Hz" % (len(shown), f0["count"], f0["mean"]))
        # The recording's waveform above the curves, read through "research_audio".
        page.wait("(() => { const c = document.querySelector('canvas.m02-wave'); return c && c.dataset.wave === 'ready:1x16000'; })()",
                  "the waveform of the recording")
        if page.js("!!document.querySelector('canvas.m02-spectrogram')"):
            fail("the spectrogram shows before it was asked for")
        page.shot("m02-opened.png")

        # Zooming asks for the window of the narrower range.
        whole = page.js("document.querySelector('#m02-range').textContent")
        page.click("#m02-zoom-in")
        page.click("#m02-zoom-in")
        page.wait("document.querySelector('#m02-range').textContent !== %s" % json.dumps(whole), "the zoomed range")
        page.wait("(() => { const r = document.querySelector('.m02-curve[data-column=pF0] [data-stat=count]');"
                  " return r && Number(r.textContent) < %d; })()" % db_count, "the zoomed window's count")
        zoomed = curve(page, "pF0")
        if not 0 < int(zoomed["count"]) < db_count or abs(float(zoomed["mean"]) - F0_HZ) > F0_TOLERANCE_HZ:
            fail("the zoomed Praat F0 curve %r" % zoomed)
        log(began, "zoomed: %s frames, mean %s Hz" % (zoomed["count"], zoomed["mean"]))
        page.shot("m02-zoomed.png")

        # The spectrogram of the zoomed range in place of the waveform, from the preview slot.
        page.click("#m02-showSpectrogram")
        if page.js("!!document.querySelector('canvas.m02-wave')"):
            fail("the waveform still shows beside the spectrogram without 'show both'")
        pictured = page.wait("(() => { const c = document.querySelector('canvas.m02-spectrogram'); return c && c.dataset.shown; })()",
                          "the spectrogram of the visible range", 60.0)
        first, last = (float(x) for x in pictured.split("-"))
        rng = page.js("document.querySelector('#m02-range').textContent")
        if not (first <= 0.6 and last >= 0.9):
            fail("the spectrogram covers %s, the curves show %r" % (pictured, rng))
        grey = page.js("""(() => { const c = document.querySelector('canvas.m02-spectrogram'); const k = window.devicePixelRatio || 1;
            const x = Number(c.dataset.plotLeft) * k, w = Number(c.dataset.plotWidth) * k;
            const d = c.getContext('2d').getImageData(Math.round(x + 4), Math.round(10 * k), Math.round(w - 8), Math.round(140 * k)).data;
            let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] === d[i + 1] && d[i] === d[i + 2] && d[i] < 200) n++; return n; })()""")
        if grey < 500:
            fail("the spectrogram painted %d dark grey pixels" % grey)
        log(began, "spectrogram %s over the curves' %s, %d dark pixels" % (pictured, rng, grey))
        # Both, the waveform over the spectrogram.
        page.click("#m02-showBoth")
        page.wait("(() => { const w = document.querySelector('canvas.m02-wave'), c = document.querySelector('canvas.m02-spectrogram');"
                  " return w && c && w.dataset.wave === 'ready:1x16000' && c.dataset.shown; })()", "the waveform and the spectrogram")
        page.shot("m02-spectrogram.png")

        # A new group, named and given one parameter, draws one curve more.
        page.click("#m02-add-group")
        page.wait("document.querySelectorAll('.m02-group').length === 3", "the new group")
        page.js("""(() => { const t = [...document.querySelectorAll('.m02-group')][2].querySelector('.m02-title');
            t.value = 'Voice quality'; t.dispatchEvent(new Event('change')); return true; })()""")
        page.wait("[...document.querySelectorAll('.m02-group')][2].querySelector('.m02-title').value === 'Voice quality'", "the renamed group")
        added = page.js("""(() => { const s = [...document.querySelectorAll('.m02-group')][2].querySelector('select.m02-add');
            const o = [...s.options].find((x) => x.value && !['pF0', 'rF0', 'Intensity'].includes(x.value));
            if (!o) return null; s.value = o.value; s.dispatchEvent(new Event('change')); return o.value; })()""")
        if not added:
            fail("the new group offers no further parameter")
        page.wait("document.querySelectorAll('canvas.parameter-curve').length === %d && "
                  "Number(document.querySelector('.m02-group[data-group=g3] canvas.parameter-curve').dataset.points) > 0" % (len(shown) + 1),
                  "the added parameter's curve")
        page.js("document.querySelector('.m02-group[data-group=g3]').scrollIntoView(); true")
        page.shot("m02-group.png")

        # The divider dragged 120 px to the right: the recordings list widens, the curves are drawn narrower.
        page.js("document.querySelector('.m02-resize').scrollIntoView({block: 'start'}); true")
        before = page.js("""(() => { const r = document.querySelector('.m02-resize').getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + 40, side: document.querySelector('.m02-side').getBoundingClientRect().width,
                    curve: document.querySelector('canvas.parameter-curve').clientWidth}; })()""")
        x, y = before["x"], before["y"]
        page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        page.tools.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left", buttons=1, clickCount=1)
        for step in range(1, 11):
            page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x + 12 * step, y=y, button="left", buttons=1)
        page.tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=x + 120, y=y, button="left", buttons=0, clickCount=1)
        side_width = round(before["side"] + 120)
        page.wait("(() => { const s = document.querySelector('.m02-side').getBoundingClientRect().width;"
                  " const c = document.querySelector('canvas.parameter-curve');"
                  " return Math.abs(s - %d) <= 1 && c.clientWidth <= %d && c.width === Math.round(c.clientWidth * (window.devicePixelRatio || 1)); })()"
                  % (side_width, before["curve"] - 119), "the wider list and the curves drawn narrower")
        log(began, "list %d -> %d px" % (before["side"], side_width))
        page.shot("m02-list-width.png")

        # The groups, the waveform and spectrogram switches and the list's width are kept in the window's page settings.
        def kept_flags(folder):
            with open(os.path.join(folder, "page_settings.json"), encoding="utf-8") as f:
                kept_m02 = json.load(f)["settings"]["m02"]
            return (kept_m02.get("showSpectrogram") is True and kept_m02.get("showBoth") is True
                    and kept_m02.get("panelWidths", {}).get("side") == side_width)
        def kept():
            for folder, _, files in os.walk(temp):
                if "page_settings.json" in files:
                    with open(os.path.join(folder, "page_settings.json"), encoding="utf-8") as f:
                        groups = json.load(f).get("settings", {}).get("m02", {}).get("groups", [])
                    # each group flat: [id, title, ...parameters]
                    if len(groups) == 3 and groups[2] == ["g3", "Voice quality", added] and kept_flags(folder):
                        return groups
            return None
        deadline = time.monotonic() + road.STEP_TIMEOUT
        while not kept():
            if time.monotonic() > deadline:
                found = [os.path.join(d, f) for d, _, files in os.walk(temp) for f in files if f == "page_settings.json"]
                fail("the page settings file does not keep the groups: %r, banner %r" % (
                    [open(f, encoding="utf-8").read()[:600] for f in found],
                    page.js("(document.querySelector('#banner:not([hidden])') || {}).textContent || ''")))
            time.sleep(0.2)
        log(began, "groups kept: %r" % kept())

        road.close_window(page, shell, lines, display_name)
        print("parameter display window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

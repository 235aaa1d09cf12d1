#!/usr/bin/python3
"""The annotation editor in the real desktop window under Xvfb.

usage: annotation_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts `zav` on a corpus made with sox (a.wav, 2 s, with a TextGrid whose
boundary stands at 1 s; b.wav) and a 30-minute recording with a five-tier
TextGrid in a subfolder; chooses the corpus through the real folder dialog
in the annotation module and checks, with real mouse and key events against
the shell's real task bridge:
- the corpus scan lists the three recordings, the subfolder's by its
  relative name; opening a.wav draws the waveform, the spectrogram of the
  visible window and the tier;
- the boundary at 1 s dragged to 1.2 s, the first interval clicked and its
  label typed (IPA and Chinese), Tab plays the selection;
- "Save TextGrid" writes a_自动保存.TextGrid beside the WAV, which praat
  reads with the moved boundary and the new label;
- a target changed by another program is not overwritten: the banner says
  so and the edits stay on the page;
- the lip record beside b.wav: its offset is shown, nudged with the buttons
  and saved into the record (only the offset changes), then nudged and
  saved again into the record's new version;
- the 30-minute recording with five tiers opens to its first drawn view
  (the time is printed; the bar is one second).
Screenshots go to ARTIFACTS_DIR (default BUILD_DIR/artifacts/annotation-window).
"""
import json
import re
import os
import shutil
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
# The tier grid as views/annotation.js draws it (CSS pixels): one row per
# tier, below the waveform and spectrogram lanes, on the same time axis.
TIER_H = 54
LONG_SECONDS = 1800
LONG_TIERS = 5


def long_textgrid(path):
    tiers = []
    for k in range(LONG_TIERS):
        bounds = [i * 2.0 + (k * 0.1) for i in range(1, LONG_SECONDS // 2)]
        edges = [0.0] + bounds + [float(LONG_SECONDS)]
        intervals = "".join('%s %s "w%d"\n' % (repr(a), repr(b), i) for i, (a, b) in enumerate(zip(edges, edges[1:])))
        tiers.append('"IntervalTier" "tier%d" 0 %d %d\n%s' % (k + 1, LONG_SECONDS, len(edges) - 1, intervals))
    with open(path, "w", encoding="utf-8") as f:
        f.write('"ooTextFile short" "TextGrid" 0 %d <exists> %d\n%s' % (LONG_SECONDS, LONG_TIERS, "".join(tiers)))


def praat_intervals(path):
    script = os.path.join(os.path.dirname(path), "read.praat")
    with open(script, "w", encoding="utf-8") as f:
        f.write('form Read\n    sentence path x\nendform\nRead from file: path$\nn = Get number of intervals: 1\n'
                'for i to n\n    a = Get start time of interval: 1, i\n    t$ = Get label of interval: 1, i\n'
                '    appendInfoLine: fixed$ (a, 4), tab$, t$\nendfor\n')
    home = tempfile.mkdtemp(prefix="zav-praat-", dir="/tmp")
    try:
        out = subprocess.run(["praat", "--run", script, path], env={**os.environ, "HOME": home}, capture_output=True,
                             check=True).stdout.decode("utf-8")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return [line.split("\t") for line in out.strip().split("\n")]


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "annotation-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(road.SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    if shutil.which("praat") is None:
        fail("praat is not installed (scripts/packages.txt installs it)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-annotation-", dir="/tmp")
    shell = None
    try:
        corpus = os.path.join(temp, "corpus")
        road.make_recordings(corpus)
        os.makedirs(os.path.join(corpus, "long"))
        subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", os.path.join(corpus, "long", "talk.wav"),
                        "synth", str(LONG_SECONDS), "sine", "220"], check=True)
        long_textgrid(os.path.join(corpus, "long", "talk.TextGrid"))
        lip_path = os.path.join(corpus, "b.lip.json")
        lip_record = {"schema": "zav.lip/1", "data": {"relative_times": {"values": [0.0, 0.5], "nonfinite": [0, 0]},
                                                       "metadata": {"source_status": "ok", "lip_manual_offset": 0.05}}}
        with open(lip_path, "w", encoding="utf-8") as f:
            json.dump(lip_record, f)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('#module') && !!window.qt", "the page", START_TIMEOUT)
        page.js("(() => { const l = document.querySelector('#lang'); l.value = 'en'; l.dispatchEvent(new Event('change'));"
                " return true; })()")
        page.js("(() => { const m = document.querySelector('#module'); m.value = 'M12';"
                " m.dispatchEvent(new Event('change')); return true; })()")
        page.wait("document.querySelector('#annotation-choose') && !document.querySelector('#annotation-choose').disabled",
                  "the annotation view", START_TIMEOUT)
        page.js("setTimeout(() => document.querySelector('#annotation-choose').click(), 0); true")
        road.answer_folder_dialog(display_name, corpus)
        names = page.wait("(() => { const b = [...document.querySelectorAll('#annotation-list button')];"
                          " return b.length === 3 ? b.map((x) => x.textContent) : null; })()", "the corpus of three recordings")
        if names != ["a.wav", "b.wav", "long/talk.wav"]:
            fail("corpus listing %r" % names)
        road.log(began, "corpus scanned")

        page.js("[...document.querySelectorAll('#annotation-list button')].find((b) => b.textContent === 'a.wav').click(); true")
        page.wait("document.body.dataset.annotationReady", "a.wav to open")
        page.wait("document.querySelector('#annotation-canvas') && document.querySelector('#annotation-canvas').dataset.tiers === 'words'",
                  "the tier")
        page.wait("document.querySelector('#annotation-canvas').dataset.spectrogram === 'shown'", "the spectrogram", 40.0)
        # The waveform lane: columns whose stroke spans more than a few pixels.
        inked = page.js("""(() => { const d = document.querySelector('.wave-track .wave-line').getAttribute('d') || '';
            return [...d.matchAll(/M[\\d.]+ ([\\d.]+)V([\\d.]+)/g)].filter((m) => m[2] - m[1] > 4).length; })()""")
        if inked < 100:
            fail("the waveform shows almost nothing (%d drawn columns)" % inked)
        # The default suffix is written as it is; the English page says what it is.
        suffix = page.js("""(() => { const f = document.querySelector('#annotation-suffix');
            const n = document.querySelector('#annotation-suffix-note');
            return [f.value, n && !n.hidden ? n.textContent : null, f.title]; })()""")
        if suffix != ["_自动保存", "(the default suffix: Chinese for “autosaved”)",
                      "A new TextGrid is named after the recording with this suffix added: a.wav is saved as a_自动保存.TextGrid"]:
            fail("the save suffix field: %r" % suffix)
        page.shot("annotation-opened.png")

        left, top, width = page.js("(() => { const r = document.querySelector('#annotation-canvas').getBoundingClientRect();"
                                   " return [r.left, r.top, r.width]; })()")
        plot = width

        def x_of(t):
            return left + t / 2.0 * plot

        tier_y = top + (TIER_H - 9) / 2

        def mouse(kind, x, y, buttons, modifiers=0, click_count=1):
            page.tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons,
                            clickCount=click_count, modifiers=modifiers)

        def key(name, code, vk, modifiers=0):
            for kind in ("rawKeyDown", "keyUp"):
                page.tools.call("Input.dispatchKeyEvent", type=kind, key=name, code=code, windowsVirtualKeyCode=vk, modifiers=modifiers)

        # The boundary at 1 s dragged to 1.2 s.
        mouse("mousePressed", x_of(1.0), tier_y, 1)
        for k in range(1, 6):
            mouse("mouseMoved", x_of(1.0 + 0.04 * k), tier_y, 1)
        mouse("mouseReleased", x_of(1.2), tier_y, 0)
        # The first interval clicked: selected, its label typed.
        mouse("mousePressed", x_of(0.5), tier_y, 1)
        mouse("mouseReleased", x_of(0.5), tier_y, 0)
        readout = page.js("document.querySelector('#annotation-readout').textContent")
        # The boundary lands where the mouse let go, to a pixel (a few ms).
        if not re.search(r"Selection 0\.0000 – 1\.(19[6-9]\d|20[0-4]\d)", readout):
            fail("the selection after the click: %r" % readout)
        page.js("(() => { const l = document.querySelector('#annotation-label'); l.focus(); l.select(); return true; })()")
        page.tools.call("Input.insertText", text="ʃə 你好")
        key("Enter", "Enter", 13)
        # Tab plays the selection.
        page.js("document.querySelector('#annotation-canvas').focus(); true")
        key("Tab", "Tab", 9)
        played = page.wait("document.body.dataset.playing || ''", "the selection to play")
        if not re.search(r":0\.000-1\.(19[6-9]|20[0-4])$", played):
            fail("played %r" % played)
        page.shot("annotation-edited.png")

        page.click("#annotation-save")
        saved = page.wait("document.body.dataset.annotationSaved || ''", "the save")
        if saved != "a_自动保存.TextGrid":
            fail("saved as %r (banner %r)" % (saved, page.js("document.querySelector('#banner').textContent")))
        path = os.path.join(corpus, saved)
        intervals = praat_intervals(path)
        if len(intervals) != 2 or float(intervals[0][0]) != 0 or intervals[0][1] != "ʃə 你好" or intervals[1][1] != "two" \
                or abs(float(intervals[1][0]) - 1.2) > 0.005:
            fail("praat reads %r" % intervals)
        road.log(began, "saved and read by praat")

        # Another program changes the target: the next save is refused, the
        # edits stay.
        with open(path, "w", encoding="utf-8") as f:
            f.write("changed elsewhere")
        mouse("mousePressed", x_of(1.6), tier_y, 1)
        mouse("mouseReleased", x_of(1.6), tier_y, 0)
        page.js("(() => { const l = document.querySelector('#annotation-label'); l.focus(); l.select(); return true; })()")
        page.tools.call("Input.insertText", text="kept")
        key("Enter", "Enter", 13)
        page.click("#annotation-save")
        banner = page.wait("(document.querySelector('#banner:not([hidden])') || {}).textContent || ''", "the refusal")
        if "not overwritten" not in banner:
            fail("banner after the refused save: %r" % banner)
        with open(path, encoding="utf-8") as f:
            if f.read() != "changed elsewhere":
                fail("the other program's file was overwritten")
        if "Unsaved changes" not in page.js("document.querySelector('#annotation-readout').textContent"):
            fail("the page lost its edits")
        page.shot("annotation-refused.png")

        # A real double-click on the tier selects the whole interval for its
        # label: its second press, on the cursor the first one put there,
        # adds no boundary.
        # (the refusal's banner has moved the grid down)
        top = page.js("document.querySelector('#annotation-canvas').getBoundingClientRect().top")
        for count in (1, 2):
            mouse("mousePressed", x_of(1.8), top + (TIER_H - 9) / 2, 1, click_count=count)
            mouse("mouseReleased", x_of(1.8), top + (TIER_H - 9) / 2, 0, click_count=count)
        times = page.wait("document.activeElement === document.querySelector('#annotation-label')"
                          " && document.querySelector('#annotation-selection-times').textContent", "the double-click's selection")
        start, _, end = times.partition("–")
        if not (1.196 <= float(start) <= 1.204 and end == "2"):
            fail("the selection after a double-click: %r" % times)

        # The lip record beside b.wav: shown, nudged, saved; then nudged and
        # saved again into the record's new version.
        page.js("window.confirm = () => true; true")
        page.js("[...document.querySelectorAll('#annotation-list button')].find((b) => b.textContent === 'b.wav').click(); true")
        page.wait("document.body.dataset.annotationLip === '0.05'", "b.wav's lip record")
        shown = page.js("document.querySelector('#annotation-lip-offset').textContent")
        if shown != "Lip offset +0.050 s":
            fail("lip offset shown as %r" % shown)

        def nudge_and_save(steps, expected):
            for step in steps:
                page.click('#annotation-lip button[data-step="%d"]' % step)
            page.click("#annotation-lip-save")
            saved = page.wait("document.body.dataset.annotationLipSaved || ''", "the lip offset save")
            if saved != repr(expected):
                fail("lip offset saved as %r (banner %r)" % (saved, page.js("document.querySelector('#banner').textContent")))
            with open(lip_path, encoding="utf-8") as f:
                written = json.load(f)
            wanted = json.loads(json.dumps(lip_record))
            wanted["data"]["metadata"]["lip_manual_offset"] = expected
            if written != wanted:
                fail("the lip record reads %r" % written)
            page.js("delete document.body.dataset.annotationLipSaved; true")

        nudge_and_save([10, 10, -1], 0.069)
        nudge_and_save([-10], 0.059)
        if page.js("document.querySelector('#annotation-lip-offset').textContent") != "Lip offset +0.059 s":
            fail("the offset shown after the second save")
        page.shot("annotation-lip.png")
        road.log(began, "lip offset saved twice")

        # The file list: hidden by its toggle above the lanes, its handle
        # stays inside the layout and a drag out of it brings the list back
        # at that width; the lanes follow the room they get.
        def boxes():
            return page.js("""(() => { const box = (s) => { const e = document.querySelector(s);
                if (!e || e.hidden) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
                return { layout: box('.annotation-layout'), handle: box('.panel-resize-handle'), aside: box('.annotation-aside'),
                  lanes: box('#annotation-lanes') }; })()""")

        shown = boxes()
        page.click(".annotation-plots #annotation-list-toggle")
        hidden = boxes()
        if hidden["aside"] is not None or hidden["handle"] is None:
            fail("after the toggle: %r" % hidden)
        lay, bar = hidden["layout"], hidden["handle"]
        if not (bar[0] >= lay[0] - 1 and bar[2] <= lay[2] + 1 and bar[1] >= lay[1] - 1):
            fail("the handle %r lies outside the layout %r" % (bar, lay))
        if not hidden["lanes"][2] - hidden["lanes"][0] > shown["lanes"][2] - shown["lanes"][0] + 100:
            fail("the lanes did not widen: %r then %r" % (shown["lanes"], hidden["lanes"]))
        x, y = (bar[0] + bar[2]) / 2, (bar[1] + bar[3]) / 2
        mouse("mousePressed", x, y, 1)
        for k in range(1, 11):
            mouse("mouseMoved", x + 30 * k, y, 1)
        mouse("mouseReleased", x + 300, y, 0)
        again = boxes()
        if again["aside"] is None or abs((again["aside"][2] - again["aside"][0]) - 300) > 2:
            fail("the list after dragging its handle 300 px: %r" % again)
        road.log(began, "file list toggled and resized")

        # The 30-minute recording with five tiers: time to the first drawn view.
        page.js("[...document.querySelectorAll('#annotation-list button')].find((b) => b.textContent === 'long/talk.wav').click(); true")
        page.wait("document.body.dataset.annotationReady === document.querySelector('#annotation-list li.current button').dataset.id",
                  "the long recording", 60.0)
        page.wait("document.querySelector('#annotation-canvas').dataset.tiers.split('|').length === %d" % LONG_TIERS, "five tiers")
        first_view = page.js("performance.getEntriesByName('zav-annotation-first-view').pop().duration")
        print("first view of a %d-minute recording with %d tiers: %.0f ms" % (LONG_SECONDS // 60, LONG_TIERS, first_view))
        page.shot("annotation-long-first.png")
        # Its listening copy (57.6 MB, sent as it is) fills the waveform lane.
        deadline = time.monotonic() + 120
        while True:
            try:
                if page.js("document.body.dataset.annotationAudio === document.body.dataset.annotationReady"):
                    break
            except Exception:  # the page is busy decoding: DevTools answers late
                pass
            if time.monotonic() > deadline:
                fail("the long recording's audio never arrived")
            time.sleep(0.5)
        audio_ms = page.js("performance.getEntriesByName('zav-annotation-audio').pop().duration")
        print("its waveform after %.0f ms" % audio_ms)
        page.shot("annotation-long.png")
        road.log(began, "done")
    finally:
        if shell is not None:
            shell.terminate()
            try:
                shell.wait(timeout=20)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Forced alignment inside the real desktop window, end to end under Xvfb.

usage: aligner_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Assembles the project's own DTW aligner runtime as a component folder and
renders two sentences with espeak-ng into a corpus folder (spk1/a.wav,
spk2/a.wav, each with its .lab transcript). Starts `zav` (the real window,
its local service and worker) with a fresh aligner component root, opens the
forced-alignment module through #M11 and drives it as a user would: the page
says that no runtime is verified here; the corpus folder is read (two pairs)
and a job is created, which waits and says why; the runtime folder (in the
component manager), model and dictionary (through their lists' import
entries) are picked in the window's dialogs and self-tested, after
which the waiting job runs, its stages reach the page, a TextGrid's tiers
are drawn, and the result is saved into a folder chosen in the dialog. A
second window then carries that registration read-only with the program:
its job waits and the page says why, until the self-test passes here too.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402
from Xlib import Xatom  # noqa: E402
from Xlib.protocol import event as xevent  # noqa: E402

JOB_TIMEOUT = 180.0
SENTENCES = {"spk1/a.wav": "the lazy dog", "spk2/a.wav": "a good morning to you"}

fail = wt.fail
log = road.log


def catalogue_rows():
    with open(road.CATALOGUE, encoding="utf-8") as f:
        return {row[0]: row[1:] for row in json.load(f)["messages"]}


def aligner_titles(kind, purpose):
    """The dialog titles for one of the aligner's resources, in every locale."""
    rows = catalogue_rows()
    return {title.replace("{purpose}", name) for title, name in zip(rows[kind], rows[purpose])}


def results_titles():
    rows = catalogue_rows()
    return {title.replace("{purpose}", name) for title, name in zip(rows["files.directory"], rows["files.results"])}


def answer_dialog(display_name, titles, path, folder):
    """Answers the dialog titled one of `titles` by typing `path`."""
    road.dialog_titles = lambda: titles
    road.answer_folder_dialog(display_name, path) if folder else answer_file(display_name, titles, path)


class Clipboard:
    """Owns the display's CLIPBOARD with one text while it lives, answering
    the requests of the window that pastes it."""

    def __init__(self, display_name, text):
        self.d = road.xdisplay.Display(display_name)
        self.text = text.encode("utf-8")
        self.window = self.d.screen().root.create_window(0, 0, 1, 1, 0, road.X.CopyFromParent)
        self.targets = self.d.intern_atom("TARGETS")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.window.set_selection_owner(self.d.intern_atom("CLIPBOARD"), road.X.CurrentTime)
        self.d.sync()
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped:
            if not self.d.pending_events():
                time.sleep(0.02)
                continue
            e = self.d.next_event()
            if e.type != road.X.SelectionRequest:
                continue
            prop = e.property or e.target
            if e.target == self.targets:
                e.requestor.change_property(prop, Xatom.ATOM, 32, [self.targets, self.utf8, Xatom.STRING])
            elif e.target in (self.utf8, Xatom.STRING):
                e.requestor.change_property(prop, e.target, 8, self.text)
            else:
                prop = road.X.NONE
            e.requestor.send_event(xevent.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                          target=e.target, property=prop), event_mask=0)
            self.d.flush()

    def close(self):
        self.stopped = True
        self.thread.join()
        self.d.close()


def answer_file(display_name, titles, path):
    """Pastes the path into the file dialog as one edit and presses Enter
    until the dialog closes. Typed key by key, the path raced the dialog's
    completer: each "/" opens or refills its popup, which takes and gives
    back the keyboard, and keys still in flight while the window was slow
    to answer (as with a larger page to lay out) were lost or arrived after
    an Enter that had already entered a folder."""
    d = road.xdisplay.Display(display_name)
    clipboard = Clipboard(display_name, path)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = road.window_named(d, titles)
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no file dialog titled one of %r" % sorted(titles))
            time.sleep(0.1)
            dialog = road.window_named(d, titles)
        time.sleep(0.5)
        for _ in range(road.DIALOG_ACCEPT_TRIES):
            dialog.set_input_focus(road.X.RevertToParent, road.X.CurrentTime)
            d.sync()
            time.sleep(0.2)
            road.press(d, road.XK.string_to_keysym("a"), ("Control_L",))
            road.press(d, road.XK.string_to_keysym("v"), ("Control_L",))
            for _ in range(2):  # the first Enter may only close the completer
                time.sleep(0.4)
                road.press(d, road.XK.string_to_keysym("Return"))
                time.sleep(0.6)
                if road.window_named(d, titles) is None:
                    return
        fail("the file dialog stayed open after pasting %r" % path)
    finally:
        clipboard.close()
        d.close()


def open_manager(page):
    """Unfolds the component manager (runtime folders, archives)."""
    page.js("document.querySelector('.component-manager') || document.querySelector('#m11-manager').click(); true")
    page.wait("!!document.querySelector('.component-manager')", "the component manager")


def idle(page):
    """Waits until the page has nothing under way (its controls are enabled again)."""
    page.wait("document.querySelector('.mfa-page').getAttribute('aria-busy') === 'false'", "the page idle", JOB_TIMEOUT)


def pick(page, display_name, purpose, path, folder):
    name = json.dumps(os.path.basename(path))
    idle(page)
    if purpose in ("model", "dictionary"):
        # A model or dictionary is imported through its list's import entry
        # and waits there, marked, for its check.
        page.wait("!document.querySelector('#m11-%s').disabled" % purpose, "the %s list" % purpose)
        page.js("(() => { const s = document.querySelector('#m11-%s'); setTimeout(() => { s.value = 'import';"
                " s.dispatchEvent(new Event('change')); }, 0); return true; })()" % purpose)
    else:
        if purpose == "runtime":
            open_manager(page)
        page.js("setTimeout(() => document.querySelector('#m11-pick-%s').click(), 0); true" % purpose)
    kind = "mfa.directory" if folder else "mfa.file"
    answer_dialog(display_name, aligner_titles(kind, "mfa." + purpose), path, folder)
    if purpose in ("model", "dictionary"):
        page.wait("(() => { const s = document.querySelector('#m11-%s'); return s.value === 'pending' &&"
                  " s.options[s.selectedIndex].text.startsWith(%s); })()" % (purpose, name), "the %s waiting" % purpose)
    else:
        page.wait("document.querySelector('#m11-%s-label').textContent === %s" % (purpose, name), "the %s granted" % purpose)


def banner(page):
    return page.js("(() => { const b = document.querySelector('#banner'); return b && !b.hidden ? b.textContent : ''; })()")


def close_window(page, shell, lines, display_name):
    page.tools.ws.close()
    wt.close_like_a_user(display_name, road.WINDOW_TITLE)
    try:
        code = shell.wait(road.EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
    if code != 0:
        fail("exit status %d:\n%s" % (code, "\n".join(lines.snapshot()[-30:])))


def make_bundle(folder, root):
    """Turns the registration under the component root `root` into the
    read-only registry carried with a program in `folder`: the runtime, its
    receipt and the managed model and dictionary named relative to it."""
    with open(os.path.join(root, "registry.json"), encoding="utf-8") as f:
        registry = json.load(f)
    runtime, model = registry["runtimes"][0], registry["models"][0]
    shutil.copyfile(runtime["receipt"], os.path.join(folder, "receipt.json"))
    shutil.copyfile(model["model"], os.path.join(folder, "model.zip"))
    shutil.copyfile(model["dictionary"], os.path.join(folder, "dictionary.dict"))
    runtime.update({"path": os.path.relpath(runtime["path"], folder), "receipt": "receipt.json"})
    model.update({"model": "model.zip", "dictionary": "dictionary.dict"})
    with open(os.path.join(folder, "registry-bundled.json"), "w", encoding="utf-8") as f:
        json.dump({"schema": "m11-registry/1", "runtimes": [runtime], "models": [model]}, f)


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "aligner-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    program = os.path.join(build, "tools", "dtw_aligner", "zav-dtw-align")
    if not os.path.isfile(program):
        fail("the DTW aligner is not built (%s)" % program)
    began = time.monotonic()
    temp = tempfile.mkdtemp(prefix="zav-m11-", dir="/tmp")
    component = os.path.join(temp, "component")
    subprocess.run(["sh", os.path.join(SOURCE, "tools", "dtw_aligner", "assemble.sh"), component, program], check=True)
    corpus = os.path.join(temp, "corpus")
    for name, text in SENTENCES.items():
        wav = os.path.join(corpus, name)
        os.makedirs(os.path.dirname(wav), exist_ok=True)
        subprocess.run([program, "render", "en-us+m3", "150", text, wav, os.path.join(temp, "times.json")], check=True)
        with open(wav[:-4] + ".lab", "w", encoding="utf-8") as f:
            f.write(text)
    output = os.path.join(temp, "saved")
    os.makedirs(output)
    xvfb, display_name = wt.start_xvfb()
    shell = None
    try:
        env = {"ZAV_M11_COMPONENT_ROOT": os.path.join(temp, "components")}
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, extra_env=env)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M11'; true")
        page.wait("document.querySelector('#title').textContent === 'Forced alignment' && "
                  "!document.querySelector('#view-aligner').hidden && !!document.querySelector('#m11-status')",
                  "the alignment module")
        status = page.wait("document.querySelector('#m11-status').textContent", "the component's state")
        if "No aligner runtime has passed its self-test" not in status:
            fail("component state before registration: %r" % status)
        log(began, "alignment module open")

        # A folder where two recordings lack their transcript is not read:
        # the refusal names both, and the page lists every file left out
        # with its reason (a transcript without a recording too).
        unpaired = os.path.join(temp, "unpaired")
        os.makedirs(unpaired)
        for name in ("a.wav", "b.wav", "c.wav"):
            shutil.copyfile(os.path.join(corpus, "spk1", "a.wav"), os.path.join(unpaired, name))
        for name, text in (("a.lab", "the lazy dog"), ("notes.txt", "read me")):
            with open(os.path.join(unpaired, name), "w", encoding="utf-8") as f:
                f.write(text)
        pick(page, display_name, "corpus", unpaired, True)
        idle(page)
        refusal = page.wait("(document.querySelector('#m11-not-read') || {}).textContent || ''", "the refusal", JOB_TIMEOUT)
        rows = page.js("[...document.querySelectorAll('#m11-left-out tbody tr')].map((r) => [...r.cells].map((c) => c.textContent))")
        if not refusal.startswith("The folder was not read: 2 recordings cannot be paired") or rows != [
                ["b.wav", "no transcript with the same name"], ["c.wav", "no transcript with the same name"],
                ["notes.txt", "no recording with the same name; not used"]]:
            fail("the unpaired folder: %r %r" % (refusal, rows))
        if not banner(page).startswith("b.wav, c.wav needs exactly one transcript with the same basename."):
            fail("the refusal's banner: %r" % banner(page))
        if page.js("!!document.querySelector('#m11-pairs')"):
            fail("a refused folder shows a corpus")
        page.shot("aligner-left-out.png")

        pick(page, display_name, "corpus", corpus, True)
        idle(page)
        page.click("#m11-read")
        pairs = page.wait("(document.querySelector('#m11-pairs') || {}).textContent || ''", "the corpus", JOB_TIMEOUT)
        names = page.js("[...document.querySelectorAll('#m11-corpus tbody tr')].map((r) => r.cells[0].textContent)")
        if pairs != "2 recordings with transcripts" or names != ["spk1/a.wav", "spk2/a.wav"]:
            fail("corpus: %r %r" % (pairs, names))
        # No runtime yet: the page says so and cannot align.
        if not page.js("document.querySelector('#m11-align').disabled && !!document.querySelector('#m11-need-runtime')"):
            fail("alignment offered without a registered runtime")
        page.shot("aligner-unverified.png")

        # The self-test on this machine through the dialogs' grants.
        pick(page, display_name, "runtime", component, True)
        pick(page, display_name, "model", os.path.join(component, "models", "zav_dtw_english.zip"), False)
        pick(page, display_name, "dictionary", os.path.join(component, "models", "zav_dtw_english.dict"), False)
        # The self-test's stage shows while it holds the page's task queue.
        page.js("window.m11Stages = []; new MutationObserver(() => { const p = document.querySelector('#m11-progress');"
                " if (p) window.m11Stages.push(p.textContent.trim()); })"
                ".observe(document.querySelector('#view-aligner'), { childList: true, subtree: true }); true")
        page.click("#m11-check")
        page.wait("document.querySelector('#m11-status').classList.contains('ok') || "
                  "(!document.querySelector('#m11-busy') && !document.querySelector('#banner').hidden && "
                  "document.querySelector('#banner').className === 'banner')", "the self-test", JOB_TIMEOUT)
        runtimes = page.js("[...document.querySelectorAll('#m11-runtimes li')].map((l) => l.textContent)")
        if len(runtimes) != 1 or "zav DTW aligner 1.0.0" not in runtimes[0] or "self-tested" not in runtimes[0]:
            fail("registered runtimes %r (banner %r)" % (runtimes, banner(page)))
        stages = page.js("window.m11Stages")
        if "Self-testing" not in stages:
            fail("no live stage while the self-test ran: %r" % stages)
        log(began, "runtime self-tested")

        page.wait("!document.querySelector('#m11-align').disabled", "the alignment offered with the applied pair")
        page.click("#m11-align")
        page.wait("document.querySelectorAll('#m11-jobs tr').length === 1", "the job listed", JOB_TIMEOUT)
        state = page.wait("(() => { const s = document.querySelector('#m11-jobs .m11-state').textContent;"
                          " return s === 'succeeded' || s === 'failed' ? s : null; })()", "the job's end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the job ended %r (banner %r)" % (state, banner(page)))
        page.js("document.querySelector('#m11-jobs tr').click(); true")
        stage = page.wait("(document.querySelector('#m11-stage') || {}).textContent || ''", "the job's stage")
        if stage != "alignment complete":
            fail("stage %r" % stage)
        provenance = page.wait("(document.querySelector('#m11-provenance') || {}).textContent || ''", "the provenance")
        if "zav DTW aligner 1.0.0" not in provenance:
            fail("provenance %r" % provenance)
        page.wait("document.querySelectorAll('.m11-open').length === 2", "the TextGrids offered")
        page.js("[...document.querySelectorAll('.m11-open')].find((b) => b.textContent.endsWith(' a.TextGrid')).click(); true")
        page.wait("!!document.querySelector('#m11-tiers')", "the tiers", JOB_TIMEOUT)
        tiers = page.js("[...document.querySelectorAll('.m11-tier-name')].map((n) => n.textContent)")
        words = page.js("[...document.querySelectorAll('.m11-tier')][0].querySelectorAll('.m11-interval:not(.m11-silence)')"
                        ".length")
        labels = page.js("[...[...document.querySelectorAll('.m11-tier')][0].querySelectorAll('.m11-interval')]"
                         ".map((i) => i.textContent).filter(Boolean)")
        if tiers != ["words", "phones"] or labels != ["the", "lazy", "dog"] or words != 3:
            fail("tiers %r, words %r" % (tiers, labels))
        # The recording under the tiers, read back from the corpus folder,
        # drawn across the tiers' time axis; a word plays its own stretch.
        wave = page.wait("(() => { const c = document.querySelector('#m11-wave');"
                         " return c && c.dataset.wave !== 'loading' && c.dataset.wave !== 'idle' ? c.dataset.wave : null; })()",
                         "the waveform", JOB_TIMEOUT)
        if wave != "ready":
            fail("the waveform is %r" % wave)
        drawn = page.js("(() => { const c = document.querySelector('#m11-wave');"
                        " const strip = document.querySelector('.m11-tier-strip').getBoundingClientRect();"
                        " const box = c.getBoundingClientRect();"
                        " const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                        " const rows = new Set(); let dark = 0;"
                        " for (let i = 0; i < px.length; i += 4) if (px[i] < 80) { dark++; rows.add(Math.floor(i / 4 / c.width)); }"
                        " return { dark, rows: rows.size, height: c.height, columns: Number(c.dataset.columns),"
                        " left: Math.round(box.left - strip.left), right: Math.round(box.right - strip.right) }; })()")
        if (drawn["columns"] < 100 or drawn["dark"] < 500 or drawn["rows"] < drawn["height"] // 3
                or abs(drawn["left"]) > 1 or abs(drawn["right"]) > 1):
            fail("the waveform as drawn: %r" % drawn)
        page.js("[...[...document.querySelectorAll('.m11-tier')][0].querySelectorAll('.m11-interval')]"
                ".find((b) => b.textContent === 'lazy').click(); true")
        playing = page.wait("document.body.dataset.playing || ''", "the word to play")
        span = [float(x) for x in playing.rsplit(":", 1)[1].split("-")]
        lazy = page.js("(() => { const b = [...[...document.querySelectorAll('.m11-tier')][0].querySelectorAll('.m11-interval')]"
                       ".find((x) => x.textContent === 'lazy'); return b.title; })()")
        if not playing.startswith("m11:spk1/a.wav:") or not (0 < span[0] < span[1]) or ("%.3f" % span[0]) not in lazy:
            fail("playing %r for %r" % (playing, lazy))
        page.js("document.querySelector('#m11-tiers').scrollIntoView({ block: 'center' }); true")
        page.shot("aligner-result.png")
        log(began, "aligned and shown")

        page.js("setTimeout(() => document.querySelector('#m11-save').click(), 0); true")
        answer_dialog(display_name, results_titles(), output, True)
        saved = page.wait("(document.querySelector('#m11-saved') || {}).textContent || ''", "the save", JOB_TIMEOUT)
        folders = os.listdir(output)
        if len(folders) != 1 or not folders[0].startswith("MFA-"):
            fail("saved folders %r (%r)" % (folders, saved))
        files = sorted(os.listdir(os.path.join(output, folders[0])))
        if files != ["a.TextGrid", "a_2.TextGrid", "m11-provenance.json"]:
            fail("saved files %r" % files)
        page.shot("aligner-saved.png")
        log(began, "saved %r" % files)

        close_window(page, shell, lines, display_name)
        shell = None

        # A second desktop carries that registration read-only with the
        # program, self-tested elsewhere: a job waits, and the page says why,
        # until the runtime passed its self-test on this machine too.
        make_bundle(temp, os.path.join(temp, "components"))
        second = os.path.join(temp, "second")
        os.makedirs(second)
        env = {"ZAV_M11_COMPONENT_ROOT": os.path.join(second, "components"), "ZAV_M11_BUNDLED_COMPONENTS": temp}
        shell, lines, page = road.start_window(build, second, display_name, artifacts, extra_env=env)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M11'; true")
        open_manager(page)
        page.wait("!!document.querySelector('#m11-runtimes li') && "
                  "document.querySelector('#m11-status').textContent.startsWith('No aligner runtime')", "the bundled runtime")
        pick(page, display_name, "corpus", corpus, True)  # read as soon as it is chosen
        page.wait("!!document.querySelector('#m11-pairs') && !document.querySelector('#m11-align').disabled",
                  "the corpus read and the alignment offered", JOB_TIMEOUT)
        page.click("#m11-align")
        reason = page.wait("(document.querySelector('#m11-jobs .m11-reason') || {}).textContent || ''", "the waiting job",
                           JOB_TIMEOUT)
        if not reason.startswith("Waiting for a runtime self-tested on this computer"):
            fail("waiting reason %r" % reason)
        time.sleep(1.5)
        if page.js("document.querySelector('#m11-jobs .m11-state').textContent") != "queued":
            fail("the job did not wait")
        page.shot("aligner-waiting.png")
        log(began, "job waits: %s" % reason)
        pick(page, display_name, "runtime", component, True)
        pick(page, display_name, "model", os.path.join(component, "models", "zav_dtw_english.zip"), False)
        pick(page, display_name, "dictionary", os.path.join(component, "models", "zav_dtw_english.dict"), False)
        page.click("#m11-check")
        state = page.wait("(() => { const s = document.querySelector('#m11-jobs .m11-state').textContent;"
                          " return s === 'succeeded' || s === 'failed' ? s : null; })()", "the released job", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the released job ended %r (banner %r)" % (state, banner(page)))
        log(began, "the waiting job ran after the self-test")
        close_window(page, shell, lines, display_name)
        shell = None
        print("aligner window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

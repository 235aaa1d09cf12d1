#!/usr/bin/python3
"""Recording projects inside the real desktop window, end to end under Xvfb.

usage: recording_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` on the synthetic duplex sound device, opens the
recording module through the fragment #M16, makes a new project in an empty
folder through the native folder dialog, runs a level check (meters, live
wave and spectrogram, no take written), records 3 s of stereo at 48 kHz
(microphone and EGG) under the first prompt of a prompt list saved
beforehand, deletes 1.0-2.0 s, takes the first 0.25 s as the noise
sample and denoises through the background job, exports every version as
WAV into a folder outside the project (read by sox, hashes as listed; the
prompt list's state in the CSV), zooms the take's display to a selection
(drawn by the service for exactly that window), imports a WAV file of
another program through the open-file dialog as a take, and closes the window: the
project's writer lock must be free afterwards and every chunk listed by the
manifest must match its hash.
"""
import fcntl
import hashlib
import json
import os
import shutil
import math
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402
from Xlib import X, XK, display as xdisplay  # noqa: E402

fail = wt.fail
log = road.log


def folder_titles(key):
    with open(road.CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    return set(rows[key])


def answer_dialog(display_name, titles, path, folder=True):
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = road.window_named(d, titles)
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no folder dialog titled one of %r" % sorted(titles))
            time.sleep(0.1)
            dialog = road.window_named(d, titles)
        time.sleep(0.5)
        dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        road.press(d, XK.string_to_keysym("a"), ("Control_L",))
        road.type_text(d, path.rstrip("/") + "/" if folder else path)
        # Enter may first close a file dialog's completer list.
        for _ in range(road.DIALOG_ACCEPT_TRIES * (1 if folder else 3)):
            time.sleep(0.4)
            road.press(d, XK.string_to_keysym("Return"))
            time.sleep(0.6)
            if road.window_named(d, titles) is None:
                return
        fail("the folder dialog stayed open after typing %r" % path)
    finally:
        d.close()


def chunk_files_match(project):
    with open(os.path.join(project, "project.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    checked = 0
    for take in manifest["takes"]:
        for version in take["versions"]:
            for span in version["spans"]:
                with open(os.path.join(project, span["file"]), "rb") as f:
                    data = f.read()
                if hashlib.sha256(data).hexdigest() != span["sha256"]:
                    fail("chunk %s does not match its hash" % span["file"])
                if len(data) != 4 * span["frames"] * span["channels"]:
                    fail("chunk %s has %d bytes for %d frames" % (span["file"], len(data), span["frames"]))
                checked += 1
    return manifest, checked


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "recording-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m16-", dir="/tmp")
    project = os.path.join(temp, "session")
    os.makedirs(project)
    shell = None
    try:
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, {"ZAV_SOUND_DEVICES": "synthetic"})
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M16'; true")
        page.wait("document.querySelector('#title').textContent === 'Recording projects' && !!document.querySelector('#rec-device option')",
                  "the recording view with the synthetic device", 60)
        device = page.js("document.querySelector('#rec-device').selectedOptions[0].textContent")
        if "M16 synthetic test only" not in device:
            fail("the device offered is %r" % device)
        page.js("setTimeout(() => document.querySelector('#rec-new').click(), 0); true")
        answer_dialog(display_name, folder_titles("recording.newFolder"), project)
        page.wait("document.querySelector('#rec-project').dataset.revision === '1'", "the new project")
        log(began, "project created")

        # A prompt list typed into its editor and saved; the second prompt
        # starts with "=", which the export's CSV must neutralise.
        page.js("document.getElementById('rec-task-editor').open = true; true")
        page.js("""(() => { const t = document.querySelector('#rec-task-text'); t.value = 'w01\\tba\\nw02\\t=pa';
            t.dispatchEvent(new Event('input')); return true; })()""")
        page.click("#rec-task-save")
        page.wait("document.querySelector('#rec-project').dataset.revision === '2' && document.querySelector('#rec-prompt').textContent === 'ba'",
                  "the saved prompt list")
        page.shot("recording-prompts.png")

        page.click("#rec-probe")
        page.wait("!!document.querySelector('#rec-meters .rec-meter') && !!document.querySelector('#rec-live-spectrum')",
                  "meters and live displays of the level check", 20)
        meters = page.js("document.querySelectorAll('#rec-meters .rec-meter').length")
        if meters != 2:
            fail("%d meters for two channels" % meters)
        page.shot("recording-probe.png")
        page.click("#rec-stop")
        page.wait("!document.querySelector('#rec-meters') && !!document.querySelector('#rec-takes p')", "the check's end")
        if os.path.exists(os.path.join(project, "takes")):
            fail("the level check wrote audio")
        log(began, "level check: 2 meters, nothing written")

        page.click("#rec-record")
        page.wait("(() => { const c = document.querySelector('#rec-captured'); return c && parseFloat(c.textContent) >= 3.1; })()",
                  "3 s of recording", 30)
        page.shot("recording-live.png")
        page.click("#rec-stop")
        page.wait("document.querySelectorAll('.rec-take').length === 1 && !!document.querySelector('#rec-wave')", "the take")
        page.shot("recording-take.png")
        manifest, chunks = chunk_files_match(project)
        frames = sum(s["end"] - s["start"] for s in manifest["takes"][0]["versions"][0]["spans"])
        if frames < 144000 or chunks < 2:
            fail("the take has %d frames in %d chunks" % (frames, chunks))
        take_id = manifest["takes"][0]["id"]
        if (manifest["takes"][0]["task_snapshot"] or {}).get("id") != "task-1" or manifest["selected"] != {"task-1": take_id}:
            fail("the take is not filed under the first prompt: %r, %r" % (manifest["takes"][0]["task_snapshot"], manifest["selected"]))
        if page.js("document.querySelector('#rec-prompt').textContent") != "=pa":
            fail("the prompt list did not move on to the second prompt")
        log(began, "recorded %d frames in %d chunks" % (frames, chunks))

        def select(a, b):
            page.js("""(() => { for (const [id, v] of [['#rec-sel-start', %r], ['#rec-sel-end', %r]]) {
                const i = document.querySelector(id); i.value = String(v); i.dispatchEvent(new Event('change')); } return true; })()""" % (a, b))

        select(1.0, 2.0)
        page.click("#rec-delete")
        page.wait("!!document.querySelector('.rec-version[data-index=\"1\"].current')", "the edited version")
        select(0.0, 0.25)
        page.click("#rec-noise")
        page.wait("!!document.querySelector('#rec-noise-set')", "the noise sample")
        page.click("#rec-denoise")
        page.wait("(() => { const j = document.querySelector('#rec-job'); return j && j.dataset.state !== 'running' && j.dataset.state !== 'cancelling'; })()",
                  "the denoise job's end", 60)
        state = page.js("document.querySelector('#rec-job').dataset.state")
        if state != "complete":
            fail("the denoise job ended %r: %s" % (state, page.js("document.querySelector('#rec-job').textContent")))
        page.wait("!!document.querySelector('.rec-version[data-index=\"2\"].current') && !!document.querySelector('#rec-wave')",
                  "the denoised version shown")
        page.shot("recording-denoised.png")
        manifest, chunks = chunk_files_match(project)
        kinds = [v["kind"] for v in manifest["takes"][0]["versions"]]
        lengths = [sum(s["end"] - s["start"] for s in v["spans"]) for v in manifest["takes"][0]["versions"]]
        if kinds != ["raw", "edited", "denoised"] or lengths != [frames, frames - 48000, frames - 48000]:
            fail("versions %r of lengths %r" % (kinds, lengths))
        log(began, "edited and denoised: versions %r, %d chunks checked" % (kinds, chunks))

        # Every version exported as float WAV into a folder outside the
        # project: sox reads each file with the version's length, and the
        # manifest's hashes are the files'.
        exports = os.path.join(temp, "exports")
        os.makedirs(exports)
        page.js("(() => { const s = document.querySelector('#rec-export-mode'); s.value = 'versions'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("setTimeout(() => document.querySelector('#rec-export').click(), 0); true")
        answer_dialog(display_name, folder_titles("recording.exportFolder"), exports)
        page.wait("(() => { const j = document.querySelector('#rec-job'); return j && j.dataset.state === 'complete' && j.textContent.includes('3 of 3'); })()",
                  "the export", 60)
        folders = [name for name in os.listdir(exports) if name.startswith("录音导出-")]
        if len(folders) != 1:
            fail("export folders: %r" % os.listdir(exports))
        folder = os.path.join(exports, folders[0])
        with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
            exported = json.load(f)
        for item, length in zip(exported["items"], lengths):
            if item["status"] != "exported" or len(item["files"]) != 1:
                fail("export item %r" % item)
            wav = os.path.join(folder, item["files"][0]["name"])
            with open(wav, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != item["files"][0]["sha256"]:
                    fail("%s does not match its manifest hash" % wav)
            sox = subprocess.run(["soxi", "-s", wav], capture_output=True, text=True, check=True).stdout.strip()
            channels = subprocess.run(["soxi", "-c", wav], capture_output=True, text=True, check=True).stdout.strip()
            if int(sox) != length or channels != "2":
                fail("sox reads %s frames, %s channels from %s (%d expected)" % (sox, channels, wav, length))
        with open(os.path.join(folder, "manifest.csv"), encoding="utf-8-sig", newline="") as f:
            rows = f.read().split("\r\n")
        if ",task-2,'=pa,,missing," not in "\n".join(rows):
            fail("the CSV lacks the unrecorded prompt, made safe: %r" % rows)
        page.shot("recording-exported.png")

        # The take's display zoomed to 0.5-1.0 s: the service draws exactly
        # those 24,000 frames (one display column per 256 frames).
        select(0.5, 1.0)
        page.click("#rec-zoom-sel")
        page.wait("(() => { const w = document.querySelector('#rec-window'); return w && w.dataset.start === '24000' && w.dataset.end === '48000'; })()",
                  "the zoomed window")
        columns = page.js("document.querySelector('#rec-window').dataset.columns")
        if columns != "94":
            fail("the zoomed display has %s columns, 94 expected" % columns)
        page.shot("recording-zoomed.png")
        page.click("#rec-zoom-all")
        page.wait("(() => { const w = document.querySelector('#rec-window'); return w && w.dataset.start === '0' && w.dataset.end === '%d'; })()"
                  % (frames - 48000), "the whole take again")
        log(began, "zoomed to 24000-48000 (94 columns) and back")

        # A WAV file of another program imported through the open-file
        # dialog: a take of its own under the current prompt, its samples
        # those the file holds.
        source = os.path.join(temp, "other program.wav")
        tone = [int(8000 * math.sin(i / 5.0)) for i in range(16000)]
        with wave.open(source, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(struct.pack("<%dh" % len(tone), *tone))
        page.js("setTimeout(() => document.querySelector('#rec-import').click(), 0); true")
        answer_dialog(display_name, folder_titles("recording.importFile"), source, folder=False)
        page.wait("document.querySelectorAll('.rec-take').length === 2 && !!document.querySelector('#rec-wave')", "the imported take")
        manifest, chunks = chunk_files_match(project)
        imported = manifest["takes"][1]
        raw = imported["versions"][0]
        with open(source, "rb") as f:
            source_hash = hashlib.sha256(f.read()).hexdigest()
        if (imported["config"]["sample_rate"], imported["config"]["channels"], imported["task_snapshot"]["id"]) != (16000, 1, "task-2") \
                or raw["metadata"]["source_sha256"] != source_hash or sum(s["frames"] for s in raw["spans"]) != 16000:
            fail("the imported take: %r" % imported)
        with open(os.path.join(project, raw["spans"][0]["file"]), "rb") as f:
            stored = struct.unpack("<%df" % 16000, f.read())
        if any(abs(a - b / 32768.0) > 0 for a, b in zip(stored, tone)):
            fail("the imported samples differ from the file's")
        page.shot("recording-imported.png")
        log(began, "imported a 16 kHz WAV as a take under the second prompt")
        for locale, title in (("zh-CN", "录音工程"), ("ja", "録音プロジェクト")):
            page.js("(() => { const s = document.querySelector('#lang'); s.value = %r; s.dispatchEvent(new Event('change')); return true; })()" % locale)
            page.wait("document.querySelector('#title').textContent === %r && !!document.querySelector('#rec-wave')" % title,
                      "the view in %s" % locale)
            page.shot("recording-%s.png" % locale)
        log(began, "exported %d versions into %s" % (len(exported["items"]), folders[0]))

        page.tools.ws.close()
        wt.close_like_a_user(display_name, road.WINDOW_TITLE)
        try:
            shell.wait(road.EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        with open(os.path.join(project, ".m16-writer.lock"), "rb+") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                fail("the project's writer lock is still held after the window closed")
        print("recording window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())

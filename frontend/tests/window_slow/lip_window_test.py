#!/usr/bin/python3
"""Lip video analysis inside the real desktop window, end to end under Xvfb.

usage: lip_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Renders the program's test speaker (tools/lip_face) into a 3 s, 30 fps,
640 x 480 H.264/AAC video whose sound starts 0.5 s after the picture and
whose loudness follows the drawn mouth opening 0.1 s later. Starts Xvfb and
`zav` (the real window, its own local service, worker and lip child) with a
fresh home, opens the lip module through #M05, picks the video's folder in
the window's folder dialog, turns the smoothing filter off, and presses
"Upload and analyse": the page uploads the video in blocks through the
desktop bridge, the job runs, and the contour, the fifteen measure tracks
over the audio envelope, the suggested offset (0.1 s within 5 ms) and the
table appear, with the stand-in tracker's banner. The contour is drawn
over the decoded picture of its frame (the playback file the bridge makes),
and the picture shown is that frame: its mouth opening, measured in the
page's own pixels, matches the analysed one. The result is opened again from
the list of earlier analyses and read in Japanese. The recording panel then
asks for the engine's fake camera and microphone (the window's question
answered Yes), records a take of about 2 s, shows its waveform (the same
sound length as the bundle's WAV), saves it as a recording bundle that
ffprobe reads back, and analyses the saved MP4 as a new input; a native capture on the test sources
runs into a new folder until stopped from the page. "Convert legacy lip file…" writes
"<stem>.lip.json" beside a legacy file and refuses a second time. Screenshots go
to the artifacts folder.
"""
import json
import os
import re
import shutil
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

JOB_TIMEOUT = 240.0

fail = wt.fail
log = road.log


def make_video(build, folder):
    os.makedirs(folder)
    renderer = os.path.join(build, "tools", "lip_face", "zav_lip_face_render")
    if not os.path.isfile(renderer):
        fail("the test-face renderer is not built (%s)" % renderer)
    wav = os.path.join(folder, "speaker-sound.wav")
    out = os.path.join(folder, "speaker.mp4")
    render = subprocess.Popen([renderer, "--width", "640", "--height", "480", "--fps", "30", "--seconds", "3",
                               "--wav", wav, "--rate", "48000", "--audio-start", "0.5", "--delay", "0.1"],
                              stdout=subprocess.PIPE)
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                    "-s", "640x480", "-r", "30", "-i", "-", "-itsoffset", "0.5", "-i", wav, "-c:a", "aac",
                    "-movie_timescale", "48000", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-qp", "0", "-g", "1", out],
                   stdin=render.stdout, check=True, timeout=120)
    render.stdout.close()
    if render.wait(30) != 0:
        fail("the renderer failed")
    os.remove(wav)
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "lip-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m05-", dir="/tmp")
    shell = None
    try:
        videos = os.path.join(temp, "videos")
        make_video(build, videos)
        log(began, "rendered the test speaker")
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, extra_env={
            # the engine's own test camera and microphone for the recording panel
            "QTWEBENGINE_CHROMIUM_FLAGS": "--use-fake-device-for-media-stream",
            # and the native capture's test sources
            "ZAV_SOUND_DEVICES": "synthetic",
            # the drawn speaker is tracked by the stand-in: no face-mesh tracker here
            "ZAV_FACE_MESH": os.path.join(temp, "no-face-mesh")})
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M05" not in modules:
            fail("the local service does not list lip_analysis (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M05'; true")
        page.wait("document.querySelector('#title').textContent === 'Lip analysis' && !document.querySelector('#view-lip').hidden",
                  "the lip module")
        log(began, "lip module open")

        page.js("setTimeout(() => document.querySelector('#m05-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, videos)
        page.wait("document.querySelectorAll('#m05-video option').length === 1 || null", "the video in the list")
        if page.js("document.querySelector('#m05-video option').textContent") != "speaker.mp4":
            fail("listed %r" % page.js("document.querySelector('#m05-video').textContent"))
        page.js("(() => { const c = document.querySelector('#m05-filter'); c.checked = false; c.dispatchEvent(new Event('change')); return true; })()")
        page.click("#m05-analyse")
        page.wait("Boolean(document.querySelector('#m05-busy')) || Boolean(document.querySelector('#m05-failure')) || null",
                  "the upload to start")
        page.wait("Boolean(document.querySelector('#m05-suggestion')) || Boolean(document.querySelector('#m05-failure')) || null",
                  "the analysis", JOB_TIMEOUT)
        failure = page.js("document.querySelector('#m05-failure') && document.querySelector('#m05-failure').textContent")
        if failure:
            fail("the analysis failed: %r" % failure)
        suggestion = page.js("document.querySelector('#m05-suggestion').textContent")
        m = re.search(r"Suggested offset (-?[0-9.]+) s", suggestion)
        if not m or abs(float(m.group(1)) - 0.1) > 0.005:
            fail("suggested offset: %r" % suggestion)
        log(began, suggestion)
        drawn = page.js("""(() => ({
            tracks: document.querySelectorAll('#m05-tracks [data-track]').length,
            opening: document.querySelectorAll('#m05-tracks [data-track="open"] polyline.m05-curve').length,
            ghost: document.querySelectorAll('#m05-tracks [data-track="open"] polyline.m05-ghost').length,
            outer: document.querySelectorAll('#m05-frame polygon.m05-outer').length,
            rows: document.querySelectorAll('#m05-table tbody tr').length,
            standIn: document.querySelector('#m05-stand-in') ? document.querySelector('#m05-stand-in').textContent : '',
            summary: document.querySelector('#m05-summary').textContent,
        }))()""")
        if drawn["tracks"] != 16 or drawn["opening"] < 1 or drawn["ghost"] < 1 or drawn["outer"] != 1 or drawn["rows"] != 12:
            fail("drawn: %r" % drawn)
        if "zav-synthetic-face/1" not in drawn["standIn"]:
            fail("no stand-in banner: %r" % drawn)
        if drawn["summary"] != "90 frames, a face in 90":
            fail("summary: %r" % drawn["summary"])
        picture_state = """(() => {
            const v = document.querySelector('#m05-playback-video');
            const note = document.querySelector('#m05-playback');
            return { note: note ? note.className + ' ' + note.textContent : null,
                     video: v && { ready: v.readyState, network: v.networkState, error: v.error && v.error.code,
                                   width: v.videoWidth } };
        })()"""
        deadline = time.monotonic() + JOB_TIMEOUT
        while not page.js("Boolean(document.querySelector('#m05-playback.err'))"
                          " || Boolean(document.querySelector('#m05-playback-video') && document.querySelector('#m05-playback-video').readyState >= 2)"):
            if time.monotonic() > deadline:
                fail("no decoded picture: %r" % page.js(picture_state))
            time.sleep(0.1)
        if page.js("Boolean(document.querySelector('#m05-playback.err'))"):
            fail("no picture: %r" % page.js("document.querySelector('#m05-playback').textContent"))
        # Frames whose mouth is open: the picture must be the one analysed.
        for frame in (9, 40, 60):
            page.js("(() => { const s = document.querySelector('#m05-frame-slider'); s.value = %d;"
                    " s.dispatchEvent(new Event('input')); return true; })()" % frame)
            page.wait("(() => { const v = document.querySelector('#m05-playback-video');"
                      " return v && v.dataset.target && v.dataset.seeked === v.dataset.target && v.readyState >= 2; })() || null",
                      "the seek to frame %d" % frame)
            seen = page.js("""(() => {
                const v = document.querySelector('#m05-playback-video');
                const c = document.createElement('canvas');
                c.width = v.videoWidth; c.height = v.videoHeight;
                const g = c.getContext('2d');
                g.drawImage(v, 0, 0);
                const pts = [...document.querySelectorAll('#m05-frame polygon.m05-inner')][0].getAttribute('points')
                    .trim().split(/ +/).map((p) => p.split(',').map(Number));
                const x = Math.round(pts.reduce((a, p) => a + p[0], 0) / pts.length);
                const ys = pts.map((p) => p[1]);
                const data = g.getImageData(x, 0, 1, c.height).data;
                let top = -1, bottom = -1;
                for (let y = 0; y < c.height; y++) {
                  const dark = data[4 * y] + data[4 * y + 1] + data[4 * y + 2] < 150;
                  if (dark) { if (top < 0) top = y; bottom = y; }
                }
                return { width: v.videoWidth, height: v.videoHeight, picture: bottom >= 0 ? bottom + 1 - top : 0,
                         analysed: Math.max(...ys) - Math.min(...ys),
                         label: document.querySelector('#m05-frame-label').textContent };
            })()""")
            if seen["width"] != 640 or seen["height"] != 480 or seen["analysed"] < 4 or abs(seen["picture"] - seen["analysed"]) > 2:
                fail("frame %d: picture and contour differ: %r" % (frame, seen))
            log(began, "frame %d: %r" % (frame, seen))
        page.js("window.scrollTo(0, 0); true")
        page.shot("lip-result-en.png")
        page.js("document.querySelector('#m05-tracks').scrollIntoView({ block: 'start' }); true")
        page.shot("lip-tracks-en.png")
        log(began, "result drawn: %r" % drawn)

        # The replay: every row read in pages, landmarks over the picture,
        # frames stepped by key with the plots' cursor following.
        page.wait("document.querySelector('#m05-replay') && document.querySelector('#m05-replay').dataset.rows === '90'"
                  " && !document.querySelector('#m05-replay-state') || null", "the frame rows of the replay")
        page.js("(() => { const s = document.querySelector('#m05-frame-slider'); s.value = 20;"
                " s.dispatchEvent(new Event('input')); return true; })()")
        for key, label in (("ArrowRight", "Frame 21 "), ("PageDown", "Frame 31 "), ("ArrowLeft", "Frame 30 ")):
            page.js("document.querySelector('#m05-replay').dispatchEvent(new KeyboardEvent('keydown', { key: %r, bubbles: true })); true"
                    % key)
            page.wait("document.querySelector('#m05-frame-label').textContent.startsWith(%r) || null" % label,
                      "%s to %s" % (key, label))
        stepped = page.js("""(() => ({
            landmarks: document.querySelectorAll('#m05-frame circle.m05-landmark').length,
            cursor: Number(document.querySelector('#m05-cursor').dataset.time),
            label: document.querySelector('#m05-frame-label').textContent,
        }))()""")
        m = re.search(r"\(([0-9.]+) s\)", stepped["label"])
        if stepped["landmarks"] != 478 or not m or abs(stepped["cursor"] - float(m.group(1))) > 0.0005:
            fail("replay at frame 30: %r" % stepped)
        # The aligned opening beside the unaligned one, moved by the slider.
        page.js("(() => { const s = document.querySelector('#m05-align'); s.value = 0.5;"
                " s.dispatchEvent(new Event('input')); return true; })()")
        page.wait("document.querySelector('#m05-align-label').textContent.includes('0.500')"
                  " && document.querySelectorAll('#m05-tracks [data-track=\"open\"] polyline.m05-ghost').length > 0 || null",
                  "the aligned curve")
        log(began, "replay stepped: %r" % stepped)
        page.js("document.querySelector('#m05-replay').scrollIntoView({ block: 'start' }); true")
        page.shot("lip-replay-en.png")

        # Render animation: a GIF, then an MP4 cancelled while it renders.
        out = os.path.join(temp, "out")
        os.makedirs(out)
        page.js("(() => { const s = document.querySelector('#m05-render-format'); s.value = 'gif';"
                " s.dispatchEvent(new Event('change')); const q = document.querySelector('#m05-render-quality');"
                " q.value = 'small'; q.dispatchEvent(new Event('change')); return true; })()")
        page.js("setTimeout(() => document.querySelector('#m05-render').click(), 0); true")
        road.answer_output_dialog(display_name, out)
        page.wait("Boolean(document.querySelector('#m05-render-state')) || null", "the rendered GIF", JOB_TIMEOUT)
        rendered = page.js("document.querySelector('#m05-render-state').textContent")
        gifs = os.listdir(out)
        if len(gifs) != 1 or not gifs[0].endswith(".gif") or gifs[0] not in rendered:
            fail("render: %r, folder %r" % (rendered, gifs))
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "csv=p=0",
                                os.path.join(out, gifs[0])], capture_output=True, text=True, timeout=60).stdout
        if probe.strip() != "gif,540":
            fail("GIF probed as %r" % probe)
        page.js("(() => { const s = document.querySelector('#m05-render-format'); s.value = 'mp4';"
                " s.dispatchEvent(new Event('change')); const q = document.querySelector('#m05-render-quality');"
                " q.value = 'high'; q.dispatchEvent(new Event('change')); return true; })()")
        # The cancel button is pressed the moment it shows.
        page.js("(() => { const t = setInterval(() => { const b = document.querySelector('#m05-render-cancel');"
                " if (b) { clearInterval(t); b.click(); } }, 5); return true; })()")
        page.js("setTimeout(() => document.querySelector('#m05-render').click(), 0); true")
        road.answer_output_dialog(display_name, out)
        page.wait("Boolean(document.querySelector('#m05-render-state.err')) || null", "the cancelled render", JOB_TIMEOUT)
        cancelled = page.js("document.querySelector('#m05-render-state').textContent")
        if cancelled != "The animation export was cancelled. The analysis results have been kept." or os.listdir(out) != gifs:
            fail("cancel: %r, folder %r" % (cancelled, os.listdir(out)))
        page.js("document.querySelector('.m05-render').scrollIntoView({ block: 'center' }); true")
        page.shot("lip-render-en.png")
        log(began, "rendered %s; cancelled: %s" % (gifs[0], cancelled))

        # Save results with the video and the animation, aligned by the slider.
        for box in ("#m05-save-video", "#m05-save-animation"):
            page.js("(() => { const c = document.querySelector(%r); c.checked = true;"
                    " c.dispatchEvent(new Event('change')); return true; })()" % box)
        page.js("setTimeout(() => document.querySelector('#m05-save').click(), 0); true")
        road.answer_output_dialog(display_name, out)
        page.wait("Boolean(document.querySelector('#m05-save-state')) || null", "the saved result", JOB_TIMEOUT)
        saved_text = page.js("document.querySelector('#m05-save-state').textContent")
        folders = [n for n in os.listdir(out) if n.startswith("M05-")]
        if len(folders) != 1 or folders[0] not in saved_text:
            fail("save: %r, folder %r" % (saved_text, os.listdir(out)))
        saved = os.path.join(out, folders[0])
        with open(os.path.join(saved, "aligned.lip.json"), encoding="utf-8") as f:
            aligned = json.load(f)["data"]["metadata"]["lip_manual_offset"]
        names = sorted(os.listdir(saved))
        for name in ("alignment.json", "lip-animation.mp4", "raw_recording.mp4", "saved-manifest.json", "unaligned.lip.json"):
            if name not in names:
                fail("saved folder lacks %s: %r" % (name, names))
        if abs(aligned - 0.5) > 1e-9:
            fail("aligned offset %r" % aligned)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                os.path.join(saved, "lip-animation.mp4")], capture_output=True, text=True, timeout=60).stdout
        if probe.split() != ["h264", "aac"]:
            fail("saved animation probed as %r" % probe)
        page.js("document.querySelector('.m05-save').scrollIntoView({ block: 'center' }); true")
        page.shot("lip-saved-en.png")
        log(began, "saved %s: %r" % (folders[0], names))

        # Earlier analyses by their video's name; one opens its result again.
        page.click("#m05-history-load")
        page.wait("document.querySelectorAll('#m05-history li').length === 1 || null", "the earlier analyses")
        earlier = page.js("document.querySelector('#m05-history li span').textContent")
        if earlier != "speaker.mp4":
            fail("earlier analyses: %r" % earlier)
        page.js("document.querySelector('#m05-frame-slider').value = 0; document.querySelector('#m05-frame-slider').dispatchEvent(new Event('input')); true")
        page.js("document.querySelector('#m05-playback-video').dataset.earlier = 'shown'; true")
        page.js("document.querySelector('#m05-history button[data-open]').click(); true")
        page.wait("(() => { const v = document.querySelector('#m05-playback-video');"
                  " return v && !v.dataset.earlier && v.readyState >= 2"
                  " && document.querySelector('#m05-frame-label').textContent.startsWith('Frame 0 '); })() || null",
                  "the earlier result opened with a picture of its own", JOB_TIMEOUT)
        log(began, "opened again from the earlier analyses")
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'ja'; s.dispatchEvent(new Event('change')); return true; })()")
        page.wait("document.querySelector('#title').textContent === '唇形分析' || null", "the Japanese title")
        suggestion_ja = page.js("document.querySelector('#m05-suggestion').textContent")
        if "推奨されるずれ" not in suggestion_ja:
            fail("Japanese suggestion: %r" % suggestion_ja)
        # The list of earlier analyses scrolled the view down: back to its top.
        page.js("document.querySelector('#view-lip').scrollIntoView({ block: 'start' }); window.scrollTo(0, 0); true")
        time.sleep(0.3)
        page.shot("lip-result-ja.png")

        # The recording panel: the camera after the window's question, a
        # take of about two seconds, its waveform, the saved bundle, and the
        # saved MP4 analysed as a new input.
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.click("#m05-camera-start")
        road.answer_question(display_name, road.catalogue_texts("permission.captureTitle"), "y")
        page.wait("(() => { const v = document.querySelector('#m05-camera'); return v && v.videoWidth > 0 && !v.paused"
                  " && !document.querySelector('#m05-record').disabled; })() || null", "the camera preview")
        page.click("#m05-record")
        page.wait("Boolean(document.querySelector('#m05-recording')) || null", "the recording to start")
        time.sleep(2.0)  # the take's own length
        page.click("#m05-record-stop")
        page.wait("(document.querySelector('#m05-record-state') || {}).textContent.startsWith('Recorded') || null", "the take")
        page.click("#m05-inspect")
        page.wait("Boolean(document.querySelector('#m05-waveform')) || Boolean(document.querySelector('#m05-record-state.err')) || null",
                  "the waveform", JOB_TIMEOUT)
        inspected = page.js("""(() => ({ text: document.querySelector('#m05-record-state').textContent,
            points: Number((document.querySelector('#m05-waveform') || { dataset: {} }).dataset.points) }))()""")
        m = re.match(r"Sound ([0-9.]+) s at ([0-9]+) Hz", inspected["text"])
        if not m or not 0 < inspected["points"] <= 24000:
            fail("inspection: %r" % inspected)
        takes = os.path.join(temp, "takes")
        os.makedirs(takes)
        page.js("setTimeout(() => document.querySelector('#m05-save-recording').click(), 0); true")
        road.answer_output_dialog(display_name, takes)
        page.wait("Boolean(document.querySelector('#m05-record-state.err'))"
                  " || (document.querySelector('#m05-record-state') || {}).textContent.startsWith('Saved into') || null",
                  "the saved recording", JOB_TIMEOUT)
        saved_take = page.js("document.querySelector('#m05-record-state').textContent")
        bundles = os.listdir(takes)
        if len(bundles) != 1 or not saved_take.startswith("Saved into " + bundles[0]):
            fail("recording save: %r, folder %r" % (saved_take, bundles))
        bundle = os.path.join(takes, bundles[0])
        with open(os.path.join(bundle, "recording-export.json"), encoding="utf-8") as f:
            export = json.load(f)
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                                "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0",
                                os.path.join(bundle, export["video_file"])], capture_output=True, text=True, timeout=60).stdout
        # The inspection and the bundle decoded the same take's sound.
        sound = export["audio"]["samples"] / export["audio"]["sample_rate"]
        if sorted(os.listdir(bundle)) != sorted(["recording-export.json"] + [f["name"] for f in export["files"]]) \
                or "audio_recording.wav" not in os.listdir(bundle) or abs(sound - float(m.group(1))) > 0.006 \
                or probe.strip() != "%s,%d" % ("h264" if export["video_transcoded"] else "vp8", export["video_frames"]):
            fail("bundle %r, export %r, probe %r" % (sorted(os.listdir(bundle)), export, probe))
        # Native capture into a new folder of a granted one, stopped from the page.
        page.js("setTimeout(() => document.querySelector('#m05-native-start').click(), 0); true")
        road.answer_output_dialog(display_name, takes)
        page.wait("Boolean(document.querySelector('#m05-native-stop')) || Boolean(document.querySelector('#m05-native-state.err')) || null",
                  "the native capture")
        captured = [n for n in os.listdir(takes) if n.startswith("M05-capture-")]
        if len(captured) != 1:
            fail("native capture: %r, %r" % (os.listdir(takes), page.js("document.querySelector('#m05-native-state').textContent")))
        timing = os.path.join(takes, captured[0], "capture-timing.jsonl")
        deadline = time.monotonic() + road.STEP_TIMEOUT
        while not (os.path.exists(timing) and os.path.getsize(timing) > 2000):
            if time.monotonic() > deadline:
                fail("the native capture wrote nothing")
            time.sleep(0.05)
        page.click("#m05-native-stop")
        page.wait("Boolean(document.querySelector('#m05-native-start')) || null", "the native capture to stop")
        native = page.js("document.querySelector('#m05-native-state').textContent")
        with open(os.path.join(takes, captured[0], "capture.json"), encoding="utf-8") as f:
            summary = json.load(f)
        # On a busy machine the lossless encoder may fall behind: the queue
        # then overflows and the page must say the capture is incomplete.
        expected = ("Captured into %s: %d frames" if summary["complete"] else "The capture in %s is incomplete (%d frames)") \
            % (captured[0], summary["stats"]["video_encoded"])
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                                "stream=codec_name,nb_read_frames", "-of", "csv=p=0",
                                os.path.join(takes, captured[0], "original.mkv")], capture_output=True, text=True, timeout=60).stdout
        if not native.startswith(expected) or probe.strip() != "ffv1,%d" % summary["stats"]["video_encoded"]:
            fail("native capture: %r, %r, probe %r" % (native, summary, probe))
        page.js("document.querySelector('#m05-recording-panel').scrollIntoView({ block: 'start' }); true")
        page.shot("lip-recording-en.png")
        log(began, native)
        log(began, "recorded and saved %s (%d frames)" % (bundles[0], export["video_frames"]))
        page.click("#m05-analyse-recording")
        page.wait("(document.querySelector('#m05-summary') || {}).textContent === '%d frames, a face in 0'"
                  " || Boolean(document.querySelector('#m05-failure')) || null" % export["video_frames"],
                  "the recording's analysis", JOB_TIMEOUT)
        if page.js("Boolean(document.querySelector('#m05-failure'))"):
            fail("the recording's analysis: %r" % page.js("document.querySelector('#m05-failure').textContent"))
        log(began, "the saved recording analysed")

        # A legacy lip file converted beside itself, once.
        legacy = os.path.join(temp, "legacy")
        os.makedirs(legacy)
        fixtures = os.path.join(SOURCE, "backend", "tests", "legacy_pickle", "fixtures")
        shutil.copy(os.path.join(fixtures, "record_p2.pkl"), os.path.join(legacy, "speaker.pkl"))
        shutil.copy(os.path.join(fixtures, "companion.pkl"), os.path.join(legacy, "speaker_timestamps.pkl"))
        page.js("setTimeout(() => document.querySelector('#m05-legacy').click(), 0); true")
        road.answer_folder_dialog(display_name, legacy)
        page.wait("document.querySelectorAll('#m05-legacy-files li').length === 1 || null", "the legacy lip file")
        page.click("#m05-legacy-files [data-convert='speaker.pkl']")
        page.wait("(document.querySelector('#m05-legacy-state') || {}).textContent || null", "the conversion")
        converted = page.js("document.querySelector('#m05-legacy-state').textContent")
        with open(os.path.join(legacy, "speaker.lip.json"), encoding="utf-8") as f:
            document = json.load(f)
        if converted != "Wrote speaker.lip.json (with the start time of its timestamps file)." or "data" not in document:
            fail("conversion: %r, %r" % (converted, sorted(os.listdir(legacy))))
        page.click("#m05-legacy-files [data-convert='speaker.pkl']")
        page.wait("Boolean(document.querySelector('#m05-legacy-state.err')) || null", "the second conversion refused")
        if sorted(os.listdir(legacy)) != ["speaker.lip.json", "speaker.pkl", "speaker_timestamps.pkl"]:
            fail("legacy folder after the second conversion: %r" % sorted(os.listdir(legacy)))
        page.js("document.querySelector('#m05-legacy-panel').scrollIntoView({ block: 'center' }); true")
        page.shot("lip-legacy-en.png")
        log(began, "converted: %s; again: %s" % (converted, page.js("document.querySelector('#m05-legacy-state').textContent")))

        page.tools.ws.close()
        wt.close_like_a_user(display_name, road.WINDOW_TITLE)
        try:
            status = shell.wait(road.EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        if status != 0:
            fail("the window exited with %r" % status)
        log(began, "window closed")
    finally:
        if shell is not None and shell.poll() is None:
            shell.kill()
            shell.wait()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()

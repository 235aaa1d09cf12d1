#!/usr/bin/python3
"""Computing in the window: the in-browser host inside the real desktop
window, under Xvfb.

usage: compute_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` as window_road_test.py does, turns on the header's
"compute in this window" and waits for its status line: the Worker must load
both modules over the private scheme (XHR into an ArrayBuffer) and pass the
pinned-digest check. Through DevTools the page then runs a spectrogram in the
Worker and the same window through the local service's preview, which must
give the same pixels; and the EGG module's preview of a stereo recording must
run in the Worker (the preview marks where it ran). In the LPC module a
real mouse drag over the waveform must bring the live envelope, computed in
the Worker while the selection moves; "Compute" then publishes the job, whose
numbers must equal the live curve (to the last bits the two builds' FFTs
and maths libraries differ by) and replace it. The window then hands the
Worker the figure fonts the native check found, over the private scheme
under their digests, and the whole LPC bundle computed in the Worker must
agree with the job's files (audio byte-identical, envelope to 1e-9, the
figure at the same size with 99 % of its pixels within 8 levels); a font
under another digest is refused by the scheme and by the Worker. Instantiation, one EGG update
and the live updates are timed and printed. Screenshots go to ARTIFACTS_DIR
(compute-status.png, compute-egg-preview.png, compute-lpc-live.png,
compute-lpc-result.png).

When frontend/dist holds no wasm/ folder, the front end is built again with
the tree that the test wasm_node built (BUILD_DIR/wasm/dist); without that
tree the test fails.
"""
import json
import os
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
import window_road_test as road  # noqa: E402

RECORDING = "take.wav"
RATE = 16000
SECONDS = 2
F0_HZ = 120
# The LPC view's waveform margins and height (views/lpc.js).
LPC_MARGIN_LEFT = 56
LPC_MARGIN_RIGHT = 12
LPC_WAVE_HEIGHT = 150
JOB_TIMEOUT = 120
fail = wt.fail
log = road.log


def make_recording(folder):
    if shutil.which("sox") is None:
        fail("sox is not installed (scripts/install-deps.sh installs it)")
    os.makedirs(folder)
    subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", os.path.join(folder, RECORDING),
                    "synth", str(SECONDS), "square", str(F0_HZ), "sawtooth", str(F0_HZ),
                    "lowpass", "3500", "gain", "-6"], check=True)


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "compute-window")
    os.makedirs(artifacts, exist_ok=True)
    road.ensure_computation_module(build)
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-compute-", dir="/tmp")
    shell = None
    try:
        recordings = os.path.join(temp, "recordings")
        make_recording(recordings)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        label = page.js("document.querySelector('#compute-label').textContent")
        if label != "Compute in this window":
            fail("the setting reads %r" % label)
        status = road.turn_on_computation(page)
        page.shot("compute-status.png")
        log(began, "status: %s" % status)

        # The EGG preview of a stereo recording runs in the Worker.
        page.js("location.hash = '#M03'; true")
        page.wait("!document.querySelector('#view-egg').hidden", "the EGG module")
        page.js("setTimeout(() => document.querySelector('#egg-choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("[...document.querySelectorAll('#egg-recording option')].some((o) => o.textContent === %s)"
                  % json.dumps(RECORDING), "the recording in the list")
        page.js("""(() => { const s = document.querySelector('#egg-recording');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(RECORDING))
        page.wait("!document.querySelector('#egg-preview-open').disabled", "the preview button")

        # The same spectrogram window in the Worker and through the service's
        # preview: the same pixels.
        compared = page.js("""(async () => {
            const { readyCompute } = await import('./views/compute.js');
            const { state } = await import('./views/state.js');
            const { base64ToBytes } = await import('./lib/wav.js');
            const entry = state.listing.audio.find((e) => e.name === %s);
            const bytes = base64ToBytes((await state.client.task({ op: 'file_read', id: entry.id })).base64);
            const window = { channel: 0, start: 0.1, end: 1.9, width: 400 };
            const t0 = performance.now();
            const mine = await readyCompute().call('spectrogram', bytes, window);
            const ms = performance.now() - t0;
            const t1 = performance.now();
            await readyCompute().call('spectrogram', bytes, window);
            const again = performance.now() - t1;
            const theirs = await state.client.preview({ id: entry.id, ...window });
            return { same: mine.pixels_base64 === theirs.pixels_base64, width: mine.width, height: mine.height,
                     theirs: [theirs.width, theirs.height], ms, again };
        })()""" % json.dumps(RECORDING))
        if not compared or not compared.get("same"):
            fail("the Worker's spectrogram differs from the service's preview: %r" % compared)
        log(began, "spectrogram %dx%d equal to the service's; in the Worker %.1f ms the first time, %.1f ms the next"
            % (compared["width"], compared["height"], compared["ms"], compared["again"]))
        opened_at = time.monotonic()
        page.click("#egg-preview-open")
        page.wait("(() => { const i = document.querySelector('#egg-preview-psd');"
                  " return !!i && i.complete && i.naturalWidth > 0; })()", "the preview's spectrogram", 120)
        where = page.js("document.querySelector('#egg-preview').dataset.computedIn")
        if where != "window":
            fail("the EGG preview ran in %r, not in the window" % where)
        log(began, "EGG preview in the window after %.2f s" % (time.monotonic() - opened_at))
        timing = page.js("""(async () => {
            const { readyCompute } = await import('./views/compute.js');
            const host = readyCompute();
            const t0 = performance.now();
            await host.call('egg_close', null, { id: 'none' });
            const idle = performance.now() - t0;
            return { instantiateMs: host.status.instantiateMs, roundTripMs: idle, memory: host.status.memoryBytes };
        })()""")
        print("compute window: instantiation %.1f ms, an idle call's round trip %.2f ms, memory %d bytes"
              % (timing["instantiateMs"], timing["roundTripMs"], timing["memory"]))
        page.shot("compute-egg-preview.png")

        # The LPC module: a real drag over the waveform brings the live envelope.
        page.js("location.hash = '#M04'; true")
        page.wait("!document.querySelector('#view-lpc').hidden && !!document.querySelector('#lpc-choose-folder')", "the LPC module")
        page.js("setTimeout(() => document.querySelector('#lpc-choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, recordings)
        page.wait("[...document.querySelectorAll('#lpc-recording option')].some((o) => o.textContent === %s)"
                  % json.dumps(RECORDING), "the recording in the LPC list")
        page.js("""(() => { const s = document.querySelector('#lpc-recording');
            s.value = [...s.options].find((o) => o.textContent === %s).value; s.dispatchEvent(new Event('change')); return true; })()"""
                % json.dumps(RECORDING))
        page.wait("(async () => { const { lpc } = await import('./views/lpc.js');"
                  " return !!document.querySelector('#lpc-wave') && !!lpc.audio && lpc.audio.status === 'ok'; })()",
                  "the waveform in the page")
        page.js("document.querySelector('#lpc-wave').scrollIntoView({ block: 'start' }); true")
        rect = page.js("(() => { const r = document.querySelector('#lpc-wave').getBoundingClientRect(); return [r.left, r.top, r.width]; })()")
        x_of = lambda t: rect[0] + LPC_MARGIN_LEFT + t / SECONDS * (rect[2] - LPC_MARGIN_LEFT - LPC_MARGIN_RIGHT)
        y = rect[1] + LPC_WAVE_HEIGHT / 2
        page.tools.call("Input.dispatchMouseEvent", type="mousePressed", x=x_of(0.5), y=y, button="left", buttons=1, clickCount=1)
        updates = []
        for end in (0.7, 0.8, 0.9, 1.0, 1.1):
            page.tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x_of(end), y=y, button="left", buttons=1)
            live = page.wait("""(async () => { const { lpc } = await import('./views/lpc.js');
                const l = lpc.live; const s = lpc.selection;
                return l && s && Math.abs(l.end - s.end) < 1e-9 ? { ms: l.ms, end: l.end } : null; })()""",
                             "the live envelope of the moved selection", 30)
            updates.append(live["ms"])
        page.tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=x_of(1.1), y=y, button="left", buttons=0, clickCount=1)
        marked = page.js("(() => { const e = document.querySelector('#lpc-live'); return e ? e.textContent.trim() : ''; })()")
        if marked != "live":
            fail("the live curve is marked %r" % marked)
        live = page.js("""(async () => { const { lpc } = await import('./views/lpc.js');
            return { start: lpc.live.start, end: lpc.live.end, magnitudes: lpc.live.spectra.magnitudes,
                     frequencies: lpc.live.spectra.frequencies }; })()""")
        print("compute window: %d live LPC updates during the drag, %s ms each (Worker round trip)"
              % (len(updates), ", ".join("%.1f" % u for u in updates)))
        page.js("document.querySelector('#lpc-result').scrollIntoView({ block: 'start' }); true")
        page.shot("compute-lpc-live.png")

        # "Compute" publishes through the job; its numbers replace the live curve.
        page.click("#lpc-compute")
        state = page.wait("(() => { const s = document.querySelector('#lpc-job [data-state]');"
                          " return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) ? s.dataset.state : null; })()",
                          "the LPC job to end", JOB_TIMEOUT)
        if state != "succeeded":
            fail("the LPC job ended %s: %r" % (state, page.js("document.querySelector('#lpc-job').textContent")))
        job = page.wait("""(async () => { const { lpc } = await import('./views/lpc.js');
            const r = lpc.result; if (!r || r.status !== 'ready') return null;
            return { live: lpc.live, marked: !!document.querySelector('#lpc-live'), selection: r.spectra.selection,
                     magnitudes: r.spectra.magnitudes, frequencies: r.spectra.frequencies }; })()""", "the job's envelope", 60)
        if job["live"] is not None or job["marked"]:
            fail("the live curve stayed after the job's numbers came")
        if abs(job["selection"]["start"] - int(live["start"] * RATE) / RATE) > 1e-12 or \
                abs(job["selection"]["end"] - int(live["end"] * RATE) / RATE) > 1e-12:
            fail("the job analysed %r, the live curve %r" % (job["selection"], [live["start"], live["end"]]))
        worst = max(abs(a - b) / max(1.0, abs(b)) for a, b in zip(live["magnitudes"], job["magnitudes"]))
        if len(live["magnitudes"]) != len(job["magnitudes"]) or live["frequencies"] != job["frequencies"] or worst > 1e-9:
            fail("the live curve differs from the job's lpc.zav.json: worst relative difference %g" % worst)
        log(began, "the job's envelope equals the live curve (worst relative difference %.2g)" % worst)

        # The whole LPC bundle in the Worker: the window hands it the figure
        # fonts the native check found (fetched over the private scheme under
        # their digests), and its files agree with the job's.
        bundle = page.js("""(async () => {
            const { figureFontsInWindow, readyCompute } = await import('./views/compute.js');
            const { lpc, lpcSettings } = await import('./views/lpc.js');
            const { state } = await import('./views/state.js');
            const { base64ToBytes } = await import('./lib/wav.js');
            const { figureFontUrl } = await import('./lib/compute.js');
            const host = readyCompute();
            const { config } = lpcSettings.read(lpc.form, lpc.selection, { hasTextGrid: false, channels: lpc.audio.channels });
            const t0 = performance.now();
            const check = await figureFontsInWindow(config.font);
            const fontsMs = performance.now() - t0;
            const inWorker = await host.call('lpc_fonts', null, config.font);
            const t1 = performance.now();
            const mine = await host.call('lpc', lpc.audio.bytes, { config, name: %s });
            const lpcMs = performance.now() - t1;
            const t2 = performance.now();
            await host.call('lpc', lpc.audio.bytes, { config, name: %s });
            const againMs = performance.now() - t2;
            const theirs = {};
            for (const f of lpc.result.files) {
                theirs[f.name] = base64ToBytes((await state.client.task({ op: 'result', job: lpc.job.id, id: f.id })).base64);
            }
            const ours = Object.fromEntries(mine.files.map((f) => [f.name, base64ToBytes(f.data)]));
            const meta = (b) => JSON.parse(new TextDecoder().decode(b));
            const a = meta(ours['lpc.zav.json']).spectrum, b = meta(theirs['lpc.zav.json']).spectrum;
            let worst = 0;
            a.magnitude_db.forEach((v, i) => { worst = Math.max(worst, Math.abs(v - b.magnitude_db[i]) / Math.max(1, Math.abs(b.magnitude_db[i]))); });
            const pixels = async (bytes) => {
                const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
                const canvas = new OffscreenCanvas(image.width, image.height);
                const g = canvas.getContext('2d');
                g.drawImage(image, 0, 0);
                return g.getImageData(0, 0, image.width, image.height);
            };
            const pa = await pixels(ours['lpc_SPECTRUM.png']), pb = await pixels(theirs['lpc_SPECTRUM.png']);
            let near = 0;
            for (let i = 0; i < pa.data.length; i += 4) {
                if (Math.abs(pa.data[i] - pb.data[i]) <= 8 && Math.abs(pa.data[i + 1] - pb.data[i + 1]) <= 8 &&
                    Math.abs(pa.data[i + 2] - pb.data[i + 2]) <= 8) near++;
            }
            // The scheme answers no other digest, and the Worker keeps no
            // bytes under a digest they do not have.
            const latin = check.fonts.find((r) => r.role === 'latin');
            const wrong = { ...latin, sha256: (latin.sha256[0] === '0' ? '1' : '0') + latin.sha256.slice(1) };
            const refused = await new Promise((resolve) => {
                const xhr = new XMLHttpRequest();
                xhr.open('GET', figureFontUrl(wrong));
                xhr.responseType = 'arraybuffer';
                xhr.onload = () => resolve(xhr.status !== 200 && xhr.status !== 0 ? 'status ' + xhr.status : (xhr.response && xhr.response.byteLength ? 'served' : 'empty'));
                xhr.onerror = () => resolve('refused');
                xhr.send();
            });
            let mismatch = null;
            try { await host.call('add_font', new Uint8Array([1, 2, 3]), { role: 'latin', sha256: latin.sha256 }); }
            catch (e) { mismatch = e.message; }
            return { check, inWorker, fontsMs, lpcMs, againMs, names: mine.files.map((f) => f.name),
                     audioSame: ours['lpc_AUDIO.wav'].length === theirs['lpc_AUDIO.wav'].length &&
                         ours['lpc_AUDIO.wav'].every((v, i) => v === theirs['lpc_AUDIO.wav'][i]),
                     points: [a.magnitude_db.length, b.magnitude_db.length], worst,
                     size: [pa.width, pa.height, pb.width, pb.height], near: near / (pa.data.length / 4),
                     refused, mismatch, handed: [...host.fonts] };
        })()""" % (json.dumps(RECORDING), json.dumps(RECORDING)))
        if not bundle["check"]["available"] or json.dumps(bundle["inWorker"], sort_keys=True) != json.dumps(bundle["check"], sort_keys=True):
            fail("the Worker's font check %r differs from the native %r" % (bundle["inWorker"], bundle["check"]))
        if bundle["names"] != ["lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"] or not bundle["audioSame"]:
            fail("the Worker's LPC bundle differs from the job's: %r" % {k: bundle[k] for k in ("names", "audioSame")})
        if bundle["points"][0] != bundle["points"][1] or bundle["worst"] > 1e-9:
            fail("the Worker's lpc.zav.json differs from the job's: %r" % {k: bundle[k] for k in ("points", "worst")})
        if bundle["size"] != [2400, 1350, 2400, 1350] or bundle["near"] < 0.99:
            fail("the Worker's figure differs from the job's: %r" % {k: bundle[k] for k in ("size", "near")})
        if bundle["refused"] == "served" or bundle["mismatch"] != "Browser font digest mismatch":
            fail("a font under another digest was taken: %r" % {k: bundle[k] for k in ("refused", "mismatch")})
        log(began, "lpc in the Worker: fonts %s handed in %.0f ms; the bundle in %.0f ms (then %.0f ms); envelope within"
            " %.2g of the job's, %.2f %% of the figure's pixels within 8 levels; another digest: %s"
            % (", ".join(k.split(":")[0] for k in bundle["handed"]), bundle["fontsMs"], bundle["lpcMs"], bundle["againMs"],
               bundle["worst"], bundle["near"] * 100, bundle["refused"]))
        page.js("document.querySelector('#lpc-result').scrollIntoView({ block: 'start' }); true")
        page.shot("compute-lpc-result.png")
        log(began, "done")
    finally:
        if shell is not None:
            shell.terminate()
            try:
                shell.wait(15)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { FilesClient, ReplyError, SerialLane } from "../../src/lib/bridge.js";
import { Catalogue } from "../../src/lib/catalogue.js";
import { hasPageText, pageText } from "../../src/lib/messages.js";
import {
  decodePreview, greyRgba, MAX_SOURCE_BYTES, placement, PREVIEW_BUSY, PreviewScheduler, problemMessage,
  SpectrogramFormatError, spectrogramWindow, topFrequency, visiblePart,
} from "../../src/lib/spectrogram.js";

const flush = () => new Promise((r) => setImmediate(r));

// Timers that move only when the test says so.
function manualTimers() {
  let now = 0;
  let seq = 0;
  const due = new Map();
  return {
    setTimeout(fn, ms) { due.set(++seq, { at: now + ms, fn }); return seq; },
    clearTimeout(id) { due.delete(id); },
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        await flush();
        let next = null;
        for (const [id, x] of due) if (x.at <= until && (next === null || x.at < due.get(next).at)) next = id;
        if (next === null) break;
        const { at, fn } = due.get(next);
        due.delete(next);
        now = at;
        fn();
      }
      now = until;
      await flush();
    },
  };
}

// A desktop preview slot the test answers by hand.
function harness(options = {}) {
  const timers = manualTimers();
  const sent = [];
  const delivered = [];
  const failed = [];
  const scheduler = new PreviewScheduler({
    timers,
    send: (request) => new Promise((resolve, reject) => sent.push({ request, resolve, reject })),
    deliver: (request, value) => delivered.push([request.start, value]),
    fail: (request, error) => failed.push([request.start, error]),
    ...options,
  });
  const win = (start, end = start + 1) => ({ id: "F1", start, end, width: 500, channel: 0 });
  const busy = () => new ReplyError("refused", { ok: false, error: PREVIEW_BUSY });
  return { timers, sent, delivered, failed, scheduler, win, busy, starts: () => sent.map((s) => s.request.start) };
}

test("the newest window wins: one request in flight, windows passed over while it runs are never asked for", async () => {
  const { timers, sent, delivered, scheduler, win, starts } = harness();
  scheduler.want(win(0));
  await timers.advance(50);
  scheduler.want(win(1)); // the view keeps moving: the pause starts again
  await timers.advance(100);
  assert.deepEqual(starts(), [], "nothing while the view moves");
  await timers.advance(30);
  assert.deepEqual(starts(), [1]);
  scheduler.want(win(2));
  scheduler.want(win(3));
  await timers.advance(1000);
  assert.equal(sent.length, 1, "never two at once");
  sent[0].resolve("picture 1");
  await timers.advance(0);
  assert.deepEqual(starts(), [1, 3], "after the answer, the newest window at once; 2 is skipped");
  sent[1].resolve("picture 3");
  await timers.advance(1000);
  assert.deepEqual(delivered, [[1, "picture 1"], [3, "picture 3"]]);
  assert.equal(scheduler.busy, false);
});

test("an unchanged window asks nothing: the same view redrawn, or back to the window shown", async () => {
  const { timers, sent, scheduler, win, starts } = harness();
  scheduler.want(win(0));
  await timers.advance(200);
  sent[0].resolve("p");
  await timers.advance(200);
  for (let i = 0; i < 3; i++) scheduler.want(win(0)); // redraws of the same view (new objects, same values)
  await timers.advance(500);
  assert.deepEqual(starts(), [0]);
  scheduler.want(win(5));
  scheduler.want(win(0)); // moved and back before the pause ended
  await timers.advance(500);
  assert.deepEqual(starts(), [0], "the window on screen is not asked for again");
  scheduler.want(null);
  scheduler.want(win(0));
  await timers.advance(500);
  assert.deepEqual(starts(), [0]);
});

test("a busy slot is asked again after growing pauses, for the newest window; other failures are reported once", async () => {
  const { timers, sent, delivered, failed, scheduler, win, busy, starts } = harness({ busyFirstMs: 250, busyMaxMs: 1000 });
  scheduler.want(win(0));
  await timers.advance(120);
  sent[0].reject(busy());
  await timers.advance(249);
  assert.equal(sent.length, 1, "no retry before the pause ends");
  await timers.advance(1);
  assert.equal(sent.length, 2);
  sent[1].reject(busy());
  await timers.advance(499);
  assert.equal(sent.length, 2, "the second pause is longer");
  scheduler.want(win(4)); // the view moved during the pause
  await timers.advance(120);
  assert.deepEqual(starts(), [0, 0, 4]);
  sent[2].resolve("p4");
  await timers.advance(0);
  assert.deepEqual(delivered, [[4, "p4"]]);
  assert.deepEqual(failed, [], "busy is never shown while retries last");

  scheduler.want(win(6));
  await timers.advance(120);
  sent[3].reject(new ReplyError("refused", { ok: false, error: "invalid_spectrogram_input" }));
  await timers.advance(5000);
  assert.equal(failed.length, 1);
  assert.equal(failed[0][1].reply.error, "invalid_spectrogram_input");
  assert.deepEqual(starts(), [0, 0, 4, 6], "a failed window is not asked for again by redraws");
  scheduler.want(win(6));
  await timers.advance(500);
  assert.equal(sent.length, 4);
});

test("busy for longer than the give-up time is reported; a reset drops the answer on its way", async () => {
  const { timers, sent, delivered, failed, scheduler, win, busy, starts } = harness({ busyFirstMs: 100, busyMaxMs: 100, busyGiveUpMs: 300 });
  scheduler.want(win(0));
  await timers.advance(120);
  for (let i = 0; i < 4; i++) {
    sent[i].reject(busy());
    await timers.advance(100);
  }
  assert.equal(sent.length, 4);
  assert.equal(failed.length, 1);
  assert.equal(failed[0][1].reply.error, PREVIEW_BUSY);

  scheduler.want(win(1));
  await timers.advance(120);
  scheduler.reset(); // another result is opened
  scheduler.want(win(2));
  await timers.advance(500);
  assert.deepEqual(starts(), [0, 0, 0, 0, 1], "the slot is still taken: nothing new before the old answer");
  sent[4].resolve("old recording");
  await timers.advance(0);
  assert.deepEqual(starts(), [0, 0, 0, 0, 1, 2]);
  sent[5].resolve("new recording");
  await timers.advance(0);
  assert.deepEqual(delivered, [[2, "new recording"]]);
});

test("the window asked for: the plot's device pixels as columns, the recording's end, its limits", () => {
  const source = { id: "F1", size: 1000 };
  const info = { duration: 2, frames: 32000, channels: 1, sampleRate: 16000 };
  const at = (start, end, pixelWidth, more = {}) => spectrogramWindow({ source, info, start, end, pixelWidth, ...more });
  assert.deepEqual(at(0.5, 1.5, 640.4).request, { id: "F1", start: 0.5, end: 1.5, width: 640, channel: 0 });
  assert.equal(at(0, 1, 50).request.width, 100, "the service's fewest columns");
  assert.equal(at(0, 1, 1928).request.width, 1000, "a wide (or high-density) canvas is capped");
  assert.deepEqual([at(1.5, 2.4, 800).request.start, at(1.5, 2.4, 800).request.end], [1.5, 2], "never past the recording");
  assert.equal(at(0.1 + 0.2, 1, 800).request.start, 0.3, "ends to the microsecond");
  assert.deepEqual(at(1.995, 2.5, 800), { problem: "range" }, "under 10 ms of audio left in view");
  assert.deepEqual(at(2.5, 3, 800), { problem: "range" });
  assert.deepEqual(spectrogramWindow({ source: { id: "F2", size: MAX_SOURCE_BYTES + 1 }, start: 0, end: 1, pixelWidth: 800 }), { problem: "too_large" });
  assert.deepEqual(at(0, 1, 800, { info: { duration: 400, frames: 16000001, channels: 2 } }), { problem: "too_large" }, "more samples than the display decodes");
  // A listening copy held by the shell stands in for a recording over either bound.
  const listened = spectrogramWindow({ source: { id: "F2", size: MAX_SOURCE_BYTES + 1 }, info: { duration: 400, frames: 16000001, channels: 2 },
    start: 0, end: 1, pixelWidth: 800, listening: true });
  assert.deepEqual(listened, { request: { id: "F2", start: 0, end: 1, width: 800, channel: 0 } });
  assert.ok(spectrogramWindow({ source: { id: "F2", size: MAX_SOURCE_BYTES }, start: 0, end: 1, pixelWidth: 800 }).request, "header unknown: the size decides");
  assert.deepEqual([topFrequency(8000), topFrequency(44100), topFrequency(undefined)], [4000, 5000, 5000]);
});

test("a whole recording's window never ends after its last sample, whatever the rate", () => {
  // The analysis refuses an end more than a nanosecond past frames / rate.
  for (const rate of [44100, 22050, 48000, 16000, 11025]) {
    for (const frames of [22051, 44101, 30007, 65537, 1001]) {
      const duration = frames / rate;
      const win = spectrogramWindow({ source: { id: "V", size: 1000 }, start: 0, end: duration, pixelWidth: 600 });
      assert.ok(win.request.end <= duration + 1e-9, `${frames} frames at ${rate} Hz: ${win.request.end} > ${duration}`);
      assert.ok(duration - win.request.end < 1e-6, "within a microsecond of the end");
    }
  }
});

test("pixels: rows arrive lowest first and are drawn highest on top, each cell centred on its time and frequency", () => {
  const rgba = greyRgba(Uint8Array.from([0, 50, 200, 255]), 2, 2);
  assert.deepEqual([...rgba], [200, 200, 200, 255, 255, 255, 255, 255, 0, 0, 0, 255, 50, 50, 50, 255]);

  // 1 s at 500 columns (first column at 1.001 s) and 250 rows of 20 Hz from 10 Hz: the cells tile 1..2 s, 0..5 kHz
  const preview = { x1: 1.001, dx: 0.002, width: 500, y1: 10, dy: 20, height: 250 };
  const panel = { left: 64, width: 1000, top: 10, height: 250, topHz: 5000 };
  const near = (a, b) => Object.keys(b).forEach((k) => assert.ok(Math.abs(a[k] - b[k]) < 1e-9, `${k}: ${a[k]} vs ${b[k]}`));
  near(placement(preview, { ...panel, start: 1, end: 2 }), { x: 64, y: 10, w: 1000, h: 250 });
  near(placement(preview, { ...panel, start: 1.5, end: 2.5 }), { x: -436, y: 10, w: 1000, h: 250 }); // an older picture while the next loads
  near(placement(preview, { ...panel, start: 0, end: 4 }), { x: 314, y: 10, w: 250, h: 250 });
  near(placement(preview, { ...panel, start: 1, end: 2, topHz: 10000 }), { x: 64, y: 135, w: 1000, h: 125 }, "a taller axis holds the band in its lower half");
  // the column for time t is where the axis puts t
  const at = placement(preview, { ...panel, start: 1, end: 2 });
  const column = 123;
  const centre = at.x + (column + 0.5) * (at.w / preview.width);
  assert.ok(Math.abs(centre - (64 + (preview.x1 + column * preview.dx - 1) * 1000)) < 1e-9);
});

test("answers are checked before they are drawn", () => {
  const good = { start: 0, end: 1, frequency_max: 5000, x1: 0.001, dx: 0.002, y1: 10, dy: 20, width: 2, height: 2, pixels_base64: "AAEC/w==" };
  const decode = (text) => Uint8Array.from(Buffer.from(text, "base64"));
  assert.deepEqual([...decodePreview(good, decode).pixels], [0, 1, 2, 255]);
  for (const bad of [{ ...good, pixels_base64: "AAEC" }, { ...good, width: 0 }, { ...good, dx: 0 }, { ...good, x1: null }, null]) {
    assert.throws(() => decodePreview(bad, decode), SpectrogramFormatError);
  }
});

test("every reason for a missing spectrogram has words in the three languages", () => {
  const data = JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8"));
  const catalogue = new Catalogue(data);
  const reasons = ["too_large", "range", PREVIEW_BUSY, "preview_timeout", "invalid_spectrogram_input", "preview_runtime_unavailable",
    "preview_memory_exceeded", "preview_failed", "preview_resource_failed"];
  for (const reason of reasons) {
    const m = problemMessage(reason);
    for (const locale of ["zh-CN", "en", "ja"]) {
      const text = m.catalogue ? catalogue.text(m.catalogue, {}, locale) : pageText(m.page, {}, locale);
      assert.ok(m.catalogue ? catalogue.has(m.catalogue) : hasPageText(m.page), reason);
      assert.ok(text && !/^[a-z_.]+$/i.test(text) && !text.includes("_"), `${reason} in ${locale}: ${text}`);
    }
  }
  assert.deepEqual(problemMessage(new ReplyError("timeout")), problemMessage("preview_timeout"), "the page's own wait running out");
  assert.deepEqual(problemMessage(new ReplyError("refused", { ok: false, error: "invalid_spectrogram_input" })), { catalogue: "errors.reconstruction.invalidInput" });
});

test("previews go to the preview slot and come back on previewReady", async () => {
  const listeners = { task: [], preview: [] };
  const log = [];
  const files = {
    taskReady: { connect: (cb) => listeners.task.push(cb) },
    previewReady: { connect: (cb) => listeners.preview.push(cb) },
    task: () => assert.fail("a preview is no task"),
    preview(id, text) {
      const request = JSON.parse(text);
      log.push(request);
      const reply = request.start === 9 ? { ok: false, error: PREVIEW_BUSY } : { ok: true, value: { width: request.width } };
      setTimeout(() => listeners.preview.forEach((cb) => cb(id, JSON.stringify(reply))), 1);
    },
  };
  const client = new FilesClient(files);
  assert.deepEqual(await client.preview({ id: "F1", start: 0, end: 1, width: 321, channel: 0 }), { width: 321 });
  await assert.rejects(client.preview({ id: "F1", start: 9, end: 10, width: 100, channel: 0 }),
    (e) => e instanceof ReplyError && e.kind === "refused" && e.reply.error === PREVIEW_BUSY);
  assert.equal(log.length, 2);
  const old = new FilesClient({ taskReady: { connect() {} }, task() {} });
  await assert.rejects(old.preview({ id: "F1", start: 0, end: 1, width: 100, channel: 0 }), (e) => e.kind === "transport");
});

test("parameter windows and spectrograms share one lane: in order, never together, a failure does not block it", async () => {
  const lane = new SerialLane();
  const log = [];
  let running = 0;
  const call = (name, ms, fails = false) => () => new Promise((resolve, reject) => {
    running++;
    log.push(`${name}${running}`);
    setTimeout(() => { running--; if (fails) reject(new Error(name)); else resolve(name); }, ms);
  });
  const results = await Promise.allSettled([lane.run(call("window", 5)), lane.run(call("spectrogram", 1, true)), lane.run(call("window", 1))]);
  assert.deepEqual(log, ["window1", "spectrogram1", "window1"], "each ran alone, in the order asked");
  assert.deepEqual(results.map((r) => r.status), ["fulfilled", "rejected", "fulfilled"]);
});

test("only the shown part of a picture is drawn, mapped back to its own pixels", () => {
  const clip = { left: 64, top: 10, width: 1000, height: 200 };
  // a picture of 1000 x 250 pixels placed 64 times wider than the panel: 1/64 of its columns show
  const part = visiblePart({ x: 64 - 32000, y: 10, w: 64000, h: 200 }, clip, 1000, 250);
  assert.deepEqual([part.dx, part.dy, part.dw, part.dh], [64, 10, 1000, 200]);
  assert.ok(Math.abs(part.sx - 500) < 1e-9 && Math.abs(part.sw - 1000 / 64) < 1e-9 && part.sy === 0 && part.sh === 250);
  // placed half outside at the right: the left half of the picture
  const half = visiblePart({ x: 564, y: 10, w: 1000, h: 200 }, clip, 500, 100);
  assert.deepEqual([half.sx, half.sw, half.dx, half.dw], [0, 250, 564, 500]);
  assert.equal(visiblePart({ x: 2000, y: 10, w: 100, h: 200 }, clip, 10, 10), null, "wholly outside");
});

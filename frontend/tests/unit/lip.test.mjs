// The lip view's own logic: the settings it refuses before sending, the
// upload loop over the desktop bridge, the audio envelope, and gaps in the
// measure tracks that are never bridged.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { ReplyError } from "../../src/lib/bridge.js";
import { Catalogue } from "../../src/lib/catalogue.js";
import { describeFailure } from "../../src/lib/errors.js";

import { configProblem, contour, envelope, lipConfig, OUTER_LIP, segments, track, uploadVideo,
  wavMono } from "../../src/lib/lip.js";

test("settings outside their bounds are refused before any upload", () => {
  const cases = [
    [{}, null], [{ cutoff: 1 }, null], [{ cutoff: 240, offset: -2 }, null], [{ cutoff: 0.5 }, "cutoff"],
    [{ cutoff: 241 }, "cutoff"], [{ cutoff: Number.NaN }, "cutoff"], [{ offset: 2.5 }, "offset"], [{ offset: -2.01 }, "offset"],
  ];
  for (const [settings, problem] of cases) assert.equal(configProblem(lipConfig(settings)), problem, JSON.stringify(settings));
  assert.deepEqual(lipConfig({ filter: false, cutoff: "12", offset: "0.1" }),
    { filter_enabled: false, cutoff_hz: 12, animation: "none", quality: "standard", offset: 0.1 });
  // Animation choices pass as chosen; anything else falls back to none / standard.
  assert.deepEqual([lipConfig({ animation: "gif", quality: "small" }), lipConfig({ animation: "webm", quality: "huge" })]
    .map((c) => [c.animation, c.quality]), [["gif", "small"], ["none", "standard"]]);
});

function fakeBridge(size, { failAt = -1 } = {}) {
  const calls = [];
  let sent = 0;
  const task = async (envelope) => {
    calls.push(envelope.op);
    if (envelope.op === "m05_upload_begin") return { upload: "u1", name: "a.mp4", size, sent: 0 };
    if (envelope.op === "m05_upload_block") {
      if (calls.filter((c) => c === "m05_upload_block").length === failAt) throw new Error("errors.lips.videoChangedDuringUpload");
      sent = Math.min(size, sent + 262144);
      return { sent, size };
    }
    if (envelope.op === "m05_upload_finish") return { asset_id: "a", sha256: "s", name: "a.mp4" };
    if (envelope.op === "m05_upload_abort") return { aborted: true };
    throw new Error(envelope.op);
  };
  return { task, calls };
}

test("a video goes up block by block and a failed block gives the upload back", async () => {
  const seen = [];
  const ok = fakeBridge(600000);
  assert.deepEqual(await uploadVideo(ok.task, "f1", (s, n) => seen.push([s, n])), { asset_id: "a", sha256: "s", name: "a.mp4" });
  assert.deepEqual(seen, [[0, 600000], [262144, 600000], [524288, 600000], [600000, 600000]]);
  assert.deepEqual(ok.calls, ["m05_upload_begin", "m05_upload_block", "m05_upload_block", "m05_upload_block", "m05_upload_finish"]);

  const broken = fakeBridge(600000, { failAt: 2 });
  await assert.rejects(uploadVideo(broken.task, "f1"), /videoChangedDuringUpload/u);
  assert.deepEqual(broken.calls.slice(-1), ["m05_upload_abort"]);
  assert.ok(!broken.calls.includes("m05_upload_finish"));
});

function wav(samples, rate, channels) {
  const data = new Int16Array(samples);
  const bytes = new Uint8Array(44 + data.byteLength);
  const view = new DataView(bytes.buffer);
  const put = (at, s) => { for (let i = 0; i < 4; i += 1) bytes[at + i] = s.charCodeAt(i); };
  put(0, "RIFF"); view.setUint32(4, 36 + data.byteLength, true); put(8, "WAVE");
  put(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, channels, true);
  view.setUint32(24, rate, true); view.setUint32(28, rate * 2 * channels, true); view.setUint16(32, 2 * channels, true);
  view.setUint16(34, 16, true); put(36, "data"); view.setUint32(40, data.byteLength, true);
  bytes.set(new Uint8Array(data.buffer), 44);
  return bytes;
}

test("the envelope is the RMS of 10 ms windows on the frame clock", () => {
  // 30 ms at 1 kHz, stereo: silence, 0.5 in both channels, then opposite channels that cancel in the mix.
  const samples = [];
  for (let i = 0; i < 10; i += 1) samples.push(0, 0);
  for (let i = 0; i < 10; i += 1) samples.push(16384, 16384);
  for (let i = 0; i < 10; i += 1) samples.push(8192, -8192);
  const { samples: mono, rate } = wavMono(wav(samples, 1000, 2));
  assert.equal(rate, 1000);
  assert.equal(mono.length, 30);
  const env = envelope(mono, rate, 0.01, -0.5);
  assert.deepEqual(env.map(([tt]) => Number(tt.toFixed(3))), [-0.495, -0.485, -0.475]);
  assert.deepEqual(env.map(([, v]) => v), [0, 0.5, 0]);
  assert.throws(() => wavMono(new Uint8Array(8)), /not_wav/u);
});

test("frames without a face are gaps, never bridged", () => {
  const rows = [
    { time_s: 0, detected: true, metrics: { open: 1 } },
    { time_s: 0.1, detected: false, metrics: null },
    { time_s: 0.2, detected: true, metrics: { open: 3 } },
    { time_s: 0.3, detected: true, metrics: { open: null } },
    { time_s: 0.4, detected: true, metrics: { open: 5 } },
    { time_s: 0.5, detected: true, metrics: { open: 6 } },
  ];
  assert.deepEqual(segments(track(rows, "open")), [[[0, 1]], [[0.2, 3]], [[0.4, 5], [0.5, 6]]]);
  // The suggested offset shifts the ghost, not the gaps.
  assert.deepEqual(segments(track(rows, "open", 0.1)).map((run) => run.map(([tt]) => Number(tt.toFixed(2)))), [[0.1], [0.3], [0.5, 0.6]]);
});

test("contours take normalised or pixel landmarks", () => {
  const points = Array.from({ length: 478 }, (_, i) => [i / 1000, 0.5]);
  const drawn = contour(points, OUTER_LIP, 640, 480);
  assert.equal(drawn.length, OUTER_LIP.length);
  assert.deepEqual(drawn[0], [61 / 1000 * 640, 240]);
  const pixels = Array.from({ length: 478 }, (_, i) => [i, 100]);
  assert.deepEqual(contour(pixels, OUTER_LIP, 640, 480)[0], [61, 100]);
  assert.deepEqual(contour(points.slice(0, 10), OUTER_LIP, 640, 480), []);
});

test("a native capture that could not begin names its set-up failure in the window's language", () => {
  const data = JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8"));
  const catalogue = new Catalogue(data);
  const row = (key) => data.messages.find((m) => m[0] === key);
  const reason = "system_error:create /home/a/M05-capture-1f/original.mkv: File exists";
  // The desktop refuses a start with the Chinese text; the reason of a failure no key names is filled in.
  const cases = [
    [row("errors.lips.cameraResolutionLimit")[1], "en", row("errors.lips.cameraResolutionLimit")[2]],
    [row("errors.lips.cameraOpenFailed")[1], "ja", row("errors.lips.cameraOpenFailed")[3]],
    [`原生采集未能开始：${reason}`, "en", `The native capture could not begin: ${reason}`],
    [`原生采集未能开始：${reason}`, "ja", `ネイティブ収録を開始できませんでした：${reason}`],
  ];
  for (const [error, locale, shown] of cases) {
    const refusal = new ReplyError("refused", { ok: false, error });
    assert.equal(describeFailure(refusal, catalogue, locale, { op: "m05_native_capture_start" }), shown, `${locale}: ${error}`);
  }
});

test("a lip job that ended without a result is told in words, its code beside them", async () => {
  const { lipFailureKey } = await import("../../src/lib/lip.js");
  const { pageText } = await import("../../src/lib/messages.js");
  const cases = [
    ["worker_interrupted", "lip.failure.interrupted"], ["interrupted", "lip.failure.interrupted"],
    ["deadline_exceeded", "lip.failure.timeout"], ["m05_media_timeout", "lip.failure.timeout"],
    ["cancelled", "lip.failure.cancelled"], ["m05_input_changed", "lip.failure.input"],
    ["m05_disk_space", "lip.failure.disk"], ["m05_frame_budget_exceeded", "lip.failure.limit"],
    ["m05_pending_upload_limit", "lip.failure.limit"], ["m05_invalid_video", "lip.failure.video"],
    ["m05_audio_missing_pts", "lip.failure.video"], ["m05_runtime_not_admitted", "lip.failure.runtime"],
    ["m05_process_crashed", "lip.failure.other"], [null, "lip.failure.other"],
  ];
  for (const [code, key] of cases) assert.equal(lipFailureKey(code), key, String(code));
  for (const locale of ["zh-CN", "en", "ja"]) {
    const line = pageText("lip.failedWith", { reason: pageText(lipFailureKey("worker_interrupted"), {}, locale), code: "worker_interrupted" }, locale);
    assert.doesNotMatch(line.replace("worker_interrupted", ""), /[a-z]+_[a-z]+|\{/u, `${locale}: ${line}`);
  }
  assert.equal(pageText("lip.failedWith", { reason: pageText("lip.failure.interrupted", {}, "en"), code: "worker_interrupted" }, "en"),
    "The analysis did not finish: the background worker stopped during the analysis (for example, the program was closed); analyse it again (worker_interrupted)");
});

// Recording projects on the server, page side: WAV samples in and out, and
// the view's requests against a stand-in server that keeps uploads, assets,
// the compare-and-commit project snapshot and recording jobs as the real
// one does (the jobs cut, paste, scale and export real samples;
// recording_stand_in.mjs).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { RecordingServer, RecordingWebError, WebRecordingService, budgetFrames, decodeWav, displayPixels, encodeFloatWav,
  meterOf, waveBins } from "../../src/lib/recording_web.js";
import { parseWavHeader } from "../../src/lib/wav.js";
import { pageFixtures } from "./data/recording_fixtures.mjs";
import { StandInServer } from "./recording_stand_in.mjs";

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// A WAV as the audio-file library writes it: PCM or float, any channels.
function wav({ rate, channels, bits, float = false, values }) {
  const width = bits / 8;
  const frames = values[0].length;
  const out = Buffer.alloc(44 + frames * channels * width);
  out.write("RIFF", 0); out.writeUInt32LE(36 + frames * channels * width, 4); out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(float ? 3 : 1, 20); out.writeUInt16LE(channels, 22); out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * channels * width, 28); out.writeUInt16LE(channels * width, 32); out.writeUInt16LE(bits, 34);
  out.write("data", 36); out.writeUInt32LE(frames * channels * width, 40);
  let at = 44;
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < channels; c++, at += width) {
      const v = values[c][i];
      if (float) out.writeFloatLE(v, at);
      else if (bits === 16) out.writeInt16LE(v, at);
      else if (bits === 24) out.writeIntLE(v, at, 3);
    }
  }
  return new Uint8Array(out);
}

test("float WAVs round-trip bit for bit; PCM decodes scaled by 2^(bits-1); waves, meters and display pixels", () => {
  const left = Float32Array.from([0, 0.5, -1, 1, 1e-30, -0.25]);
  const right = Float32Array.from([0.125, -0.5, 0.75, -0.999, 3e-8, 0]);
  const bytes = encodeFloatWav([left, right], 44100);
  const header = parseWavHeader(bytes);
  assert.deepEqual([header.sampleRate, header.channels, header.dtype, header.frames, header.dataOffset], [44100, 2, "float32", 6, 58]);
  const back = decodeWav(bytes);
  assert.deepEqual([back.rate, back.channels, back.frames], [44100, 2, 6]);
  assert.deepEqual([...back.data[0]], [...left]);
  assert.deepEqual([...back.data[1]], [...right]);

  for (const [bits, raw, scale] of [[16, [-32768, 32767, 1, -1], 32768], [24, [-8388608, 8388607, 1, -2], 8388608]]) {
    const decoded = decodeWav(wav({ rate: 16000, channels: 1, bits, values: [raw] }));
    assert.deepEqual([...decoded.data[0]], raw.map((v) => Math.fround(v / scale)), `${bits} bits`);
  }
  // Largest float take inside the 100,000,000-byte budget.
  assert.equal(budgetFrames(2), 12_499_990);
  assert.ok(budgetFrames(8) * 8 * 4 + 80 <= 100_000_000 && (budgetFrames(8) + 1) * 8 * 4 + 80 > 100_000_000);

  assert.deepEqual(waveBins([Float32Array.from([0, 1, -1, 0.5, 0.25, -0.5])], 0, 6, 3), [[[0, 1], [-1, 0.5], [-0.5, 0.25]]]);
  assert.deepEqual(waveBins([Float32Array.from([0, 1, -1])], 1, 3, 10), [[[1, 1], [-1, -1]]], "never more bins than frames");
  const meter = meterOf([Float32Array.from([0.5, -1, 0.98, 0.5]), Float32Array.from([0.25, 0.25, 0.25, 0.25])], 6);
  assert.deepEqual([meter.peak, meter.raw_clip, meter.digital_clip, meter.near_full_scale, meter.dc],
    [[1, 0.25], [1, 0], [2, 0], [2, 0], [0.24500000476837158, 0.25]]);
  assert.ok(Math.abs(meter.rms[0] - Math.sqrt((0.25 + 1 + 0.98 ** 2 + 0.25) / 4)) < 1e-7);

  // Grey bytes column after column, lowest frequency first.
  const display = displayPixels({ columns: 2, pixels_base64: Buffer.from([1, 2, 3, 4, 5, 6]).toString("base64"), frequencies: [0, 20, 40] });
  assert.deepEqual(display.pixels, [[1, 2, 3], [4, 5, 6]]);
  assert.deepEqual(display.frequencies, [0, 20, 40]);
  assert.equal("pixels_base64" in display, false);
});

// A capture that hands back what it was given, as the browser's would.
function cannedCapture(data, rate) {
  return () => ({
    start: async (config) => { cannedCapture.started = config; },
    snapshot: () => ({ frames: data[0].length, rate, error: "", window: data }),
    stop: async () => ({ frames: data[0].length, rate, error: "", data }),
  });
}

function service(server, capture) {
  let n = 0;
  return new WebRecordingService({
    server: new RecordingServer({ fetch: server.fetch, csrf: () => server.csrf, base: "http://server" }),
    capture, sleep: async () => {}, key: () => `key-${++n}-${Math.random().toString(36).slice(2, 10)}`,
  });
}

const RATE = 8000;
// 1.5 s of stereo: a ramp on the microphone, a square wave on the EGG channel.
const MIC = Float32Array.from({ length: 12000 }, (_v, i) => (i % 400) / 400 - 0.5);
const EGG = Float32Array.from({ length: 12000 }, (_v, i) => ((i >> 5) & 1 ? 0.75 : -0.75));

test("a take recorded in the page becomes an uploaded asset, a committed project, edits, denoise and an export", async () => {
  const server = new StandInServer();
  const web = service(server, cannedCapture([MIC, EGG], RATE));
  const opened = await web.call("open", { name: "Session A" });
  assert.equal(opened.label, "Session A");
  assert.equal(opened.revision, 0, "nothing committed before the first change");
  assert.equal(server.projects.length, 1);

  await web.call("start", { config: { device: "default", sample_rate: RATE, channels: 2, roles: ["microphone", "egg"], gain_db: 0 } });
  assert.equal(cannedCapture.started.limit, budgetFrames(2));
  const live = await web.call("status", {});
  assert.equal(live.capture_active, true);
  assert.equal(live.meter.peak[1], 0.75);
  const stopped = await web.call("stop");
  const project = stopped.project;
  assert.equal(project.revision, 1);
  const take = project.takes[0];
  assert.deepEqual([take.config.sample_rate, take.config.channels, take.config.roles, take.versions[0].frames, take.versions[0].kind],
    [RATE, 2, ["microphone", "egg"], 12000, "raw"]);
  assert.equal(project.selected.__free__, take.id);
  // The snapshot on the server holds the record and the raw take's asset with its digest.
  let doc = server.snapshotDoc(project.project_id);
  assert.equal(doc.schema, "m16-web-project/1");
  const raw = doc.assets[take.versions[0].id];
  assert.match(raw.id, UUID);
  const rawBytes = server.assets.get(raw.id).bytes;
  assert.equal(raw.sha256, sha(rawBytes));
  assert.deepEqual([...decodeWav(rawBytes).data[1]], [...EGG], "the raw take is stored sample for sample");

  // Delete 0.5–1.0 s: a "delete" job on the raw asset, a new version.
  let view = await web.call("edit", { id: take.id, action: "delete", start: 4000, end: 8000 });
  const deleteJob = [...server.jobs.values()].at(-1);
  assert.deepEqual(deleteJob.config, { inputs: [raw.id], hashes: { [raw.id]: raw.sha256 }, action: "delete", start: 4000, end: 8000,
    roles: ["microphone", "egg"] });
  let t = view.takes[0];
  assert.deepEqual([t.head, t.versions[1].kind, t.versions[1].frames, t.versions[1].parent, t.versions[1].metadata],
    [1, "edited", 8000, t.versions[0].id, { operation: "delete", range: [4000, 8000] }]);
  assert.equal(view.revision, 2);

  // Copy, then paste at 0: two inputs only when the clip comes from another version.
  await web.call("edit", { id: take.id, action: "copy", start: 0, end: 100 });
  view = await web.call("edit", { id: take.id, action: "paste", start: 0, end: 0 });
  const pasteJob = [...server.jobs.values()].at(-1);
  assert.deepEqual([pasteJob.config.inputs.length, pasteJob.config.reference_start, pasteJob.config.reference_end, pasteJob.config.end],
    [1, 0, 100, null]);
  assert.equal(view.takes[0].versions[2].frames, 8100);

  // Undo, redo and restore move the head or add the raw audio again.
  view = await web.call("undo", { id: take.id });
  assert.equal(view.takes[0].head, 1);
  view = await web.call("redo", { id: take.id });
  assert.equal(view.takes[0].head, 2);
  view = await web.call("restore", { id: take.id });
  t = view.takes[0];
  assert.deepEqual([t.head, t.versions[3].kind, t.versions[3].frames], [3, "restored_raw", 12000]);
  doc = server.snapshotDoc(project.project_id);
  assert.deepEqual(doc.assets[t.versions[3].id], raw, "the restored version names the raw asset");
  assert.equal(doc.project.revision, 6);

  // A noise sample from the first 0.5 s, denoise in the background: the
  // EGG channel comes back unchanged.
  const noise = await web.call("noise", { id: take.id, channel: 0, start: 0, end: 4000 });
  assert.deepEqual([noise.start, noise.end, noise.warning], [0, 4000, ""]);
  await assert.rejects(web.call("noise", { id: take.id, channel: 1, start: 0, end: 4000 }), { code: "rec.web.noiseRole" });
  await assert.rejects(web.call("noise", { id: take.id, channel: 0, start: 0, end: 3071 }), { code: "rec.web.noiseLength" });
  server.jobPolls = 3;
  assert.deepEqual(await web.call("process_start", { id: take.id, kind: "denoise", strength: 1.5 }), { state: "running" });
  assert.equal((await web.call("status", {})).job.state, "running");
  await assert.rejects(web.call("undo", { id: take.id }), { code: "rec.web.jobRunning" });
  await web.background;
  const done = await web.call("status", {});
  assert.equal(done.job.state, "complete");
  t = done.job.project.takes[0];
  assert.deepEqual([t.head, t.versions[4].kind, t.versions[4].metadata.algorithm], [4, "denoised", "zav-spectral-subtraction/1"]);
  const denoiseJob = [...server.jobs.values()].at(-1).config;
  assert.deepEqual([denoiseJob.channels, denoiseJob.strength, denoiseJob.reference_start, denoiseJob.reference_end, denoiseJob.channel],
    [[0], 1.5, 0, 4000, 0]);
  doc = server.snapshotDoc(project.project_id);
  const denoised = decodeWav(server.assets.get(doc.assets[t.versions[4].id].id).bytes);
  assert.deepEqual([...denoised.data[1]], [...EGG]);

  // The preview: the wave from the asset, the display from the server.
  const preview = await web.call("preview", { id: take.id, width: 900, channel: 0 });
  assert.deepEqual([preview.window_frames, preview.wave.length, preview.wave[0].length, preview.spectrum.pixels.length], [12000, 2, 900, 47]);
  assert.deepEqual(server.previews.at(-1), { start: "0", end: "12000", channel: "0", width: "640" });

  // Export of a selection as PCM_16: a WAV handed to the browser.
  const saved = [];
  const exported = await web.call("export_start", { mode: "selection", id: take.id, start: 100, end: 1100, subtype: "PCM_16",
    save: (name, bytes) => saved.push([name, bytes]), folder: "downloads" });
  assert.deepEqual([exported.state, exported.success_count, exported.total], ["complete", 1, 1]);
  assert.equal([...server.jobs.values()].at(-1).config.subtype, "PCM_16");
  assert.match(saved[0][0], /-v4-denoised-100-1100\.wav$/);
  assert.equal(decodeWav(saved[0][1]).frames, 1000);
  // Every state change went through the CSRF header and a draft upload.
  assert.ok(server.calls.filter((c) => c === "POST /api/v1/jobs/m16/project").length >= 7);
});

test("a commit from a stale view: added work is applied again on the newer snapshot, navigation is not", async () => {
  const server = new StandInServer();
  const a = service(server, cannedCapture([MIC], RATE));
  const b = service(server, cannedCapture([EGG], RATE));
  const project = await a.call("open", { name: "Shared" });
  await a.call("start", { config: { device: "default", sample_rate: RATE, channels: 1, roles: ["microphone"], gain_db: 0 } });
  const first = (await a.call("stop")).project;
  await b.call("open", { project_id: project.project_id });
  await b.call("start", { config: { device: "default", sample_rate: RATE, channels: 1, roles: ["other"], gain_db: 0 } });
  const second = (await b.call("stop")).project;
  assert.equal(second.takes.length, 2, "page b saw a's take");

  // Page a is behind: its edit's version is committed on b's snapshot.
  const edited = await a.call("edit", { id: first.takes[0].id, action: "keep", start: 0, end: 4000 });
  assert.equal(edited.takes.length, 2);
  assert.equal(edited.takes[0].versions.length, 2);
  assert.equal(edited.revision, 3);
  // The draft the server refused is gone; only committed snapshots and drafts remain.
  const drafts = [...server.assets.values()].filter((x) => x.name.endsWith(".m16-draft.json"));
  assert.deepEqual(drafts.map((x) => x.state), ["deleted"]);
  // Page b is behind now: a version jump is not replayed; b shows the newer project.
  await assert.rejects(b.call("version", { id: first.takes[0].id, index: 0 }), { code: "rec.web.conflict" });
  assert.equal(b.view().revision, 3);
  assert.equal(b.view().takes[0].head, 1);
  const undone = await b.call("undo", { id: first.takes[0].id });
  assert.equal(undone.takes[0].head, 0);
  assert.equal(server.snapshotDoc(project.project_id).project.revision, 4);
});

test("refusals: a failed job adds nothing; the page's own checks before any request", async () => {
  const server = new StandInServer();
  const web = service(server, cannedCapture([MIC, EGG], RATE));
  await assert.rejects(web.call("start", { config: { device: "default", sample_rate: RATE, channels: 2, roles: ["microphone", "egg"], gain_db: 0 } }),
    { code: "rec.web.openFirst" });
  await web.call("open", { name: "P" });
  await assert.rejects(web.call("start", { config: { device: "default", sample_rate: RATE, channels: 2, roles: ["microphone", "egg"], gain_db: 25 } }),
    { code: "rec.web.gain" });
  await assert.rejects(web.call("start", { config: { device: "default", sample_rate: RATE, channels: 2, roles: ["microphone"], gain_db: 0 } }),
    { code: "rec.web.roles" });
  await web.call("start", { config: { device: "default", sample_rate: RATE, channels: 2, roles: ["microphone", "egg"], gain_db: 0 } });
  await assert.rejects(web.call("open", { name: "Q" }), { code: "rec.web.stopFirst" });
  const take = (await web.call("stop")).project.takes[0];
  const before = server.calls.length;
  for (const [fields, code] of [
    [{ action: "delete", start: 10, end: 12001 }, "rec.web.range"],
    [{ action: "paste", start: 0, end: 0 }, "rec.web.clipboardEmpty"],
    [{ action: "reverse", start: 0, end: 10 }, "rec.web.unsupported"],
  ]) {
    await assert.rejects(web.call("edit", { id: take.id, ...fields }), { code }, fields.action);
  }
  await assert.rejects(web.call("process_start", { id: take.id, kind: "denoise" }), { code: "rec.web.noiseFirst" });
  await assert.rejects(web.call("process_start", { id: take.id, kind: "gain", channels: [1] }), { code: "rec.web.microphones" });
  assert.equal(server.calls.length, before, "refused before any request");

  server.failNext = "recording_invalid_input";
  await assert.rejects(web.call("edit", { id: take.id, action: "keep", start: 0, end: 10 }),
    (e) => e instanceof RecordingWebError && e.code === "recording_invalid_input");
  assert.equal(web.view().takes[0].versions.length, 1);
  assert.equal(server.snapshotDoc(web.view().project_id).project.revision, 1);
  assert.equal((await web.call("status", {})).job.state, "failed");
  // A gain job cancelled while it runs ends cancelled and adds nothing.
  server.jobPolls = 1000;
  web.sleep = () => new Promise((r) => setTimeout(r, 2));
  await web.call("process_start", { id: take.id, kind: "gain", gain_db: -6 });
  while (!web.job.id) await new Promise((r) => setTimeout(r, 1));
  assert.equal((await web.call("job_cancel")).state, "cancelling");
  await web.background;
  assert.equal((await web.call("status", {})).job.state, "cancelled");
  assert.equal(web.view().takes[0].versions.length, 1);
  // Refusals of the server keep their code.
  web.server.csrf = () => "stale";
  await assert.rejects(web.call("restore", { id: take.id }), (e) => e.code === "csrf_rejected" && e.status === 403);
  assert.equal(web.view().takes[0].versions.length, 1);
});

test("the server's tests read exactly the take, the draft and the job requests the page writes", async () => {
  const { wav, draft, jobs, encoded } = await pageFixtures();
  assert.deepEqual(Buffer.from(wav), Buffer.from(encoded));
  assert.deepEqual(readFileSync(new URL("./data/recording_page_take.wav", import.meta.url)), Buffer.from(wav));
  assert.equal(readFileSync(new URL("./data/recording_page_draft.json", import.meta.url), "utf8"), draft,
    "run tests/unit/data/make-recording-fixtures.mjs after changing what the page writes");
  assert.equal(readFileSync(new URL("./data/recording_page_jobs.json", import.meta.url), "utf8"), jobs);
});

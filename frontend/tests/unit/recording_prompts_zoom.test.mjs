// The recording view's visible window (zoom, scroll, pixels to frames) and
// prompt lists (text in and out, the project's checks, moving through the
// list), and both through the server project's requests against the
// stand-in server: a prompt list committed in the snapshot, takes filed
// under their prompt, and the display of a zoomed window asked for exactly
// that window; WAV, AIFF and FLAC files imported as takes.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import { parsePrompts, promptsText, safeName, stepTask, taskListProblem, taskProgress } from "../../src/lib/recording_prompts.js";
import { RecordingServer, WebRecordingService, decodeWav } from "../../src/lib/recording_web.js";
import { clampWindow, frameAt, rangePixels, zoomWindow } from "../../src/lib/recording_zoom.js";
import { StandInServer } from "./recording_stand_in.mjs";

test("the visible window zooms about its centre, jumps to the selection, scrolls and stays inside the take", () => {
  const total = 48000;
  const rate = 16000;
  // [window, action, selection, expected]
  const cases = [
    [[0, total], "in", [0, 0], [12000, 36000]],
    [[12000, 36000], "out", [0, 0], [0, total]],
    [[0, 24000], "out", [0, 0], [0, total]],
    [[0, total], "selection", [1000, 9000], [1000, 9000]],
    [[0, total], "selection", [5000, 5000], [0, total]],
    [[0, total], "selection", [100, 110], [25, 185]],          // 10 ms at least
    [[1000, 9000], "left", [0, 0], [0, 8000]],
    [[30000, 46000], "right", [0, 0], [32000, total]],
    [[10000, 10200], "in", [0, 0], [10020, 10180]],             // no narrower than 160 frames
    [[2000, 3000], "all", [0, 0], [0, total]],
  ];
  for (const [window, action, selection, expected] of cases) {
    assert.deepEqual(zoomWindow(total, window, action, { selection, rate }), expected, `${action} of ${window}`);
  }
  assert.deepEqual(clampWindow(20, 3, 5, 48000), [0, 20], "a take shorter than the narrowest window is shown whole");
  assert.deepEqual(clampWindow(total, -500, 1500, rate), [0, 2000]);

  // Pixels of a 1,000-pixel canvas showing frames 1,000..3,000.
  assert.equal(frameAt([1000, 3000], 0, 1000), 1000);
  assert.equal(frameAt([1000, 3000], 250, 1000), 1500);
  assert.equal(frameAt([1000, 3000], 1200, 1000), 3000, "beyond the canvas is the window's end");
  assert.deepEqual(rangePixels([1000, 3000], 1500, 2000, 1000), [250, 500]);
  assert.deepEqual(rangePixels([1000, 3000], 0, 1500, 1000), [0, 250], "cut to the window");
  assert.equal(rangePixels([1000, 3000], 3000, 4000, 1000), null);
});

test("prompt lists as text keep the ids of unchanged lines; the project's checks; moving through the list", () => {
  const first = parsePrompts("ba\n\n  pa  \nw01\tma 妈\r\n");
  assert.deepEqual(first, [{ id: "task-1", prompt: "ba" }, { id: "task-2", prompt: "pa" }, { id: "task-3", prompt: "ma 妈", filename_stem: "w01" }]);
  assert.equal(promptsText(first), "ba\npa\nw01\tma 妈");
  first[1].skipped = true;
  // "pa" stays task-2 (and skipped) although it moved; "ba" is gone; "da" is new.
  const second = parsePrompts("pa\nw01\tma 妈\nda", first);
  assert.deepEqual(second, [{ id: "task-2", prompt: "pa", skipped: true }, { id: "task-3", prompt: "ma 妈", filename_stem: "w01" },
    { id: "task-4", prompt: "da" }]);
  assert.equal(taskListProblem(second), "");

  for (const [tasks, problem] of [
    [[{ id: "a" }, { id: "a" }], "rec.web.taskId"],
    [[{ id: "" }], "rec.web.taskId"],
    [[{ id: "a", prompt: 5 }], "rec.web.taskText"],
    [[{ id: "a", note: "x".repeat(20001) }], "rec.web.taskText"],
    [[{ id: "a", filename_stem: "a/b" }], "rec.web.taskStem"],
    [[{ id: "a", filename_stem: "CON" }], "rec.web.taskStem"],
    [[{ id: "a", filename_stem: "Straße" }, { id: "b", filename_stem: "STRASSE" }], "rec.web.taskStem"],
    [[{ id: "a", enabled: "yes" }], "rec.web.taskState"],
    [Array.from({ length: 10001 }, (_v, i) => ({ id: `t${i}` })), "rec.web.taskLimit"],
  ]) {
    assert.equal(taskListProblem(tasks), problem, JSON.stringify(tasks).slice(0, 80));
  }
  assert.deepEqual(["a<b>", " .x. ", "", "nul.txt", "é".repeat(120)].map(safeName),
    ["a_b_", "x", "recording_", "recording_nul.txt", "é".repeat(100)]);

  const tasks = [{ id: "a" }, { id: "b", enabled: false }, { id: "c" }, { id: "d" }];
  assert.equal(stepTask(tasks, "a", 1), "c", "a disabled prompt is passed over");
  assert.equal(stepTask(tasks, "c", -1), "a");
  assert.equal(stepTask(tasks, "d", 1), "d", "the last prompt stays");
  assert.equal(stepTask(tasks, "", 1), "a");
  assert.equal(stepTask([], "", 1), "");
  const progress = taskProgress({ tasks, selected: { a: "t1", __free__: "t3" },
    takes: [{ task_snapshot: { id: "a" } }, { task_snapshot: { id: "a" } }, { task_snapshot: null }] });
  assert.deepEqual(progress, { takes: { a: 2 }, done: 1, total: 4 });
});

function service(server, data, rate) {
  let n = 0;
  return new WebRecordingService({
    server: new RecordingServer({ fetch: server.fetch, csrf: () => server.csrf, base: "http://server" }),
    capture: () => ({
      start: async () => {},
      snapshot: () => ({ frames: data[0].length, rate, error: "", window: data }),
      stop: async () => ({ frames: data[0].length, rate, error: "", data }),
    }),
    sleep: async () => {}, key: () => `key-${++n}`,
  });
}

test("a server project's prompt list is committed; takes are filed under their prompt; a zoomed window is drawn as asked", async () => {
  const rate = 8000;
  const tone = Float32Array.from({ length: 16000 }, (_v, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / rate));
  const server = new StandInServer();
  const web = service(server, [tone], rate);
  const opened = await web.call("open", { name: "Prompts" });
  const tasks = parsePrompts("w01\tba\nw02\tpa\nda");
  tasks[2].enabled = false;
  let view = await web.call("tasks", { tasks });
  assert.deepEqual(server.snapshotDoc(opened.project_id).project.tasks, tasks);
  await assert.rejects(web.call("tasks", { tasks: [{ id: "x", filename_stem: "a:b" }] }), { code: "rec.web.taskStem" });

  const config = { device: "default", sample_rate: rate, channels: 1, roles: ["microphone"], gain_db: 0 };
  await assert.rejects(web.call("start", { config, task_id: "task-9" }), { code: "rec.web.taskMissing" });
  await assert.rejects(web.call("start", { config, task_id: "task-3" }), { code: "rec.web.taskDisabled" });
  await web.call("start", { config, task_id: "task-2" });
  view = (await web.call("stop")).project;
  const filed = view.takes[0];
  assert.deepEqual(filed.task_snapshot, tasks[1]);
  assert.deepEqual(view.selected, { "task-2": filed.id }, "the take is the prompt's chosen one, not a free take");
  await web.call("start", { config });
  view = (await web.call("stop")).project;
  assert.deepEqual(Object.keys(view.selected).sort(), ["__free__", "task-2"]);
  assert.equal(server.snapshotDoc(opened.project_id).project.revision, 3);

  // A second take of the same prompt, chosen: only that prompt's entry moves.
  await web.call("start", { config, task_id: "task-2" });
  view = (await web.call("stop")).project;
  const again = view.takes[2];
  assert.equal(view.selected["task-2"], again.id);
  view = await web.call("select_take", { id: filed.id });
  assert.deepEqual([view.selected["task-2"], view.selected.__free__], [filed.id, view.takes[1].id]);

  // The window 0.5–0.75 s: wave bins and the server's display of exactly those frames.
  const preview = await web.call("preview", { id: filed.id, width: 900, channel: 0, start: 4000, end: 6000 });
  assert.deepEqual([preview.start_frame, preview.window_frames, preview.frames, preview.wave[0].length], [4000, 2000, 16000, 900]);
  assert.deepEqual(server.previews.at(-1), { start: "4000", end: "6000", channel: "0", width: "640" });
  const peak = Math.max(...preview.wave[0].map(([, hi]) => hi));
  assert.ok(peak > 0.49 && peak <= 0.5, `the tone's peak ${peak} in the window`);
  await assert.rejects(web.call("preview", { id: filed.id, width: 900, start: 16000, end: 16000 }), { code: "rec.web.range" });
});

// A 16-bit PCM WAV as other programs write it.
function pcm16(rate, lanes) {
  const frames = lanes[0].length;
  const out = Buffer.alloc(44 + frames * lanes.length * 2);
  out.write("RIFF", 0); out.writeUInt32LE(36 + frames * lanes.length * 2, 4); out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(lanes.length, 22); out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * lanes.length * 2, 28); out.writeUInt16LE(lanes.length * 2, 32); out.writeUInt16LE(16, 34);
  out.write("data", 36); out.writeUInt32LE(frames * lanes.length * 2, 40);
  for (let i = 0; i < frames; i++) lanes.forEach((lane, c) => out.writeInt16LE(lane[i], 44 + (i * lanes.length + c) * 2));
  return new Uint8Array(out);
}

test("a WAV file imported into a server project becomes a take under the current prompt; unusable files are refused first", async () => {
  const server = new StandInServer();
  const web = service(server, [new Float32Array(10)], 8000);
  await web.call("open", { name: "Imports" });
  await web.call("tasks", { tasks: parsePrompts("ba\npa") });
  const left = Int16Array.from({ length: 2205 }, (_v, i) => Math.round(16000 * Math.sin(i / 7)));
  const right = Int16Array.from({ length: 2205 }, (_v, i) => (i % 2 ? 20000 : -20000));
  const bytes = pcm16(22050, [left, right]);
  const view = await web.call("import", { name: "speaker 1.wav", bytes, task_id: "task-2", roles: ["microphone", "egg"] });
  const take = view.takes[0];
  assert.deepEqual([take.config.sample_rate, take.config.channels, take.config.roles, take.config.hostapi, take.frames, take.task_snapshot.id],
    [22050, 2, ["microphone", "egg"], "file", 2205, "task-2"]);
  assert.deepEqual(view.selected, { "task-2": take.id });
  const raw = take.versions[0];
  assert.deepEqual([raw.kind, raw.frames, raw.metadata.source_name, raw.metadata.source_sha256],
    ["raw", 2205, "speaker 1.wav", createHash("sha256").update(bytes).digest("hex")]);
  const doc = server.snapshotDoc(view.project_id);
  const stored = decodeWav(server.assets.get(doc.assets[raw.id].id).bytes);
  assert.deepEqual([stored.rate, stored.channels], [22050, 2]);
  assert.deepEqual([...stored.data[1].slice(0, 4)], [-20000, 20000, -20000, 20000].map((v) => v / 32768), "samples kept, scaled to ±1");

  const before = server.calls.length;
  for (const [file, code] of [
    [new Uint8Array([1, 2, 3, 4]), "rec.web.importKind"],
    [new Uint8Array(Buffer.from("RIFF\0\0\0\0WAVEjunk")), "rec.web.importUnreadable"],
    [pcm16(22050, Array.from({ length: 9 }, () => [0, 0])), "rec.web.importFormat"],
    [pcm16(22050, [[]]), "rec.web.importFormat"],
    [pcm16(192000, [[0, 1, 2]]), "rec.web.importFormat"],
  ]) {
    await assert.rejects(web.call("import", { name: "x.wav", bytes: file }), { code });
  }
  await assert.rejects(web.call("import", { name: "x.wav", bytes, task_id: "task-7" }), { code: "rec.web.taskMissing" });
  assert.equal(server.calls.length, before, "refused before any upload");
});

// A big-endian 16-bit AIFF.
function aiff16(rate, lanes) {
  const frames = lanes[0].length, channels = lanes.length;
  const out = Buffer.alloc(54 + frames * channels * 2);
  out.write("FORM", 0); out.writeUInt32BE(46 + frames * channels * 2, 4); out.write("AIFFCOMM", 8);
  out.writeUInt32BE(18, 16); out.writeUInt16BE(channels, 20); out.writeUInt32BE(frames, 22); out.writeUInt16BE(16, 26);
  // The rate as an 80-bit extended number: exponent, then the mantissa with its leading bit.
  const e = Math.floor(Math.log2(rate));
  out.writeUInt16BE(16383 + e, 28);
  out.writeBigUInt64BE(BigInt(rate) << BigInt(63 - e), 30);
  out.write("SSND", 38); out.writeUInt32BE(8 + frames * channels * 2, 42);
  for (let i = 0; i < frames; i++) lanes.forEach((lane, c) => out.writeInt16BE(lane[i], 54 + (i * channels + c) * 2));
  return new Uint8Array(out);
}

// The start of a FLAC file: the marker and its STREAMINFO block.
function flacHeader({ channels, rate, bits = 16, frames }) {
  const out = Buffer.alloc(42);
  out.write("fLaC", 0);
  out.writeUInt32BE(0x80000000 + 34, 4);
  out.writeUIntBE(rate * 2 ** 4 + (channels - 1) * 2 + ((bits - 1) >> 4), 18, 3);
  out[21] = (((bits - 1) & 0x0f) << 4) | Math.floor(frames / 2 ** 32);
  out.writeUInt32BE(frames % 2 ** 32, 22);
  return new Uint8Array(out);
}

test("FLAC, AIFF and Ogg files go to the server as they are and come back as its decoded float WAV, their SHA-256 taken by the page's own digest", async () => {
  const server = new StandInServer();
  const web = service(server, [new Float32Array(10)], 8000);
  const opened = await web.call("open", { name: "Decoded imports" });
  await web.call("tasks", { tasks: parsePrompts("ba\npa") });
  const left = Int16Array.from({ length: 4410 }, (_v, i) => Math.round(12000 * Math.sin(i / 9)));
  const right = Int16Array.from({ length: 4410 }, (_v, i) => (i % 3) * 10000 - 32768);
  const bytes = aiff16(44100, [left, right]);
  const digest = createHash("sha256").update(bytes).digest("hex");
  // A page without crypto.subtle (plain HTTP to a host name).
  const real = globalThis.crypto;
  Object.defineProperty(globalThis, "crypto", { value: { getRandomValues: (a) => real.getRandomValues(a) }, configurable: true });
  let view;
  try {
    view = await web.call("import", { name: "other program.aiff", bytes, task_id: "task-1", roles: ["egg"] });
  } finally {
    Object.defineProperty(globalThis, "crypto", { value: real, configurable: true });
  }
  const take = view.takes[0];
  assert.deepEqual([take.config.sample_rate, take.config.channels, take.config.roles, take.config.hostapi, take.frames, take.task_snapshot.id],
    [44100, 2, ["egg", "microphone"], "file", 4410, "task-1"]);
  const raw = take.versions[0];
  assert.deepEqual([raw.kind, raw.frames, raw.metadata.source_name, raw.metadata.source_sha256], ["raw", 4410, "other program.aiff", digest]);
  // The server's job decoded the uploaded file; its float WAV is the raw version, sample for sample.
  const job = [...server.jobs.values()].at(-1);
  const source = server.assets.get(job.config.inputs[0]);
  assert.deepEqual([job.config.action, job.config.start, job.config.end, job.config.subtype, job.config.roles],
    ["export", 0, null, "FLOAT", ["egg", "microphone"]]);
  assert.equal(source.sha256, digest, "the file was uploaded as it is");
  assert.equal(source.claimed, digest, "the page's digest was given to the server to check");
  assert.equal(source.state, "deleted", "the uploaded file is not kept");
  const stored = server.assets.get(server.snapshotDoc(opened.project_id).assets[raw.id].id);
  assert.equal(stored.name, "录音-export.wav");
  const decoded = decodeWav(stored.bytes);
  assert.deepEqual([decoded.rate, decoded.channels, decoded.frames], [44100, 2, 4410]);
  assert.deepEqual([...decoded.data[0]], [...left].map((v) => v / 32768));
  assert.deepEqual([...decoded.data[1]], [...right].map((v) => v / 32768));
  assert.equal(view.revision, 2);

  // Refused on what the header says, before any upload.
  const before = server.calls.length;
  const flac = (fields) => flacHeader({ channels: 1, rate: 48000, frames: 48000, ...fields });
  const oggOf = (packet) => {
    const page = Buffer.alloc(28 + packet.length);
    page.write("OggS", 0);
    page[26] = 1;
    page[27] = packet.length;
    Buffer.from(packet).copy(page, 28);
    return new Uint8Array(page);
  };
  for (const [what, file, code] of [
    ["nine channels", aiff16(16000, Array.from({ length: 9 }, () => [0, 0])), "rec.web.importFormat"],
    ["4 kHz", flac({ rate: 4000 }), "rec.web.importFormat"],
    ["192 kHz", flac({ rate: 192000 }), "rec.web.importFormat"],
    ["over the budget", flac({ channels: 8, frames: 3_200_000 }), "rec.web.importTooLarge"],
    ["an AIFF without frames", aiff16(16000, [[]]), "rec.web.importFormat"],
    ["a cut FLAC header", flac({}).subarray(0, 20), "rec.web.importUnreadable"],
    ["an Ogg stream of another codec", oggOf(Buffer.from("\x80theora.........")), "rec.web.importUnreadable"],
    ["an MP3", new Uint8Array(Buffer.from("ID3\x04\0\0\0\0\0\0")), "rec.web.importKind"],
  ]) {
    await assert.rejects(web.call("import", { name: "x", bytes: file }), { code }, what);
  }
  assert.equal(server.calls.length, before, "refused before any upload");

  // What the server cannot decode adds nothing, and the upload is removed.
  server.failNext = "recording_invalid_input";
  await assert.rejects(web.call("import", { name: "broken.aiff", bytes }), { code: "rec.web.importUnreadable" });
  const failed = server.assets.get([...server.jobs.values()].at(-1).config.inputs[0]);
  assert.equal(failed.state, "deleted");
  assert.equal(server.snapshotDoc(opened.project_id).project.revision, 2);
  assert.equal(web.record.takes.length, 1);
  assert.equal(web.busy, false);
});

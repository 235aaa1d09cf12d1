// Recording projects on the multi-user server: the page records in the
// browser, keeps every version of a take as a WAV asset of a server project,
// asks the server for edits, denoise, gain and exports as `recording_audio`
// jobs and for the Praat-style display spectrogram of a stored or a live
// take, and keeps the project record itself as one snapshot asset that it
// replaces by compare-and-commit on every change.
//
// `WebRecordingService` answers the same requests as the desktop window's
// recording service (`capabilities`, `open`, `status`, `edit`, `undo`, …),
// so that one view drives both. Nothing here touches the document: fetch,
// timers, the capture and the player come in from outside, and the logic
// runs in Node against a stand-in server.

import { parseWavHeader, base64ToBytes } from "./wav.js";
import { taskListProblem } from "./recording_prompts.js";
import { AudioHeaderError, audioFileInfo } from "./audio_file_info.js";
import { fileDigest } from "./sha256.js";

export const CHUNK_BYTES = 262144;
// The largest WAV the server's recording child and the upload route take.
export const MAX_AUDIO = 100_000_000;
export const SNAPSHOT_NAME = "录音工程.m16.json";
export const DRAFT_SUFFIX = ".m16-draft.json";
export const PROJECT_SCHEMA = "zav-recording/1";
export const SNAPSHOT_SCHEMA = "m16-web-project/1";
export const LIVE_PREVIEW_BYTES = 8_000_000;
export const LIVE_SECONDS = 5;
export const MIN_NOISE_FRAMES = 3072;
export const NOISE_MAX_SECONDS = 60;
const JOB_POLL_MS = 500;
const AUDIO_CACHE = 2;
// A change made from a stale view is applied again on the newer snapshot
// at most this many times before the page gives up and shows the newer one.
const COMMIT_ATTEMPTS = 3;
const ENDED = new Set(["succeeded", "failed", "cancelled", "interrupted"]);

// A refusal of the server (`code` its public code) or of this page (`code`
// a "rec.web.*" wording key, `values` its fields).
export class RecordingWebError extends Error {
  constructor(code, { status = 0, values = {} } = {}) {
    super(code);
    this.code = code;
    this.status = status;
    this.values = values;
  }
}

const refuse = (key, values = {}) => { throw new RecordingWebError(key, { values }); };

// ---------------------------------------------------------------- WAV

// A 32-bit float WAV (RIFF, format 3, with the extended format field and
// the "fact" chunk that non-PCM WAVs carry) of per-channel sample arrays.
export const FLOAT_WAV_HEADER = 58;

export function encodeFloatWav(channels, rate) {
  const count = channels.length;
  const frames = count ? channels[0].length : 0;
  const dataBytes = frames * count * 4;
  const out = new ArrayBuffer(FLOAT_WAV_HEADER + dataBytes);
  const view = new DataView(out);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i)); };
  text(0, "RIFF");
  view.setUint32(4, FLOAT_WAV_HEADER - 8 + dataBytes, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 18, true);
  view.setUint16(20, 3, true);
  view.setUint16(22, count, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * count * 4, true);
  view.setUint16(32, count * 4, true);
  view.setUint16(34, 32, true);
  view.setUint16(36, 0, true);
  text(38, "fact");
  view.setUint32(42, 4, true);
  view.setUint32(46, frames, true);
  text(50, "data");
  view.setUint32(54, dataBytes, true);
  for (let c = 0; c < count; c++) {
    const lane = channels[c];
    for (let i = 0, at = FLOAT_WAV_HEADER + c * 4; i < frames; i++, at += count * 4) view.setFloat32(at, lane[i], true);
  }
  return new Uint8Array(out);
}

// The frames that fit a float WAV of `channels` within the server's budget.
export function budgetFrames(channels) {
  return Math.floor((MAX_AUDIO - 80) / (channels * 4));
}

// Samples of a PCM or float WAV as per-channel Float32Arrays, scaled as
// the audio-file library scales them (PCM divided by 2^(bits-1)).
export function decodeWav(bytes) {
  const info = parseWavHeader(bytes);
  const { channels, frames, dtype, dataOffset } = info;
  const view = new DataView(bytes.buffer, bytes.byteOffset + dataOffset, frames * channels * (info.bitsPerSample / 8));
  const data = Array.from({ length: channels }, () => new Float32Array(frames));
  const width = info.bitsPerSample / 8;
  const read = {
    uint8: (at) => (view.getUint8(at) - 128) / 128,
    int16: (at) => view.getInt16(at, true) / 32768,
    int24: (at) => ((view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16))) / 8388608,
    int32: (at) => view.getInt32(at, true) / 2147483648,
    float32: (at) => view.getFloat32(at, true),
    float64: (at) => view.getFloat64(at, true),
  }[dtype];
  for (let i = 0, at = 0; i < frames; i++) {
    for (let c = 0; c < channels; c++, at += width) data[c][i] = read(at);
  }
  return { rate: info.sampleRate, channels, frames, data };
}

// Per channel, `bins` pairs [min, max] of frames start up to end.
export function waveBins(data, start, end, bins) {
  const n = Math.max(0, end - start);
  const count = Math.max(1, Math.min(bins, n || 1));
  return data.map((lane) => {
    const out = [];
    for (let b = 0; b < count; b++) {
      const a = start + Math.floor((b * n) / count);
      const z = Math.max(a + 1, start + Math.floor(((b + 1) * n) / count));
      let lo = Infinity, hi = -Infinity;
      for (let i = a; i < z && i < end; i++) {
        const v = lane[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      out.push(Number.isFinite(lo) ? [lo, hi] : [0, 0]);
    }
    return out;
  });
}

// The display answer of the server (grey bytes column after column, lowest
// frequency first) as the view draws it: one list of grey values per column.
export function displayPixels(display) {
  const grey = base64ToBytes(display.pixels_base64 || "");
  const columns = display.columns || 0;
  const bins = columns ? grey.length / columns : 0;
  const pixels = [];
  for (let x = 0; x < columns; x++) pixels.push(Array.from(grey.subarray(x * bins, (x + 1) * bins)));
  const { pixels_base64: _drop, ...rest } = display;
  return { ...rest, pixels };
}

// The meter of a block as the desktop measures it: per channel the peak,
// RMS and DC, samples at or beyond full scale (raw), beyond it after the
// digital gain, and at or above 0.98.
export function meterOf(data, gainDb = 0) {
  const gain = 10 ** (gainDb / 20);
  const m = { peak: [], rms: [], dc: [], raw_clip: [], digital_clip: [], near_full_scale: [] };
  for (const lane of data) {
    let p = 0, sq = 0, sum = 0, r = 0, d = 0, near = 0;
    for (let i = 0; i < lane.length; i++) {
      const v = lane[i];
      const a = Math.abs(v);
      if (a > p) p = a;
      sq += v * v;
      sum += v;
      if (a >= 1) r++;
      if (a * gain > 1) d++;
      if (a >= 0.98) near++;
    }
    const n = lane.length || 1;
    m.peak.push(p);
    m.rms.push(Math.sqrt(sq / n));
    m.dc.push(sum / n);
    m.raw_clip.push(r);
    m.digital_clip.push(d);
    m.near_full_scale.push(near);
  }
  return m;
}

// ---------------------------------------------------------------- ids and times

export function uid(random = globalThis.crypto) {
  const bytes = new Uint8Array(16);
  random.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function nowText(clock = Date.now) {
  return new Date(clock()).toISOString().replace("Z", "+00:00");
}

// ---------------------------------------------------------------- server

// The server's routes for recordings: projects, uploads, asset content, the
// project snapshot, recording jobs and the display previews.
export class RecordingServer {
  constructor({ fetch: fetcher, csrf = () => null, base = "" }) {
    this.fetch = fetcher;
    this.csrf = csrf;
    this.base = base;
  }

  async request(method, path, { json, bytes, accept = "json" } = {}) {
    const headers = { Accept: accept === "json" ? "application/json" : "*/*" };
    let body;
    if (json !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(json);
    } else if (bytes !== undefined) {
      headers["Content-Type"] = "application/octet-stream";
      body = bytes;
    }
    if (method !== "GET") {
      const token = this.csrf();
      if (token) headers["X-CSRF-Token"] = token;
    }
    let reply;
    try {
      reply = await this.fetch(this.base + path, { method, headers, body, credentials: "same-origin" });
    } catch {
      throw new RecordingWebError("recording_server_unreachable");
    }
    if (!reply.ok) {
      let code = `http_${reply.status}`;
      try {
        const data = JSON.parse(await reply.text());
        if (data && typeof data.detail === "string" && data.detail) code = data.detail;
      } catch {
        // no JSON body
      }
      throw new RecordingWebError(code, { status: reply.status });
    }
    if (accept === "bytes") return new Uint8Array(await reply.arrayBuffer());
    const text = await reply.text();
    return text ? JSON.parse(text) : null;
  }

  projects() { return this.request("GET", "/api/v1/projects"); }
  createProject(name) { return this.request("POST", "/api/v1/projects", { json: { name } }); }

  // Uploads `bytes` as an input asset of the project in blocks; the ready
  // asset's view (its `sha256` computed by the server, which refuses the
  // upload with "checksum_mismatch" when `sha256` is given and differs).
  async upload(project, name, bytes, key, sha256 = null) {
    const created = await this.request("POST", "/api/v1/uploads",
      { json: { project_id: project, name, expected_bytes: bytes.length, idempotency_key: key } });
    for (let at = 0; at < bytes.length; at += CHUNK_BYTES) {
      await this.request("PUT", `/api/v1/uploads/${created.id}/blocks?offset=${at}`, { bytes: bytes.subarray(at, at + CHUNK_BYTES) });
    }
    return this.request("POST", `/api/v1/uploads/${created.id}/finalize`, { json: sha256 ? { sha256 } : {} });
  }

  content(asset) { return this.request("GET", `/api/v1/assets/${asset}/content`, { accept: "bytes" }); }

  async current(project) {
    return (await this.request("GET", `/api/v1/jobs/m16/project?project_id=${encodeURIComponent(project)}`)).asset;
  }

  commit(project, asset, expected) {
    const body = { project_id: project, asset_id: asset };
    if (expected) body.expected = expected;
    return this.request("POST", "/api/v1/jobs/m16/project", { json: body });
  }

  createJob(project, key, config) {
    return this.request("POST", "/api/v1/jobs/m16/create",
      { json: { project_id: project, idempotency_key: key, operation: "recording_audio", config } });
  }

  deleteAsset(asset) { return this.request("DELETE", `/api/v1/assets/${asset}`); }

  job(id) { return this.request("GET", `/api/v1/jobs/${id}`); }
  cancelJob(id) { return this.request("POST", `/api/v1/jobs/${id}/cancel`); }

  preview(asset, { start, end, channel, width }) {
    return this.request("GET", `/api/v1/assets/${asset}/recording-preview?start=${start}&end=${end}&channel=${channel}&width=${width}`);
  }

  livePreview(wav, { start, end, channel }) {
    return this.request("POST", `/api/v1/jobs/m16/live-preview?start=${start}&end=${end}&channel=${channel}`, { bytes: wav });
  }
}

// ---------------------------------------------------------------- project record

function emptyProject(clock) {
  const at = nowText(clock);
  return { schema_version: PROJECT_SCHEMA, id: uid(), created_at: at, revision: 0, tasks: [], takes: [], selected: {},
    recoveries: [], updated_at: at };
}

function findTake(project, id) {
  const take = project.takes.find((x) => x.id === id);
  if (!take) refuse("rec.web.takeMissing");
  return take;
}

// Adds a version made from the head and moves the head to it.
function appendVersion(take, version) {
  const head = take.head;
  take.versions.push({ ...version, parent: take.versions[head].id });
  take.undo.push(head);
  take.redo = [];
  take.head = take.versions.length - 1;
}

function microphones(take) {
  return take.config.roles.map((role, c) => (role === "microphone" ? c : -1)).filter((c) => c >= 0);
}

// ---------------------------------------------------------------- service

// The recording requests of the view on a server project. `capture` makes a
// browser capture ({start(config), stop() → {data, rate}, snapshot()}),
// `devices` lists the browser's inputs, `player` plays samples.
export class WebRecordingService {
  constructor({ server, capture, devices = async () => [], player = null, clock = Date.now,
    sleep = (ms) => new Promise((r) => setTimeout(r, ms)), key = () => uid() }) {
    this.server = server;
    this.makeCapture = capture;
    this.listDevices = devices;
    this.player = player;
    this.clock = clock;
    this.sleep = sleep;
    this.key = key;
    this.projectId = null;
    this.projectName = "";
    this.record = null;     // the project record as last committed (or read)
    this.assets = {};       // version id -> {id, sha256}
    this.snapshot = null;   // id of the snapshot asset the record came from
    this.capture = null;
    this.probe = false;
    this.job = null;        // {id, action, state, progress, error, ...}
    this.busy = false;      // a job of this page runs
    this.noise = null;
    this.clipboard = null;
    this.audio = new Map(); // asset id -> decoded samples
    this.live = { at: 0, spectrum: null, busy: false };
  }

  async call(op, fields = {}) {
    const handler = {
      capabilities: () => this.capabilities(),
      projects: () => this.server.projects(),
      open: () => this.open(fields),
      tasks: () => this.setTasks(fields.tasks),
      import: () => this.importTake(fields),
      probe_start: () => this.startCapture(fields.config, true, fields.task_id),
      start: () => this.startCapture(fields.config, false, fields.task_id),
      stop: () => this.stopCapture(),
      status: () => this.status(fields),
      select_take: () => this.selectTake(fields.id),
      edit: () => this.edit(fields),
      undo: () => this.history("undo", fields),
      redo: () => this.history("redo", fields),
      restore: () => this.history("restore", fields),
      version: () => this.history("version", fields),
      noise: () => this.setNoise(fields),
      process_start: () => this.processStart(fields),
      job_cancel: () => this.cancelJob(),
      preview: () => this.preview(fields),
      export_start: () => this.exportStart(fields),
      play: () => this.play(fields),
      play_stop: () => this.playStop(),
    }[op];
    if (!handler) refuse("rec.web.unsupported");
    return handler();
  }

  async capabilities() {
    const devices = await this.listDevices();
    return { web: true, devices, project: this.view() };
  }

  // The project view the recording view shows: the record with each
  // version's frame count and the project's name.
  view() {
    if (!this.record) return null;
    const out = structuredClone(this.record);
    out.label = this.projectName;
    out.project_id = this.projectId;
    out.snapshot = this.snapshot;
    out.recoveries = [];
    return out;
  }

  // {project_id} opens a server project; {name} makes a new one.
  async open({ project_id: id, name }) {
    this.requireIdle();
    if (!id) {
      const made = await this.server.createProject(name || "录音工程");
      this.projectId = made.id;
      this.projectName = made.name;
    } else {
      this.projectId = id;
      const listed = (await this.server.projects()).projects || [];
      this.projectName = (listed.find((p) => p.id === id) || { name: id }).name;
    }
    this.noise = null;
    this.clipboard = null;
    await this.reload();
    return this.view();
  }

  // Reads the project's current snapshot (an empty project when it has none).
  async reload() {
    const current = await this.server.current(this.projectId);
    if (!current) {
      this.record = emptyProject(this.clock);
      this.assets = {};
      this.snapshot = null;
      return;
    }
    const draft = JSON.parse(new TextDecoder().decode(await this.server.content(current.id)));
    if (!draft || draft.schema !== SNAPSHOT_SCHEMA || !draft.project || draft.project.schema_version !== PROJECT_SCHEMA) {
      refuse("rec.web.snapshotInvalid");
    }
    this.record = draft.project;
    this.assets = draft.assets || {};
    this.snapshot = current.id;
  }

  // Commits `change(record, assets)` on top of the current snapshot. When
  // another page committed first, the newer snapshot is read and, for
  // changes that add work (`replay`), the change is applied to it again;
  // other changes leave the newer snapshot shown and say so.
  async commit(change, { replay = true } = {}) {
    for (let attempt = 1; ; attempt++) {
      const record = structuredClone(this.record);
      const assets = structuredClone(this.assets);
      change(record, assets);
      record.revision = (record.revision || 0) + 1;
      record.updated_at = nowText(this.clock);
      const text = JSON.stringify({ schema: SNAPSHOT_SCHEMA, project: record, assets });
      const bytes = new TextEncoder().encode(text);
      const draft = await this.server.upload(this.projectId, `${uid()}${DRAFT_SUFFIX}`, bytes, this.key());
      try {
        const committed = await this.server.commit(this.projectId, draft.id, this.snapshot);
        this.record = record;
        this.assets = assets;
        this.snapshot = committed.id;
        return this.view();
      } catch (error) {
        // A refused draft would hold its bytes of the quota until it expires.
        try {
          await this.server.deleteAsset(draft.id);
        } catch {
          // the store's expiry removes it
        }
        if (!(error instanceof RecordingWebError) || error.code !== "recording_project_conflict") throw error;
        await this.reload();
        if (!replay || attempt >= COMMIT_ATTEMPTS) refuse("rec.web.conflict");
      }
    }
  }

  requireProject() {
    if (!this.record) refuse("rec.web.openFirst");
  }

  requireIdle() {
    if (this.capture) refuse("rec.web.stopFirst");
    if (this.busy) refuse("rec.web.jobRunning");
  }

  // ------------------------------------------------------------ capture

  // Replaces the project's prompt list; takes keep their task snapshots.
  async setTasks(tasks) {
    this.requireProject();
    this.requireIdle();
    const problem = taskListProblem(tasks);
    if (problem) refuse(problem);
    return this.commit((record) => { record.tasks = structuredClone(tasks); }, { replay: false });
  }

  async startCapture(config, probe, taskId = "") {
    this.requireProject();
    this.requireIdle();
    let task = null;
    if (taskId) {
      task = (this.record.tasks || []).find((x) => x.id === taskId) || null;
      if (!task) refuse("rec.web.taskMissing");
      if (task.enabled === false) refuse("rec.web.taskDisabled");
    }
    const roles = config.roles.slice(0, config.channels);
    if (roles.length !== config.channels || roles.some((r) => !["microphone", "egg", "other"].includes(r))) {
      refuse("rec.web.roles");
    }
    if (!(config.gain_db >= -60 && config.gain_db <= 24)) refuse("rec.web.gain");
    const capture = this.makeCapture();
    await capture.start({ ...config, roles, limit: budgetFrames(config.channels) });
    this.capture = { capture, config: { ...config, roles }, probe, task: task ? structuredClone(task) : null, started: nowText(this.clock) };
    this.live = { at: 0, spectrum: null, busy: false };
    return { state: "running" };
  }

  // Ends the capture; a take is uploaded and committed as a new take with
  // its raw version, a level check keeps nothing.
  async stopCapture() {
    if (!this.capture) refuse("rec.web.notCapturing");
    const { capture, config, probe, task, started } = this.capture;
    const taken = await capture.stop();
    this.capture = null;
    if (probe) return { probe: true, project: this.view(), error: taken.error || "" };
    if (!taken.frames) return { probe: false, project: this.view(), error: taken.error || "" };
    const project = await this.addTake({ data: taken.data, rate: taken.rate, frames: taken.frames, received: taken.received,
      events: taken.events, error: taken.error || "", started, task,
      config: { device: config.device, device_name: config.device_name || "", hostapi: "browser", roles: config.roles, gain_db: config.gain_db } });
    return { probe: false, project, error: taken.error || "" };
  }

  // Uploads samples as a new take with its raw version and commits it; with
  // `stored` ({id, sha256}: a float WAV of exactly these samples already on
  // the server) nothing is uploaded.
  async addTake({ data, rate, frames, received, events, error, started, task, config, name, metadata = {}, stored = null }) {
    const takeId = uid();
    const versionId = uid();
    const asset = stored ||
      await this.server.upload(this.projectId, name || `录音-${takeId.slice(0, 8)}.wav`, encodeFloatWav(data, rate), this.key());
    this.remember(asset.id, { rate, channels: data.length, frames, data });
    const meter = meterOf(data, 0);
    const status = error ? "recovered_partial" : "raw_saved";
    const take = {
      id: takeId,
      started_at: started,
      config: { device: config.device, device_name: config.device_name, hostapi: config.hostapi, sample_rate: rate,
        channels: data.length, roles: config.roles, gain_db: config.gain_db, sample_format: "float32", system_processing: "unknown", raw_semantics: "application-received PCM; no software gain/AGC/normalization" },
      task_snapshot: task,
      frames,
      received_frames: received || frames,
      events: events || [],
      error,
      status,
      quality: { raw_clip: meter.raw_clip, near_full_scale: meter.near_full_scale, peak: meter.peak, rms: meter.rms },
      versions: [{ id: versionId, kind: "raw", created_at: nowText(this.clock), spans: [], frames,
        channels: data.length, metadata: { capture_status: status, ...metadata } }],
      head: 0,
      undo: [],
      redo: [],
    };
    return this.commit((record, assets) => {
      if (record.takes.length >= 10000) refuse("rec.web.tooManyTakes");
      record.takes.push(structuredClone(take));
      record.selected[task ? task.id : "__free__"] = takeId;
      assets[versionId] = { id: asset.id, sha256: asset.sha256 };
    });
  }

  // An audio file of the user's brought in as a take (under the prompt
  // `task_id` when given), its samples exactly those the audio-file library
  // decodes, never resampled: a WAV read here by our own reader; FLAC, AIFF
  // and Ogg uploaded as they are and decoded by the server's recording
  // child (libsndfile, as the desktop's import) in an "export" job whose
  // float WAV becomes the raw version. The record keeps the file's name and
  // SHA-256 (computed here, by our own SHA-256 where the page has no
  // crypto.subtle, and checked by the server on upload).
  async importTake({ name = "", bytes, task_id: taskId = "", roles = [] }) {
    this.requireProject();
    this.requireIdle();
    let task = null;
    if (taskId) {
      task = (this.record.tasks || []).find((x) => x.id === taskId) || null;
      if (!task) refuse("rec.web.taskMissing");
      if (task.enabled === false) refuse("rec.web.taskDisabled");
    }
    let info;
    try {
      info = audioFileInfo(bytes);
    } catch (error) {
      if (error instanceof AudioHeaderError) refuse("rec.web.importUnreadable");
      throw error;
    }
    if (!info) refuse("rec.web.importKind");
    if (bytes.length > MAX_AUDIO) refuse("rec.web.importTooLarge");
    const rolesFor = (channels) => Array.from({ length: channels },
      (_v, c) => (["microphone", "egg", "other"].includes(roles[c]) ? roles[c] : "microphone"));
    const digest = await fileDigest(bytes);
    const metadata = { source: "import", source_name: name, source_sha256: digest };
    const config = (chosen) => ({ device: "import", device_name: name, hostapi: "file", roles: chosen, gain_db: 0 });
    const started = nowText(this.clock);
    if (info.format === "wav") {
      let audio;
      try {
        audio = decodeWav(bytes);
      } catch (error) {
        // The reader refuses files outside 1 to 8 channels, 8 to 192 kHz or without samples as out of range.
        refuse(error && error.code === "invalid_source" ? "rec.web.importFormat" : "rec.web.importUnreadable");
      }
      if (audio.channels < 1 || audio.channels > 8 || !(audio.frames > 0) || audio.rate > 96000) refuse("rec.web.importFormat");
      if (audio.frames > budgetFrames(audio.channels)) refuse("rec.web.importTooLarge");
      for (const lane of audio.data) for (const v of lane) if (!Number.isFinite(v)) refuse("rec.web.importUnreadable");
      return this.addTake({ data: audio.data, rate: audio.rate, frames: audio.frames, error: "", started, task,
        name: `录音-导入-${uid().slice(0, 8)}.wav`, config: config(rolesFor(audio.channels)), metadata });
    }
    // What the header states is checked before the upload; the child checks
    // everything again as it decodes.
    if (!(info.channels >= 1 && info.channels <= 8) || (info.rate !== null && !(info.rate >= 8000 && info.rate <= 96000)) ||
        info.frames === 0) {
      refuse("rec.web.importFormat");
    }
    if (info.frames && info.frames > budgetFrames(info.channels)) refuse("rec.web.importTooLarge");
    const chosen = rolesFor(info.channels);
    // The server takes only assets named ".wav" as recording inputs; its
    // child reads the container from the bytes, so the file's own kind stays
    // in the name before that ending.
    const ending = { flac: ".flac", aiff: ".aiff", ogg: ".ogg" }[info.format];
    return this.working(async () => {
      const source = await this.server.upload(this.projectId, `录音-导入源-${uid().slice(0, 8)}${ending}.wav`, bytes, this.key(), digest);
      try {
        let ended;
        try {
          ended = await this.awaitJob(await this.startJob({ inputs: [source.id], hashes: { [source.id]: source.sha256 },
            action: "export", start: 0, end: null, roles: chosen, subtype: "FLOAT" }));
        } catch (error) {
          // The child refuses what it cannot decode or what is outside its limits.
          if (error instanceof RecordingWebError && error.code === "recording_invalid_input") refuse("rec.web.importUnreadable");
          throw error;
        }
        const wav = (ended.result_manifest?.files || []).find((f) => f.name === "录音-export.wav");
        if (!wav) refuse("rec.web.resultMissing");
        const audio = decodeWav(await this.server.content(wav.id));
        if (audio.channels !== info.channels || !(audio.frames > 0)) refuse("rec.web.importUnreadable");
        const project = await this.addTake({ data: audio.data, rate: audio.rate, frames: audio.frames, error: "", started, task,
          config: config(chosen), metadata, stored: { id: wav.id, sha256: wav.sha256 } });
        this.job = { ...this.job, state: "complete", progress: 1, project };
        return project;
      } finally {
        // The take keeps the decoded WAV; the file itself is not kept.
        try {
          await this.server.deleteAsset(source.id);
        } catch {
          // the store's expiry removes it
        }
      }
    });
  }

  // The live state: meters, the last seconds as wave and, at most once a
  // second, their display spectrogram from the server; the job's progress.
  async status({ spectrum = false, channel = 0 } = {}) {
    const out = { capture_active: false, job: this.job ? { ...this.job } : null,
      playback: { playing: Boolean(this.player && this.player.playing()) } };
    if (!this.capture) return out;
    const snap = this.capture.capture.snapshot();
    Object.assign(out, { capture_active: true, frames: snap.frames, sample_rate: snap.rate, error: snap.error || "",
      meter: meterOf(snap.window, this.capture.config.gain_db), wave: waveBins(snap.window, 0, snap.window[0].length, 600) });
    if (spectrum) {
      if (!this.live.busy && this.clock() - this.live.at >= 1000 && snap.window[0].length > 256) {
        this.live.busy = true;
        this.live.at = this.clock();
        const lane = snap.window[Math.min(channel, snap.window.length - 1)];
        const wav = encodeFloatWav([lane], snap.rate);
        if (wav.length <= LIVE_PREVIEW_BYTES) {
          try {
            this.live.spectrum = displayPixels(await this.server.livePreview(wav, { start: 0, end: lane.length, channel: 0 }));
          } catch (error) {
            // A busy preview slot skips one picture; anything else shows.
            if (!(error instanceof RecordingWebError && error.code === "preview_busy")) out.spectrum_error = error.code || String(error);
          }
        }
        this.live.busy = false;
      }
      out.spectrum = this.live.spectrum;
    }
    return out;
  }

  // ------------------------------------------------------------ takes and versions

  async selectTake(id) {
    this.requireProject();
    const take = findTake(this.record, id);
    const key = take.task_snapshot?.id || "__free__";
    if (this.record.selected[key] === take.id) return this.view();
    return this.commit((record) => { record.selected[key] = id; }, { replay: false });
  }

  headOf(take) {
    const version = take.versions[take.head];
    const asset = this.assets[version.id];
    if (!asset) refuse("rec.web.versionAudioMissing");
    return { version, asset };
  }

  // Edits run on the server as jobs; a copy stays in the page.
  async edit({ id, action, start, end }) {
    this.requireProject();
    this.requireIdle();
    const take = findTake(this.record, id);
    const { version, asset } = this.headOf(take);
    if (!(Number.isInteger(start) && Number.isInteger(end) && start >= 0 && start <= end && end <= version.frames)) {
      refuse("rec.web.range");
    }
    if (action === "copy" || action === "cut") {
      if (start === end) return this.view();
      this.clipboard = { asset, start, end, config: take.config };
      if (action === "copy") return this.view();
    }
    if (action === "delete" && start === end) return this.view();
    const config = { inputs: [asset.id], hashes: { [asset.id]: asset.sha256 }, action, start, end, roles: take.config.roles };
    if (action === "paste") {
      const clip = this.clipboard;
      if (!clip) refuse("rec.web.clipboardEmpty");
      for (const key of ["sample_rate", "channels"]) if (clip.config[key] !== take.config[key]) refuse("rec.web.pasteMismatch");
      if (JSON.stringify(clip.config.roles) !== JSON.stringify(take.config.roles)) refuse("rec.web.pasteMismatch");
      Object.assign(config, { start, end: null, reference_start: clip.start, reference_end: clip.end, reference_roles: clip.config.roles });
      if (clip.asset.id !== asset.id) {
        config.inputs.push(clip.asset.id);
        config.hashes[clip.asset.id] = clip.asset.sha256;
      }
    } else if (!["keep", "delete", "cut"].includes(action)) {
      refuse("rec.web.unsupported");
    }
    const metadata = { operation: action, range: [start, end] };
    return this.working(() => this.runJob(action, take, version, config, () => ({ kind: "edited", metadata })));
  }

  async history(op, { id, index }) {
    this.requireProject();
    this.requireIdle();
    const take = findTake(this.record, id);
    if (op === "restore") {
      const raw = take.versions[0];
      const versionId = uid();
      return this.commit((record, assets) => {
        const t = findTake(record, id);
        appendVersion(t, { id: versionId, kind: "restored_raw", created_at: nowText(this.clock), spans: [], frames: raw.frames,
          channels: raw.channels, metadata: {} });
        assets[versionId] = { ...assets[raw.id] };
      }, { replay: false });
    }
    if (op === "version") {
      if (!Number.isInteger(index) || index < 0 || index >= take.versions.length) refuse("rec.web.versionMissing");
    } else if (!take[op].length) {
      return this.view();
    }
    return this.commit((record) => {
      const t = findTake(record, id);
      if (op === "version") {
        t.undo.push(t.head);
        t.redo = [];
        t.head = index;
        return;
      }
      const from = t[op === "undo" ? "undo" : "redo"];
      const to = t[op === "undo" ? "redo" : "undo"];
      if (!from.length) return;
      to.push(t.head);
      t.head = from.pop();
    }, { replay: false });
  }

  // ------------------------------------------------------------ processing

  // The noise sample: checked on the page, its profile estimated by a
  // "noise" job (whose warning the reply carries).
  async setNoise({ id, channel = 0, start, end }) {
    this.requireProject();
    this.requireIdle();
    const take = findTake(this.record, id);
    if (take.config.roles[channel] !== "microphone") refuse("rec.web.noiseRole");
    const { version, asset } = this.headOf(take);
    const rate = take.config.sample_rate;
    if (!(start >= 0 && end <= version.frames && end - start >= MIN_NOISE_FRAMES && end - start <= rate * NOISE_MAX_SECONDS)) {
      refuse("rec.web.noiseLength");
    }
    const config = { inputs: [asset.id], hashes: { [asset.id]: asset.sha256 }, action: "noise", start, end, channel,
      roles: take.config.roles };
    const metadata = await this.working(async () => this.jobMetadata(await this.awaitJob(await this.startJob(config))));
    this.job = null;
    this.noise = { take_id: take.id, version_id: version.id, asset, start, end, channel, sample_rate: rate, roles: take.config.roles };
    return { take_id: take.id, version_id: version.id, start, end, channel, sample_rate: rate, warning: metadata.warning || "" };
  }

  async processStart({ id, kind, strength = 1, gain_db: gainDb = 0, channels }) {
    this.requireProject();
    this.requireIdle();
    const take = findTake(this.record, id);
    if (kind !== "denoise" && kind !== "gain") refuse("rec.web.unsupported");
    if (kind === "denoise" && (!this.noise || this.noise.sample_rate !== take.config.sample_rate)) refuse("rec.web.noiseFirst");
    const chosen = channels || microphones(take);
    if (!chosen.length || chosen.some((c) => take.config.roles[c] !== "microphone")) refuse("rec.web.microphones");
    const { version, asset } = this.headOf(take);
    const config = { inputs: [asset.id], hashes: { [asset.id]: asset.sha256 }, action: kind, roles: take.config.roles,
      channels: chosen, strength, gain_db: gainDb };
    if (kind === "denoise") {
      const noise = this.noise;
      Object.assign(config, { reference_start: noise.start, reference_end: noise.end, channel: noise.channel,
        reference_roles: noise.roles });
      if (noise.asset.id !== asset.id) {
        config.inputs.push(noise.asset.id);
        config.hashes[noise.asset.id] = noise.asset.sha256;
      }
    }
    const kindOf = kind === "denoise" ? "denoised" : "gain";
    // Runs in the background: status polls follow it.
    this.job = { state: "running", progress: 0, action: kind, error: "" };
    this.background = this.working(() => this.runJob(kind, take, version, config, (metadata) => ({ kind: kindOf, metadata })))
      .catch((error) => {
        if (this.job && this.job.state !== "failed" && this.job.state !== "cancelled") {
          this.job = { ...this.job, state: "failed", error: error.code || String(error) };
        }
      });
    return { state: "running" };
  }

  async startJob(config) {
    const job = await this.server.createJob(this.projectId, `m16-${this.key()}`, config);
    this.job = { id: job.id, action: config.action, state: "running", progress: job.progress || 0, error: "" };
    return job;
  }

  // The job's progress as the view shows it: "running" (queued, running,
  // or ended but not yet committed), "cancelling", then "complete",
  // "failed" or "cancelled".
  async followJob() {
    const job = await this.server.job(this.job.id);
    const state = job.state === "cancel_requested" ? "cancelling" : this.job.state === "cancelling" ? "cancelling" : "running";
    this.job = { ...this.job, state, progress: job.progress || 0 };
    return job;
  }

  async awaitJob(started) {
    let job = started;
    while (!ENDED.has(job.state)) {
      await this.sleep(JOB_POLL_MS);
      job = await this.followJob();
    }
    if (job.state !== "succeeded") {
      const code = job.state === "cancelled" ? "cancelled" : (job.error_code || "execution_failed");
      this.job = { ...this.job, state: job.state === "cancelled" ? "cancelled" : "failed", error: code };
      throw new RecordingWebError(code);
    }
    return job;
  }

  // Marks the service busy while `work` runs one or more jobs.
  async working(work) {
    this.busy = true;
    try {
      return await work();
    } finally {
      this.busy = false;
    }
  }

  async jobMetadata(job) {
    const file = (job.result_manifest?.files || []).find((f) => f.name === "录音处理.json");
    if (!file) refuse("rec.web.resultMissing");
    return JSON.parse(new TextDecoder().decode(await this.server.content(file.id)));
  }

  // Runs one job on the head version and, when it succeeds, adds its WAV as
  // a new version of the take; the commit is applied again on a newer
  // snapshot so that the work is not lost.
  async runJob(action, take, source, config, versionOf) {
    const job = await this.startJob(config);
    const ended = await this.awaitJob(job);
    const wav = (ended.result_manifest?.files || []).find((f) => f.name === `录音-${action}.wav`);
    if (!wav) refuse("rec.web.resultMissing");
    const metadata = await this.jobMetadata(ended);
    const made = versionOf(metadata);
    const versionId = uid();
    const view = await this.commit((record, assets) => {
      const t = findTake(record, take.id);
      if (t.versions[t.head].id !== source.id) refuse("rec.web.conflict");
      appendVersion(t, { id: versionId, kind: made.kind, created_at: nowText(this.clock), spans: [], frames: metadata.frames,
        channels: metadata.channels, metadata: made.metadata });
      assets[versionId] = { id: wav.id, sha256: wav.sha256 };
    });
    this.job = { ...this.job, state: "complete", progress: 1, project: view };
    return view;
  }

  async cancelJob() {
    if (!this.busy || !this.job || !this.job.id) return this.job;
    await this.server.cancelJob(this.job.id);
    this.job = { ...this.job, state: "cancelling" };
    return this.job;
  }

  // ------------------------------------------------------------ previews, export, playback

  // Decoded samples of an asset; the page keeps the two used last (a take
  // may hold up to 100 MB of samples).
  async samplesOf(asset) {
    let audio = this.audio.get(asset.id);
    if (!audio) audio = decodeWav(await this.server.content(asset.id));
    this.remember(asset.id, audio);
    return audio;
  }

  remember(id, audio) {
    this.audio.delete(id);
    this.audio.set(id, audio);
    while (this.audio.size > AUDIO_CACHE) this.audio.delete(this.audio.keys().next().value);
  }

  // A window start..end of the head version (the whole version by
  // default): its wave from the asset's samples and its display
  // spectrogram of exactly that window from the server (at most 640
  // columns).
  async preview({ id, width = 640, channel = 0, spectrum = true, start, end }) {
    this.requireProject();
    const take = findTake(this.record, id);
    const { version, asset } = this.headOf(take);
    const audio = await this.samplesOf(asset);
    const frames = audio.frames;
    const a = Math.max(0, Math.trunc(start ?? 0));
    const b = Math.min(frames, Math.trunc(end ?? frames));
    if (!(a < b)) refuse("rec.web.range");
    const out = { wave: waveBins(audio.data, a, b, Math.max(32, Math.min(1600, width))), window_frames: b - a, frames,
      start_frame: a, sample_rate: audio.rate, spectrum: null, version: version.id };
    if (spectrum) {
      const display = await this.server.preview(asset.id, { start: a, end: b, channel, width: Math.max(32, Math.min(640, width)) });
      out.spectrum = displayPixels(display);
      out.spectrum_window_frames = b - a;
    }
    return out;
  }

  // Exports run as "export" jobs; each WAV is handed to `save(name, bytes)`.
  async exportStart({ mode = "current", id, start, end, subtype = "FLOAT", save, folder = "" }) {
    this.requireProject();
    this.requireIdle();
    const items = [];
    const add = (take, index, range = null) => items.push({ take, index, range });
    if (mode === "current" || mode === "selection") {
      const take = findTake(this.record, id);
      add(take, take.head, mode === "selection" ? [start, end] : null);
    } else if (mode === "all" || mode === "selected") {
      const chosen = new Set(Object.values(this.record.selected || {}));
      for (const take of this.record.takes) if (mode === "all" || chosen.has(take.id)) add(take, take.head);
    } else if (mode === "versions") {
      for (const take of this.record.takes) take.versions.forEach((_v, i) => add(take, i));
    } else {
      refuse("rec.web.unsupported");
    }
    return this.working(() => this.exportItems(items, subtype, save, folder));
  }

  async exportItems(items, subtype, save, folder) {
    let done = 0;
    for (const item of items) {
      const version = item.take.versions[item.index];
      const asset = this.assets[version.id];
      if (!asset) refuse("rec.web.versionAudioMissing");
      const config = { inputs: [asset.id], hashes: { [asset.id]: asset.sha256 }, action: "export", roles: item.take.config.roles, subtype };
      if (item.range) Object.assign(config, { start: item.range[0], end: item.range[1] });
      const ended = await this.awaitJob(await this.startJob(config));
      const wav = (ended.result_manifest?.files || []).find((f) => f.name === "录音-export.wav");
      if (!wav) refuse("rec.web.resultMissing");
      const name = `${item.take.id.slice(0, 8)}-v${item.index}-${version.kind}${item.range ? `-${item.range[0]}-${item.range[1]}` : ""}.wav`;
      await save(name, await this.server.content(wav.id));
      done += 1;
    }
    this.job = { state: "complete", progress: 1, success_count: done, total: items.length, directory_name: folder };
    return this.job;
  }

  async play({ id, start, end, channel = 0, device = "" }) {
    this.requireProject();
    if (!this.player) refuse("rec.web.unsupported");
    const take = findTake(this.record, id);
    const { asset } = this.headOf(take);
    const audio = await this.samplesOf(asset);
    const a = end > start ? start : 0;
    const b = end > start ? end : audio.frames;
    await this.player.play(audio.data[Math.min(channel, audio.channels - 1)].subarray(a, b), audio.rate, device);
    return { playing: true };
  }

  async playStop() {
    if (this.player) this.player.stop();
    return { playing: false };
  }
}

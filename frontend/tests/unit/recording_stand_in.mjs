// A stand-in for the multi-user server's recording routes, shared by the
// page-logic test and the page's render test: projects, block uploads,
// asset content, the compare-and-commit project snapshot, recording jobs
// (edits, paste, gain and export on the real samples; denoise halves the
// listed channels) and display previews drawn from a plain short-time DFT.
// `fetch(url, init)` answers as the server would.

import { createHash } from "node:crypto";

import { decodeWav, encodeFloatWav } from "../../src/lib/recording_web.js";

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

function uuid() {
  const h = createHash("sha256").update(String(Math.random())).digest("hex");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-8${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

// A WAV, or a 16-bit AIFF as the child's audio-file library reads it
// (samples divided by 2^15); null for anything else.
function decodeAudio(bytes) {
  const b = Buffer.from(bytes);
  if (b.toString("latin1", 0, 4) === "RIFF") return decodeWav(bytes);
  if (b.toString("latin1", 0, 4) !== "FORM" || b.toString("latin1", 8, 12) !== "AIFF") return null;
  let comm = null, data = null;
  for (let at = 12; at + 8 <= b.length; at += 8 + b.readUInt32BE(at + 4) + (b.readUInt32BE(at + 4) & 1)) {
    const id = b.toString("latin1", at, at + 4);
    if (id === "COMM") comm = at + 8;
    if (id === "SSND") data = at + 16 + b.readUInt32BE(at + 8);
  }
  if (comm === null || data === null || b.readUInt16BE(comm + 6) !== 16) return null;
  const channels = b.readUInt16BE(comm), frames = b.readUInt32BE(comm + 2);
  const exponent = b.readUInt16BE(comm + 8) - 16383 - 63;
  const rate = Number(b.readBigUInt64BE(comm + 10)) * 2 ** exponent;
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  for (let i = 0; i < frames; i++) for (let ch = 0; ch < channels; ch++) out[ch][i] = b.readInt16BE(data + 2 * (i * channels + ch)) / 32768;
  return { rate, channels, frames, data: out };
}

// A display of frames start to end: up to `width` columns of 64 bins up to
// a quarter of the rate, each the magnitude of a 256-point DFT centred in its
// slice, 50 dB below the loudest bin drawn white.
export function drawDisplay(bytes, start, end, channel, width) {
  const audio = decodeWav(bytes);
  if (!(Number.isInteger(start) && Number.isInteger(end) && start >= 0 && start < end && end <= audio.frames && channel < audio.channels)) return null;
  const lane = audio.data[channel];
  const columns = Math.max(1, Math.min(width, 640, Math.ceil((end - start) / 256)));
  const bins = 64;
  const db = [];
  let top = -Infinity;
  for (let c = 0; c < columns; c++) {
    const centre = start + Math.floor(((c + 0.5) * (end - start)) / columns);
    const column = [];
    for (let k = 0; k < bins; k++) {
      let re = 0, im = 0;
      for (let n = 0; n < 256; n++) {
        const v = lane[centre - 128 + n] || 0;
        const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * n) / 255);
        re += v * w * Math.cos((2 * Math.PI * k * n) / 512);
        im -= v * w * Math.sin((2 * Math.PI * k * n) / 512);
      }
      const level = 10 * Math.log10(re * re + im * im + 1e-20);
      top = Math.max(top, level);
      column.push(level);
    }
    db.push(column);
  }
  const grey = Buffer.alloc(columns * bins);
  db.forEach((column, c) => column.forEach((level, k) => {
    grey[c * bins + k] = Math.round(255 * Math.min(1, Math.max(0, (top - level) / 50)));
  }));
  return { columns, frequencies: Array.from({ length: bins }, (_v, k) => (k * audio.rate) / 512), display_revision: "stand-in",
    pixels_base64: grey.toString("base64") };
}

export class StandInServer {
  constructor() {
    this.assets = new Map(); // id -> {id, project_id, name, bytes, state, sha256}
    this.projects = [];
    this.jobs = new Map();
    this.calls = [];
    this.csrf = "token-1";
    this.jobPolls = 1; // polls a job stays running
    this.failNext = null; // error code of the next job
  }

  view(a) {
    return { id: a.id, project_id: a.project_id, name: a.name, kind: a.kind || "input", state: a.state, size_bytes: a.bytes.length,
      reserved_bytes: 0, expected_bytes: a.bytes.length, sha256: a.sha256, created_at: a.created, expires_at: 9e9, error_code: null,
      policy_version: 2 };
  }

  add(project, name, bytes, kind = "result") {
    const a = { id: uuid(), project_id: project, name, bytes, state: "ready", sha256: sha(bytes), kind, created: this.assets.size };
    this.assets.set(a.id, a);
    return a;
  }

  snapshotOf(project) {
    const named = [...this.assets.values()].filter((a) => a.project_id === project && a.name === "录音工程.m16.json" && a.state === "ready");
    return named.sort((x, y) => y.created - x.created)[0] || null;
  }

  fetch = async (url, init = {}) => {
    const u = new URL(url, "http://server");
    const method = init.method || "GET";
    const headers = init.headers || {};
    this.calls.push(`${method} ${u.pathname}`);
    const reply = (status, body) => new Response(body === null ? null : JSON.stringify(body), { status });
    if (method !== "GET" && headers["X-CSRF-Token"] !== this.csrf) return reply(403, { detail: "csrf_rejected" });
    const body = typeof init.body === "string" ? JSON.parse(init.body) : init.body;
    const parts = u.pathname.split("/").slice(3);
    const key = `${method} ${parts[0]}`;
    if (key === "GET projects") return reply(200, { projects: this.projects });
    if (key === "POST projects") {
      const p = { id: uuid(), name: body.name };
      this.projects.unshift(p);
      return reply(201, p);
    }
    if (key === "POST uploads" && parts.length === 1) {
      const a = { id: uuid(), project_id: body.project_id, name: body.name, bytes: new Uint8Array(0), expected: body.expected_bytes,
        state: "uploading", sha256: null, created: this.assets.size };
      this.assets.set(a.id, a);
      return reply(201, this.view(a));
    }
    if (key === "PUT uploads") {
      const a = this.assets.get(parts[1]);
      if (headers["Content-Type"] !== "application/octet-stream") return reply(415, { detail: "binary_chunk_required" });
      if (Number(u.searchParams.get("offset")) !== a.bytes.length) return reply(409, { detail: "offset_conflict" });
      const joined = new Uint8Array(a.bytes.length + body.length);
      joined.set(a.bytes);
      joined.set(body, a.bytes.length);
      a.bytes = joined;
      return reply(200, this.view(a));
    }
    if (key === "POST uploads") {
      const a = this.assets.get(parts[1]);
      if (a.bytes.length !== a.expected) return reply(409, { detail: "upload_incomplete" });
      if (body && body.sha256 && body.sha256 !== sha(a.bytes)) return reply(409, { detail: "checksum_mismatch" });
      a.state = "ready";
      a.sha256 = sha(a.bytes);
      a.claimed = (body && body.sha256) || null;
      return reply(200, this.view(a));
    }
    if (key === "DELETE assets") {
      const a = this.assets.get(parts[1]);
      if (!a) return reply(404, { detail: "asset_not_found" });
      a.state = "deleted";
      return reply(200, this.view(a));
    }
    if (key === "GET assets" && parts[2] === "content") {
      const a = this.assets.get(parts[1]);
      if (!a || a.state !== "ready") return reply(410, { detail: "asset_unavailable" });
      return new Response(a.bytes, { status: 200 });
    }
    if (key === "GET assets" && parts[2] === "recording-preview") {
      const a = this.assets.get(parts[1]);
      const q = Object.fromEntries(u.searchParams);
      this.previews = (this.previews || []).concat([q]);
      const display = drawDisplay(a.bytes, Number(q.start), Number(q.end), Number(q.channel), Number(q.width));
      return display ? reply(200, { ...display, sha256: a.sha256 }) : reply(422, { detail: "invalid_spectrogram_input" });
    }
    if (key === "POST jobs" && parts[2] === "live-preview") {
      const q = Object.fromEntries(u.searchParams);
      if (headers["Content-Type"] !== "application/octet-stream") return reply(415, { detail: "binary_audio_required" });
      if (body.length > 8_000_000) return reply(413, { detail: "preview_too_large" });
      this.live = (this.live || 0) + 1;
      const display = drawDisplay(body, Number(q.start), Number(q.end), Number(q.channel || 0), 320);
      return display ? reply(200, display) : reply(422, { detail: "invalid_spectrogram_input" });
    }
    if (key === "GET jobs" && parts[1] === "m16") {
      const s = this.snapshotOf(u.searchParams.get("project_id"));
      return reply(200, { asset: s ? this.view(s) : null });
    }
    if (key === "POST jobs" && parts[1] === "m16" && parts[2] === "project") return this.commit(body, reply);
    if (key === "POST jobs" && parts[1] === "m16" && parts[2] === "create") return this.createJob(body, reply);
    if (key === "GET jobs") return reply(200, this.poll(parts[1]));
    if (key === "POST jobs" && parts[2] === "cancel") {
      const job = this.jobs.get(parts[1]);
      job.state = "cancelled";
      return reply(200, job);
    }
    return reply(404, { detail: "not_found" });
  };

  commit(body, reply) {
    const draft = this.assets.get(body.asset_id);
    const current = this.snapshotOf(body.project_id);
    if (current && current.id === draft.id) return reply(200, this.view(current));
    if (!draft.name.endsWith(".m16-draft.json")) return reply(422, { detail: "recording_project_invalid" });
    if ((current ? current.id : null) !== (body.expected ?? null)) return reply(409, { detail: "recording_project_conflict" });
    const doc = JSON.parse(Buffer.from(draft.bytes).toString());
    if (doc.schema !== "m16-web-project/1" || doc.project.schema_version !== "zav-recording/1") return reply(422, { detail: "recording_project_invalid" });
    for (const take of doc.project.takes) {
      if (!(take.versions.length && take.head >= 0 && take.head < take.versions.length)) return reply(422, { detail: "recording_project_invalid" });
      for (const v of take.versions) {
        const ref = doc.assets[v.id];
        const a = ref && this.assets.get(ref.id);
        if (!a || a.project_id !== body.project_id || a.sha256 !== ref.sha256) return reply(410, { detail: "input_unavailable" });
      }
    }
    draft.name = "录音工程.m16.json";
    draft.created = this.assets.size + 1000 + (this.commits = (this.commits || 0) + 1);
    if (current) current.state = "deleted";
    return reply(200, this.view(draft));
  }

  createJob(body, reply) {
    const c = body.config;
    if (body.operation !== "recording_audio" || !Array.isArray(c.inputs)) return reply(422, { detail: "invalid_request" });
    for (const id of c.inputs) {
      const a = this.assets.get(id);
      if (!a || a.sha256 !== c.hashes[id] || !a.name.toLowerCase().endsWith(".wav") || a.project_id !== body.project_id) return reply(410, { detail: "input_unavailable" });
    }
    const job = { id: uuid(), project_id: body.project_id, operation: "recording_audio", state: "queued", progress: 0, error_code: null,
      result_manifest: null, config: c, polls: 0 };
    this.jobs.set(job.id, job);
    return reply(201, { ...job });
  }

  // The job runs on its first poll past `jobPolls`: the edits, gain and
  // export on the real samples; denoise scales the listed channels by 0.5.
  poll(id) {
    const job = this.jobs.get(id);
    if (job.state === "cancelled" || job.state === "succeeded" || job.state === "failed") return { ...job };
    if (++job.polls <= this.jobPolls) {
      job.state = "running";
      job.progress = 0.15;
      return { ...job };
    }
    if (this.failNext) {
      Object.assign(job, { state: "failed", error_code: this.failNext });
      this.failNext = null;
      return { ...job };
    }
    const c = job.config;
    const x = decodeAudio(this.assets.get(c.inputs[0]).bytes);
    const ref = decodeAudio(this.assets.get(c.inputs.at(-1)).bytes);
    if (!x || x.data.length !== c.roles.length) {
      Object.assign(job, { state: "failed", error_code: "recording_invalid_input" });
      return { ...job };
    }
    const end = c.end ?? x.frames;
    const slice = (audio, a, b) => audio.data.map((lane) => lane.slice(a, b));
    const concat = (...parts) => parts[0].map((_l, ch) => Float32Array.from(parts.flatMap((p) => [...p[ch]])));
    let out = null;
    const metadata = { schema_version: "zav-recording-processing/1", action: c.action, sample_rate: x.rate, roles: c.roles };
    if (c.action === "keep") out = slice(x, c.start, end);
    if (c.action === "delete" || c.action === "cut") out = concat(slice(x, 0, c.start), slice(x, end, x.frames));
    if (c.action === "paste") out = concat(slice(x, 0, c.start), slice(ref, c.reference_start, c.reference_end ?? ref.frames), slice(x, c.start, x.frames));
    if (c.action === "export") out = slice(x, c.start || 0, end);
    if (c.action === "gain" || c.action === "denoise") {
      const g = c.action === "gain" ? 10 ** (c.gain_db / 20) : 0.5;
      out = x.data.map((lane, ch) => (c.channels.includes(ch) ? lane.map((v) => v * g) : lane.slice()));
    }
    if (c.action === "noise" || c.action === "denoise") Object.assign(metadata, { algorithm: "zav-spectral-subtraction/1", warning: "" });
    const files = [];
    if (out) {
      Object.assign(metadata, { frames: out[0].length, channels: out.length, subtype: c.subtype || "FLOAT" });
      const a = this.add(job.project_id, `录音-${c.action}.wav`, encodeFloatWav(out, x.rate));
      files.push({ id: a.id, name: a.name, kind: "result", size_bytes: a.bytes.length, sha256: a.sha256, expires_at: 9e9 });
    }
    const m = this.add(job.project_id, "录音处理.json", new TextEncoder().encode(JSON.stringify(metadata)));
    files.push({ id: m.id, name: m.name, kind: "result", size_bytes: m.bytes.length, sha256: m.sha256, expires_at: 9e9 });
    Object.assign(job, { state: "succeeded", progress: 1, result_manifest: { kind: "managed_files", complete: true, files } });
    return { ...job };
  }

  snapshotDoc(project) {
    return JSON.parse(Buffer.from(this.snapshotOf(project).bytes).toString());
  }
}


// The pitch editing view (module M08), for a user of a manipulation editor:
// pick a recording of the granted folder; its waveform, and under it the F0
// track (from a preview job of the service) as dots on the F0 plane, in Hz
// or semitones. A drag on the waveform selects the time range; clicks on the
// F0 plane add control points, drags move them, a double click removes one;
// the drawn curve follows them. "Preview" resynthesises the range with the
// speed field and plays it. A transform panel changes the whole recording
// (speed, ratio, shift); a continuum panel takes control points with lists
// of candidate frequencies and counts the outputs live against 256. Under
// the F0 plane, the recording's spectrogram (the desktop's preview of its
// first channel, as the result view shows it). The
// results list plays every WAV a job of this window made; the history lists
// the recording's managed results as the service keeps them, each with
// play, rename, remove, "Save copy" and export.
//
// Every native step goes through the task channel: `m08_source` registers
// the recording, `m08_call` creates the jobs, `job` follows them and
// `result` reads their files verified.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { decodeWavSamples, waveformColumns } from "../lib/lpc.js";
import { countOutputs, curveFromPoints, parseSequence, sequencePoints, fromSemitones, linearConfig, MAX_OUTPUTS, METADATA_NAME, parseFreqs,
  POINT_MODES, previewConfig, resultRows, synthesizeConfig, toSemitones, trackingStatus, transformConfig,
  transformProblem } from "../lib/m08.js";
import { decodePreview, greyRgba, PREVIEW_BUSY, placement, spectrogramWindow, visiblePart } from "../lib/spectrogram.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { WORKSPACE_FOLDER } from "../lib/web_tasks.js";
import { chooseFolder, formatDuration, recordingSource } from "./recordings.js";
import { moduleAvailable } from "./shell.js";
import { previewLane } from "./spectrogram.js";
import { $, state, t } from "./state.js";

const PROJECT = "00000000-0000-4000-8000-000000000001";
const MAX_WAVEFORM_BYTES = 64_000_000;
const MARGIN_LEFT = 56;
const MARGIN_RIGHT = 12;
const WAVE_HEIGHT = 120;
const F0_HEIGHT = 220;
const AXIS_HEIGHT = 20;
const SPEC_HEIGHT = 120;
// A busy preview slot is asked again after this pause, a few times.
const SPECTROGRAM_RETRY_MS = 400;
const SPECTROGRAM_TRIES = 10;
const CLICK_PX = 3;
const POINT_RADIUS = 6;
const F0_FLOOR_HZ = 60;
const F0_CEILING_HZ = 400;

export const m08 = {
  fileId: null,
  audio: null, // {status, samples, sampleRate, frames, message}
  source: null, // the registered input {asset_id, sha256}
  track: null, // {status: "loading" | "ok" | "error", times, f0}
  spectrogram: null, // {status: "loading" | "ok" | "error", preview, image}
  selection: null, // {start, end}
  points: [], // edit control points {time, hz}
  unit: "hz",
  speed: "1",
  transform: { speed: "1", ratio: "1", shift: "0" },
  continuum: [], // [{time, freqs (text), mode}]
  jobs: [], // this window's jobs, newest first: {id, action, view, rows}
  history: [], // the recording's managed results (descriptors of the service)
  renaming: null, // the id of the result whose name is being edited
  busy: false,
};

let audioContext = null;
let playing = null;

// ---------------------------------------------------------------- start

export function startM08() {
  if (!moduleAvailable("M08")) return;
  if (state.view === "pitch") renderM08();
}


export function m08HasUnsavedWork() {
  return m08.jobs.some((j) => ACTIVE_STATES.has(j.view.state));
}

// ---------------------------------------------------------------- kept settings

const web = () => Boolean(state.client && state.client.web);
const UNITS = ["hz", "st"];

// What the account keeps of pitch manipulation (M08): the synthesis speed,
// the F0 unit of the display and the whole-recording transform's ratio and
// shift.
export function m08KeptValues() {
  return { speed: m08.speed, pitchMode: m08.unit, pitch_ratio: m08.transform.ratio, offset: m08.transform.shift };
}

function keepM08() {
  if (state.keepSettings) void state.keepSettings("M08", m08KeptValues());
}

// Takes the kept values: texts of numbers, the unit one the display offers.
export function restoreM08Settings(values) {
  if (!values || typeof values !== "object") return;
  const number = (v) => typeof v === "string" && v.length <= 24 && Number.isFinite(Number(v));
  if (number(values.speed)) m08.speed = values.speed;
  if (UNITS.includes(values.pitchMode)) m08.unit = values.pitchMode;
  if (number(values.pitch_ratio)) m08.transform.ratio = values.pitch_ratio;
  if (number(values.offset)) m08.transform.shift = values.offset;
  if (state.view === "pitch") renderM08();
}

// A new workspace (or none): its recordings, jobs and results are gone.
export function resetM08() {
  resetRecording(null);
  m08.jobs = [];
}

// ---------------------------------------------------------------- recording

function audioEntries() {
  return state.listing ? state.listing.audio : [];
}

function selectedEntry() {
  return audioEntries().find((e) => e.id === m08.fileId) ?? null;
}

function duration() {
  return m08.audio && m08.audio.sampleRate ? m08.audio.frames / m08.audio.sampleRate : 0;
}

async function chooseM08Folder() {
  await chooseFolder();
  resetRecording(null);
  if (state.view === "pitch") renderM08();
}

function resetRecording(id) {
  m08.fileId = id || null;
  m08.audio = null;
  m08.source = null;
  m08.track = null;
  if (m08.spectrogram && m08.spectrogram.image && m08.spectrogram.image.close) m08.spectrogram.image.close();
  m08.spectrogram = null;
  m08.selection = null;
  m08.points = [];
  m08.history = [];
  m08.renaming = null;
}

async function pickRecording(id) {
  resetRecording(id);
  renderM08();
  const entry = selectedEntry();
  if (!entry) return;
  if (entry.size > MAX_WAVEFORM_BYTES) {
    m08.audio = { status: "error", message: t("m08.audioUnreadable") };
    renderM08();
    return;
  }
  try {
    const answer = await state.client.task({ op: "file_read", id: entry.id }, { priority: PRIORITY.user });
    const decoded = decodeWavSamples(base64ToBytes(answer.base64));
    if (m08.fileId !== entry.id) return;
    m08.audio = { status: "ok", ...decoded };
    m08.source = await state.client.task({ op: "m08_source", id: entry.id, sha256: answer.sha256 }, { priority: PRIORITY.user });
  } catch (e) {
    if (m08.fileId === entry.id) m08.audio = { status: "error", message: t("m08.audioUnreadable") };
    showError(e, { op: "m08_source" });
    renderM08();
    return;
  }
  m08.track = { status: "loading", view: null };
  renderM08();
  loadHistory();
  loadSpectrogram(entry);
  // The track's job tells how far it is while it runs.
  const job = await submit(previewConfig(), (view) => {
    if (m08.fileId !== entry.id || !m08.track || m08.track.status !== "loading") return;
    m08.track.view = view;
    const line = $("m08-tracking");
    if (line) line.textContent = trackingLine();
  });
  if (!job || m08.fileId !== entry.id) return;
  if (job.view.state !== "succeeded") {
    m08.track = { status: "error" };
  } else {
    try {
      const meta = JSON.parse(new TextDecoder().decode(await readResult(job, METADATA_NAME)));
      m08.track = { status: "ok", times: meta.times, f0: meta.original_f0 };
    } catch (e) {
      m08.track = { status: "error" };
      showError(e, { op: "result" });
    }
  }
  if (state.view === "pitch") renderM08();
}

// ---------------------------------------------------------------- jobs

// Creates one job on the registered recording and follows it to its end;
// answers the job record, or null when the service refused it.
async function submit(config, onView = null) {
  if (!m08.source) return null;
  let job;
  try {
    const view = await state.client.task({ op: "m08_call", action: "create", body: {
      project_id: PROJECT, idempotency_key: newKey("m08"), audio: m08.source, config } }, { priority: PRIORITY.user });
    job = { id: view.id, action: config.action, view, rows: [], name: selectedEntry() ? selectedEntry().name : "" };
    clearBanner();
  } catch (e) {
    showError(e, { op: "m08_call" });
    return null;
  }
  if (config.action !== "preview") m08.jobs.unshift(job);
  if (state.view === "pitch") renderResults();
  if (onView) onView(job.view);
  // Each job is followed at the quick pace while its state or progress moves.
  const pacer = new PollPacer();
  let wait = 0;
  while (ACTIVE_STATES.has(job.view.state)) {
    await new Promise((resolve) => setTimeout(resolve, wait));
    let changed = false, failed = false;
    try {
      const view = await state.client.task({ op: "job", id: job.id }, { priority: PRIORITY.poll });
      changed = view.state !== job.view.state || view.progress !== job.view.progress;
      job.view = view;
      if (onView) onView(view);
    } catch {
      failed = true;
    }
    wait = pacer.next({ changed, failed });
  }
  job.rows = resultRows(job.view.result_manifest);
  if (state.view === "pitch") renderResults();
  if (config.action !== "preview") await loadHistory();
  return job;
}

// Waits for a job of the service (a saved copy) to end.
async function followJob(id) {
  let view = { state: "queued" };
  const pacer = new PollPacer();
  let wait = 0;
  while (ACTIVE_STATES.has(view.state)) {
    await new Promise((resolve) => setTimeout(resolve, wait));
    let changed = false, failed = false;
    try {
      const next = await state.client.task({ op: "job", id }, { priority: PRIORITY.poll });
      changed = next.state !== view.state;
      view = next;
    } catch {
      failed = true;
    }
    wait = pacer.next({ changed, failed });
  }
  return view;
}

// ---------------------------------------------------------------- spectrogram

// The spectrogram of the whole recording at the plane's width, asked of the
// desktop's preview slot (shared with the result view's previews).
async function loadSpectrogram(entry) {
  const canvas = $("m08-plane");
  const plot = canvas ? layout(canvas).plot : 600;
  const win = spectrogramWindow({ source: entry, start: 0, end: duration(), pixelWidth: plot * (globalThis.devicePixelRatio || 1) });
  if (!win.request) {
    m08.spectrogram = { status: "error" };
    draw();
    return;
  }
  m08.spectrogram = { status: "loading" };
  for (let attempt = 1; ; attempt++) {
    try {
      const value = await previewLane.run(() => state.client.preview(win.request));
      const preview = decodePreview(value, base64ToBytes);
      const image = await createImageBitmap(new ImageData(greyRgba(preview.pixels, preview.width, preview.height),
        preview.width, preview.height));
      if (m08.fileId !== entry.id) {
        image.close();
        return;
      }
      m08.spectrogram = { status: "ok", preview, image };
      break;
    } catch (e) {
      const busy = e && e.reply && e.reply.error === PREVIEW_BUSY;
      if (busy && attempt < SPECTROGRAM_TRIES) {
        await new Promise((resolve) => setTimeout(resolve, SPECTROGRAM_RETRY_MS));
        if (m08.fileId !== entry.id) return;
        continue;
      }
      if (m08.fileId === entry.id) m08.spectrogram = { status: "error" };
      break;
    }
  }
  if (state.view === "pitch") draw();
}

function drawSpectrogram(g, L) {
  const sp = m08.spectrogram;
  const canvas = $("m08-plane");
  if (canvas) canvas.dataset.spectrogram = sp ? sp.status : "";
  g.fillStyle = "#fafafa";
  g.fillRect(MARGIN_LEFT, L.specTop, L.plot, SPEC_HEIGHT);
  g.fillStyle = "#555";
  g.font = "11px sans-serif";
  g.textAlign = "right";
  if (!sp || sp.status !== "ok") {
    g.textAlign = "left";
    if (sp) g.fillText(t(sp.status === "loading" ? "m08.spectrogramLoading" : "m08.spectrogramNone"), MARGIN_LEFT + 6, L.specTop + 16);
    return;
  }
  const clip = { left: MARGIN_LEFT, top: L.specTop, width: L.plot, height: SPEC_HEIGHT };
  const at = placement(sp.preview, { start: 0, end: duration() || 1, left: clip.left, width: clip.width, top: clip.top,
    height: clip.height, topHz: sp.preview.frequency_max });
  const part = visiblePart(at, clip, sp.image.width, sp.image.height);
  if (part) {
    g.imageSmoothingEnabled = true;
    g.drawImage(sp.image, part.sx, part.sy, part.sw, part.sh, part.dx, part.dy, part.dw, part.dh);
  }
  const topKhz = sp.preview.frequency_max / 1000;
  g.fillText(`${topKhz.toFixed(topKhz % 1 ? 1 : 0)} kHz`, MARGIN_LEFT - 4, L.specTop + 10);
  g.fillText("0", MARGIN_LEFT - 4, L.specTop + SPEC_HEIGHT);
}

// ---------------------------------------------------------------- history

// The managed results of the recording, as the service lists them.
async function loadHistory() {
  const source = m08.source;
  if (!source) return;
  try {
    const history = await state.client.task({ op: "m08_call", action: "history",
      body: { project_id: PROJECT, source } }, { priority: PRIORITY.user });
    if (m08.source !== source) return;
    m08.history = Array.isArray(history) ? history : [];
  } catch (e) {
    showError(e, { op: "m08_call" });
  }
  if (state.view === "pitch") renderResults();
}

// One managed call on one result of the history: "rename" (with its new
// name), "remove" or "save"; the history is read again afterwards.
async function manageResult(action, result, name) {
  if (!m08.source || m08.busy) return;
  const body = { project_id: PROJECT, source: m08.source, ids: [result.id] };
  if (action === "rename") body.names = [name];
  m08.busy = true;
  renderResults();
  try {
    const answer = await state.client.task({ op: "m08_call", action, body }, { priority: PRIORITY.user });
    clearBanner();
    if (action === "rename") {
      m08.renaming = null;
      showBanner(t("m08.renamed", { name }), "info");
    } else if (action === "remove") {
      const removed = Array.isArray(answer.removed) && answer.removed.includes(result.id);
      showBanner(removed ? t("m08.removed", { name: result.name }) : t("m08.removeFailed", { name: result.name }),
        removed ? "info" : "error");
    } else {
      const view = await followJob(answer.id);
      if (view.state === "succeeded") {
        const copy = resultRows(view.result_manifest)[0];
        showBanner(t("m08.saved", { name: copy ? copy.name : "" }), "info");
      } else {
        showBanner(t("m08.failed", { code: view.error_code ?? "" }), "error");
      }
    }
  } catch (e) {
    showError(e, { op: "m08_call" });
  } finally {
    m08.busy = false;
  }
  await loadHistory();
}

async function playManaged(result) {
  try {
    const answer = await state.client.task({ op: "result", job: result.job_id, id: result.id });
    await playBytes(base64ToBytes(answer.base64));
  } catch (e) {
    showError(e, { op: "result" });
  }
}

async function readResult(job, name) {
  const files = job.view.result_manifest && Array.isArray(job.view.result_manifest.files) ? job.view.result_manifest.files : [];
  const file = files.find((f) => f.name === name || f.id === name);
  if (!file) throw new TypeError(`result without ${name}`);
  return base64ToBytes((await state.client.task({ op: "result", job: job.id, id: file.id })).base64);
}

// Plays a WAV's bytes through the page's audio output.
async function playBytes(bytes) {
  const decoded = decodeWavSamples(bytes);
  audioContext ??= new AudioContext();
  if (audioContext.state === "suspended") await audioContext.resume();
  const buffer = audioContext.createBuffer(1, Math.max(1, decoded.frames), decoded.sampleRate);
  buffer.copyToChannel(decoded.samples, 0);
  if (playing) { try { playing.stop(); } catch { /* already ended */ } }
  playing = audioContext.createBufferSource();
  playing.buffer = buffer;
  playing.connect(audioContext.destination);
  playing.start();
  // What was played last, for whoever checks the page from outside.
  const edit = $("m08-edit");
  if (edit) edit.dataset.played = `${decoded.frames}@${decoded.sampleRate}`;
}

async function playResult(job, id) {
  try {
    await playBytes(await readResult(job, id));
  } catch (e) {
    showError(e, { op: "result" });
  }
}

// Writes one result into a folder the user grants for output.
async function exportResult(job, id) {
  try {
    // The server's page hands the result to the browser as a download.
    const grant = web() ? { id: WORKSPACE_FOLDER } : await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    const done = await state.client.task({ op: "m08_export", directory: grant.id, job: job.id, id }, { priority: PRIORITY.user });
    showBanner(web() ? t("web.downloadedOne", { name: done.name }) : t("m08.exported", { name: done.name, directory: done.directory }), "info");
    if (done.retention_warning) showBanner(done.retention_warning, "info");
  } catch (e) {
    showError(e, { op: "m08_export" });
  }
}

function range() {
  return m08.selection ?? { start: 0, end: duration() };
}

async function preview() {
  if (!m08.track || m08.track.status !== "ok") return;
  const { start, end } = range();
  const curve = curveFromPoints(m08.track.times, m08.track.f0, start, end, m08.points);
  m08.busy = true;
  renderControls();
  const job = await submit(synthesizeConfig(start, end, curve, Number(m08.speed)));
  m08.busy = false;
  renderControls();
  if (job && job.view.state === "succeeded" && job.rows.length) await playResult(job, job.rows[0].id);
}

async function runTransform() {
  const f = m08.transform;
  const problem = transformProblem(Number(f.speed), Number(f.ratio), Number(f.shift));
  if (problem) { showBanner(t(`m08.problem.${problem}`), "error"); return; }
  const job = await submit(transformConfig(Number(f.speed), Number(f.ratio), Number(f.shift)));
  if (job && job.view.state === "succeeded" && job.rows.length) await playResult(job, job.rows[0].id);
}

function continuumPoints() {
  return m08.continuum.map((p) => ({ time: Number(p.time), freqs: parseFreqs(p.freqs) ?? [], mode: p.mode }));
}

async function generate() {
  if (!m08.selection) { showBanner(t("m08.problem.range"), "error"); return; }
  const counted = countOutputs(continuumPoints(), MAX_OUTPUTS, [m08.selection.start, m08.selection.end]);
  if (counted.problem) return;
  await submit(linearConfig(m08.selection.start, m08.selection.end, continuumPoints()));
}

// ---------------------------------------------------------------- the plane

function layout(canvas) {
  const width = canvas.clientWidth || canvas.width;
  const specTop = WAVE_HEIGHT + 4 + F0_HEIGHT + AXIS_HEIGHT;
  return { width, plot: width - MARGIN_LEFT - MARGIN_RIGHT, waveTop: 0, f0Top: WAVE_HEIGHT + 4, specTop,
    height: specTop + SPEC_HEIGHT + 4 };
}

const unitValue = (hz) => (m08.unit === "st" ? toSemitones(hz) : hz);
const bottom = () => unitValue(F0_FLOOR_HZ);
const top = () => unitValue(F0_CEILING_HZ);

function xOf(L, time) {
  return MARGIN_LEFT + (time / (duration() || 1)) * L.plot;
}

function timeOf(L, x) {
  return Math.min(duration(), Math.max(0, ((x - MARGIN_LEFT) / L.plot) * duration()));
}

function yOf(L, hz) {
  return L.f0Top + F0_HEIGHT * (1 - (unitValue(hz) - bottom()) / (top() - bottom()));
}

function hzOf(L, y) {
  const value = bottom() + (1 - (y - L.f0Top) / F0_HEIGHT) * (top() - bottom());
  const hz = m08.unit === "st" ? fromSemitones(value) : value;
  return Math.min(F0_CEILING_HZ, Math.max(F0_FLOOR_HZ, hz));
}

function draw() {
  const canvas = $("m08-plane");
  if (!canvas) return;
  const L = layout(canvas);
  const ratio = globalThis.devicePixelRatio || 1;
  canvas.width = L.width * ratio;
  canvas.height = L.height * ratio;
  canvas.style.height = `${L.height}px`;
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, L.width, L.height);
  g.fillStyle = "#fafafa";
  g.fillRect(MARGIN_LEFT, 0, L.plot, WAVE_HEIGHT);
  g.fillRect(MARGIN_LEFT, L.f0Top, L.plot, F0_HEIGHT);
  drawSpectrogram(g, L);
  if (m08.selection) {
    g.fillStyle = "rgba(255, 200, 0, 0.25)";
    const x0 = xOf(L, m08.selection.start), x1 = xOf(L, m08.selection.end);
    g.fillRect(x0, 0, x1 - x0, L.f0Top + F0_HEIGHT);
    g.fillRect(x0, L.specTop, x1 - x0, SPEC_HEIGHT);
  }
  const a = m08.audio;
  if (a && a.status === "ok") {
    const { lo, hi } = waveformColumns(a.samples, 0, a.frames, Math.max(1, Math.floor(L.plot)));
    g.strokeStyle = "#345";
    g.beginPath();
    const mid = WAVE_HEIGHT / 2;
    for (let i = 0; i < lo.length; i++) {
      g.moveTo(MARGIN_LEFT + i + 0.5, mid - hi[i] * mid);
      g.lineTo(MARGIN_LEFT + i + 0.5, mid - lo[i] * mid + 0.5);
    }
    g.stroke();
  }
  // The F0 axis.
  g.fillStyle = "#555";
  g.font = "11px sans-serif";
  g.textAlign = "right";
  const ticks = m08.unit === "st" ? [-6, 0, 6, 12, 18, 24] : [75, 100, 150, 200, 300, 400];
  for (const tick of ticks) {
    const hz = m08.unit === "st" ? fromSemitones(tick) : tick;
    const y = yOf(L, hz);
    g.fillText(m08.unit === "st" ? `${tick} st` : `${tick}`, MARGIN_LEFT - 4, y + 4);
    g.strokeStyle = "#e4e4e4";
    g.beginPath();
    g.moveTo(MARGIN_LEFT, y);
    g.lineTo(MARGIN_LEFT + L.plot, y);
    g.stroke();
  }
  g.textAlign = "center";
  const seconds = duration();
  for (let s = 0; seconds > 0 && s <= seconds + 1e-9; s += seconds > 4 ? 1 : 0.25) {
    g.fillText(s.toFixed(2), xOf(L, s), L.f0Top + F0_HEIGHT + 14);
  }
  const track = m08.track;
  canvas.dataset.voiced = track && track.status === "ok" ? String(track.f0.filter((v) => v > 0).length) : "";
  if (track && track.status === "ok") {
    g.fillStyle = "#888";
    track.times.forEach((time, i) => {
      if (track.f0[i] > 0) g.fillRect(xOf(L, time) - 1.5, yOf(L, track.f0[i]) - 1.5, 3, 3);
    });
    if (m08.points.length) {
      const { start, end } = range();
      const curve = curveFromPoints(track.times, track.f0, start, end, m08.points);
      g.fillStyle = "#1565c0";
      track.times.forEach((time, i) => {
        if (curve[i] > 0 && curve[i] !== track.f0[i]) g.fillRect(xOf(L, time) - 2, yOf(L, curve[i]) - 2, 4, 4);
      });
    }
  }
  g.fillStyle = "#c62828";
  for (const p of m08.points) {
    g.beginPath();
    g.arc(xOf(L, p.time), yOf(L, p.hz), POINT_RADIUS, 0, 2 * Math.PI);
    g.fill();
  }
}

function pointAt(L, x, y) {
  return m08.points.findIndex((p) => Math.hypot(xOf(L, p.time) - x, yOf(L, p.hz) - y) <= POINT_RADIUS + 2);
}

function attachPlaneInput(canvas) {
  let press = null;
  const where = (ev) => {
    const box = canvas.getBoundingClientRect();
    return { x: ev.clientX - box.left, y: ev.clientY - box.top };
  };
  canvas.addEventListener("pointerdown", (ev) => {
    if (!m08.audio || m08.audio.status !== "ok") return;
    const L = layout(canvas);
    const { x, y } = where(ev);
    if (x < MARGIN_LEFT) return;
    canvas.setPointerCapture?.(ev.pointerId);
    if (y < WAVE_HEIGHT) press = { kind: "range", x, from: timeOf(L, x) };
    else if (y >= L.f0Top && y <= L.f0Top + F0_HEIGHT) {
      const index = pointAt(L, x, y);
      press = index >= 0 ? { kind: "move", index, x, y } : { kind: "add", x, y };
    }
  });
  canvas.addEventListener("pointermove", (ev) => {
    if (!press) return;
    const L = layout(canvas);
    const { x, y } = where(ev);
    if (press.kind === "range" && Math.abs(x - press.x) >= CLICK_PX) {
      const to = timeOf(L, x);
      m08.selection = { start: Math.min(press.from, to), end: Math.max(press.from, to) };
      draw();
      renderStatus();
    } else if (press.kind === "move") {
      m08.points[press.index] = { time: timeOf(L, x), hz: hzOf(L, Math.min(L.f0Top + F0_HEIGHT, Math.max(L.f0Top, y))) };
      draw();
    }
  });
  canvas.addEventListener("pointerup", (ev) => {
    if (!press) return;
    const L = layout(canvas);
    const { x, y } = where(ev);
    if (press.kind === "add" && Math.hypot(x - press.x, y - press.y) < CLICK_PX) {
      m08.points.push({ time: timeOf(L, x), hz: hzOf(L, y) });
    }
    press = null;
    draw();
    renderStatus();
  });
  canvas.addEventListener("dblclick", (ev) => {
    const L = layout(canvas);
    const { x, y } = where(ev);
    const index = pointAt(L, x, y);
    if (index >= 0) m08.points.splice(index, 1);
    draw();
    renderStatus();
  });
}

// ---------------------------------------------------------------- panels

function renderSource() {
  const entries = audioEntries();
  const bar = h("div", { class: "toolbar" },
    web() ? recordingSource("m08-choose-folder", () => renderM08(), !entries.length)
      : h("button", { class: state.folder ? "secondary" : "primary", type: "button", id: "m08-choose-folder",
        onclick: chooseM08Folder, disabled: !state.client }, t("files.choose")),
    state.folder ? h("b", { text: state.folder.label }) : h("span", { class: "muted", text: t("files.none") }));
  const parts = [bar];
  if (state.listing) {
    if (!entries.length) parts.push(h("p", { class: "muted", text: t("m08.noAudio") }));
    else {
      const select = h("select", { id: "m08-recording", onchange: (ev) => pickRecording(ev.target.value) },
        h("option", { value: "" }, t("m08.pick")), entries.map((e) => h("option", { value: e.id }, e.name)));
      select.value = m08.fileId ?? "";
      parts.push(h("label", {}, h("span", { text: t("m08.recording") }), select));
    }
  }
  const a = m08.audio;
  if (a && a.status === "ok") {
    parts.push(h("p", { class: "muted", id: "m08-facts", text: `${formatDuration(duration())} · ${a.sampleRate} Hz` }));
  }
  if (a && a.message) parts.push(h("p", { class: "bad", text: a.message }));
  if (m08.track && m08.track.status === "loading") parts.push(h("p", { class: "muted", id: "m08-tracking", text: trackingLine() }));
  if (m08.track && m08.track.status === "error") parts.push(h("p", { class: "bad", text: t("m08.trackFailed") }));
  return h("fieldset", { id: "m08-source" }, h("legend", { text: t("m08.recording") }), parts);
}

function trackingLine() {
  const { key, values } = trackingStatus(m08.track && m08.track.view);
  return t(key, values);
}

function statusText() {
  const s = m08.selection;
  const rangeText = s ? t("m08.range", { start: s.start.toFixed(3), end: s.end.toFixed(3) }) : t("m08.noRange");
  return `${rangeText} · ${t("m08.points", { count: m08.points.length })}`;
}

function renderStatus() {
  const line = $("m08-status");
  if (line) line.textContent = statusText();
  const clear = $("m08-clear");
  if (clear) clear.disabled = !m08.points.length;
  const take = $("m08-from-edit");
  if (take) take.disabled = !m08.points.length;
  refreshCount();
}

function renderControls() {
  const host = $("m08-controls");
  if (!host) return;
  const ready = Boolean(m08.track && m08.track.status === "ok");
  const unit = h("select", { id: "m08-unit", onchange: (ev) => { m08.unit = ev.target.value; draw(); keepM08(); } },
    UNITS.map((u) => h("option", { value: u }, t(u === "hz" ? "m08.unitHz" : "m08.unitSt"))));
  unit.value = m08.unit;
  host.replaceChildren(
    h("label", {}, h("span", { text: `${t("m08.unit")} ` }), unit),
    h("label", {}, h("span", { text: `${t("m08.speed")} ` }),
      h("input", { id: "m08-speed", type: "number", min: "0.1", step: "0.05", value: m08.speed,
        oninput: (ev) => { m08.speed = ev.target.value; keepM08(); } })),
    h("button", { type: "button", class: "primary", id: "m08-preview", disabled: !ready || m08.busy, onclick: preview },
      t("m08.preview")),
    h("button", { type: "button", class: "secondary", id: "m08-clear", disabled: !m08.points.length,
      onclick: () => { m08.points = []; draw(); renderStatus(); } }, t("m08.clearPoints")),
    ...(m08.busy ? [h("span", { class: "muted", text: t("m08.previewing") })] : []));
}

function importSequence() {
  const text = $("m08-sequence").value;
  const parsed = parseSequence(text);
  const placed = parsed.problem || !m08.track || m08.track.status !== "ok" ? parsed
    : sequencePoints(m08.track.times, m08.track.f0, range().start, range().end, parsed.values);
  if (placed.problem) { showBanner(t(`m08.importProblem.${placed.problem}`), "error"); return; }
  clearBanner();
  m08.points = placed.points;
  draw();
  renderStatus();
}

function renderImport() {
  return h("details", { id: "m08-import" }, h("summary", { text: t("m08.import") }),
    h("p", { class: "muted", text: t("m08.importHint") }),
    h("textarea", { id: "m08-sequence", rows: "3", style: "width: 100%" }),
    h("button", { type: "button", class: "secondary", id: "m08-import-apply", onclick: importSequence }, t("m08.import")));
}

function renderTransform() {
  const f = m08.transform;
  const field = (key, label, step) => h("label", {}, h("span", { text: t(label) }),
    h("input", { id: `m08-transform-${key}`, type: "number", step, value: f[key], oninput: (ev) => { f[key] = ev.target.value; keepM08(); } }));
  return h("fieldset", { id: "m08-transform" }, h("legend", { text: t("m08.transform") }),
    h("div", { class: "settings-grid" }, field("speed", "m08.speed", "0.05"), field("ratio", "m08.ratio", "0.01"),
      field("shift", "m08.shift", "1")),
    h("button", { type: "button", class: "secondary", id: "m08-run-transform", disabled: !m08.source, onclick: runTransform },
      t("m08.runTransform")));
}

function countLine() {
  const s = m08.selection;
  const counted = countOutputs(continuumPoints(), MAX_OUTPUTS, s ? [s.start, s.end] : null);
  const parts = [t("m08.outputs", { count: counted.count, max: MAX_OUTPUTS })];
  if (counted.problem) parts.push(t(`m08.problem.${counted.problem}`, { max: MAX_OUTPUTS }));
  return { text: parts.join(" · "), bad: Boolean(counted.problem) };
}

function refreshCount() {
  const line = $("m08-count");
  if (!line) return;
  const { text, bad } = countLine();
  line.textContent = text;
  line.className = bad ? "bad" : "muted";
  const button = $("m08-generate");
  if (button) button.disabled = bad || !m08.source;
}

function renderContinuum() {
  const rows = m08.continuum.map((p, i) => {
    const mode = h("select", { class: "m08-mode", onchange: (ev) => { p.mode = ev.target.value; refreshCount(); } },
      POINT_MODES.map((m) => h("option", { value: m }, t(`m08.mode.${m}`))));
    mode.value = p.mode;
    return h("tr", {},
      h("td", {}, h("input", { class: "m08-time", type: "number", step: "0.01", value: p.time, oninput: (ev) => { p.time = ev.target.value; refreshCount(); } })),
      h("td", {}, h("input", { class: "m08-freqs", type: "text", value: p.freqs, oninput: (ev) => { p.freqs = ev.target.value; refreshCount(); } })),
      h("td", {}, mode),
      h("td", {}, h("button", { type: "button", class: "secondary", onclick: () => { m08.continuum.splice(i, 1); renderM08(); } },
        t("m08.removePoint"))));
  });
  const { text, bad } = countLine();
  return h("fieldset", { id: "m08-continuum" }, h("legend", { text: t("m08.continuum") }),
    h("table", { class: "table" },
      h("thead", {}, h("tr", {}, h("th", { text: t("m08.time") }), h("th", { text: t("m08.freqs") }), h("th", { text: t("m08.mode") }), h("th"))),
      h("tbody", {}, rows)),
    h("div", { class: "toolbar" },
      h("button", { type: "button", class: "secondary", id: "m08-add-point", onclick: () => {
        // The first two points go to the range's ends, later ones halfway
        // along the last stretch.
        const s = range(), n = m08.continuum.length;
        const time = n === 0 ? s.start : n === 1 ? s.end
          : (Number(m08.continuum[n - 2].time) + Number(m08.continuum[n - 1].time)) / 2;
        m08.continuum.push({ time: time.toFixed(3), freqs: "", mode: "full" });
        renderM08();
      } }, t("m08.addPoint")),
      h("button", { type: "button", class: "secondary", id: "m08-from-edit", disabled: !m08.points.length, onclick: () => {
        m08.continuum = [...m08.points].sort((a, b) => a.time - b.time)
          .map((p) => ({ time: p.time.toFixed(3), freqs: p.hz.toFixed(1), mode: "full" }));
        renderM08();
      } }, t("m08.fromEdit")),
      h("span", { id: "m08-count", class: bad ? "bad" : "muted", text }),
      h("button", { type: "button", class: "primary", id: "m08-generate", disabled: bad || !m08.source, onclick: generate },
        t("m08.generate"))));
}

function jobLine(job) {
  const state_ = job.view.state === "failed" ? t("m08.failed", { code: job.view.error_code ?? "" }) : t(`state.${job.view.state}`);
  return t("m08.state", { action: t(`m08.action.${job.action}`), state: state_ });
}

function renderResults() {
  const host = $("m08-results");
  if (!host) return;
  const items = m08.jobs.map((job) => h("li", { class: "m08-job", "data-state": job.view.state, "data-action": job.action },
    h("div", { text: `${job.name} · ${jobLine(job)}` }),
    h("ul", {}, job.rows.map((row) => h("li", { class: "m08-result", "data-state": job.view.state },
      h("button", { type: "button", class: "secondary", onclick: () => playResult(job, row.id) }, t("m08.play")),
      h("button", { type: "button", class: "secondary m08-export", onclick: () => exportResult(job, row.id) }, t("m08.export")),
      h("span", { text: ` ${row.name}` }))))));
  host.replaceChildren(h("legend", { text: t("m08.results") }),
    items.length ? h("ul", { id: "m08-result-list" }, items) : h("p", { class: "muted", text: t("m08.noResults") }),
    renderHistory());
}

function historyRow(result) {
  const busy = m08.busy;
  const actions = [];
  if (m08.renaming === result.id) {
    const input = h("input", { type: "text", class: "m08-rename-input", value: result.name, maxlength: 180,
      "aria-label": t("m08.newName") });
    actions.push(input,
      h("button", { type: "button", class: "primary m08-rename-ok", disabled: busy,
        onclick: () => manageResult("rename", result, input.value.trim()) }, t("m08.renameOk")),
      h("button", { type: "button", class: "secondary", disabled: busy,
        onclick: () => { m08.renaming = null; renderResults(); } }, t("m08.cancel")));
  } else {
    actions.push(h("span", { class: "m08-history-name", text: result.name }),
      result.saved ? h("span", { class: "muted", text: ` ${t("m08.savedMark")}` }) : null);
  }
  return h("li", { class: "m08-history-row", "data-id": result.id, "data-name": result.name },
    h("button", { type: "button", class: "secondary", onclick: () => playManaged(result) }, t("m08.play")),
    h("button", { type: "button", class: "secondary m08-export",
      onclick: () => exportResult({ id: result.job_id }, result.id) }, t("m08.export")),
    h("button", { type: "button", class: "secondary m08-save", disabled: busy,
      onclick: () => manageResult("save", result) }, t("m08.saveCopy")),
    h("button", { type: "button", class: "secondary m08-rename", disabled: busy,
      onclick: () => { m08.renaming = result.id; renderResults(); } }, t("m08.rename")),
    h("button", { type: "button", class: "secondary m08-remove", disabled: busy,
      onclick: () => manageResult("remove", result) }, t("m08.remove")),
    ...actions.filter(Boolean));
}

function renderHistory() {
  const rows = m08.history.map(historyRow);
  return h("div", { id: "m08-history" },
    h("h4", { text: t("m08.history") }),
    h("button", { type: "button", class: "secondary", id: "m08-history-refresh", disabled: !m08.source,
      onclick: loadHistory }, t("m08.refresh")),
    rows.length ? h("ul", { id: "m08-history-list" }, rows) : h("p", { class: "muted", text: t("m08.noHistory") }));
}

export function renderM08() {
  const section = $("view-pitch");
  if (!section) return;
  const canvas = h("canvas", { id: "m08-plane", style: "width: 100%; display: block; cursor: crosshair" });
  section.replaceChildren(
    renderSource(),
    h("fieldset", { id: "m08-edit" }, h("legend", { text: t("m08.edit") }),
      h("p", { class: "muted", text: t("m08.hint") }), canvas,
      h("p", { id: "m08-status", class: "muted", text: statusText() }),
      h("div", { class: "toolbar", id: "m08-controls" }), renderImport()),
    renderTransform(),
    renderContinuum(),
    h("fieldset", { id: "m08-results" }));
  attachPlaneInput(canvas);
  renderControls();
  renderResults();
  draw();
}

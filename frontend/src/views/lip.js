// The lip video analysis view (module M05): a phonetician picks a video
// from a granted folder, sets the smoothing and offset, watches the video
// upload and the analysis run, and reads the lip measures on the frame
// clock against the audio envelope: the lip contour of a chosen frame, the
// fifteen measure tracks with gaps where no face was found, the suggested
// lip-audio offset as a shifted ghost of the opening curve, and the first
// rows of the table. The contour is drawn over the decoded picture of its
// frame: the bridge converts the stored video into a playback file whose
// clock is the source's, and the view seeks it to each frame's time. Earlier
// analyses are listed by their video's name and open the same way.
//
// The recording panel records a speaker in the page itself: the camera and
// microphone are asked for only after the desktop armed its capture gate,
// the preview shows the camera, and MediaRecorder keeps the take in memory.
// "Inspect waveform" streams the take to the bridge, which only reads its
// sound; "Save recording…" streams it with its capture record into a new
// folder of a granted output folder, where the bridge makes the recording
// bundle (MP4, WAV, timing); "Analyse recording" sends that saved MP4 back to
// the service as a lip input and runs the analysis as for a chosen video.
//
// The replay reads every frame row of the result in pages from the bridge
// and draws the landmarks and the lip outline over the picture at each
// frame's time; arrow keys step frames and the frame cursor is shared with
// the measure plots (a click there jumps to that time). An offset slider
// shows the opening curve shifted by it (aligned) beside the unaligned one.
// "Save results…" copies the verified result with that offset applied into
// a chosen folder; "Render animation" writes an MP4 or GIF there, with its
// elapsed time and a cancel button.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { configProblem, contour, envelope, INNER_LIP, LIP_ANIMATIONS, LIP_KEYS, LIP_QUALITIES, LIP_VIDEO, lipConfig, lipFailureKey, lipRequest, OUTER_LIP,
  segments, STAND_IN_BACKEND, track, uploadVideo, wavMono } from "../lib/lip.js";
import { bytesToBase64 } from "../lib/phonology.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showError } from "./dom.js";
import { $, catalogue, state, t } from "./state.js";
import { describeFailure } from "../lib/errors.js";

const SVG_NS = "http://www.w3.org/2000/svg";
const TRACK_HEIGHT = 46;
const LABEL_WIDTH = 120;
const TABLE_ROWS = 12;

export const lip = {
  folder: null,
  videos: [],
  video: "",
  settings: { filter: true, cutoff: 15, offset: 0, animation: "none", quality: "standard" },
  busy: null, // {phase: "upload"|"queued"|"analysing", percent, frames}
  failure: null,
  result: null, // {job, preview, manifest, envelope}
  frame: 0,
  // The decoded picture: {state: "loading"|"ready"|"failed", job, url, origin, error}
  playback: null,
  videoEl: null,
  history: null, // [{id, name}] once listed
  replay: null, // {job, rows, complete} as its pages arrive
  align: 0, // the offset of the aligned curve, seconds
  save: { video: false, animation: false, state: null, text: "" },
  render: { format: "mp4", quality: "standard", id: null, started: 0, state: null, text: "" },
  // The page's own recording: {stream, recorder, chunks, take (Blob), started,
  // state: null|"asking"|"preview"|"recording"|"recorded"|"busy", waveform,
  // token (of the saved bundle), text, failed}
  rec: { stream: null, recorder: null, chunks: [], take: null, started: 0, state: null, waveform: null,
    token: null, text: "", failed: false },
  previewEl: null,
  // A native capture: {state: "running"|"stopping"|null, id, folder, text, failed}
  native: { state: null, id: null, folder: "", text: "", failed: false },
  // Legacy lip files of a chosen folder: {folder, files: [{id, name}], text, failed}
  legacy: null,
};

const LEGACY_LIP = /\.pkl$/iu;
const LIP_COMPANION = /_timestamps\.pkl$/iu;

// The bridge takes blocks of at most this many bytes.
const SAVE_BLOCK = 262144;
// A take longer than the bridge's budget is stopped.
const TAKE_MAX_BYTES = 128000000;
const TAKE_NAME = "lip-recording.webm";

// A few pages past this many rows are not read (the plots stay on the preview).
const REPLAY_MAX_ROWS = 54000;
const REPLAY_PAGE = 90;
// The bridge ends a render after 620 s.
const RENDER_TIMEOUT_MS = 660000;

// The bridge ends a playback conversion after 620 s.
const PLAYBACK_TIMEOUT_MS = 660000;
// A little past a frame's start, so that a seek lands inside the frame.
const SEEK_INSIDE_S = 0.002;

function rerender() { if (state.view === "lip") renderLip(); }

// ---------------------------------------------------------------- actions

async function chooseFolder() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    lip.folder = grant;
    const entries = await state.client.task({ op: "file_list", id: grant.id });
    lip.videos = entries.filter((e) => LIP_VIDEO.test(e.name));
    lip.video = lip.videos.length ? lip.videos[0].id : "";
  } catch (e) {
    showError(e, { op: "choose" });
  }
  rerender();
}

async function frameEvents(view, seen) {
  try {
    const events = await state.client.task({ op: "m05_events", id: view.id, after: seen.after }, { priority: PRIORITY.poll });
    for (const e of events.events || []) {
      seen.after = Math.max(seen.after, e.sequence);
      const m = /^m05_frames_(\d+)$/u.exec(e.code || "");
      if (m) seen.frames = Number(m[1]);
    }
  } catch { /* the count is a courtesy */ }
}

async function analyse() {
  const config = lipConfig(lip.settings);
  if (configProblem(config) || !lip.video) return;
  lip.failure = null;
  lip.busy = { phase: "upload", percent: 0 };
  rerender();
  try {
    const task = (envelope) => state.client.task(envelope);
    const video = await uploadVideo(task, lip.video, (sent, size) => {
      lip.busy = { phase: "upload", percent: Math.floor((100 * sent) / Math.max(1, size)) };
      rerender();
    });
    await runAnalysis(video, config);
  } catch (e) {
    showError(e, { op: "m05" });
  } finally {
    lip.busy = null;
    rerender();
  }
}

// Creates the lip job of an uploaded video, follows it and shows its result.
async function runAnalysis(video, config) {
  let view = await state.client.task({ op: "m05_create", body: lipRequest(newKey("m05"), video, config) });
  const pacer = new PollPacer({ fastMs: 200 });
  const seen = { after: 0, frames: 0 };
  let wait = 0;
  while (ACTIVE_STATES.has(view.state)) {
    lip.busy = view.state === "queued" ? { phase: "queued" } : { phase: "analysing", frames: seen.frames };
    rerender();
    await new Promise((resolve) => setTimeout(resolve, wait));
    let changed = false, failed = false;
    try {
      const next = await state.client.task({ op: "job", id: view.id }, { priority: PRIORITY.poll });
      changed = next.state !== view.state;
      view = next;
    } catch {
      failed = true;
    }
    await frameEvents(view, seen);
    wait = pacer.next({ changed, failed });
  }
  if (view.state !== "succeeded") {
    lip.failure = view.error_code || view.state;
    return;
  }
  await showResult(view);
  clearBanner();
}

async function showResult(view) {
  lip.result = await readResult(view);
  lip.frame = 0;
  const m = lip.result.manifest;
  lip.align = m.offset_suggestion && m.offset_suggestion.available ? m.offset_suggestion.offset_seconds : 0;
  lip.save = { ...lip.save, state: null, text: "" };
  lip.render = { ...lip.render, id: null, state: null, text: "" };
  rerender();
  loadPlayback(view.id);
  loadReplay(view.id);
  listHistory();
}

// ---------------------------------------------------------------- recording

function recState(patch) {
  lip.rec = { ...lip.rec, ...patch };
  rerender();
}

function recFailed(e, op) {
  recState({ state: lip.rec.take ? "recorded" : lip.rec.stream ? "preview" : null, failed: true,
    text: describeFailure(e, catalogue, state.locale, { op }) });
}

// The camera preview: the desktop's gate is armed first, so the page's own
// request is the one it asks the user about.
async function startCamera() {
  if (lip.rec.stream) return;
  recState({ state: "asking", text: "", failed: false });
  try {
    await state.client.invoke("m05_media", { purpose: "capture" });
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 }, audio: { channelCount: 1 } });
    if (!lip.previewEl) {
      lip.previewEl = h("video", { id: "m05-camera", class: "m05-camera", muted: true, autoplay: true, playsinline: true });
      lip.previewEl.muted = true;
    }
    lip.previewEl.srcObject = stream;
    recState({ stream, state: "preview" });
  } catch (e) {
    recFailed(e.name === "NotAllowedError" ? new Error(t("lip.cameraRefused")) : e, "m05_media");
  }
}

function stopCamera() {
  const r = lip.rec;
  if (r.recorder && r.recorder.state !== "inactive") r.recorder.stop();
  if (r.stream) for (const track of r.stream.getTracks()) track.stop();
  if (lip.previewEl) lip.previewEl.srcObject = null;
  recState({ stream: null, recorder: null, state: r.take ? "recorded" : null });
}

function startRecording() {
  const r = lip.rec;
  if (!r.stream || r.state === "recording") return;
  const types = ["video/webm;codecs=vp8,opus", "video/webm"];
  const mimeType = types.find((m) => globalThis.MediaRecorder && MediaRecorder.isTypeSupported(m)) || "";
  const recorder = new MediaRecorder(r.stream, mimeType ? { mimeType } : {});
  const chunks = [];
  let bytes = 0;
  recorder.ondataavailable = (ev) => {
    if (!ev.data || !ev.data.size) return;
    chunks.push(ev.data);
    bytes += ev.data.size;
    if (bytes > TAKE_MAX_BYTES && recorder.state === "recording") recorder.stop();
  };
  recorder.onstop = () => {
    const take = new Blob(chunks, { type: "video/webm" });
    recState({ recorder: null, chunks: [], take, state: "recorded",
      text: t("lip.recorded", { seconds: ((Date.now() - lip.rec.started) / 1000).toFixed(1), size: (take.size / 1e6).toFixed(2) }),
      failed: false });
  };
  recorder.start(250);
  recState({ recorder, chunks, take: null, waveform: null, token: null, started: Date.now(), state: "recording", text: "", failed: false });
}

function stopRecording() {
  const r = lip.rec.recorder;
  if (r && r.state !== "inactive") r.stop();
}

// Streams bytes into an open write session of the bridge, block by block.
async function streamInto(id, bytes) {
  for (let at = 0; at < bytes.length; at += SAVE_BLOCK) {
    await state.client.task({ op: "m05_save_block", id, offset: at, base64: bytesToBase64(bytes.subarray(at, at + SAVE_BLOCK)) });
  }
}

// The take's sound, read by the bridge from a private copy that it removes.
async function inspectTake() {
  const take = lip.rec.take;
  if (!take) return;
  recState({ state: "busy", text: t("lip.inspecting"), failed: false });
  let id = null;
  try {
    const bytes = new Uint8Array(await take.arrayBuffer());
    id = (await state.client.task({ op: "m05_inspect_begin", size: bytes.length })).id;
    await streamInto(id, bytes);
    const done = await state.client.task({ op: "m05_save_finish", id }, { timeoutMs: RENDER_TIMEOUT_MS });
    id = null;
    const w = done.inspection.waveform;
    recState({ state: "recorded", waveform: w, text: t("lip.inspected", { seconds: Number(w.duration).toFixed(2), rate: w.sampleRate }) });
  } catch (e) {
    if (id) try { await state.client.task({ op: "m05_save_abort", id }); } catch { /* the bridge ends it with the window */ }
    recFailed(e, "m05_inspect_begin");
  }
}

// The capture record beside a take recorded without a live tracker: the
// bundle keeps the video and the sound, the lips are measured afterwards.
function captureRecord() {
  return { save_options: { video: true, animation: false }, settings: { mode: "record_then_analyze" },
    lip_manual_offset: 0, frames: [], clock_mapping: { candidate_time_base: "recording_start_estimate" } };
}

async function saveTake() {
  const take = lip.rec.take;
  if (!take) return;
  let ids = null;
  try {
    const grant = await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    recState({ state: "busy", text: t("lip.savingRecording"), failed: false });
    const bytes = new Uint8Array(await take.arrayBuffer());
    const record = new TextEncoder().encode(JSON.stringify(captureRecord()));
    const begun = await state.client.task({ op: "m05_save_begin", directory: grant.id, name: TAKE_NAME, size: bytes.length,
      recording: true, metadata_size: record.length });
    ids = [begun.id, begun.metadata_id];
    await streamInto(begun.id, bytes);
    await streamInto(begun.metadata_id, record);
    await state.client.task({ op: "m05_save_finish", id: begun.metadata_id });
    const saved = await state.client.task({ op: "m05_save_finish", id: begun.id }, { timeoutMs: RENDER_TIMEOUT_MS });
    ids = null;
    const bundle = saved.recording || {};
    recState({ state: "recorded", token: bundle.token || null, failed: false,
      text: t("lip.savedRecording", { name: `M05-recording-${begun.id.slice(0, 8)}`, frames: bundle.video_frames ?? 0 }) });
  } catch (e) {
    if (ids) for (const id of ids) try { await state.client.task({ op: "m05_save_abort", id }); } catch { /* gone already */ }
    recFailed(e, "m05_save_begin");
  }
}

// The saved MP4 goes back to the service as a new input and is analysed
// with the view's settings.
async function analyseTake() {
  const token = lip.rec.token;
  const config = lipConfig(lip.settings);
  if (!token || configProblem(config)) return;
  lip.failure = null;
  lip.busy = { phase: "upload", percent: 0 };
  rerender();
  try {
    const input = await state.client.task({ op: "m05_recording_input", token }, { timeoutMs: RENDER_TIMEOUT_MS });
    await runAnalysis(input, config);
  } catch (e) {
    showError(e, { op: "m05_recording_input" });
  } finally {
    lip.busy = null;
    rerender();
  }
}

// Native capture records the camera and microphone in a child of the
// desktop's own into a new folder of a granted output folder, until stopped.
const NATIVE_MAX_SECONDS = 1800;

async function startNative() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    const begun = await state.client.task({ op: "m05_native_capture_start", directory: grant.id, seconds: NATIVE_MAX_SECONDS });
    lip.native = { state: "running", id: begun.id, folder: begun.folder, text: t("lip.nativeRunning", { name: begun.folder }), failed: false };
  } catch (e) {
    lip.native = { state: null, id: null, folder: "", failed: true,
      text: describeFailure(e, catalogue, state.locale, { op: "m05_native_capture_start" }) };
  }
  rerender();
}

async function stopNative() {
  const { id, folder } = lip.native;
  if (!id) return;
  lip.native = { ...lip.native, state: "stopping" };
  rerender();
  try {
    const done = await state.client.task({ op: "m05_native_capture_stop", id }, { timeoutMs: RENDER_TIMEOUT_MS });
    const r = done.record;
    lip.native = { state: null, id: null, folder, failed: !r.complete,
      text: t(r.complete ? "lip.nativeSaved" : "lip.nativeIncomplete",
        { name: done.folder, frames: r.stats ? r.stats.video_encoded : 0, seconds: (Number(done.audio_seconds) || 0).toFixed(2) }) };
  } catch (e) {
    lip.native = { state: null, id: null, folder, failed: true,
      text: describeFailure(e, catalogue, state.locale, { op: "m05_native_capture_stop" }) };
  }
  rerender();
}

function waveformView(w) {
  const width = 640, height = 90;
  const times = w.times || [], values = w.values || [];
  const span = Number(w.duration) || (times.length ? times[times.length - 1] : 1) || 1;
  const peak = Math.max(1e-9, ...values.map((v) => Math.abs(v)));
  const pts = times.map((tt, i) => `${((tt / span) * width).toFixed(1)},${(height / 2 - (values[i] / peak) * (height / 2 - 2)).toFixed(1)}`);
  const root = svg("svg", { id: "m05-waveform", class: "m05-waveform", width, height, viewBox: `0 0 ${width} ${height}`,
    "data-points": times.length });
  root.append(svg("line", { x1: 0, x2: width, y1: height / 2, y2: height / 2, class: "m05-zero" }));
  root.append(svg("polyline", { points: pts.join(" "), class: "m05-wave" }));
  return root;
}

function recordingView() {
  const r = lip.rec, client = Boolean(state.client);
  const busy = r.state === "busy" || r.state === "asking", recording = r.state === "recording";
  const parts = [h("h3", {}, t("lip.recordingPanel"))];
  parts.push(h("div", { class: "toolbar m05-recorder" },
    r.stream
      ? h("button", { class: "secondary", type: "button", id: "m05-camera-stop", disabled: recording || busy, onclick: stopCamera }, t("lip.cameraOff"))
      : h("button", { class: "secondary", type: "button", id: "m05-camera-start", disabled: busy || !client, onclick: startCamera }, t("lip.cameraOn")),
    h("button", { class: "primary", type: "button", id: "m05-record", disabled: !r.stream || recording || busy, onclick: startRecording }, t("lip.record")),
    h("button", { class: "secondary", type: "button", id: "m05-record-stop", disabled: !recording, onclick: stopRecording }, t("lip.stop")),
    h("button", { class: "secondary", type: "button", id: "m05-inspect", disabled: !r.take || recording || busy, onclick: inspectTake }, t("lip.inspect")),
    h("button", { class: "secondary", type: "button", id: "m05-save-recording", disabled: !r.take || recording || busy, onclick: saveTake }, t("lip.saveRecording")),
    h("button", { class: "primary", type: "button", id: "m05-analyse-recording", disabled: !r.token || busy || Boolean(lip.busy),
      onclick: analyseTake }, t("lip.analyseRecording"))));
  const native = lip.native;
  parts.push(h("div", { class: "toolbar" },
    native.state
      ? h("button", { class: "secondary", type: "button", id: "m05-native-stop", disabled: native.state === "stopping",
        onclick: stopNative }, t("lip.nativeStop"))
      : h("button", { class: "secondary", type: "button", id: "m05-native-start", disabled: !client, onclick: startNative },
        t("lip.nativeStart")),
    native.text ? h("span", { id: "m05-native-state", class: native.failed ? "err" : "hint" }, native.text) : null));
  if (recording) parts.push(h("p", { id: "m05-recording", class: "hint" }, t("lip.recording")));
  if (r.text) parts.push(h("p", { id: "m05-record-state", class: r.failed ? "err" : "hint" }, r.text));
  if (r.stream && lip.previewEl) parts.push(lip.previewEl);
  if (r.waveform) parts.push(waveformView(r.waveform));
  return h("section", { class: "m05-recording-panel", id: "m05-recording-panel" }, parts);
}

// ---------------------------------------------------------------- legacy lip files

// A folder's legacy lip files (not their "_timestamps" companions).
async function chooseLegacy() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    const entries = await state.client.task({ op: "file_list", id: grant.id });
    const files = entries.filter((e) => LEGACY_LIP.test(e.name) && !LIP_COMPANION.test(e.name));
    lip.legacy = { folder: grant, files, text: files.length ? "" : t("lip.noLegacy"), failed: false };
  } catch (e) {
    showError(e, { op: "choose" });
  }
  rerender();
}

// The bridge has the service convert it in a bounded child and writes
// "<stem>.lip.json" beside it, never over an existing file.
async function convertLegacy(file) {
  try {
    const made = await state.client.task({ op: "convert_lip", id: file.id });
    lip.legacy = { ...lip.legacy, failed: false,
      text: t(made.companion_found ? "lip.convertedWithStart" : "lip.converted", { name: made.name }) };
  } catch (e) {
    lip.legacy = { ...lip.legacy, failed: true, text: describeFailure(e, catalogue, state.locale, { op: "convert_lip" }) };
  }
  rerender();
}

function legacyView() {
  const l = lip.legacy;
  const parts = [h("div", { class: "toolbar" },
    h("button", { class: "secondary", type: "button", id: "m05-legacy", disabled: !state.client, onclick: chooseLegacy }, t("lip.convertLegacy")))];
  if (l) {
    if (l.files.length) {
      parts.push(h("ul", { id: "m05-legacy-files", class: "m05-history-list" }, l.files.map((f) =>
        h("li", {}, h("span", {}, f.name), " ", h("button", { class: "secondary", type: "button", "data-convert": f.name,
          onclick: () => convertLegacy(f) }, t("lip.convert"))))));
    }
    if (l.text) parts.push(h("p", { id: "m05-legacy-state", class: l.failed ? "err" : "ok" }, l.text));
  }
  return h("section", { id: "m05-legacy-panel" }, parts);
}

// Every frame row of a finished job, page by page from the bridge.
async function loadReplay(jobId) {
  lip.replay = { job: jobId, rows: [], complete: false };
  try {
    for (let start = 0; start < REPLAY_MAX_ROWS; start += REPLAY_PAGE) {
      const page = await state.client.task({ op: "m05_replay", job: jobId, start }, { priority: PRIORITY.background });
      if (!lip.replay || lip.replay.job !== jobId) return;
      lip.replay.rows.push(...page.rows);
      rerender();
      if (page.complete || page.rows.length < REPLAY_PAGE) {
        lip.replay.complete = true;
        break;
      }
    }
  } catch (e) {
    if (lip.replay && lip.replay.job === jobId) lip.replay.error = e.message || String(e);
  }
  rerender();
}

// The rows the replay shows: the full record once read, else the preview's.
function replayRows(preview) {
  const r = lip.replay;
  return r && r.complete && r.rows.length ? r.rows : preview.rows || [];
}

function stepFrame(delta, count) {
  lip.frame = Math.max(0, Math.min(count - 1, lip.frame + delta));
  rerender();
  const wrap = $("m05-replay");
  if (wrap) wrap.focus();
}

function frameKeys(ev, count) {
  const steps = { ArrowLeft: -1, ArrowRight: 1, PageUp: -10, PageDown: 10, Home: -Infinity, End: Infinity };
  if (!(ev.key in steps)) return;
  ev.preventDefault();
  const d = steps[ev.key];
  stepFrame(Number.isFinite(d) ? d : d < 0 ? -lip.frame : count, count);
}

async function saveResults() {
  const job = lip.result && lip.result.job;
  if (!job) return;
  try {
    const grant = await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    lip.save = { ...lip.save, state: "busy", text: "" };
    rerender();
    const options = { video: lip.save.video, animation: lip.save.animation, quality: lip.render.quality };
    const saved = await state.client.task({ op: "m05_save", job: job.id, directory: grant.id, offset: lip.align,
      action: "apply", options }, { timeoutMs: RENDER_TIMEOUT_MS });
    lip.save = { ...lip.save, state: "done", text: t("lip.saved", { name: saved.directory }) };
  } catch (e) {
    lip.save = { ...lip.save, state: "failed", text: describeFailure(e, catalogue, state.locale, { op: "m05_save" }) };
  }
  rerender();
}

// A random (version 4) UUID naming one render for its cancellation.
function exportId() {
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

async function renderAnimation() {
  const job = lip.result && lip.result.job;
  if (!job) return;
  try {
    const grant = await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    const id = exportId();
    lip.render = { ...lip.render, id, started: Date.now(), state: "busy", text: "" };
    rerender();
    const ticker = setInterval(() => { if (lip.render.id === id) rerender(); }, 500);
    try {
      const done = await state.client.task({ op: "m05_export_animation", job: job.id, directory: grant.id, offset: lip.align,
        format: lip.render.format, quality: lip.render.quality, export_id: id }, { timeoutMs: RENDER_TIMEOUT_MS });
      lip.render = { ...lip.render, id: null, state: "done", text: t("lip.rendered", { name: done.file }) };
    } finally {
      clearInterval(ticker);
    }
  } catch (e) {
    lip.render = { ...lip.render, id: null, state: "failed",
      text: describeFailure(e, catalogue, state.locale, { op: "m05_export_animation" }) };
  }
  rerender();
}

// Asked again while the render has not yet registered its id at the bridge.
async function cancelRender() {
  const id = lip.render.id;
  try {
    while (id && lip.render.id === id) {
      if ((await state.client.task({ op: "m05_cancel_export", export_id: id })).cancelled) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  } catch (e) {
    showError(e, { op: "m05_cancel_export" });
  }
}

// The playback file of a finished job, read in blocks into a local object
// URL; the bridge's copy is released at once.
async function loadPlayback(jobId) {
  if (lip.playback && lip.playback.url) URL.revokeObjectURL(lip.playback.url);
  lip.playback = { state: "loading", job: jobId };
  lip.videoEl = null;
  rerender();
  let token = null;
  try {
    // The conversion runs in a bounded child for up to 620 s; the page's own
    // actions go first.
    const info = await state.client.task({ op: "m05_playback_info", job: jobId },
      { priority: PRIORITY.background, timeoutMs: PLAYBACK_TIMEOUT_MS });
    token = info.token;
    const parts = [];
    for (let offset = 0; offset < info.size_bytes;) {
      const block = base64ToBytes((await state.client.task({ op: "m05_playback_block", token, offset },
        { priority: PRIORITY.background })).base64);
      if (!block.length) throw new Error("m05_playback_short");
      parts.push(block);
      offset += block.length;
    }
    if (!lip.playback || lip.playback.job !== jobId) return;
    const url = URL.createObjectURL(new Blob(parts, { type: "video/webm" }));
    lip.playback = { state: "ready", job: jobId, url, origin: info.origin_s };
  } catch (e) {
    // The bridge's refusal in the page's language (its catalogue row), never its raw text.
    if (lip.playback && lip.playback.job === jobId) {
      lip.playback = { state: "failed", job: jobId, error: describeFailure(e, catalogue, state.locale, { op: "m05_playback_info" }) };
    }
  } finally {
    if (token) state.client.task({ op: "m05_playback_release", token }).catch(() => {});
  }
  rerender();
}

async function listHistory() {
  try {
    lip.history = await state.client.task({ op: "m05_history" });
  } catch (e) {
    showError(e, { op: "m05_history" });
  }
  rerender();
}

async function openEarlier(jobId) {
  lip.failure = null;
  try {
    const view = await state.client.task({ op: "job", id: jobId });
    await showResult(view);
  } catch (e) {
    showError(e, { op: "m05" });
  }
}

async function readResult(view) {
  const files = new Map((view.result_manifest.files || []).map((f) => [f.name, f]));
  const read = async (name) => base64ToBytes((await state.client.task({ op: "result", job: view.id, id: files.get(name).id })).base64);
  const text = async (name) => JSON.parse(new TextDecoder().decode(await read(name)));
  const preview = await text("preview.json");
  const manifest = await text("manifest.json");
  let audio = null;
  if (files.has("audio_recording.wav")) {
    const { samples, rate } = wavMono(await read("audio_recording.wav"));
    audio = envelope(samples, rate, 0.01, 0);
  }
  return { job: view, preview, manifest, envelope: audio };
}

// ---------------------------------------------------------------- drawing

function svg(tag, attrs = {}, text = null) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== null) el.textContent = text;
  return el;
}

function polyline(points, x, y, cls) {
  return svg("polyline", { points: points.map(([a, b]) => `${x(a).toFixed(1)},${y(b).toFixed(1)}`).join(" "), class: cls });
}

// The playback picture at a row: the row's time on the frame clock, moved
// to the playback file's clock (the analysis anchor against its origin).
function pictureAt(row, anchor, shownWidth, shownHeight) {
  const p = lip.playback;
  if (!p || p.state !== "ready") return null;
  if (!lip.videoEl || lip.videoEl.dataset.src !== p.url) {
    const video = document.createElement("video");
    video.id = "m05-playback-video";
    video.className = "m05-video";
    video.muted = true;
    video.preload = "auto";
    video.dataset.src = p.url;
    video.src = p.url;
    video.addEventListener("seeked", () => { video.dataset.seeked = video.dataset.target || ""; });
    lip.videoEl = video;
  }
  const video = lip.videoEl;
  video.width = shownWidth;
  video.height = shownHeight;
  const target = Math.max(0, row.time_s + anchor - p.origin + SEEK_INSIDE_S);
  if (video.dataset.target !== String(target)) {
    video.dataset.target = String(target);
    video.dataset.seeked = "";
    video.currentTime = target;
  }
  return video;
}

function frameView(row, width, height, anchor) {
  const scale = Math.min(1, 360 / Math.max(1, width));
  const shownWidth = Math.round(width * scale), shownHeight = Math.round(height * scale);
  const root = svg("svg", { id: "m05-frame", width: shownWidth, height: shownHeight,
    viewBox: `0 0 ${width} ${height}`, class: "m05-frame" });
  const picture = pictureAt(row, anchor, shownWidth, shownHeight);
  if (picture) {
    root.classList.add("m05-frame-over");
  } else {
    root.append(svg("rect", { x: 0, y: 0, width, height, class: "m05-frame-back" }));
  }
  const framed = (content) => (picture
    ? h("div", { class: "m05-picture", style: `width:${shownWidth}px;height:${shownHeight}px` }, picture, content)
    : content);
  if (!row.detected || !row.points) {
    root.append(svg("text", { x: width / 2, y: height / 2, "text-anchor": "middle", class: "m05-noface" }, t("lip.noFace")));
    return framed(root);
  }
  const marks = svg("g", { class: "m05-landmarks" });
  const usable = row.points.filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]));
  const normalised = usable.every((p) => Math.abs(p[0]) <= 1.5 && Math.abs(p[1]) <= 1.5);
  for (const p of usable) {
    {
      const [px, py] = normalised ? [p[0] * width, p[1] * height] : [p[0], p[1]];
      marks.append(svg("circle", { cx: px.toFixed(1), cy: py.toFixed(1), r: Math.max(1, width / 400), class: "m05-landmark" }));
    }
  }
  root.append(marks);
  for (const [indices, cls] of [[OUTER_LIP, "m05-outer"], [INNER_LIP, "m05-inner"]]) {
    const pts = contour(row.points, indices, width, height);
    root.append(svg("polygon", { points: pts.map(([a, b]) => `${a.toFixed(1)},${b.toFixed(1)}`).join(" "), class: cls }));
  }
  return framed(root);
}

function playbackNote() {
  const p = lip.playback;
  if (!p || p.state === "ready") return null;
  if (p.state === "loading") return h("p", { id: "m05-playback", class: "hint" }, t("lip.playbackLoading"));
  return h("p", { id: "m05-playback", class: "err" }, t("lip.playbackFailed", { error: p.error }));
}

function historyView() {
  const list = lip.history;
  return h("div", { class: "m05-history", id: "m05-history" },
    h("h3", {}, t("lip.history")),
    h("button", { class: "secondary", type: "button", id: "m05-history-load", disabled: !state.client, onclick: listHistory },
      t("lip.historyLoad")),
    list === null ? null : list.length === 0 ? h("p", { class: "hint" }, t("lip.historyEmpty"))
      : h("ul", { class: "m05-history-list" }, ...list.map((item) => h("li", { "data-job": item.id },
        h("span", {}, item.name), " ",
        h("button", { class: "secondary", type: "button", disabled: Boolean(lip.busy),
          "data-open": item.id, onclick: () => openEarlier(item.id) }, t("lip.historyOpen"))))));
}

function tracksView(rows, audio, shift, plotWidth, cursor, onPick) {
  const t0 = Math.min(rows[0].time_s, audio && audio.length ? audio[0][0] : Infinity);
  const t1 = Math.max(rows[rows.length - 1].time_s, audio && audio.length ? audio[audio.length - 1][0] : -Infinity);
  const span = t1 - t0 || 1;
  const x = (tt) => LABEL_WIDTH + ((tt - t0) / span) * (plotWidth - LABEL_WIDTH - 8);
  const lanes = LIP_KEYS.length + 1;
  const root = svg("svg", { id: "m05-tracks", width: plotWidth, height: lanes * TRACK_HEIGHT + 20, class: "m05-tracks" });
  const lane = (i, label, series, extra = []) => {
    const top = i * TRACK_HEIGHT;
    const values = series.flat().map((p) => p[1]).concat(extra.flat().map((p) => p[1])).filter((v) => v !== null);
    const lo = Math.min(...values), hi = Math.max(...values);
    const y = (v) => top + TRACK_HEIGHT - 5 - ((v - lo) / (hi - lo || 1)) * (TRACK_HEIGHT - 10);
    const g = svg("g", { "data-track": label });
    g.append(svg("rect", { x: LABEL_WIDTH, y: top + 1, width: plotWidth - LABEL_WIDTH - 8, height: TRACK_HEIGHT - 2, class: "m05-lane" }));
    g.append(svg("text", { x: 4, y: top + TRACK_HEIGHT / 2 + 4, class: "m05-label" }, label));
    for (const run of series) g.append(polyline(run, x, y, run.length === 1 ? "m05-curve m05-dot" : "m05-curve"));
    for (const run of extra) g.append(polyline(run, x, y, "m05-ghost"));
    return g;
  };
  if (audio && audio.length) root.append(lane(0, t("lip.envelope"), [audio]));
  LIP_KEYS.forEach((key, i) => {
    // The shifted opening, kept within the plotted span.
    const ghost = key === "open" && shift
      ? segments(track(rows, key, shift).filter(([tt]) => tt >= t0 && tt <= t1)) : [];
    root.append(lane(i + 1, key, segments(track(rows, key)), ghost));
  });
  // The frame clock's zero: sample 0 of the exported audio.
  root.append(svg("line", { x1: x(0), x2: x(0), y1: 0, y2: lanes * TRACK_HEIGHT, class: "m05-zero" }));
  // The replay's frame, shared with the picture.
  if (Number.isFinite(cursor)) {
    root.append(svg("line", { id: "m05-cursor", x1: x(cursor), x2: x(cursor), y1: 0, y2: lanes * TRACK_HEIGHT,
      class: "m05-cursor", "data-time": cursor }));
  }
  root.addEventListener("click", (ev) => {
    const box = root.getBoundingClientRect();
    const px = ev.clientX - box.left;
    if (px < LABEL_WIDTH) return;
    onPick(t0 + ((px - LABEL_WIDTH) / (plotWidth - LABEL_WIDTH - 8)) * span);
  });
  for (let tick = Math.ceil(t0 * 2) / 2; tick <= t1; tick += 0.5) {
    root.append(svg("text", { x: x(tick), y: lanes * TRACK_HEIGHT + 14, "text-anchor": "middle", class: "m05-tick" }, tick.toFixed(1)));
  }
  return root;
}

function tableView(rows, total) {
  const shown = rows.slice(0, TABLE_ROWS);
  const number = (v) => (Number.isFinite(v) ? v.toFixed(3) : "");
  return h("div", { class: "m05-table-wrap" },
    h("p", { class: "hint" }, t("lip.table", { count: shown.length, total })),
    h("table", { id: "m05-table", class: "m05-table" },
      h("thead", {}, h("tr", {}, h("th", {}, "#"), h("th", {}, t("lip.time")), h("th", {}, t("lip.detected")),
        ...LIP_KEYS.map((k) => h("th", {}, k)))),
      h("tbody", {}, ...shown.map((r) => h("tr", {}, h("td", {}, String(r.index)), h("td", {}, number(r.time_s)),
        h("td", {}, r.detected ? "✓" : "–"),
        ...LIP_KEYS.map((k) => h("td", {}, r.detected && r.metrics ? number(r.metrics[k]) : "")))))));
}

function busyText() {
  const b = lip.busy;
  if (!b) return "";
  if (b.phase === "upload") return t("lip.uploading", { percent: b.percent });
  if (b.phase === "queued") return t("lip.queued");
  return t("lip.analysing", { frames: b.frames || 0 });
}

export function renderLip() {
  const root = $("view-lip");
  if (!root) return;
  const idle = !lip.busy && Boolean(state.client);
  const config = lipConfig(lip.settings);
  const problem = configProblem(config);
  const set = (key, parse) => (ev) => { lip.settings[key] = parse(ev.target); rerender(); };
  const parts = [
    h("div", { class: "toolbar" },
      h("button", { class: "secondary", type: "button", id: "m05-folder", disabled: !idle, onclick: chooseFolder }, t("lip.chooseFolder")),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.video")),
        h("select", { id: "m05-video", disabled: !lip.videos.length, onchange: (ev) => { lip.video = ev.target.value; } },
          lip.videos.map((v) => h("option", { value: v.id, selected: v.id === lip.video }, v.name))))),
    h("div", { class: "toolbar m05-settings" },
      h("label", { class: "m05-field" }, h("input", { id: "m05-filter", type: "checkbox", checked: lip.settings.filter,
        onchange: set("filter", (el) => el.checked) }), h("span", {}, t("lip.filter"))),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.cutoff")), h("input", { id: "m05-cutoff", type: "number",
        min: 1, max: 240, step: 0.5, value: lip.settings.cutoff, disabled: !lip.settings.filter, onchange: set("cutoff", (el) => Number(el.value)) })),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.offset")), h("input", { id: "m05-offset", type: "number",
        min: -2, max: 2, step: 0.005, value: lip.settings.offset, onchange: set("offset", (el) => Number(el.value)) })),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.animation")),
        h("select", { id: "m05-animation", onchange: set("animation", (el) => el.value) },
          LIP_ANIMATIONS.map((a) => h("option", { value: a, selected: a === lip.settings.animation }, t(`lip.animation.${a}`))))),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.quality")),
        h("select", { id: "m05-quality", disabled: lip.settings.animation === "none", onchange: set("quality", (el) => el.value) },
          LIP_QUALITIES.map((q) => h("option", { value: q, selected: q === lip.settings.quality }, t(`lip.quality.${q}`))))),
      h("button", { class: "primary", type: "button", id: "m05-analyse", disabled: !idle || !lip.video || Boolean(problem),
        onclick: analyse }, t("lip.analyse"))),
  ];
  if (lip.folder && !lip.videos.length) parts.push(h("p", { class: "hint", id: "m05-no-video" }, t("lip.noVideo")));
  if (problem) parts.push(h("p", { class: "err", id: "m05-problem" }, t(problem === "cutoff" ? "lip.badCutoff" : "lip.badOffset")));
  if (lip.busy) {
    parts.push(h("p", { id: "m05-busy", class: "hint" }, busyText()));
    if (lip.busy.phase === "upload") parts.push(h("progress", { id: "m05-upload", max: 100, value: lip.busy.percent }));
  }
  if (lip.failure) {
    parts.push(h("p", { id: "m05-failure", class: "err" },
      t("lip.failedWith", { reason: t(lipFailureKey(lip.failure)), code: lip.failure })));
  }
  const result = lip.result;
  if (result) {
    const { preview, manifest } = result;
    const rows = preview.rows || [];
    const backend = preview.backend || manifest.backend || "";
    if (STAND_IN_BACKEND.test(backend)) parts.push(h("p", { id: "m05-stand-in", class: "banner-note" }, t("lip.standIn", { backend })));
    parts.push(h("p", { id: "m05-summary", class: "hint" }, t("lip.summary",
      { frames: preview.full_frame_count, detected: manifest.validity ? manifest.validity.detected : 0 })));
    const drawnFile = (manifest.files || []).find((f) => /^lip-animation\./u.test(f.name || ""));
    const drawnListed = (result.job.result_manifest.files || []).find((f) => /^lip-animation\./u.test(f.name || ""));
    if (drawnFile || drawnListed) {
      const f = drawnListed || drawnFile;
      parts.push(h("p", { id: "m05-animation-file", class: "hint" },
        t("lip.animationFile", { name: f.name, size: ((f.size_bytes || f.bytes || 0) / 1e6).toFixed(2) })));
    }
    const suggestion = manifest.offset_suggestion && manifest.offset_suggestion.available ? manifest.offset_suggestion.offset_seconds : null;
    parts.push(h("p", { id: "m05-suggestion", class: suggestion === null ? "hint" : "ok" },
      suggestion === null ? t("lip.noSuggestion") : t("lip.suggested", { offset: suggestion.toFixed(3) })));
    const rivals = suggestion !== null && manifest.offset_suggestion.ambiguous ? manifest.offset_suggestion.rival_offsets_seconds || [] : [];
    if (rivals.length) {
      parts.push(h("p", { id: "m05-suggestion-ambiguous", class: "banner-note" },
        t("lip.suggestionAmbiguous", { offsets: rivals.map((v) => Number(v).toFixed(3)).join(", ") })));
    }
    const shown = replayRows(preview);
    if (shown.length) {
      lip.frame = Math.min(lip.frame, shown.length - 1);
      const row = shown[lip.frame];
      const anchor = manifest.timing && Number.isFinite(manifest.timing.anchor_s) ? manifest.timing.anchor_s : 0;
      const note = playbackNote();
      if (note) parts.push(note);
      const r = lip.replay;
      parts.push(h("h3", {}, t("lip.replay")));
      if (r && !r.complete) {
        parts.push(h("p", { id: "m05-replay-state", class: r.error ? "err" : "hint" }, r.error || t("lip.replayLoading", { rows: r.rows.length })));
      }
      parts.push(h("div", { class: "m05-frame-wrap", id: "m05-replay", tabindex: 0, "data-rows": shown.length,
        onkeydown: (ev) => frameKeys(ev, shown.length) },
        frameView(row, row.width || 640, row.height || 480, anchor),
        h("div", {},
          h("div", { class: "toolbar" },
            h("button", { class: "secondary", type: "button", id: "m05-prev", onclick: () => stepFrame(-1, shown.length) }, t("lip.previousFrame")),
            h("button", { class: "secondary", type: "button", id: "m05-next", onclick: () => stepFrame(1, shown.length) }, t("lip.nextFrame"))),
          h("input", { id: "m05-frame-slider", type: "range", min: 0, max: shown.length - 1, value: lip.frame,
            oninput: (ev) => { lip.frame = Number(ev.target.value); rerender(); } }),
          h("p", { class: "hint", id: "m05-frame-label" }, t("lip.frame", { index: row.index ?? lip.frame, time: Number(row.time_s).toFixed(3) })),
          h("p", { class: "hint" }, t("lip.replayKeys")))));
      parts.push(h("div", { class: "toolbar" },
        h("label", { class: "m05-field" }, h("span", { id: "m05-align-label" }, t("lip.alignOffset", { offset: lip.align.toFixed(3) })),
          h("input", { id: "m05-align", type: "range", min: -2, max: 2, step: 0.005, value: lip.align,
            oninput: (ev) => { lip.align = Number(ev.target.value); rerender(); } }))));
      const width = Math.max(640, Math.min(1400, (root.clientWidth || 1000) - 8));
      const pick = (time) => {
        let best = 0;
        shown.forEach((rr, i) => { if (Math.abs(rr.time_s - time) < Math.abs(shown[best].time_s - time)) best = i; });
        lip.frame = best;
        rerender();
      };
      parts.push(h("h3", {}, t("lip.tracks")), h("div", { class: "m05-tracks-wrap" },
        tracksView(shown, result.envelope, lip.align, width, row.time_s, pick)));
      parts.push(tableView(preview.rows || [], preview.full_frame_count));
    }
    const saving = lip.save.state === "busy", rendering = lip.render.state === "busy";
    parts.push(h("div", { class: "toolbar m05-save" },
      h("label", { class: "m05-field" }, h("input", { id: "m05-save-video", type: "checkbox", checked: lip.save.video,
        onchange: (ev) => { lip.save.video = ev.target.checked; } }), h("span", {}, t("lip.saveVideo"))),
      h("label", { class: "m05-field" }, h("input", { id: "m05-save-animation", type: "checkbox", checked: lip.save.animation,
        onchange: (ev) => { lip.save.animation = ev.target.checked; } }), h("span", {}, t("lip.saveAnimation"))),
      h("button", { class: "primary", type: "button", id: "m05-save", disabled: saving || !state.client, onclick: saveResults },
        t("lip.saveResults")),
      saving ? h("span", { class: "hint" }, t("lip.saving")) : null,
      lip.save.text ? h("span", { id: "m05-save-state", class: lip.save.state === "failed" ? "err" : "ok" }, lip.save.text) : null));
    parts.push(h("div", { class: "toolbar m05-render" },
      h("label", { class: "m05-field" }, h("span", {}, t("lip.format")),
        h("select", { id: "m05-render-format", disabled: rendering, onchange: (ev) => { lip.render.format = ev.target.value; } },
          ["mp4", "gif"].map((f) => h("option", { value: f, selected: f === lip.render.format }, f.toUpperCase())))),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.quality")),
        h("select", { id: "m05-render-quality", disabled: rendering, onchange: (ev) => { lip.render.quality = ev.target.value; } },
          LIP_QUALITIES.map((q) => h("option", { value: q, selected: q === lip.render.quality }, t(`lip.quality.${q}`))))),
      h("button", { class: "primary", type: "button", id: "m05-render", disabled: rendering || !state.client, onclick: renderAnimation },
        t("lip.renderAnimation")),
      rendering ? h("progress", { id: "m05-render-progress" }) : null,
      rendering ? h("span", { class: "hint", id: "m05-render-time" },
        t("lip.rendering", { seconds: Math.floor((Date.now() - lip.render.started) / 1000) })) : null,
      rendering ? h("button", { class: "secondary", type: "button", id: "m05-render-cancel", onclick: cancelRender }, t("lip.cancelRender")) : null,
      lip.render.text ? h("span", { id: "m05-render-state", class: lip.render.state === "failed" ? "err" : "ok" }, lip.render.text) : null));
  }
  parts.push(recordingView());
  parts.push(legacyView());
  parts.push(historyView());
  root.replaceChildren(h("div", { class: "m05" }, parts));
  // Taken out of the page and put back, the preview has paused.
  if (lip.rec.stream && lip.previewEl && lip.previewEl.paused) lip.previewEl.play().catch(() => {});
}

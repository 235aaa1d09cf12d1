// The recording module (M16): a project folder of takes recorded from a
// sound device through the window's recording service. New or open a
// project; pick the input device, rate, channel roles and digital gain;
// check levels, record and stop with the live wave and spectrogram; the
// takes and their versions; the chosen take as waveform and Praat-style
// display spectrogram of its visible window; edits with undo, redo and
// restore; a noise sample, denoise and gain as background jobs; playback
// of a selection. The take's window zooms and scrolls, each window drawn
// afresh; a prompt list shows the speaker what to read and files each
// take under its prompt. Every request goes to the `recording` slot of the
// desktop's `files` object; status polls drive meters, jobs and playback.
// Served by the multi-user server (signed in, no desktop window), the same
// view works on a server project through `WebRecordingService`: capture in
// the browser, takes and versions as uploaded assets, edits and processing
// as server jobs, the server's display previews, and the project snapshot
// committed on every change.

import { hasPageText } from "../lib/messages.js";
import { parsePrompts, promptsText, stepTask, taskProgress } from "../lib/recording_prompts.js";
import { RecordingWebError } from "../lib/recording_web.js";
import { clampWindow, frameAt, rangePixels, zoomWindow } from "../lib/recording_zoom.js";
import { h, showBanner, showError, clearBanner } from "./dom.js";
import { closeModule, registerModuleClose } from "./shell.js";
import { $, state, t } from "./state.js";

const POLL_MS = 250;
const RATES = [16000, 22050, 32000, 44100, 48000, 88200, 96000];
const ROLES = ["microphone", "egg", "other"];
const WAVE_HEIGHT = 140;
const SPECTRUM_HEIGHT = 160;

export const rec = {
  caps: null,
  project: null,
  device: "",
  output: "",
  rate: 48000,
  channels: 2,
  roles: ["microphone", "microphone"], // every physical input is a microphone until set otherwise
  gain: 0,
  live: null,        // latest status while capturing
  capturing: false,
  probing: false,
  job: null,         // latest job poll
  playing: false,
  take: "",          // the shown take id
  preview: null,
  selection: [0, 0], // seconds in the shown version
  channel: 0,
  strength: 1,
  gainDb: 0,
  noise: null,
  exportMode: "current",
  subtype: "FLOAT",
  timer: null,
  busy: false,
  web: null,         // WebRecordingService on the server, null in the desktop window
  projects: [],      // the workspace's projects (web)
  projectChoice: "",
  newName: "",
  zoom: null,        // {take, start, end}: the visible window in frames, null for the whole take
  drag: null,        // frame where a selection drag on the take began
  task: "",          // the prompt list's current task id, "" for a free recording
  taskProject: null, // project id the current task was chosen in
  taskText: null,    // the prompt list being edited (text), null when not edited
  taskEditing: false,
  notice: "",        // text key: what the last action kept in the local project (desktop)
  closeAsked: false, // the module's tab was asked to close while recording
  closing: false,    // the recording is being stopped and saved for the close
};

// Server mode: `service` answers the view's requests instead of the
// desktop's recording slot.
export function useWebRecording(service) {
  rec.web = service;
  rec.caps = null;
  rec.project = null;
  rec.take = "";
  rec.preview = null;
}

// Closing the module's tab. While a take is being recorded the tab stays
// until the user chooses: keep recording, or stop, keep the take in the
// project and close. Closing only hides the module; a background job goes
// on in the service and shows again when the module is opened.
function requestClose() {
  if (!rec.capturing) {
    rec.closeAsked = false;
    renderCloseGuard();
    closeModule("M16");
    return;
  }
  rec.closeAsked = true;
  renderCloseGuard();
}

// In the desktop window and on the server's page alike.
registerModuleClose("M16", { label: () => t("rec.tab.close"), close: requestClose });

async function stopSaveClose() {
  rec.closing = true;
  renderCloseGuard();
  try {
    if (rec.capturing) await stopCapture();
    rec.closeAsked = false;
    closeModule("M16");
  } catch (e) {
    // The take could not be stopped or kept: the tab stays, and says why.
    fail(e);
  } finally {
    rec.closing = false;
    renderCloseGuard();
    renderRecording();
  }
}

// The question beside the navigation, outside the module's page, so it is
// seen from whichever module is open.
function renderCloseGuard() {
  let guard = $("rec-close-guard");
  if (!rec.closeAsked) {
    if (guard) guard.remove();
    return;
  }
  const buttons = h("div", { class: "rec-row" },
    h("button", { type: "button", class: "primary", id: "rec-close-save", disabled: rec.closing, onclick: () => void stopSaveClose() }, t("rec.close.stopSave")),
    h("button", { type: "button", class: "secondary", id: "rec-close-cancel", disabled: rec.closing,
      onclick: () => { rec.closeAsked = false; renderCloseGuard(); } }, t("rec.close.cancel")));
  const content = [h("p", { id: "rec-close-ask" }, t("rec.close.ask")), buttons];
  if (!guard) {
    // Named by the module's tab in the side navigation.
    guard = h("div", { id: "rec-close-guard", class: "close-guard", role: "alertdialog", "aria-labelledby": "tab-M16",
      "aria-describedby": "rec-close-ask" });
    document.body.append(guard);
  }
  guard.replaceChildren(...content);
}

// The shell runs one recording request at a time and refuses a second
// one as busy: every request of this view waits for the one before it.
let queue = Promise.resolve();

function call(op, fields = {}) {
  const next = queue.then(() => (rec.web ? rec.web.call(op, fields) : state.client.recording(op, fields)));
  queue = next.catch(() => {});
  return next;
}

// A refusal of the server or of the page's own checks in server mode.
function webText(error) {
  const code = error.code || error.message;
  if (typeof code === "string" && code.startsWith("rec.web.")) return t(code, error.values || {});
  if (hasPageText(`rec.web.code.${code}`)) return t(`rec.web.code.${code}`, { code });
  return t("rec.web.refused", { code });
}

function fail(e) {
  if (e instanceof RecordingWebError || (e && typeof e.code === "string" && e.code.startsWith("rec.web."))) showBanner(webText(e), "error");
  else showError(e, { op: "recording" });
}

function act(work) {
  return async () => {
    clearBanner();
    rec.notice = "";
    try {
      await work();
    } catch (e) {
      fail(e);
    }
    renderRecording();
  };
}

function currentTake() {
  if (!rec.project) return null;
  return rec.project.takes.find((x) => x.id === rec.take) || null;
}

function rateOf(take) {
  return take ? take.config.sample_rate : rec.rate;
}

function adoptProject(view) {
  rec.project = view;
  if (!view) return;
  const tasks = view.tasks || [];
  if (rec.taskProject !== view.id || (rec.task && !tasks.some((x) => x.id === rec.task))) {
    // A newly opened project starts at its first prompt without a chosen take.
    rec.taskProject = view.id;
    rec.taskText = null;
    const open = tasks.find((x) => x.enabled !== false && !(view.selected || {})[x.id]);
    rec.task = open ? open.id : stepTask(tasks, "", 1);
  }
  const selected = view.selected || {};
  if (!currentTake()) {
    const first = Object.values(selected)[0];
    rec.take = first || (view.takes.length ? view.takes[view.takes.length - 1].id : "");
    rec.preview = null;
  }
}

async function loadCapabilities() {
  rec.caps = await call("capabilities");
  const inputs = rec.caps.devices.filter((d) => d.inputs > 0);
  if (!inputs.some((d) => d.id === rec.device)) rec.device = inputs.length ? inputs[0].id : "";
  const outputs = rec.caps.devices.filter((d) => d.outputs > 0);
  if (!outputs.some((d) => d.id === rec.output)) rec.output = outputs.length ? outputs[0].id : "";
  if (!rec.web) {
    adoptProject(rec.caps.project);
    return;
  }
  // A project opened meanwhile stays: the service holds the current one.
  await loadProjects();
  adoptProject(rec.web.view());
}

async function loadProjects() {
  rec.projects = ((await call("projects")) || {}).projects || [];
  if (!rec.projects.some((p) => p.id === rec.projectChoice)) rec.projectChoice = rec.projects.length ? rec.projects[0].id : "";
}

async function openWebProject(create) {
  const fields = create ? { name: rec.newName.trim() || t("rec.web.defaultName") } : { project_id: rec.projectChoice };
  if (!create && !fields.project_id) return;
  rec.take = "";
  rec.preview = null;
  rec.project = null;
  adoptProject(await call("open", fields));
  if (create) {
    await loadProjects();
    rec.projectChoice = rec.project.project_id;
  }
  await refreshPreview();
}

async function chooseProject(purpose) {
  const grant = await state.client.invoke("m16_choose", { purpose });
  if (!grant) return;
  adoptProject(await call("open", { grant: grant.grant, create: purpose === "new" }));
  rec.take = "";
  adoptProject(rec.project);
  if (purpose === "new") rec.notice = "rec.created";
  await refreshPreview();
}

function config() {
  return { device: rec.device, sample_rate: rec.rate, channels: rec.channels, roles: rec.roles.slice(0, rec.channels), gain_db: rec.gain };
}

async function startCapture(probe) {
  await call(probe ? "probe_start" : "start", { config: config(), task_id: rec.task });
  rec.capturing = true;
  rec.probing = probe;
  schedulePoll();
}

async function stopCapture() {
  const stopped = await call("stop");
  rec.capturing = false;
  rec.probing = false;
  rec.live = null;
  adoptProject(stopped.project);
  if (!stopped.probe && stopped.project && stopped.project.takes.length) {
    const take = stopped.project.takes[stopped.project.takes.length - 1];
    rec.take = take.id;
    rec.selection = [0, 0];
    if (!rec.web && !stopped.error) rec.notice = "rec.saved";
    // A take of the current prompt moves the list on to the next one.
    if (rec.task && take.task_snapshot && take.task_snapshot.id === rec.task && !stopped.error) {
      rec.task = stepTask(stopped.project.tasks, rec.task, 1);
    }
    await refreshPreview();
  }
  if (stopped.error) {
    if (stopped.error.startsWith("rec.web.")) showBanner(t(stopped.error), "error");
    else showError(new Error(stopped.error), { op: "recording" });
  }
}

function newerProject(view) {
  return !rec.project || (view.id === rec.project.id && view.revision > rec.project.revision);
}

function schedulePoll() {
  if (rec.timer) return;
  rec.timer = setTimeout(poll, POLL_MS);
}

async function poll() {
  rec.timer = null;
  let status;
  try {
    status = await call("status", { spectrum: rec.capturing, channel: rec.channel });
  } catch (e) {
    fail(e);
    return;
  }
  rec.live = status.capture_active ? status : null;
  rec.capturing = Boolean(status.capture_active);
  rec.playing = Boolean(status.playback && status.playback.playing);
  rec.job = status.job;
  // A finished job's project is shown once: later polls still carry the
  // job, and its project must not replace a newer one (a take recorded
  // since, another project opened).
  if (status.job && status.job.state === "complete" && status.job.project && newerProject(status.job.project)) {
    adoptProject(status.job.project);
    await refreshPreview();
  }
  if (state.view === "recording") renderRecording();
  if (rec.capturing || rec.playing || (status.job && (status.job.state === "running" || status.job.state === "cancelling"))) schedulePoll();
}

// The visible window of the shown take's head version in frames.
function visibleWindow(take) {
  const total = take.versions[take.head].frames;
  if (!rec.zoom || rec.zoom.take !== take.id) return [0, total];
  return clampWindow(total, rec.zoom.start, rec.zoom.end, rateOf(take));
}

async function refreshPreview() {
  const take = currentTake();
  if (!take) {
    rec.preview = null;
    return;
  }
  const width = Math.max(320, Math.min(1600, Math.floor(($("view-recording")?.clientWidth || 900) - 40)));
  const [start, end] = visibleWindow(take);
  rec.preview = await call("preview", { id: take.id, width, channel: rec.channel, spectrum: true, start, end });
}

async function zoom(action) {
  const take = currentTake();
  if (!take) return;
  const total = take.versions[take.head].frames;
  const [start, end] = zoomWindow(total, visibleWindow(take), action, { selection: selectionFrames(), rate: rateOf(take) });
  rec.zoom = start === 0 && end === total ? null : { take: take.id, start, end };
  await refreshPreview();
}

function selectionFrames() {
  const take = currentTake();
  const rate = rateOf(take);
  const total = take ? take.versions[take.head].frames : 0;
  const a = Math.max(0, Math.min(total, Math.round(rec.selection[0] * rate)));
  const b = Math.max(0, Math.min(total, Math.round(rec.selection[1] * rate)));
  return [Math.min(a, b), Math.max(a, b)];
}

async function edit(action) {
  const [start, end] = selectionFrames();
  // On the server an edit is a job: the view shows it running meanwhile.
  if (rec.web && action !== "copy") {
    rec.job = { state: "running", progress: 0 };
    renderRecording();
  }
  try {
    adoptProject(await call("edit", { id: rec.take, action, start, end }));
    if (!rec.web && action !== "copy") rec.notice = "rec.edited";
  } finally {
    if (rec.web && action !== "copy") rec.job = rec.web.job;
  }
  await refreshPreview();
}

async function history(op) {
  adoptProject(await call(op, { id: rec.take }));
  if (!rec.web) rec.notice = "rec.edited";
  await refreshPreview();
}

async function jumpVersion(index) {
  adoptProject(await call("version", { id: rec.take, index }));
  await refreshPreview();
}

async function setNoise() {
  const [start, end] = selectionFrames();
  rec.noise = await call("noise", { id: rec.take, channel: rec.channel, start, end });
  if (rec.noise.warning) showBanner(rec.noise.warning, "info");
}

async function process(kind) {
  await call("process_start", { id: rec.take, kind, strength: rec.strength, gain_db: rec.gainDb });
  rec.job = { state: "running", progress: 0 };
  schedulePoll();
}

// The browser saves each exported WAV as a download.
function download(name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
  const link = h("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

async function exportWav() {
  if (rec.web) {
    const [start, end] = selectionFrames();
    rec.job = { state: "running", progress: 0 };
    renderRecording();
    rec.job = await call("export_start", { mode: rec.exportMode, id: rec.take, start, end, subtype: rec.subtype, save: download,
      folder: t("rec.web.downloads") });
    return;
  }
  const grant = await state.client.invoke("m16_choose", { purpose: "export" });
  if (!grant) return;
  const [start, end] = selectionFrames();
  const started = await call("export_start", { grant: grant.grant, mode: rec.exportMode, id: rec.take, start, end, subtype: rec.subtype });
  rec.job = { state: "running", progress: 0, total: started.total };
  schedulePoll();
}

async function play() {
  const [start, end] = selectionFrames();
  await call("play", { id: rec.take, start, end, device: rec.output, channel: rec.channel });
  rec.playing = true;
  schedulePoll();
}

function drawWave(canvas, wave, color = "#2b6cb0") {
  const ctx = canvas.getContext("2d");
  const { width, height } = canvas;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, height);
  if (!wave || !wave.length) return;
  const lanes = wave.length;
  const laneHeight = height / lanes;
  ctx.strokeStyle = color;
  for (let c = 0; c < lanes; c++) {
    const bins = wave[c];
    const mid = laneHeight * (c + 0.5);
    ctx.beginPath();
    for (let i = 0; i < bins.length; i++) {
      const x = (i + 0.5) * width / bins.length;
      ctx.moveTo(x, mid - bins[i][1] * laneHeight / 2);
      ctx.lineTo(x, mid - bins[i][0] * laneHeight / 2 + 0.5);
    }
    ctx.stroke();
  }
}

function drawSpectrum(canvas, spectrum) {
  const ctx = canvas.getContext("2d");
  const { width, height } = canvas;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, height);
  if (!spectrum || !spectrum.pixels || !spectrum.pixels.length) return;
  const columns = spectrum.pixels.length;
  const rows = spectrum.pixels[0].length;
  const image = ctx.createImageData(columns, rows);
  for (let x = 0; x < columns; x++) {
    for (let y = 0; y < rows; y++) {
      // Pixels are grey levels (0 black, 255 white), lowest frequency first.
      const grey = spectrum.pixels[x][y];
      const at = ((rows - 1 - y) * columns + x) * 4;
      image.data[at] = image.data[at + 1] = image.data[at + 2] = grey;
      image.data[at + 3] = 255;
    }
  }
  const off = document.createElement("canvas");
  off.width = columns;
  off.height = rows;
  off.getContext("2d").putImageData(image, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(off, 0, 0, width, height);
}

function previewWindow() {
  return rec.preview ? [rec.preview.start_frame, rec.preview.start_frame + rec.preview.window_frames] : [0, 0];
}

function drawSelection(canvas) {
  const take = currentTake();
  if (!take || !rec.preview) return;
  const [a, b] = selectionFrames();
  const span = rangePixels(previewWindow(), a, b, canvas.width);
  if (!span) return;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "rgba(237, 137, 54, 0.25)";
  ctx.fillRect(span[0], 0, Math.max(1, span[1] - span[0]), canvas.height);
}

function canvasFor(id, height, paint) {
  const width = Math.max(320, Math.min(1600, Math.floor(($("view-recording")?.clientWidth || 900) - 40)));
  const canvas = h("canvas", { id, width: String(width), height: String(height), class: "rec-canvas" });
  paint(canvas);
  return canvas;
}

// A take's canvas on which dragging selects frames of the visible window.
function selectableCanvas(id, height, paint) {
  const canvas = canvasFor(id, height, paint);
  const frameOf = (ev) => {
    const box = canvas.getBoundingClientRect();
    return frameAt(previewWindow(), ((ev.clientX - box.left) / Math.max(1, box.width)) * canvas.width, canvas.width);
  };
  canvas.addEventListener("pointerdown", (ev) => { if (rec.preview) rec.drag = frameOf(ev); });
  canvas.addEventListener("pointerup", (ev) => {
    if (rec.drag === null || !rec.preview) return;
    const rate = rec.preview.sample_rate;
    const other = frameOf(ev);
    rec.selection = [Math.min(rec.drag, other) / rate, Math.max(rec.drag, other) / rate];
    rec.drag = null;
    renderRecording();
  });
  return canvas;
}

// The selection's ends as whole frames of the shown version, for exact edits.
function frameInput(id, index) {
  const rate = rateOf(currentTake());
  return h("input", { id, type: "number", step: "1", min: "0", value: String(selectionFrames()[index]),
    onchange: (ev) => { rec.selection[index] = Math.max(0, Math.round(Number(ev.target.value) || 0)) / rate; renderRecording(); } });
}

function secondsInput(id, index) {
  return h("input", { id, type: "number", step: "0.01", min: "0", value: String(Number(rec.selection[index].toFixed(4))),
    onchange: (ev) => { rec.selection[index] = Number(ev.target.value) || 0; renderRecording(); } });
}

function meters(status) {
  if (!status || !status.meter || !status.meter.peak) return null;
  return h("div", { id: "rec-meters" }, ...status.meter.peak.map((peak, c) => {
    const db = peak > 0 ? 20 * Math.log10(peak) : -120;
    const clipped = (status.meter.raw_clip && status.meter.raw_clip[c] > 0) || (status.meter.digital_clip && status.meter.digital_clip[c] > 0);
    return h("div", { class: "rec-meter", "data-channel": String(c) },
      h("span", {}, t("rec.meter", { n: c + 1, peak: db.toFixed(1) })),
      h("span", { class: "rec-bar" }, h("span", { class: "rec-bar-fill", style: `width:${Math.max(0, Math.min(100, (db + 60) / 60 * 100))}%` })),
      h("span", { class: clipped ? "rec-clip on" : "rec-clip" }, t("rec.clip")));
  }));
}

function deviceSection(disabled) {
  const inputs = rec.caps ? rec.caps.devices.filter((d) => d.inputs > 0) : [];
  const device = inputs.find((d) => d.id === rec.device);
  const most = device ? Math.min(8, device.inputs) : 8;
  rec.channels = Math.min(rec.channels, most);
  while (rec.roles.length < rec.channels) rec.roles.push("microphone");
  const deviceSelect = h("select", { id: "rec-device", "aria-label": t("rec.devices"), disabled, onchange: (ev) => { rec.device = ev.target.value; renderRecording(); } },
    ...inputs.map((d) => h("option", { value: d.id }, rec.web ? (d.id === "default" ? t("rec.web.defaultInput") : d.name) : `${d.name} · ${d.hostapi} · ${d.id}`)));
  deviceSelect.value = rec.device;
  const rate = h("select", { id: "rec-rate", disabled, onchange: (ev) => { rec.rate = Number(ev.target.value); } },
    ...RATES.map((r) => h("option", { value: String(r) }, String(r))));
  rate.value = String(rec.rate);
  const channels = h("input", { id: "rec-channels", type: "number", min: "1", max: String(most), value: String(rec.channels), disabled,
    onchange: (ev) => { rec.channels = Math.max(1, Math.min(most, Number(ev.target.value) || 1)); renderRecording(); } });
  const roles = [];
  for (let c = 0; c < rec.channels; c++) {
    const select = h("select", { class: "rec-role", "data-channel": String(c), disabled, onchange: (ev) => { rec.roles[c] = ev.target.value; } },
      ...ROLES.map((r) => h("option", { value: r }, t(`rec.role.${r}`))));
    select.value = rec.roles[c];
    roles.push(h("label", {}, t("rec.role", { n: c + 1 }), " ", select));
  }
  const gain = h("input", { id: "rec-gain", type: "number", min: "-60", max: "24", step: "0.5", value: String(rec.gain), disabled,
    onchange: (ev) => { rec.gain = Number(ev.target.value); } });
  return h("fieldset", { id: "rec-device-set" }, h("legend", {}, t("rec.devices")),
    inputs.length ? null : h("p", { class: "muted" }, rec.caps && rec.caps.device_error ? rec.caps.device_error : t("rec.noDevices")),
    h("div", { class: "rec-row" }, deviceSelect,
      h("button", { type: "button", class: "secondary", id: "rec-refresh", disabled, onclick: act(loadCapabilities) }, t("rec.refresh"))),
    h("div", { class: "rec-row" }, h("label", {}, t("rec.rate"), " ", rate), h("label", {}, t("rec.channels"), " ", channels),
      h("label", {}, t("rec.gain"), " ", gain)),
    h("div", { class: "rec-row" }, ...roles));
}

// An audio file brought in as a take: on the desktop picked in the native
// dialog and read by the service, on the server read by the page (a WAV) or
// decoded by the server (FLAC, AIFF, Ogg).
async function importFile() {
  let view;
  if (rec.web) {
    const picked = $("rec-import").files[0];
    if (!picked) return;
    const bytes = new Uint8Array(await picked.arrayBuffer());
    view = await call("import", { name: picked.name, bytes, task_id: rec.task, roles: rec.roles.slice() });
  } else {
    const grant = await state.client.invoke("m16_choose", { purpose: "import" });
    if (!grant) return;
    view = await call("import", { grant: grant.grant, task_id: rec.task, roles: rec.roles.slice() });
  }
  adoptProject(view);
  const take = view.takes[view.takes.length - 1];
  rec.take = take.id;
  rec.selection = [0, 0];
  if (rec.task && take.task_snapshot && take.task_snapshot.id === rec.task) rec.task = stepTask(view.tasks, rec.task, 1);
  await refreshPreview();
}

function takeSection(idle) {
  const project = rec.project;
  const rows = project.takes.map((take) => {
    const head = take.versions[take.head];
    return h("tr", { class: take.id === rec.take ? "rec-take selected" : "rec-take", "data-take": take.id,
      onclick: act(async () => { rec.take = take.id; rec.selection = [0, 0]; if (idle) adoptProject(await call("select_take", { id: take.id })); await refreshPreview(); }) },
      h("td", {}, take.id.slice(0, 8)), h("td", { class: "rec-take-prompt" }, take.task_snapshot ? clip(take.task_snapshot.prompt || take.task_snapshot.id, 32) : t("rec.task.freeShort")),
      h("td", {}, (head.frames / take.config.sample_rate).toFixed(2)),
      h("td", {}, `${take.head} · ${t(`rec.kind.${head.kind}`)}`));
  });
  const recoveries = (project.recoveries || []).map((entry) => h("li", {}, `${entry.id.slice(0, 8)} · ${entry.frames}`,
    h("button", { type: "button", class: "secondary", disabled: !idle, onclick: act(async () => { adoptProject(await call("recover", { id: entry.id })); }) }, t("rec.recover"))));
  // An audio file brought in as a take, with the channel roles set above.
  const importer = h("div", { class: "rec-row" }, rec.web
    ? h("label", {}, t("rec.import"), " ",
      h("input", { id: "rec-import", type: "file", accept: ".wav,.flac,.aif,.aiff,.aifc,.ogg,.oga,.opus,audio/wav,audio/x-wav,audio/flac,audio/aiff,audio/x-aiff,audio/ogg", disabled: !idle, onchange: act(importFile) }))
    : h("button", { type: "button", class: "secondary", id: "rec-import", disabled: !idle, onclick: act(importFile) }, t("rec.importFile")),
  h("span", { class: "muted" }, t("rec.importHint")));
  return h("div", { id: "rec-takes" }, h("h3", {}, t("rec.takes")), importer,
    rows.length ? h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, t("rec.take")), h("th", {}, t("rec.task.column")), h("th", {}, t("rec.duration")), h("th", {}, t("rec.version")))),
      h("tbody", {}, ...rows)) : h("p", { class: "muted" }, t("rec.noTakes")),
    recoveries.length ? h("div", {}, h("h4", {}, t("rec.recoveries")), h("ul", {}, ...recoveries)) : null);
}

function jobLine() {
  const job = rec.job;
  if (!job) return null;
  let text;
  if (job.state === "running") text = t("rec.job.running", { percent: Math.round((job.progress || 0) * 100) });
  else if (job.state === "cancelling") text = t("rec.job.cancelling");
  else if (job.state === "complete" && job.directory_name !== undefined) {
    text = t("rec.export.done", { count: job.success_count, total: job.total, folder: job.directory_name });
  } else if (job.state === "complete") text = t("rec.job.complete");
  else text = t("rec.job.ended", { error: rec.web && job.error ? webText({ code: job.error }) : (job.error || job.state) });
  return h("p", { id: "rec-job", "data-state": job.state }, text);
}

// Zoom and scroll of the visible window; previews run during captures and
// jobs too, so these stay usable.
function zoomRow(take) {
  const total = take.versions[take.head].frames;
  const rate = rateOf(take);
  const [start, end] = rec.preview ? previewWindow() : visibleWindow(take);
  const whole = start === 0 && end === total;
  const [a, b] = selectionFrames();
  const button = (id, key, action, enabled) => h("button", { type: "button", class: "secondary", id, disabled: !enabled, onclick: act(() => zoom(action)) }, t(key));
  const columns = rec.preview && rec.preview.spectrum && rec.preview.spectrum.pixels ? rec.preview.spectrum.pixels.length : 0;
  return h("div", { class: "rec-row", id: "rec-zoom" },
    button("rec-zoom-sel", "rec.zoom.selection", "selection", b > a),
    button("rec-zoom-in", "rec.zoom.in", "in", end - start > Math.min(total, Math.max(32, Math.ceil(rate / 100)))),
    button("rec-zoom-out", "rec.zoom.out", "out", !whole),
    button("rec-zoom-all", "rec.zoom.all", "all", !whole),
    button("rec-zoom-left", "rec.zoom.left", "left", start > 0),
    button("rec-zoom-right", "rec.zoom.right", "right", end < total),
    h("span", { id: "rec-window", "data-start": String(start), "data-end": String(end), "data-columns": String(columns) },
      t("rec.zoom.window", { start: (start / rate).toFixed(3), end: (end / rate).toFixed(3), total: (total / rate).toFixed(3) })));
}

function clip(text, most = 48) {
  const chars = [...(text || "")];
  return chars.length > most ? `${chars.slice(0, most - 1).join("")}…` : chars.join("");
}

async function saveTasks() {
  const before = rec.project.tasks || [];
  const tasks = parsePrompts(rec.taskText ?? promptsText(before), before);
  adoptProject(await call("tasks", { tasks }));
  rec.taskText = null;
  rec.taskEditing = false;
  if (!rec.task || !tasks.some((x) => x.id === rec.task)) rec.task = stepTask(tasks, "", 1);
}

async function toggleSkipped() {
  const tasks = structuredClone(rec.project.tasks || []);
  const task = tasks.find((x) => x.id === rec.task);
  if (!task) return;
  task.skipped = !task.skipped;
  adoptProject(await call("tasks", { tasks }));
}

// The prompt list: the prompt the speaker reads now, moving through the
// list, and the list itself as editable text (typed or loaded from a file).
function promptSection(idle) {
  const project = rec.project;
  const tasks = project.tasks || [];
  const progress = taskProgress(project);
  const task = tasks.find((x) => x.id === rec.task) || null;
  const index = task ? tasks.indexOf(task) : -1;
  const choice = h("select", { id: "rec-task", disabled: rec.capturing, onchange: (ev) => { rec.task = ev.target.value; renderRecording(); } },
    h("option", { value: "" }, t("rec.task.free")),
    ...tasks.map((x, i) => h("option", { value: x.id, disabled: x.enabled === false },
      `${i + 1}${(project.selected || {})[x.id] ? " ✓" : ""}${x.skipped ? ` (${t("rec.task.skippedMark")})` : ""} · ${clip(x.prompt || x.title || x.id)}`)));
  choice.value = rec.task;
  const step = (id, key, by) => h("button", { type: "button", class: "secondary", id, disabled: rec.capturing || stepTask(tasks, rec.task, by) === rec.task,
    onclick: () => { rec.task = stepTask(tasks, rec.task, by); renderRecording(); } }, t(key));
  const text = h("textarea", { id: "rec-task-text", rows: "6", spellcheck: "false", disabled: !idle,
    oninput: (ev) => { rec.taskText = ev.target.value; } }, rec.taskText ?? promptsText(tasks));
  const file = h("input", { id: "rec-task-file", type: "file", accept: ".txt,.tsv,text/plain", disabled: !idle,
    onchange: act(async () => {
      const picked = $("rec-task-file").files[0];
      if (!picked) return;
      rec.taskText = await picked.text();
      rec.taskEditing = true;
    }) });
  const editor = h("details", { id: "rec-task-editor", open: rec.taskEditing, ontoggle: (ev) => { rec.taskEditing = ev.target.open; } },
    h("summary", {}, t("rec.task.edit")),
    h("p", { class: "muted" }, t("rec.task.hint")),
    text,
    h("div", { class: "rec-row" }, h("label", {}, t("rec.task.load"), " ", file),
      h("button", { type: "button", class: "secondary", id: "rec-task-save", disabled: !idle, onclick: act(saveTasks) }, t("rec.task.save"))));
  return h("div", { id: "rec-prompts" },
    h("h3", {}, t("rec.task.title")),
    h("div", { id: "rec-prompt", class: task ? "rec-prompt" : "rec-prompt muted", "data-task": rec.task },
      task ? (task.prompt || task.title || task.id) : t("rec.task.freeNote")),
    task && task.title && task.prompt ? h("p", { class: "muted" }, task.title) : null,
    h("div", { class: "rec-row" }, step("rec-task-prev", "rec.task.prev", -1), h("label", {}, t("rec.task.current"), " ", choice),
      step("rec-task-next", "rec.task.next", 1),
      task ? h("button", { type: "button", class: "secondary", id: "rec-task-skip", disabled: !idle, onclick: act(toggleSkipped) },
        t(task.skipped ? "rec.task.unskip" : "rec.task.skip")) : null,
      h("span", { id: "rec-task-progress" }, tasks.length
        ? t("rec.task.progress", { n: index + 1, total: tasks.length, done: progress.done, takes: task ? progress.takes[task.id] || 0 : 0 })
        : t("rec.task.none"))),
    editor);
}

function editorSection(idle) {
  const take = currentTake();
  if (!take) return null;
  const jobRunning = rec.job && (rec.job.state === "running" || rec.job.state === "cancelling");
  const button = (id, key, work, enabled = idle) => h("button", { type: "button", class: "secondary", id, disabled: !enabled, onclick: act(work) }, t(key));
  const versions = take.versions.map((v, i) => h("button", { type: "button", class: i === take.head ? "secondary rec-version current" : "secondary rec-version",
    "data-index": String(i), disabled: !idle, onclick: act(() => jumpVersion(i)) }, `${i} · ${t(`rec.kind.${v.kind}`)}`));
  const channel = h("select", { id: "rec-channel", onchange: act(async () => { rec.channel = Number($("rec-channel").value); await refreshPreview(); }) },
    ...take.config.roles.map((role, c) => h("option", { value: String(c) }, `${c + 1} · ${t(`rec.role.${role}`)}`)));
  channel.value = String(rec.channel);
  const outputs = rec.caps ? rec.caps.devices.filter((d) => d.outputs > 0) : [];
  const output = h("select", { id: "rec-output", onchange: (ev) => { rec.output = ev.target.value; } },
    ...outputs.map((d) => h("option", { value: d.id }, rec.web && d.id === "default" ? t("rec.web.defaultOutput") : d.name)));
  output.value = rec.output;
  const strength = h("input", { id: "rec-strength", type: "number", min: "0.1", max: "2", step: "0.1", value: String(rec.strength),
    onchange: (ev) => { rec.strength = Number(ev.target.value); } });
  const mode = h("select", { id: "rec-export-mode", onchange: (ev) => { rec.exportMode = ev.target.value; } },
    ...["current", "selection", "selected", "all", "versions"].map((m) => h("option", { value: m }, t(`rec.exportMode.${m}`))));
  mode.value = rec.exportMode;
  const subtype = h("select", { id: "rec-subtype", onchange: (ev) => { rec.subtype = ev.target.value; } },
    ...[["FLOAT", "float32"], ["PCM_24", "PCM 24"], ["PCM_16", "PCM 16"]].map(([v, label]) => h("option", { value: v }, label)));
  subtype.value = rec.subtype;
  const gain = h("input", { id: "rec-gain-db", type: "number", min: "-60", max: "24", step: "0.5", value: String(rec.gainDb),
    onchange: (ev) => { rec.gainDb = Number(ev.target.value); } });
  return h("div", { id: "rec-editor" },
    h("h3", {}, t("rec.view")),
    h("div", { class: "rec-row" }, h("span", {}, t("rec.versions")), ...versions),
    h("div", { class: "rec-row" }, h("label", {}, t("rec.channel"), " ", channel),
      h("label", {}, t("rec.selection"), " ", secondsInput("rec-sel-start", 0), " – ", secondsInput("rec-sel-end", 1)),
      h("label", {}, t("rec.startFrame"), " ", frameInput("rec-frame-start", 0)),
      h("label", {}, t("rec.endFrame"), " ", frameInput("rec-frame-end", 1))),
    zoomRow(take),
    selectableCanvas("rec-wave", WAVE_HEIGHT, (c) => { drawWave(c, rec.preview && rec.preview.wave); drawSelection(c); }),
    selectableCanvas("rec-spectrum", SPECTRUM_HEIGHT, (c) => { drawSpectrum(c, rec.preview && rec.preview.spectrum); drawSelection(c); }),
    h("div", { class: "rec-row" },
      button("rec-delete", "rec.edit.delete", () => edit("delete")), button("rec-keep", "rec.edit.keep", () => edit("keep")),
      button("rec-copy", "rec.edit.copy", () => edit("copy")), button("rec-cut", "rec.edit.cut", () => edit("cut")),
      button("rec-paste", "rec.edit.paste", () => edit("paste")),
      button("rec-undo", "rec.undo", () => history("undo")), button("rec-redo", "rec.redo", () => history("redo")),
      button("rec-restore", "rec.restore", () => history("restore"))),
    h("div", { class: "rec-row" }, outputs.length ? h("label", {}, t("rec.output"), " ", output) : null,
      button("rec-play", "rec.play", play), button("rec-play-stop", "rec.playStop", async () => { await call("play_stop"); rec.playing = false; }, true)),
    h("div", { class: "rec-row" }, button("rec-noise", "rec.noise", setNoise),
      rec.noise ? h("span", { id: "rec-noise-set" }, t("rec.noiseSet", { seconds: ((rec.noise.end - rec.noise.start) / rec.noise.sample_rate).toFixed(2) })) : null,
      h("label", {}, t("rec.strength"), " ", strength), button("rec-denoise", "rec.denoise", () => process("denoise")),
      h("label", {}, t("rec.gain"), " ", gain), button("rec-apply-gain", "rec.applyGain", () => process("gain")),
      button("rec-cancel", "rec.cancel", async () => { rec.job = await call("job_cancel"); schedulePoll(); }, Boolean(jobRunning))),
    h("div", { class: "rec-row" }, h("label", {}, t("rec.exportMode"), " ", mode), h("label", {}, t("rec.subtype"), " ", subtype),
      button("rec-export", "rec.export", exportWav)),
    jobLine());
}

// Server mode: the workspace's projects to open, or a new one by name.
function webProjectRow(disabled, projectLine) {
  const choice = h("select", { id: "rec-web-projects", disabled, onchange: (ev) => { rec.projectChoice = ev.target.value; } },
    ...rec.projects.map((p) => h("option", { value: p.id }, p.name)));
  choice.value = rec.projectChoice;
  const name = h("input", { id: "rec-web-name", type: "text", maxlength: "120", placeholder: t("rec.web.defaultName"), value: rec.newName,
    disabled, oninput: (ev) => { rec.newName = ev.target.value; } });
  return h("div", { id: "rec-web-project" },
    h("div", { class: "rec-row" }, h("label", {}, t("rec.web.projects"), " ", choice),
      h("button", { type: "button", class: "secondary", id: "rec-open", disabled: disabled || !rec.projectChoice, onclick: act(() => openWebProject(false)) }, t("rec.web.open")),
      name,
      h("button", { type: "button", class: rec.project ? "secondary" : "primary", id: "rec-new", disabled, onclick: act(() => openWebProject(true)) }, t("rec.web.new"))),
    projectLine,
    h("p", { class: "muted", id: "rec-web-note" }, t("rec.web.note")));
}

export function renderRecording() {
  const root = $("view-recording");
  if (!root) return;
  if (!rec.web && (!state.client || typeof state.client.recording !== "function")) return;
  if (!rec.caps && !rec.busy) {
    rec.busy = true;
    loadCapabilities().catch(fail).finally(() => { rec.busy = false; renderRecording(); });
  }
  const jobRunning = rec.job && (rec.job.state === "running" || rec.job.state === "cancelling");
  const idle = Boolean(rec.project) && !rec.capturing && !jobRunning;
  const projectLine = rec.project
    ? h("p", { id: "rec-project", "data-revision": String(rec.project.revision) }, t("rec.project", { label: rec.project.label, revision: rec.project.revision }))
    : h("p", { id: "rec-project", class: "muted" }, t(rec.web ? "rec.web.noProject" : "rec.noProject"));
  const live = rec.live;
  const controls = h("div", { class: "rec-row", id: "rec-controls" },
    h("button", { type: "button", class: "secondary", id: "rec-probe", disabled: !idle || !rec.device, onclick: act(() => startCapture(true)) }, t("rec.probe")),
    h("button", { type: "button", class: "primary", id: "rec-record", disabled: !idle || !rec.device, onclick: act(() => startCapture(false)) }, t("rec.record")),
    h("button", { type: "button", class: "primary", id: "rec-stop", disabled: !rec.capturing, onclick: act(stopCapture) }, rec.probing ? t("rec.probeStop") : t("rec.stop")),
    live ? h("span", { id: "rec-captured" }, t("rec.captured", { seconds: (live.frames / live.sample_rate).toFixed(1) })) : null,
    // A capture that stopped by itself says why until it is stopped here.
    live && live.error ? h("span", { id: "rec-live-error", class: "rec-error" }, live.error.startsWith("rec.web.") ? t(live.error) : live.error) : null);
  root.classList.add("recording-page");
  const notice = rec.notice ? h("p", { id: "rec-notice", role: "status" }, t(rec.notice)) : null;
  root.replaceChildren(...[
    rec.web ? webProjectRow(rec.capturing || jobRunning, projectLine) : h("div", { class: "rec-row" },
      h("button", { type: "button", class: rec.project ? "secondary" : "primary", id: "rec-new", disabled: rec.capturing || jobRunning, onclick: act(() => chooseProject("new")) }, t("rec.newProject")),
      h("button", { type: "button", class: "secondary", id: "rec-open", disabled: rec.capturing || jobRunning, onclick: act(() => chooseProject("open")) }, t("rec.openProject")),
      projectLine),
    notice,
    deviceSection(rec.capturing),
    rec.project ? promptSection(idle) : null,
    controls,
    meters(live),
    live ? h("div", { id: "rec-live" }, h("h4", {}, t("rec.live")),
      canvasFor("rec-live-wave", 100, (c) => drawWave(c, live.wave, "#2f855a")),
      canvasFor("rec-live-spectrum", 120, (c) => drawSpectrum(c, live.spectrum))) : null,
    rec.project ? takeSection(idle) : null,
    rec.project ? editorSection(idle) : null].filter(Boolean));
}

// The phonation continuum view (module M07): a researcher picks a source and
// a target recording from a granted folder (each shown as waveform and
// spectrogram), analyses the pair, sees both F0 contours on the shared
// control axis with their voiced spans, drags or types the control points
// and applies them, generates a continuum of 2 to 50 steps, sees every
// step's F0 in a fan, listens to each step and to all of them in a row, and
// saves the group into a new folder. Each action is a phonation job of the
// local task service; earlier jobs can be taken up again from the list.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { decodeWavSamples, waveformColumns } from "../lib/lpc.js";
import { ANALYSIS_FIELDS, COMBINED_NAME, MAX_POINTS, MAX_STEPS, METADATA_NAME, MIN_POINTS, MIN_STEPS, PRAAT_BACKEND,
  REAPER_BACKEND, analysisProblem, analyzeBody, applyBody, axisEnd, controlsProblem, defaultAnalysis, generateBody,
  historyRows, pointValue, staleAgainst, trackOnAxis, voicedRange } from "../lib/m07.js";
import { M07_TEXTS } from "../lib/m07_messages.js";
import { decodePreview, greyRgba, PREVIEW_BUSY, spectrogramWindow } from "../lib/spectrogram.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { WORKSPACE_FOLDER } from "../lib/web_tasks.js";
import { recordingSource } from "./recordings.js";
import { previewLane } from "./spectrogram.js";
import { $, state, t } from "./state.js";

const PROJECT = "00000000-0000-4000-8000-000000000001";
const SVG_NS = "http://www.w3.org/2000/svg";
const MAX_WAVEFORM_BYTES = 8_000_000;
const SLOT_WAVE = 70;
const SLOT_SPEC = 90;
const PLOT_HEIGHT = 240;
const MARGIN = { left: 52, right: 14, top: 10, bottom: 28 };
const COLORS = { source: [31, 111, 178], target: [208, 99, 43] };
const SPECTROGRAM_TRIES = 5;
const SPECTROGRAM_RETRY_MS = 400;

export const m07 = {
  folder: null,
  recordings: [],
  slots: { source: emptySlot(), target: emptySlot() },
  analysis: defaultAnalysis(),
  alignment: "normalize",
  pointCount: 21,
  base: null, // {id, metadata} of the analyze or apply job the next step builds on
  controls: null, // the editable points {axis, source, target}
  edited: false,
  selected: null, // {role, index}
  yRange: [50, 300],
  continuumType: 2,
  stepCount: 9,
  reverse: false,
  generated: null, // {id, view, curves, files: Map name -> file}
  audio: new Map(), // step file name -> object URL
  playing: "",
  groupName: "continuum",
  saved: null, // the save record
  history: null,
  busy: null,
  failure: null,
  drag: null,
};

function emptySlot() {
  return { fileId: "", entry: null, ref: null, audio: null, spectrogram: null };
}

export function phonationHasUnsavedWork() { return Boolean(m07.generated && !m07.saved); }

function rerender() { if (state.view === "phonation") renderPhonation(); }

const roleText = (role) => t(role === "source" ? "m07.source" : "m07.target");

// ---------------------------------------------------------------- recordings

// On the server's page the recordings are the workspace's own.
const web = () => Boolean(state.client && state.client.web);
function workspaceRecordings() {
  m07.recordings = state.listing ? state.listing.audio : [];
}

// ---------------------------------------------------------------- kept settings

// The analysis settings the account keeps (M07): F0 method and range, the
// frame interval, silence trimming and the alignment of the F0 curves.
const KEPT_ANALYSIS = ["f0_backend", "min_f0_hz", "max_f0_hz", "f0_frame_interval_ms", "trim_silence"];

export function phonationKeptValues() {
  return { ...Object.fromEntries(KEPT_ANALYSIS.map((key) => [key, m07.analysis[key]])), alignment: m07.alignment };
}

function keepPhonation() {
  if (state.keepSettings) void state.keepSettings("M07", phonationKeptValues());
}

// Takes the kept settings, each of its type and within the service's bounds.
export function restorePhonationSettings(values) {
  if (!values || typeof values !== "object") return;
  const defaults = defaultAnalysis();
  const next = { ...m07.analysis };
  for (const key of KEPT_ANALYSIS) if (typeof values[key] === typeof defaults[key]) next[key] = values[key];
  if ([PRAAT_BACKEND, REAPER_BACKEND].includes(next.f0_backend) && !analysisProblem(next)) m07.analysis = next;
  if (["normalize", "onset"].includes(values.alignment)) m07.alignment = values.alignment;
  rerender();
}

// A new workspace (or none): its recordings and results are gone.
export function resetPhonation() {
  for (const url of m07.audio.values()) URL.revokeObjectURL(url);
  Object.assign(m07, { folder: null, recordings: [], slots: { source: emptySlot(), target: emptySlot() }, base: null,
    controls: null, edited: false, selected: null, generated: null, audio: new Map(), playing: "", saved: null,
    history: null, failure: null });
}

async function chooseRecordings() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    m07.folder = grant;
    const entries = await state.client.task({ op: "file_list", id: grant.id });
    m07.recordings = entries.filter((e) => /\.wav$/iu.test(e.name));
    m07.slots = { source: emptySlot(), target: emptySlot() };
    clearBanner();
  } catch (e) {
    showError(e, { op: "choose" });
  }
  rerender();
}

async function pickRecording(role, id) {
  const slot = emptySlot();
  m07.slots[role] = slot;
  slot.fileId = id;
  slot.entry = m07.recordings.find((r) => r.id === id) || null;
  rerender();
  if (!slot.entry) return;
  if (!(slot.entry.size <= MAX_WAVEFORM_BYTES)) {
    slot.audio = { status: "error" };
    rerender();
    return;
  }
  try {
    const answer = await state.client.task({ op: "file_read", id }, { priority: PRIORITY.user });
    const decoded = decodeWavSamples(base64ToBytes(answer.base64));
    if (m07.slots[role] !== slot) return;
    slot.audio = { status: "ok", ...decoded };
    slot.ref = await state.client.task({ op: "m07_source", id, sha256: answer.sha256 }, { priority: PRIORITY.user });
  } catch (e) {
    if (m07.slots[role] === slot) slot.audio = { status: "error" };
    showError(e, { op: "m07_source" });
    rerender();
    return;
  }
  rerender();
  loadSpectrogram(role, slot);
}

async function loadSpectrogram(role, slot) {
  const seconds = slot.audio.frames / slot.audio.sampleRate;
  const win = spectrogramWindow({ source: slot.entry, start: 0, end: seconds, pixelWidth: plotWidth() - MARGIN.left - MARGIN.right });
  if (!win.request) { slot.spectrogram = { status: "error" }; rerender(); return; }
  slot.spectrogram = { status: "loading" };
  for (let attempt = 1; ; attempt++) {
    try {
      const value = await previewLane.run(() => state.client.preview(win.request));
      const preview = decodePreview(value, base64ToBytes);
      const image = await createImageBitmap(new ImageData(greyRgba(preview.pixels, preview.width, preview.height), preview.width, preview.height));
      if (m07.slots[role] !== slot) { image.close(); return; }
      slot.spectrogram = { status: "ok", image };
      break;
    } catch (e) {
      const busy = e && e.reply && e.reply.error === PREVIEW_BUSY;
      if (busy && attempt < SPECTROGRAM_TRIES) {
        await new Promise((resolve) => setTimeout(resolve, SPECTROGRAM_RETRY_MS));
        if (m07.slots[role] !== slot) return;
        continue;
      }
      if (m07.slots[role] === slot) slot.spectrogram = { status: "error" };
      break;
    }
  }
  drawSlot(role);
}

// ---------------------------------------------------------------- jobs

async function runJob(body) {
  m07.failure = null;
  let view = await state.client.task({ op: "m07_create", body }, { priority: PRIORITY.user });
  const pacer = new PollPacer({ fastMs: 200 });
  let wait = 0;
  while (ACTIVE_STATES.has(view.state)) {
    m07.busy = t("m07.progress", { percent: Math.round(100 * (view.progress || 0)) });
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
    wait = pacer.next({ changed, failed });
  }
  if (view.state !== "succeeded") {
    m07.failure = view.error_code || view.state;
    return null;
  }
  return view;
}

function resultFiles(view) {
  return new Map(((view.result_manifest && view.result_manifest.files) || []).map((f) => [f.name, f]));
}

async function readResult(view, name) {
  const file = resultFiles(view).get(name);
  return base64ToBytes((await state.client.task({ op: "result", job: view.id, id: file.id }, { priority: PRIORITY.user })).base64);
}

async function step(work, op) {
  m07.busy = t("m07.working");
  rerender();
  try {
    await work();
    if (!m07.failure) clearBanner();
  } catch (e) {
    showError(e, { op });
  } finally {
    m07.busy = null;
    rerender();
  }
}

// An analyze or apply job becomes the base of the next step: its points,
// the pair's tracks and a y range that stays put while points are dragged.
async function takeBase(view) {
  const metadata = JSON.parse(new TextDecoder().decode(await readResult(view, METADATA_NAME)));
  m07.base = { id: view.id, metadata };
  m07.controls = structuredClone(metadata.controls);
  m07.edited = false;
  m07.selected = null;
  const voiced = [...metadata.source_f0, ...metadata.target_f0, ...metadata.controls.source, ...metadata.controls.target]
    .filter((v) => Number.isFinite(v) && v > 0);
  const lo = voiced.length ? Math.min(...voiced) : 50;
  const hi = voiced.length ? Math.max(...voiced) : 300;
  const pad = Math.max(20, (hi - lo) * 0.25);
  m07.yRange = [Math.max(0, Math.floor((lo - pad) / 10) * 10), Math.ceil((hi + pad) / 10) * 10];
}

async function analyse() {
  const { source, target } = m07.slots;
  if (!source.ref || !target.ref) { showBanner(t("m07.noFolder"), "error"); return; }
  const problem = analysisProblem(m07.analysis);
  if (problem) { showBanner(t("m07.badSetting", { field: t(`m07.${problem}`) }), "error"); return; }
  await step(async () => {
    const view = await runJob(analyzeBody(PROJECT, newKey("m07"), source.ref, target.ref, m07.analysis, m07.alignment, m07.pointCount));
    if (view) await takeBase(view);
    await loadHistory();
  }, "m07_create");
}

// Refuses a step on an analysis the form no longer matches, naming what
// changed; true when the step may go on.
function analysisCurrent() {
  const changes = staleAgainst(m07.base, m07.analysis, m07.slots.source.ref, m07.slots.target.ref);
  if (!changes.length) return true;
  const label = (key) => ({ source: t("m07.source"), target: t("m07.target"), f0_backend: t("m07.f0Method"),
    trim_silence: t("m07.trim") }[key] ?? t(`m07.${key}`));
  showBanner(t("m07.stale", { changes: changes.map(label).join(", ") }), "error");
  return false;
}

async function apply() {
  if (!m07.base) return;
  if (!analysisCurrent()) return;
  const problem = controlsProblem(m07.controls, m07.base.metadata.alignment);
  if (problem) { showBanner(t("m07.badControls", { code: problem }), "error"); return; }
  await step(async () => {
    const view = await runJob(applyBody(PROJECT, newKey("m07"), m07.base, m07.controls));
    if (view) await takeBase(view);
    await loadHistory();
  }, "m07_create");
}

async function generate() {
  if (!m07.base) return;
  if (!analysisCurrent()) return;
  await step(async () => {
    const view = await runJob(generateBody(PROJECT, newKey("m07"), m07.base,
      { stepCount: m07.stepCount, continuumType: m07.continuumType, reverse: m07.reverse }));
    if (view) await openContinuum(view);
    await loadHistory();
  }, "m07_create");
}

async function openContinuum(view) {
  const display = await state.client.task({ op: "m07_f0", job: view.id }, { priority: PRIORITY.user });
  for (const url of m07.audio.values()) URL.revokeObjectURL(url);
  m07.audio = new Map();
  m07.playing = "";
  m07.saved = null;
  m07.generated = { id: view.id, view, display, files: resultFiles(view) };
}

async function play(name) {
  const g = m07.generated;
  if (!g || !g.files.has(name)) return;
  try {
    let url = m07.audio.get(name);
    if (!url) {
      url = URL.createObjectURL(new Blob([await readResult(g.view, name)], { type: "audio/wav" }));
      m07.audio.set(name, url);
    }
    m07.playing = name;
    const audio = $("m07-audio");
    if (audio) {
      audio.src = url;
      audio.dataset.name = name;
      audio.play().catch(() => {});
    }
    rerender();
  } catch (e) {
    showError(e, { op: "result" });
  }
}

async function saveGroup() {
  const g = m07.generated;
  if (!g) return;
  try {
    // The server's page hands the group's files to the browser as downloads.
    const grant = web() ? { id: WORKSPACE_FOLDER } : await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    m07.saved = await state.client.task({ op: "m07_save", job: g.id, directory: grant.id, name: m07.groupName }, { priority: PRIORITY.user });
    clearBanner();
  } catch (e) {
    showError(e, { op: "m07_save" });
  }
  rerender();
}

async function loadHistory() {
  if (!state.client) return;
  try {
    m07.history = historyRows(await state.client.task({ op: "m07_list" }, { priority: PRIORITY.poll }));
  } catch (e) {
    m07.history = [];
    showError(e, { op: "m07_list" });
  }
  rerender();
}

async function takeUp(row) {
  await step(async () => {
    const view = await state.client.task({ op: "job", id: row.id }, { priority: PRIORITY.user });
    if (row.kind === "analysis") await takeBase(view);
    else await openContinuum(view);
  }, row.kind === "analysis" ? "result" : "m07_f0");
}

// ---------------------------------------------------------------- drawing

function svg(tag, attrs = {}) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

function plotWidth() {
  const root = $("view-phonation");
  return Math.max(560, Math.min(1200, ((root && root.clientWidth) || 900) - 8));
}

function rgb(c, alpha = 1) { return `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${alpha})`; }

function frame(width, xEnd, [ylo, yhi], xLabel) {
  const plot = { x0: MARGIN.left, x1: width - MARGIN.right, y0: MARGIN.top, y1: PLOT_HEIGHT - MARGIN.bottom };
  const x = (v) => plot.x0 + (v / xEnd) * (plot.x1 - plot.x0);
  const y = (v) => plot.y1 - ((v - ylo) / (yhi - ylo || 1)) * (plot.y1 - plot.y0);
  const value = (py) => ylo + ((plot.y1 - py) / (plot.y1 - plot.y0)) * (yhi - ylo);
  const g = svg("g");
  g.append(svg("rect", { x: plot.x0, y: plot.y0, width: plot.x1 - plot.x0, height: plot.y1 - plot.y0, class: "m07-plot" }));
  const ticks = 5;
  for (let k = 0; k <= ticks; k++) {
    const hz = ylo + ((yhi - ylo) * k) / ticks;
    g.append(svg("line", { x1: plot.x0, x2: plot.x1, y1: y(hz), y2: y(hz), class: "m07-grid" }));
    const label = svg("text", { x: plot.x0 - 4, y: y(hz) + 4, class: "m07-tick", "text-anchor": "end" });
    label.textContent = String(Math.round(hz));
    g.append(label);
    const at = (xEnd * k) / ticks;
    const xl = svg("text", { x: x(at), y: plot.y1 + 14, class: "m07-tick", "text-anchor": "middle" });
    xl.textContent = String(Math.round(at));
    g.append(xl);
  }
  const caption = svg("text", { x: (plot.x0 + plot.x1) / 2, y: PLOT_HEIGHT - 2, class: "m07-tick", "text-anchor": "middle" });
  caption.textContent = xLabel;
  g.append(caption);
  return { g, x, y, value, plot };
}

function runsPath(runs, x, y) {
  return runs.map((run) => run.map(([a, v], i) => `${i ? "L" : "M"}${x(a).toFixed(1)},${y(v).toFixed(1)}`).join("")).join("");
}

function contours(width) {
  const meta = m07.base.metadata;
  const mode = meta.alignment;
  const end = Math.max(axisEnd(mode, meta.source_f0, meta.target_f0), m07.controls.axis[m07.controls.axis.length - 1]);
  const { g, x, y, value, plot } = frame(width, end, m07.yRange, t(mode === "onset" ? "m07.axisMs" : "m07.axisPercent"));
  const root = svg("svg", { id: "m07-contours", width, height: PLOT_HEIGHT, class: "m07-svg" });
  root.append(g);
  for (const role of ["source", "target"]) {
    const track = meta[`${role}_f0`];
    const span = voicedRange(track);
    // The voiced span on the axis: all of it in percent, its length in ms.
    if (span) {
      const spanEnd = mode === "onset" ? span[1] - span[0] : 100;
      root.append(svg("rect", { x: x(0), width: Math.max(1, x(spanEnd) - x(0)), y: role === "source" ? plot.y1 - 6 : plot.y1 - 12,
        height: 5, fill: rgb(COLORS[role], 0.5), class: "m07-span", "data-role": role }));
    }
    root.append(svg("path", { d: runsPath(trackOnAxis(track, mode), x, y), class: "m07-track", stroke: rgb(COLORS[role], 0.45), "data-role": role }));
  }
  for (const role of ["source", "target"]) {
    const values = m07.controls[role];
    const line = svg("polyline", { points: m07.controls.axis.map((a, i) => `${x(a).toFixed(1)},${y(values[i]).toFixed(1)}`).join(" "),
      class: "m07-controls", stroke: rgb(COLORS[role]), "data-role": role });
    root.append(line);
    values.forEach((v, i) => {
      const selected = m07.selected && m07.selected.role === role && m07.selected.index === i;
      const dot = svg("circle", { cx: x(m07.controls.axis[i]), cy: y(v), r: selected ? 6 : 4.5, class: selected ? "m07-point selected" : "m07-point",
        stroke: rgb(COLORS[role]), "data-role": role, "data-index": i });
      dot.addEventListener("pointerdown", (ev) => {
        ev.preventDefault();
        m07.selected = { role, index: i };
        m07.drag = { role, index: i, startY: ev.clientY, moved: false };
        dot.setPointerCapture(ev.pointerId);
      });
      dot.addEventListener("pointermove", (ev) => {
        const d = m07.drag;
        if (!d || d.role !== role || d.index !== i) return;
        // A click that wobbles a pixel selects the point without editing it.
        if (!d.moved && Math.abs(ev.clientY - d.startY) < 3) return;
        const box = root.getBoundingClientRect();
        const next = pointValue(value(Math.min(plot.y1, Math.max(plot.y0, ev.clientY - box.top))));
        if (next === null) return;
        values[i] = next;
        d.moved = true;
        m07.edited = true;
        dot.setAttribute("cy", y(next));
        line.setAttribute("points", m07.controls.axis.map((a, k) => `${x(a).toFixed(1)},${y(values[k]).toFixed(1)}`).join(" "));
      });
      dot.addEventListener("pointerup", () => { m07.drag = null; rerender(); });
      root.append(dot);
    });
  }
  return root;
}

function fan(width) {
  const curves = m07.generated.display.curves;
  const mode = m07.generated.display.alignment;
  const end = Math.max(1, ...curves.map((c) => c.axis[c.axis.length - 1] || 0));
  const voiced = curves.flatMap((c) => c.values.filter((v) => v > 0));
  const lo = voiced.length ? Math.min(...voiced) : 50;
  const hi = voiced.length ? Math.max(...voiced) : 300;
  const pad = Math.max(10, (hi - lo) * 0.15);
  const range = [Math.max(0, Math.floor((lo - pad) / 10) * 10), Math.ceil((hi + pad) / 10) * 10];
  const { g, x, y } = frame(width, end, range, t(mode === "onset" ? "m07.axisMs" : "m07.axisPercent"));
  const root = svg("svg", { id: "m07-fan", width, height: PLOT_HEIGHT, class: "m07-svg" });
  root.append(g);
  curves.forEach((c, k) => {
    const f = curves.length > 1 ? k / (curves.length - 1) : 0;
    const color = COLORS.source.map((s, j) => Math.round(s + (COLORS.target[j] - s) * f));
    const runs = [];
    let run = [];
    c.axis.forEach((a, i) => {
      if (c.values[i] > 0) run.push([a, c.values[i]]);
      else if (run.length) { runs.push(run); run = []; }
    });
    if (run.length) runs.push(run);
    const playing = m07.playing === `${c.name}.wav`;
    root.append(svg("path", { d: runsPath(runs, x, y), class: playing ? "m07-step playing" : "m07-step", stroke: rgb(color), "data-step": c.name }));
  });
  return root;
}

function drawSlot(role) {
  const canvas = $(`m07-wave-${role}`);
  const slot = m07.slots[role];
  if (!canvas) return;
  const width = Number(canvas.getAttribute("width"));
  const g = canvas.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, width, SLOT_WAVE + SLOT_SPEC);
  const x0 = MARGIN.left, x1 = width - MARGIN.right;
  canvas.dataset.audio = slot.audio ? slot.audio.status : "";
  canvas.dataset.spectrogram = slot.spectrogram ? slot.spectrogram.status : "";
  if (slot.audio && slot.audio.status === "ok") {
    const { lo, hi } = waveformColumns(slot.audio.samples, 0, slot.audio.frames, Math.max(1, Math.floor(x1 - x0)));
    g.strokeStyle = rgb(COLORS[role]);
    g.beginPath();
    for (let c = 0; c < lo.length; c++) {
      g.moveTo(x0 + c + 0.5, SLOT_WAVE / 2 - hi[c] * (SLOT_WAVE / 2 - 2));
      g.lineTo(x0 + c + 0.5, SLOT_WAVE / 2 - lo[c] * (SLOT_WAVE / 2 - 2) + 1);
    }
    g.stroke();
  }
  if (slot.spectrogram && slot.spectrogram.status === "ok") {
    g.imageSmoothingEnabled = true;
    g.drawImage(slot.spectrogram.image, x0, SLOT_WAVE, x1 - x0, SLOT_SPEC);
  } else {
    g.fillStyle = "#f4f4f4";
    g.fillRect(x0, SLOT_WAVE, x1 - x0, SLOT_SPEC);
  }
  g.fillStyle = "#333";
  g.font = "12px sans-serif";
  g.fillText(roleText(role), 4, 14);
}

// ---------------------------------------------------------------- form

function numberField(id, label, value, onchange, attrs = {}) {
  return h("label", { class: "m07-field" }, h("span", {}, label),
    h("input", { id, type: "number", value, ...attrs, onchange: (ev) => onchange(Number(ev.target.value)) }));
}

function selectField(id, label, options, value, onchange, attrs = {}) {
  return h("label", { class: "m07-field" }, h("span", {}, label),
    h("select", { id, ...attrs, onchange: (ev) => onchange(ev.target.value) },
      options.map(([v, text]) => h("option", { value: v, selected: String(v) === String(value) }, text))));
}

function slotPart(role, width, idle) {
  const slot = m07.slots[role];
  const options = [["", t("m07.pick")], ...m07.recordings.map((r) => [r.id, r.name])];
  const parts = [selectField(`m07-${role}`, roleText(role), options, slot.fileId, (v) => pickRecording(role, v),
    { disabled: !idle || !m07.recordings.length })];
  if (slot.audio && slot.audio.status === "error") parts.push(h("p", { class: "err" }, t("m07.audioUnreadable")));
  parts.push(h("canvas", { id: `m07-wave-${role}`, width, height: SLOT_WAVE + SLOT_SPEC, class: "m07-slot" }));
  return h("div", { class: "m07-slot-wrap", "data-role": role }, parts);
}

function pointEditor() {
  const sel = m07.selected;
  if (!sel || !m07.controls) return null;
  const axis = m07.controls.axis[sel.index];
  const unit = m07.base.metadata.alignment === "onset" ? " ms" : " %";
  return numberField("m07-point-value",
    t("m07.pointValue", { index: sel.index + 1, role: roleText(sel.role), axis: `${Math.round(axis * 10) / 10}${unit}` }),
    m07.controls[sel.role][sel.index], (v) => {
      const next = pointValue(v);
      if (next !== null) { m07.controls[sel.role][sel.index] = next; m07.edited = true; }
      rerender();
    }, { min: 0, max: 1000, step: 0.1 });
}

function voicedLine() {
  const meta = m07.base.metadata;
  return h("p", { class: "hint", id: "m07-voiced" }, ["source", "target"].map((role) => {
    const span = voicedRange(meta[`${role}_f0`]);
    return span ? t("m07.voiced", { role: roleText(role), first: span[0], last: span[1] }) : t("m07.noVoiced", { role: roleText(role) });
  }).join("　"));
}

function historyPart(idle) {
  const rows = m07.history || [];
  const list = rows.length
    ? h("ul", { id: "m07-history", class: "m07-history" }, rows.map((r) => {
      const label = r.kind === "analysis" ? t("m07.kindAnalysis") : r.kind === "continuum" ? t("m07.kindContinuum", { steps: r.steps })
        : t("m07.kindOther", { state: r.error ? `${r.state}, ${r.error}` : r.state });
      const when = Number.isFinite(r.created) ? new Date(r.created * 1000).toLocaleString(state.locale) : "";
      const action = r.kind === "analysis" ? t("m07.use") : r.kind === "continuum" ? t("m07.open") : null;
      return h("li", { "data-job": r.id, "data-kind": r.kind }, h("span", {}, `${when} · ${label} · ${r.id.slice(0, 8)}`),
        action ? h("button", { class: "secondary", type: "button", disabled: !idle, onclick: () => takeUp(r) }, action) : null);
    }))
    : h("p", { class: "hint", id: "m07-history" }, t("m07.noHistory"));
  return [h("h3", {}, t("m07.history"), " ",
    h("button", { class: "secondary", type: "button", id: "m07-history-refresh", disabled: !idle, onclick: loadHistory }, t("m07.refresh"))), list];
}

export function renderPhonation() {
  const root = $("view-phonation");
  if (!root) return;
  if (m07.history === null && state.client) {
    m07.history = [];
    loadHistory();
  }
  const idle = !m07.busy && Boolean(state.client);
  if (web()) workspaceRecordings();
  const width = plotWidth();
  const a = m07.analysis;
  const setA = (key) => (v) => { m07.analysis[key] = v; rerender(); keepPhonation(); };
  const parts = [
    h("div", { class: "toolbar" },
      web() ? recordingSource("m07-choose", () => { workspaceRecordings(); rerender(); }, false)
        : h("button", { class: "secondary", type: "button", id: "m07-choose", disabled: !idle, onclick: chooseRecordings }, t("m07.chooseFolder")),
      m07.folder && !m07.recordings.length ? h("span", { class: "hint" }, t("m07.noWav")) : null),
    h("div", { class: "m07-slots" }, slotPart("source", width, idle), slotPart("target", width, idle)),
    h("h3", {}, t("m07.settings")),
    h("div", { class: "toolbar m07-settings" },
      ANALYSIS_FIELDS.map((f) => numberField(`m07-${f.name.replaceAll("_", "-")}`, t(`m07.${f.name}`), a[f.name], setA(f.name),
        { min: f.min, max: f.max, step: f.step })),
      selectField("m07-f0-method", t("m07.f0Method"), [[PRAAT_BACKEND, t("m07.methodPraat")], [REAPER_BACKEND, t("m07.methodReaper")]],
        a.f0_backend, setA("f0_backend")),
      h("label", { class: "m07-field m07-check" }, h("input", { id: "m07-trim", type: "checkbox", checked: a.trim_silence,
        onchange: (ev) => setA("trim_silence")(ev.target.checked) }), h("span", {}, t("m07.trim"))),
      selectField("m07-alignment", t("m07.alignment"), [["normalize", t("m07.alignNormalize")], ["onset", t("m07.alignOnset")]],
        m07.alignment, (v) => { m07.alignment = v; rerender(); keepPhonation(); }),
      numberField("m07-point-count", t("m07.pointCount"), m07.pointCount, (v) => {
        if (Number.isInteger(v) && v >= MIN_POINTS && v <= MAX_POINTS) m07.pointCount = v;
        rerender();
      }, { min: MIN_POINTS, max: MAX_POINTS, step: 1 }),
      h("button", { class: "primary", type: "button", id: "m07-analyse", disabled: !idle || !m07.slots.source.ref || !m07.slots.target.ref,
        onclick: analyse }, t("m07.analyse"))),
  ];
  if (m07.busy) parts.push(h("p", { id: "m07-busy", class: "hint" }, m07.busy));
  if (m07.failure) {
    const known = `m07.error.${m07.failure}`;
    const text = M07_TEXTS[known] ? t(known) : t("m07.failed", { code: m07.failure });
    parts.push(h("p", { id: "m07-failure", class: "err", "data-code": m07.failure }, text));
  }
  if (m07.base) {
    parts.push(h("h3", {}, t("m07.contours")),
      h("p", { class: "hint", id: "m07-base" }, t("m07.basedOn", { job: m07.base.id.slice(0, 8) })),
      voicedLine(),
      h("div", { class: "m07-plot-wrap" }, contours(width)),
      h("p", { class: "hint" }, t("m07.editHint")),
      h("div", { class: "toolbar" }, pointEditor(),
        h("button", { class: "primary", type: "button", id: "m07-apply", disabled: !idle || !m07.edited, onclick: apply }, t("m07.apply")),
        m07.edited ? h("span", { class: "hint", id: "m07-edited" }, t("m07.edited")) : null),
      h("h3", {}, t("m07.continuum")),
      h("div", { class: "toolbar" },
        selectField("m07-type", t("m07.type"), [[1, t("m07.type1")], [2, t("m07.type2")], [3, t("m07.type3")]], m07.continuumType,
          (v) => { m07.continuumType = Number(v); rerender(); }),
        numberField("m07-steps", t("m07.steps"), m07.stepCount, (v) => {
          if (Number.isInteger(v) && v >= MIN_STEPS && v <= MAX_STEPS) m07.stepCount = v;
          rerender();
        }, { min: MIN_STEPS, max: MAX_STEPS, step: 1 }),
        h("label", { class: "m07-field m07-check" }, h("input", { id: "m07-reverse", type: "checkbox", checked: m07.reverse,
          onchange: (ev) => { m07.reverse = ev.target.checked; } }), h("span", {}, t("m07.reverse"))),
        h("button", { class: "primary", type: "button", id: "m07-generate", disabled: !idle || m07.edited, onclick: generate }, t("m07.generate"))));
  }
  if (m07.generated) {
    const g = m07.generated;
    const steps = g.display.curves.map((c) => `${c.name}.wav`).filter((n) => g.files.has(n));
    parts.push(h("h3", {}, t("m07.fan")), h("div", { class: "m07-plot-wrap" }, fan(width)),
      h("div", { class: "toolbar m07-strip", id: "m07-strip" }, h("span", {}, t("m07.listen")),
        steps.map((name, i) => h("button", { type: "button", class: m07.playing === name ? "primary" : "secondary",
          id: `m07-step-${i + 1}`, "data-name": name, onclick: () => play(name) }, String(i + 1))),
        g.files.has(COMBINED_NAME) ? h("button", { type: "button", class: m07.playing === COMBINED_NAME ? "primary" : "secondary",
          id: "m07-combined", onclick: () => play(COMBINED_NAME) }, t("m07.all")) : null),
      h("audio", { id: "m07-audio", controls: true, src: m07.playing ? m07.audio.get(m07.playing) : null, "data-name": m07.playing || null }),
      h("div", { class: "toolbar" },
        h("label", { class: "m07-field" }, h("span", {}, t("m07.groupName")),
          h("input", { id: "m07-name", type: "text", value: m07.groupName, maxlength: 120, oninput: (ev) => { m07.groupName = ev.target.value; } })),
        h("button", { class: "primary", type: "button", id: "m07-save", disabled: !idle, onclick: saveGroup }, t(web() ? "web.download" : "m07.save")),
        m07.saved ? h("span", { class: "ok", id: "m07-saved" }, web() ? t("web.downloaded") : t("m07.saved", { count: m07.saved.count })) : null));
  }
  parts.push(...historyPart(idle));
  // Keep the audio element (and what it plays) across renders.
  const playing = $("m07-audio");
  root.replaceChildren(h("div", { class: "m07" }, parts));
  const fresh = $("m07-audio");
  if (playing && fresh && playing.dataset.name === fresh.dataset.name && playing.src) fresh.replaceWith(playing);
  drawSlot("source");
  drawSlot("target");
}


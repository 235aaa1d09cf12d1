// The parameter display (module M02): a folder's recordings and parameter
// tables; a recording opens the parameter result saved beside it (or a
// table the user picks), read through the desktop's "parameters" task: a
// large bundle window by window for the visible range, any other table
// whole. On the server's page the folder is the workspace: a recording
// opens the table of its newest analysis there, read whole through the
// server's table route of the stored result ("job_parameters"). The parameters show as one curve each, in groups the user names
// and fills, with the count, mean, minimum and maximum of the visible
// range; the wheel zooms, a drag pans and each move asks for a new window.

import { PRIORITY } from "../lib/bridge.js";
import { describeFailure } from "../lib/errors.js";
import { organizeListing, savedResultsOf } from "../lib/pairing.js";
import { displayLabel, labelOf } from "../lib/parameters.js";
import { COLORS, drawChart, panRange, robustRange, zoomRange } from "../lib/plot.js";
import { MemorySource, parseParameterTable, WindowSource } from "../lib/result.js";
import { decodePreview, greyRgba, placement, PreviewScheduler, problemMessage, spectrogramWindow, visiblePart } from "../lib/spectrogram.js";
import { base64ToBytes } from "../lib/wav.js";
import { waveformColumns } from "../lib/research.js";
import * as display from "../lib/parameter_display.js";
import { clearBanner, h, showError } from "./dom.js";
import { probe } from "./recordings.js";
import { recordingAudio } from "./research.js";
import { keepPageSettings } from "./settings.js";
import { previewLane } from "./spectrogram.js";
import { $, catalogue, state, t } from "./state.js";
import { WORKSPACE_FOLDER } from "../lib/web_tasks.js";

const CURVE_HEIGHT = 130;
const ZOOM_STEP = 0.5;
const KEEP_REST_MS = 400;
const SPECTROGRAM_HEIGHT = 180;
const WAVE_HEIGHT = 110;
// A visible range quieter than this is drawn at full scale, not blown up.
const SILENT_PEAK = 1e-3;

export const m02 = {
  settings: display.defaultSettings(),
  folder: null, // {id, label}
  listing: null, // organizeListing(...) plus entries
  analyses: new Map(), // on the web: recording name -> {job, at} of its newest analysis
  open: null, // {title, entryId, audio, loading, message, source, columns, range, tracks, stats}
  spectro: null, // {shown: {preview, image}, failure, message} of the visible range
  wave: null, // {id, status: "loading" | "ready" | "failed", record} of the open recording
};

// ---------------------------------------------------------------- settings

const web = () => Boolean(state.client && state.client.web);

// The window keeps the settings in its page settings file, the server's
// page with the account.
let keepTimer = null;
function keep() {
  if (keepTimer !== null) clearTimeout(keepTimer);
  keepTimer = setTimeout(() => {
    keepTimer = null;
    const kept = display.keptValues(m02.settings);
    if (web()) {
      if (state.keepSettings) void state.keepSettings("M02", kept);
    } else {
      void keepPageSettings({ m02: display.pageFileValue(kept) });
    }
  }, KEEP_REST_MS);
}

export function restoreParameterDisplay(values) {
  m02.settings = display.restoreSettings(display.fromPageFile(values));
}

// Another workspace (or none): nothing of the last one stays shown.
export function resetParameterDisplay() {
  resetSpectrogram();
  Object.assign(m02, { settings: display.defaultSettings(), folder: null, listing: null, analyses: new Map(), open: null, wave: null });
}

function setGroups(groups) {
  if (groups === m02.settings.groups) return;
  m02.settings.groups = groups;
  keep();
  renderParameterDisplay();
  void refresh();
}

// ---------------------------------------------------------------- the list's width

// The page's width for the list and the curves together.
function bodyWidth() {
  const body = document.querySelector(".m02-page .m02-body");
  return body && body.clientWidth > 0 ? body.clientWidth : Infinity;
}

function placeSide(side, handle, width) {
  side.style.flexBasis = `${width}px`;
  side.style.width = `${width}px`;
  handle.setAttribute("aria-valuenow", String(width));
}

// Sets the list's width, keeps it and draws the curves at their new width.
function setSideWidth(px) {
  const widths = display.withSideWidth(m02.settings.panelWidths, px, bodyWidth());
  const side = document.querySelector(".m02-page .m02-side");
  const handle = document.querySelector(".m02-page .m02-resize");
  if (side && handle) placeSide(side, handle, widths.side);
  if (widths.side === m02.settings.panelWidths.side) return;
  m02.settings.panelWidths = widths;
  keep();
  paintCurves();
  paintSignal();
  void refresh();
}

// The divider between the list and the curves: dragged, moved by the arrow
// keys (Home and End to its bounds), double-clicked back to the default.
function sideDivider(side) {
  const width = display.sideWidth(m02.settings.panelWidths);
  const handle = h("div", { class: "panel-resize-handle m02-resize", role: "separator", tabindex: "0",
    "aria-orientation": "vertical", "aria-label": t("m02.listWidth"), title: t("m02.listWidth"),
    "aria-valuemin": String(display.MIN_SIDE_WIDTH), "aria-valuemax": String(display.MAX_SIDE_WIDTH) });
  placeSide(side, handle, width);
  let drag = null;
  handle.addEventListener("pointerdown", (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    drag = { x: ev.clientX, width: side.getBoundingClientRect().width };
    handle.setPointerCapture(ev.pointerId);
    handle.classList.add("dragging");
  });
  handle.addEventListener("pointermove", (ev) => {
    if (!drag) return;
    // Only the list moves while dragging; the curves are drawn again at the end.
    const widths = display.withSideWidth(m02.settings.panelWidths, drag.width + ev.clientX - drag.x, bodyWidth());
    placeSide(side, handle, widths.side);
  });
  const end = (ev) => {
    if (!drag) return;
    const wanted = drag.width + ev.clientX - drag.x;
    drag = null;
    handle.classList.remove("dragging");
    setSideWidth(wanted);
  };
  handle.addEventListener("pointerup", end);
  handle.addEventListener("pointercancel", end);
  handle.addEventListener("keydown", (ev) => {
    const wanted = display.sideWidthForKey(ev.key, display.sideWidth(m02.settings.panelWidths, bodyWidth()));
    if (wanted === null) return;
    ev.preventDefault();
    setSideWidth(wanted);
  });
  handle.addEventListener("dblclick", () => setSideWidth(display.SIDE_WIDTH));
  return handle;
}

// ---------------------------------------------------------------- folder

async function chooseFolder() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    m02.folder = grant;
    await listFolder();
  } catch (e) {
    showError(e, { op: "choose" });
  }
}

async function listFolder() {
  if (!m02.folder) return;
  const op = m02.settings.recursive && !web() ? "research_scan" : "file_list";
  try {
    const entries = await state.client.task({ op, id: m02.folder.id });
    // On the web the tables are the results of the workspace's analyses.
    m02.analyses = web() ? display.workspaceAnalyses(await state.client.task({ op: "list" })) : new Map();
    m02.listing = { ...organizeListing(entries), entries };
    clearBanner();
  } catch (e) {
    m02.listing = null;
    showError(e, { op });
  }
  renderParameterDisplay();
}

// Parameter tables that belong to no recording of the listing.
function looseTables(listing) {
  const paired = new Set(listing.audio.flatMap((a) => savedResultsOf(a.name, listing.entries).map((e) => e.id)));
  return listing.parameters.filter((e) => !paired.has(e.id));
}

// ---------------------------------------------------------------- opening

async function openRecording(entry) {
  if (web()) {
    const analysis = m02.analyses.get(entry.name);
    if (!analysis) {
      m02.open = { title: entry.name, entryId: entry.id, message: t("m02.noWorkspaceResult") };
      renderParameterDisplay();
      return;
    }
    await openTable({ name: entry.name, job: analysis.job }, entry.name, entry.id, entry);
    return;
  }
  const saved = savedResultsOf(entry.name, m02.listing ? m02.listing.entries : []);
  if (!saved.length) {
    m02.open = { title: entry.name, entryId: entry.id, message: t("m02.noResult") };
    renderParameterDisplay();
    return;
  }
  await openTable(saved[0], entry.name, entry.id, entry);
}

// A table picked on its own shows beside the recording of its stem, when
// the folder holds one.
function recordingOfTable(table) {
  if (!m02.listing) return null;
  return m02.listing.audio.find((a) => savedResultsOf(a.name, m02.listing.entries).some((e) => e.id === table.id)) ?? null;
}

async function openTable(table, title = table.name, entryId = table.id, audio = recordingOfTable(table)) {
  // A table of the web page is an analysis's result, named by its job.
  const open = { title, entryId, audio, table: table.job ? null : table.name, loading: true };
  resetSpectrogram();
  if (audio) void probe(audio).then(() => { if (m02.open === open) paintSpectrogram(); });
  m02.open = open;
  renderParameterDisplay();
  const request = table.job ? { op: "job_parameters", job: table.job } : { op: "parameters", id: table.id };
  try {
    const fetchWindow = (view) => previewLane.run(() => state.client.task({ ...request, view }));
    const first = await fetchWindow(null);
    const source = first && first.streamed === true ? new WindowSource(fetchWindow, first) : new MemorySource(parseParameterTable(first));
    if (m02.open !== open) return;
    Object.assign(open, { loading: false, source, columns: source.columns(), range: [0, source.duration || 1], tracks: {}, stats: {} });
  } catch (e) {
    if (m02.open !== open) return;
    Object.assign(open, { loading: false, message: describeFailure(e, catalogue, state.locale, { op: request.op }) });
  }
  renderParameterDisplay();
  void refresh();
}

// ---------------------------------------------------------------- the window

function plan(open) {
  const available = new Set(open.columns.map((c) => c.key));
  return display.displayPlan(m02.settings.groups, available, m02.settings);
}

// One window at a time: a move while one is asked for asks again for the
// newest range once it answers.
async function refresh() {
  const open = m02.open;
  if (!open || !open.source) return;
  if (open.fetching) {
    open.again = true;
    return;
  }
  const canvas = document.querySelector(".m02-page .parameter-curve");
  const width = canvas ? canvas.clientWidth - 76 : 1000;
  const { columns } = plan(open);
  const view = display.windowView(open.range, open.source.duration, width, columns);
  open.fetching = true;
  try {
    const tracks = await open.source.window(view.parameters, view.start, view.end, view.width);
    const stats = await open.source.stats(view.parameters, view.start, view.end);
    if (m02.open !== open) return;
    Object.assign(open, { tracks, stats, shown: [view.start, view.end] });
  } catch (e) {
    showError(e, { op: "parameters" });
  } finally {
    open.fetching = false;
  }
  if (m02.open !== open) return;
  paintCurves();
  paintSignal();
  if (open.again) {
    open.again = false;
    void refresh();
  }
}

function moveTo(range) {
  const open = m02.open;
  open.range = display.clampRange(range, open.source.duration);
  paintCurves();
  paintSignal();
  void refresh();
}

function columnLabel(open, key) {
  const c = open.columns.find((x) => x.key === key);
  return c ? displayLabel(key, state.locale, c.label) : displayLabel(key, state.locale, labelOf(key));
}

function paintCurves() {
  const open = m02.open;
  if (!open || !open.source) return;
  const [start, end] = open.range;
  const dpr = window.devicePixelRatio || 1;
  for (const canvas of document.querySelectorAll(".m02-page canvas.parameter-curve")) {
    const key = canvas.dataset.column;
    const track = open.tracks[key];
    const cssWidth = canvas.clientWidth || 800, cssHeight = canvas.clientHeight || CURVE_HEIGHT;
    canvas.width = Math.round(cssWidth * dpr);
    canvas.height = Math.round(cssHeight * dpr);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const color = COLORS[Number(canvas.dataset.index) % COLORS.length];
    const series = track ? [{ label: columnLabel(open, key), color, ...track }] : [];
    const unit = (open.columns.find((c) => c.key === key) || { unit: "" }).unit;
    const layout = drawChart(ctx, cssWidth, cssHeight, { start, end, panels: [{ title: columnLabel(open, key), unit, series,
      range: display.curveRange(robustRange(series)) }], tiers: [], labels: { time: t("result.time") } });
    canvas.dataset.plotLeft = String(layout.plotLeft);
    canvas.dataset.plotWidth = String(layout.plotWidth);
    canvas.dataset.points = String(track ? track.t.length : 0);
    const texts = display.formatStats(open.stats[key]);
    const row = canvas.closest(".m02-curve");
    for (const name of ["count", "mean", "min", "max"]) {
      const cell = row && row.querySelector(`[data-stat=${name}]`);
      if (cell) cell.textContent = texts[name];
    }
    if (row) row.dataset.mean = open.stats[key] && Number.isFinite(open.stats[key].mean) ? String(open.stats[key].mean) : "";
  }
  const readout = $("m02-range");
  if (readout) readout.textContent = t("m02.range", { start: start.toFixed(3), end: end.toFixed(3) });
}

function attachGestures(canvas) {
  let drag = null;
  const timeAt = (clientX) => {
    const open = m02.open;
    const rect = canvas.getBoundingClientRect();
    const left = Number(canvas.dataset.plotLeft) || 64, width = Number(canvas.dataset.plotWidth) || rect.width - 76;
    return open.range[0] + ((clientX - rect.left - left) / width) * (open.range[1] - open.range[0]);
  };
  canvas.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    const open = m02.open;
    if (!ev.deltaY || !open || !open.source) return;
    moveTo(zoomRange(open.range, ev.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, timeAt(ev.clientX), open.source.duration || 1));
  }, { passive: false });
  canvas.addEventListener("pointerdown", (ev) => { drag = { x: ev.clientX, range: m02.open.range }; canvas.setPointerCapture(ev.pointerId); });
  canvas.addEventListener("pointerup", () => { drag = null; });
  canvas.addEventListener("pointermove", (ev) => {
    if (!drag) return;
    const open = m02.open;
    const width = Number(canvas.dataset.plotWidth) || canvas.clientWidth;
    const delta = -((ev.clientX - drag.x) / Math.max(1, width)) * (drag.range[1] - drag.range[0]);
    moveTo(panRange(drag.range, delta, open.source.duration || 1));
  });
  canvas.addEventListener("dblclick", () => moveTo([0, m02.open.source.duration || 1]));
}

// ---------------------------------------------------------------- spectrogram

// The recording's spectrogram over the visible range, above the curves and
// on their time axis, asked of the desktop's preview slot (one request at a
// time, the newest range first) through the lane the windows use.
let previews = null;
function previewScheduler() {
  if (!previews && state.client && typeof state.client.preview === "function") {
    previews = new PreviewScheduler({
      send: (request) => previewLane.run(() => state.client.preview(request)),
      deliver: (request, value) => previewAnswered(request, value, null),
      fail: (request, error) => previewAnswered(request, null, error),
    });
  }
  return previews;
}

function resetSpectrogram() {
  if (m02.spectro && m02.spectro.shown && m02.spectro.shown.image.close) m02.spectro.shown.image.close();
  m02.spectro = null;
  if (previews) previews.want(null);
}

function previewAnswered(request, value, error) {
  const sp = m02.spectro;
  const open = m02.open;
  if (!sp || !open || !open.audio || request.id !== open.audio.id) return;
  let preview = null;
  try {
    if (!error) preview = decodePreview(value, base64ToBytes);
  } catch {
    error = "preview_failed";
  }
  if (error) {
    sp.failure = problemMessage(error);
    spectrogramStatus();
    return;
  }
  createImageBitmap(new ImageData(greyRgba(preview.pixels, preview.width, preview.height), preview.width, preview.height)).then((image) => {
    if (m02.spectro !== sp) { image.close(); return; }
    if (sp.shown && sp.shown.image.close) sp.shown.image.close();
    sp.shown = { preview, image };
    sp.failure = null;
    paintSpectrogram();
  }, () => { sp.failure = problemMessage("preview_failed"); spectrogramStatus(); });
}

function paintSpectrogram() {
  const canvas = document.querySelector(".m02-page canvas.m02-spectrogram");
  const open = m02.open;
  if (!canvas || !open || !open.source || !open.audio) return;
  const dpr = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 800, cssHeight = canvas.clientHeight || SPECTROGRAM_HEIGHT;
  canvas.width = Math.round(cssWidth * dpr);
  canvas.height = Math.round(cssHeight * dpr);
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, cssWidth, cssHeight);
  const { left, width } = plotMargins(canvas);
  const rect = { left, top: 4, width, height: cssHeight - 8 };
  g.strokeStyle = "#ccc";
  g.strokeRect(rect.left, rect.top, rect.width, rect.height);
  canvas.dataset.plotLeft = String(rect.left);
  canvas.dataset.plotWidth = String(rect.width);
  if (!m02.spectro) m02.spectro = { shown: null, failure: null, message: null };
  const sp = m02.spectro;
  const probed = state.info.get(open.audio.id);
  const scheduler = previewScheduler();
  const [start, end] = open.range;
  if (scheduler && probed && probed.status === "ok") {
    const win = spectrogramWindow({ source: open.audio, info: probed.info, start, end, pixelWidth: rect.width * dpr, channel: 0 });
    sp.message = win.problem ? problemMessage(win.problem) : null;
    scheduler.want(win.request ?? null);
  } else if (probed && probed.status === "error") {
    sp.message = { text: probed.error };
  }
  canvas.dataset.shown = "";
  if (sp.shown) {
    const at = placement(sp.shown.preview, { start, end, ...rect, topHz: sp.shown.preview.frequency_max });
    const part = visiblePart(at, rect, sp.shown.image.width, sp.shown.image.height);
    if (part) g.drawImage(sp.shown.image, part.sx, part.sy, part.sw, part.sh, part.dx, part.dy, part.dw, part.dh);
    g.fillStyle = "#333";
    g.font = "11px sans-serif";
    g.textAlign = "right";
    g.textBaseline = "top";
    g.fillText(`${Math.round(sp.shown.preview.frequency_max)} Hz`, rect.left - 4, rect.top);
    g.textBaseline = "bottom";
    g.fillText("0", rect.left - 4, rect.top + rect.height);
    canvas.dataset.shown = `${sp.shown.preview.start.toFixed(3)}-${sp.shown.preview.end.toFixed(3)}`;
  }
  spectrogramStatus();
}

function spectrogramStatus() {
  const el = $("m02-spectrogram-status");
  const sp = m02.spectro;
  if (!el) return;
  const message = sp ? sp.message ?? sp.failure : null;
  el.textContent = !message || message.quiet ? ""
    : message.text ?? (message.catalogue ? catalogue.text(message.catalogue, message.values ?? {}, state.locale) : t(message.page, message.values ?? {}));
}

// ---------------------------------------------------------------- waveform

// The curves' plot margins, so that a time lies above the same time.
function plotMargins(canvas) {
  const curve = document.querySelector(".m02-page canvas.parameter-curve");
  const left = curve ? Number(curve.dataset.plotLeft) || 64 : 64;
  const width = curve ? Number(curve.dataset.plotWidth) || canvas.clientWidth - 76 : canvas.clientWidth - 76;
  return { left, width: Math.max(1, Math.round(width)) };
}

// The open recording's waveform over the visible range, one strip per
// channel scaled to its peak in the range; its audio is read once, after
// the windows, through the shell's "research_audio".
function paintWave() {
  const canvas = document.querySelector(".m02-page canvas.m02-wave");
  const open = m02.open;
  if (!canvas || !open || !open.source || !open.audio) return;
  if (!m02.wave || m02.wave.id !== open.audio.id) {
    const wave = { id: open.audio.id, status: "loading", record: null };
    m02.wave = wave;
    recordingAudio(open.audio, PRIORITY.background).then((record) => {
      Object.assign(wave, { status: "ready", record });
      if (m02.wave === wave) paintWave();
    }, (e) => {
      Object.assign(wave, { status: "failed", error: e });
      if (m02.wave === wave) paintWave();
    });
  }
  const dpr = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 800, cssHeight = canvas.clientHeight || WAVE_HEIGHT;
  canvas.width = Math.round(cssWidth * dpr);
  canvas.height = Math.round(cssHeight * dpr);
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, cssWidth, cssHeight);
  const { left, width } = plotMargins(canvas);
  canvas.dataset.plotLeft = String(left);
  canvas.dataset.plotWidth = String(width);
  const [start, end] = open.range;
  const wave = m02.wave;
  g.font = "11px sans-serif";
  g.textBaseline = "middle";
  if (wave.status !== "ready") {
    g.fillStyle = "#5d6b78";
    g.fillText(t(wave.status === "loading" ? "research.waveLoading" : "research.waveFailed"), left + 8, cssHeight / 2);
    canvas.dataset.wave = wave.status;
    return;
  }
  const { audio } = wave.record;
  const strip = cssHeight / audio.channels;
  audio.data.forEach((samples, c) => {
    const columns = waveformColumns(samples, audio.rate, start, end, width, audio.overviews[c]);
    const peak = columns.reduce((m, col) => (col ? Math.max(m, -col[0], col[1]) : m), 0);
    const mid = strip * c + strip / 2, half = (strip / 2 - 2) / (peak > SILENT_PEAK ? peak : 1);
    g.strokeStyle = "#d5dce3";
    g.beginPath();
    g.moveTo(left, Math.round(mid) + 0.5);
    g.lineTo(left + width, Math.round(mid) + 0.5);
    g.stroke();
    g.fillStyle = "#1d2a36";
    columns.forEach((column, x) => {
      if (!column) return;
      const y0 = mid - column[1] * half, y1 = mid - column[0] * half;
      g.fillRect(left + x, y0, 1, Math.max(1, y1 - y0));
    });
  });
  canvas.dataset.wave = `ready:${audio.channels}x${audio.rate}`;
}

function paintSignal() {
  paintWave();
  paintSpectrogram();
}

// ---------------------------------------------------------------- rendering

function groupTitle(g, index) {
  return g.title || t("m02.groupNumbered", { n: index + 1 });
}

function renderGroup(open, g, index, curves, counter) {
  const available = open && open.columns ? open.columns : [];
  const addSelect = h("select", { class: "m02-add", "aria-label": t("m02.addParameter"),
    onchange: (ev) => { if (ev.target.value) setGroups(display.addParameter(m02.settings.groups, g.id, ev.target.value)); } },
  h("option", { value: "", text: t("m02.addParameter") }),
  available.filter((c) => !g.parameters.includes(c.key)).map((c) => h("option", { value: c.key, text: columnLabel(open, c.key) })));
  const head = h("div", { class: "toolbar m02-group-head" },
    h("input", { type: "text", class: "m02-title", value: groupTitle(g, index), maxlength: display.MAX_TITLE, "aria-label": t("m02.groupTitle"),
      onchange: (ev) => setGroups(display.renameGroup(m02.settings.groups, g.id, ev.target.value)) }),
    open && open.source ? addSelect : null,
    h("button", { type: "button", class: "secondary", onclick: () => setGroups(display.removeGroup(m02.settings.groups, g.id)) },
      t("m02.removeGroup")));
  const rows = curves.filter((c) => c.group === g.id).map((c) => {
    const chip = h("button", { type: "button", class: "secondary m02-remove", title: t("m02.removeParameter"),
      onclick: () => setGroups(display.removeParameter(m02.settings.groups, g.id, c.key)) }, "×");
    if (!open || !open.source) return h("div", { class: "m02-curve" }, h("span", { text: displayLabel(c.key, state.locale, labelOf(c.key)) }), chip);
    if (!c.column) {
      return h("div", { class: "m02-curve missing" }, h("span", { text: displayLabel(c.key, state.locale, labelOf(c.key)) }),
        h("span", { class: "muted", text: t("m02.notInTable") }), chip);
    }
    const canvas = h("canvas", { class: "parameter-curve", "data-column": c.column, "data-key": c.key, "data-index": String(counter.n++) });
    canvas.style.height = `${CURVE_HEIGHT}px`;
    attachGestures(canvas);
    const stat = (name) => h("span", {}, `${t(`result.${name}`)} `, h("b", { "data-stat": name, text: "—" }));
    return h("div", { class: "m02-curve", "data-column": c.column },
      h("div", { class: "toolbar m02-stats" }, h("b", { text: columnLabel(open, c.column) }), stat("count"), stat("mean"), stat("min"), stat("max"), chip),
      canvas);
  });
  return h("section", { class: "m02-group", "data-group": g.id }, head, rows);
}

export function renderParameterDisplay() {
  const root = $("view-parameters");
  if (!root) return;
  const s = m02.settings;
  const check = (key, label, after) => h("label", { class: "check" }, h("input", { type: "checkbox", id: `m02-${key}`, checked: s[key] === true,
    onchange: (ev) => { s[key] = ev.target.checked; keep(); after(); } }), ` ${t(label)}`);
  // The server's page lists its workspace at once and on request.
  if (web() && !m02.folder) {
    m02.folder = { id: WORKSPACE_FOLDER, label: t("web.folder") };
    void listFolder();
  }
  const bar = web()
    ? h("div", { class: "toolbar" },
      h("button", { type: "button", class: "secondary", id: "m02-refresh", onclick: () => void listFolder() }, t("files.refresh")),
      h("b", { text: t("web.folder") }))
    : h("div", { class: "toolbar" },
      h("button", { type: "button", class: m02.folder ? "secondary" : "primary", id: "m02-choose", disabled: !state.client, onclick: chooseFolder },
        t("m02.chooseFolder")),
      check("recursive", "research.includeSubfolders", () => void listFolder()),
      m02.folder ? h("b", { text: m02.folder.label }) : h("span", { class: "muted", text: t("files.none") }));
  const side = h("div", { class: "m02-side" });
  if (m02.listing) {
    const files = h("div", { class: "m02-files" }, m02.listing.audio.map((e) =>
      h("button", { type: "button", class: m02.open && m02.open.entryId === e.id ? "primary" : "secondary", "data-id": e.id,
        onclick: () => void openRecording(e) }, e.name)));
    const loose = looseTables(m02.listing);
    const tables = m02.listing.parameters.length ? h("label", {}, `${t("m02.table")} `,
      h("select", { id: "m02-table", onchange: (ev) => {
        const entry = m02.listing.parameters.find((x) => x.id === ev.target.value);
        if (entry) void openTable(entry);
      } }, h("option", { value: "", text: t("m02.pickTable") }),
      m02.listing.parameters.map((e) => h("option", { value: e.id, text: e.name })))) : null;
    side.append(h("h3", { text: t("m02.recordings") }), files,
      m02.listing.audio.length ? "" : h("p", { class: "muted", text: t("m02.noRecordings") }),
      tables ?? "", loose.length ? h("p", { class: "muted", text: t("m02.looseTables", { count: loose.length }) }) : "");
  }
  const open = m02.open;
  const main = h("div", { class: "m02-main" });
  if (open) {
    main.append(h("h2", { text: open.table && open.table !== open.title ? `${open.title} · ${open.table}` : open.title }));
    if (open.loading) main.append(h("p", { class: "muted", text: t("result.loading") }));
    if (open.message) main.append(h("p", { class: "problems", text: open.message }));
  }
  if (open && open.source) {
    const zoom = (factor) => moveTo(zoomRange(open.range, factor, (open.range[0] + open.range[1]) / 2, open.source.duration || 1));
    main.append(h("div", { class: "toolbar" },
      check("reaper", "m02.reaper", () => { renderParameterDisplay(); void refresh(); }),
      check("correction", "m02.correction", () => { renderParameterDisplay(); void refresh(); }),
      h("button", { type: "button", class: "secondary", id: "m02-zoom-in", onclick: () => zoom(ZOOM_STEP) }, t("result.zoomIn")),
      h("button", { type: "button", class: "secondary", id: "m02-zoom-out", onclick: () => zoom(1 / ZOOM_STEP) }, t("result.zoomOut")),
      h("button", { type: "button", class: "secondary", id: "m02-zoom-all", onclick: () => moveTo([0, open.source.duration || 1]) }, t("result.zoomAll")),
      check("showSpectrogram", "m02.showSpectrogram", () => { renderParameterDisplay(); void refresh(); }),
      check("showBoth", "m02.showBoth", () => { renderParameterDisplay(); void refresh(); }),
      h("span", { class: "muted", id: "m02-range" })));
    const panels = display.signalPanels(s);
    if (open.audio) {
      if (panels.wave) {
        const wave = h("canvas", { class: "m02-wave", id: "m02-wave" });
        wave.style.height = `${WAVE_HEIGHT}px`;
        attachGestures(wave);
        main.append(wave);
      }
      if (panels.spectrogram) {
        const picture = h("canvas", { class: "m02-spectrogram", id: "m02-spectrogram" });
        picture.style.height = `${SPECTROGRAM_HEIGHT}px`;
        attachGestures(picture);
        main.append(picture, h("p", { class: "muted spectrogram-status", id: "m02-spectrogram-status" }));
      }
    } else {
      main.append(h("p", { class: "muted", text: t("m02.noRecordingForSignal") }));
    }
  }
  const { curves } = open && open.source ? plan(open)
    : { curves: s.groups.flatMap((g) => g.parameters.map((key) => ({ group: g.id, key, column: null }))) };
  const counter = { n: 0 };
  main.append(...s.groups.map((g, i) => renderGroup(open, g, i, curves, counter)),
    h("button", { type: "button", class: "secondary", id: "m02-add-group", disabled: s.groups.length >= display.MAX_GROUPS,
      onclick: () => setGroups(display.addGroup(s.groups)) }, t("m02.addGroup")));
  root.replaceChildren(h("div", { class: "m02-page" }, bar, h("div", { class: "m02-body" }, side, sideDivider(side), main)));
  // A kept width wider than this page leaves: narrowed to fit, still kept.
  placeSide(side, root.querySelector(".m02-resize"), display.sideWidth(s.panelWidths, bodyWidth()));
  paintCurves();
  paintSignal();
}

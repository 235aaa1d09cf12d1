// The result view: one analysis result or saved parameter table as F0,
// formant (over the recording's spectrogram) and measure tracks with the
// TextGrid's intervals, zoomed and panned, with the table of the visible
// window and downloads.

import { PRIORITY, ReplyError } from "../lib/bridge.js";
import { describeFailure } from "../lib/errors.js";
import { recordingNamed, recordingsNamed, savedResultsOf } from "../lib/pairing.js";
import { displayLabel, F0_SOURCES, FORMANT_KEYS, labelOf } from "../lib/parameters.js";
import { framesCsv, summaryCsv } from "../lib/export.js";
import { parseDecimal } from "../lib/numbers.js";
import { channelUsed } from "../lib/routing.js";
import { COLORS, drawChart, panRange, robustRange, zoomRange } from "../lib/plot.js";
import { MemorySource, parseParameterTable, WindowSource } from "../lib/result.js";
import { TOP_HZ } from "../lib/spectrogram.js";
import { h, showBanner, showError } from "./dom.js";
import { probe, refreshListing, tiersOf } from "./recordings.js";
import { switchView } from "./shell.js";
import { cancelPreview, paintSpectrogram, previewLane, probeSpectrogramSource, requestSpectrogram, resetPreviews,
  spectrogramSource, spectrogramStatus } from "./spectrogram.js";
import { $, catalogue, state, t } from "./state.js";
import { cursorAt, openRecording, paintWave, playButtons, waveLane } from "./research.js";

const ZOOM_STEP = 0.5;
// The shell's refusal of a result the local store does not hold.
const RESULT_GONE = "errors.tasks.analysisUnavailable";
// The spectrogram panel's share of the chart's height against a track panel's.
const SPECTROGRAM_WEIGHT = 1.6;
// The chart's height with one tier lane (or none); each further tier adds a lane.
const CHART_HEIGHT = 520;
const EXTRA_LANE_HEIGHT = 26;
// How long the view rests before the table of the visible range follows.
const TABLE_REST_MS = 200;

// A finished analysis opens where the local store keeps it: its parameter
// database, read window by window (long recordings) or whole, before and
// without any save. A result the store no longer holds falls back to the
// pair saved beside the recording.
export async function openJobResult(batch, item) {
  state.result = { title: item.name, loading: true };
  switchView("result");
  try {
    const fetchWindow = (view) => previewLane.run(() => state.client.task({ op: "job_parameters", job: item.jobId, view }));
    let first = null;
    let refusal = null;
    try {
      first = await fetchWindow(null);
    } catch (e) {
      if (!(e instanceof ReplyError && e.kind === "refused")) throw e;
      refusal = e;
    }
    if (first) {
      const source = sourceOf(first, fetchWindow);
      // A table ends at its last frame; the view spans the whole recording.
      const found = state.listing ? await recordingOfResult(item.name, item.jobId) : { entry: null };
      const recording = found.entry;
      const probed = recording && state.info.get(recording.id);
      if (probed && probed.status === "ok" && probed.info.duration > source.duration) source.duration = probed.info.duration;
      setResult({ title: item.name, source, audioName: recording ? recording.name : item.name, jobId: item.jobId,
        unmatched: found.unmatched === true });
      return;
    }
    await refreshListing();
    const saved = state.listing ? savedResultsOf(item.name, state.listing.entries) : [];
    if (saved.length) {
      await openParameterFile(saved[0], item.name);
      return;
    }
    // Only a result the store does not hold is "gone"; any other refusal
    // says what went wrong.
    const gone = !refusal || catalogue.keyOfErrorText(refusal.message) === RESULT_GONE;
    state.result = { title: item.name, message: gone ? t("result.unavailable") : describeFailure(refusal, catalogue, state.locale, { op: "result" }) };
  } catch (e) {
    state.result = { title: item.name, message: describeFailure(e, catalogue, state.locale, { op: "result" }) };
  }
  renderResult();
}

// A recording from the files view, before any analysis: its waveform,
// spectrogram and TextGrid tiers.
export function openRecordingView(entry) {
  return openRecording(entry, (shown) => {
    setResult(shown);
    switchView("result");
  });
}

// A streamed window answers later views itself; a whole table is held.
function sourceOf(first, fetchWindow) {
  return first.streamed === true ? new WindowSource(fetchWindow, first) : new MemorySource(parseParameterTable(first));
}

export async function openParameterFile(entry, audioName) {
  state.result = { title: entry.name, loading: true };
  switchView("result");
  try {
    const fetchWindow = (view) => previewLane.run(() => state.client.task({ op: "parameters", id: entry.id, view }));
    const source = sourceOf(await fetchWindow(null), fetchWindow);
    const stem = entry.name.replace(/( \(\d+\))?(\.zav\.sqlite3?|\.xlsx)$/i, "");
    setResult({ title: entry.name, source, audioName: audioName ?? `${stem}.wav` });
  } catch (e) {
    state.result = { title: entry.name, message: describeFailure(e, catalogue, state.locale, { op: "parameters" }) };
    renderResult();
  }
}

export function setResult({ title, source, documentText = null, audioName = null, jobId = null, unmatched = false }) {
  const columns = source.columns();
  const keys = new Set(columns.map((c) => c.key));
  const measure = ["CPP_pF0", "H1H2c_pF0", "Intensity", "HNR05_pF0"].find((k) => keys.has(k))
    ?? columns.map((c) => c.key).find((k) => !F0_SOURCES.includes(k) && !/^p[FB][1-4]$/.test(k)) ?? null;
  state.result = { title, source, documentText, columns, measure, range: [0, source.duration || 1], tiers: source.textTiers(), tierIndex: 0, stats: {},
    spectro: unmatched ? unmatchedSource(audioName) : spectrogramSource(audioName), audioName, jobId,
    unmatchedIn: unmatched ? state.listing : null };
  resetPreviews();
  renderResult();
  void attachTextGrid(audioName);
  void probeSpectrogramSource(state.result);
}

// A result shown without its recording (the folder was not listed yet, as
// after a restart before the kept folder is open again, or another folder
// was chosen since) takes it up once a listing holds it: its waveform,
// spectrogram and TextGrid tiers come back without opening it again.
let relinking = null;
export async function relinkResult() {
  const r = state.result;
  if (!r || !r.source || !r.audioName || r.spectro.source || !state.listing || relinking === r) return;
  // A listing already searched in vain is not searched again.
  if (r.unmatchedIn === state.listing) return;
  relinking = r;
  try {
    const listing = state.listing;
    const found = await recordingOfResult(r.audioName, r.jobId);
    if (state.result !== r || r.spectro.source) return;
    const entry = found.entry;
    if (!entry) {
      if (!found.unmatched) return;
      r.unmatchedIn = listing;
      r.spectro = unmatchedSource(r.audioName);
      if (state.view === "result") renderResult();
      return;
    }
    r.audioName = entry.name;
    r.unmatchedIn = null;
    const record = await probe(entry, PRIORITY.user);
    if (state.result !== r || r.spectro.source) return;
    // As when it opens with its recording: the view spans the whole recording.
    if (record.status === "ok" && record.info.duration > r.source.duration) {
      if (r.range[1] >= r.source.duration) r.range = [r.range[0], record.info.duration];
      r.source.duration = record.info.duration;
    }
    r.spectro = spectrogramSource(r.audioName);
    if (r.wave && r.wave.status === "none") r.wave.status = "idle";
  } finally {
    relinking = null;
  }
  if (state.view === "result") renderResult();
  void attachTextGrid(r.audioName);
  void probeSpectrogramSource(r);
}

// The listed recording a result was analysed from: the one its name finds
// (recordingNamed), or, where subfolders hold several of that name, the one
// whose content this very job analysed. The shell hashes each candidate
// and names the newest analysis of that content (the "parent" call); the
// candidate whose analysis is among this job's result files is the one.
// Answers {entry}; {entry: null, unmatched: true} when several are named so
// and none of them is confirmed as that content (nothing is guessed: a
// content analysed again since names the newer job, and is not taken);
// {entry: null} when the listing holds none of that name.
async function recordingOfResult(name, jobId) {
  const audio = state.listing ? state.listing.audio : [];
  const entry = recordingNamed(audio, name);
  if (entry) return { entry };
  const candidates = recordingsNamed(audio, name);
  if (candidates.length < 2) return { entry: null };
  let results = new Set();
  try {
    const job = jobId ? await state.client.task({ op: "job", id: jobId }, { priority: PRIORITY.user }) : null;
    const files = job && job.result_manifest && Array.isArray(job.result_manifest.files) ? job.result_manifest.files : [];
    results = new Set(files.map((f) => f.id));
  } catch {
    // without the job's files no content can be matched
  }
  for (const candidate of results.size ? candidates : []) {
    let parent = null;
    try {
      parent = await state.client.task({ op: "parent", id: candidate.id }, { priority: PRIORITY.user });
    } catch {
      parent = null;
    }
    if (parent && results.has(parent.asset_id)) return { entry: candidate };
  }
  return { entry: null, unmatched: true };
}

// The spectrogram's place when several recordings bear the result's name
// and none is its content: it says so instead of showing another take.
function unmatchedSource(audioName) {
  return { source: null, note: { page: "spectrogram.recordingUnmatched", values: { name: audioName ?? "" } } };
}

// The recording's own TextGrid, when the folder holds one, shows its
// intervals even for results analysed without it.
export async function attachTextGrid(audioName) {
  const entry = state.listing && recordingNamed(state.listing.audio, audioName);
  if (!entry || !entry.textgrid) return;
  try {
    const tiers = await tiersOf(entry.textgrid);
    if (!state.result || !state.result.source) return;
    const names = new Set(state.result.tiers.map((x) => x.name));
    state.result.tiers.push(...tiers.filter((x) => !names.has(x.name)));
    renderResult();
  } catch (e) {
    showError(e, { op: "file_textgrid" });
  }
}

export function renderResult() {
  const root = $("view-result");
  const r = state.result;
  if (!r) {
    root.replaceChildren(h("p", { class: "muted", text: t("result.none") }));
    return;
  }
  if (r.loading || r.message) {
    root.replaceChildren(h("h2", { text: r.title }), h("p", { class: r.message ? "problems" : "muted", text: r.message || t("result.loading") }));
    return;
  }
  const measureSelect = h("select", { id: "measure", onchange: (ev) => { r.measure = ev.target.value; redraw(); } },
    r.columns.map((c) => h("option", { value: c.key, selected: c.key === r.measure, text: columnLabel(c) })));
  const zoom = (factor) => { r.range = zoomRange(r.range, factor, (r.range[0] + r.range[1]) / 2, r.source.duration || 1); scheduleDraw(); };
  // a recording opened before any analysis has no tracks to measure or export
  const tracked = r.columns.length > 0;
  const bar = h("div", { class: "toolbar" },
    h("b", { text: r.title }),
    tracked ? h("label", {}, `${t("result.measure")} `, measureSelect) : null,
    h("button", { class: "secondary", type: "button", id: "zoom-in", onclick: () => zoom(ZOOM_STEP) }, t("result.zoomIn")),
    h("button", { class: "secondary", type: "button", id: "zoom-out", onclick: () => zoom(1 / ZOOM_STEP) }, t("result.zoomOut")),
    h("button", { class: "secondary", type: "button", id: "zoom-all", onclick: () => { r.range = [0, r.source.duration || 1]; scheduleDraw(); } }, t("result.zoomAll")),
    h("button", { class: "secondary", type: "button", id: "zoom-selection", onclick: () => { const s = r.wave && r.wave.selection; if (s) { r.range = [s.start, s.end]; scheduleDraw(); } } }, t("research.zoomSelection")),
    tracked ? h("button", { class: "secondary", type: "button", id: "download-frames", onclick: downloadCsv }, t("result.downloadCsv")) : null,
    tracked ? h("button", { class: "secondary", type: "button", id: "download-summary", onclick: downloadSummary }, t("result.downloadSummary")) : null,
    h("button", { class: "secondary", type: "button", onclick: downloadPng }, t("result.downloadPng")),
    r.documentText ? h("button", { class: "secondary", type: "button", onclick: downloadJson }, t("result.downloadJson")) : null,
    ...playButtons());
  const canvas = h("canvas", { class: "chart", id: "chart" });
  // every tier gets a lane: the chart grows with them instead of squeezing the tracks
  canvas.style.height = `${CHART_HEIGHT + Math.max(0, r.tiers.length - 1) * EXTRA_LANE_HEIGHT}px`;
  attachCanvasGestures(canvas);
  const [wave, readout] = waveLane(r);
  // which channel of a multi-channel recording the numbers come from
  const used = channelUsed(r.source.data?.metadata ?? r.source.metadata ?? null);
  const channelNote = used ? h("p", { class: "muted", id: "result-channel",
    text: used.channel === null ? t("result.channelMean", { channels: used.channels }) : t("result.channelOne", used) }) : "";
  root.replaceChildren(bar, channelNote, h("div", { class: "chart-wrap" }, wave, readout, canvas,
    h("div", { class: "selection-band", id: "selection-band", hidden: true }), h("div", { class: "cursor-line", id: "cursor-line", hidden: true }),
    h("div", { class: "playhead", id: "playhead", hidden: true })), h("p", { id: "spectrogram-status", class: "spectrogram-status muted" }),
    h("h3", { text: t("result.table") }), h("div", { id: "param-table" }));
  r.tableRows = null;
  // shown again (another language, another view): the table held so far at once
  if (r.statsRange) fillParamTable(r, $("param-table"));
  redraw();
}

// Columns whose stored label is worded per language (the lip measures).
function columnLabel(c) {
  return displayLabel(c.key, state.locale, c.label);
}

// Wheel notches, drags and buttons only move the range; the chart is drawn
// once per frame for however many of them arrived since the last one.
export function attachCanvasGestures(canvas) {
  let drag = null;
  const timeAt = (clientX) => {
    const r = state.result;
    const rect = canvas.getBoundingClientRect();
    const left = r.plotLeft ?? 64, width = r.plotWidth ?? rect.width - 76;
    return r.range[0] + ((clientX - rect.left - left) / width) * (r.range[1] - r.range[0]);
  };
  canvas.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    const r = state.result;
    if (!ev.deltaY) return;
    r.range = zoomRange(r.range, ev.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, timeAt(ev.clientX), r.source.duration || 1);
    scheduleDraw();
  }, { passive: false });
  canvas.addEventListener("pointerdown", (ev) => { drag = { x: ev.clientX, range: state.result.range }; canvas.setPointerCapture(ev.pointerId); });
  canvas.addEventListener("pointerup", () => { drag = null; });
  canvas.addEventListener("pointermove", (ev) => {
    if (!drag) {
      // the cursor follows the pointer over the tracks too
      const r = state.result;
      if (r && r.wave && r.layout) {
        r.wave.cursor = cursorAt(ev.clientX, canvas);
        paintWave(r, r.layout, () => repaint(r));
      }
      return;
    }
    const r = state.result;
    const rect = canvas.getBoundingClientRect();
    const span = drag.range[1] - drag.range[0];
    const delta = -((ev.clientX - drag.x) / Math.max(1, (r.plotWidth ?? rect.width))) * span;
    r.range = panRange(drag.range, delta, r.source.duration || 1);
    scheduleDraw();
  });
  canvas.addEventListener("dblclick", () => { state.result.range = [0, state.result.source.duration || 1]; scheduleDraw(); });
}

let frameAsked = 0;
let movedAt = -Infinity;
// When the view last moved (performance.now()); work that can wait (a new
// spectrogram picture, the table) waits until it rests.
export function lastMoved() {
  return movedAt;
}

export function scheduleDraw() {
  movedAt = performance.now();
  if (frameAsked) return;
  frameAsked = requestAnimationFrame(() => {
    frameAsked = 0;
    void redraw();
  });
}

let drawSeq = 0;

export function chartKeys(r) {
  const present = new Set(r.columns.map((c) => c.key));
  return {
    f0: F0_SOURCES.filter((k) => present.has(k)),
    formants: FORMANT_KEYS.filter((k) => present.has(k)),
    measure: r.measure && present.has(r.measure) ? [r.measure] : [],
  };
}

// The F0 range the result was analysed with (its own settings, else the
// form's), which bounds the F0 axis.
export function f0Bounds(r) {
  const metadata = r.source.data?.metadata ?? r.source.metadata ?? null;
  const own = metadata?.config?.settings;
  const pick = (settings) => {
    const lo = Number(settings?.min_f0), hi = Number(settings?.max_f0);
    return Number.isFinite(lo) && Number.isFinite(hi) && lo < hi ? [lo, hi] : null;
  };
  return pick(own) ?? pick({ min_f0: parseDecimal(state.form.min_f0), max_f0: parseDecimal(state.form.max_f0) });
}

// One draw: ask the source for the visible range at the canvas's pixel
// width, then paint. A source held in the page answers at once. A bundle
// read in windows answers later: the chart moves at once with the points
// it holds (coarser when zoomed in, blank where a pan uncovers new time),
// one window is asked for at a time, and the newest range is asked for
// when it answers. The table follows once the view has rested.
export async function redraw() {
  const r = state.result;
  const canvas = $("chart");
  if (!r || !r.source || !canvas) return;
  const seq = ++drawSeq;
  const began = performance.now();
  const cssWidth = canvas.clientWidth || 1000;
  const { f0, formants, measure } = chartKeys(r);
  const wanted = [...f0, ...formants, ...measure];
  const [start, end] = r.range;
  const remote = r.source instanceof WindowSource;
  if (remote && r.painted) {
    r.painted = { ...r.painted, start, end };
    paint(r);
    canvas.dataset.refined = "";
    if (r.fetching) {
      r.fetchAgain = true;
      return;
    }
  }
  let tracks;
  r.fetching = true;
  try {
    tracks = await r.source.window(wanted, start, end, Math.max(32, Math.round(cssWidth - 76)));
  } catch (e) {
    showError(e, { op: "parameters" });
    return;
  } finally {
    r.fetching = false;
  }
  if (state.result !== r) return;
  if (remote && r.fetchAgain) {
    r.fetchAgain = false;
    if (r.range[0] !== start || r.range[1] !== end) {
      void redraw();
      return;
    }
  } else if (seq !== drawSeq) {
    return;
  }
  const painting = performance.now();
  r.painted = { tracks, start, end };
  paint(r);
  canvas.dataset.refined = `${start.toFixed(3)}-${end.toFixed(3)}`;
  const took = performance.now() - began;
  canvas.dataset.drawMs = took.toFixed(1);
  performance.measure("zav-plot", { start: began, duration: took });
  performance.measure("zav-plot-paint", { start: painting, duration: performance.now() - painting });
  scheduleTable(r, start, end);
}

// Paints the tracks last fetched (again when only the spectrogram changed).
export function repaint(r) {
  if (state.result === r && r.painted && $("chart")) paint(r);
  else if (state.result === r) spectrogramStatus(r);
}

export function paint(r) {
  const canvas = $("chart");
  const { tracks, start, end } = r.painted;
  const dpr = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 1000, cssHeight = canvas.clientHeight || CHART_HEIGHT;
  if (canvas.width !== Math.round(cssWidth * dpr) || canvas.height !== Math.round(cssHeight * dpr)) {
    canvas.width = Math.round(cssWidth * dpr);
    canvas.height = Math.round(cssHeight * dpr);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const { f0, formants, measure } = chartKeys(r);
  const column = (k) => r.columns.find((c) => c.key === k);
  const label = (k) => (column(k) ? columnLabel(column(k)) : labelOf(k));
  const unit = (k) => (column(k) || { unit: "" }).unit;
  const series = (keys) => keys.filter((k) => tracks[k]).map((k, i) => ({ label: label(k), color: COLORS[i % COLORS.length], ...tracks[k] }));
  const panels = [];
  if (f0.length) {
    const f0Series = series(f0);
    panels.push({ title: t("result.f0"), unit: "Hz", series: f0Series, range: robustRange(f0Series, { bounds: f0Bounds(r) }) });
  }
  const sp = r.spectro;
  const picture = !!(sp && sp.source && !sp.note);
  let pictureIndex = -1;
  if (picture) {
    pictureIndex = panels.length;
    panels.push({ title: t(formants.length ? "result.spectrogramFormants" : "result.spectrogram"), unit: "Hz", series: series(formants),
      range: [0, sp.topHz || TOP_HZ], weight: SPECTROGRAM_WEIGHT, halo: true,
      underlay: (c, rect) => paintSpectrogram(c, rect, sp, start, end) });
  } else if (formants.length) {
    panels.push({ title: t("result.formants"), unit: "Hz", series: series(formants) });
  }
  if (measure.length) panels.push({ title: label(measure[0]), unit: unit(measure[0]), series: series(measure) });
  const layout = drawChart(ctx, cssWidth, cssHeight, { start, end, panels, tiers: r.tiers, labels: { time: t("result.time") } });
  r.plotLeft = layout.plotLeft;
  r.plotWidth = layout.plotWidth;
  r.layout = layout;
  paintWave(r, layout, () => repaint(r));
  canvas.dataset.range = `${start.toFixed(3)}-${end.toFixed(3)}`;
  canvas.dataset.tiers = r.tiers.map((x) => x.name).join("|");
  canvas.dataset.f0Axis = f0.length ? panels[0].range.map((x) => x.toFixed(1)).join("-") : "";
  // Where the spectrogram lies, for tests and tools that read the picture.
  canvas.dataset.spectrogram = picture && sp.shown ? `${sp.shown.request.start.toFixed(3)}-${sp.shown.request.end.toFixed(3)}` : "";
  canvas.dataset.spectrogramPanel = picture
    ? JSON.stringify({ left: layout.plotLeft, width: layout.plotWidth, ...layout.panels[pictureIndex], topHz: sp.topHz || TOP_HZ })
    : "";
  if (picture) requestSpectrogram(r, start, end, layout.plotWidth, dpr);
  else cancelPreview();
  spectrogramStatus(r);
}

// The table of the visible range is computed over every column, which
// costs more than a frame for a long result: it waits until the view has
// rested, and then only changes the cells' text.
let tableTimer = null;
function scheduleTable(r, start, end) {
  if (tableTimer !== null) clearTimeout(tableTimer);
  tableTimer = setTimeout(() => {
    tableTimer = null;
    void renderParamTable(r, start, end);
  }, TABLE_REST_MS);
}

export async function renderParamTable(r, start, end) {
  const holder = $("param-table");
  if (!holder) return;
  const keys = r.columns.map((c) => c.key);
  const stats = await r.source.stats(keys, start, end);
  if (state.result !== r || $("param-table") !== holder) return;
  r.stats = stats;
  r.statsRange = [start, end];
  fillParamTable(r, holder);
}

// The table from the statistics held (built once per view, then only its
// cells' text changes).
function fillParamTable(r, holder) {
  const stats = r.stats;
  const fmt = (v) => (v === null || v === undefined ? "—" : Number(v).toPrecision(5));
  if (!r.tableRows) {
    r.tableRows = new Map();
    const head = h("tr", {}, ["result.parameter", "result.unit", "result.count", "result.mean", "result.min", "result.max"].map((k) => h("th", { text: t(k) })));
    const rows = r.columns.map((c) => {
      const cells = [h("td", { text: "" }), h("td", { text: "" }), h("td", { text: "" }), h("td", { text: "" })];
      const row = h("tr", { "data-key": c.key }, h("td", { text: columnLabel(c) }), h("td", { text: c.unit }), cells);
      r.tableRows.set(c.key, { row, cells });
      return row;
    });
    holder.replaceChildren(h("table", { class: "params" }, head, rows));
  }
  for (const c of r.columns) {
    const { row, cells } = r.tableRows.get(c.key);
    const s = stats[c.key];
    row.hidden = !s;
    if (!s) continue;
    const texts = [String(s.count), fmt(s.mean), fmt(s.min), fmt(s.max)];
    texts.forEach((text, i) => { if (cells[i].textContent !== text) cells[i].textContent = text; });
  }
}

export function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function resultStem() {
  return (state.result.title || "result").replace(/(\.zav\.json|\.zav\.sqlite3?|\.[^.]+)$/i, "").replace(/[\\/:*?"<>|]/g, "_");
}

const rangeTag = ([start, end]) => `${start.toFixed(3)}-${end.toFixed(3)}s`;

// The frames of the visible range: time and every measure of the result.
export async function downloadCsv() {
  const r = state.result;
  const range = [...r.range];
  try {
    const frames = await r.source.frames(r.columns.map((c) => c.key), range[0], range[1]);
    if (!frames.complete) showBanner(t("result.framesThinned"), "info");
    const text = framesCsv(frames, r.columns.map((c) => ({ ...c, label: columnLabel(c) })));
    download(new Blob([text], { type: "text/csv" }), `${resultStem()} frames ${rangeTag(range)}.csv`);
  } catch (e) {
    showError(e, { op: "parameters" });
  }
}

// The table of the visible range as its own file.
export async function downloadSummary() {
  const r = state.result;
  const range = [...r.range];
  const stats = await r.source.stats(r.columns.map((c) => c.key), range[0], range[1]);
  const text = summaryCsv(stats, r.columns.map((c) => ({ ...c, label: columnLabel(c) })), range);
  download(new Blob([text], { type: "text/csv" }), `${resultStem()} summary ${rangeTag(range)}.csv`);
}

export function downloadPng() {
  $("chart").toBlob((blob) => { if (blob) download(blob, `${resultStem()}.png`); }, "image/png");
}

export function downloadJson() {
  download(new Blob([state.result.documentText], { type: "application/json" }), `${resultStem()}.zav.json`);
}

// The LPC view (module M04): pick a recording of the granted folder and,
// optionally, its TextGrid; select a stretch on the waveform (a drag, or a
// click on a labelled interval of the current tier, T cycling the tiers);
// set the analysis and compute. Under the waveform, the spectrogram preview
// of the visible window. The result shows here: the 1,024-point LPC
// envelope over the FFT reference, with a cursor readout and the local
// peaks, beside the published figure, to be saved beside the recording
// under its export names.
//
// With "compute in this window" on, the envelope follows the selection
// while it is dragged: the in-browser host's Worker computes it from the
// recording the page holds (the same code as the job's preparation), and
// the curve is marked live until a job's numbers replace it. Without the
// Worker (off, not loaded, or refusing), nothing is computed live and
// "Compute" publishes through the local service as always.
//
// The settings, their bounds and the largest selection come from the
// service's settings table (lib/lpc.js); every text from the page's
// catalogue.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { decodeWavSamples, dragSelection, FIGURE_NAME, fittedRange, intervalAt, localPeaks, lpcErrorKey, lpcKit, METADATA_NAME,
  nextTierName, rangeOverflow, readoutAt, resultSpectra, selectionFacts, waveformColumns } from "../lib/lpc.js";
import { niceTicks } from "../lib/plot.js";
import { decodePreview, greyRgba, placement, PreviewScheduler, problemMessage, spectrogramWindow, visiblePart } from "../lib/spectrogram.js";
import { base64ToBytes } from "../lib/wav.js";
import { SETTINGS_DATA } from "../settings-data.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { keptForm } from "../lib/preferences.js";
import { formatDuration, probe, recordingSource, tiersOf } from "./recordings.js";
import { moduleAvailable } from "./shell.js";
import { readyCompute } from "./compute.js";
import { download } from "./result.js";
import { previewLane } from "./spectrogram.js";
import { $, catalogue, state, t } from "./state.js";

// On the server's page a save hands the result files to the browser as
// downloads.
const saveLabel = () => t(state.client && state.client.web ? "web.download" : "lpc.save");

export const lpcSettings = lpcKit(SETTINGS_DATA.lpc);

// The waveform is read into the page (whole, through the channel) only up
// to this size; a larger recording is still analysed by its intervals.
const MAX_WAVEFORM_BYTES = 16_000_000;
const MARGIN_LEFT = 56;
const MARGIN_RIGHT = 12;
const WAVE_HEIGHT = 150;
const SPECTRO_HEIGHT = 120;
const LANE_HEIGHT = 30;
const AXIS_HEIGHT = 20;
// A press that moves less than this many pixels is a click.
const CLICK_PX = 3;
const SPECTRUM_HEIGHT = 320;
const SHOWN_PEAKS = 8;
const MIN_VIEW_S = 0.01;

export const lpc = {
  fileId: null,
  textgridId: null,
  audio: null, // {status: "loading" | "ok" | "error", samples, sampleRate, channels, frames, message}
  tiers: null, // [{name, intervals}] of the chosen TextGrid
  tier: null, // the current tier's name
  view: null, // [start, end] seconds shown
  selection: null, // {start, end, tier, label}
  form: { ...lpcSettings.defaultForm(), fallback_policy: "portable" },
  job: null, // {id, view, name, folder, saved}
  result: null, // {status: "loading" | "ready" | "error", spectra, figure (the PNG's bytes), figureUrl}
  cursor: null, // readout {index, hz, db}
  spectro: null, // {shown: {preview, image}, failure, message} of the visible window
  earlier: [], // job views of earlier LPC analyses, newest first
  fontCheck: null, // {status: "checking" | "done", value}
  live: null, // {spectra, peaks, ms} of the selection, computed in the window; null when not live
  fit: false, // the curve on show is drawn on its fitted amplitude axis (asked for with one click)
};

// The live envelope: one Worker call at a time, the latest selection next.
const liveState = { busy: false, again: false };

// ---------------------------------------------------------------- start

// With LPC available, honours the start fragment #M04 and lists the
// earlier LPC analyses. The capabilities are those the EGG module's start
// asked for.
export async function startLpc() {
  if (!moduleAvailable("M04")) return;
  try {
    const jobs = await state.client.task({ op: "lpc_jobs" }, { priority: PRIORITY.poll });
    lpc.earlier = Array.isArray(jobs) ? jobs : [];
  } catch (e) {
    showError(e, { op: "lpc_jobs" });
  }
  if (state.view === "lpc") renderLpc();
}


// ---------------------------------------------------------------- kept settings

// The form as the account keeps it (M04 `draft`): the analysis fields as
// typed; the font choice is the window's own.
export function lpcKeptValues() {
  return { draft: Object.fromEntries(lpcSettings.fields.map((f) => [f.name, lpc.form[f.name]])) };
}

function keepLpc() {
  if (state.keepSettings) void state.keepSettings("M04", lpcKeptValues());
}

// Takes the form the account keeps: its fields, each of the form's type
// (the channel a mean or a channel's number).
export function restoreLpcSettings(values) {
  const form = lpcKeptValues().draft;
  const kept = keptForm(values, "draft", form, (name, value) => name !== "analysis_channel" || /^(\d+)?$/.test(value));
  if (!kept) return;
  Object.assign(lpc.form, kept);
  if (state.view === "lpc") renderLpc();
}

// A new workspace (or none): the pick, the job and its result are gone;
// the form stays.
export function resetLpc() {
  resetRecording(null);
  if (lpc.result && lpc.result.figureUrl) URL.revokeObjectURL(lpc.result.figureUrl);
  lpc.job = null;
  lpc.result = null;
  lpc.earlier = [];
  lpc.cursor = null;
  lpc.fontCheck = null;
  lpc.fit = false;
}

// ---------------------------------------------------------------- recording

function audioEntries() {
  return state.listing ? state.listing.audio : [];
}

function selectedEntry() {
  return audioEntries().find((e) => e.id === lpc.fileId) ?? null;
}

function textgridEntry() {
  return state.listing && lpc.textgridId ? state.listing.textgrids.find((e) => e.id === lpc.textgridId) ?? null : null;
}

// After a folder choice the earlier pick is gone; uploads into the
// workspace keep it.
function afterSource(web) {
  if (!web) resetRecording(null);
  if (state.view === "lpc") renderLpc();
}

function resetRecording(id) {
  lpc.fileId = id || null;
  if (lpc.spectro && lpc.spectro.shown && lpc.spectro.shown.image.close) lpc.spectro.shown.image.close();
  lpc.spectro = null;
  if (previews) previews.reset();
  lpc.audio = null;
  lpc.selection = null;
  lpc.live = null;
  lpc.view = null;
  const entry = selectedEntry();
  lpc.textgridId = entry && entry.textgrid ? entry.textgrid.id : null;
  lpc.tiers = null;
  lpc.tier = null;
}

async function pickRecording(id) {
  resetRecording(id);
  renderLpc();
  const entry = selectedEntry();
  if (!entry) return;
  await Promise.all([loadAudio(entry), loadTiers()]);
  if (state.view === "lpc") renderLpc();
}

async function pickTextgrid(id) {
  lpc.textgridId = id || null;
  lpc.tiers = null;
  lpc.tier = null;
  if (lpc.selection && lpc.selection.tier) lpc.selection = null;
  await loadTiers();
  renderLpc();
}

async function loadTiers() {
  const entry = textgridEntry();
  if (!entry) return;
  try {
    lpc.tiers = await tiersOf(entry, PRIORITY.user);
    lpc.tier = nextTierName(lpc.tiers, null);
  } catch (e) {
    showError(e, { op: "file_textgrid" });
  }
}

async function loadAudio(entry) {
  const record = await probe(entry, PRIORITY.user);
  if (record.status !== "ok") {
    lpc.audio = { status: "error", message: record.error };
    return;
  }
  const info = record.info;
  lpc.audio = { status: "loading", sampleRate: info.sampleRate, channels: info.channels, frames: info.frames };
  lpc.view = [0, info.duration];
  if (entry.size > MAX_WAVEFORM_BYTES) {
    lpc.audio = { ...lpc.audio, status: "large", message: t("lpc.audioTooLarge") };
    return;
  }
  if (state.view === "lpc") renderLpc();
  try {
    const answer = await state.client.task({ op: "file_read", id: entry.id }, { priority: PRIORITY.user });
    const decoded = decodeWavSamples(base64ToBytes(answer.base64));
    if (lpc.fileId === entry.id) lpc.audio = { status: "ok", ...decoded, bytes: base64ToBytes(answer.base64) };
  } catch {
    if (lpc.fileId === entry.id) lpc.audio = { ...lpc.audio, status: "error", message: t("lpc.audioUnreadable") };
  }
}

function duration() {
  return lpc.audio && lpc.audio.sampleRate ? lpc.audio.frames / lpc.audio.sampleRate : 0;
}

function renderSource() {
  const entries = audioEntries();
  const bar = h("div", { class: "toolbar" },
    recordingSource("lpc-choose-folder", afterSource, !state.folder || !entries.length),
    state.folder ? h("b", { text: state.folder.label }) : h("span", { class: "muted", text: t("files.none") }));
  const parts = [bar];
  if (state.listing) {
    if (!entries.length) {
      parts.push(h("p", { class: "muted", text: t("lpc.noAudio") }));
    } else {
      const audio = h("select", { id: "lpc-recording", onchange: (ev) => pickRecording(ev.target.value) },
        h("option", { value: "" }, t("lpc.pick")), entries.map((e) => h("option", { value: e.id }, e.name)));
      audio.value = lpc.fileId ?? "";
      const grid = h("select", { id: "lpc-textgrid", disabled: !lpc.fileId, onchange: (ev) => pickTextgrid(ev.target.value) },
        h("option", { value: "" }, t("lpc.noTextgrid")), state.listing.textgrids.map((e) => h("option", { value: e.id }, e.name)));
      grid.value = lpc.textgridId ?? "";
      parts.push(h("div", { class: "settings-grid" },
        h("label", {}, h("span", { text: t("lpc.recording") }), audio),
        h("label", {}, h("span", { text: t("lpc.textgrid") }), grid)));
    }
  }
  const a = lpc.audio;
  if (a && a.sampleRate) {
    parts.push(h("p", { class: "muted", id: "lpc-facts", text: t("lpc.facts",
      { duration: formatDuration(duration()), rate: a.sampleRate, channels: a.channels }) }));
  }
  if (a && a.message) parts.push(h("p", { class: a.status === "error" ? "bad" : "muted", text: a.message }));
  if (a && a.status === "loading") parts.push(h("p", { class: "muted", text: t("lpc.loadingAudio") }));
  return h("fieldset", { id: "lpc-source" }, h("legend", { text: t("lpc.recording") }), parts);
}

// ---------------------------------------------------------------- waveform and tiers

function order() {
  const value = Number(lpc.form.order);
  return Number.isInteger(value) ? value : null;
}

function currentSelectionFacts() {
  const a = lpc.audio;
  if (!a || !a.sampleRate) return null;
  return selectionFacts(lpc.selection, a.sampleRate, a.frames, lpcSettings.maxSamples, order());
}

function selectionText() {
  const facts = currentSelectionFacts();
  if (!facts || !lpc.selection) return [h("span", { class: "muted", text: t("lpc.noSelection") })];
  const s = lpc.selection;
  const line = t("lpc.selection", { start: s.start.toFixed(3), end: s.end.toFixed(3), duration: (facts.seconds * 1000).toFixed(1),
    count: facts.count, max: lpcSettings.maxSamples });
  const out = [h("span", { class: facts.problem === "too_long" ? "bad" : "", id: "lpc-selection-text", "data-count": facts.count }, line)];
  if (s.label) out.push(h("span", { class: "muted", text: ` · ${t("lpc.selectionLabel", { label: s.label, tier: s.tier })}` }));
  if (facts.problem) {
    out.push(h("div", { class: "bad", id: "lpc-selection-problem", "data-problem": facts.problem },
      t(`lpc.problem.${facts.problem}`, { max: lpcSettings.maxSamples, order: order(), need: Math.max((order() ?? 0) + 1, 2) })));
  }
  return out;
}

function refreshSelectionText() {
  const holder = $("lpc-selection");
  if (holder) holder.replaceChildren(...selectionText());
}

function tiersShown() {
  return lpc.tiers ?? [];
}

function layout(canvas) {
  const width = canvas.clientWidth || 800;
  const plotW = Math.max(10, width - MARGIN_LEFT - MARGIN_RIGHT);
  const [start, end] = lpc.view ?? [0, duration() || 1];
  const tOf = (x) => start + ((x - MARGIN_LEFT) / plotW) * (end - start);
  const xOf = (time) => MARGIN_LEFT + ((time - start) / (end - start)) * plotW;
  return { width, plotW, start, end, tOf, xOf, height: WAVE_HEIGHT + SPECTRO_HEIGHT + AXIS_HEIGHT + LANE_HEIGHT * tiersShown().length };
}

function drawWave() {
  const canvas = $("lpc-wave");
  if (!canvas) return;
  const L = layout(canvas);
  const dpr = window.devicePixelRatio || 1;
  canvas.style.height = `${L.height}px`;
  canvas.width = Math.round(L.width * dpr);
  canvas.height = Math.round(L.height * dpr);
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#fff";
  g.fillRect(0, 0, L.width, L.height);
  g.font = "11px sans-serif";
  g.strokeStyle = "#ccc";
  g.strokeRect(MARGIN_LEFT, 0, L.plotW, WAVE_HEIGHT);
  const a = lpc.audio;
  if (a && a.status === "ok") {
    const first = Math.floor(L.start * a.sampleRate), last = Math.ceil(L.end * a.sampleRate);
    const columns = Math.max(1, Math.floor(L.plotW));
    const { lo, hi } = waveformColumns(a.samples, first, last, columns);
    let peak = 1e-9;
    for (let c = 0; c < columns; c++) peak = Math.max(peak, Math.abs(lo[c]), Math.abs(hi[c]));
    const mid = WAVE_HEIGHT / 2, scale = (WAVE_HEIGHT / 2 - 4) / peak;
    g.strokeStyle = "#1f6fb2";
    g.beginPath();
    for (let c = 0; c < columns; c++) {
      g.moveTo(MARGIN_LEFT + c + 0.5, mid - hi[c] * scale);
      g.lineTo(MARGIN_LEFT + c + 0.5, mid - lo[c] * scale + 0.5);
    }
    g.stroke();
  }
  paintSpectro(g, L);
  // tiers, one lane each, the current one marked
  tiersShown().forEach((tier, i) => {
    const top = WAVE_HEIGHT + SPECTRO_HEIGHT + i * LANE_HEIGHT;
    const current = tier.name === lpc.tier;
    g.fillStyle = current ? "#eef4fb" : "#fafafa";
    g.fillRect(MARGIN_LEFT, top, L.plotW, LANE_HEIGHT);
    g.strokeStyle = "#bbb";
    g.strokeRect(MARGIN_LEFT, top, L.plotW, LANE_HEIGHT);
    g.fillStyle = current ? "#1f6fb2" : "#555";
    g.textBaseline = "middle";
    g.textAlign = "right";
    g.fillText(tier.name.slice(0, 8), MARGIN_LEFT - 4, top + LANE_HEIGHT / 2);
    g.textAlign = "center";
    g.save();
    g.beginPath();
    g.rect(MARGIN_LEFT, top, L.plotW, LANE_HEIGHT);
    g.clip();
    for (const it of tier.intervals || []) {
      if (it.xmax < L.start || it.xmin > L.end) continue;
      const x0 = L.xOf(it.xmin), x1 = L.xOf(it.xmax);
      g.strokeStyle = "#888";
      g.beginPath(); g.moveTo(x0, top); g.lineTo(x0, top + LANE_HEIGHT); g.stroke();
      if (it.text) { g.fillStyle = "#000"; g.fillText(it.text, (Math.max(x0, MARGIN_LEFT) + Math.min(x1, MARGIN_LEFT + L.plotW)) / 2, top + LANE_HEIGHT / 2); }
    }
    g.restore();
  });
  // the selection over all panels, translucent
  if (lpc.selection) {
    const x0 = Math.max(MARGIN_LEFT, L.xOf(lpc.selection.start));
    const x1 = Math.min(MARGIN_LEFT + L.plotW, L.xOf(lpc.selection.end));
    g.fillStyle = "rgba(31,111,178,0.22)";
    if (x1 > x0) g.fillRect(x0, 0, Math.max(1, x1 - x0), L.height - AXIS_HEIGHT);
  }
  // time axis
  g.fillStyle = "#333";
  g.textAlign = "center";
  g.textBaseline = "top";
  const axisTop = L.height - AXIS_HEIGHT;
  for (const tick of niceTicks(L.start, L.end, 8)) {
    const x = L.xOf(tick);
    g.fillText(`${Number(tick.toFixed(4))}`, x, axisTop + 4);
  }
}

// ---------------------------------------------------------------- spectrogram

// The spectrogram preview of the visible window under the waveform, asked
// of the desktop's preview slot through the same lane as the result view's
// (one request at a time), newest window first.
let previews = null;
function previewScheduler() {
  if (!previews && state.client) {
    previews = new PreviewScheduler({
      send: (request) => previewLane.run(() => state.client.preview(request)),
      deliver: (request, value) => previewAnswered(request, value, null),
      fail: (request, error) => previewAnswered(request, null, error),
    });
  }
  return previews;
}

function previewAnswered(request, value, error) {
  const sp = lpc.spectro;
  if (!sp || request.id !== lpc.fileId) return;
  if (error) {
    sp.failure = problemMessage(error);
    spectroStatus();
    return;
  }
  let preview;
  try {
    preview = decodePreview(value, base64ToBytes);
  } catch {
    sp.failure = problemMessage("preview_failed");
    spectroStatus();
    return;
  }
  createImageBitmap(new ImageData(greyRgba(preview.pixels, preview.width, preview.height), preview.width, preview.height)).then((image) => {
    if (lpc.spectro !== sp) { image.close(); return; }
    if (sp.shown && sp.shown.image.close) sp.shown.image.close();
    sp.shown = { preview, image };
    sp.failure = null;
    drawWave();
    spectroStatus();
  }, () => { sp.failure = problemMessage("preview_failed"); spectroStatus(); });
}

// Asks for the visible window's picture (when the recording allows one)
// and paints the newest picture at its own times.
function paintSpectro(g, L) {
  const top = WAVE_HEIGHT;
  g.strokeStyle = "#ccc";
  g.strokeRect(MARGIN_LEFT, top, L.plotW, SPECTRO_HEIGHT);
  const entry = selectedEntry();
  const a = lpc.audio;
  const scheduler = previewScheduler();
  if (!entry || !a || !a.sampleRate || !scheduler) return;
  if (!lpc.spectro) lpc.spectro = { shown: null, failure: null, message: null };
  const sp = lpc.spectro;
  const info = { duration: a.frames / a.sampleRate, frames: a.frames, channels: a.channels };
  const channel = /^\d+$/.test(String(lpc.form.analysis_channel)) ? Math.min(Number(lpc.form.analysis_channel), a.channels - 1) : 0;
  const win = spectrogramWindow({ source: entry, info, start: L.start, end: L.end, pixelWidth: L.plotW * (window.devicePixelRatio || 1), channel });
  sp.message = win.problem ? problemMessage(win.problem) : null;
  scheduler.want(win.request ?? null);
  if (!sp.shown) return;
  const rect = { left: MARGIN_LEFT, top, width: L.plotW, height: SPECTRO_HEIGHT };
  const at = placement(sp.shown.preview, { start: L.start, end: L.end, left: rect.left, width: rect.width, top: rect.top, height: rect.height,
    topHz: sp.shown.preview.frequency_max });
  const part = visiblePart(at, rect, sp.shown.image.width, sp.shown.image.height);
  if (part) g.drawImage(sp.shown.image, part.sx, part.sy, part.sw, part.sh, part.dx, part.dy, part.dw, part.dh);
  g.fillStyle = "#333";
  g.textAlign = "right";
  g.textBaseline = "top";
  g.fillText(`${Math.round(sp.shown.preview.frequency_max)} Hz`, MARGIN_LEFT - 4, top);
  g.textBaseline = "bottom";
  g.fillText("0", MARGIN_LEFT - 4, top + SPECTRO_HEIGHT);
}

function spectroStatus() {
  const el = $("lpc-spectro-status");
  const sp = lpc.spectro;
  if (!el || !sp) return;
  const message = sp.message ?? sp.failure;
  el.textContent = message ? (message.catalogue ? catalogue.text(message.catalogue, message.values ?? {}, state.locale) : t(message.page, message.values ?? {})) : "";
}

// Dragging selects freely, a click selects the labelled interval of the
// tier under the pointer (or of the current tier), the wheel zooms.
function attachWaveInput(canvas) {
  let press = null;
  const timeAt = (ev) => {
    const L = layout(canvas);
    const rect = canvas.getBoundingClientRect();
    const x = ev.clientX - rect.left, y = ev.clientY - rect.top;
    return { x, y, time: Math.min(duration(), Math.max(0, L.tOf(x))) };
  };
  canvas.addEventListener("mousedown", (ev) => {
    if (!duration()) return;
    press = timeAt(ev);
    canvas.focus();
  });
  canvas.addEventListener("mousemove", (ev) => {
    if (!press) return;
    const now = timeAt(ev);
    if (Math.abs(now.x - press.x) < CLICK_PX) return;
    lpc.selection = dragSelection(press.time, now.time, duration());
    drawWave();
    refreshSelectionText();
    followLive();
  });
  const release = (ev) => {
    if (!press) return;
    const now = timeAt(ev);
    const down = press;
    press = null;
    if (Math.abs(now.x - down.x) < CLICK_PX) clickAt(down);
    renderSubmitState();
  };
  canvas.addEventListener("mouseup", release);
  canvas.addEventListener("mouseleave", (ev) => { if (press) release(ev); });
  canvas.addEventListener("wheel", (ev) => {
    if (!duration() || !lpc.view) return;
    ev.preventDefault();
    const { time } = timeAt(ev);
    const factor = ev.deltaY > 0 ? 1.25 : 0.8;
    const span = Math.min(duration(), Math.max(MIN_VIEW_S, (lpc.view[1] - lpc.view[0]) * factor));
    const ratio = (time - lpc.view[0]) / (lpc.view[1] - lpc.view[0]);
    const s = Math.max(0, Math.min(time - ratio * span, duration() - span));
    lpc.view = [s, s + span];
    drawWave();
  }, { passive: false });
}

function clickAt({ y, time }) {
  const tiers = tiersShown();
  const lane = Math.floor((y - WAVE_HEIGHT) / LANE_HEIGHT);
  const tier = lane >= 0 && lane < tiers.length ? tiers[lane] : tiers.find((x) => x.name === lpc.tier);
  if (!tier) return;
  const it = intervalAt(tier, time);
  if (!it) return;
  lpc.tier = tier.name;
  lpc.selection = { start: it.xmin, end: it.xmax, tier: tier.name, label: it.text.trim() };
  drawWave();
  refreshSelectionText();
  followLive();
  const label = $("lpc-tier");
  if (label) label.textContent = t("lpc.tier", { name: lpc.tier });
}

// T cycles the tiers anywhere in the view except while typing in a field.
let keysAttached = false;
function attachKeys() {
  if (keysAttached) return;
  keysAttached = true;
  document.addEventListener("keydown", (ev) => {
    if (state.view !== "lpc" || ev.ctrlKey || ev.metaKey || ev.altKey || !(ev.key === "t" || ev.key === "T")) return;
    if (ev.target && /^(INPUT|SELECT|TEXTAREA)$/.test(ev.target.tagName)) return;
    ev.preventDefault();
    cycleTier();
  });
}

export function cycleTier() {
  const next = nextTierName(tiersShown(), lpc.tier);
  if (next === null) return;
  lpc.tier = next;
  const label = $("lpc-tier");
  if (label) label.textContent = t("lpc.tier", { name: lpc.tier });
  drawWave();
}

// Asks the Worker for the envelope of the current selection; a call still
// running gets the latest selection after it.
function followLive() {
  const host = readyCompute();
  const a = lpc.audio;
  if (!host || !a || a.status !== "ok" || !a.bytes) return;
  if (liveState.busy) { liveState.again = true; return; }
  const facts = currentSelectionFacts();
  if (!facts || !facts.ok) return;
  const { config, problems } = current();
  if (problems.length) return;
  liveState.busy = true;
  liveState.again = false;
  const fileId = lpc.fileId;
  const began = performance.now();
  host.call("lpc_envelope", a.bytes, config).then((value) => {
    if (lpc.fileId !== fileId) return;
    const spectra = {
      frequencies: value.frequencies_hz, magnitudes: value.magnitude_db, ampMin: value.amp_min_db, ampMax: value.amp_max_db,
      reference: null, freqMax: config.freq_max_hz ?? value.frequencies_hz[value.frequencies_hz.length - 1],
    };
    lpc.live = { spectra, peaks: localPeaks(spectra.magnitudes, SHOWN_PEAKS), ms: performance.now() - began,
      start: config.roi_start, end: config.roi_end };
    showLive();
  }, () => {
    // The Worker refused: no live curve; "Compute" goes to the service.
    lpc.live = null;
    showLive();
  }).finally(() => {
    liveState.busy = false;
    if (liveState.again) followLive();
  });
}

// Puts the live curve in place: in the result's panel when there is one,
// else in a panel of its own.
function showLive() {
  if (state.view !== "lpc") return;
  const holder = $("lpc-result");
  const fresh = renderResult();
  if (holder && fresh) holder.replaceWith(fresh);
  else if (!holder && fresh) $("view-lpc").append(fresh);
  else if (holder && !fresh) holder.remove();
  drawSpectrum();
}

function renderWavePanel() {
  if (!lpc.audio || !lpc.audio.sampleRate) return null;
  const canvas = h("canvas", { id: "lpc-wave", class: "lpc-wave", tabindex: "0", style: "width:100%;display:block;outline:none" });
  attachWaveInput(canvas);
  const tierBar = lpc.tiers && lpc.tiers.length
    ? h("div", { class: "toolbar" }, h("b", { id: "lpc-tier", text: t("lpc.tier", { name: lpc.tier }) }),
      h("button", { class: "secondary", type: "button", id: "lpc-next-tier", onclick: cycleTier }, t("lpc.nextTier")))
    : null;
  return h("fieldset", { id: "lpc-wave-panel" }, h("legend", { text: t("lpc.hint") }), tierBar, canvas,
    h("div", { class: "muted", id: "lpc-spectro-status" }),
    h("div", { id: "lpc-selection" }, selectionText()));
}

// ---------------------------------------------------------------- settings

function current() {
  const a = lpc.audio;
  return lpcSettings.read(lpc.form, lpc.selection, { hasTextGrid: !!lpc.textgridId, channels: a ? a.channels : null });
}

function problemText(problem) {
  if (problem.code === "rule") return t(`lpc.rule.${problem.rule}`);
  const field = t(`lpc.field.${problem.field}`);
  if (problem.code === "range") {
    const key = problem.maxExclusive ? "check.range_exclusive" : problem.minExclusive ? "check.range_open" : "check.range";
    return t(key, { field, min: problem.min, max: problem.max });
  }
  return t(`check.${problem.code}`, { field });
}

function showProblems() {
  const { problems } = current();
  const shown = problems.filter((p) => p.field !== "roi_start" && p.field !== "roi_end");
  const list = $("lpc-problems");
  if (list) {
    list.replaceChildren(...shown.map((p) => h("li", { "data-field": p.field ?? "", "data-rule": p.rule ?? "" }, problemText(p))));
    list.hidden = shown.length === 0;
  }
  const bad = new Set(problems.map((p) => p.field));
  for (const input of document.querySelectorAll("#lpc-settings [data-field]")) input.classList.toggle("invalid", bad.has(input.dataset.field));
  return problems;
}

function control(name) {
  const field = lpcSettings.byName.get(name);
  if (field.kind === "bool") {
    return h("label", { class: "check" }, h("input", { type: "checkbox", name, "data-field": name, checked: lpc.form[name] === true,
      onchange: (ev) => {
        lpc.form[name] = ev.target.checked;
        showProblems();
        keepLpc();
        // unticking the fitted axis shows the curve on its own range again
        if (name === "dynamic_y" && !ev.target.checked && lpc.fit) { lpc.fit = false; showLive(); }
      } }), t(`lpc.field.${name}`));
  }
  if (name === "analysis_channel") {
    const channels = lpc.audio && lpc.audio.channels ? Math.min(lpc.audio.channels, (field.max ?? 7) + 1) : 1;
    const select = h("select", { name, "data-field": name, onchange: (ev) => { lpc.form[name] = ev.target.value; showProblems(); keepLpc(); } },
      h("option", { value: "" }, t("lpc.channelMean")),
      Array.from({ length: channels }, (_, i) => h("option", { value: String(i) }, t("lpc.channelNumber", { number: i + 1 }))));
    select.value = lpc.form[name];
    return h("label", {}, t(`lpc.field.${name}`), select);
  }
  return h("label", {}, t(`lpc.field.${name}`), h("input", { type: "text", inputmode: "decimal", name, "data-field": name,
    value: lpc.form[name], oninput: (ev) => { lpc.form[name] = ev.target.value; showProblems(); refreshSelectionText(); renderSubmitState(); keepLpc(); } }));
}

function renderSettings() {
  const fallback = h("select", { name: "fallback_policy", "data-field": "fallback_policy",
    onchange: (ev) => { lpc.form.fallback_policy = ev.target.value; lpc.fontCheck = null; renderFontCheck(); } },
  lpcSettings.fallbackChoices.map((o) => h("option", { value: o }, t(`lpc.option.${o}`))));
  fallback.value = lpc.form.fallback_policy;
  return h("fieldset", { id: "lpc-settings" }, h("legend", { text: t("lpc.settings") }),
    h("div", { class: "settings-grid" }, lpcSettings.fields.map((f) => control(f.name)),
      h("label", {}, t("lpc.field.fallback_policy"), fallback),
      h("div", {}, h("button", { class: "secondary", type: "button", id: "lpc-check-fonts", onclick: checkFonts, disabled: !state.client },
        t("egg.checkFonts")), h("div", { id: "lpc-font-check" }))));
}

function canCompute() {
  const facts = currentSelectionFacts();
  return !!(state.client && facts && facts.ok && !current().problems.length && !(lpc.job && ACTIVE_STATES.has(lpc.job.view.state)));
}

function renderSubmitState() {
  const button = $("lpc-compute");
  if (button) button.disabled = !canCompute();
}

// ---------------------------------------------------------------- compute

const pacer = new PollPacer();

async function compute() {
  const entry = selectedEntry();
  const facts = currentSelectionFacts();
  const problems = showProblems();
  if (!entry || !facts || !facts.ok) { showBanner(t("lpc.pickFirst"), "error"); return; }
  if (problems.length) return;
  const { config } = current();
  try {
    const view = await state.client.task(lpcSettings.envelope(entry.id, lpc.textgridId, newKey("lpc"), config));
    lpc.job = { id: view.id, view, name: entry.name, folder: state.folder ? state.folder.id : null, saved: null };
    lpc.result = null;
    clearBanner();
    renderLpc();
    await follow(lpc.job);
  } catch (e) {
    showError(e, { op: "lpc" });
    renderLpc();
  }
}

async function follow(job) {
  let wait = 0;
  while (ACTIVE_STATES.has(job.view.state)) {
    await new Promise((resolve) => setTimeout(resolve, wait));
    let changed = false, failed = false;
    try {
      const view = await state.client.task({ op: "job", id: job.id }, { priority: PRIORITY.poll });
      changed = view.state !== job.view.state || view.progress !== job.view.progress;
      job.view = view;
    } catch {
      failed = true;
    }
    if (changed && state.view === "lpc") renderJobLine();
    wait = pacer.next({ changed, failed });
  }
  if (lpc.job !== job) return;
  if (job.view.state === "succeeded") await openResult(job);
  else if (state.view === "lpc") renderLpc();
}

async function openResult(job) {
  if (lpc.result && lpc.result.figureUrl) URL.revokeObjectURL(lpc.result.figureUrl);
  lpc.result = { status: "loading" };
  if (state.view === "lpc") renderLpc();
  try {
    const files = job.view.result_manifest && Array.isArray(job.view.result_manifest.files) ? job.view.result_manifest.files : [];
    const byName = new Map(files.map((f) => [f.name, f]));
    const read = async (name) => {
      const file = byName.get(name);
      if (!file) throw new TypeError(`result without ${name}`);
      return base64ToBytes((await state.client.task({ op: "result", job: job.id, id: file.id })).base64);
    };
    const meta = JSON.parse(new TextDecoder().decode(await read(METADATA_NAME)));
    const spectra = resultSpectra(meta, lpcSettings.points);
    if (!job.name && typeof meta.input_name === "string") job.name = meta.input_name;
    const figure = await read(FIGURE_NAME);
    lpc.live = null; // the job's numbers replace the live curve
    lpc.fit = false; // and its own range is the one to show
    lpc.result = { status: "ready", spectra, peaks: localPeaks(spectra.magnitudes, SHOWN_PEAKS), files, figure,
      figureUrl: URL.createObjectURL(new Blob([figure], { type: "image/png" })) };
  } catch (e) {
    lpc.result = { status: "error" };
    showError(e, { op: "result" });
  }
  lpc.cursor = null;
  if (state.view === "lpc") renderLpc();
}

async function saveResult() {
  const job = lpc.job;
  const folder = job && (job.folder ?? (state.folder ? state.folder.id : null));
  if (!folder) { showBanner(t("lpc.saveNeedsFolder"), "error"); return; }
  try {
    job.saved = await state.client.task({ op: "save_job", id: job.id, directory: folder });
    if (job.saved.retention_warning) showBanner(job.saved.retention_warning, "info");
    else clearBanner();
  } catch (e) {
    showError(e, { op: "save_job" });
  }
  if (state.view === "lpc") renderLpc();
}

// The job's own figure, byte for byte, wherever the user saves it: the
// desktop asks where in its save dialog (a cancel writes nothing), a
// browser saves it as its downloads.
function saveFigure() {
  const result = lpc.result;
  if (!result || result.status !== "ready") return;
  download(new Blob([result.figure], { type: "image/png" }), result.spectra.exportNames[FIGURE_NAME] ?? FIGURE_NAME);
}

// Finished results of this session not saved, or an analysis still running.
export function lpcHasUnsavedWork() {
  const job = lpc.job;
  return !!job && !job.earlier && (ACTIVE_STATES.has(job.view.state) || (job.view.state === "succeeded" && !job.saved));
}

function jobLine() {
  const job = lpc.job;
  if (!job) return [];
  const v = job.view;
  const out = [h("span", { class: `state-${v.state}`, "data-state": v.state, text: ACTIVE_STATES.has(v.state) ? t("lpc.running") : t(`state.${v.state}`) })];
  if (v.error_code) out.push(h("span", { class: "err state-failed", text: ` ${t(lpcErrorKey(v.error_code), { code: v.error_code })}` }));
  return out;
}

function renderJobLine() {
  const holder = $("lpc-job");
  if (holder) holder.replaceChildren(...jobLine());
  renderSubmitState();
}

// ---------------------------------------------------------------- result

function spectrumGeometry(canvas, spectra) {
  const width = canvas.clientWidth || 600;
  const plotW = Math.max(10, width - MARGIN_LEFT - MARGIN_RIGHT);
  // room above the plot for the label of a peak at its top
  const plotH = SPECTRUM_HEIGHT - AXIS_HEIGHT - 42;
  const top = 22;
  const fMax = spectra.freqMax;
  const [lo, hi] = lpc.fit ? fittedRange(spectra) : [spectra.ampMin, spectra.ampMax];
  return { width, plotW, plotH, top, fMax, lo, hi,
    xOf: (f) => MARGIN_LEFT + (f / fMax) * plotW,
    fOf: (x) => ((x - MARGIN_LEFT) / plotW) * fMax,
    yOf: (db) => top + plotH - ((db - lo) / (hi - lo)) * plotH };
}

// The curve on show: the live one while there is one, else the job's.
function shownSpectrum() {
  if (lpc.live) return lpc.live;
  return lpc.result && lpc.result.status === "ready" ? lpc.result : null;
}

function drawSpectrum() {
  const canvas = $("lpc-spectrum");
  const result = shownSpectrum();
  if (!canvas || !result) return;
  const s = result.spectra;
  const G = spectrumGeometry(canvas, s);
  const dpr = window.devicePixelRatio || 1;
  canvas.style.height = `${SPECTRUM_HEIGHT}px`;
  canvas.dataset.range = `${G.lo},${G.hi}`; // the amplitude axis on show, in dB
  canvas.width = Math.round(G.width * dpr);
  canvas.height = Math.round(SPECTRUM_HEIGHT * dpr);
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#fff";
  g.fillRect(0, 0, G.width, SPECTRUM_HEIGHT);
  g.font = "11px sans-serif";
  // grid and axes
  g.strokeStyle = "#e3e3e3";
  g.fillStyle = "#333";
  g.textAlign = "center";
  g.textBaseline = "top";
  for (const f of niceTicks(0, G.fMax, 8)) {
    const x = G.xOf(f);
    g.beginPath(); g.moveTo(x, G.top); g.lineTo(x, G.top + G.plotH); g.stroke();
    g.fillText(String(f), x, G.top + G.plotH + 4);
  }
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const db of niceTicks(G.lo, G.hi, 6)) {
    const y = G.yOf(db);
    g.beginPath(); g.moveTo(MARGIN_LEFT, y); g.lineTo(MARGIN_LEFT + G.plotW, y); g.stroke();
    g.fillText(String(db).replace("-", "\u2212"), MARGIN_LEFT - 4, y);
  }
  g.textAlign = "center";
  g.textBaseline = "bottom";
  g.fillText(t("lpc.axisHz"), MARGIN_LEFT + G.plotW / 2, SPECTRUM_HEIGHT - 2);
  g.strokeStyle = "#999";
  g.strokeRect(MARGIN_LEFT, G.top, G.plotW, G.plotH);
  g.save();
  g.beginPath();
  g.rect(MARGIN_LEFT, G.top, G.plotW, G.plotH);
  g.clip();
  const line = (frequencies, magnitudes, color, width) => {
    g.strokeStyle = color;
    g.lineWidth = width;
    g.beginPath();
    let started = false;
    for (let k = 0; k < frequencies.length; k++) {
      if (frequencies[k] > G.fMax * 1.01) break;
      const x = G.xOf(frequencies[k]), y = G.yOf(magnitudes[k]);
      if (!started) { g.moveTo(x, y); started = true; } else g.lineTo(x, y);
    }
    g.stroke();
  };
  if (s.reference) line(s.reference.frequencies, s.reference.magnitudes, "#b5b5b5", 1);
  line(s.frequencies, s.magnitudes, "#1f6fb2", 1.6);
  // peaks
  g.fillStyle = "#c0392b";
  g.textAlign = "center";
  g.textBaseline = "bottom";
  const labels = [];
  for (const k of result.peaks) {
    if (s.frequencies[k] > G.fMax || s.magnitudes[k] > G.hi || s.magnitudes[k] < G.lo) continue;
    const x = G.xOf(s.frequencies[k]), y = G.yOf(s.magnitudes[k]);
    g.beginPath(); g.moveTo(x, y - 3); g.lineTo(x - 4, y - 10); g.lineTo(x + 4, y - 10); g.closePath(); g.fill();
    labels.push([`${Math.round(s.frequencies[k])}`, x, y - 11]);
  }
  // the resonances off the axis on show, marked on its edges below
  const off = rangeOverflow({ ...s, ampMin: G.lo, ampMax: G.hi });
  const mark = (p) => [`${Math.round(p.hz)}`, G.xOf(p.hz)];
  const overTop = off ? off.above.map(mark) : [], underBottom = off ? off.below.map(mark) : [];
  // cursor
  if (lpc.cursor) {
    const x = G.xOf(lpc.cursor.hz), y = G.yOf(lpc.cursor.db);
    g.strokeStyle = "#333";
    g.lineWidth = 1;
    g.setLineDash([3, 3]);
    g.beginPath(); g.moveTo(x, G.top); g.lineTo(x, G.top + G.plotH); g.stroke();
    g.setLineDash([]);
    g.fillStyle = "#000";
    g.beginPath(); g.arc(x, y, 3, 0, 2 * Math.PI); g.fill();
  }
  g.restore();
  // peak labels outside the clip, so that a peak at the top keeps its label
  g.fillStyle = "#c0392b";
  g.textAlign = "center";
  g.textBaseline = "bottom";
  for (const [text, x, y] of labels) g.fillText(text, x, Math.max(y, 12));
  // a peak off the axis is never silently cut: an upward mark above the top
  // edge, or a downward one on the bottom edge, with its frequency and an arrow
  for (const [text, x] of overTop) {
    g.beginPath(); g.moveTo(x, G.top - 9); g.lineTo(x - 5, G.top - 2); g.lineTo(x + 5, G.top - 2); g.closePath(); g.fill();
    g.fillText(`${text} \u2191`, x, G.top - 10);
  }
  const bottom = G.top + G.plotH;
  for (const [text, x] of underBottom) {
    g.beginPath(); g.moveTo(x, bottom - 2); g.lineTo(x - 5, bottom - 9); g.lineTo(x + 5, bottom - 9); g.closePath(); g.fill();
    g.fillText(`${text} \u2193`, x, bottom - 10);
  }
  g.save();
  g.translate(12, G.top + G.plotH / 2);
  g.rotate(-Math.PI / 2);
  g.fillStyle = "#333";
  g.textBaseline = "top";
  g.fillText(t("lpc.axisDb"), 0, -8);
  g.restore();
}

function attachSpectrumInput(canvas) {
  canvas.addEventListener("mousemove", (ev) => {
    const result = shownSpectrum();
    if (!result) return;
    const G = spectrumGeometry(canvas, result.spectra);
    const rect = canvas.getBoundingClientRect();
    const hz = Math.min(G.fMax, Math.max(0, G.fOf(ev.clientX - rect.left)));
    lpc.cursor = readoutAt(result.spectra.frequencies, result.spectra.magnitudes, hz);
    const out = $("lpc-readout");
    if (out && lpc.cursor) out.textContent = t("lpc.readout", { hz: lpc.cursor.hz.toFixed(1), db: lpc.cursor.db.toFixed(2) });
    drawSpectrum();
  });
}

// dB as the page writes them: one decimal, the typographic minus.
const dbText = (db) => (Math.round(db * 10) / 10).toFixed(1).replace("-", "\u2212");

// Says what of the curve on show lies outside its amplitude axis (the
// figure's axis for a job's result), and offers the fitted axis with one
// click; null when the whole curve is on the axis.
function rangeNote(result, live) {
  const s = result.spectra;
  const over = rangeOverflow(s);
  if (!over) return null;
  const listed = (peaks) => peaks.map((p) => `${Math.round(p.hz)} Hz (${dbText(p.db)} dB)`).join(", ");
  const where = [];
  if (over.above.length) where.push(t("lpc.range.above", { peaks: listed(over.above) }));
  if (over.below.length) where.push(t("lpc.range.below", { peaks: listed(over.below) }));
  const parts = [h("span", { text: t("lpc.range.outside", { min: dbText(s.ampMin), max: dbText(s.ampMax), where: where.join("; ") }) })];
  if (lpc.fit) {
    const [lo, hi] = fittedRange(s);
    parts.push(" ", h("span", { id: "lpc-range-fitted", text: t(live ? "lpc.range.fittedLive" : "lpc.range.fitted",
      { min: dbText(lo), max: dbText(hi), figureMin: dbText(s.ampMin), figureMax: dbText(s.ampMax) }) }));
  } else {
    if (!live) parts.push(" ", h("span", { text: t("lpc.range.figure") }));
    parts.push(" ", h("button", { class: "secondary", type: "button", id: "lpc-fit", onclick: fitAxis }, t("lpc.range.fit")));
  }
  const hz = (peaks) => peaks.map((p) => Math.round(p.hz)).join(",");
  return h("div", { class: "lpc-range-note", id: "lpc-range", role: "status", "data-above": hz(over.above), "data-below": hz(over.below) }, parts);
}

// One click: the curve on show is drawn on its fitted axis at once and the
// form asks the analysis to fit the axis; a job's result is computed again
// when it can be (so that its figure fits too), a live curve follows the
// selection on the fitted axis from now on.
function fitAxis() {
  lpc.fit = true;
  lpc.form.dynamic_y = true;
  keepLpc();
  const box = document.querySelector("#lpc-settings [name=dynamic_y]");
  if (box) box.checked = true;
  if (!lpc.live && canCompute()) { void compute(); return; }
  showLive();
  if (lpc.live) followLive();
}

function renderLive() {
  const live = lpc.live;
  const canvas = h("canvas", { id: "lpc-spectrum", style: "width:100%;display:block" });
  attachSpectrumInput(canvas);
  return h("section", { id: "lpc-result", "data-live": "true" },
    h("h2", {}, t("lpc.liveTitle"), " ", h("span", { class: "state-running", id: "lpc-live", text: t("lpc.live") })),
    h("div", { class: "toolbar lpc-legend" },
      h("span", { style: "color:#1f6fb2", text: `━ ${t("lpc.envelope")}` }),
      h("span", { class: "muted", id: "lpc-live-facts", "data-ms": live.ms.toFixed(1),
        text: t("lpc.liveFacts", { start: live.start.toFixed(3), end: live.end.toFixed(3), ms: live.ms.toFixed(0) }) }),
      h("b", { id: "lpc-readout", "aria-live": "polite", text: "" })),
    canvas, rangeNote(live, true));
}

function renderResult() {
  const result = lpc.result;
  if (lpc.live && (!result || result.status !== "ready")) return renderLive();
  if (!result) return null;
  const job = lpc.job;
  if (result.status === "loading") return h("section", { id: "lpc-result" }, h("p", { class: "muted", text: t("lpc.loading") }));
  if (result.status !== "ready") return h("section", { id: "lpc-result" });
  const s = result.spectra;
  const names = lpcSettings.resultNames.map((n) => s.exportNames[n] ?? n);
  const canvas = h("canvas", { id: "lpc-spectrum", style: "width:100%;display:block" });
  attachSpectrumInput(canvas);
  const legend = h("div", { class: "toolbar lpc-legend" },
    h("span", { style: "color:#1f6fb2", text: `━ ${t("lpc.envelope")}` }),
    h("span", { style: "color:#999", text: `━ ${t("lpc.reference")}` }),
    h("span", { style: "color:#c0392b", text: `▼ ${t("lpc.peaks")}` }),
    h("b", { id: "lpc-readout", "aria-live": "polite", text: lpc.cursor ? t("lpc.readout", { hz: lpc.cursor.hz.toFixed(1), db: lpc.cursor.db.toFixed(2) }) : "" }));
  const peaks = h("p", { class: "muted", id: "lpc-peaks", text: `${t("lpc.peaks")}: ${result.peaks.map((k) => `${Math.round(s.frequencies[k])} Hz`).join(", ")}` });
  const figure = h("div", { class: "lpc-figure" },
    h("h3", { text: t("lpc.figure") }),
    h("img", { id: "lpc-figure", src: result.figureUrl, alt: names[1], style: "width:100%;border:1px solid #ddd" }),
    h("div", { class: "toolbar" },
      h("button", { class: "primary", type: "button", id: "lpc-save", onclick: saveResult }, saveLabel()),
      h("button", { class: "secondary", type: "button", id: "lpc-save-png", onclick: saveFigure }, t("lpc.savePng")),
      job && job.saved ? h("span", { class: "state-succeeded", id: "lpc-saved", text: t("lpc.saved", { names: job.saved.saved.join(", ") }) }) : null),
    h("p", { class: "muted", id: "lpc-names", text: `${t("lpc.files")}: ${names.join(", ")}` }));
  return h("section", { id: "lpc-result" },
    h("h2", {}, t("lpc.result", { name: s.label ? `${job.name} · ${s.label}` : job.name }),
      lpc.live ? h("span", { class: "state-running", id: "lpc-live", text: ` ${t("lpc.live")}` }) : ""),
    h("div", { class: "lpc-result-grid", style: "display:grid;grid-template-columns:minmax(0,3fr) minmax(0,2fr);gap:16px;align-items:start" },
      h("div", {}, legend, canvas, rangeNote(lpc.live ?? result, !!lpc.live), peaks), figure));
}

function renderEarlier() {
  const done = lpc.earlier.filter((v) => v.state === "succeeded" && !(lpc.job && lpc.job.id === v.id));
  if (!done.length) return null;
  const select = h("select", { id: "lpc-earlier" }, done.map((v) => h("option", { value: v.id }, `${String(v.id).slice(0, 8)} · ${t(`state.${v.state}`)}`)));
  const open = () => {
    const view = done.find((v) => v.id === select.value);
    if (!view) return;
    lpc.job = { id: view.id, view, name: null, folder: null, saved: null, earlier: true };
    void openResult(lpc.job);
  };
  return h("div", { class: "toolbar", id: "lpc-earlier-bar" }, h("span", { text: t("lpc.earlier") }), select,
    h("button", { class: "secondary", type: "button", id: "lpc-open-earlier", onclick: open }, t("jobs.view")));
}

// ---------------------------------------------------------------- fonts

async function checkFonts() {
  const { config } = current();
  lpc.fontCheck = { status: "checking" };
  renderFontCheck();
  try {
    lpc.fontCheck = { status: "done", value: await state.client.task({ op: "lpc_fonts", font: config.font }) };
  } catch (e) {
    lpc.fontCheck = null;
    showError(e, { op: "lpc_fonts" });
  }
  renderFontCheck();
}

function renderFontCheck() {
  const holder = $("lpc-font-check");
  if (!holder) return;
  const check = lpc.fontCheck;
  if (!check) { holder.replaceChildren(); return; }
  if (check.status === "checking") { holder.replaceChildren(h("span", { class: "muted", text: t("egg.fontsChecking") })); return; }
  const value = check.value || {};
  const rows = Array.isArray(value.fonts) ? value.fonts : [];
  holder.replaceChildren(
    h("b", { class: value.available ? "state-succeeded" : "state-failed", text: t(value.available ? "egg.fontsOk" : "egg.fontsMissing") }),
    h("span", { class: "muted", text: ` ${rows.map((row) => t("egg.fontRow", { role: row.role, requested: row.requested,
      family: row.family ?? t("egg.fontNone") })).join(" · ")}` }));
}

// ---------------------------------------------------------------- view

export function renderLpc() {
  const root = $("view-lpc");
  if (!root) return;
  root.classList.add("lpc-page");
  attachKeys();
  if (!moduleAvailable("M04")) {
    root.replaceChildren(h("p", { class: "muted", text: t("lpc.unavailable") }));
    return;
  }
  const submit = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "lpc-compute", onclick: compute, disabled: true }, t("lpc.compute")),
    h("span", { id: "lpc-job" }, jobLine()));
  root.replaceChildren(renderSource(), renderEarlier() ?? "", renderWavePanel() ?? "", renderSettings(),
    h("ul", { class: "problems", id: "lpc-problems", hidden: true }), submit, renderResult() ?? "");
  drawWave();
  spectroStatus();
  renderFontCheck();
  drawSpectrum();
  showProblems();
  renderSubmitState();
}

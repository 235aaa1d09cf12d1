// The annotation editor (module M12), laid out as a praat user expects: the
// recording's waveform, the spectrogram of the visible window under it, and
// every tier of its TextGrid beneath, on one time axis.
//
//   click               cursor; on a tier: selects the interval (or point)
//   drag                selects a time range; on a boundary: moves it
//                       (with Shift it snaps to boundaries of other tiers)
//   click on the cursor line inside a tier   adds a boundary there
//   Enter               adds a boundary at the cursor on the selected tier
//   Alt+Backspace       removes the selected boundary
//   Tab                 plays the selection, or the visible window
//   bar under a tier    plays that interval
//   wheel               scrolls; with Ctrl, zooms around the mouse;
//                       with Shift, pans by a small share of the window
//   Ctrl+Z / Ctrl+Y     undo / redo
//   double-click        on a tier: selects the interval for its label; on
//                       the phone tier inside a syllable: splits its initial
//                       and final there (or into equal halves)
//   two double-clicks   on the waveform or spectrogram: an interval by hand,
//                       or in sequence mode the next syllable of the pasted
//                       word list (Ctrl+double-click: from the last one's end)
//   ← / →               move the selected interval's start by 1 ms
//
// Blank TextGrids get a syllable and a phone tier from "create tiers". The
// lip record beside a recording shows its curves over the spectrogram and
// takes a new offset. The TextGrid and the lip data (as plain JSON values)
// download through the shell's save dialog.
//
// Files come through the shell's annotation operations: a corpus scan of a
// granted folder, a listening copy of each recording, the TextGrid's bytes,
// and saves through prepared targets. A refused save changes nothing on the
// page: the edits stay, and the banner says why.

import { PRIORITY } from "../lib/bridge.js";
import { AnnotationEditor, boundaries, boundaryNear, corpusRecordings, decodeTextGridBytes, DEFAULT_SAVE_SUFFIX, intervalAt, lipOffsetOf, newDocument,
  nudgedOffset, replacesUnopenedFile, parseTextGrid, restoredSaveSuffix, savedGridName, saveSuffixValid, snapTime, SUFFIX_INVALID_KEY,
  writeTextGrid } from "../lib/annotation.js";
import { markInterval, mirrorPhone, nudgeStart as nudgeStartOf, nudgeSyllableStart, parseWordList, sequenceDoubleClick, syllableAt } from "../lib/annotation_sequence.js";
import { decodeWav, waveformColumns, waveformOverview, timeText } from "../lib/research.js";
import { decodePreview, greyRgba, placement, PreviewScheduler, spectrogramWindow, visiblePart } from "../lib/spectrogram.js";
import { base64ToBytes } from "../lib/wav.js";
import { h, clearBanner, showBanner, showError } from "./dom.js";
import { problemText } from "./recordings.js";
import { playAudio, stopPlaying } from "./research.js";
import { previewLane } from "./spectrogram.js";
import { hasPageText } from "../lib/messages.js";
import { keepPageSettings } from "./settings.js";
import { $, catalogue, state, t } from "./state.js";

// Heights of the lanes in CSS pixels (the column of scales and tier names
// beside them is the style sheet's).
const WAVE_H = 130;
const SPECTRO_H = 130;
const TIER_H = 54;
const PLAY_BAR_H = 9;
const AXIS_H = 18;
// A boundary is grabbed within this many pixels.
const GRAB_PX = 4;
// Up to this many samples a pixel the waveform is a line through every
// sample, else a column of each pixel's extremes.
const SAMPLES_PER_PX = 4;
// The share of the visible window a Shift+wheel pan moves per wheel pixel.
const PAN_SHARE = 0.0015;
// A drag shorter than this many pixels is a click.
const CLICK_PX = 3;
const LABEL_FONT = '15px "Doulos SIL", "Noto Sans CJK SC", "Noto Sans CJK JP", sans-serif';

const ann = {
  folder: null,
  items: null,
  recordings: [],
  current: null, // {pair, record, editor, source, target, start, end, cursor, selection, tier, item, spectro}
  suffix: DEFAULT_SAVE_SUFFIX,
  overwrite: false,
  lastSaved: null,
  // the last thing the page did, shown in the readout
  notice: "",
  // the forms for new tiers and for a word list, when open
  tierForm: null, // {syllable, phone}
  wordList: null, // the text being pasted
  // marking syllable by syllable from the word list
  // the file list beside the editor: hidden, or its width in CSS pixels
  listHidden: false,
  listWidth: 220,
  seq: { on: false, words: [], next: 0, pending: null, wordName: null, phoneName: null },
  // where a double-click splits a syllable's phones: "click" there, "equal" at its mid-point
  splitMode: "click",
};

// ---------------------------------------------------------------- kept settings

// How long typing in the suffix field rests before the suffix is kept.
const KEEP_REST_MS = 600;
let keepTimer = null;

// The save suffix is kept with the window's page settings (`m12`) once
// typing rests; a suffix the shell would refuse is never kept.
function keepSuffix() {
  if (keepTimer !== null) clearTimeout(keepTimer);
  keepTimer = setTimeout(() => {
    keepTimer = null;
    if (saveSuffixValid(ann.suffix)) void keepPageSettings({ m12: { suffix: ann.suffix } });
  }, KEEP_REST_MS);
}

// Takes the settings an earlier session kept (hello's page_settings.m12).
export function restoreAnnotationSettings(kept) {
  ann.suffix = restoredSaveSuffix(kept);
  if (state.view === "annotation") renderAnnotation();
}

function suffixRefusal() {
  return catalogue.text(SUFFIX_INVALID_KEY, {}, state.locale);
}

function notify(text) {
  ann.notice = text;
  renderReadout();
}

export function annotationHasUnsavedWork() {
  const c = ann.current;
  return !!(c && ((c.editor && c.editor.dirty) || (c.lip && !c.lip.failed && c.lip.offset !== c.lip.saved)));
}

// ---------------------------------------------------------------- corpus

async function chooseCorpus() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    ann.folder = grant;
    await scanCorpus();
  } catch (e) {
    showError(e, { op: "choose" });
  }
}

async function scanCorpus() {
  if (!ann.folder) return;
  try {
    ann.items = await state.client.task({ op: "annotation_scan", directory: ann.folder.id });
    ann.recordings = corpusRecordings(ann.items);
    clearBanner();
  } catch (e) {
    ann.items = null;
    ann.recordings = [];
    showError(e, { op: "annotation_scan" });
  }
  renderAnnotation();
}

// The tiers are drawn first, on the duration the TextGrid (or the WAV's
// header) gives; the listening copy, up to 64 MB, follows and fills the
// waveform lane. The shell runs one task at a time, so the small reads go
// first.
async function openRecording(pair) {
  if (annotationHasUnsavedWork() && !window.confirm(t("annotation.discard"))) return;
  stopPlaying();
  const began = performance.now();
  const current = { pair, record: null, editor: null, source: null, target: null, start: 0, end: 1, cursor: 0, selection: null,
    tier: 0, item: -1, boundary: -1, spectro: { shown: null, problem: null }, loading: true, audioFailed: false, lip: null };
  ann.current = current;
  ann.lastSaved = null;
  ann.notice = "";
  // the word list stays for the next recording, marked from its start
  ann.seq.pending = null;
  ann.seq.next = 0;
  clearBanner();
  delete document.body.dataset.annotationReady;
  delete document.body.dataset.annotationAudio;
  delete document.body.dataset.annotationLip;
  delete document.body.dataset.annotationLipSaved;
  renderAnnotation();
  try {
    let doc = null;
    let blank = false;
    if (pair.textgrid) {
      const read = await state.client.task({ op: "file_read", id: pair.textgrid.id }, { priority: PRIORITY.user });
      try {
        const text = decodeTextGridBytes(base64ToBytes(read.base64));
        // A blank file (as a new project leaves it) gets its tiers made here.
        blank = text.trim() === "";
        if (!blank) doc = parseTextGrid(text);
        current.source = { id: pair.textgrid.id, sha256: read.sha256 };
      } catch (e) {
        showBanner(t("annotation.textgridUnreadable", { reason: e.message }), "error");
      }
    }
    if (!doc) {
      const facts = await state.client.task({ op: "file_probe", id: pair.audio.id }, { priority: PRIORITY.user });
      if (!(facts.duration > 0)) {
        if (facts.problem) {
          showBanner(problemText(facts.problem, pair.audio.name), "error");
          current.loading = false;
          if (ann.current === current) renderAnnotation();
          return;
        }
        throw new Error("no duration");
      }
      doc = blank ? { xmin: 0, xmax: facts.duration, tiers: [] } : newDocument(facts.duration);
      if (blank) ann.notice = t("annotation.blankGrid");
      else if (!pair.textgrid) showBanner(t("annotation.newGrid"), "info");
    }
    current.editor = new AnnotationEditor(doc);
    current.start = doc.xmin;
    current.end = doc.xmax;
  } catch (e) {
    showError(e, { op: "file_read" });
  }
  current.loading = false;
  if (ann.current !== current) return;
  renderAnnotation();
  if (!current.editor) return;
  requestAnimationFrame(() => {
    performance.measure("zav-annotation-first-view", { start: began, duration: performance.now() - began });
    document.body.dataset.annotationReady = pair.audio.id;
  });
  await readLip(current);
  if (ann.current !== current) return;
  try {
    const audioValue = await state.client.task({ op: "annotation_audio", id: pair.audio.id }, { priority: PRIORITY.user });
    if (ann.current !== current) return;
    const audio = decodeWav(base64ToBytes(audioValue.base64));
    audio.overviews = audio.data.map((samples) => waveformOverview(samples));
    current.record = { id: pair.audio.id, audio, note: audioValue.previewNote || "", sha256: audioValue.sha256,
      duration: audioValue.sourceDuration };
    // A new TextGrid is bound to this very version of the WAV.
    current.source ??= { id: pair.audio.id, sha256: audioValue.sha256 };
    if (current.record.note) showBanner(current.record.note, "info");
    performance.measure("zav-annotation-audio", { start: began, duration: performance.now() - began });
    document.body.dataset.annotationAudio = pair.audio.id;
  } catch (e) {
    current.audioFailed = true;
    showError(e, { op: "annotation_audio" });
  }
  if (ann.current === current) paint();
}

// ---------------------------------------------------------------- lip record

// Reads the lip record beside the recording (JSON or a legacy pickle, read
// by the shell without running anything in it): its offset and version.
async function readLip(current) {
  const lip = current.pair.lip;
  if (!lip) return;
  try {
    const read = await state.client.task({ op: "annotation_lip", id: lip.id }, { priority: PRIORITY.user });
    if (ann.current !== current) return;
    const offset = lipOffsetOf(read.wire);
    current.lip = { id: lip.id, name: lip.name, sha256: read.sha256, wire: read.wire, offset, saved: offset, busy: false };
    document.body.dataset.annotationLip = String(offset);
  } catch (e) {
    if (ann.current !== current) return;
    current.lip = { failed: true, name: lip.name };
    showError(e, { op: "annotation_lip" });
  }
  renderAnnotation();
}

function nudgeLip(step) {
  const lip = ann.current?.lip;
  if (!lip || lip.failed || lip.busy) return;
  lip.offset = nudgedOffset(lip.offset, step);
  renderAnnotation();
}

// Saves the offset into the record itself (only the offset changes; a
// record changed by another program is refused). The saved record is a new
// version of the file: the corpus is listed again for its id and digest.
async function saveLipOffset() {
  const c = ann.current;
  const lip = c?.lip;
  if (!lip || lip.failed || lip.busy) return;
  lip.busy = true;
  renderAnnotation();
  try {
    const prepared = await state.client.task({ op: "annotation_target", id: lip.id, role: "lip" });
    await state.client.task({ op: "annotation_save", target: prepared.id, source: { id: lip.id, sha256: lip.sha256 },
      offset: lip.offset });
    lip.saved = lip.offset;
    ann.items = await state.client.task({ op: "annotation_scan", directory: ann.folder.id });
    ann.recordings = corpusRecordings(ann.items);
    const again = ann.recordings.find((p) => p.audio.id === c.pair.audio.id)?.lip;
    if (again) {
      const read = await state.client.task({ op: "annotation_lip", id: again.id }, { priority: PRIORITY.user });
      c.pair.lip = again;
      Object.assign(lip, { id: again.id, name: again.name, sha256: read.sha256, wire: read.wire, saved: lipOffsetOf(read.wire) });
    }
    document.body.dataset.annotationLipSaved = String(lip.saved);
    ann.notice = t("annotation.lipSavedAlone", { name: lip.name });
    clearBanner();
  } catch (e) {
    // the nudged offset stays on the page; the banner says why
    showError(e, { op: "annotation_save" });
  }
  lip.busy = false;
  renderAnnotation();
}

function lipOffsetText(offset) {
  return `${offset > 0 ? "+" : offset < 0 ? "−" : ""}${Math.abs(offset).toFixed(3)}`;
}

function lipRow(c) {
  const lip = c.lip;
  if (!lip || lip.failed) return null;
  const nudge = (ms) => h("button", { type: "button", class: "secondary", "data-step": String(ms), disabled: lip.busy,
    onclick: () => nudgeLip(ms / 1000) }, t("annotation.lipNudge", { step: ms > 0 ? `+${ms}` : `−${-ms}` }));
  return h("div", { class: "toolbar annotation-tools", id: "annotation-lip" },
    h("span", { class: "muted", text: t("annotation.lipRecord", { name: lip.name }) }),
    nudge(-10), nudge(-1),
    h("b", { id: "annotation-lip-offset", text: t("annotation.lipOffset", { offset: lipOffsetText(lip.offset) }) }),
    nudge(1), nudge(10),
    h("label", {}, `${t("annotation.lipOffsetField")} `, h("input", { type: "number", step: "1", id: "annotation-lip-ms", size: 7,
      "aria-label": t("annotation.lipOffsetField"), value: String(Math.round(lip.offset * 1e6) / 1e3), disabled: lip.busy,
      onchange: (ev) => {
        const ms = Number(ev.target.value);
        if (ev.target.value.trim() !== "" && Number.isFinite(ms)) lip.offset = nudgedOffset(ms / 1000, 0);
        renderAnnotation();
      } })),
    // the marker tells an offset not yet saved into the record
    h("button", { type: "button", class: "primary", id: "annotation-lip-save", onclick: saveLipOffset,
      disabled: lip.busy || lip.offset === lip.saved }, lip.offset === lip.saved ? t("annotation.lipSave") : `${t("annotation.lipSave")} *`),
    h("button", { type: "button", class: "secondary", id: "annotation-lip-download", disabled: !lip.wire, onclick: downloadLip },
      t("annotation.downloadLip")));
}

// ---------------------------------------------------------------- geometry

// The lanes stacked in one column: the waveform (an SVG), the spectrogram
// and the tier grid (two canvases), on one time axis; y counts from the
// waveform's top.
function layout() {
  const doc = ann.current.editor.doc;
  const lanes = $("annotation-lanes");
  const width = lanes ? lanes.clientWidth : 0;
  const tiersTop = WAVE_H + SPECTRO_H;
  const tiers = doc.tiers.map((tier, k) => ({ top: tiersTop + k * TIER_H, height: TIER_H }));
  return { width, plotLeft: 0, plotWidth: Math.max(10, width), tiersTop, tiers,
    height: tiersTop + doc.tiers.length * TIER_H + AXIS_H };
}

const xOf = (c, g, time) => g.plotLeft + ((time - c.start) / (c.end - c.start)) * g.plotWidth;
const timeOf = (c, g, x) => c.start + ((x - g.plotLeft) / g.plotWidth) * (c.end - c.start);

function tierAt(g, y) {
  return g.tiers.findIndex((tier) => y >= tier.top && y < tier.top + tier.height);
}

// ---------------------------------------------------------------- painting

let previews = null;
function scheduler() {
  if (!previews && state.client) {
    previews = new PreviewScheduler({
      send: (request) => previewLane.run(() => state.client.preview(request)),
      deliver: (request, value) => pictureArrived(request, value),
      fail: () => { if (ann.current) { ann.current.spectro.problem = "failed"; paint(); } },
    });
  }
  return previews;
}

function pictureArrived(request, value) {
  const c = ann.current;
  if (!c || c.pair.audio.id !== request.id) return;
  let preview;
  try {
    preview = decodePreview(value, base64ToBytes);
  } catch {
    c.spectro.problem = "failed";
    paint();
    return;
  }
  const pixels = new ImageData(greyRgba(preview.pixels, preview.width, preview.height), preview.width, preview.height);
  createImageBitmap(pixels).then((image) => {
    if (ann.current !== c) { image.close(); return; }
    if (c.spectro.shown) c.spectro.shown.image.close();
    c.spectro.shown = { preview, image };
    c.spectro.problem = null;
    paint();
  });
}

function askSpectrogram(c, g) {
  const s = scheduler();
  if (!s) return;
  const win = spectrogramWindow({ source: { id: c.pair.audio.id, size: c.pair.audio.size }, info: { duration: c.editor.doc.xmax },
    start: c.start, end: c.end, pixelWidth: g.plotWidth * (window.devicePixelRatio || 1), channel: 0,
    // A reduced listening copy is what the shell draws a recording from when
    // the file itself is over what a preview reads.
    listening: Boolean(c.record?.note) });
  c.spectro.problem = win.problem === "too_large" ? "too_large" : c.spectro.problem === "failed" ? "failed" : null;
  s.want(win.request ?? null);
}

function paint() {
  const grid = $("annotation-canvas");
  const spectrum = $("annotation-spectrogram");
  const c = ann.current;
  if (!grid || !spectrum || !c || !c.editor) return;
  let g = layout();
  const dpr = window.devicePixelRatio || 1;
  grid.style.height = `${g.height - g.tiersTop}px`;
  // a height that brings or takes away the page's scroll bar changes the width
  if ($("annotation-lanes").clientWidth !== g.width) g = layout();
  for (const [canvas, top, height] of [[spectrum, WAVE_H, SPECTRO_H], [grid, g.tiersTop, g.height - g.tiersTop]]) {
    canvas.width = Math.round(g.width * dpr);
    canvas.height = Math.round(height * dpr);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, -top * dpr);
    drawLanes(ctx, c, g);
  }
  paintWave(c, g);
  paintOverlays(c, g);
  const lanes = $("annotation-lanes");
  lanes.dataset.start = String(c.start);
  lanes.dataset.end = String(c.end);
  askSpectrogram(c, g);
  markBusy();
  // What the view shows, for the window tests.
  const doc = c.editor.doc;
  grid.dataset.tiers = doc.tiers.map((tier) => tier.name).join("|");
  grid.dataset.spectrogram = c.spectro.shown ? "shown" : c.spectro.problem ?? "";
  grid.dataset.range = `${c.start.toFixed(3)}-${c.end.toFixed(3)}`;
  renderReadout();
}

// The spectrogram, the tiers and the time axis, with the selection and the
// cursor across them, in lane coordinates (each canvas shows its part).
function drawLanes(ctx, c, g) {
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, g.width, g.height);
  const doc = c.editor.doc;

  // selection under everything
  if (c.selection) {
    const x0 = Math.max(g.plotLeft, xOf(c, g, c.selection.start)), x1 = Math.min(g.plotLeft + g.plotWidth, xOf(c, g, c.selection.end));
    ctx.fillStyle = "rgba(255, 214, 102, 0.35)";
    if (x1 > x0) ctx.fillRect(x0, 0, x1 - x0, g.tiersTop + doc.tiers.length * TIER_H);
  }

  // spectrogram of the visible window
  const spectroRect = { left: g.plotLeft, top: WAVE_H, width: g.plotWidth, height: SPECTRO_H };
  ctx.fillStyle = "#f4f4f4";
  ctx.fillRect(spectroRect.left, spectroRect.top, spectroRect.width, spectroRect.height);
  if (c.spectro.shown) {
    const { preview, image } = c.spectro.shown;
    const at = placement(preview, { start: c.start, end: c.end, left: spectroRect.left, width: spectroRect.width, top: spectroRect.top,
      height: spectroRect.height, topHz: preview.frequency_max });
    const part = visiblePart(at, spectroRect, image.width, image.height);
    if (part) ctx.drawImage(image, part.sx, part.sy, part.sw, part.sh, part.dx, part.dy, part.dw, part.dh);
  } else {
    ctx.fillStyle = "#777";
    ctx.font = "12px sans-serif";
    ctx.fillText(t(c.spectro.problem === "too_large" ? "annotation.spectrogramTooLarge" : "annotation.spectrogramLoading"),
      g.plotLeft + 8, WAVE_H + SPECTRO_H / 2);
  }
  drawLipCurves(ctx, c, g, spectroRect);

  // tiers
  doc.tiers.forEach((tier, k) => {
    const { top } = g.tiers[k];
    const selectedTier = k === c.tier;
    ctx.fillStyle = selectedTier ? "#eef3ff" : "#fafafa";
    ctx.fillRect(0, top, g.width, TIER_H);
    ctx.strokeStyle = "#999";
    ctx.strokeRect(0.5, top + 0.5, g.width - 1, TIER_H);
    ctx.save();
    ctx.beginPath();
    ctx.rect(g.plotLeft, top, g.plotWidth, TIER_H);
    ctx.clip();
    ctx.font = LABEL_FONT;
    ctx.textAlign = "center";
    const labelY = top + (TIER_H - PLAY_BAR_H) / 2 + 6;
    tier.items.forEach((item, j) => {
      const selected = selectedTier && j === c.item;
      if (tier.kind === "interval") {
        const x0 = xOf(c, g, item.xmin), x1 = xOf(c, g, item.xmax);
        if (x1 < g.plotLeft || x0 > g.plotLeft + g.plotWidth) return;
        if (selected) { ctx.fillStyle = "rgba(255, 196, 0, 0.45)"; ctx.fillRect(x0, top, x1 - x0, TIER_H - PLAY_BAR_H); }
        ctx.fillStyle = "#111";
        if (item.text) ctx.fillText(item.text.replace(/\n/g, " ⏎ "), (Math.max(x0, g.plotLeft) + Math.min(x1, g.plotLeft + g.plotWidth)) / 2, labelY, Math.max(8, x1 - x0 - 4));
        ctx.strokeStyle = j === c.boundary && selectedTier ? "#d00" : "#1f3b73";
        ctx.lineWidth = j === c.boundary && selectedTier ? 2 : 1;
        ctx.beginPath();
        ctx.moveTo(Math.round(x0) + 0.5, top);
        ctx.lineTo(Math.round(x0) + 0.5, top + TIER_H);
        ctx.stroke();
        ctx.lineWidth = 1;
        // the play bar of the interval
        ctx.fillStyle = selected ? "#ffcf40" : "#dde3ee";
        ctx.fillRect(x0 + 1, top + TIER_H - PLAY_BAR_H, Math.max(0, x1 - x0 - 2), PLAY_BAR_H - 1);
      } else {
        const x = xOf(c, g, item.time);
        ctx.strokeStyle = selected ? "#d00" : "#1f3b73";
        ctx.beginPath();
        ctx.moveTo(Math.round(x) + 0.5, top);
        ctx.lineTo(Math.round(x) + 0.5, top + TIER_H - PLAY_BAR_H);
        ctx.stroke();
        ctx.fillStyle = "#111";
        if (item.mark) ctx.fillText(item.mark, x, labelY - 8);
      }
    });
    ctx.restore();
  });

  // cursor across every lane
  const cx = xOf(c, g, c.cursor);
  if (cx >= g.plotLeft && cx <= g.plotLeft + g.plotWidth) {
    ctx.strokeStyle = "#d00";
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(Math.round(cx) + 0.5, 0);
    ctx.lineTo(Math.round(cx) + 0.5, g.tiersTop + doc.tiers.length * TIER_H);
    ctx.stroke();
    ctx.setLineDash([]);
  }

  // time axis
  const axisTop = g.height - AXIS_H;
  ctx.fillStyle = "#333";
  ctx.font = "11px sans-serif";
  ctx.textAlign = "left";
  ctx.fillText(c.start.toFixed(3), g.plotLeft, axisTop + 13);
  ctx.textAlign = "right";
  ctx.fillText(c.end.toFixed(3), g.plotLeft + g.plotWidth, axisTop + 13);
  ctx.textAlign = "left";
}

// The lip record's mouth opening and outer width over the spectrogram, on
// the recording's time axis (the record's times moved by its offset as the
// page holds it), each scaled to the lane between its own extremes.
const LIP_CURVES = [["open", "#d9480f"], ["outer_width", "#2b8a3e"]];

function drawLipCurves(ctx, c, g, rect) {
  const data = c.lip && !c.lip.failed ? c.lip.wire?.data : null;
  const times = data?.relative_times?.values;
  if (!Array.isArray(times)) return;
  ctx.save();
  ctx.beginPath();
  ctx.rect(rect.left, rect.top, rect.width, rect.height);
  ctx.clip();
  ctx.lineWidth = 1.5;
  for (const [key, colour] of LIP_CURVES) {
    const values = data[key]?.values;
    if (!Array.isArray(values)) continue;
    const finite = values.filter((v) => typeof v === "number" && Number.isFinite(v));
    if (finite.length < 2) continue;
    const lo = Math.min(...finite), hi = Math.max(...finite);
    const span = hi > lo ? hi - lo : 1;
    ctx.strokeStyle = colour;
    ctx.beginPath();
    let drawing = false;
    for (let i = 0; i < Math.min(times.length, values.length); i++) {
      const time = times[i], value = values[i];
      if (typeof time !== "number" || typeof value !== "number" || !Number.isFinite(time) || !Number.isFinite(value)) { drawing = false; continue; }
      const x = xOf(c, g, time + c.lip.offset);
      const y = rect.top + rect.height - 6 - ((value - lo) / span) * (rect.height - 12);
      if (drawing) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      drawing = true;
    }
    ctx.stroke();
  }
  ctx.restore();
}

// A time as the selection's read-outs show it (to the microsecond).
const timeMark = (x) => String(Number(x.toFixed(6)));

function svgElement(name, attrs) {
  const el = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// The waveform lane: the first channel's line once the listening copy is
// here, the selection under it, the selected tier's boundaries and the
// cursor across it.
function paintWave(c, g) {
  const svg = $("annotation-wave");
  if (!svg) return;
  const width = Math.round(g.plotWidth);
  svg.setAttribute("viewBox", `0 0 ${width} ${WAVE_H}`);
  svg.dataset.start = String(c.start);
  svg.dataset.end = String(c.end);
  const shapes = [];
  if (c.selection) {
    const x0 = Math.max(0, xOf(c, g, c.selection.start)), x1 = Math.min(width, xOf(c, g, c.selection.end));
    if (x1 > x0) shapes.push(svgElement("rect", { class: "wave-selection", x: x0, y: 0, width: x1 - x0, height: WAVE_H }));
  }
  const line = svgElement("path", { id: "annotation-wave-line", class: "wave-line", d: "" });
  shapes.push(line);
  c.wavePeak = null;
  if (c.record) {
    const audio = c.record.audio;
    const samples = audio.data[0];
    const mid = WAVE_H / 2;
    const first = Math.max(0, Math.floor(c.start * audio.rate)), last = Math.min(samples.length - 1, Math.ceil(c.end * audio.rate));
    let peak = 1e-3;
    if (last - first <= SAMPLES_PER_PX * width) {
      // few enough samples to draw each: one continuous line through them
      for (let i = first; i <= last; i++) peak = Math.max(peak, Math.abs(samples[i]));
      const parts = [];
      for (let i = first; i <= last; i++) {
        parts.push(`${i === first ? "M" : "L"}${xOf(c, g, i / audio.rate).toFixed(2)} ${(mid - (samples[i] / peak) * (mid - 4)).toFixed(2)}`);
      }
      line.setAttribute("d", parts.join(""));
      line.dataset.mode = "samples";
    } else {
      const columns = waveformColumns(samples, audio.rate, c.start, c.end, width, audio.overviews[0]);
      for (const col of columns) if (col) peak = Math.max(peak, Math.abs(col[0]), Math.abs(col[1]));
      const parts = [];
      columns.forEach((col, x) => {
        if (!col) return;
        const top = mid - (col[1] / peak) * (mid - 4), bottom = mid - (col[0] / peak) * (mid - 4) + 1;
        parts.push(`M${x + 0.5} ${top.toFixed(2)}V${bottom.toFixed(2)}`);
      });
      line.setAttribute("d", parts.join(""));
      line.dataset.mode = "columns";
    }
    c.wavePeak = peak;
  } else if (!c.audioFailed) {
    const note = svgElement("text", { x: 8, y: WAVE_H / 2, class: "wave-note" });
    note.textContent = t("annotation.loading");
    shapes.push(note);
  }
  const tier = c.editor.doc.tiers[c.tier];
  // (not when they would stand closer than a few pixels apart)
  const shown = tier ? boundaries(tier).filter((time) => time >= c.start && time <= c.end) : [];
  if (shown.length <= width / 4) {
    for (const time of shown) {
      const x = Math.round(xOf(c, g, time)) + 0.5;
      shapes.push(svgElement("line", { class: "annotation-boundary", x1: x, x2: x, y1: 0, y2: WAVE_H, "data-time": time }));
    }
  }
  const cx = xOf(c, g, c.cursor);
  if (cx >= 0 && cx <= width) shapes.push(svgElement("line", { class: "wave-cursor", x1: Math.round(cx) + 0.5, x2: Math.round(cx) + 0.5, y1: 0, y2: WAVE_H }));
  svg.replaceChildren(...shapes);
}

// The column beside the lanes (the waveform's amplitude scale, the
// spectrogram's frequency range and the tier names, which select a tier)
// and the selection over the spectrogram.
function paintOverlays(c, g) {
  const names = $("annotation-names");
  if (names) {
    const peak = c.wavePeak;
    const axis = h("div", { class: "amplitude-axis", style: `top:0;height:${WAVE_H}px` },
      h("span", { text: peak ? `+${peak.toPrecision(2)}` : "" }), h("span", { text: peak ? `−${peak.toPrecision(2)}` : "" }));
    if (peak) axis.dataset.limit = String(peak);
    const topHz = c.spectro.shown ? `${Math.round(c.spectro.shown.preview.frequency_max)} Hz` : "";
    const scale = h("div", { class: "spectrum-scale", style: `top:${WAVE_H}px;height:${SPECTRO_H}px` },
      h("span", { text: topHz }), h("span", { text: topHz ? "0 Hz" : "" }));
    const tiers = c.editor.doc.tiers.map((tier, k) => h("button", { type: "button", class: k === c.tier ? "annotation-tier-name current" : "annotation-tier-name",
      style: `top:${g.tiers[k].top}px;height:${TIER_H}px`, onclick: () => { c.tier = k; c.item = -1; c.boundary = -1; paint(); } },
      h("b", { text: tier.name }), h("small", { text: tier.kind === "point" ? "TextTier" : "IntervalTier" })));
    names.style.height = `${g.height}px`;
    names.replaceChildren(axis, scale, ...tiers);
  }
  // the same range over the tiers
  const lanes = $("annotation-lanes");
  let band = lanes?.querySelector(".tier-selection");
  const bx0 = c.selection ? Math.max(0, xOf(c, g, c.selection.start)) : 0, bx1 = c.selection ? Math.min(g.plotWidth, xOf(c, g, c.selection.end)) : 0;
  if (!lanes || !c.selection || !(bx1 > bx0) || !c.editor.doc.tiers.length) {
    band?.remove();
  } else {
    if (!band) {
      band = h("div", { class: "tier-selection", "aria-label": t("annotation.tierSelection"), role: "img" });
      lanes.append(band);
    }
    Object.assign(band.style, { left: `${bx0}px`, width: `${bx1 - bx0}px`, top: `${g.tiersTop}px`, height: `${c.editor.doc.tiers.length * TIER_H}px` });
    band.dataset.start = timeMark(c.selection.start);
    band.dataset.end = timeMark(c.selection.end);
  }
  const wrap = $("annotation-spectrum-wrap");
  if (wrap) {
    let sel = wrap.querySelector(".spectrum-selection");
    const x0 = c.selection ? Math.max(0, xOf(c, g, c.selection.start)) : 0, x1 = c.selection ? Math.min(g.plotWidth, xOf(c, g, c.selection.end)) : 0;
    if (!c.selection || !(x1 > x0)) {
      sel?.remove();
    } else {
      if (!sel) {
        sel = h("div", { class: "spectrum-selection", "aria-label": t("annotation.spectrumSelection"), role: "img" });
        wrap.append(sel);
      }
      Object.assign(sel.style, { left: `${x0}px`, width: `${x1 - x0}px` });
      sel.dataset.start = timeMark(c.selection.start);
      sel.dataset.end = timeMark(c.selection.end);
    }
  }
}

function renderReadout() {
  const c = ann.current;
  const el = $("annotation-readout");
  if (!el || !c || !c.editor) return;
  const parts = [t("annotation.cursor", { time: timeText(c.cursor) })];
  if (c.selection) {
    parts.push(t("annotation.selection", { start: c.selection.start.toFixed(4), end: c.selection.end.toFixed(4),
      length: timeText(c.selection.end - c.selection.start) }));
  }
  parts.push(t("annotation.visible", { start: c.start.toFixed(3), end: c.end.toFixed(3) }));
  if (c.editor.dirty) parts.push(t("annotation.unsaved"));
  else if (ann.lastSaved) parts.push(t("annotation.saved", { name: ann.lastSaved }));
  if (ann.notice) parts.push(ann.notice);
  el.textContent = parts.join("   ");
  const saveButton = $("annotation-save");
  if (saveButton) saveButton.textContent = c.editor.dirty ? `${t("annotation.save")} *` : t("annotation.save");
  const visible = $("annotation-visible"), pan = $("annotation-pan");
  if (visible && document.activeElement !== visible) visible.value = (c.end - c.start).toFixed(3);
  if (pan && document.activeElement !== pan) {
    pan.value = timeMark(c.start);
    pan.max = timeMark(Math.max(0, c.editor.doc.xmax - (c.end - c.start)));
  }
  const times = $("annotation-selection-times");
  if (times) times.textContent = c.selection ? `${timeMark(c.selection.start)}–${timeMark(c.selection.end)}` : "";
  const label = $("annotation-label");
  if (label && document.activeElement !== label) {
    const item = c.editor.doc.tiers[c.tier]?.items[c.item];
    label.value = item ? (item.text ?? item.mark ?? "") : "";
    label.disabled = !item;
  }
  for (const id of ["annotation-undo", "annotation-redo"]) {
    const button = $(id);
    if (button) button.disabled = id.endsWith("undo") ? !c.editor.undoStack.length : !c.editor.redoStack.length;
  }
}

// ---------------------------------------------------------------- actions

function setView(start, end) {
  const c = ann.current;
  const doc = c.editor.doc;
  const span = Math.max(0.001, Math.min(doc.xmax - doc.xmin, end - start));
  let s = Math.max(doc.xmin, start);
  if (s + span > doc.xmax) s = doc.xmax - span;
  c.start = s;
  c.end = s + span;
  paint();
}

function zoom(factor, around = null) {
  const c = ann.current;
  const centre = around ?? (c.start + c.end) / 2;
  setView(centre - (centre - c.start) * factor, centre + (c.end - centre) * factor);
}

function playRange(from, to) {
  const c = ann.current;
  if (!c || !c.record) return;
  // the listening copy runs on the source's time axis
  playAudio(c.record, from, to);
}

function playSelectionOrVisible() {
  const c = ann.current;
  if (c.selection) playRange(c.selection.start, c.selection.end);
  else playRange(c.start, c.end);
}

function addBoundaryAtCursor() {
  const c = ann.current;
  if (c.editor.addBoundary(c.tier, c.cursor)) {
    const tier = c.editor.doc.tiers[c.tier];
    c.item = tier.kind === "point" ? tier.items.findIndex((p) => p.time === c.cursor) : intervalAt(tier, c.cursor);
    c.boundary = c.item;
  }
  paint();
}

function removeSelectedBoundary() {
  const c = ann.current;
  const tier = c.editor.doc.tiers[c.tier];
  let j = c.boundary;
  if (!(j >= 0)) j = boundaryNear(tier, c.cursor, (c.end - c.start) / 200);
  if (j >= 0 && c.editor.removeBoundary(c.tier, j)) {
    c.boundary = -1;
    c.item = tier.kind === "point" ? -1 : j - 1;
  }
  paint();
}

// Undo and redo; a syllable marked from the word list takes the list's
// counter back with it.
function afterHistory() {
  const c = ann.current;
  c.boundary = -1;
  if (Number.isInteger(c.editor.doc.sequenceNext)) ann.seq.next = c.editor.doc.sequenceNext;
  renderAnnotation();
}
function undo() { if (ann.current.editor.undo()) afterHistory(); }
function redo() { if (ann.current.editor.redo()) afterHistory(); }

function tierName(defaultName) {
  const name = window.prompt(t("annotation.tierName"), defaultName);
  return name === null ? null : name.trim();
}

function addTier(kind) {
  const c = ann.current;
  const name = tierName(kind === "point" ? "points" : "tier");
  if (name && c.editor.addTier(name, kind, c.tier + 1)) c.tier += 1;
  renderAnnotation();
}

function renameTier() {
  const c = ann.current;
  const name = tierName(c.editor.doc.tiers[c.tier].name);
  if (name) c.editor.renameTier(c.tier, name);
  renderAnnotation();
}

function removeTier() {
  const c = ann.current;
  if (c.editor.removeTier(c.tier)) c.tier = Math.max(0, c.tier - 1);
  c.item = -1;
  renderAnnotation();
}

function moveTier(step) {
  const c = ann.current;
  if (c.editor.moveTier(c.tier, c.tier + step)) c.tier += step;
  renderAnnotation();
}

async function save() {
  const c = ann.current;
  if (!c || !c.editor) return;
  const suffix = ann.overwrite ? "" : ann.suffix;
  if (!saveSuffixValid(suffix)) {
    // the shell would refuse it with the same words; nothing is asked of it
    showBanner(suffixRefusal(), "error");
    return;
  }
  try {
    if (!c.target || c.target.suffix !== suffix) {
      const prepared = await state.client.task({ op: "annotation_target", id: c.pair.audio.id, role: "textgrid", suffix });
      // A file already under the target's name that this page did not open
      // (another window's save, or an earlier one) is replaced only when
      // the user says so; a later change to it is refused by the save.
      if (replacesUnopenedFile(prepared, c.source) &&
          !window.confirm(t("annotation.replaceExisting", { name: prepared.name }))) {
        ann.notice = t("annotation.replaceDeclined", { name: prepared.name });
        renderReadout();
        return;
      }
      c.target = { token: prepared.id, name: prepared.name, suffix };
    }
    const text = writeTextGrid(c.editor.doc);
    const saved = await state.client.task({ op: "annotation_save", target: c.target.token, source: c.source, text });
    c.editor.dirty = false;
    ann.lastSaved = saved.name;
    ann.notice = "";
    document.body.dataset.annotationSaved = saved.name;
    clearBanner();
  } catch (e) {
    // the edits stay on the page; the banner says why
    showError(e, { op: "annotation_save" });
  }
  renderReadout();
}

// ---------------------------------------------------------------- downloads

// Hands bytes to the shell, whose save dialog asks where they go.
function offerDownload(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = h("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  notify(t("annotation.downloadStarted", { name }));
}

const stemOf = (name) => name.replace(/\.[^.]+$/, "");

// The TextGrid as the page holds it now, in the form a save writes.
function downloadTextGrid() {
  const c = ann.current;
  if (!c || !c.editor) return;
  const name = c.target?.name ?? `${stemOf(c.pair.audio.name)}.TextGrid`;
  offerDownload(new TextEncoder().encode(writeTextGrid(c.editor.doc)), name, "text/plain;charset=utf-8");
}

// The lip record as the shell's reader gave it (plain JSON values, nothing
// that runs), with the offset the page holds now.
function downloadLip() {
  const lip = ann.current?.lip;
  if (!lip || lip.failed || !lip.wire) return;
  const wire = structuredClone(lip.wire);
  wire.data ??= {};
  wire.data.metadata = { ...(wire.data.metadata ?? {}), lip_manual_offset: lip.offset };
  const name = `${lip.name.replace(/(\.lip\.json|\.pkl)$/i, "")}.lip.json`;
  offerDownload(new TextEncoder().encode(JSON.stringify(wire, null, 2)), name, "application/json");
}

// ---------------------------------------------------------------- tiers and word lists

// Two interval tiers at once, for syllables and their phones.
function createTiers() {
  const c = ann.current;
  const form = ann.tierForm;
  if (!c || !c.editor || !form) return;
  const names = [form.syllable.trim(), form.phone.trim()];
  if (!names[0] || !names[1] || names[0] === names[1] || c.editor.doc.tiers.some((tier) => names.includes(tier.name))) {
    notify(t("annotation.tierNamesInvalid"));
    return;
  }
  c.editor.change((doc) => {
    for (const name of names) doc.tiers.push({ name, xmin: doc.xmin, xmax: doc.xmax, kind: "interval", items: [{ xmin: doc.xmin, xmax: doc.xmax, text: "" }] });
  });
  ann.tierForm = null;
  ann.notice = t("annotation.tiersCreated", { syllable: names[0], phone: names[1] });
  renderAnnotation();
}

function applyWordList() {
  const words = parseWordList(ann.wordList);
  if (!words.length) { notify(t("annotation.wordListEmpty")); return; }
  Object.assign(ann.seq, { words, next: 0, pending: null });
  ann.wordList = null;
  ann.notice = t("annotation.wordListApplied", { count: words.length });
  renderAnnotation();
}

// The word and phone tiers: the interval tiers chosen by name, else the
// first interval tier and the next one.
function sequenceTiers(doc) {
  const intervals = doc.tiers.map((tier, k) => (tier.kind === "interval" ? k : -1)).filter((k) => k >= 0);
  const named = (name) => intervals.find((k) => doc.tiers[k].name === name) ?? -1;
  const wordTier = named(ann.seq.wordName) >= 0 ? named(ann.seq.wordName) : intervals[0] ?? -1;
  const chosen = named(ann.seq.phoneName);
  const phoneTier = chosen >= 0 && chosen !== wordTier ? chosen : intervals.find((k) => k > wordTier) ?? intervals.find((k) => k !== wordTier) ?? -1;
  return { wordTier, phoneTier };
}

// A double-click on the lanes. In sequence mode it marks the next syllable
// of the word list (two double-clicks, or one with Ctrl from the end of the
// last syllable). Inside a marked syllable, on the waveform in sequence
// mode or on the phone tier at any time, it splits the syllable's phones
// there (or at its mid-point in the "equal" split mode). Elsewhere on a
// tier it selects the interval or point for its label.
function onDoubleClick(ev) {
  const c = ann.current;
  if (!c || !c.editor) return;
  const g = layout();
  const { x, y } = pointer(ev);
  if (x < 0 || x > g.plotWidth) return;
  const doc = c.editor.doc;
  // On the waveform lane, the time of the point on the lane itself.
  const lane = ev.target instanceof Element ? ev.target.closest(".wave-track svg") : null;
  const box = lane?.getBoundingClientRect();
  const at = box && box.width > 0 ? c.start + ((ev.clientX - box.left) / box.width) * (c.end - c.start) : timeOf(c, g, x);
  const time = Math.round(Math.min(doc.xmax, Math.max(doc.xmin, at)) * 1e6) / 1e6;
  const { wordTier, phoneTier } = sequenceTiers(doc);
  const k = tierAt(g, y);
  const word = (j) => c.editor.doc.tiers[wordTier].items[j];
  if (k >= 0 && (k !== phoneTier || syllableAt(doc, wordTier, time) < 0)) {
    ev.preventDefault();
    const tier = doc.tiers[k];
    c.tier = k;
    c.boundary = -1;
    c.item = tier.kind === "interval" ? intervalAt(tier, time) : boundaryNear(tier, time, (GRAB_PX * 2 / g.plotWidth) * (c.end - c.start));
    const item = tier.items[c.item];
    c.selection = item && tier.kind === "interval" ? { start: item.xmin, end: item.xmax } : null;
    paint();
    const label = $("annotation-label");
    if (item && label) { label.focus(); label.select(); }
    return;
  }
  ev.preventDefault();
  if (wordTier < 0) { notify(t("annotation.sequenceNoTier")); return; }
  if (k < 0 && !ann.seq.on) { markByHand(c, time, wordTier, phoneTier); return; }
  if (k < 0 && !ann.seq.words.length) { notify(t("annotation.sequenceNoWords")); return; }
  let outcome = null;
  const seq = ann.seq.on ? ann.seq : { words: [], next: 0, pending: null };
  // The counter rides with the document, so that undo and redo bring it back.
  c.editor.doc.sequenceNext = ann.seq.next;
  c.editor.change((d) => {
    outcome = sequenceDoubleClick(d, seq, { time, ctrl: ann.seq.on && (ev.ctrlKey || ev.metaKey), wordTier, phoneTier, mode: ann.splitMode });
    d.sequenceNext = ann.seq.next;
    return outcome.kind === "split" || outcome.kind === "marked" || outcome.kind === "continued";
  });
  if (outcome.kind === "split") {
    Object.assign(c, { tier: wordTier, item: outcome.index, boundary: -1 });
    ann.notice = t(ann.splitMode === "equal" ? "annotation.phonesSplitEqual" : "annotation.phonesSplit",
      { text: word(outcome.index).text, time: outcome.at.toFixed(3) });
  } else if (outcome.kind === "marked" || outcome.kind === "continued") {
    Object.assign(c, { tier: wordTier, item: outcome.index, boundary: -1, cursor: time });
    const iv = word(outcome.index);
    c.selection = { start: iv.xmin, end: iv.xmax };
    ann.notice = t("annotation.syllableMarked", { text: outcome.text, start: iv.xmin.toFixed(3), end: iv.xmax.toFixed(3) });
  } else if (outcome.kind === "start") {
    c.cursor = time;
    ann.notice = "";
  } else {
    ann.notice = t(outcome.kind === "done" ? "annotation.sequenceDone" : "annotation.sequenceRefused");
  }
  renderAnnotation();
}

// Outside sequence mode two double-clicks on the waveform or spectrogram
// mark an interval on the word tier (one phone on the phone tier) and
// select it for its label; inside a marked syllable it is refused.
function markByHand(c, time, wordTier, phoneTier) {
  const seq = ann.seq;
  if (seq.pending === null) {
    seq.pending = time;
    c.cursor = time;
    ann.notice = "";
    renderAnnotation();
    return;
  }
  const [start, end] = seq.pending < time ? [seq.pending, time] : [time, seq.pending];
  seq.pending = null;
  let index = null;
  if (end > start) c.editor.change((doc) => (index = markInterval(doc, wordTier, phoneTier, start, end)) !== null);
  if (index === null) {
    ann.notice = t("annotation.sequenceRefused");
    renderAnnotation();
    return;
  }
  const iv = c.editor.doc.tiers[wordTier].items[index];
  Object.assign(c, { tier: wordTier, item: index, boundary: -1, cursor: time, selection: { start: iv.xmin, end: iv.xmax } });
  ann.notice = t("annotation.intervalMarked", { start: iv.xmin.toFixed(3), end: iv.xmax.toFixed(3) });
  renderAnnotation();
  $("annotation-label")?.focus();
}

// Arrow keys move the start of the selected syllable (or interval) by 1 ms;
// a labelled neighbour before it keeps its end.
function nudgeSelectedStart(step) {
  const c = ann.current;
  const tier = c.editor.doc.tiers[c.tier];
  if (!tier || tier.kind !== "interval" || !tier.items[c.item]) return false;
  const { wordTier, phoneTier } = sequenceTiers(c.editor.doc);
  let moved = null;
  c.editor.change((doc) => {
    moved = c.tier === wordTier ? nudgeSyllableStart(doc, wordTier, phoneTier, c.item, step)
      : nudgeStartOf(doc.tiers[c.tier], c.item, step);
    return moved !== null;
  });
  if (moved) {
    c.item = moved.index;
    const iv = c.editor.doc.tiers[c.tier].items[c.item];
    c.selection = { start: iv.xmin, end: iv.xmax };
    ann.notice = t(step > 0 ? "annotation.nudgedLater" : "annotation.nudgedEarlier", { text: iv.text, time: moved.start.toFixed(3) });
  } else {
    ann.notice = t("annotation.nudgeRefused");
  }
  paint();
  return true;
}

// ---------------------------------------------------------------- pointer and keys

let drag = null; // {kind: "select"|"boundary", x0, t0, tier, j, moved}
// The last press on a tier, to tell the second press of a double-click.
let lastPress = null;
const DOUBLE_MS = 500;

// A point in lane coordinates: from the lanes' content box, inside the
// border, where the waveform lane begins.
function pointer(ev) {
  const lanes = $("annotation-lanes");
  const rect = lanes.getBoundingClientRect();
  // (the page may be zoomed: the box on screen against its own pixels)
  const scale = rect.width > 0 ? lanes.offsetWidth / rect.width : 1;
  return { x: (ev.clientX - rect.left) * scale - lanes.clientLeft, y: (ev.clientY - rect.top) * scale - lanes.clientTop };
}

function onPointerDown(ev) {
  const c = ann.current;
  if (!c || !c.editor || ev.button !== 0) return;
  const canvas = $("annotation-lanes");
  $("annotation-canvas").focus();
  const g = layout();
  const { x, y } = pointer(ev);
  if (x < g.plotLeft) return;
  const time = timeOf(c, g, x);
  const k = tierAt(g, y);
  if (k >= 0) {
    const tier = c.editor.doc.tiers[k];
    const tolerance = (GRAB_PX / g.plotWidth) * (c.end - c.start);
    const j = boundaryNear(tier, time, tolerance);
    c.tier = k;
    if (y >= g.tiers[k].top + TIER_H - PLAY_BAR_H && tier.kind === "interval") {
      const i = intervalAt(tier, time);
      if (i >= 0) { c.item = i; c.selection = { start: tier.items[i].xmin, end: tier.items[i].xmax }; playRange(tier.items[i].xmin, tier.items[i].xmax); }
      paint();
      return;
    }
    if (j >= 0) {
      drag = { kind: "boundary", x0: x, tier: k, j, moved: false };
      c.boundary = j;
      c.item = j;
      canvas.setPointerCapture(ev.pointerId);
      paint();
      return;
    }
    // a click on the cursor line of a tier adds a boundary there (not the
    // second press of a double-click, which selects)
    const second = lastPress && ev.timeStamp - lastPress.at < DOUBLE_MS && Math.abs(lastPress.x - x) <= GRAB_PX;
    lastPress = { at: ev.timeStamp, x };
    if (!second && Math.abs(xOf(c, g, c.cursor) - x) <= GRAB_PX) {
      addBoundaryAtCursor();
      return;
    }
  }
  drag = { kind: "select", x0: x, t0: time, tier: k, moved: false };
  canvas.setPointerCapture(ev.pointerId);
}

function onPointerMove(ev) {
  const c = ann.current;
  if (!drag || !c) return;
  const g = layout();
  const { x } = pointer(ev);
  if (Math.abs(x - drag.x0) >= CLICK_PX) drag.moved = true;
  if (!drag.moved) return;
  const time = Math.min(c.editor.doc.xmax, Math.max(c.editor.doc.xmin, timeOf(c, g, x)));
  if (drag.kind === "boundary") {
    if (!drag.recorded) {
      c.editor.change(() => true); // the state before the drag is one undo step
      drag.recorded = true;
    }
    const tolerance = (6 / g.plotWidth) * (c.end - c.start);
    const placed = c.editor.moveBoundary(drag.tier, drag.j, snapTime(c.editor.doc, drag.tier, time, tolerance, ev.shiftKey), { record: false });
    if (placed !== null) c.cursor = placed;
  } else {
    c.selection = { start: Math.min(drag.t0, time), end: Math.max(drag.t0, time) };
    // a time range, not an interval: nothing to label
    c.item = -1;
    c.boundary = -1;
  }
  paint();
}

function onPointerUp(ev) {
  const c = ann.current;
  if (!drag || !c) return;
  const g = layout();
  const { x } = pointer(ev);
  if (!drag.moved) {
    const time = timeOf(c, g, x);
    c.cursor = Math.min(c.editor.doc.xmax, Math.max(c.editor.doc.xmin, time));
    if (drag.kind === "select") {
      c.boundary = -1;
      if (drag.tier >= 0) {
        const tier = c.editor.doc.tiers[drag.tier];
        if (tier.kind === "interval") {
          c.item = intervalAt(tier, time);
          const iv = tier.items[c.item];
          c.selection = iv ? { start: iv.xmin, end: iv.xmax } : null;
        } else {
          c.item = boundaryNear(tier, time, (GRAB_PX * 2 / g.plotWidth) * (c.end - c.start));
          c.selection = null;
        }
      } else {
        c.selection = null;
      }
    }
  }
  drag = null;
  paint();
}

function onWheel(ev) {
  const c = ann.current;
  if (!c || !c.editor) return;
  ev.preventDefault();
  const g = layout();
  if (ev.ctrlKey) {
    zoom(ev.deltaY > 0 ? 1.25 : 0.8, timeOf(c, g, pointer(ev).x));
  } else if (ev.shiftKey) {
    // a fine pan: a notch moves the window by a small share of its length
    const shift = (ev.deltaY || ev.deltaX) * PAN_SHARE * (c.end - c.start);
    setView(c.start + shift, c.end + shift);
  } else {
    const shift = ((ev.deltaY || ev.deltaX) / g.plotWidth) * (c.end - c.start);
    setView(c.start + shift, c.end + shift);
  }
}

function onKey(ev) {
  if (state.view !== "annotation" || !ann.current || !ann.current.editor) return;
  const inLabel = ev.target && ev.target.id === "annotation-label";
  const inField = ev.target && (["INPUT", "SELECT", "TEXTAREA"].includes(ev.target.tagName) || ev.target.getAttribute?.("role") === "separator")
    && !inLabel;
  if (inField) return;
  if (ev.key === "Tab") {
    ev.preventDefault();
    playSelectionOrVisible();
  } else if (ev.key === "Backspace" && ev.altKey) {
    ev.preventDefault();
    removeSelectedBoundary();
  } else if (ev.key === "Enter" && !inLabel) {
    ev.preventDefault();
    addBoundaryAtCursor();
  } else if (ev.key === "Enter" && inLabel) {
    ev.preventDefault();
    ev.target.blur();
  } else if ((ev.ctrlKey || ev.metaKey) && !inLabel && ev.key.toLowerCase() === "z") {
    ev.preventDefault();
    if (ev.shiftKey) redo(); else undo();
  } else if ((ev.ctrlKey || ev.metaKey) && !inLabel && ev.key.toLowerCase() === "y") {
    ev.preventDefault();
    redo();
  } else if ((ev.key === "ArrowRight" || ev.key === "ArrowLeft") && !inLabel && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
    if (nudgeSelectedStart(ev.key === "ArrowRight" ? 0.001 : -0.001)) ev.preventDefault();
  }
}

let keysBound = false;

// The label field edits the selected item's label as one undo step per visit.
function onLabelInput(ev) {
  const c = ann.current;
  const tier = c.editor.doc.tiers[c.tier];
  if (!tier || !tier.items[c.item]) return;
  if (!c.labelEditing) {
    c.editor.change(() => true);
    c.labelEditing = true;
  }
  const item = tier.items[c.item];
  if (tier.kind === "point") item.mark = ev.target.value; else item.text = ev.target.value;
  const { wordTier, phoneTier } = sequenceTiers(c.editor.doc);
  if (c.tier === wordTier) mirrorPhone(c.editor.doc, wordTier, phoneTier, c.item);
  c.editor.dirty = true;
  paint();
}

// ---------------------------------------------------------------- file list

const LIST_MIN = 120;
const LIST_MAX = 480;

function setListWidth(width) {
  ann.listWidth = Math.round(Math.min(LIST_MAX, Math.max(LIST_MIN, width)));
  const aside = document.querySelector("#view-annotation .annotation-aside");
  if (aside) aside.style.width = `${ann.listWidth}px`;
}

// Shows or hides the list in place (a drag on its handle goes on).
function showList(shown) {
  ann.listHidden = !shown;
  const aside = document.querySelector("#view-annotation .annotation-aside");
  if (aside) aside.hidden = !shown;
  $("annotation-list-toggle")?.setAttribute("aria-pressed", String(shown));
}

function toggleList() {
  showList(ann.listHidden);
  if (ann.current?.editor) paint();
}

// The handle beside the file list: dragged, it sets the list's width; with
// the list hidden it stays at the edge, and a drag out of it brings the
// list back. Arrow keys move it by 10 pixels.
function listHandle() {
  let from = null;
  return h("div", { class: "panel-resize-handle", role: "separator", tabindex: "0", "aria-orientation": "vertical",
    "aria-label": t("annotation.listWidth"),
    onpointerdown: (ev) => {
      if (ev.button !== 0) return;
      ev.preventDefault();
      from = { x: ev.clientX, width: ann.listHidden ? 0 : ann.listWidth };
      ev.currentTarget.setPointerCapture(ev.pointerId);
    },
    onpointermove: (ev) => {
      if (!from) return;
      const width = from.width + ev.clientX - from.x;
      if (ann.listHidden && width >= LIST_MIN) showList(true);
      if (!ann.listHidden) setListWidth(width);
    },
    onpointerup: () => { if (from) { from = null; if (ann.current?.editor) paint(); } },
    onkeydown: (ev) => {
      if (ev.key !== "ArrowLeft" && ev.key !== "ArrowRight") return;
      ev.preventDefault();
      ev.stopPropagation();
      if (ann.listHidden) { showList(true); if (ann.current?.editor) paint(); return; }
      setListWidth(ann.listWidth + (ev.key === "ArrowRight" ? 10 : -10));
      if (ann.current?.editor) paint();
    } });
}

// ---------------------------------------------------------------- rendering

const SVG = "http://www.w3.org/2000/svg";

// What sequence marking waits for: a start shown in bold until its end is
// double-clicked, else the next syllable of the list.
function sequenceHint() {
  const seq = ann.seq;
  if (seq.pending !== null) {
    return h("span", { class: "sequence-hint" }, `${t("annotation.sequenceStart")} `, h("strong", { text: `${seq.pending.toFixed(3)} s` }),
      ` ${t("annotation.sequenceEndHint")}`);
  }
  if (!seq.on) return h("span", { class: "muted sequence-hint" });
  const word = seq.words[seq.next];
  return h("span", { class: "muted sequence-hint", text: word === undefined ? t("annotation.sequenceDone") : t("annotation.sequenceIdle", { word }) });
}

// The page is busy while a recording opens: until its tiers and its
// listening copy (or the failure to read it) are here.
function markBusy() {
  const root = $("view-annotation");
  const c = ann.current;
  if (root) root.setAttribute("aria-busy", String(Boolean(c && (c.loading || (c.editor && !c.record && !c.audioFailed)))));
}

// The save suffix as it is written into file names, with what it does in
// the page's words: the default is Chinese for "autosaved" in every
// language, and says so beside the field.
function suffixField(c) {
  const wav = c && c.pair && c.pair.audio ? c.pair.audio.name.split("/").pop() : "a.wav";
  const note = h("span", { class: "muted", id: "annotation-suffix-note", hidden: ann.suffix !== DEFAULT_SAVE_SUFFIX }, t("annotation.suffixDefault"));
  // A suffix the shell would refuse is named at once, in the shell's words.
  const problem = h("span", { class: "err", id: "annotation-suffix-problem", role: "alert" });
  const explain = (suffix) => t("annotation.suffixHint", { wav, name: savedGridName(wav, suffix) });
  const input = h("input", { type: "text", id: "annotation-suffix", value: ann.suffix, size: 12, disabled: ann.overwrite, title: explain(ann.suffix),
    oninput: (ev) => {
      ann.suffix = ev.target.value;
      note.hidden = ann.suffix !== DEFAULT_SAVE_SUFFIX;
      ev.target.title = explain(ann.suffix);
      showValidity();
      keepSuffix();
    } });
  function showValidity() {
    const valid = ann.overwrite || saveSuffixValid(ann.suffix);
    input.classList.toggle("invalid", !valid);
    input.setAttribute("aria-invalid", String(!valid));
    problem.textContent = valid ? "" : suffixRefusal();
    problem.hidden = valid;
  }
  showValidity();
  return h("label", {}, `${t("annotation.suffix")} `, input, " ", note, problem);
}

export function renderAnnotation() {
  const root = $("view-annotation");
  if (!root) return;
  root.classList.add("annotation-page");
  markBusy();
  if (!keysBound) {
    document.addEventListener("keydown", onKey, true);
    keysBound = true;
  }
  const bar = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "annotation-choose", onclick: chooseCorpus, disabled: !state.client }, t("annotation.chooseCorpus")),
    h("button", { class: "secondary", type: "button", onclick: scanCorpus, disabled: !ann.folder }, t("annotation.refresh")),
    ann.folder ? h("b", { text: ann.folder.label }) : h("span", { class: "muted", text: t("annotation.noCorpus") }));
  const list = h("ul", { class: "annotation-list annotation-file-list", id: "annotation-list" },
    ...ann.recordings.map((pair) => h("li", { class: ann.current && ann.current.pair.audio.id === pair.audio.id ? "current" : "" },
      h("button", { type: "button", "data-id": pair.audio.id, onclick: () => openRecording(pair) }, pair.audio.name),
      pair.textgrid ? h("span", { class: "muted", text: ` · ${t("annotation.withTextGrid")}` }) : null,
      pair.lip ? h("span", { class: "muted", text: ` · ${t("annotation.withLip")}` }) : null)));
  if (ann.items && !ann.recordings.length) list.append(h("li", { class: "muted", text: t("annotation.noRecordings") }));
  // Files the scan left out, each with the reason (a hard link, a link, no file).
  for (const item of ann.items ?? []) {
    if (item.kind !== "left_out") continue;
    const reason = `annotation.leftOut.${item.reason}`;
    list.append(h("li", { class: "muted annotation-left-out", "data-reason": item.reason },
      t("annotation.leftOut", { name: item.name, reason: hasPageText(reason) ? t(reason) : item.reason })));
  }
  const c = ann.current;
  let editor;
  // The bar above the lanes (the file list's toggle) stands before a
  // recording is open too.
  const plotsBar = () => h("div", { class: "annotation-plots-bar" },
    h("button", { type: "button", class: "secondary", id: "annotation-list-toggle", "aria-pressed": String(!ann.listHidden), onclick: toggleList },
      t("annotation.fileList")));
  if (!c || c.loading || !c.editor) {
    const note = !c ? (ann.recordings.length ? t("annotation.pick") : "") : c.loading ? t("annotation.loading") : "";
    editor = h("div", { class: "annotation-editor" }, h("div", { class: "annotation-plots" }, plotsBar(), h("p", { class: "muted", text: note })));
  } else {
    const button = (key, onclick, attrs = {}) => h("button", { type: "button", class: "secondary", onclick, ...attrs }, t(key));
    const tools = h("div", { class: "toolbar annotation-tools overview-controls" },
      button("annotation.play", playSelectionOrVisible, { id: "annotation-play" }),
      button("annotation.stop", stopPlaying),
      button("annotation.zoomIn", () => zoom(0.5)),
      button("annotation.zoomOut", () => zoom(2)),
      button("annotation.zoomSelection", () => { if (c.selection) setView(c.selection.start, c.selection.end); }),
      button("annotation.showAll", () => setView(c.editor.doc.xmin, c.editor.doc.xmax)),
      button("annotation.addBoundary", addBoundaryAtCursor),
      button("annotation.removeBoundary", removeSelectedBoundary),
      button("annotation.undo", undo, { id: "annotation-undo" }),
      button("annotation.redo", redo, { id: "annotation-redo" }),
      h("label", {}, `${t("annotation.visibleDuration")} `, h("input", { type: "text", inputmode: "decimal", size: 6, id: "annotation-visible",
        "aria-label": t("annotation.visibleDuration"), value: (c.end - c.start).toFixed(3),
        onchange: (ev) => { const span = Number(ev.target.value); if (span > 0) setView(c.start, c.start + span); ev.target.value = (c.end - c.start).toFixed(3); } })),
      h("label", {}, `${t("annotation.panWindow")} `, h("input", { type: "number", step: "0.001", min: "0", id: "annotation-pan",
        "aria-label": t("annotation.panWindow"), value: timeMark(c.start),
        oninput: (ev) => { const from = Number(ev.target.value); if (ev.target.value !== "" && Number.isFinite(from)) setView(from, from + (c.end - c.start)); } })));
    const tierTools = h("div", { class: "toolbar annotation-tools" },
      button("annotation.addIntervalTier", () => addTier("interval")),
      button("annotation.addPointTier", () => addTier("point")),
      button("annotation.renameTier", renameTier),
      button("annotation.removeTier", removeTier),
      button("annotation.tierUp", () => moveTier(-1)),
      button("annotation.tierDown", () => moveTier(1)),
      suffixField(c),
      h("label", { class: "check" }, h("input", { type: "checkbox", id: "annotation-overwrite", checked: ann.overwrite,
        onchange: (ev) => { ann.overwrite = ev.target.checked; renderAnnotation(); } }), ` ${t("annotation.overwrite")}`),
      h("button", { type: "button", class: "primary", id: "annotation-save", onclick: save }, t("annotation.save")),
      button("annotation.downloadTextGrid", downloadTextGrid, { id: "annotation-download" }));
    const sequenceTools = h("div", { class: "toolbar annotation-tools annotation-sequence" },
      button("annotation.createTiers", () => { ann.tierForm = ann.tierForm ? null : { syllable: "音节", phone: "音素" }; renderAnnotation(); },
        { id: "annotation-create-tiers" }),
      button("annotation.pasteWords", () => { ann.wordList = ann.wordList === null ? ann.seq.words.join(" ") : null; renderAnnotation(); },
        { id: "annotation-paste-words" }),
      h("label", { class: "check sequence-toggle" }, h("input", { type: "checkbox", checked: ann.seq.on,
        onchange: (ev) => { ann.seq.on = ev.target.checked; ann.seq.pending = null; renderAnnotation(); } }), ` ${t("annotation.sequence")}`),
      h("label", {}, `${t("annotation.nextSyllable")} `, h("input", { type: "number", min: "0", step: "1", size: 4, class: "annotation-next",
        "aria-label": t("annotation.nextSyllable"), value: String(ann.seq.next),
        onchange: (ev) => { const n = Math.trunc(Number(ev.target.value)); if (n >= 0) ann.seq.next = n; renderAnnotation(); } })),
      sequenceHint());
    // Which tiers sequence marking fills, chosen by name.
    const { wordTier, phoneTier } = sequenceTiers(c.editor.doc);
    const tierChoice = (key, slot, chosen) => h("label", {}, `${t(key)} `, h("select", { "aria-label": t(key),
      onchange: (ev) => { ann.seq[slot] = ev.target.value; renderAnnotation(); } },
      ...c.editor.doc.tiers.filter((tier) => tier.kind === "interval").map((tier) => h("option", { value: tier.name,
        selected: c.editor.doc.tiers[chosen] === tier }, tier.name))));
    const tierRoles = h("div", { class: "toolbar annotation-tools annotation-tier-roles" },
      tierChoice("annotation.wordTierName", "wordName", wordTier), tierChoice("annotation.phoneTierNameChoice", "phoneName", phoneTier),
      h("label", {}, `${t("annotation.splitMode")} `, h("select", { "aria-label": t("annotation.splitMode"),
        onchange: (ev) => { ann.splitMode = ev.target.value; } },
        h("option", { value: "click", selected: ann.splitMode === "click" }, t("annotation.splitAtClick")),
        h("option", { value: "equal", selected: ann.splitMode === "equal" }, t("annotation.splitEqual")))));
    const forms = [];
    if (ann.tierForm) {
      const form = ann.tierForm;
      const field = (key, slot) => h("label", {}, `${t(key)} `, h("input", { type: "text", size: 10, "aria-label": t(key), value: form[slot],
        oninput: (ev) => { form[slot] = ev.target.value; } }));
      forms.push(h("div", { class: "toolbar annotation-tools annotation-tier-form" },
        field("annotation.syllableTierName", "syllable"), field("annotation.phoneTierName", "phone"),
        h("button", { type: "button", class: "primary", onclick: createTiers }, t("annotation.createTiersConfirm")),
        button("annotation.cancel", () => { ann.tierForm = null; renderAnnotation(); })));
    }
    if (ann.wordList !== null) {
      forms.push(h("div", { class: "toolbar annotation-tools annotation-word-list" },
        h("textarea", { rows: 2, cols: 48, "aria-label": t("annotation.wordListField"), placeholder: t("annotation.wordListHint"),
          oninput: (ev) => { ann.wordList = ev.target.value; } }, ann.wordList),
        h("button", { type: "button", class: "primary", onclick: applyWordList }, t("annotation.applyWords")),
        button("annotation.cancel", () => { ann.wordList = null; renderAnnotation(); })));
    }
    const label = h("div", { class: "annotation-label-row label-editor" },
      h("label", { for: "annotation-label" }, t("annotation.label")),
      h("input", { type: "text", id: "annotation-label", class: "annotation-label", placeholder: t("annotation.labelHint"),
        "aria-label": t("annotation.labelFieldName"),
        oninput: onLabelInput, onfocus: () => { c.labelEditing = false; }, onblur: () => { c.labelEditing = false; renderReadout(); } }),
      h("span", { class: "mono annotation-selection-times", id: "annotation-selection-times", title: t("annotation.selectionTimes") }));
    // The lanes in one column on one time axis, their scales and the tier
    // names in the column beside.
    const wave = document.createElementNS(SVG, "svg");
    wave.id = "annotation-wave";
    wave.setAttribute("height", String(WAVE_H));
    wave.setAttribute("preserveAspectRatio", "none");
    const spectrum = h("div", { class: "spectrum-wrap", id: "annotation-spectrum-wrap", role: "group", "aria-label": t("annotation.spectrumPanel") },
      h("canvas", { id: "annotation-spectrogram", class: "annotation-spectrogram" }));
    const grid = h("canvas", { id: "annotation-canvas", class: "annotation-canvas annotation-grid", tabindex: "0" });
    const lanes = h("div", { class: "annotation-lanes annotation-tracks", id: "annotation-lanes",
      onpointerdown: onPointerDown, onpointermove: onPointerMove, onpointerup: onPointerUp, onwheel: onWheel },
      h("div", { class: "wave-track" }, wave), spectrum, grid);
    const plots = h("div", { class: "annotation-plots", ondblclick: onDoubleClick }, plotsBar(),
      h("div", { class: "annotation-names", id: "annotation-names" }), lanes);
    editor = h("div", { class: "annotation-editor" }, tools, label, sequenceTools, tierRoles, ...forms, plots,
      h("div", { id: "annotation-readout", class: "muted annotation-readout" }), tierTools, lipRow(c));
  }
  const aside = h("aside", { class: "annotation-aside", style: `width:${ann.listWidth}px`, hidden: ann.listHidden },
    h("h3", { text: t("annotation.recordings") }), list);
  root.replaceChildren(bar, h("div", { class: "annotation-body annotation-layout" }, aside, listHandle(), editor));
  if (c && c.editor) requestAnimationFrame(paint);
}

// Listening and looking before (and beside) any analysis: a recording played
// through the shell's "research_audio" (the file, or a budgeted preview with
// a note), the waveform lane above the result view's tracks with a cursor
// that reads every track, a dragged selection with its duration and play of
// the selection or the visible range, and a recording opened in the result
// view on its own (waveform, spectrogram, TextGrid tiers).

import { PRIORITY } from "../lib/bridge.js";
import { base64ToBytes } from "../lib/wav.js";
import { recordingNamed } from "../lib/pairing.js";
import { decodeWav, selectionOf, timeText, valuesAt, waveformColumns, waveformOverview } from "../lib/research.js";
import { h, showBanner, showError } from "./dom.js";
import { probe } from "./recordings.js";
import { $, state, t } from "./state.js";

// The waveform lane's height in CSS pixels.
export const WAVE_HEIGHT = 110;
// A visible range quieter than this is drawn at full scale, not blown up.
const SILENT_PEAK = 1e-3;
// The cursor reads a track's point within this many pixel columns.
const CURSOR_REACH_COLUMNS = 3;

// The decoded audio of the last recording fetched (one at a time: a preview
// is up to 64 MB). {id, pending: Promise, audio, note, sha256}
let held = null;

// The recording's audio as the shell sends it, decoded; fetched once per
// file id while it is the one held. The waveform lane asks in the
// background, after the result's own windows; a play asks as the user.
export function recordingAudio(entry, priority = PRIORITY.user) {
  if (held && held.id === entry.id) return held.pending;
  const record = { id: entry.id };
  record.pending = (async () => {
    const value = await state.client.task({ op: "research_audio", id: entry.id }, { priority });
    const audio = decodeWav(base64ToBytes(value.base64));
    audio.overviews = audio.data.map((samples) => waveformOverview(samples));
    Object.assign(record, { audio, note: value.previewNote || "", sha256: value.sha256, sourceDuration: value.sourceDuration });
    return record;
  })();
  record.pending.catch(() => { if (held === record) held = null; });
  held = record;
  return record.pending;
}

// The note shown when a preview stands in for the file: the shell's own
// words in Chinese, the page's in the other languages.
export function previewNoteText(record) {
  if (!record.note) return "";
  if (state.locale === "zh-CN") return record.note;
  const kHz = String(Number((record.audio.rate / 1000).toPrecision(6)));
  return t("research.previewNote", { rate: kHz, channels: record.audio.channels });
}

// ---------------------------------------------------------------- playing

let context = null;
let playing = null; // {node, startedAt, from, to, id}

export function stopPlaying() {
  if (playing) {
    try { playing.node.stop(); } catch { /* already ended */ }
    playing = null;
  }
  paintPlayhead();
}

// Plays [from, to) of a decoded recording; a second play stops the first.
export function playAudio(record, from = 0, to = record.audio.duration) {
  stopPlaying();
  const { audio } = record;
  context ??= new AudioContext();
  // one buffer per recording, made on its first play
  if (!record.buffer || record.buffer.context !== context) {
    const made = context.createBuffer(audio.channels, audio.frames, audio.rate);
    audio.data.forEach((samples, c) => made.copyToChannel(samples, c));
    record.buffer = { context, made };
  }
  const buffer = record.buffer.made;
  const node = context.createBufferSource();
  node.buffer = buffer;
  node.connect(context.destination);
  const start = Math.max(0, from), span = Math.max(0, Math.min(audio.duration, to) - start);
  node.start(0, start, span);
  const mine = { node, startedAt: context.currentTime, from: start, to: start + span, id: record.id };
  playing = mine;
  node.onended = () => { if (playing === mine) { playing = null; paintPlayhead(); } };
  void context.resume();
  tickPlayhead();
  document.body.dataset.playing = `${record.id}:${start.toFixed(3)}-${(start + span).toFixed(3)}`;
}

// The files view's Play: the whole recording, with the note when a preview
// replaces it.
export async function playEntry(entry) {
  try {
    const record = await recordingAudio(entry);
    const note = previewNoteText(record);
    if (note) showBanner(note, "info");
    playAudio(record);
  } catch (e) {
    showError(e, { op: "research_audio" });
  }
}

function tickPlayhead() {
  paintPlayhead();
  if (playing) requestAnimationFrame(tickPlayhead);
}

// ---------------------------------------------------------------- result view

// The recording behind a result, by the name it was analysed under.
function entryOf(r) {
  return state.listing ? recordingNamed(state.listing.audio, r.audioName) : null;
}

// A recording opened before any analysis: no tracks, its duration from the
// header.
export class RecordingSource {
  constructor(duration) { this.duration = duration; }
  columns() { return []; }
  async window() { return {}; }
  async stats() { return {}; }
  async frames() { return { times: new Float64Array(0), columns: {}, complete: true }; }
  textTiers() { return []; }
}

// The files view's "Open": the recording in the result view, before any
// analysis. `show` is the result view's setResult.
export async function openRecording(entry, show) {
  const record = await probe(entry);
  if (record.status !== "ok") {
    // the probe's own words: what is wrong with this file, not a generic failure
    showBanner(record.error, "error");
    return;
  }
  show({ title: entry.name, source: new RecordingSource(record.info.duration), audioName: entry.name });
}

// The lane's elements: the waveform, the readout under it, the play buttons.
export function waveLane(r) {
  r.wave ??= { status: "idle", selection: null, cursor: null };
  const canvas = h("canvas", { class: "wave", id: "wave" });
  canvas.style.height = `${WAVE_HEIGHT}px`;
  attachWaveGestures(canvas);
  const readout = h("div", { class: "readout muted", id: "readout" });
  return [canvas, readout];
}

export function playButtons() {
  return [
    h("button", { class: "secondary", type: "button", id: "play-selection", onclick: () => playResult("selection") }, t("research.playSelection")),
    h("button", { class: "secondary", type: "button", id: "play-visible", onclick: () => playResult("visible") }, t("research.playVisible")),
    h("button", { class: "secondary", type: "button", id: "play-stop", onclick: stopPlaying }, t("research.stop")),
  ];
}

async function playResult(what) {
  const r = state.result;
  const entry = r && entryOf(r);
  if (!entry) return;
  const [from, to] = what === "selection" && r.wave.selection ? [r.wave.selection.start, r.wave.selection.end] : r.range;
  try {
    playAudio(await recordingAudio(entry), from, to);
  } catch (e) {
    showError(e, { op: "research_audio" });
  }
}

// Loads the lane's audio once per result; the lane is drawn again when it
// arrives.
function ensureAudio(r, redraw) {
  if (r.wave.status !== "idle") return;
  const entry = entryOf(r);
  if (!entry) { r.wave.status = "none"; return; }
  r.wave.status = "loading";
  recordingAudio(entry, PRIORITY.background).then((record) => {
    r.wave.record = record;
    r.wave.status = "ready";
    if (state.result === r) redraw();
  }, (e) => {
    r.wave.status = "failed";
    r.wave.error = e;
    if (state.result === r) redraw();
  });
}

// Draws the lane over the chart's time axis (the same plot left and width).
export function paintWave(r, layout, redraw) {
  const canvas = $("wave");
  if (!canvas || !r.painted) return;
  ensureAudio(r, redraw);
  const dpr = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 1000, cssHeight = canvas.clientHeight || WAVE_HEIGHT;
  if (canvas.width !== Math.round(cssWidth * dpr) || canvas.height !== Math.round(cssHeight * dpr)) {
    canvas.width = Math.round(cssWidth * dpr);
    canvas.height = Math.round(cssHeight * dpr);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, cssWidth, cssHeight);
  const { start, end } = r.painted;
  const left = layout.plotLeft, width = Math.max(1, Math.round(layout.plotWidth));
  r.wave.left = left;
  r.wave.width = width;
  const selection = r.wave.selection;
  ctx.font = "11px sans-serif";
  ctx.textBaseline = "middle";
  ctx.fillStyle = "#5d6b78";
  if (r.wave.status !== "ready") {
    const text = r.wave.status === "loading" ? t("research.waveLoading") : r.wave.status === "failed" ? t("research.waveFailed") : t("research.waveNone");
    ctx.fillText(text, left + 8, cssHeight / 2);
    canvas.dataset.wave = r.wave.status;
  } else {
    const { audio } = r.wave.record;
    // one strip per channel, the first on top, each scaled to its peak in
    // the visible range (as an editor's "by window and channel" scaling)
    const strip = cssHeight / audio.channels;
    audio.data.forEach((samples, c) => {
      const columns = waveformColumns(samples, audio.rate, start, end, width, audio.overviews[c]);
      const peak = columns.reduce((m, col) => (col ? Math.max(m, -col[0], col[1]) : m), 0);
      const mid = strip * c + strip / 2, half = (strip / 2 - 2) / (peak > SILENT_PEAK ? peak : 1);
      ctx.strokeStyle = "#d5dce3";
      ctx.beginPath();
      ctx.moveTo(left, Math.round(mid) + 0.5);
      ctx.lineTo(left + width, Math.round(mid) + 0.5);
      ctx.stroke();
      ctx.fillStyle = "#1d2a36";
      columns.forEach((column, x) => {
        if (!column) return;
        const y0 = mid - column[1] * half, y1 = mid - column[0] * half;
        ctx.fillRect(left + x, y0, 1, Math.max(1, y1 - y0));
      });
    });
    canvas.dataset.wave = `ready:${audio.channels}x${audio.rate}`;
  }
  canvas.dataset.selection = selection ? `${selection.start.toFixed(3)}-${selection.end.toFixed(3)}` : "";
  paintCursor(r);
  updateReadout(r);
}

// The cursor's line and the selection's band, laid over the waveform and
// the chart alike (elements over the canvases, so that moving the cursor
// redraws neither).
function paintCursor(r) {
  const line = $("cursor-line"), band = $("selection-band");
  if (!line || !band || !r.painted) return;
  const { start, end } = r.painted;
  const xOf = (time) => r.wave.left + ((time - start) / (end - start)) * r.wave.width;
  line.hidden = r.wave.cursor === null;
  if (!line.hidden) line.style.left = `${Math.round(xOf(r.wave.cursor))}px`;
  const s = r.wave.selection;
  const shown = s && s.end > start && s.start < end;
  band.hidden = !shown;
  if (shown) {
    const x0 = xOf(Math.max(start, s.start)), x1 = xOf(Math.min(end, s.end));
    band.style.left = `${x0}px`;
    band.style.width = `${Math.max(1, x1 - x0)}px`;
  }
}

function paintPlayhead() {
  const r = state.result;
  const marker = $("playhead");
  if (!marker) return;
  if (!r || !r.painted || !playing || !context || !r.wave) { marker.hidden = true; return; }
  const time = playing.from + (context.currentTime - playing.startedAt);
  const { start, end } = r.painted;
  marker.hidden = time < start || time > end || time > playing.to;
  marker.style.left = `${r.wave.left + ((time - start) / (end - start)) * r.wave.width}px`;
}

// The time under the cursor and every drawn track's value there; the
// selection's bounds and duration.
export function updateReadout(r) {
  const holder = $("readout");
  if (!holder) return;
  const parts = [];
  if (r.wave.cursor !== null && r.painted) {
    parts.push(`${t("research.cursor")} ${timeText(r.wave.cursor)}`);
    const reach = ((r.painted.end - r.painted.start) / Math.max(1, r.wave.width)) * CURSOR_REACH_COLUMNS;
    const values = valuesAt(r.painted.tracks ?? {}, r.wave.cursor, reach);
    for (const column of r.columns) {
      if (!(column.key in values)) continue;
      const v = values[column.key];
      parts.push(`${column.label}: ${v === null ? "—" : `${Number(v.toPrecision(5))}${column.unit ? ` ${column.unit}` : ""}`}`);
    }
  }
  const s = r.wave.selection;
  if (s) parts.push(t("research.selection", { start: timeText(s.start), end: timeText(s.end), duration: timeText(s.end - s.start) }));
  holder.textContent = parts.join("   ·   ") || t("research.hint");
  holder.dataset.cursor = r.wave.cursor === null ? "" : r.wave.cursor.toFixed(4);
}

// Moving over the chart or the lane places the cursor; dragging across the
// lane selects (a click clears the selection).
export function cursorAt(clientX, canvas) {
  const r = state.result;
  if (!r || !r.painted || r.wave?.width === undefined) return null;
  const rect = canvas.getBoundingClientRect();
  const { start, end } = r.painted;
  const time = start + ((clientX - rect.left - r.wave.left) / r.wave.width) * (end - start);
  return time >= start && time <= end ? time : null;
}

function attachWaveGestures(canvas) {
  let anchor = null;
  const repaint = () => { const r = state.result; if (r && r.wave && r.layout) paintWave(r, r.layout, () => {}); };
  canvas.addEventListener("pointerdown", (ev) => {
    anchor = cursorAt(ev.clientX, canvas);
    if (anchor === null) return;
    canvas.setPointerCapture(ev.pointerId);
    state.result.wave.selection = null;
    repaint();
  });
  canvas.addEventListener("pointermove", (ev) => {
    const r = state.result;
    if (!r || !r.wave) return;
    const time = cursorAt(ev.clientX, canvas);
    r.wave.cursor = time;
    if (anchor !== null && time !== null) r.wave.selection = selectionOf(anchor, time, r.source.duration || r.painted.end);
    repaint();
  });
  canvas.addEventListener("pointerup", () => { anchor = null; });
  canvas.addEventListener("pointerleave", () => {
    const r = state.result;
    if (r && r.wave && anchor === null) { r.wave.cursor = null; repaint(); }
  });
}

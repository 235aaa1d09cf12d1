// The spectrogram-to-audio view (module M09): open a picture of a
// spectrogram from the granted folder, or capture one from the screen with
// the desktop's four-corner dialog, mark its four corners on it (or use
// the whole picture), see the straightened gray picture the service makes
// of it, paint on it (black adds energy, white removes it), calibrate time,
// frequency and level (or ask the built-in prediction to suggest the window
// and the dB range), and reconstruct. The result
// plays here, with its waveform and the spectrogram of the reconstruction,
// and is saved beside the picture.
//
// The form's checks and the job configuration are in lib/spectrogram_audio.js; every
// text comes from the page's catalogue. A panel at the end shows the vocoder
// component's status and lets the user pick and check a GPU interpreter in
// the desktop's own file dialog.

import { PRIORITY } from "../lib/bridge.js";
import { describeFailure } from "../lib/errors.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { decodeWavSamples, waveformColumns } from "../lib/lpc.js";
import { applyPrediction, boundsCorners, BRUSH_ADD, BRUSH_REMOVE, BRUSH_SIZES, cornerAt, cornersProblem, defaultSpectrogramAudioForm,
  MAX_REGION_PIXELS, MAX_SOURCE_PIXELS, MAX_STROKE_POINTS, MAX_STROKES, plotFrame, reconstructionErrorKey, reconstructionFacts,
  RESULT_AUDIO, RESULT_METADATA, RESULT_PICTURE, regionTooLarge, rgbaGray, spectrogramAudioConfig, spectrogramAudioProblems, strokePoint, strokeRoom, TARGET_RATES } from "../lib/spectrogram_audio.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { chooseFolder, recordingSource } from "./recordings.js";
import { moduleAvailable } from "./shell.js";
import { $, catalogue, state, t } from "./state.js";

const WAVE_HEIGHT = 120;
const AUDIO_BOX_HEIGHT = 320;
const PICTURE_TYPES = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", bmp: "image/bmp" };

export const s2w = {
  fileId: null,
  choosingFolder: false, // the folder dialog is open or the new folder is being listed
  captured: null, // the screen capture's file record {id, name, kind, size}, while it is the picture
  // The copy of a picture this page scaled down to the service's pixel
  // bound: its file record with {percent, from, width, height}.
  copy: null,
  source: null, // {status: "loading" | "ok" | "error", url}
  corners: [], // up to four {x, y} fractions, in the order top left, top right, bottom right, bottom left
  pictureSize: null, // {width, height} of the picture in its own pixels, once decoded
  // The plot frame found in the picture {left, top, right, bottom} while the
  // corners mark its inside, else null.
  frame: null,
  preview: null, // {status: "loading" | "ok" | "error", url, width, height}
  form: defaultSpectrogramAudioForm(),
  // Strokes painted on the straightened picture: {color, size, opacity,
  // canvasWidth, canvasHeight, points: [{x, y}]}; the brush the next takes.
  strokes: [],
  brush: { color: BRUSH_ADD, size: 12, opacity: 1 },
  painting: false,
  suggestion: null, // {status: "loading" | "ok", prediction}
  vocoder: null, // {status: "loading" | "ok" | "error", value, error}
  gpu: null, // {grant, name, check: null | {status, value, error}}
  job: null, // {id, view, name, folder, saved}
  result: null, // {status: "loading" | "ready" | "error", audioUrl, pictureUrl, samples, facts}
};

const errorText = (key, values) => catalogue.text(key, values, state.locale);

// ---------------------------------------------------------------- kept settings

// The reconstruction settings the account keeps (M09): the profile, axis,
// dB range, window, iterations, rate, seed and inversion; the time and
// frequency ranges belong to each picture.
const KEPT_FIELDS = ["reconstruction_profile", "frequency_axis", "min_db", "max_db", "win_length_ms", "n_iter", "target_sr",
  "seed", "invert_image"];

export function spectrogramAudioKeptValues() {
  return Object.fromEntries(KEPT_FIELDS.map((key) => [key, s2w.form[key]]));
}

function keepSpectrogramAudio() {
  if (state.keepSettings) void state.keepSettings("M09", spectrogramAudioKeptValues());
}

// Takes the kept settings, each of its field's type (a choice among the
// options the form offers).
export function restoreSpectrogramAudioSettings(values) {
  if (!values || typeof values !== "object") return;
  const defaults = defaultSpectrogramAudioForm();
  for (const key of KEPT_FIELDS) {
    const value = values[key];
    if (typeof value !== typeof defaults[key]) continue;
    if (typeof value === "string" && value.length > 40) continue;
    const choices = { reconstruction_profile: ["calibrated", "legacy"], frequency_axis: ["linear", "log"],
      target_sr: TARGET_RATES.map(String) }[key];
    if (choices && !choices.includes(value)) continue;
    s2w.form[key] = value;
  }
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
}

// A new workspace (or none): its pictures and the last job are gone.
export function resetSpectrogramAudio() {
  revoke(s2w.source, "url");
  revoke(s2w.preview, "url");
  if (s2w.result) { revoke(s2w.result, "audioUrl"); revoke(s2w.result, "pictureUrl"); }
  Object.assign(s2w, { fileId: null, captured: null, copy: null, source: null, corners: [], frame: null, preview: null, strokes: [], suggestion: null,
    job: null, result: null });
}

// ---------------------------------------------------------------- picture

// The pictures of the folder, and its WAV recordings for the audio-draw mode.
function pictures() {
  if (!state.listing || !Array.isArray(state.listing.entries)) return [];
  return state.listing.entries.filter((e) => e.kind === "image" || (e.kind === "audio" && /\.wav$/i.test(e.name)));
}

// Whether the chosen source is a recording (the audio-draw mode).
function drawingOnAudio() {
  const entry = selectedEntry();
  return !!entry && entry.kind === "audio";
}

function selectedEntry() {
  if (s2w.captured && s2w.captured.id === s2w.fileId) return s2w.captured;
  if (s2w.copy && s2w.copy.id === s2w.fileId) return s2w.copy;
  return pictures().find((e) => e.id === s2w.fileId) ?? null;
}

function revoke(holder, field) {
  if (holder && holder[field]) URL.revokeObjectURL(holder[field]);
}

// On the server's page the pictures (and recordings) are the workspace's,
// uploaded from the user's disk; the screen capture is the desktop's.
const web = () => Boolean(state.client && state.client.web);
const PICTURE_ACCEPT = ".png,.jpg,.jpeg,.bmp,.wav,image/png,image/jpeg,image/bmp,audio/wav";

// While the folder dialog is open and the new folder is listed, the
// picture list still shows the earlier folder: it is disabled, so that no
// picture is chosen from a list about to be replaced. A cancelled dialog
// keeps the picture already chosen.
async function chooseSpectrogramAudioFolder() {
  const earlier = state.folder;
  s2w.choosingFolder = true;
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
  try {
    await chooseFolder();
  } finally {
    s2w.choosingFolder = false;
  }
  if (state.folder !== earlier) await pickPicture(null);
  else if (state.view === "spectrogramAudio") renderSpectrogramAudio();
}

// The desktop hides the window, grabs the screen and lets the user click
// the spectrogram's corners; the crop comes back as a granted picture with
// those corners already marked.
async function captureFromScreen() {
  let captured;
  try {
    captured = await state.client.invoke("capture");
  } catch (e) {
    showError(e, { op: "capture" });
    return;
  }
  if (!captured) return;
  const { corners, ...file } = captured;
  s2w.captured = file;
  await pickPicture(file.id, Array.isArray(corners) && corners.length === 4 ? corners : []);
}

async function pickPicture(id, corners = []) {
  revoke(s2w.source, "url");
  revoke(s2w.preview, "url");
  revoke(s2w.preview && s2w.preview.earlier, "url");
  s2w.fileId = id || null;
  s2w.source = null;
  s2w.preview = null;
  s2w.corners = corners.map((p) => ({ x: p.x, y: p.y }));
  s2w.pictureSize = null;
  s2w.frame = null;
  s2w.strokes = [];
  s2w.suggestion = null;
  const entry = selectedEntry();
  if (entry) s2w.source = { status: entry.kind === "audio" ? "audio" : "loading" };
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
  if (!entry) return;
  if (entry.kind === "audio") {
    await makePreview();
    return;
  }
  try {
    const answer = await state.client.task({ op: "file_read", id: entry.id }, { priority: PRIORITY.user });
    const ending = entry.name.slice(entry.name.lastIndexOf(".") + 1).toLowerCase();
    // (A capture is always PNG.)
    const blob = new Blob([base64ToBytes(answer.base64)], { type: PICTURE_TYPES[ending] ?? "application/octet-stream" });
    // Its size (and plot frame) before the first preview: the pixel bound
    // is checked, and the margins left out, before anything is sent.
    const measured = await measurePicture(blob);
    if (s2w.fileId !== entry.id) return;
    s2w.source = { status: "ok", url: URL.createObjectURL(blob), blob };
    if (measured) {
      s2w.pictureSize = { width: measured.width, height: measured.height };
      if (!s2w.corners.length && measured.frame) {
        s2w.frame = measured.frame;
        s2w.corners = boundsCorners(measured.frame, measured.width, measured.height);
      }
    }
  } catch (e) {
    if (s2w.fileId === entry.id) s2w.source = { status: "error" };
    showError(e, { op: "file_read" });
  }
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
  await makePreview();
}

// The picture's size and its plot frame (plotFrame), or null when the page
// cannot decode it (the service then decides). Pictures above what the
// service decodes are measured but not searched.
async function measurePicture(blob) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(blob);
  } catch {
    return null;
  }
  try {
    const { width, height } = bitmap;
    if (!(width > 0 && height > 0)) return null;
    let frame = null;
    if (width * height <= MAX_SOURCE_PIXELS) {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext("2d", { willReadFrequently: true });
      g.drawImage(bitmap, 0, 0);
      frame = plotFrame(rgbaGray(g.getImageData(0, 0, width, height).data, width, height), width, height);
    }
    return { width, height, frame };
  } finally {
    bitmap.close();
  }
}

function renderSource() {
  const bar = h("div", { class: "toolbar" },
    web() ? recordingSource("s2w-choose-folder", () => renderSpectrogramAudio(), !pictures().length, PICTURE_ACCEPT,
      "web.uploadPictures")
      : h("button", { class: state.folder ? "secondary" : "primary", type: "button", id: "s2w-choose-folder",
        onclick: chooseSpectrogramAudioFolder, disabled: !state.client }, t("spectrogramAudio.chooseFolder")),
    state.folder ? h("b", { text: state.folder.label }) : h("span", { class: "muted", text: t("files.none") }),
    state.client && !web()
      ? h("button", { class: "secondary", type: "button", id: "s2w-capture", onclick: captureFromScreen }, t("spectrogramAudio.capture"))
      : null);
  const parts = [bar];
  if (state.listing) {
    const entries = pictures();
    if (!entries.length) {
      parts.push(h("p", { class: "muted", text: t("spectrogramAudio.noPictures") }));
    } else {
      // Pictures and recordings apart: a recording is no picture, it is
      // drawn on through its own spectrogram (the audio-draw mode).
      const group = (kind, label) => {
        const listed = entries.filter((e) => e.kind === kind);
        return listed.length ? h("optgroup", { label: t(label), "data-kind": kind }, listed.map((e) => h("option", { value: e.id }, e.name))) : null;
      };
      const select = h("select", { id: "s2w-picture", onchange: (ev) => pickPicture(ev.target.value), disabled: s2w.choosingFolder === true },
        h("option", { value: "" }, t("spectrogramAudio.pick")), group("image", "spectrogramAudio.groupPictures"),
        group("audio", "spectrogramAudio.groupRecordings"),
        s2w.captured ? h("option", { value: s2w.captured.id }, t("spectrogramAudio.captured")) : null,
        s2w.copy ? h("option", { value: s2w.copy.id }, s2w.copy.name) : null);
      select.value = s2w.fileId ?? "";
      parts.push(h("label", {}, h("span", { text: `${t("spectrogramAudio.picture")} ` }), select));
    }
  }
  if (s2w.captured && s2w.fileId === s2w.captured.id) {
    parts.push(h("p", { class: "muted", id: "s2w-captured", text: t("spectrogramAudio.capturedNote", { size: s2w.captured.size }) }));
  }
  if (s2w.copy && s2w.fileId === s2w.copy.id) parts.push(h("p", { class: "muted", id: "s2w-copy-note", text: copyText(s2w.copy) }));
  return h("fieldset", { id: "s2w-source" }, h("legend", { text: t("spectrogramAudio.picture") }), parts);
}

// ---------------------------------------------------------------- corners and preview

function drawCorners() {
  const canvas = $("s2w-corners");
  const img = $("s2w-original");
  if (!canvas || !img) return;
  const width = img.clientWidth, height = img.clientHeight;
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * dpr);
  canvas.height = Math.round(height * dpr);
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, width, height);
  const points = s2w.corners.map((p) => [p.x * width, p.y * height]);
  g.strokeStyle = "#d62728";
  g.fillStyle = "#d62728";
  g.lineWidth = 2;
  if (points.length > 1) {
    g.beginPath();
    points.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
    if (points.length === 4) g.closePath();
    g.stroke();
  }
  g.font = "bold 12px sans-serif";
  points.forEach(([x, y], i) => {
    g.beginPath(); g.arc(x, y, 4, 0, 2 * Math.PI); g.fill();
    g.fillText(String(i + 1), x + 6, y - 6);
  });
}

// The region to be straightened is above the service's pixel bound: what
// it measures and what to do, or null. Known once the picture has loaded.
function oversizeText() {
  const size = s2w.pictureSize;
  if (!size || (s2w.corners.length && s2w.corners.length !== 4) || (s2w.corners.length === 4 && cornersProblem(s2w.corners))) return null;
  const large = regionTooLarge(s2w.corners.length === 4 ? s2w.corners : null, size.width, size.height);
  if (!large) return null;
  return t(s2w.corners.length ? "spectrogramAudio.regionTooLarge" : "spectrogramAudio.pictureTooLarge",
    { width: large.width, height: large.height, pixels: large.pixels.toLocaleString("en-US"),
      bound: MAX_REGION_PIXELS.toLocaleString("en-US"), percent: large.percent });
}

function cornersLine() {
  const problem = s2w.corners.length === 4 ? cornersProblem(s2w.corners) : null;
  const text = problem ? errorText(problem) : oversizeText();
  const frame = s2w.frame;
  return [h("span", { class: "muted", id: "s2w-corner-count", text: t("spectrogramAudio.cornersCount", { count: s2w.corners.length }) }),
    frame ? h("span", { class: "muted", id: "s2w-frame-found", text: ` ${t("spectrogramAudio.frameFound",
      { width: frame.right - frame.left, height: frame.bottom - frame.top })} ${t("spectrogramAudio.paperHint")}` }) : null,
    text ? h("span", { class: "bad", id: "s2w-corner-problem", text: ` ${text}` }) : null,
    !problem && text && s2w.source && s2w.source.blob
      ? h("button", { class: "secondary", type: "button", id: "s2w-scale-copy", onclick: useScaledCopy },
        t("spectrogramAudio.scaleCopy", { percent: scaledCopySize().percent }))
      : null].filter(Boolean);
}

// The copy's note: what it was made from and how.
function copyText(copy) {
  return t("spectrogramAudio.copyNote", { name: copy.from, percent: copy.percent, width: copy.width, height: copy.height,
    bound: MAX_REGION_PIXELS.toLocaleString("en-US") });
}

// The scale (whole percent) and size of the copy whose marked region (or
// whole picture) is within the service's bound: the region's own scale,
// lowered while truncation still leaves the copy's region above it.
function scaledCopySize() {
  const { width, height } = s2w.pictureSize;
  const corners = s2w.corners.length === 4 ? s2w.corners : null;
  let percent = regionTooLarge(corners, width, height)?.percent ?? 100;
  const sized = (p) => ({ percent: p, width: Math.max(2, Math.round(width * p / 100)), height: Math.max(2, Math.round(height * p / 100)) });
  while (percent > 1 && regionTooLarge(corners, sized(percent).width, sized(percent).height)) percent--;
  return sized(percent);
}

// The way on for a picture above the bound: this page scales it down (the
// whole picture, so that the marked corners, as fractions, mark the same
// region), keeps the copy with the window as a picture of its own, and
// takes it as the source, saying so wherever the copy is used. Time,
// frequency and level calibrate the plot, not its pixels, so they stand.
async function useScaledCopy() {
  const entry = selectedEntry();
  const source = s2w.source;
  if (!entry || !source || !source.blob || !s2w.pictureSize) return;
  const size = scaledCopySize();
  const corners = s2w.corners.length === 4 ? s2w.corners.map((p) => ({ x: p.x, y: p.y })) : [];
  let bytes;
  try {
    const bitmap = await createImageBitmap(source.blob, { resizeWidth: size.width, resizeHeight: size.height, resizeQuality: "high" });
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const g = canvas.getContext("2d");
    g.fillStyle = "#fff";
    g.fillRect(0, 0, size.width, size.height);
    g.drawImage(bitmap, 0, 0);
    bitmap.close();
    const png = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
    if (!png) throw new TypeError("the scaled picture could not be encoded");
    bytes = new Uint8Array(await png.arrayBuffer());
  } catch (e) {
    showError(e, { op: "picture_copy" });
    return;
  }
  let record;
  try {
    record = await state.client.task({ op: "picture_copy", id: entry.id, percent: size.percent, base64: bytesToBase64(bytes) },
      { priority: PRIORITY.user });
  } catch (e) {
    showError(e, { op: "picture_copy" });
    return;
  }
  s2w.copy = { ...record, kind: "image", percent: size.percent, from: entry.name, width: size.width, height: size.height };
  await pickPicture(record.id, corners);
}

function bytesToBase64(bytes) {
  let text = "";
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(text);
}

function pictureLoaded(ev) {
  const img = ev && ev.target;
  if (img && img.naturalWidth > 0) s2w.pictureSize = { width: img.naturalWidth, height: img.naturalHeight };
  drawCorners();
  const line = $("s2w-corner-line");
  if (line) line.replaceChildren(...cornersLine());
  renderSubmitState();
}

function addCorner(ev) {
  const img = $("s2w-original");
  if (!img) return;
  if (s2w.corners.length === 4) s2w.corners = [];
  s2w.frame = null;
  const rect = img.getBoundingClientRect();
  s2w.corners.push(cornerAt(ev.clientX - rect.left, ev.clientY - rect.top, rect.width, rect.height));
  // The strokes lie on the straightened picture, which the corners change.
  if (s2w.strokes.length) { s2w.strokes = []; renderPaintLine(); }
  drawCorners();
  const line = $("s2w-corner-line");
  if (line) line.replaceChildren(...cornersLine());
  renderSubmitState();
  if (s2w.corners.length === 4 && !cornersProblem(s2w.corners) && !oversizeText()) void makePreview();
}

function clearCorners() {
  s2w.corners = [];
  s2w.frame = null;
  s2w.strokes = [];
  drawCorners();
  const line = $("s2w-corner-line");
  if (line) line.replaceChildren(...cornersLine());
  renderSubmitState();
  void makePreview();
}

// The corners to send: the four marked ones, or none (the whole picture).
function markedCorners() {
  return s2w.corners.length === 4 && !cornersProblem(s2w.corners) ? s2w.corners : null;
}

async function makePreview() {
  const entry = selectedEntry();
  if (!entry || !state.client) return;
  if (s2w.corners.length && !markedCorners()) { showBanner(errorText(cornersProblem(s2w.corners)), "error"); return; }
  const oversize = drawingOnAudio() ? null : oversizeText();
  if (oversize) { showBanner(oversize, "error"); return; }
  const problems = spectrogramAudioProblems(s2w.form);
  const config = spectrogramAudioConfig(problems.length ? defaultSpectrogramAudioForm() : s2w.form, markedCorners(), [], drawingOnAudio());
  // The earlier picture stays in place, dimmed, until the new one comes,
  // so that the page does not jump under the user's pointer.
  const earlier = s2w.preview && s2w.preview.url ? s2w.preview : null;
  const asked = s2w.preview = { status: "loading", earlier };
  renderPreview();
  try {
    const value = await state.client.task({ op: "reconstruction_preview", id: entry.id, config }, { priority: PRIORITY.user });
    const blob = new Blob([base64ToBytes(value.image_base64)], { type: "image/png" });
    revoke(earlier, "url");
    if (s2w.preview !== asked) return;
    s2w.preview = { status: "ok", url: URL.createObjectURL(blob), width: value.width, height: value.height,
      audio: value.sample_rate ? { rate: value.sample_rate, seconds: value.duration, channels: value.channels } : null };
    clearBanner();
  } catch (e) {
    revoke(earlier, "url");
    if (s2w.preview === asked) s2w.preview = { status: "error" };
    showError(e, { op: "reconstruction_preview" });
  }
  renderPreview();
}

function previewBody() {
  const p = s2w.preview;
  if (!p) return [];
  if (p.status === "loading" && p.earlier) {
    return [h("img", { id: "s2w-earlier-preview", src: p.earlier.url, alt: t("spectrogramAudio.straightened"),
      style: "display:block;width:100%;max-width:560px;height:auto;image-rendering:pixelated;border:1px solid #ccc;opacity:0.4" }),
    h("p", { class: "muted", text: t("spectrogramAudio.previewing") })];
  }
  if (p.status === "loading") return [h("p", { class: "muted", text: t("spectrogramAudio.previewing") })];
  if (p.status !== "ok") return [];
  return [h("div", { style: "position:relative;line-height:0;max-width:560px" },
    // A recording's spectrogram has a column per frame and a row per bin:
    // it is stretched to a fixed box rather than shown at its own shape.
    h("img", { id: "s2w-straightened", src: p.url, alt: t("spectrogramAudio.straightened"), onload: drawStrokes,
      style: `display:block;width:100%;max-width:560px;height:${p.audio ? `${AUDIO_BOX_HEIGHT}px` : "auto"};`
        + "image-rendering:pixelated;border:1px solid #ccc;background:#fff" }),
    h("canvas", { id: "s2w-paint", style: "position:absolute;left:0;top:0;cursor:crosshair;touch-action:none",
      onpointerdown: startStroke, onpointermove: extendStroke, onpointerup: endStroke, onpointerleave: endStroke })),
  h("p", { class: "muted", id: "s2w-preview-size", "data-width": p.width, "data-height": p.height,
    text: p.audio ? `${t("spectrogramAudio.previewSize", { width: p.width, height: p.height })} · ${t("spectrogramAudio.audioFacts",
      { seconds: Number(p.audio.seconds).toFixed(3), rate: p.audio.rate, channels: p.audio.channels })}`
      : t("spectrogramAudio.previewSize", { width: p.width, height: p.height }) })];
}

function renderPreview() {
  const holder = $("s2w-preview-body");
  if (holder) holder.replaceChildren(...previewBody());
  drawStrokes();
}

// ---------------------------------------------------------------- paint layer

function drawStrokes() {
  const canvas = $("s2w-paint");
  const img = $("s2w-straightened");
  if (!canvas || !img) return;
  const width = img.clientWidth, height = img.clientHeight;
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * dpr);
  canvas.height = Math.round(height * dpr);
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, width, height);
  g.lineCap = "round";
  g.lineJoin = "round";
  for (const stroke of s2w.strokes) {
    const scale = width / Math.max(1, stroke.canvasWidth);
    const points = stroke.points.map((p) => [p.x * width, p.y * height]);
    g.globalAlpha = stroke.opacity;
    g.strokeStyle = g.fillStyle = stroke.color === BRUSH_REMOVE ? "#fff" : "#000";
    g.lineWidth = stroke.size * scale;
    if (points.length === 1) {
      g.beginPath(); g.arc(points[0][0], points[0][1], g.lineWidth / 2, 0, 2 * Math.PI); g.fill();
      continue;
    }
    g.beginPath();
    points.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
    g.stroke();
  }
  g.globalAlpha = 1;
}

function pointerPoint(ev) {
  const rect = ev.currentTarget.getBoundingClientRect();
  return strokePoint(ev.clientX - rect.left, ev.clientY - rect.top, rect.width, rect.height);
}

function startStroke(ev) {
  if (ev.button !== 0) return;
  const refused = strokeRoom(s2w.strokes, true);
  if (refused) { showBanner(t(refused, { strokes: MAX_STROKES, points: MAX_STROKE_POINTS }), "error"); return; }
  const rect = ev.currentTarget.getBoundingClientRect();
  ev.currentTarget.setPointerCapture?.(ev.pointerId);
  s2w.painting = true;
  s2w.strokes.push({ ...s2w.brush, canvasWidth: Math.max(2, Math.round(rect.width)),
    canvasHeight: Math.max(2, Math.round(rect.height)), points: [pointerPoint(ev)] });
  drawStrokes();
  renderPaintLine();
}

function extendStroke(ev) {
  if (!s2w.painting) return;
  const refused = strokeRoom(s2w.strokes, false);
  if (refused) { endStroke(); showBanner(t(refused, { strokes: MAX_STROKES, points: MAX_STROKE_POINTS }), "error"); return; }
  const stroke = s2w.strokes[s2w.strokes.length - 1];
  const next = pointerPoint(ev), last = stroke.points[stroke.points.length - 1];
  // Points closer than a pixel add nothing to the stroke.
  if (Math.hypot((next.x - last.x) * stroke.canvasWidth, (next.y - last.y) * stroke.canvasHeight) < 1) return;
  stroke.points.push(next);
  drawStrokes();
}

function endStroke() {
  if (!s2w.painting) return;
  s2w.painting = false;
  renderPaintLine();
}

function undoStroke() {
  s2w.strokes.pop();
  drawStrokes();
  renderPaintLine();
}

function clearStrokes() {
  s2w.strokes = [];
  drawStrokes();
  renderPaintLine();
}

function paintLine() {
  const points = s2w.strokes.reduce((n, st) => n + st.points.length, 0);
  return t("spectrogramAudio.paint.count", { strokes: s2w.strokes.length, points, maxStrokes: MAX_STROKES, maxPoints: MAX_STROKE_POINTS });
}

function renderPaintLine() {
  const line = $("s2w-paint-count");
  if (line) {
    line.textContent = paintLine();
    line.dataset.strokes = String(s2w.strokes.length);
  }
}

function renderPaintTools() {
  const brush = s2w.brush;
  const colour = h("select", { id: "s2w-brush-color", onchange: (ev) => { brush.color = Number(ev.target.value); } },
    h("option", { value: String(BRUSH_ADD) }, t("spectrogramAudio.paint.add")),
    h("option", { value: String(BRUSH_REMOVE) }, t("spectrogramAudio.paint.remove")));
  colour.value = String(brush.color);
  return h("div", { id: "s2w-paint-tools" },
    h("p", { class: "muted", text: t("spectrogramAudio.paint.hint") }),
    h("div", { class: "toolbar" },
      h("label", {}, h("span", { text: `${t("spectrogramAudio.paint.brush")} ` }), colour),
      h("label", {}, h("span", { text: `${t("spectrogramAudio.paint.size")} ` }),
        h("input", { id: "s2w-brush-size", type: "number", min: BRUSH_SIZES[0], max: BRUSH_SIZES[1], step: 1, value: brush.size, style: "width:5em",
          oninput: (ev) => { const v = Math.round(Number(ev.target.value)); if (v >= BRUSH_SIZES[0] && v <= BRUSH_SIZES[1]) brush.size = v; } })),
      h("label", {}, h("span", { text: `${t("spectrogramAudio.paint.opacity")} ` }),
        h("input", { id: "s2w-brush-opacity", type: "range", min: 0.05, max: 1, step: 0.05, value: brush.opacity,
          oninput: (ev) => { brush.opacity = Number(ev.target.value); } })),
      h("button", { class: "secondary", type: "button", id: "s2w-undo-stroke", onclick: undoStroke }, t("spectrogramAudio.paint.undo")),
      h("button", { class: "secondary", type: "button", id: "s2w-clear-strokes", onclick: clearStrokes }, t("spectrogramAudio.paint.clear"))),
    h("p", { class: "muted", id: "s2w-paint-count", "data-strokes": s2w.strokes.length, text: paintLine() }));
}

// ---------------------------------------------------------------- suggestion

// Asks the preview for the built-in prediction of the window and the dB
// range of the straightened picture and puts them in the form.
async function suggest() {
  const entry = selectedEntry();
  if (!entry || !state.client) return;
  const base = spectrogramAudioProblems(s2w.form).length ? defaultSpectrogramAudioForm() : s2w.form;
  const config = { ...spectrogramAudioConfig(base, markedCorners()), auto_parameters: true };
  const asked = s2w.suggestion = { status: "loading" };
  renderSuggestion();
  try {
    const value = await state.client.task({ op: "reconstruction_preview", id: entry.id, config }, { priority: PRIORITY.user });
    if (s2w.suggestion !== asked) return;
    if (!value.prediction) throw new TypeError("preview without a prediction");
    s2w.suggestion = { status: "ok", prediction: value.prediction };
    s2w.form = applyPrediction(s2w.form, value.prediction);
    clearBanner();
    renderSpectrogramAudio();
    return;
  } catch (e) {
    if (s2w.suggestion === asked) s2w.suggestion = null;
    showError(e, { op: "reconstruction_preview" });
  }
  renderSuggestion();
}

function suggestionLine() {
  const sg = s2w.suggestion;
  if (!sg) return [];
  if (sg.status === "loading") return [h("span", { class: "muted", text: t("spectrogramAudio.suggesting") })];
  const p = sg.prediction;
  return [h("span", { class: "muted", id: "s2w-suggested",
    text: t("spectrogramAudio.suggested", { window: p.win_length_ms, range: Number(p.dynamic_range_db).toFixed(1) }) })];
}

function renderSuggestion() {
  const holder = $("s2w-suggestion");
  if (holder) holder.replaceChildren(...suggestionLine());
}

function renderPictures() {
  const src = s2w.source;
  if (!src) return null;
  if (src.status === "audio") {
    // A recording: its own spectrogram is the picture painted on.
    return h("section", { id: "s2w-pictures", style: "max-width:560px" },
      h("h3", { text: t("spectrogramAudio.audioSpectrogram") }), h("p", { class: "muted", id: "s2w-audio-hint", text: t("spectrogramAudio.audioHint") }),
      h("div", { class: "toolbar" }, h("button", { class: "secondary", type: "button", id: "s2w-preview", onclick: () => makePreview(),
        disabled: !state.client }, t("spectrogramAudio.preview"))),
      h("div", { id: "s2w-preview-body" }, previewBody()), renderPaintTools());
  }
  const original = src.status === "ok"
    ? h("div", { style: "position:relative;line-height:0;max-width:560px" },
      h("img", { id: "s2w-original", src: src.url, alt: t("spectrogramAudio.source"),
        style: "display:block;width:100%;max-width:560px;height:auto;border:1px solid #ccc;cursor:crosshair", onload: pictureLoaded, onclick: addCorner }),
      h("canvas", { id: "s2w-corners", style: "position:absolute;left:0;top:0;pointer-events:none" }))
    : h("p", { class: "muted", text: src.status === "loading" ? t("spectrogramAudio.readingPicture") : "" });
  return h("section", { id: "s2w-pictures", style: "display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:16px;align-items:start" },
    h("div", {}, h("h3", { text: t("spectrogramAudio.source") }), h("p", { class: "muted", text: t("spectrogramAudio.cornersHint") }), original,
      h("div", { class: "toolbar" }, h("span", { id: "s2w-corner-line" }, cornersLine()),
        h("button", { class: "secondary", type: "button", id: "s2w-clear-corners", onclick: clearCorners }, t("spectrogramAudio.clearCorners")))),
    h("div", {}, h("h3", { text: t("spectrogramAudio.straightened") }),
      h("div", { class: "toolbar" }, h("button", { class: "secondary", type: "button", id: "s2w-preview", onclick: () => makePreview(),
        disabled: !state.client }, t("spectrogramAudio.preview"))),
      h("div", { id: "s2w-preview-body" }, previewBody()), renderPaintTools()));
}

// ---------------------------------------------------------------- calibration

function numberField(field, label) {
  return h("label", {}, h("span", { text: t(label) }),
    h("input", { id: `s2w-${field}`, "data-field": field, inputmode: "decimal", value: s2w.form[field],
      oninput: (ev) => { s2w.form[field] = ev.target.value; showProblems(); keepSpectrogramAudio(); } }));
}

function choiceField(field, label, options) {
  const select = h("select", { id: `s2w-${field}`, "data-field": field, onchange: (ev) => { s2w.form[field] = ev.target.value; showProblems(); keepSpectrogramAudio(); } },
    options.map(([value, text]) => h("option", { value }, text)));
  select.value = s2w.form[field];
  return h("label", {}, h("span", { text: t(label) }), select);
}

function renderCalibration() {
  return h("fieldset", { id: "s2w-calibration" }, h("legend", { text: t("spectrogramAudio.calibration") }),
    h("div", { class: "settings-grid" },
      choiceField("reconstruction_profile", "spectrogramAudio.profile",
        ["calibrated", "legacy"].map((v) => [v, t(`spectrogramAudio.profile.${v}`)])),
      numberField("time_start", "spectrogramAudio.timeStart"),
      numberField("time_end", "spectrogramAudio.timeEnd"),
      numberField("freq_start", "spectrogramAudio.freqStart"),
      numberField("freq_end", "spectrogramAudio.freqEnd"),
      choiceField("frequency_axis", "spectrogramAudio.axis", ["linear", "log"].map((v) => [v, t(`spectrogramAudio.axis.${v}`)])),
      numberField("min_db", "spectrogramAudio.minDb"),
      numberField("max_db", "spectrogramAudio.maxDb"),
      numberField("win_length_ms", "spectrogramAudio.window"),
      numberField("n_iter", "spectrogramAudio.iterations"),
      choiceField("target_sr", "spectrogramAudio.rate", TARGET_RATES.map((r) => [String(r), r ? String(r) : t("spectrogramAudio.rateNative")])),
      numberField("seed", "spectrogramAudio.seed"),
      h("label", { style: "display:flex;flex-direction:row;align-items:center;gap:6px" }, h("input", { type: "checkbox", id: "s2w-invert", checked: s2w.form.invert_image,
        onchange: (ev) => { s2w.form.invert_image = ev.target.checked; keepSpectrogramAudio(); } }), h("span", { text: ` ${t("spectrogramAudio.invert")}` }))),
    h("div", { class: "toolbar" },
      h("button", { class: "secondary", type: "button", id: "s2w-suggest", onclick: suggest,
        disabled: !(state.client && selectedEntry()) || drawingOnAudio() }, t("spectrogramAudio.suggest")),
      h("span", { id: "s2w-suggestion" }, suggestionLine())));
}

function showProblems() {
  const problems = spectrogramAudioProblems(s2w.form);
  const list = $("s2w-problems");
  if (list) {
    list.hidden = !problems.length;
    list.replaceChildren(...problems.map((p) => {
      const label = $(`s2w-${p.field}`)?.parentElement?.firstChild?.textContent ?? p.field;
      return h("li", { "data-field": p.field, text: `${label}: ${t(p.key, p.values)}` });
    }));
  }
  for (const input of document.querySelectorAll("#s2w-calibration [data-field]")) {
    input.classList.toggle("invalid", problems.some((p) => p.field === input.dataset.field));
  }
  renderSubmitState();
  return problems;
}

function canReconstruct() {
  return !!(state.client && selectedEntry() && !spectrogramAudioProblems(s2w.form).length && !(s2w.corners.length && !markedCorners())
    && !(!drawingOnAudio() && oversizeText())
    && !(s2w.job && ACTIVE_STATES.has(s2w.job.view.state)));
}

function renderSubmitState() {
  const button = $("s2w-reconstruct");
  if (button) button.disabled = !canReconstruct();
}

// ---------------------------------------------------------------- reconstruction

const pacer = new PollPacer();

async function reconstruct() {
  const entry = selectedEntry();
  if (!entry || showProblems().length) return;
  const config = spectrogramAudioConfig(s2w.form, markedCorners(), s2w.strokes, drawingOnAudio());
  try {
    const view = await state.client.task({ op: "reconstruct", id: entry.id, key: newKey("s2w"), config });
    releaseResult();
    s2w.job = { id: view.id, view, name: entry.name, folder: state.folder ? state.folder.id : null, saved: null,
      copy: s2w.copy && s2w.copy.id === entry.id ? s2w.copy : null };
    clearBanner();
    renderSpectrogramAudio();
    await follow(s2w.job);
  } catch (e) {
    showError(e, { op: "reconstruct" });
    renderSpectrogramAudio();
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
    if (changed && state.view === "spectrogramAudio") renderJobLine();
    wait = pacer.next({ changed, failed });
  }
  if (s2w.job !== job) return;
  if (job.view.state === "succeeded") await openResult(job);
  else if (state.view === "spectrogramAudio") renderSpectrogramAudio();
}

function releaseResult() {
  revoke(s2w.result, "audioUrl");
  revoke(s2w.result, "pictureUrl");
  s2w.result = null;
}

async function openResult(job) {
  releaseResult();
  s2w.result = { status: "loading" };
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
  try {
    const files = job.view.result_manifest && Array.isArray(job.view.result_manifest.files) ? job.view.result_manifest.files : [];
    const byName = new Map(files.map((f) => [f.name, f]));
    const read = async (name) => {
      const file = byName.get(name);
      if (!file) throw new TypeError(`result without ${name}`);
      return base64ToBytes((await state.client.task({ op: "result", job: job.id, id: file.id })).base64);
    };
    const facts = reconstructionFacts(JSON.parse(new TextDecoder().decode(await read(RESULT_METADATA))));
    const wav = await read(RESULT_AUDIO);
    const decoded = decodeWavSamples(wav, { channel: 0 });
    const picture = await read(RESULT_PICTURE);
    s2w.result = { status: "ready", facts, samples: decoded.samples, files,
      audioUrl: URL.createObjectURL(new Blob([wav], { type: "audio/wav" })),
      pictureUrl: URL.createObjectURL(new Blob([picture], { type: "image/png" })) };
  } catch (e) {
    s2w.result = { status: "error" };
    showError(e, { op: "result" });
  }
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
}

async function saveResult() {
  const job = s2w.job;
  const folder = job && (job.folder ?? (state.folder ? state.folder.id : null));
  if (!folder) return;
  try {
    job.saved = await state.client.task({ op: "save_job", id: job.id, directory: folder });
    if (job.saved.retention_warning) showBanner(job.saved.retention_warning, "info");
    else clearBanner();
  } catch (e) {
    showError(e, { op: "save_job" });
  }
  if (state.view === "spectrogramAudio") renderSpectrogramAudio();
}

// A reconstruction still running, or one finished and not saved.
export function spectrogramAudioHasUnsavedWork() {
  const job = s2w.job;
  return !!job && (ACTIVE_STATES.has(job.view.state) || (job.view.state === "succeeded" && !job.saved));
}

function jobLine() {
  const job = s2w.job;
  if (!job) return [];
  const v = job.view;
  const progress = typeof v.progress === "number" ? `${Math.round(v.progress * 100)}%` : "";
  const out = [h("span", { class: `state-${v.state}`, "data-state": v.state,
    text: ACTIVE_STATES.has(v.state) ? t("spectrogramAudio.running", { progress }) : t(`state.${v.state}`) })];
  if (v.error_code) out.push(h("span", { class: "err state-failed", text: ` ${errorText(reconstructionErrorKey(v.error_code))}` }));
  return out;
}

function renderJobLine() {
  const holder = $("s2w-job");
  if (holder) holder.replaceChildren(...jobLine());
  renderSubmitState();
}

function drawWave() {
  const canvas = $("s2w-wave");
  const result = s2w.result;
  if (!canvas || !result || result.status !== "ready") return;
  const width = canvas.clientWidth || 600;
  const dpr = window.devicePixelRatio || 1;
  canvas.style.height = `${WAVE_HEIGHT}px`;
  canvas.width = Math.round(width * dpr);
  canvas.height = Math.round(WAVE_HEIGHT * dpr);
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#fff";
  g.fillRect(0, 0, width, WAVE_HEIGHT);
  g.strokeStyle = "#ccc";
  g.strokeRect(0.5, 0.5, width - 1, WAVE_HEIGHT - 1);
  const columns = Math.max(1, Math.floor(width));
  const { lo, hi } = waveformColumns(result.samples, 0, result.samples.length, columns);
  let peak = 1e-9;
  for (let c = 0; c < columns; c++) peak = Math.max(peak, Math.abs(lo[c]), Math.abs(hi[c]));
  const mid = WAVE_HEIGHT / 2, scale = (WAVE_HEIGHT / 2 - 4) / peak;
  g.strokeStyle = "#1f6fb2";
  g.beginPath();
  for (let c = 0; c < columns; c++) {
    g.moveTo(c + 0.5, mid - hi[c] * scale);
    g.lineTo(c + 0.5, mid - lo[c] * scale + 0.5);
  }
  g.stroke();
}

function renderResult() {
  const result = s2w.result;
  if (!result) return null;
  if (result.status === "loading") return h("section", { id: "s2w-result" }, h("p", { class: "muted", text: t("spectrogramAudio.loading") }));
  if (result.status !== "ready") return h("section", { id: "s2w-result" });
  const job = s2w.job;
  const f = result.facts;
  return h("section", { id: "s2w-result" },
    h("h2", { text: t("spectrogramAudio.result", { name: job.name ?? "" }) }),
    h("p", { class: "muted", id: "s2w-facts", "data-samples": f.samples, "data-rate": f.rate,
      text: t("spectrogramAudio.facts", { seconds: f.seconds.toFixed(3), rate: f.rate, samples: f.samples, seed: f.seed ?? "" }) }),
    job.copy ? h("p", { class: "muted", id: "s2w-result-copy", text: copyText(job.copy) }) : null,
    h("audio", { id: "s2w-audio", controls: true, src: result.audioUrl, style: "width:100%" }),
    h("canvas", { id: "s2w-wave", style: "width:100%;display:block" }),
    h("h3", { text: t("spectrogramAudio.comparison") }),
    h("img", { id: "s2w-comparison", src: result.pictureUrl, alt: t("spectrogramAudio.comparison"),
      style: "display:block;width:100%;max-width:720px;height:auto;border:1px solid #ccc" }),
    h("div", { class: "toolbar" },
      h("button", { class: "primary", type: "button", id: "s2w-save", onclick: saveResult, disabled: !(job.folder ?? state.folder) },
        t(web() ? "web.download" : "spectrogramAudio.save")),
      job.saved ? h("span", { class: "state-succeeded", id: "s2w-saved", text: t("spectrogramAudio.saved", { names: job.saved.saved.join(", ") }) }) : null));
}

// ---------------------------------------------------------------- vocoder and GPU interpreter

async function loadVocoderStatus() {
  s2w.vocoder = { status: "loading" };
  renderVocoder();
  try {
    s2w.vocoder = { status: "ok", value: await state.client.task({ op: "m09_vocoder_status" }, { priority: PRIORITY.poll }) };
  } catch (e) {
    s2w.vocoder = { status: "error", error: e };
  }
  renderVocoder();
}

// The component archive comes from the window's file dialog; the shell
// checks and installs it.
async function installVocoderFromFile() {
  try {
    const grant = await state.client.invoke("m09_vocoder_archive");
    if (!grant) return;
    s2w.vocoder = { status: "installing" };
    renderVocoder();
    const value = await state.client.task({ op: "m09_vocoder_install", grant: grant.id }, { priority: PRIORITY.user });
    s2w.vocoder = { status: "ok", value };
    clearBanner();
  } catch (e) {
    showError(e, { op: "m09_vocoder_install" });
    await loadVocoderStatus();
    return;
  }
  renderVocoder();
}

async function pickInterpreter() {
  try {
    const grant = await state.client.invoke("m09_python");
    if (!grant) return;
    s2w.gpu = { grant: grant.id, name: grant.name, check: null };
    clearBanner();
  } catch (e) {
    showError(e, { op: "m09_python" });
  }
  renderVocoder();
}

async function checkInterpreter() {
  const gpu = s2w.gpu;
  if (!gpu) return;
  gpu.check = { status: "loading" };
  renderVocoder();
  try {
    gpu.check = { status: "ok", value: await state.client.task({ op: "m09_python_check", grant: gpu.grant }, { priority: PRIORITY.user }) };
  } catch (e) {
    gpu.check = { status: "error", text: errorMessage(e) };
  }
  renderVocoder();
}

// A refusal's text in the page's language.
function errorMessage(e) {
  return describeFailure(e, catalogue, state.locale, { op: "m09_python_check" });
}

function vocoderBody() {
  const v = s2w.vocoder;
  const status = !v || v.status === "loading" ? t("spectrogramAudio.vocoder.loading")
    : v.status === "installing" ? t("spectrogramAudio.vocoder.installing")
    : v.status === "ok" ? t(v.value && v.value.ready ? "spectrogramAudio.vocoder.ready" : "spectrogramAudio.vocoder.notInstalled")
      : t("spectrogramAudio.vocoder.unavailable");
  const gpu = s2w.gpu;
  const check = gpu && gpu.check;
  let checkLine = null;
  if (check && check.status === "loading") checkLine = h("span", { class: "muted", text: t("spectrogramAudio.gpu.checking") });
  else if (check && check.status === "ok") {
    checkLine = h("span", { class: "state-succeeded", id: "s2w-gpu-ready", text: t("spectrogramAudio.gpu.ready", { gpu: check.value.gpu_name ?? "" }) });
  } else if (check) checkLine = h("span", { class: "err state-failed", id: "s2w-gpu-refused", text: check.text });
  return [h("p", { class: "muted", id: "s2w-vocoder-status", "data-status": v ? v.status : "", text: status }),
    h("p", { class: "muted", text: t("spectrogramAudio.vocoder.linuxNote") }),
    v && v.status === "ok" && !(v.value && v.value.ready)
      ? h("div", { class: "toolbar" },
        h("button", { class: "secondary", type: "button", id: "s2w-vocoder-install", onclick: installVocoderFromFile,
          disabled: !state.client }, t("spectrogramAudio.vocoder.installFile")))
      : "",
    h("div", { class: "toolbar" },
      h("button", { class: "secondary", type: "button", id: "s2w-gpu-pick", onclick: pickInterpreter, disabled: !state.client },
        t("spectrogramAudio.gpu.pick")),
      gpu ? h("b", { id: "s2w-gpu-name", text: gpu.name }) : h("span", { class: "muted", text: t("spectrogramAudio.gpu.none") }),
      h("button", { class: "secondary", type: "button", id: "s2w-gpu-check", onclick: checkInterpreter,
        disabled: !gpu || (check && check.status === "loading") }, t("spectrogramAudio.gpu.check")),
      checkLine)];
}

function renderVocoder() {
  const holder = $("s2w-vocoder-body");
  if (holder) holder.replaceChildren(...vocoderBody());
}

function renderVocoderPanel() {
  return h("details", { id: "s2w-vocoder" }, h("summary", { text: t("spectrogramAudio.vocoder.title") }),
    h("div", { id: "s2w-vocoder-body" }, vocoderBody()));
}

// ---------------------------------------------------------------- view

export function renderSpectrogramAudio() {
  const root = $("view-spectrogramAudio");
  if (!root) return;
  if (!moduleAvailable("M09")) {
    root.replaceChildren(h("p", { class: "muted", text: t("spectrogramAudio.unavailable") }));
    return;
  }
  const submit = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "s2w-reconstruct", onclick: reconstruct, disabled: true }, t("spectrogramAudio.reconstruct")),
    h("span", { id: "s2w-job" }, jobLine()));
  root.replaceChildren(renderSource(), renderPictures() ?? "", renderCalibration(),
    h("ul", { class: "problems", id: "s2w-problems", hidden: true }), submit, renderResult() ?? "", web() ? "" : renderVocoderPanel());
  // The vocoder component and the GPU interpreter are this computer's: the
  // server's page has neither.
  if (!s2w.vocoder && state.client && !web()) void loadVocoderStatus();
  drawCorners();
  drawStrokes();
  drawWave();
  showProblems();
}


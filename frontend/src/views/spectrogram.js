// The spectrogram under the formant tracks of the result view.

import { PRIORITY, SerialLane } from "../lib/bridge.js";
import { recordingNamed } from "../lib/pairing.js";
import { base64ToBytes } from "../lib/wav.js";
import { decodePreview, greyRgba, placement, visiblePart, PreviewScheduler, problemMessage, sourceProblem, spectrogramWindow,
  topFrequency } from "../lib/spectrogram.js";
import { probe } from "./recordings.js";
import { recordingAudio } from "./research.js";
import { lastMoved, repaint } from "./result.js";
import { $, catalogue, state, t } from "./state.js";

// The spectrogram under the formant tracks: the first channel of the
// result's recording, when the chosen folder holds it, over the visible
// window. One preview is asked for at a time (the desktop has one slot);
// the picture of the last answer stays, placed at its own times, until the
// newest window's arrives.
let previews = null;
export const previewLane = new SerialLane();

export function spectrogramScheduler() {
  if (!previews && state.client) {
    previews = new PreviewScheduler({
      send: (request) => previewLane.run(() => state.client.preview(request)),
      deliver: (request, value) => spectrogramAnswered(request, value, null),
      fail: (request, error) => spectrogramAnswered(request, null, error),
    });
  }
  return previews;
}

// {source, info, topHz, shown, note, windowProblem, failure} of the
// recording named `audioName`; `note` says why none is shown.
export function spectrogramSource(audioName) {
  const source = state.listing ? recordingNamed(state.listing.audio, audioName) : null;
  if (!source) return { source: null, note: { page: "spectrogram.noRecording", values: { name: audioName ?? "" }, quiet: true } };
  const known = state.info.get(source.id);
  const info = known && known.status === "ok" ? known.info : null;
  const problem = sourceProblem(source, info);
  return { source, info, probing: !info && !problem, topHz: topFrequency(info?.sampleRate), shown: null,
    note: problem ? problemMessage(problem) : null, windowProblem: null, failure: null, listening: false };
}

// A WAV over what a preview can read is shown from the shell's listening
// copy (the budgeted preview the page also plays), once the shell has made
// one; without a copy the note stays.
async function listenForSpectrogram(r) {
  const sp = r.spectro;
  if (!sp.source || sp.listening || sourceProblem(sp.source, sp.info) !== "too_large" || !/\.wav$/i.test(sp.source.name)) return;
  let record;
  try {
    record = await recordingAudio(sp.source, PRIORITY.background);
  } catch {
    return;  // no copy either: the note says why
  }
  if (r.spectro !== sp || !record.note) return;
  sp.listening = true;
  sp.note = null;
  sp.probing = false;
  if (record.audio && Number.isFinite(record.audio.rate)) sp.topHz = topFrequency(record.audio.rate);
  repaint(r);
}

// The header facts bound the window asked for (its end, the rate's band).
export async function probeSpectrogramSource(r) {
  const sp = r.spectro;
  if (!sp.probing) return listenForSpectrogram(r);
  const record = await probe(sp.source, PRIORITY.user);
  sp.probing = false;
  if (record.status === "ok") {
    sp.info = record.info;
    sp.topHz = topFrequency(record.info.sampleRate);
    const problem = sourceProblem(sp.source, sp.info);
    if (problem) sp.note = problemMessage(problem);
  }
  // without its header the service's answer says what is wrong with it
  repaint(r);
  return listenForSpectrogram(r);
}

// A picture that arrives while the view moves is decoded once it rests
// (only the newest waits), so that it never costs a frame of the movement.
const PICTURE_REST_MS = 150;
let waitingAnswer = null;
export function spectrogramAnswered(request, value, error) {
  const rest = lastMoved() + PICTURE_REST_MS - performance.now();
  if (rest > 0) {
    const first = waitingAnswer === null;
    waitingAnswer = { request, value, error };
    if (first) setTimeout(answerWhenRested, rest);
    return;
  }
  showAnswer(request, value, error);
}

function answerWhenRested() {
  const rest = lastMoved() + PICTURE_REST_MS - performance.now();
  if (rest > 0) {
    setTimeout(answerWhenRested, rest);
    return;
  }
  const { request, value, error } = waitingAnswer;
  waitingAnswer = null;
  showAnswer(request, value, error);
}

function showAnswer(request, value, error) {
  const r = state.result;
  const sp = r && r.spectro;
  if (!sp || !sp.source || sp.source.id !== request.id) return;
  if (error) {
    sp.failure = problemMessage(error);
  } else {
    const began = performance.now();
    let preview;
    try {
      preview = decodePreview(value, base64ToBytes);
    } catch {
      sp.failure = problemMessage("preview_failed");
      repaint(r);
      return;
    }
    // The picture becomes a bitmap off the page's thread; the chart keeps
    // the older one (and keeps moving) until it is ready.
    const seq = ++pictureSeq;
    const pixels = new ImageData(greyRgba(preview.pixels, preview.width, preview.height), preview.width, preview.height);
    const bitmap = createImageBitmap(pixels);
    performance.measure("zav-spectrogram-decode", { start: began, duration: performance.now() - began });
    bitmap.then((image) => {
      if (seq !== pictureSeq || state.result !== r) {
        image.close();
        return;
      }
      if (sp.shown && sp.shown.image.close) sp.shown.image.close();
      sp.shown = { preview, image, request };
      sp.topHz = preview.frequency_max;
      sp.failure = null;
      repaint(r);
    }, () => {
      sp.failure = problemMessage("preview_failed");
      repaint(r);
    });
    return;
  }
  repaint(r);
}

let pictureSeq = 0;

// Draws only the part of the picture inside the panel: zoomed far into an
// older, wider picture, scaling the whole of it would cost far more than
// the few columns that show.
export function paintSpectrogram(ctx, rect, sp, start, end) {
  if (!sp.shown) return;
  const at = placement(sp.shown.preview, { start, end, left: rect.left, width: rect.width, top: rect.top, height: rect.height, topHz: sp.topHz });
  const part = visiblePart(at, rect, sp.shown.image.width, sp.shown.image.height);
  if (!part) return;
  ctx.imageSmoothingEnabled = true;
  ctx.drawImage(sp.shown.image, part.sx, part.sy, part.sw, part.sh, part.dx, part.dy, part.dw, part.dh);
}

export function requestSpectrogram(r, start, end, plotWidth, dpr) {
  const scheduler = spectrogramScheduler();
  const sp = r.spectro;
  if (!scheduler) return;
  if (!sp || !sp.source || sp.note || sp.probing) {
    scheduler.want(null);
    return;
  }
  const win = spectrogramWindow({ source: sp.source, info: sp.info, start, end, pixelWidth: plotWidth * dpr, channel: 0,
    listening: sp.listening });
  sp.windowProblem = win.problem ? problemMessage(win.problem) : null;
  scheduler.want(win.request ?? null);
}

export function spectrogramStatus(r) {
  const el = $("spectrogram-status");
  if (!el) return;
  const sp = r.spectro;
  const message = sp ? sp.note ?? sp.windowProblem ?? sp.failure : null;
  let text = "";
  if (message) text = message.catalogue ? catalogue.text(message.catalogue, message.values ?? {}, state.locale) : t(message.page, message.values ?? {});
  else if (sp && sp.source && !sp.shown && (sp.probing || (previews && (previews.busy || previews.wanted)))) text = t("spectrogram.loading");
  el.textContent = text;
  el.className = message && !message.quiet ? "spectrogram-status bad" : "spectrogram-status muted";
}

// Forgets the pictures of the previous result.
export function resetPreviews() {
  if (previews) previews.reset();
}

// Asks for no picture (the chart shows none).
export function cancelPreview() {
  if (previews) previews.want(null);
}

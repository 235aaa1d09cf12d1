// The spectrogram-to-audio module's page logic, free of the document: the
// calibration form and its checks, the job configuration built from it, the
// four corners a user marks on a picture, the painted strokes and their
// budget, the built-in prediction applied to the form, and the texts of the
// service's refusal codes. The limits are the service's own (the job configuration's
// wire model); the page checks them first so that a wrong field is named
// before anything is sent.

export const RESULT_AUDIO = "reconstructed.wav";
export const RESULT_PICTURE = "reconstructed.png";
export const RESULT_CALIBRATED = "calibrated.png";
export const RESULT_METADATA = "reconstruction.zav.json";

export const MAX_RANGE_S = 30;
export const MAX_WINDOW_MS = 160;
export const TARGET_RATES = [0, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000];
// A marked region smaller than this fraction of the picture is refused.
export const MIN_REGION_AREA = 1e-4;
export const CORNER_ORDER = ["topLeft", "topRight", "bottomRight", "bottomLeft"];
// The painted strokes' budget (the job's own), and one stroke's brush.
export const MAX_STROKES = 256;
export const MAX_STROKE_POINTS = 8192;
export const MAX_POINTS_PER_STROKE = 4096;
export const BRUSH_SIZES = [1, 200];
// Gray levels the brush paints: black adds energy, white removes it.
export const BRUSH_ADD = 0;
export const BRUSH_REMOVE = 255;

// The form as the page keeps it: text in number fields, choices as given.
export function defaultSpectrogramAudioForm() {
  return {
    reconstruction_profile: "calibrated",
    time_start: "0",
    time_end: "1",
    freq_start: "0",
    freq_end: "11025",
    frequency_axis: "linear",
    min_db: "-30",
    max_db: "0",
    win_length_ms: "10",
    n_iter: "32",
    target_sr: "44100",
    seed: "0",
    invert_image: false,
  };
}

// Each number field: [lowest, highest, whole, lowest excluded, highest excluded].
const NUMBER_FIELDS = {
  time_start: [0, 86400, false, false, false],
  time_end: [0, 86430, false, true, false],
  freq_start: [0, 48000, false, false, true],
  freq_end: [1, 48000, false, false, false],
  min_db: [-160, 20, false, false, false],
  max_db: [-160, 20, false, false, false],
  win_length_ms: [0, MAX_WINDOW_MS, false, true, false],
  n_iter: [1, 256, true, false, false],
  seed: [0, 4294967295, true, false, false],
};

function numberOf(text) {
  const s = String(text ?? "").trim();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return null;
  const v = Number(s);
  return Number.isFinite(v) ? v : null;
}

// The form's problems, each {field, key, values}: the key a page text
// (spectrogramAudio.problem.*). An empty list means the form can be sent.
export function spectrogramAudioProblems(form) {
  const problems = [];
  const values = {};
  for (const [field, [lo, hi, whole, openLo, openHi]] of Object.entries(NUMBER_FIELDS)) {
    const v = numberOf(form[field]);
    const bad = v === null || (whole && !Number.isInteger(v)) || (openLo ? v <= lo : v < lo) || (openHi ? v >= hi : v > hi);
    if (bad) problems.push({ field, key: whole ? "spectrogramAudio.problem.whole" : "spectrogramAudio.problem.number", values: { lo, hi } });
    else values[field] = v;
  }
  if (!TARGET_RATES.includes(Number(form.target_sr))) problems.push({ field: "target_sr", key: "spectrogramAudio.problem.rate", values: {} });
  const has = (...names) => names.every((n) => n in values);
  if (has("time_start", "time_end") && (values.time_end <= values.time_start || values.time_end - values.time_start > MAX_RANGE_S)) {
    problems.push({ field: "time_end", key: "spectrogramAudio.problem.timeRange", values: { max: MAX_RANGE_S } });
  }
  if (has("freq_start", "freq_end") && values.freq_end <= values.freq_start) {
    problems.push({ field: "freq_end", key: "spectrogramAudio.problem.freqRange", values: {} });
  }
  if (form.frequency_axis === "log" && has("freq_start") && values.freq_start <= 0) {
    problems.push({ field: "freq_start", key: "spectrogramAudio.problem.logStart", values: {} });
  }
  if (has("min_db", "max_db") && values.max_db <= values.min_db) {
    problems.push({ field: "max_db", key: "spectrogramAudio.problem.dbRange", values: {} });
  }
  return problems;
}

// The spectrogram a recording is drawn on in the audio-draw mode: its FFT
// size and the dB range its gray levels span (the job's defaults).
export const AUDIO_FFT = 1024;
export const AUDIO_DYNAMIC_RANGE = 60;

// The job configuration of a valid form, with the marked corners (or none:
// the whole picture) and the strokes painted on the straightened picture
// (which make it an "image_draw" job). With `audio` the source is a
// recording whose own spectrogram the strokes edit ("audio_draw"): its
// phase is kept, so no corners, inversion, logarithmic axis or vocoder.
export function spectrogramAudioConfig(form, corners = null, strokes = [], audio = false) {
  const painted = Array.isArray(strokes) ? strokes.filter((s) => s.points.length && s.opacity > 0) : [];
  const config = {
    mode: audio ? "audio_draw" : painted.length ? "image_draw" : "image",
    algorithm: "griffin_lim",
    vocoder: "none",
    reconstruction_profile: form.reconstruction_profile === "legacy" ? "legacy" : "calibrated",
    frequency_axis: form.frequency_axis === "log" ? "log" : "linear",
    invert_image: !!form.invert_image,
    target_sr: Number(form.target_sr),
  };
  for (const field of Object.keys(NUMBER_FIELDS)) config[field] = numberOf(form[field]);
  if (audio) {
    config.frequency_axis = "linear";
    config.invert_image = false;
    config.channel = 0;
    config.audio_fft = AUDIO_FFT;
    config.dynamic_range = AUDIO_DYNAMIC_RANGE;
    config.strokes = [];
  } else if (corners && corners.length === 4) config.corners = corners.map((p) => ({ x: p.x, y: p.y }));
  if (painted.length) {
    config.strokes = painted.map((s) => ({
      color: s.color === BRUSH_REMOVE ? BRUSH_REMOVE : BRUSH_ADD,
      size: s.size,
      size_unit: "px",
      canvas_width: s.canvasWidth,
      canvas_height: s.canvasHeight,
      opacity: s.opacity,
      points: s.points.map((p) => ({ x: p.x, y: p.y })),
    }));
  }
  return config;
}

// Whether one more point (a new stroke when `newStroke`) still fits the
// budget: null, or the page text's key saying why not.
export function strokeRoom(strokes, newStroke) {
  const points = strokes.reduce((n, s) => n + s.points.length, 0);
  if (newStroke && strokes.length >= MAX_STROKES) return "spectrogramAudio.paint.tooManyStrokes";
  if (points >= MAX_STROKE_POINTS) return "spectrogramAudio.paint.tooManyPoints";
  if (!newStroke && strokes.length && strokes[strokes.length - 1].points.length >= MAX_POINTS_PER_STROKE) {
    return "spectrogramAudio.paint.strokeTooLong";
  }
  return null;
}

// A point of the pointer at (x, y) CSS pixels on a canvas shown at
// (width, height), as fractions of the canvas, clamped to it.
export const strokePoint = cornerAt;

// The form with the built-in prediction applied: its window and its dB
// range (the service's record: win_length_ms, min_db, max_db).
export function applyPrediction(form, prediction) {
  const out = { ...form };
  for (const field of ["win_length_ms", "min_db", "max_db"]) {
    const v = prediction && prediction[field];
    if (typeof v === "number" && Number.isFinite(v)) out[field] = String(v);
  }
  return out;
}

// What is wrong with the marked corners (top left, top right, bottom right,
// bottom left, as fractions of the picture with y downwards), as an
// errors.reconstruction.* key, or null when they enclose a usable region.
export function cornersProblem(corners) {
  if (!Array.isArray(corners) || corners.length !== 4) return "errors.reconstruction.selectFourCorners";
  for (const p of corners) {
    if (!p || !Number.isFinite(p.x) || !Number.isFinite(p.y) || p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1) {
      return "errors.reconstruction.crossedCorners";
    }
  }
  // In the picture's frame (y down) the order is clockwise on the screen:
  // every turn has a positive cross product, which also rules out crossing.
  let area = 0;
  for (let i = 0; i < 4; i++) {
    const a = corners[i], b = corners[(i + 1) % 4], c = corners[(i + 2) % 4];
    const turn = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    if (!(turn > 0)) return "errors.reconstruction.crossedCorners";
    area += a.x * b.y - b.x * a.y;
  }
  return area / 2 < MIN_REGION_AREA ? "errors.reconstruction.regionTooSmall" : null;
}

// The most pixels the straightened region (or the whole picture, without
// corners) may have; the service refuses more.
export const MAX_REGION_PIXELS = 1000000;
// The most pixels of a picture the service decodes at all.
export const MAX_SOURCE_PIXELS = 25000000;

// The straightened region the service would cut for these corners from a
// picture of width by height pixels: each side as long as the longer of its
// two opposite edges, truncated; without corners, the whole picture.
export function regionSize(corners, width, height) {
  if (!corners || corners.length !== 4) return { width, height, pixels: width * height };
  const px = corners.map((p) => [Math.fround(p.x * (width - 1)), Math.fround(p.y * (height - 1))]);
  const edge = (a, b) => Math.trunc(Math.hypot(px[b][0] - px[a][0], px[b][1] - px[a][1]));
  const w = Math.max(edge(0, 1), edge(3, 2));
  const h = Math.max(edge(0, 3), edge(1, 2));
  return { width: w, height: h, pixels: w * h };
}

// When the region is above the bound: its size and the whole percentage
// the picture would have to be scaled down to for the same region to fit;
// else null.
export function regionTooLarge(corners, width, height) {
  if (!(width > 0 && height > 0)) return null;
  const size = regionSize(corners, width, height);
  if (size.pixels <= MAX_REGION_PIXELS) return null;
  return { ...size, percent: Math.floor(100 * Math.sqrt(MAX_REGION_PIXELS / size.pixels)) };
}

// ---------------------------------------------------------------- plot frame

// Pictures saved from analysis programs (a Praat picture, a plotted figure)
// hold the spectrogram inside a drawn frame, with paper-coloured margins
// around it that carry the axes' numbers and titles. Straightened whole,
// the margins become sound: paper white is the picture's quietest level
// (min_db), not silence, so a margin row is a steady band across the whole
// reconstruction and the labels are loud bursts. The frame's inside is the
// plot area the user calibrates, so it is what the four corners should mark.
//
// `plotFrame` finds an axis-aligned frame of ink lines (dark on light, or
// light on dark) whose outside is paper with sparse marks, and returns its
// inside as whole pixel bounds {left, top, right, bottom} (inclusive; the
// frame's own lines left out), or null when the picture has no such frame
// (a photograph, a screen capture, a spectrogram that fills its picture).
// `gray` holds width · height levels, row by row from the top.
export const FRAME_INK_CONTRAST = 96; // an ink pixel differs from the paper by at least this
export const FRAME_PAPER_TOLERANCE = 24; // a paper pixel differs from it by at most this
export const FRAME_MAX_LINE = 8; // thickest frame line, in pixels
export const FRAME_MIN_SHARE = 0.1; // smallest inside, as a share of the picture

export function plotFrame(gray, width, height) {
  if (!(width >= 8 && height >= 8) || !gray || gray.length < width * height) return null;
  const at = (x, y) => gray[y * width + x];
  // The paper is the level of the picture's outermost rows and columns,
  // which must be nearly uniform (a margin).
  const border = [];
  for (let x = 0; x < width; x++) border.push(at(x, 0), at(x, height - 1));
  for (let y = 1; y < height - 1; y++) border.push(at(0, y), at(width - 1, y));
  const sorted = Uint8Array.from(border).sort();
  const paper = sorted[sorted.length >> 1];
  const isPaper = (v) => Math.abs(v - paper) <= FRAME_PAPER_TOLERANCE;
  if (border.filter(isPaper).length < 0.9 * border.length) return null;
  const ink = (v) => Math.abs(v - paper) >= FRAME_INK_CONTRAST;

  // The longest ink run of a row (columns x0..x1) or a column (rows y0..y1).
  const longest = (get, from, to) => {
    let best = 0, run = 0;
    for (let i = from; i <= to; i++) {
      run = ink(get(i)) ? run + 1 : 0;
      if (run > best) best = run;
    }
    return best;
  };
  const rowRun = (y, x0, x1) => longest((x) => at(x, y), x0, x1);
  const colRun = (x, y0, y1) => longest((y) => at(x, y), y0, y1);

  // The outer horizontal lines: the first and last rows with a long run.
  const wide = Math.ceil(0.3 * width);
  let top = 0;
  while (top < height && rowRun(top, 0, width - 1) < wide) top++;
  let bottom = height - 1;
  while (bottom > top && rowRun(bottom, 0, width - 1) < wide) bottom--;
  if (bottom - top < 4) return null;
  // The vertical lines between them: columns inked over nearly all of it.
  const tall = 0.9 * (bottom - top + 1);
  let left = 0;
  while (left < width && colRun(left, top, bottom) < tall) left++;
  let right = width - 1;
  while (right > left && colRun(right, top, bottom) < tall) right--;
  if (right - left < 4) return null;
  // The horizontal lines must run from the left line to the right one.
  const across = 0.9 * (right - left + 1);
  if (rowRun(top, left, right) < across || rowRun(bottom, left, right) < across) return null;

  // Each line's thickness: the neighbouring rows or columns inked as fully.
  // Dark content along one side can look like a thicker line there; such a
  // side takes the pen of the thinnest line instead.
  const thickness = (inked, from, step) => {
    let n = 0;
    while (n <= FRAME_MAX_LINE && inked(from + n * step)) n++;
    return n;
  };
  const sides = [thickness((y) => rowRun(y, left, right) >= across, top, 1),
    thickness((y) => rowRun(y, left, right) >= across, bottom, -1),
    thickness((x) => colRun(x, top, bottom) >= tall, left, 1),
    thickness((x) => colRun(x, top, bottom) >= tall, right, -1)];
  const pen = Math.min(...sides);
  if (pen > FRAME_MAX_LINE) return null; // a filled block, not a frame of lines
  const [t, b, l, r] = sides.map((n) => (n > FRAME_MAX_LINE ? pen : n));
  const inside = { left: left + l, top: top + t, right: right - r, bottom: bottom - b };
  if (inside.right - inside.left < 2 || inside.bottom - inside.top < 2) return null;
  if ((inside.right - inside.left + 1) * (inside.bottom - inside.top + 1) < FRAME_MIN_SHARE * width * height) return null;

  // Outside the frame: paper, with only sparse marks (ticks, numbers, titles).
  let outside = 0, marks = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (y >= top && y <= bottom && x >= left && x <= right) continue;
      outside++;
      if (!isPaper(at(x, y))) marks++;
    }
  }
  if (outside && marks > 0.1 * outside) return null;
  return inside;
}

// The four corners (top left, top right, bottom right, bottom left, as
// fractions of a picture of width by height pixels) that mark the pixel
// bounds {left, top, right, bottom}: straightened, they give that region.
export function boundsCorners(bounds, width, height) {
  const fx = (x) => x / (width - 1), fy = (y) => y / (height - 1);
  return [{ x: fx(bounds.left), y: fy(bounds.top) }, { x: fx(bounds.right), y: fy(bounds.top) },
    { x: fx(bounds.right), y: fy(bounds.bottom) }, { x: fx(bounds.left), y: fy(bounds.bottom) }];
}

// Grey levels of RGBA pixels (a canvas's image data) with the weights the
// service decodes colour pictures with.
export function rgbaGray(rgba, width, height) {
  const gray = new Uint8Array(width * height);
  for (let p = 0; p < width * height; p++) {
    const s = 4 * p;
    gray[p] = Math.round(0.299 * rgba[s] + 0.587 * rgba[s + 1] + 0.114 * rgba[s + 2]);
  }
  return gray;
}

// A click on the picture shown at (width, height) CSS pixels, as a corner
// in fractions, clamped to the picture.
export function cornerAt(x, y, width, height) {
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return { x: clamp(x / Math.max(1, width)), y: clamp(y / Math.max(1, height)) };
}

const ERROR_KEYS = {
  invalid_spectrogram_audio: "errors.reconstruction.invalidAudio",
  invalid_image_corners: "errors.reconstruction.invalidCorners",
  spectrogram_budget: "errors.reconstruction.inputBudget",
  input_budget_exceeded: "errors.reconstruction.inputBudget",
  preview_busy: "errors.reconstruction.previewBusy",
  preview_timeout: "errors.reconstruction.previewTimeout",
  input_unavailable: "errors.reconstruction.inputUnavailable",
  m09_parameter_model_invalid: "errors.reconstruction.predictionUnavailable",
  m09_prediction_out_of_range: "errors.reconstruction.predictionOutOfRange",
};

// The catalogue key for a failed job's error code.
export function reconstructionErrorKey(code) {
  return ERROR_KEYS[code] ?? "errors.reconstruction.invalidInput";
}

// The facts of a finished reconstruction from its metadata file.
export function reconstructionFacts(meta) {
  const rate = Number(meta && meta.sample_rate);
  const samples = Number(meta && meta.samples);
  if (!Number.isInteger(rate) || rate <= 0 || !Number.isInteger(samples) || samples < 0) {
    throw new TypeError("reconstruction metadata without its rate and length");
  }
  return { rate, samples, seconds: samples / rate, seed: meta.seed ?? null };
}

// Pitch manipulation's page logic (module M08): the F0 curve drawn by
// control points, the number of outputs of a continuum counted as the
// service counts them, typed frequency lists, and the job configurations
// of a preview, a segment edit, a whole-file transform and a continuum.

export const MAX_OUTPUTS = 256;
export const MIN_POINTS = 2;
export const MAX_POINTS = 64;
export const PREVIEW_NAME = "m08-preview.wav";
export const METADATA_NAME = "m08.zav.json";
export const POINT_MODES = ["full", "order", "reverse", "constant"];
// Semitones are shown relative to this frequency.
export const SEMITONE_REFERENCE_HZ = 100;

export const toSemitones = (hz) => 12 * Math.log2(hz / SEMITONE_REFERENCE_HZ);
export const fromSemitones = (st) => SEMITONE_REFERENCE_HZ * 2 ** (st / 12);

// The F0 of `times` inside [start, end] drawn through `points` ({time, hz},
// in any order): voiced frames (f0 > 0) of the range follow the straight
// lines between the points, held flat before the first and after the last;
// unvoiced frames and frames outside the range keep their value. With no
// point the curve is the original.
export function curveFromPoints(times, f0, start, end, points) {
  const sorted = [...points].filter((p) => Number.isFinite(p.time) && Number.isFinite(p.hz) && p.hz > 0)
    .sort((a, b) => a.time - b.time);
  const out = Array.from(f0);
  if (!sorted.length) return out;
  for (let i = 0; i < times.length; i++) {
    const t = times[i];
    if (!(f0[i] > 0) || t < start || t > end) continue;
    if (t <= sorted[0].time) { out[i] = sorted[0].hz; continue; }
    const last = sorted[sorted.length - 1];
    if (t >= last.time) { out[i] = last.hz; continue; }
    let k = 1;
    while (sorted[k].time < t) k++;
    const a = sorted[k - 1], b = sorted[k];
    out[i] = a.hz + (b.hz - a.hz) * (t - a.time) / (b.time - a.time);
  }
  return out;
}

// A typed list of candidate frequencies: numbers separated by blanks,
// commas or semicolons (ASCII or full-width). null when any word is no
// positive finite number or the list is empty.
export function parseFreqs(text) {
  const words = String(text).split(/[\s,;，；、]+/u).filter(Boolean);
  if (!words.length) return null;
  const values = words.map(Number);
  return values.every((v) => Number.isFinite(v) && v > 0) ? values : null;
}

// The outputs a continuum's points give, as the service counts them: the
// common length of the "order"/"reverse" lists (1 without any), times the
// length of every "full" list; "constant" points add nothing. Answers
// {count, problem}: problem "points" (fewer than 2 or more than 64),
// "times" (times not strictly increasing, or, with a `range` [start, end],
// outside it), "values" (a list empty or unreadable), "diagonal"
// (order/reverse lists of different lengths), "budget" (more than 256
// outputs; count then is the number reached, capped just past the budget)
// or null.
export function countOutputs(points, max = MAX_OUTPUTS, range = null) {
  if (points.length < MIN_POINTS || points.length > MAX_POINTS) return { count: 0, problem: "points" };
  for (let i = 0; i < points.length; i++) {
    const time = points[i].time;
    if (!Number.isFinite(time) || (i > 0 && !(time > points[i - 1].time))) return { count: 0, problem: "times" };
    if (range && (time < range[0] || time > range[1])) return { count: 0, problem: "times" };
  }
  let diagonal = null;
  for (const p of points) {
    if (!Array.isArray(p.freqs) || !p.freqs.length) return { count: 0, problem: "values" };
    if (p.mode === "order" || p.mode === "reverse") {
      if (diagonal === null) diagonal = p.freqs.length;
      else if (p.freqs.length !== diagonal) return { count: 0, problem: "diagonal" };
    }
  }
  let count = diagonal ?? 1;
  for (const p of points) {
    if (count > max) break;
    if (p.mode === "full") count *= p.freqs.length;
  }
  return count > max ? { count: Math.min(count, max + 1), problem: "budget" } : { count, problem: null };
}

// The service's configuration of each action.
export function previewConfig() {
  return { action: "preview" };
}

export function synthesizeConfig(start, end, curve, speed) {
  return { action: "synthesize", start, end, modified_f0: Array.from(curve), speed };
}

export function transformConfig(speed, ratio, shiftHz) {
  return { action: "transform", speed, pitch_ratio: ratio, pitch_hz: shiftHz };
}

// Why a whole-file transform is not sent, or null: speed 1, ratio 1 and no
// shift change nothing, and the service would file the unchanged sound
// under the recording's own name.
export function transformProblem(speed, ratio, shiftHz) {
  return speed === 1 && ratio === 1 && shiftHz === 0 ? "identity" : null;
}

// What the page says while the F0 track is computed: the job's state and,
// once it runs, how far it is (the service's progress, 0 to 1).
export function trackingStatus(view) {
  if (!view || view.state === "queued") return { key: "m08.trackingQueued", values: {} };
  const progress = Number(view.progress);
  if (!(progress > 0)) return { key: "m08.tracking", values: {} };
  return { key: "m08.trackingProgress", values: { percent: Math.min(99, Math.floor(progress * 100)) } };
}

export function linearConfig(start, end, points) {
  return { action: "linear", start, end,
    points: [...points].sort((a, b) => a.time - b.time).map((p) => ({ time: p.time, freqs: p.freqs, mode: p.mode })) };
}

// The WAV results of a job's manifest with their display names (an alias
// when the result was renamed), removed results left out, in the order of
// the number that ends each stored name (a continuum's output order).
export function resultRows(manifest) {
  if (!manifest || !Array.isArray(manifest.files)) return [];
  const deleted = new Set(Array.isArray(manifest.deleted) ? manifest.deleted : []);
  const aliases = manifest.aliases && typeof manifest.aliases === "object" ? manifest.aliases : {};
  return manifest.files.filter((f) => typeof f.name === "string" && f.name.toLowerCase().endsWith(".wav") && !deleted.has(f.id))
    .map((f) => ({ id: f.id, name: typeof aliases[f.id] === "string" ? aliases[f.id] : f.name, file: f.name }))
    .sort((a, b) => outputNumber(a.file) - outputNumber(b.file) || (a.file < b.file ? -1 : a.file > b.file ? 1 : 0));
}

function outputNumber(name) {
  const found = /_(\d+)\.wav$/iu.exec(name);
  return found ? Number(found[1]) : 0;
}

// The largest typed F0 sequence the page reads, in characters and values.
export const MAX_SEQUENCE_CHARS = 1_000_000;
export const MAX_SEQUENCE_VALUES = 10_000;

// The values of a typed F0 sequence, read as the service reads one: commas
// and semicolons (ASCII or full-width) count as blanks; per line, one token
// is that value, two tokens are a time and a value (the second is taken),
// three or more are all values. Answers {values} or {problem}: "size" (too
// long), "values" (a word that is no finite number, or no value at all).
export function parseSequence(text) {
  if (text.length > MAX_SEQUENCE_CHARS) return { problem: "size" };
  const values = [];
  for (const line of text.split(/\r\n|\r|\n/u)) {
    const tokens = line.split(/[\s,;，；]+/u).filter(Boolean);
    const numbers = tokens.map((token) => (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/u.test(token) ? Number(token) : NaN));
    if (numbers.some((v) => !Number.isFinite(v))) return { problem: "values" };
    if (numbers.length === 2) values.push(numbers[1]);
    else values.push(...numbers);
    if (values.length > MAX_SEQUENCE_VALUES) return { problem: "size" };
  }
  return values.length ? { values } : { problem: "values" };
}

// Control points that make the voiced stretch of [start, end] follow a
// typed sequence: its values spread evenly from the stretch's first voiced
// frame to its last (one value: held over the whole stretch). Answers
// {points} or {problem}: "unvoiced" (no voiced frame in the range),
// "discontinuous" (an unvoiced frame between voiced ones), "positive" (a
// value that is no positive frequency).
export function sequencePoints(times, f0, start, end, values) {
  if (!values.every((v) => v > 0)) return { problem: "positive" };
  const voiced = [];
  for (let i = 0; i < times.length; i++) if (times[i] >= start && times[i] <= end && f0[i] > 0) voiced.push(i);
  if (!voiced.length) return { problem: "unvoiced" };
  for (let i = voiced[0]; i <= voiced[voiced.length - 1]; i++) if (!(f0[i] > 0)) return { problem: "discontinuous" };
  const first = times[voiced[0]], last = times[voiced[voiced.length - 1]];
  if (values.length === 1) return { points: [{ time: first, hz: values[0] }, { time: last, hz: values[0] }] };
  return { points: values.map((hz, k) => ({ time: first + ((last - first) * k) / (values.length - 1), hz })) };
}

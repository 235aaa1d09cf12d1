// The studio's editing logic without the page: drawn control curves, the
// source perturbation and offsets as the worker takes them, presets and
// their library, and the keyframe list's edits with their undo history.
// Every check of a value stays with the worker; these functions only shape
// what the user did into requests and answers into state.

// Curves are drawn on a fixed grid of knots over normalised time; 51 knots
// keep a hand-drawn contour well under the worker's 201-point limit.
export const CURVE_KNOTS = 51;
export const CURVE_RANGES = { pitch: [60, 350], pressure: [0, 1600] };

export function flatCurve(value, knots = CURVE_KNOTS) {
  return Array.from({ length: knots }, (_, i) => [i / (knots - 1), value]);
}

function clamp(x, lo, hi) {
  return Math.min(hi, Math.max(lo, x));
}

// A stroke segment from `from` to `to` ([x, value], x in 0–1) laid onto the
// curve: every knot between the two x positions takes the straight line
// between them; knots outside keep their values. The result is a new curve.
export function paintCurve(curve, from, to, range) {
  const [lo, hi] = range;
  const knots = curve.length;
  let [xa, va] = from;
  let [xb, vb] = to;
  if (xb < xa) [xa, va, xb, vb] = [xb, vb, xa, va];
  xa = clamp(xa, 0, 1);
  xb = clamp(xb, 0, 1);
  const out = curve.map(([x, v]) => [x, v]);
  const first = Math.round(xa * (knots - 1));
  const last = Math.round(xb * (knots - 1));
  for (let i = first; i <= last; i += 1) {
    const x = i / (knots - 1);
    const t = xb > xa ? clamp((x - xa) / (xb - xa), 0, 1) : 0;
    out[i] = [x, Math.round(clamp(va + (vb - va) * t, lo, hi) * 10) / 10];
  }
  return out;
}

// The piecewise-linear value of a curve at normalised time x.
export function curveValueAt(curve, x) {
  if (!curve.length) return null;
  if (x <= curve[0][0]) return curve[0][1];
  for (let i = 1; i < curve.length; i += 1) {
    const [x0, v0] = curve[i - 1];
    const [x1, v1] = curve[i];
    if (x <= x1) return v0 + ((v1 - v0) * (x - x0)) / (x1 - x0 || 1);
  }
  return curve[curve.length - 1][1];
}

// Canvas pixels ↔ curve points (the top edge is the range's maximum).
export function pointFromCanvas(px, py, width, height, range, pad = 4) {
  const [lo, hi] = range;
  const x = clamp((px - pad) / (width - 2 * pad), 0, 1);
  const v = lo + (1 - clamp((py - pad) / (height - 2 * pad), 0, 1)) * (hi - lo);
  return [x, v];
}

export function pointToCanvas([x, v], width, height, range, pad = 4) {
  const [lo, hi] = range;
  return [pad + x * (width - 2 * pad), pad + (1 - (v - lo) / (hi - lo)) * (height - 2 * pad)];
}

// A typed number field as the worker should see it: empty leaves the key
// out (the worker's default applies), a number goes as a number, anything
// else as the text typed, for the worker to refuse with its own words.
export function fieldValue(text) {
  const s = String(text ?? "").trim();
  if (s === "") return undefined;
  const n = Number(s);
  return Number.isFinite(n) ? n : s;
}

// The body of `source/perturbation`: null switches the perturbation off.
export function perturbationBody(enabled, fields) {
  if (!enabled) return { perturbation: null };
  const perturbation = {};
  for (const key of ["jitter", "shimmer", "seed"]) {
    const v = fieldValue(fields[key]);
    if (v !== undefined) perturbation[key] = v;
  }
  return { perturbation };
}

const ZERO4 = [0, 0, 0, 0];

function isZero(list) {
  return !list || list.every((x) => x === 0);
}

// The articulation beside the tract vector that the studio edits: lip width,
// larynx height, tongue and lip offsets, and the source (null: the voiced
// preset).
export function neutralPose() {
  return { lip_width: 1, larynx_height: 0, tongue_shape: [...ZERO4], lip_shape: [...ZERO4], source: null };
}

// The body of a `pose` request for the studio's current state.
export function poseBody(v) {
  const body = { params: v.params, revision: v.revision, f0: v.f0, lip_width: v.pose.lip_width,
    larynx_height: v.pose.larynx_height, tongue_shape: v.pose.tongue_shape, lip_shape: v.pose.lip_shape };
  if (v.pose.source) body.source = v.pose.source;
  // The nasal port opens only as far as the vowel stays (the engine's limit).
  if (v.keepVowel) body.keep_vowel = true;
  return body;
}

// A configuration keyframe (or stored preset) of the current state; the
// offsets and source only when they differ from their neutral values, so
// a plain configuration stays a plain keyframe.
export function frameFromState(v, extra = {}) {
  const frame = { params: [...v.params], duration: 0.2, f0: v.f0, lip_width: v.pose.lip_width, name: "" };
  if (v.pose.larynx_height) frame.larynx_height = v.pose.larynx_height;
  if (!isZero(v.pose.tongue_shape)) frame.tongue_shape = [...v.pose.tongue_shape];
  if (!isZero(v.pose.lip_shape)) frame.lip_shape = [...v.pose.lip_shape];
  if (v.pose.source) frame.source = { ...v.pose.source };
  return { ...frame, ...extra };
}

// A preset or keyframe taken into the studio's state: the tract vector and
// everything beside it that the record carries (absent fields go neutral).
export function applyRecord(v, record) {
  v.params = [...record.params];
  if (typeof record.f0 === "number") v.f0 = record.f0;
  v.pose = {
    lip_width: record.lip_width ?? 1,
    larynx_height: record.larynx_height ?? 0,
    tongue_shape: record.tongue_shape ? [...record.tongue_shape] : [...ZERO4],
    lip_shape: record.lip_shape ? [...record.lip_shape] : [...ZERO4],
    source: record.source ? { ...record.source } : null,
  };
  return v;
}

// 32 lower-case hexadecimal digits, the form of the library's identifiers.
export function newId() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function activeSet(library) {
  return (library && library.sets.find((s) => s.id === library.active)) || null;
}

// The stored preset list with one preset added, renamed, replaced or removed.
export function withPreset(presets, preset) {
  return [...presets, preset];
}

export function renamedPreset(presets, id, name) {
  return presets.map((p) => (p.id === id ? { ...p, name } : p));
}

export function withoutPreset(presets, id) {
  return presets.filter((p) => p.id !== id);
}

export function toggledFavorite(favorites, id) {
  return favorites.includes(id) ? favorites.filter((f) => f !== id) : [...favorites, id];
}

// The body of `library/import` for an opened pack.
export function importBody(document, { target, conflict, name, recompute }) {
  const body = { document, target, conflict, recompute: recompute === true };
  if (target === "new" && String(name ?? "").trim()) body.name = String(name).trim();
  return body;
}

// The body of `preset-pack/save`: the set's presets under the set's name.
export function packBody(set) {
  return { title: set.name, presets: set.presets.map(({ id, ...rest }) => rest) };
}

// ---------------------------------------------------------------- keyframes

export function movedFrame(frames, index, delta) {
  const to = index + delta;
  if (index < 0 || index >= frames.length || to < 0 || to >= frames.length) return frames;
  const out = [...frames];
  const [moved] = out.splice(index, 1);
  out.splice(to, 0, moved);
  return out;
}

export function insertedFrame(frames, at, frame) {
  const out = [...frames];
  out.splice(Math.max(0, Math.min(at, frames.length)), 0, frame);
  return out;
}

export function aspirationFrame(duration = 0.05) {
  return { aspiration: true, duration, name: "ʰ" };
}

// The sequence as the page edits it: keyframes, the two drawn curves.
// Each edit records the sequence it replaced, so undo walks back through
// them; a new edit after an undo drops the undone future.
export class SequenceHistory {
  constructor(limit = 100) {
    this.limit = limit;
    this.past = [];
    this.future = [];
  }

  record(sequence) {
    this.past.push(structuredClone(sequence));
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }

  undo(current) {
    if (!this.past.length) return null;
    this.future.push(structuredClone(current));
    return this.past.pop();
  }

  redo(current) {
    if (!this.future.length) return null;
    this.past.push(structuredClone(current));
    return this.future.pop();
  }

  clear() {
    this.past = [];
    this.future = [];
  }
}

// Boundaries of the keyframes in normalised time, for drawing them under
// the curves.
export function frameBoundaries(frames) {
  const total = frames.reduce((s, f) => s + (f.duration ?? 0.2), 0);
  if (!total) return [];
  const out = [];
  let at = 0;
  for (const f of frames.slice(0, -1)) {
    at += f.duration ?? 0.2;
    out.push(at / total);
  }
  return out;
}

// The fine F0 editor of the expanded pitch view: the curve at the finest
// resolution the runtime takes (201 knots), edited knot by knot from the
// keyboard or by pointer strokes, except inside silent keyframes, where
// there is no voice whose F0 could be set.

import { curveValueAt, paintCurve } from "./vocal_edit.js";

export const FINE_KNOTS = 201;

// The curve on `knots` evenly spaced knots, read off the given one (an
// empty curve: flat at `value`).
export function resampledCurve(curve, knots, value) {
  return Array.from({ length: knots }, (_, i) => {
    const x = i / (knots - 1);
    const v = curve.length ? curveValueAt(curve, x) : value;
    return [x, Math.round(v * 10) / 10];
  });
}

// The keyframe sounding at normalised time x (the last one at x = 1); -1
// for an empty sequence.
export function frameAt(frames, x) {
  const total = frames.reduce((s, f) => s + (f.duration ?? 0.2), 0);
  if (!frames.length || !(total > 0)) return -1;
  let end = 0;
  for (let i = 0; i < frames.length; i += 1) {
    end += frames[i].duration ?? 0.2;
    if (x * total < end - 1e-12) return i;
  }
  return frames.length - 1;
}

export function silentAt(frames, x) {
  const i = frameAt(frames, x);
  return i >= 0 && Boolean(frames[i].silent);
}

// The curve with the knot at `index` moved by `delta` Hz within `range`;
// null when that knot lies in a silent keyframe.
export function nudgedCurve(curve, index, delta, range, frames) {
  const [x, v] = curve[index];
  if (silentAt(frames, x)) return null;
  const out = curve.map((p) => [...p]);
  out[index] = [x, Math.round(Math.min(range[1], Math.max(range[0], v + delta)) * 10) / 10];
  return out;
}

// A pointer stroke segment laid onto the curve; the knots in silent
// keyframes keep their values. Null when no knot changes (the whole
// segment silent, or already so).
export function strokedCurve(curve, from, to, range, frames) {
  const painted = paintCurve(curve, from, to, range);
  let changed = false;
  const out = painted.map((p, i) => {
    if (p[1] === curve[i][1] || silentAt(frames, p[0])) return curve[i];
    changed = true;
    return p;
  });
  return changed ? out : null;
}

export function knotNear(knots, x) {
  return Math.round(Math.min(1, Math.max(0, x)) * (knots - 1));
}

// The cursor moves by 1 % of the sequence (10 % with Shift).
export const CURSOR_STEP = (FINE_KNOTS - 1) / 100;

// The expanded view's plot area inside its canvas: room for the F0 scale
// on the left and the time scale below.
export const PLOT = { left: 42, right: 12, top: 12, bottom: 24 };

// Pixel → [x in 0–1, F0] and back, over the plot area of a canvas.
export function plotPoint(px, py, width, height, range) {
  const w = width - PLOT.left - PLOT.right, h = height - PLOT.top - PLOT.bottom;
  const x = Math.min(1, Math.max(0, (px - PLOT.left) / w));
  const f = Math.min(1, Math.max(0, 1 - (py - PLOT.top) / h));
  return [x, range[0] + f * (range[1] - range[0])];
}

export function plotPixel([x, v], width, height, range) {
  const w = width - PLOT.left - PLOT.right, h = height - PLOT.top - PLOT.bottom;
  return [PLOT.left + x * w, PLOT.top + (1 - (v - range[0]) / (range[1] - range[0])) * h];
}

// The studio's working state beside the tract view: the keyframe sequence
// kept in the vocal-tract profile (so a reopened studio has the user's
// sequence), the pose-pending mark, the undo history of the live pose, and
// the nasal cavity drawn as a reference registered onto the tract picture
// by three landmarks.

import { SequenceHistory } from "./vocal_edit.js";

// ---------------------------------------------------------------- the kept sequence

// The stored sequence as the page holds it: what `keyframes/load` answers,
// with the members the profile leaves out when empty.
export function storedSequence(answer) {
  const a = answer || {};
  return {
    frames: Array.isArray(a.frames) ? a.frames : [],
    pitchCurve: Array.isArray(a.pitch_curve) ? a.pitch_curve : [],
    pressureCurve: Array.isArray(a.pressure_curve) ? a.pressure_curve : [],
    globalControls: a.global_controls && typeof a.global_controls === "object" ? a.global_controls : {},
    features: Array.isArray(a.features) ? a.features : [],
    perturbation: a.perturbation ?? null,
  };
}

// Writes the page's sequence to the profile a short while after it changes.
// Nothing is written before `adopt` has taken what the profile holds (a
// studio still loading must not overwrite the stored sequence with its empty
// one), a sequence equal to the stored one is not written again, and one
// write runs at a time: changes made meanwhile are written after it, the
// latest only. A failed write keeps the stored sequence as it was known and
// is reported; the next change tries again.
export class SequenceKeeper {
  constructor(save, { delayMs = 100, onError = () => {}, setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id) } = {}) {
    this.save = save;
    this.delayMs = delayMs;
    this.onError = onError;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.stored = null; // text of the sequence the profile holds; null until adopted
    this.wanted = null; // the latest sequence noted, with its text
    this.timer = null;
    this.writing = null; // the running write
  }

  get adopted() {
    return this.stored !== null;
  }

  // What the profile holds now (just loaded): nothing to write.
  adopt(sequence) {
    this.stored = JSON.stringify(sequence);
    this.wanted = null;
    this.cancel();
  }

  // Forgets the stored state (another speaker's profile is about to load).
  reset() {
    this.stored = null;
    this.wanted = null;
    this.cancel();
  }

  cancel() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  // The page's sequence after a change (or any redraw).
  note(sequence) {
    if (!this.adopted) return;
    const text = JSON.stringify(sequence);
    if (this.wanted && this.wanted.text === text) return;
    this.wanted = { sequence, text };
    this.cancel();
    if (text === this.stored && !this.writing) {
      this.wanted = null;
      return;
    }
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  // Writes the latest noted sequence now (after a running write).
  async flush() {
    this.cancel();
    while (this.writing) await this.writing;
    const next = this.wanted;
    if (!next || !this.adopted) return;
    this.wanted = null;
    if (next.text === this.stored) return;
    this.writing = (async () => {
      try {
        await this.save(next.sequence);
        if (this.adopted) this.stored = next.text;
      } catch (e) {
        this.onError(e);
      }
    })();
    await this.writing;
    this.writing = null;
    if (this.wanted) await this.flush();
  }
}

// ---------------------------------------------------------------- pose pending

// Counts the pose requests in flight and marks the studio's body with
// `data-pose-pending` "true" while any is, "false" when all have answered,
// so that what drives the page (a user script, a check) waits for the
// picture that a control asked for.
export class PendingMark {
  constructor(target) {
    this.target = target;
    this.count = 0;
    this.show();
  }

  begin() {
    this.count += 1;
    this.show();
  }

  end() {
    this.count = Math.max(0, this.count - 1);
    this.show();
  }

  show() {
    const body = typeof this.target === "function" ? this.target() : this.target;
    if (body && body.dataset) body.dataset.posePending = this.count > 0 ? "true" : "false";
  }
}

// ---------------------------------------------------------------- pose history

// Undo and redo of the live pose (configuration, F0, source and offsets).
// The pose before each change is kept; the inputs of one control that
// follow each other within `mergeMs` are one drag, so one step.
export class PoseHistory {
  constructor({ limit = 100, mergeMs = 1000 } = {}) {
    this.steps = new SequenceHistory(limit);
    this.mergeMs = mergeMs;
    this.last = null;
  }

  get canUndo() {
    return this.steps.past.length > 0;
  }

  get canRedo() {
    return this.steps.future.length > 0;
  }

  // Before a change: `before` is the pose as it is; `control` names the
  // control that moves (null: a change of its own, never merged).
  change(before, control = null, now = Date.now()) {
    const merged = control !== null && this.last !== null && this.last.control === control && now - this.last.at < this.mergeMs;
    this.last = control === null ? null : { control, at: now };
    if (!merged) this.steps.record(before);
  }

  undo(current) {
    this.last = null;
    return this.steps.undo(current);
  }

  redo(current) {
    this.last = null;
    return this.steps.redo(current);
  }

  clear() {
    this.last = null;
    this.steps.clear();
  }
}

// ---------------------------------------------------------------- nasal reference

// The reference nasal cavity: a normalised outline whose floor runs along
// y = 0 from the back (x = 0) to the front (x = 1) of the nasal tube, with
// three landmarks beneath it: the velic port below the back of the floor,
// the nostrils below its front, and the palatal vault just below its middle,
// above the line from port to nostrils. Registering the outline on a
// picture maps these three onto the picture's own.
export const REFERENCE_LANDMARKS = [[0, -0.1], [1, -0.05], [0.45, -0.02]];
export const REGISTRATION = "nasal/3";
const DEGENERATE = 1e-9;

// The affine map [a, b, c, d, e, f] (x' = a·x + b·y + c, y' = d·x + e·y + f)
// that takes the three `from` points onto the three `to` points; null when
// either triangle is flat, or when the map would mirror the outline (the two
// triangles turn opposite ways): a cavity drawn upside down registers nothing.
export function affineFromLandmarks(from, to) {
  const [[x1, y1], [x2, y2], [x3, y3]] = from;
  const det = (x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1);
  const [[u1, v1], [u2, v2], [u3, v3]] = to;
  const area = (u2 - u1) * (v3 - v1) - (u3 - u1) * (v2 - v1);
  if (!(Math.abs(det) > DEGENERATE) || !(Math.abs(area) > DEGENERATE) || Math.sign(det) !== Math.sign(area)) return null;
  // Solve per output coordinate with the differences from the first point.
  const solve = (w1, w2, w3) => {
    const p = ((w2 - w1) * (y3 - y1) - (w3 - w1) * (y2 - y1)) / det;
    const q = ((x2 - x1) * (w3 - w1) - (x3 - x1) * (w2 - w1)) / det;
    return [p, q, w1 - p * x1 - q * y1];
  };
  return [...solve(u1, u2, u3), ...solve(v1, v2, v3)];
}

export function applyAffine(m, [x, y]) {
  return [m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]];
}

function highest(line) {
  let best = null;
  for (const p of line || []) if (!best || p[1] > best[1]) best = p;
  return best;
}

// The picture's three landmarks: the velic port at the top of the uvula,
// the nostrils above the upper lip, and the palatal vault, the highest point
// of the upper cover between the two. Null when the picture lacks a part.
export function pictureLandmarks(contours) {
  if (!contours) return null;
  const port = highest(contours.uvula);
  const nostril = highest(contours.upper_lip);
  if (!port || !nostril) return null;
  const [lo, hi] = [Math.min(port[0], nostril[0]), Math.max(port[0], nostril[0])];
  const vault = highest((contours.upper_cover || []).filter(([x]) => x > lo && x < hi));
  return vault ? [port, nostril, vault] : null;
}

// The nasal reference of a picture: the floor and roof of the nasal tube
// (its sections' lengths and areas, the roof one section diameter above the
// floor, both in units of the tube's length) mapped onto the picture, with
// the registration it was made by; `registration` "" and no lines when the
// picture has no nasal tube or no usable landmarks.
export function nasalReference(snapshot) {
  const none = { registration: "", floor: [], roof: [] };
  const nasal = snapshot && snapshot.nasal;
  if (!nasal || !Array.isArray(nasal.lengths) || !Array.isArray(nasal.areas) || !nasal.lengths.length) return none;
  const landmarks = pictureLandmarks(snapshot.contours);
  const map = landmarks && affineFromLandmarks(REFERENCE_LANDMARKS, landmarks);
  if (!map) return none;
  const total = nasal.lengths.reduce((s, l) => s + l, 0);
  if (!(total > 0)) return none;
  const floor = [], roof = [];
  let at = 0;
  nasal.lengths.forEach((length, i) => {
    const x = (at + length / 2) / total;
    const diameter = 2 * Math.sqrt(Math.max(0, nasal.areas[i] ?? 0) / Math.PI);
    floor.push(applyAffine(map, [x, 0]));
    roof.push(applyAffine(map, [x, diameter / total]));
    at += length;
  });
  return { registration: REGISTRATION, floor, roof };
}

// The half-height of an airway section's opening in the midsagittal
// picture: half the largest gap between its upper and lower outline across
// the width (0 where the section is closed; missing points are skipped).
export function sectionHalfHeight(section) {
  let gap = 0;
  const upper = (section && section.upper) || [], lower = (section && section.lower) || [];
  upper.forEach((u, j) => {
    const l = lower[j];
    if (typeof u === "number" && typeof l === "number") gap = Math.max(gap, u - l);
  });
  return gap / 2;
}

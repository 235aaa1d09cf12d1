// Stop gestures, global controls and regional features as the studio edits
// them, without the page. A stop gesture is the `stop_timing` record of a
// configuration keyframe (closure, release, aspiration and voice onset, in
// seconds); global controls hold or shift one control over the whole
// sequence; regional features do the same over chosen keyframes or a
// stretch of time. The worker checks every value; these functions only
// shape edits into the records it takes, and keep the one invariant the
// page can keep by construction: closure + release + aspiration is the
// keyframe's duration.

export const STOP_FIELDS = ["closure", "release", "aspiration", "vot"];
// The shortest keyframe: 0.05 s, or 0.011 s when it carries a stop gesture.
export const FRAME_MIN_DURATION = 0.05;
export const STOP_FRAME_MIN_DURATION = 0.011;

// The worker's default gesture for a keyframe of d seconds: a release of
// at most 8 ms, a closure of at most 60 ms (longer only so that the
// aspiration stays within 1 s), and voicing from the keyframe's end.
export function defaultStopTiming(d) {
  const release = Math.min(0.008, 0.1 * d);
  const closure = Math.max(Math.min(0.06, 0.7 * d), d - release - 1.0);
  const aspiration = d - closure - release;
  return { closure, release, aspiration, vot: release + aspiration };
}

export function hasStop(frame) {
  return Boolean(frame && !frame.aspiration && frame.stop_timing && typeof frame.stop_timing === "object");
}

export function minDuration(frame) {
  if (frame.aspiration) return 0.01;
  return hasStop(frame) ? STOP_FRAME_MIN_DURATION : FRAME_MIN_DURATION;
}

// A keyframe with the default gesture for its duration.
export function withStop(frame) {
  return { ...frame, stop_timing: defaultStopTiming(frame.duration ?? 0.2) };
}

export function withoutStop(frame) {
  const { stop_timing, ...rest } = frame;
  return rest;
}

function voicingAtEnd(s) {
  return Math.abs(s.vot - (s.release + s.aspiration)) < 1e-12;
}

// One field of the gesture set (seconds; a typed text that is no number
// goes as typed, for the worker to refuse). Closure, release and aspiration
// make up the keyframe, so its duration becomes their sum; a voice onset at
// the keyframe's end stays at its end.
export function retimedStop(frame, field, value) {
  const old = frame.stop_timing;
  const s = { ...old, [field]: value };
  const numbers = STOP_FIELDS.every((k) => typeof s[k] === "number");
  if (field !== "vot" && numbers && voicingAtEnd(old)) s.vot = s.release + s.aspiration;
  const out = { ...frame, stop_timing: s };
  if (field !== "vot" && numbers) out.duration = s.closure + s.release + s.aspiration;
  return out;
}

// A new duration for a keyframe: with a gesture the aspiration takes up the
// difference (the closure and release stay as set), and a voice onset at
// the keyframe's end stays at its end.
export function withDuration(frame, duration) {
  if (!hasStop(frame) || typeof duration !== "number") return { ...frame, duration };
  const old = frame.stop_timing;
  const s = { ...old, aspiration: duration - old.closure - old.release };
  if (voicingAtEnd(old)) s.vot = s.release + s.aspiration;
  return { ...frame, duration, stop_timing: s };
}

// Milliseconds as the gesture fields show them (three decimals at most).
export function toMs(seconds) {
  return typeof seconds === "number" ? String(Math.round(seconds * 1e6) / 1e3) : String(seconds ?? "");
}

// A typed millisecond field in seconds; anything that is no number stays
// the text typed.
export function fromMs(text) {
  const s = String(text ?? "").trim();
  const n = Number(s);
  return s !== "" && Number.isFinite(n) ? n / 1000 : s;
}

// A short mark for the keyframe list: the closure and release of a gesture.
export function stopMark(frame) {
  if (!hasStop(frame)) return "";
  return `⊥ ${toMs(frame.stop_timing.closure)}+${toMs(frame.stop_timing.release)} ms`;
}

// ---------------------------------------------------------------- controls

// The keys beside the tract parameters, with their limits.
export const EXTRA_LIMITS = {
  lip_width: [0.55, 1.6],
  larynx_height: [-1.0, 1.0],
  f0: [60.0, 350.0],
  pressure_pa: [0.0, 1600.0],
  jitter: [0.0, 100.0],
  shimmer: [0.0, 100.0],
  upper_lip_x: [-0.8, 0.8],
  upper_lip_y: [-0.8, 0.8],
  lower_lip_x: [-0.8, 0.8],
  lower_lip_y: [-0.8, 0.8],
};

// Every control key in the order the editor lists them: the tract
// parameters of the speaker model, then the ten others.
export function controlKeys(meta) {
  return [...meta.parameters.map((p) => p.name), ...Object.keys(EXTRA_LIMITS)];
}

export function controlLimits(meta, key) {
  const p = meta.parameters.find((q) => q.name === key);
  if (p) return [p.min, p.max];
  return EXTRA_LIMITS[key] || null;
}

// The range a value may take: the key's limits when fixed, their width
// either way when an offset.
export function controlRange(meta, key, mode) {
  const limits = controlLimits(meta, key);
  if (!limits) return null;
  const [lo, hi] = limits;
  return mode === "offset" ? [lo - hi, hi - lo] : [lo, hi];
}

// Global controls as the worker takes them: a map from key to {mode, value},
// in the order the user added them.
export function withControl(controls, meta) {
  const key = controlKeys(meta).find((k) => !(k in controls));
  if (key === undefined) return controls;
  return { ...controls, [key]: { mode: "offset", value: 0 } };
}

// The control under `key` renamed to `to` in its place (a fixed value that
// belonged to the old key starts from the new key's neutral offset).
export function renamedControl(controls, key, to) {
  if (key === to || to in controls) return controls;
  const out = {};
  for (const [k, c] of Object.entries(controls)) out[k === key ? to : k] = k === key ? { mode: "offset", value: 0 } : c;
  return out;
}

export function changedControl(controls, key, change) {
  const out = {};
  for (const [k, c] of Object.entries(controls)) out[k] = k === key ? { ...c, ...change } : c;
  return out;
}

export function withoutControl(controls, key) {
  const { [key]: _, ...rest } = controls;
  return rest;
}

// ---------------------------------------------------------------- features

function nextId(taken, prefix) {
  for (let n = 1; ; n += 1) if (!taken.has(`${prefix}${n}`)) return `${prefix}${n}`;
}

// The keyframes at `indices` with an identifier each (kept when they have
// one), and those identifiers in keyframe order.
export function identified(frames, indices) {
  const taken = new Set(frames.map((f) => f.frame_id).filter(Boolean));
  const wanted = new Set(indices);
  const ids = [];
  const out = frames.map((f, i) => {
    if (!wanted.has(i)) return f;
    if (f.frame_id) {
      ids.push(f.frame_id);
      return f;
    }
    const id = nextId(taken, "k");
    taken.add(id);
    ids.push(id);
    return { ...f, frame_id: id };
  });
  return { frames: out, ids };
}

export function totalSeconds(frames) {
  return frames.reduce((s, f) => s + (f.duration ?? 0.2), 0);
}

// A new feature: a 20 Hz rise of F0 over the chosen keyframe, or over the
// whole sequence when none is chosen. Returns the keyframes (the chosen one
// gains an identifier) and the feature list.
export function addedFeature(features, frames, selected) {
  const id = nextId(new Set(features.map((f) => f.id)), "f");
  const feature = { id, enabled: true, parameter: "f0", mode: "offset", value: 20 };
  if (selected >= 0 && selected < frames.length) {
    const marked = identified(frames, [selected]);
    return { frames: marked.frames, features: [...features, { ...feature, selection: { kind: "frames", ids: marked.ids } }] };
  }
  const end = Math.round(totalSeconds(frames) * 1e9) / 1e9 || 1;
  return { frames, features: [...features, { ...feature, selection: { kind: "time", start: 0, end } }] };
}

export function changedFeature(features, id, change) {
  return features.map((f) => (f.id === id ? { ...f, ...change } : f));
}

export function withoutFeature(features, id) {
  return features.filter((f) => f.id !== id);
}

// The feature's selection turned into the other kind: keyframes become the
// time they span, a time becomes the keyframes it overlaps.
export function switchedSelection(feature, frames) {
  const sel = feature.selection || {};
  const starts = [];
  frames.reduce((at, f) => { starts.push(at); return at + (f.duration ?? 0.2); }, 0);
  if (sel.kind === "frames") {
    const spans = frames.map((f, i) => [f, starts[i]]).filter(([f]) => f.frame_id && (sel.ids || []).includes(f.frame_id))
      .map(([f, s]) => [s, s + (f.duration ?? 0.2)]);
    const start = spans.length ? Math.min(...spans.map((x) => x[0])) : 0;
    const end = spans.length ? Math.max(...spans.map((x) => x[1])) : totalSeconds(frames) || 1;
    return { frames, feature: { ...feature, selection: { kind: "time", start: round9(start), end: round9(end) } } };
  }
  const indices = frames.map((f, i) => i).filter((i) => {
    const s = starts[i], e = s + (frames[i].duration ?? 0.2);
    return s < sel.end && e > sel.start;
  });
  const marked = identified(frames, indices);
  return { frames: marked.frames, feature: { ...feature, selection: { kind: "frames", ids: marked.ids } } };
}

function round9(x) {
  return Math.round(x * 1e9) / 1e9;
}

// The keyframes a frame selection names now, as indices (identifiers that
// match no keyframe any more count as missing).
export function selectedIndices(feature, frames) {
  const ids = (feature.selection && feature.selection.ids) || [];
  const indices = frames.map((f, i) => (f.frame_id && ids.includes(f.frame_id) ? i : -1)).filter((i) => i >= 0);
  return { indices, missing: ids.filter((id) => !frames.some((f) => f.frame_id === id)).length };
}

// The sequence's global controls and features as preparing and saving send
// them: left out when empty (the worker's defaults are the same).
export function controlsBody(controls, features) {
  const body = {};
  if (controls && Object.keys(controls).length) body.global_controls = controls;
  if (features && features.length) body.features = features;
  return body;
}

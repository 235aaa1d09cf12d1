// Phonation continua as the page builds them: the job requests of the three
// actions (analyse a pair, apply edited F0 control points, generate the
// continuum), the voiced span of an F0 track and its course on the control
// axis, the checks the service makes on edited points, and the earlier jobs
// of the module sorted into analyses and continua.

export const PRAAT_BACKEND = "praat";
export const REAPER_BACKEND = "reaper";
export const METADATA_NAME = "m07.zav.json";
export const SNAPSHOT_NAME = "analysis.m07.json";
export const COMBINED_NAME = "combined_steps.wav";
export const MIN_STEPS = 2;
export const MAX_STEPS = 50;
export const MIN_POINTS = 20;
export const MAX_POINTS = 200;
export const MAX_F0 = 1000;

// The analysis settings the page offers, with the service's bounds.
export const ANALYSIS_FIELDS = [
  { name: "min_f0_hz", min: 20, max: 500, step: 1 },
  { name: "max_f0_hz", min: 50, max: 1000, step: 1 },
  { name: "f0_frame_interval_ms", min: 0.5, max: 20, step: 0.5 },
];

export function defaultAnalysis() {
  return { f0_backend: PRAAT_BACKEND, min_f0_hz: 50, max_f0_hz: 300, f0_frame_interval_ms: 1, trim_silence: true };
}

// null when the settings pass the service's bounds, else the field at fault.
export function analysisProblem(analysis) {
  for (const f of ANALYSIS_FIELDS) {
    const v = analysis[f.name];
    if (!(typeof v === "number" && Number.isFinite(v) && v >= f.min && v <= f.max)) return f.name;
  }
  if (analysis.min_f0_hz >= analysis.max_f0_hz) return "min_f0_hz";
  return null;
}

export function analyzeBody(project, key, source, target, analysis, alignment, pointCount) {
  return { project_id: project, idempotency_key: key, action: "analyze", source, target, analysis: { ...analysis },
    alignment, point_count: pointCount };
}

// JSON text with the keys of every object sorted, for comparing records.
function canonicalText(value) {
  return JSON.stringify(value, (_key, v) => (v && typeof v === "object" && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]])) : v));
}

// Where the form has moved away from the analysis a next step builds on:
// "source" or "target" when another recording is in that slot, and the name
// of every analysis setting whose value differs. Apply and generate send the
// analysis's own pair and settings, so without this check a changed setting
// would be ignored without a word; with it the page asks for a new analysis.
export function staleAgainst(base, analysis, source, target) {
  const meta = base && base.metadata;
  if (!meta) return [];
  const out = [];
  const inputs = meta.inputs || {};
  // A recording is the same when its content is (choosing it again makes a
  // new reference to the same bytes).
  const sameRecording = (a, b) => (a && b && a.sha256 && b.sha256 ? a.sha256 === b.sha256 : canonicalText(a) === canonicalText(b));
  if (source && !sameRecording(source, inputs.source)) out.push("source");
  if (target && !sameRecording(target, inputs.target)) out.push("target");
  const used = meta.analysis || {};
  for (const key of Object.keys(analysis)) {
    if (canonicalText(analysis[key]) !== canonicalText(used[key])) out.push(key);
  }
  return out;
}

// Apply and generate repeat the pair and the analysis settings of the job
// they build on, as its metadata records them, so the service finds them
// equal.
export function applyBody(project, key, base, controls) {
  const meta = base.metadata;
  return { project_id: project, idempotency_key: key, action: "apply", source: meta.inputs.source,
    target: meta.inputs.target, analysis: meta.analysis, analysis_job_id: base.id, alignment: meta.alignment,
    point_count: meta.point_count, controls: { axis: [...controls.axis], source: [...controls.source], target: [...controls.target] } };
}

export function generateBody(project, key, base, { stepCount, continuumType, reverse }) {
  const meta = base.metadata;
  return { project_id: project, idempotency_key: key, action: "generate", source: meta.inputs.source,
    target: meta.inputs.target, analysis: meta.analysis, analysis_job_id: base.id, alignment: meta.alignment,
    point_count: meta.point_count, continuum_type: continuumType, reverse_direction: Boolean(reverse),
    generation: { step_count: stepCount } };
}

export function stepName(i) {
  return `step${String(i).padStart(2, "0")}.wav`;
}

// [first, last] millisecond index of the finite values above 0, or null.
export function voicedRange(track) {
  let first = -1, last = -1;
  for (let i = 0; i < track.length; i++) {
    const v = track[i];
    if (Number.isFinite(v) && v > 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return first < 0 ? null : [first, last];
}

// The track's voiced stretch as runs of [axis, Hz] points on the control
// axis: percent of the voiced span ("normalize") or ms from its onset
// ("onset"); an unvoiced millisecond breaks the line.
export function trackOnAxis(track, mode) {
  const span = voicedRange(track);
  if (!span) return [];
  const [first, last] = span;
  const length = Math.max(1, last - first);
  const runs = [];
  let run = [];
  for (let i = first; i <= last; i++) {
    const v = track[i];
    if (Number.isFinite(v) && v > 0) {
      run.push([mode === "onset" ? i - first : ((i - first) / length) * 100, v]);
    } else if (run.length) {
      runs.push(run);
      run = [];
    }
  }
  if (run.length) runs.push(run);
  return runs;
}

// The end of the shared axis: 100, or the longer voiced span in ms (at least 1).
export function axisEnd(mode, ...tracks) {
  if (mode !== "onset") return 100;
  let end = 1;
  for (const track of tracks) {
    const span = track ? voicedRange(track) : null;
    if (span) end = Math.max(end, span[1] - span[0]);
  }
  return end;
}

// The service's checks of edited points, in its order: null, or the code it
// would answer.
export function controlsProblem(controls, mode) {
  const { axis, source, target } = controls;
  if (!Array.isArray(axis) || axis.length < 2 || axis.length > MAX_POINTS || source.length !== axis.length
      || target.length !== axis.length) return "m07_invalid_controls";
  if (![...axis, ...source, ...target].every(Number.isFinite)) return "m07_nonfinite_parameter";
  if (axis[0] < 0 || axis.some((v, i) => i > 0 && !(v > axis[i - 1])) || axis[axis.length - 1] > (mode === "onset" ? 10000 : 100)) {
    return "m07_invalid_time_order";
  }
  for (const values of [source, target]) {
    if (values.some((v) => v < 0 || v > MAX_F0) || !values.some((v) => v > 0)) return "m07_invalid_f0";
  }
  return null;
}

// A dragged or typed point value, kept within what the service takes and
// rounded as the service rounds the offered points.
export function pointValue(v) {
  if (!Number.isFinite(v)) return null;
  return Math.round(Math.min(MAX_F0, Math.max(0, v)) * 1000) / 1000;
}

// The module's jobs as the page lists them: a succeeded job with a snapshot
// file is an analysis a continuum can build on; one with step files a
// continuum; the rest are shown with their state.
export function historyRows(jobs) {
  return (Array.isArray(jobs) ? jobs : []).filter((j) => j && j.operation === "phonation_synthesis").map((job) => {
    const files = (job.result_manifest && job.result_manifest.files) || [];
    const names = new Set(files.map((f) => f.name));
    const steps = files.filter((f) => /^step\d{2}\.wav$/u.test(f.name)).length;
    let kind = "other";
    if (job.state === "succeeded" && names.has(SNAPSHOT_NAME)) kind = "analysis";
    else if (job.state === "succeeded" && steps >= MIN_STEPS) kind = "continuum";
    return { id: job.id, state: job.state, kind, steps, created: job.created_at, error: job.error_code || null };
  });
}

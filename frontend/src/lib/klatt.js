// The Klatt synthesizer's configuration as the page edits it: the 24
// curves in their table order, the vowel-sequence check that the editor
// runs as the user types, the curve rescaling that keeps a configuration
// valid when only its duration changes, and the request of a synthesis job.
// The configuration travels to the task service as JSON text, which the
// parameter reader takes as it is.

export const PARAMS = [
  ["F0", 120, 50, 500, "Hz"], ["AV", 60, 0, 80, "dB"], ["AH", 0, 0, 80, "dB"], ["Jitter", 0, 0, 10, "%"],
  ["Shimmer", 0, 0, 0.1, "%"], ["SHR", 0, 0, 1, ""], ["HNR", 60, 0, 100, "dB"], ["Slope", -10, -50, 20, "dB"],
  ["H1H2", 0, -20, 30, "dB"], ["F1", 500, 200, 1000, "Hz"], ["F2", 1500, 500, 2500, "Hz"],
  ["F3", 2500, 1500, 4000, "Hz"], ["F4", 3500, 2500, 5000, "Hz"], ["F5", 5500, 3000, 6000, "Hz"],
  ["A1", 50, 0, 80, "dB"], ["A2", 30, 0, 80, "dB"], ["A3", 20, 0, 80, "dB"], ["A4", 10, 0, 80, "dB"],
  ["A5", 0, 0, 80, "dB"], ["B1", 50, 10, 500, "Hz"], ["B2", 100, 10, 500, "Hz"], ["B3", 100, 10, 500, "Hz"],
  ["B4", 200, 10, 1000, "Hz"], ["B5", 250, 10, 1000, "Hz"],
].map(([name, value, min, max, unit]) => ({ name, value, min, max, unit }));

export const MAX_BROWSER_SECONDS = 3;
export const MAX_JOB_SECONDS = 10;
export const MAX_JOB_SAMPLES = 480000;

// The IPA vowels the sequence accepts, and the length marks.
const VOWELS = new Set([..."iyɨʉɯuɪʏʊeøɘɵɤoəɛœɜɞʌɔæɐaɶɑɒɹɻ"]);
const MARKS = new Set(["+", "-", "*", "/"]);
const FACTORS = { "+": 1.1, "-": 0.9, "*": 2.0, "/": 0.5 };

export function defaultConfig() {
  const curves = {};
  for (const p of PARAMS) curves[p.name] = { points: [[0, p.value], [2, p.value]], override: null };
  return {
    schema_version: "m06/2", duration: 2, sample_rate: 16000, sequence: "", fade_in: 50, fade_out: 100, smooth: 5,
    f0_range: [50, 500], curves, silence: [], boundaries: [], f0_transform: { preset: null, offset_hz: 0 },
    f0_method: "praat_cc",
  };
}

// null when the sequence passes; else {code, position (1-based), char}.
export function sequenceProblem(text) {
  const chars = [...String(text)];
  if (!chars.length || chars.every((c) => /\s/u.test(c))) return { code: "m06_empty_sequence" };
  let seen = false;
  for (let i = 0; i < chars.length; i += 1) {
    const c = chars[i];
    if (c === " " || VOWELS.has(c.toLowerCase())) { seen = true; continue; }
    if (MARKS.has(c) && seen) continue;
    return { code: "m06_invalid_ipa", position: i + 1, char: c };
  }
  let vowel = false;
  let weight = null;
  for (const c of chars.join("").trim()) {
    if (c === " " || VOWELS.has(c.toLowerCase())) {
      if (weight !== null && !(Number.isFinite(weight) && weight > 0)) return { code: "m06_invalid_sequence" };
      weight = 1;
      if (c !== " ") vowel = true;
    } else if (MARKS.has(c) && weight !== null) {
      weight *= FACTORS[c];
    }
  }
  if (weight !== null && !(Number.isFinite(weight) && weight > 0)) return { code: "m06_invalid_sequence" };
  return vowel ? null : { code: "m06_invalid_sequence" };
}

// The configuration for a new duration: every curve's times, the silences
// and the boundaries scaled by new / old, so that nothing ends after the
// utterance (the default curves end at 2.0 s whatever the duration).
export function withDuration(config, duration) {
  const next = structuredClone(config);
  const old = config.duration > 0 ? config.duration : duration;
  const k = duration / old;
  const scale = (t) => Math.min(duration, Math.max(0, t * k));
  for (const name of Object.keys(next.curves)) next.curves[name].points = next.curves[name].points.map(([t, v]) => [scale(t), v]);
  next.silence = next.silence.map(([a, b]) => [scale(a), scale(b)]).filter(([a, b]) => a < b);
  next.boundaries = next.boundaries.map(scale);
  next.duration = duration;
  return next;
}

// The first curve point after the duration, as {curve, time}, or null.
export function curveBeyondDuration(config) {
  for (const p of PARAMS) {
    const points = config.curves[p.name].points;
    const last = points[points.length - 1];
    if (last && last[0] > config.duration) return { curve: p.name, time: last[0] };
  }
  return null;
}

// The value of a curve at time t (its override, or linear between points,
// held at the ends).
export function curveValue(curve, t) {
  if (curve.override !== null && curve.override !== undefined) return curve.override;
  const pts = curve.points;
  if (!pts.length) return 0;
  if (t <= pts[0][0]) return pts[0][1];
  for (let i = 1; i < pts.length; i += 1) {
    if (t < pts[i][0]) {
      const [t0, v0] = pts[i - 1];
      const [t1, v1] = pts[i];
      return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
    }
  }
  return pts[pts.length - 1][1];
}

export function paramRange(config, name) {
  if (name === "F0") return [config.f0_range[0], config.f0_range[1]];
  const p = PARAMS.find((q) => q.name === name);
  return [p.min, p.max];
}

// The configuration as the JSON text of a parameter file.
export function configText(config) {
  return JSON.stringify(config);
}

// A parameter file's configuration: a bare or wrapped JSON text, or the
// snapshot record of the CSV form (the whole configuration in one field).
export function configFromText(text) {
  const body = String(text).replace(/^\uFEFF+/u, "");
  if (/^\s*\{/u.test(text)) {
    const value = JSON.parse(text);
    return value && typeof value.config === "object" && value.config !== null && /^m06\//u.test(value.schema_version) ? value.config : value;
  }
  const at = body.indexOf("__ZAV_CONFIG__,");
  if (at < 0) throw new TypeError("m06_legacy_parameters_need_revision");
  let i = body.indexOf(",", at + 15) + 1;
  if (body[i] !== '"') throw new TypeError("snapshot");
  let out = "";
  for (i += 1; i < body.length; i += 1) {
    if (body[i] === '"') {
      if (body[i + 1] === '"') { out += '"'; i += 1; } else break;
    } else {
      out += body[i];
    }
  }
  return JSON.parse(out);
}

// The job request of an action.
export function synthesisBody(project, key, action, parameters, audio = null) {
  return { project_id: project, idempotency_key: key, action, parameters, audio };
}

// Whether an utterance is within the job's budget.
export function jobBudgetOk(config) {
  return config.duration <= MAX_JOB_SECONDS && config.duration * config.sample_rate <= MAX_JOB_SAMPLES;
}

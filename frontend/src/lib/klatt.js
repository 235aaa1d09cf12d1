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

// ------------------------------------------------------------ parameter files
//
// A parameter file is the configuration as JSON (bare, or wrapped with a
// "schema_version" of "m06/1" or "m06/2" around a "config" object), or the
// CSV form whose snapshot record carries the whole configuration. The rows a
// spreadsheet shows (duration, vowel input, curve points and global values)
// are read too, so that an edit made in them is not lost silently: when they
// tell another story than the snapshot the page asks which one to use.

export const MAX_PARAMETER_BYTES = 8000000;
const CSV_HEADER = ["Parameter", "Time", "Value", "Global"];
const SNAPSHOT_RECORD = "__ZAV_CONFIG__";
const DURATION_RECORD = "__DURATION__";
const VOWEL_INPUT_RECORD = "__VOWEL_INPUT__";
const CONFIG_KEYS = ["schema_version", "duration", "sample_rate", "sequence", "fade_in", "fade_out", "smooth",
  "f0_range", "curves", "silence", "boundaries", "f0_transform", "f0_method"];
const LIMITS = { duration: [0.1, 100], rate: [8000, 192000], samples: 4800000, sequence: 2048, fade: 1000,
  smooth: [1, 50], f0: [1, 3000], offset: 2999, points: 10001, silences: 2048, boundaries: 2048 };

// A refusal of a parameter file: `code` is the m06 code, `field` names the
// part of the configuration it is about (a curve name, "duration", ...) when
// there is one.
export class ParameterFileError extends Error {
  constructor(code, field = null) {
    super(field ? `${code} (${field})` : code);
    this.code = code;
    this.field = field;
  }
}

function refuse(code, field = null) { throw new ParameterFileError(code, field); }

// JSON.parse, with the literals NaN, Infinity and -Infinity (which some
// writers put where a number belongs) read as those numbers, so that the
// configuration check refuses them by name instead of the reader failing on
// a character. Anything else malformed stays a parse failure.
const NON_FINITE = { "NaN": Number.NaN, "Infinity": Number.POSITIVE_INFINITY, "-Infinity": Number.NEGATIVE_INFINITY };
const NON_FINITE_MARK = "\u0000zav-non-finite:";
export function parseJsonText(text) {
  // Strings are copied as they are; the three literals outside them become
  // marked strings that the reviver turns back into numbers.
  const marked = text.replace(/"(?:[^"\\]|\\.)*"|-Infinity|Infinity|NaN/gsu,
    (m) => (m.startsWith('"') ? m : JSON.stringify(NON_FINITE_MARK + m)));
  return JSON.parse(marked, (_key, value) =>
    typeof value === "string" && value.startsWith(NON_FINITE_MARK) ? NON_FINITE[value.slice(NON_FINITE_MARK.length)] : value);
}

const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
const isWhole = (v) => isNumber(v) && Number.isInteger(v);
const isPair = (v) => Array.isArray(v) && v.length === 2 && isNumber(v[0]) && isNumber(v[1]);
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The configuration check of the synthesizer, step by step in the service's
// order, so that a file is refused here with the code the service would give.
// Answers a checked copy (a missing "f0_method" of an "m06/2" object set to
// "praat_cc", an accepted "render" record dropped). The page cannot tell 16000
// from 16000.0 once read; the service refuses the latter.
export function validateConfig(input) {
  if (isObject(input) && input.schema_version === "m06/1") refuse("m06_legacy_parameters_need_revision");
  const config = structuredClone(input);
  if (isObject(config) && config.schema_version === "m06/2") {
    if (!("f0_method" in config)) config.f0_method = "praat_cc";
    if ("render" in config) {
      if (!(isObject(config.render) && config.render.method === "klatt")) refuse("m06_removed_synthesis_method");
      delete config.render;
    }
    if (config.f0_method === "harvest") refuse("m06_removed_f0_method");
  }
  if (!isObject(config) || Object.keys(config).length !== CONFIG_KEYS.length || !CONFIG_KEYS.every((k) => k in config)
    || config.schema_version !== "m06/2") refuse("m06_invalid_config");
  if (!["praat_cc", "praat_ac", "reaper"].includes(config.f0_method)) refuse("m06_invalid_f0_method", "f0_method");
  const { duration } = config;
  if (!isNumber(duration) || duration < LIMITS.duration[0] || duration > LIMITS.duration[1]) refuse("m06_duration_range", "duration");
  const rate = config.sample_rate;
  if (!isWhole(rate) || rate < LIMITS.rate[0] || rate > LIMITS.rate[1] || duration * rate > LIMITS.samples) refuse("m06_sample_budget", "sample_rate");
  if (typeof config.sequence !== "string" || [...config.sequence].length > LIMITS.sequence) refuse("m06_invalid_sequence", "sequence");
  for (const [key, lo, hi] of [["fade_in", 0, LIMITS.fade], ["fade_out", 0, LIMITS.fade], ["smooth", ...LIMITS.smooth]]) {
    const v = config[key];
    if (!isWhole(v) || v < lo || v > hi) refuse(`m06_invalid_${key}`, key);
  }
  const range = config.f0_range;
  if (!isPair(range) || !(LIMITS.f0[0] <= range[0] && range[0] < range[1] && range[1] <= LIMITS.f0[1])) refuse("m06_f0_range", "f0_range");
  const transform = config.f0_transform;
  if (!isObject(transform) || Object.keys(transform).length !== 2 || !("preset" in transform) || !("offset_hz" in transform)
    || !isNumber(transform.offset_hz) || Math.abs(transform.offset_hz) > LIMITS.offset) refuse("m06_f0_transform", "f0_transform");
  const offset = transform.offset_hz;
  const presetOk = transform.preset === null ? offset === 0
    : transform.preset === "假声" ? offset >= 0 : transform.preset === "嘎裂" ? offset <= 0 : false;
  if (!presetOk) refuse("m06_f0_transform", "f0_transform");
  const { curves } = config;
  if (!isObject(curves) || Object.keys(curves).length !== PARAMS.length || !PARAMS.every((p) => p.name in curves)) refuse("m06_curve_keys", "curves");
  const f0Ok = (v) => v - offset >= LIMITS.f0[0] && v - offset <= LIMITS.f0[1];
  for (const [name, curve] of Object.entries(curves)) {
    const [lo, hi] = paramRange(config, name);
    if (!isObject(curve) || Object.keys(curve).length !== 2 || !("points" in curve) || !("override" in curve)) refuse("m06_invalid_curve", name);
    const { points } = curve;
    if (!Array.isArray(points) || !points.length || points.length > LIMITS.points) refuse("m06_curve_budget", name);
    let previous = -1;
    for (const point of points) {
      if (!isPair(point) || point[0] < 0 || point[0] > duration) refuse("m06_invalid_curve", name);
      if (point[0] < previous) refuse("m06_curve_order", name);
      previous = point[0];
      if (point[1] < lo || point[1] > hi) refuse("m06_curve_value_range", name);
      if (name === "F0" && !f0Ok(point[1])) refuse("m06_f0_transform", name);
    }
    const ov = curve.override;
    if (ov !== null) {
      if (!isNumber(ov) || ov < lo || ov > hi) refuse("m06_override_range", name);
      if (name === "F0" && !f0Ok(ov)) refuse("m06_f0_transform", name);
    }
  }
  const { silence, boundaries } = config;
  if (!Array.isArray(silence) || silence.length > LIMITS.silences
    || !silence.every((s) => isPair(s) && s[0] >= 0 && s[0] < s[1] && s[1] <= duration)) refuse("m06_invalid_silence", "silence");
  if (!Array.isArray(boundaries) || boundaries.length > LIMITS.boundaries
    || !boundaries.every((b) => isNumber(b) && b >= 0 && b <= duration)) refuse("m06_invalid_boundaries", "boundaries");
  return config;
}

// The records of a CSV text: fields split at commas, records at CR LF, CR or
// LF; a field that opens with a double quote runs to its closing quote (a
// doubled quote inside stands for one, line breaks are kept), and what
// follows the closing quote up to the next separator joins it.
export function readCsv(text) {
  const records = [];
  let record = [];
  let field = "";
  let open = false;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"' && field === "") {
      i += 1;
      while (i < text.length) {
        if (text[i] === '"') {
          if (text[i + 1] === '"') { field += '"'; i += 2; continue; }
          i += 1;
          break;
        }
        field += text[i];
        i += 1;
      }
      while (i < text.length && !",\r\n".includes(text[i])) { field += text[i]; i += 1; }
      open = true;
    } else if (c === ",") {
      record.push(field);
      field = "";
      open = true;
      i += 1;
    } else if (c === "\r" || c === "\n") {
      i += c === "\r" && text[i + 1] === "\n" ? 2 : 1;
      record.push(field);
      records.push(record);
      record = [];
      field = "";
      open = false;
    } else {
      field += c;
      open = true;
      i += 1;
    }
  }
  if (open || field !== "") { record.push(field); records.push(record); }
  return records;
}

function unwrap(value) {
  return isObject(value) && (value.schema_version === "m06/1" || value.schema_version === "m06/2") && isObject(value.config)
    ? value.config : value;
}

// What the visible rows say: the snapshot with the rows' duration, vowel
// input and curves put in (a curve's global record sets its override, its
// point records replace its points). Nothing when the file has no such row.
function rowsConfig(records, snapshot) {
  const rows = records.slice(1).filter((r) => r.length && r[0] !== SNAPSHOT_RECORD && r[0] !== "");
  if (!rows.length || !isObject(snapshot)) return null;
  const config = structuredClone(snapshot);
  const number = (text) => (/^\s*$/u.test(text ?? "") ? Number.NaN : Number(text));
  const points = new Map();
  for (const [name, time, value, global] of rows) {
    if (name === DURATION_RECORD) config.duration = number(time);
    else if (name === VOWEL_INPUT_RECORD) config.sequence = value ?? "";
    else if (global === "True") {
      if (!isObject(config.curves?.[name])) config.curves = { ...config.curves, [name]: { points: [], override: null } };
      config.curves[name].override = number(value);
    } else {
      if (!points.has(name)) points.set(name, []);
      points.get(name).push([number(time), number(value)]);
    }
  }
  for (const [name, list] of points) {
    if (!isObject(config.curves)) config.curves = {};
    config.curves[name] = { points: list, override: null };
  }
  return config;
}

// Where the rows and the snapshot part: "duration", "sequence" and the
// names of the curves whose points or global value differ.
function differences(rows, snapshot) {
  const same = (a, b) => JSON.stringify(a, (_k, v) => (typeof v === "number" && !Number.isFinite(v) ? String(v) : v))
    === JSON.stringify(b, (_k, v) => (typeof v === "number" && !Number.isFinite(v) ? String(v) : v));
  const out = [];
  if (!same(rows.duration, snapshot.duration)) out.push("duration");
  if (!same(rows.sequence, snapshot.sequence)) out.push("sequence");
  const names = new Set([...Object.keys(rows.curves ?? {}), ...Object.keys(snapshot.curves ?? {})]);
  for (const name of names) if (!same(rows.curves?.[name], snapshot.curves?.[name])) out.push(name);
  return out;
}

function checked(read) {
  try {
    return { config: validateConfig(read()) };
  } catch (e) {
    if (e instanceof ParameterFileError) return { error: e };
    return { error: new ParameterFileError("m06_parameter_parse") };
  }
}

// Reads a parameter file. Answers {snapshot, rows, differences}: `snapshot`
// is {config} or {error} for the configuration the file carries (the JSON
// forms, or the CSV form's snapshot record); `rows` the same for what the
// CSV rows say, or null when they agree with the snapshot or the file has
// none; `differences` names where they part. File-level refusals throw a
// ParameterFileError: "m06_parameter_budget", "m06_csv_header",
// "m06_duplicate_snapshot", "m06_legacy_parameters_need_revision".
export function readParameterFile(text) {
  const body = String(text);
  if (new TextEncoder().encode(body).length > MAX_PARAMETER_BYTES) refuse("m06_parameter_budget");
  if (/^[\t\n\v\f\r \u001c-\u001f\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*\{/u.test(body)) {
    return { snapshot: checked(() => unwrap(parseJsonText(body))), rows: null, differences: [] };
  }
  const records = readCsv(body.replace(/^\uFEFF+/u, ""));
  if (!records.length || records[0].length !== CSV_HEADER.length || !CSV_HEADER.every((f, i) => records[0][i] === f)) {
    refuse("m06_csv_header");
  }
  const snapshots = records.slice(1).filter((r) => r[0] === SNAPSHOT_RECORD);
  if (snapshots.length > 1) refuse("m06_duplicate_snapshot");
  if (!snapshots.length) refuse("m06_legacy_parameters_need_revision");
  if (snapshots[0].length < 3) refuse("m06_parameter_parse");
  let raw = null;
  const snapshot = checked(() => { raw = parseJsonText(snapshots[0][2]); return raw; });
  const fromRows = rowsConfig(records, snapshot.config ?? raw);
  if (!fromRows) return { snapshot, rows: null, differences: [] };
  const parted = differences(fromRows, snapshot.config ?? raw ?? {});
  if (!parted.length) return { snapshot, rows: null, differences: [] };
  return { snapshot, rows: checked(() => fromRows), differences: parted };
}

// A parameter file's configuration when the file is plain: its checked
// configuration, else the refusal.
export function configFromText(text) {
  const read = readParameterFile(text);
  if (read.snapshot.error) throw read.snapshot.error;
  return read.snapshot.config;
}

// The job request of an action.
export function synthesisBody(project, key, action, parameters, audio = null) {
  return { project_id: project, idempotency_key: key, action, parameters, audio };
}

// Whether an utterance is within the job's budget.
export function jobBudgetOk(config) {
  return config.duration <= MAX_JOB_SECONDS && config.duration * config.sample_rate <= MAX_JOB_SAMPLES;
}

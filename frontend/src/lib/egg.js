// EGG analysis settings and results, from the service's own description of
// them (the build's settings-data.js, section "egg"): the fields of the task
// configuration with their bounds and defaults as the wire model publishes
// them (a JSON schema), the model's range rules in the order it tests them,
// each F0 policy's default bounds, and the bounds above which a recording
// is read block by block. Nothing here repeats a bound of the service.
//
//   const kit = eggKit(SETTINGS_DATA.egg);
//   const { config, problems } = kit.read(form);      // form: raw field texts
//   if (!problems.length) client.task(kit.envelope(fileId, key, config));

import { jobErrorKey } from "./messages.js";

// The range rules by their place in the model's order; the page words each
// through the catalogue ("egg.rule.<name>"), whose English text is the
// model's own.
export const RULE_NAMES = ["reaperPolicy", "f0Order", "microPreview", "filterRange", "roi", "batchWhole", "inverseRoi",
  "lpOrder"];

// The modes a job may take; "preview" belongs to the interactive preview.
export const JOB_MODES = ["single", "batch", "inverse"];

// The figures of a single analysis (and of a batch with figures), in the
// order they are shown.
export const FIGURE_NAMES = ["egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"];
export const TABLE_NAME = "egg_DATA.csv";
export const METADATA_NAME = "egg.zav.json";

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// One field of a schema property: kind "number", "int", "bool", "choice",
// "text", "fixed" or "font"; nullable numbers take an empty field as null.
function fieldOf(name, property, definitions) {
  const field = { name, def: property.default ?? null, nullable: false };
  let body = property;
  if (Array.isArray(property.anyOf)) {
    field.nullable = property.anyOf.some((p) => p.type === "null");
    body = property.anyOf.find((p) => p.type !== "null") || {};
  }
  if (body.$ref) {
    field.kind = "font";
    field.model = definitions[body.$ref.split("/").pop()];
  } else if ("const" in body) {
    field.kind = "fixed";
    field.def = body.const;
  } else if (Array.isArray(body.enum)) {
    field.kind = "choice";
    field.options = body.enum.slice();
  } else if (body.type === "boolean") {
    field.kind = "bool";
  } else if (body.type === "string") {
    field.kind = "text";
    field.minLength = body.minLength ?? 0;
    field.maxLength = body.maxLength ?? Infinity;
    field.pattern = body.pattern ? new RegExp(body.pattern, "u") : null;
  } else if (body.type === "integer" || body.type === "number") {
    field.kind = body.type === "integer" ? "int" : "number";
    if ("minimum" in body) field.min = body.minimum;
    if ("exclusiveMinimum" in body) { field.min = body.exclusiveMinimum; field.minExclusive = true; }
    if ("maximum" in body) field.max = body.maximum;
    if ("exclusiveMaximum" in body) { field.max = body.exclusiveMaximum; field.maxExclusive = true; }
  } else {
    throw new TypeError(`EGG setting ${name}: unknown schema ${JSON.stringify(property)}`);
  }
  return field;
}

// Parses a number field's text: {value} or {error: "required" | "not_number"
// | "not_integer"}; an empty nullable field is null. A decimal comma counts
// as a decimal point.
export function parseNumber(field, raw) {
  const text = typeof raw === "number" ? String(raw) : String(raw ?? "").trim().replace(/^([+-]?\d*),(\d+)$/, "$1.$2");
  if (text === "") return field.nullable ? { value: null } : { error: "required" };
  if (!DECIMAL.test(text)) return { error: "not_number" };
  const value = Number(text);
  if (!Number.isFinite(value)) return { error: "not_number" };
  if (field.kind === "int" && !Number.isInteger(value)) return { error: "not_integer" };
  return { value };
}

// The problem of a number against its field's bounds, or null.
export function boundProblem(field, value) {
  if (value === null) return null;
  const low = field.min !== undefined && (field.minExclusive ? value <= field.min : value < field.min);
  const high = field.max !== undefined && (field.maxExclusive ? value >= field.max : value > field.max);
  if (!low && !high) return null;
  return { field: field.name, code: "range", min: field.min, max: field.max,
    minExclusive: !!field.minExclusive, maxExclusive: !!field.maxExclusive };
}

// Whether a recording is long, that is, read and analysed block by block:
// facts {frames, sampleRate, bytes}.
export function isLongRecording(facts, bounds) {
  if (!facts) return false;
  const seconds = facts.frames / facts.sampleRate;
  return seconds > bounds.seconds || facts.frames > bounds.frames || facts.bytes > bounds.bytes;
}

export function eggKit(table) {
  if (!table || !table.config || !table.config.properties || !Array.isArray(table.range_rules) ||
      table.range_rules.length !== RULE_NAMES.length) {
    throw new TypeError("settings table without a usable egg section");
  }
  const definitions = table.config.$defs || {};
  const fields = Object.entries(table.config.properties).map(([name, p]) => fieldOf(name, p, definitions));
  const byName = new Map(fields.map((f) => [f.name, f]));
  const fontModel = byName.get("font").model;
  const fontFields = Object.entries(fontModel.properties).map(([name, p]) => fieldOf(name, p, {}));
  const clone = (v) => JSON.parse(JSON.stringify(v));

  const defaultConfig = () => Object.fromEntries(fields.map((f) => [f.name, clone(f.def)]));
  const defaultFont = () => Object.fromEntries(fontFields.map((f) => [f.name, clone(f.def)]));

  // The F0 search bounds in effect: each null bound takes its policy's default.
  function effectiveF0(config) {
    const policy = table.f0_defaults[config.f0_policy] || table.f0_defaults[byName.get("f0_policy").def];
    return { floor: config.f0_min_hz ?? policy.floor_hz, ceiling: config.f0_max_hz ?? policy.ceiling_hz };
  }

  // The first range rule a configuration breaks, by its place (0 to 7), or
  // -1: the same tests, in the same order, as the service's model.
  function brokenRule(c) {
    const microDefault = byName.get("micro_width_ms").def;
    const f0 = effectiveF0(c);
    if (c.keep_reaper_f0 === true && c.f0_policy !== "audio-f0/2") return 0;
    if (!(f0.floor < f0.ceiling)) return 1;
    if (c.mode !== "preview" && (c.micro_center !== null || c.micro_width_ms !== microDefault)) return 2;
    if (!(c.highpass_cutoff < c.lowpass_cutoff) || !(c.spec_vmin < c.spec_vmax)) return 3;
    if (c.roi_end === null ? c.roi_start !== 0 : !(c.roi_end > c.roi_start)) return 4;
    if (c.mode === "batch" && (c.roi_start !== 0 || c.roi_end !== null || c.signal_mode !== "filtered")) return 5;
    if (c.mode === "inverse" && (c.roi_end === null || c.roi_end - c.roi_start > table.inverse_max_roi_s)) return 6;
    if (c.lp_order !== null && c.mode !== "inverse") return 7;
    return -1;
  }

  // Reads the form: form holds each field's raw text (numbers) or value
  // (truth values, choices), and `font` (null, or the font fields' raw
  // values). Returns {config, problems}: problems of single fields first
  // ({field, code, ...}), then, when every field is sound, the broken range
  // rule ({field: null, code: "rule", rule: name}).
  function read(form) {
    const config = {};
    const problems = [];
    const readField = (field, raw, into, prefix = "") => {
      const name = prefix + field.name;
      if (field.kind === "fixed") { into[field.name] = field.def; return; }
      if (field.kind === "bool") {
        if (typeof raw !== "boolean") problems.push({ field: name, code: "required" });
        into[field.name] = raw === true;
        return;
      }
      if (field.kind === "choice") {
        if (!field.options.includes(raw)) problems.push({ field: name, code: "choice" });
        into[field.name] = raw;
        return;
      }
      if (field.kind === "text") {
        const text = typeof raw === "string" ? raw.trim() : "";
        const length = [...text].length;
        if (!text) problems.push({ field: name, code: "required" });
        else if (length > field.maxLength || length < field.minLength || (field.pattern && !field.pattern.test(text))) {
          problems.push({ field: name, code: "text" });
        }
        into[field.name] = text;
        return;
      }
      if (field.kind === "font") {
        if (raw === null || raw === undefined) { into.font = null; return; }
        into.font = {};
        for (const sub of fontFields) readField(sub, raw[sub.name], into.font, "font.");
        return;
      }
      const parsed = parseNumber(field, raw);
      if (parsed.error) { problems.push({ field: name, code: parsed.error }); into[field.name] = null; return; }
      const bound = boundProblem(field, parsed.value);
      if (bound) problems.push({ ...bound, field: name });
      into[field.name] = parsed.value;
    };
    for (const field of fields) readField(field, form[field.name], config);
    if (!problems.length) {
      const rule = brokenRule(config);
      if (rule >= 0) problems.push({ field: null, code: "rule", rule: RULE_NAMES[rule], text: table.range_rules[rule] });
    }
    return { config, problems };
  }

  // The form of a configuration: number fields as text, the rest as values.
  function formOf(config) {
    const form = {};
    for (const field of fields) {
      const value = config[field.name];
      if (field.kind === "number" || field.kind === "int") form[field.name] = value === null ? "" : String(value);
      else if (field.kind === "font") form.font = value === null ? null : formOfFont(value);
      else form[field.name] = value;
    }
    return form;
  }
  function formOfFont(font) {
    const out = {};
    for (const f of fontFields) out[f.name] = f.kind === "number" || f.kind === "int" ? String(font[f.name]) : font[f.name];
    return out;
  }

  // The names an analysis under `config` publishes, in the service's order.
  function expectedNames(config) {
    if (config.mode === "preview") return [METADATA_NAME, "egg_AUDIO.wav", "egg_PSD.png"];
    if (config.mode === "inverse") return [METADATA_NAME, "egg_ORIG.wav", "egg_IF.wav"];
    if (config.mode === "batch" && !config.generate_images) return [METADATA_NAME, TABLE_NAME];
    return [METADATA_NAME, TABLE_NAME, ...FIGURE_NAMES];
  }

  // The task envelope of an analysis of the granted file `fileId`.
  const envelope = (fileId, key, config) => ({ op: "egg", id: fileId, key, config: clone(config) });

  return {
    fields, fontFields, byName, defaultConfig, defaultFont, effectiveF0, brokenRule, read, formOf, formOfFont,
    expectedNames, envelope, rules: table.range_rules.slice(), longBounds: { ...table.long_recording },
    maxSeconds: table.max_seconds, isLong: (facts) => isLongRecording(facts, table.long_recording),
  };
}

// What the result's metadata (egg.zav.json) says, for the summary beside
// the figures: method version, F0 evidence, masked rows, whether the
// recording was analysed block by block, the channel roles and the region.
export function metadataSummary(meta) {
  if (!meta || typeof meta !== "object") throw new TypeError("EGG metadata is not an object");
  const f0 = meta.f0_analysis && typeof meta.f0_analysis === "object" ? meta.f0_analysis : null;
  const track = (record) => record && typeof record === "object"
    ? { floor: record.floor_hz, ceiling: record.ceiling_hz, method: record.method ?? record.backend ?? null } : null;
  const selection = meta.selection && typeof meta.selection === "object" ? meta.selection : {};
  return {
    methodVersion: typeof meta.method_version === "string" ? meta.method_version : null,
    bounded: meta.method_version === "egg-bounded/2" || (meta.bounded !== null && meta.bounded !== undefined),
    f0Policy: f0 ? f0.revision ?? null : null,
    praat: f0 ? track(f0.praat) : null,
    reaper: f0 ? track(f0.reaper) : null,
    maskedRows: Number.isInteger(meta.csv_masked_rows) ? meta.csv_masked_rows : 0,
    mask: typeof meta.csv_mask === "string" ? meta.csv_mask : null,
    channelRoles: Array.isArray(meta.channel_roles) ? meta.channel_roles.slice() : null,
    sampleRate: meta.sample_rate_hz ?? null,
    region: Number.isFinite(selection.start_s) && Number.isFinite(selection.end_s) ? [selection.start_s, selection.end_s] : null,
    exportNames: meta.export_names && typeof meta.export_names === "object" ? { ...meta.export_names } : {},
    inverse: inverseView(meta),
  };
}

// The inverse filter's comparison of an "inverse" job (the metadata's
// `inverse_view`): the three spectra in dB over frequency, and the three
// central waveform pieces over time relative to the region's centre, each
// series of the same length as its axis. Null when the metadata has none or
// it does not hold together.
export const INVERSE_SERIES = ["audio", "inverse", "egg"];
export function inverseView(meta) {
  const v = meta && typeof meta === "object" ? meta.inverse_view : null;
  if (!v || typeof v !== "object") return null;
  const numbers = (key, length) => {
    const a = v[key];
    if (!Array.isArray(a) || (length !== undefined && a.length !== length)) return null;
    return a.every((x) => x === null || Number.isFinite(x)) ? a : null;
  };
  const frequencies = numbers("frequencies_hz");
  const times = numbers("relative_times_s");
  if (!frequencies || !times || !frequencies.length || !times.length) return null;
  const spectra = INVERSE_SERIES.map((k) => numbers(`${k}_db`, frequencies.length));
  const waves = INVERSE_SERIES.map((k) => numbers(`${k}_values`, times.length));
  if (spectra.includes(null) || waves.includes(null)) return null;
  return { frequencies, spectra, times, waves, lpOrder: Number.isInteger(v.lp_order) ? v.lp_order : null,
    gciCount: Number.isInteger(v.gci_count) ? v.gci_count : null };
}

// A CSV table as the service writes it (comma-separated, a header row,
// numbers or "NaN", CRLF or LF line ends, no quoting): {columns, rows}.
// At most `maxRows` rows are kept; `total` counts them all.
export function parseCsv(text, maxRows = Infinity) {
  const lines = text.split(/\r?\n/);
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  if (!lines.length) return { columns: [], rows: [], total: 0 };
  const columns = lines[0].split(",");
  const rows = [];
  for (let i = 1; i < lines.length && rows.length < maxRows; i++) rows.push(lines[i].split(","));
  return { columns, rows, total: lines.length - 1 };
}

// The page's sign for a cell without a value.
export const NO_VALUE = "—";

// A cell of the data table as the page shows it: the file's "NaN" (its
// spelling of a missing value, kept in the saved file) and an empty cell
// become the page's sign for no value; anything else is shown as written.
export function shownCell(text) {
  const cell = String(text ?? "").trim();
  return cell === "" || /^[+-]?nan$/i.test(cell) ? NO_VALUE : cell;
}

// The page's wording of an EGG job's public error code (the code stays
// visible beside it); codes shared with other jobs keep their wording.
export function eggErrorKey(code) {
  if (/^(egg_input_budget|egg_inverse_budget|analysis_output_limit)$/.test(code)) return "job.limit";
  if (/^(egg_stereo_required|egg_sample_rate)$/.test(code)) return "job.audio";
  if (/^(egg_[a-z_]+_(failed|unavailable)|font_unavailable|egg_incomplete_export)$/.test(code)) return "job.stage";
  return jobErrorKey(code);
}

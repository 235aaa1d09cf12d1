// Acoustic analysis settings: the fields the service accepts, their units,
// bounds and defaults, checked in the page before anything is submitted,
// and the configuration snapshot a batch carries. Everything comes from the
// service's settings table (the build's settings-data.js):
//
//   const kit = settingsKit(SETTINGS_DATA);
//   kit.validateSettings(kit.defaultSettings());   // []

import { decimalText } from "./numbers.js";
import { PARAMETER_KEYS } from "./parameters.js";

// The form leads with the F0 range and the frame grid; the other fields
// follow the table's order.
const LEADING_FIELDS = ["min_f0", "max_f0", "frameshift_ms", "windowsize_ms"];

// One field of the page: kind "number" (any finite number), "int" (whole
// number) or "bool"; min/max inclusive unless minExclusive is set.
function fieldOf(row) {
  const field = { name: row.name, kind: row.kind, unit: row.unit, def: row.default };
  if (row.kind !== "bool") {
    field.min = row.min;
    field.max = row.max;
    if (row.min_exclusive) field.minExclusive = true;
  }
  return field;
}

// The page's fields in form order.
export function settingFields(data) {
  const fields = data.acoustic_settings.map(fieldOf);
  const rank = (f) => { const at = LEADING_FIELDS.indexOf(f.name); return at < 0 ? LEADING_FIELDS.length : at; };
  return fields.map((f, i) => [f, i]).sort(([a, i], [b, j]) => rank(a) - rank(b) || i - j).map(([f]) => f);
}

// The request limits the page keeps to.
export function settingLimits(data) {
  const l = data.limits;
  return {
    maxSelectedKeys: l.max_selection_keys,
    maxBatchInputs: l.max_batch_inputs,
    oneFileMaxCells: l.one_file_max_cells,
    oneFileMaxSamples: l.one_file_max_samples,
    maxSeconds: l.extended_max_duration_s,
  };
}

// The settings functions over one table: fields, limits, defaultSettings,
// parseField, validateSettings, validateSelection, extendedBlock and
// configSnapshot.
export function settingsKit(data) {
  const fields = settingFields(data);
  const limits = settingLimits(data);
  const byName = new Map(fields.map((f) => [f.name, f]));
  const clone = (value) => JSON.parse(JSON.stringify(value));

  const defaultSettings = () => Object.fromEntries(fields.map((f) => [f.name, f.def]));

  // Parses what a form field holds into the field's type. Returns
  // {value} or {error: "required" | "not_number" | "ambiguous_comma" |
  // "not_integer"}.
  function parseField(name, raw) {
    const field = byName.get(name);
    if (!field) throw new RangeError(`unknown setting ${name}`);
    if (field.kind === "bool") return { value: raw === true || raw === "true" || raw === "on" };
    if (typeof raw !== "number" && String(raw ?? "").trim() === "") return { error: "required" };
    // Number() accepts "0x10", "Infinity" and "" quietly; insist on a decimal
    // (with a point, or a comma as many locales write it).
    const decimal = typeof raw === "number" ? { text: String(raw) } : decimalText(raw);
    if (decimal.error) return { error: decimal.error };
    const value = Number(decimal.text);
    if (!Number.isFinite(value)) return { error: "not_number" };
    if (field.kind === "int" && !Number.isInteger(value)) return { error: "not_integer" };
    return { value };
  }

  // Checks a settings object. Returns a list of problems, empty when the
  // service would accept it: {field, code, min?, max?} with code one of
  // "required", "not_number", "not_integer", "range", "f0_order", "unknown".
  function validateSettings(settings) {
    const problems = [];
    for (const name of Object.keys(settings)) {
      if (!byName.has(name)) problems.push({ field: name, code: "unknown" });
    }
    for (const field of fields) {
      const value = settings[field.name];
      if (field.kind === "bool") {
        if (typeof value !== "boolean") problems.push({ field: field.name, code: "required" });
        continue;
      }
      if (typeof value !== "number" || !Number.isFinite(value)) {
        problems.push({ field: field.name, code: "not_number" });
        continue;
      }
      if (field.kind === "int" && !Number.isInteger(value)) {
        problems.push({ field: field.name, code: "not_integer" });
        continue;
      }
      const low = field.minExclusive ? value <= field.min : value < field.min;
      if (low || value > field.max) {
        problems.push({ field: field.name, code: "range", min: field.min, max: field.max, minExclusive: !!field.minExclusive });
      }
    }
    const { min_f0: lo, max_f0: hi } = settings;
    if (typeof lo === "number" && typeof hi === "number" && Number.isFinite(lo) && Number.isFinite(hi) && !(lo < hi)) {
      problems.push({ field: "max_f0", code: "f0_order" });
    }
    return problems;
  }

  // The extended block that sends an analysis to the long-recording path.
  const extendedBlock = () => clone(data.defaults.extended);

  // The configuration snapshot of an analysis batch.
  // audioChannel (from 0) is the channel the extended analysis reads; null
  // analyses the mean of the channels.
  function configSnapshot(settings, keys, { extended = false, audioChannel = null } = {}) {
    const config = {
      settings: { ...settings },
      selection: { mode: "catalog", keys: orderedSelection(keys) },
      backend_policy: clone(data.defaults.backend_policy),
    };
    if (extended) {
      config.extended = extendedBlock();
      if (audioChannel !== null) config.extended.audio_channel = audioChannel;
    }
    return config;
  }

  // What the page keeps between sessions (through the shell, beside the
  // language): the form as typed and the measures, and back. Unknown
  // fields and keys, and values of the wrong kind, are dropped, so a file
  // from another version never breaks the form.
  const keptSettings = (form, keys) => ({ form: { ...form }, keys: orderedSelection([...keys]) });
  function restoreSettings(kept, defaults = defaultSettings()) {
    const form = { ...defaults };
    let keys = null;
    if (!kept || typeof kept !== "object") return { form, keys };
    const saved = kept.form && typeof kept.form === "object" ? kept.form : {};
    for (const field of fields) {
      const value = saved[field.name];
      if (field.kind === "bool" ? typeof value === "boolean" : (typeof value === "string" && value.length <= 40) || Number.isFinite(value)) {
        form[field.name] = value;
      }
    }
    if (Array.isArray(kept.keys)) {
      const known = new Set(PARAMETER_KEYS);
      keys = kept.keys.filter((k) => known.has(k));
    }
    return { form, keys };
  }

  return {
    keptSettings, restoreSettings,
    fields, limits, defaultSettings, parseField, validateSettings,
    validateSelection: (keys) => validateSelection(keys, limits.maxSelectedKeys), extendedBlock, configSnapshot,
  };
}

// Checks a catalogue selection: at least one key, no key twice, only
// catalogue keys, at most `maxKeys`. Returns a list of problems {code, key?}.
export function validateSelection(keys, maxKeys) {
  const problems = [];
  if (!Array.isArray(keys) || keys.length === 0) return [{ code: "empty_selection" }];
  if (keys.length > maxKeys) problems.push({ code: "too_many" });
  const known = new Set(PARAMETER_KEYS);
  const seen = new Set();
  for (const key of keys) {
    if (!known.has(key)) problems.push({ code: "unknown_key", key });
    else if (seen.has(key)) problems.push({ code: "duplicate_key", key });
    seen.add(key);
  }
  return problems;
}

// Keys in catalogue order, whatever order the user ticked them in.
export function orderedSelection(keys) {
  const wanted = new Set(keys);
  return PARAMETER_KEYS.filter((k) => wanted.has(k));
}

// Acoustic analysis settings: the fields the service accepts, their bounds
// and defaults, checked in the page before anything is submitted, and the
// configuration snapshot a batch carries.

import { PARAMETER_KEYS } from "./parameters.js";

// kind: "number" (any finite number), "int" (whole number), "bool".
// min/max are inclusive unless minExclusive is set.
export const SETTING_FIELDS = [
  { name: "min_f0", kind: "number", min: 10, max: 1000, def: 30.0 },
  { name: "max_f0", kind: "number", min: 50, max: 2000, def: 800.0 },
  { name: "frameshift_ms", kind: "number", min: 0.1, max: 1000, def: 5.0 },
  { name: "windowsize_ms", kind: "number", min: 1, max: 1000, def: 40.0 },
  { name: "silence_threshold", kind: "number", min: 0, max: 1, def: 0.03 },
  { name: "energy_window_ms", kind: "number", min: 1, max: 1000, def: 40.0 },
  { name: "smooth_win_size", kind: "int", min: 1, max: 100, def: 10 },
  { name: "lip_smooth_win_size", kind: "int", min: 0, max: 100, def: 0 },
  { name: "only_voiced", kind: "bool", def: true },
  { name: "n_periods", kind: "int", min: 1, max: 100, def: 3 },
  { name: "num_formants", kind: "int", min: 3, max: 10, def: 5 },
  { name: "max_formant", kind: "number", min: 0, minExclusive: true, max: 10000, def: 6000.0 },
  { name: "reaper_hilbert", kind: "bool", def: true },
  { name: "reaper_no_highpass", kind: "bool", def: false },
];

const FIELD_BY_NAME = new Map(SETTING_FIELDS.map((f) => [f.name, f]));
export const MAX_SELECTED_KEYS = 80;

export function defaultSettings() {
  return Object.fromEntries(SETTING_FIELDS.map((f) => [f.name, f.def]));
}

// Parses what a form field holds into the field's type. Returns
// {value} or {error: "required" | "not_number" | "not_integer"}.
export function parseField(name, raw) {
  const field = FIELD_BY_NAME.get(name);
  if (!field) throw new RangeError(`unknown setting ${name}`);
  if (field.kind === "bool") return { value: raw === true || raw === "true" || raw === "on" };
  const text = typeof raw === "number" ? String(raw) : String(raw ?? "").trim();
  if (text === "") return { error: "required" };
  // Number() accepts "0x10", "Infinity" and "" quietly; insist on a decimal.
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) return { error: "not_number" };
  const value = Number(text);
  if (!Number.isFinite(value)) return { error: "not_number" };
  if (field.kind === "int" && !Number.isInteger(value)) return { error: "not_integer" };
  return { value };
}

// Checks a settings object. Returns a list of problems, empty when the
// service would accept it: {field, code, min?, max?} with code one of
// "required", "not_number", "not_integer", "range", "f0_order", "unknown".
export function validateSettings(settings) {
  const problems = [];
  for (const name of Object.keys(settings)) {
    if (!FIELD_BY_NAME.has(name)) problems.push({ field: name, code: "unknown" });
  }
  for (const field of SETTING_FIELDS) {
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

// Checks a catalogue selection: at least one key, no key twice, only
// catalogue keys. Returns a list of problems {code, key?}.
export function validateSelection(keys) {
  const problems = [];
  if (!Array.isArray(keys) || keys.length === 0) return [{ code: "empty_selection" }];
  if (keys.length > MAX_SELECTED_KEYS) problems.push({ code: "too_many" });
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

// The extended block that sends an analysis to the long-recording path.
export function extendedBlock() {
  return { revision: "bounded/1", max_duration_s: 1800, audio_channel: null, egg: null, channel_overrides: {} };
}

// The configuration snapshot of an analysis batch.
export function configSnapshot(settings, keys, { extended = false } = {}) {
  const config = {
    settings: { ...settings },
    selection: { mode: "catalog", keys: orderedSelection(keys) },
    backend_policy: { reaper: "native_then_python", wm_f0: "irapt_then_praat" },
  };
  if (extended) config.extended = extendedBlock();
  return config;
}

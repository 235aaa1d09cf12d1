// Module settings kept with the account on the multi-user server: read once
// with their revisions, edited key by key, and written module by module with
// the revision they were read at. A write computed from a stale read (the
// settings changed in another tab or browser) is refused; the edits stay
// and are laid over the fresh values after a reload. Nothing here touches
// the document.

import { AccountError } from "./account.js";

// A field's text as the page shows it: the stored JSON value, or empty.
export function fieldText(value) {
  return value === undefined ? "" : JSON.stringify(value);
}

// What a typed text means: JSON when it reads as JSON, else the text itself;
// an empty field stores null.
export function fieldValue(text) {
  const written = String(text ?? "").trim();
  if (written === "") return null;
  try {
    return JSON.parse(written);
  } catch {
    return written;
  }
}

export class PreferenceEditor {
  constructor(client) {
    this.client = client;
    this.allowed = {}; // module → its top-level keys
    this.stored = new Map(); // module → {revision, values, updated_at}
    this.edits = new Map(); // module → {key: value} not yet written
    this.errors = new Map(); // module → {key: detail} of a refused write
    this.stale = new Set(); // modules whose write met a newer revision
    this.loaded = false;
  }

  modules() { return Object.keys(this.allowed); }
  keys(module) { return this.allowed[module] || []; }
  revision(module) { return this.stored.has(module) ? this.stored.get(module).revision : 0; }
  storedValue(module, key) { return this.stored.has(module) ? this.stored.get(module).values[key] : undefined; }
  edited(module) { return this.edits.get(module) || {}; }
  hasEdits(module) { return Object.keys(this.edited(module)).length > 0; }
  errorsOf(module) { return this.errors.get(module) || {}; }
  isStale(module) { return this.stale.has(module); }

  // The value the field shows: the edit when there is one, else the stored one.
  value(module, key) {
    const edits = this.edited(module);
    return key in edits ? edits[key] : this.storedValue(module, key);
  }

  // Reads every module again. Edits not yet written are kept; the modules
  // take the fresh revisions, so that the next write can succeed.
  async load() {
    const view = await this.client.preferences();
    this.allowed = (view && view.allowed_fields) || {};
    this.stored = new Map(((view && view.modules) || []).map((row) => [row.module, row]));
    this.stale.clear();
    this.loaded = true;
    return view;
  }

  edit(module, key, value) {
    if (!this.keys(module).includes(key)) throw new Error(`${module} keeps no ${key}`);
    const edits = { ...this.edited(module) };
    if (JSON.stringify(value) === JSON.stringify(this.storedValue(module, key))) delete edits[key];
    else edits[key] = value;
    this.edits.set(module, edits);
    const errors = { ...this.errorsOf(module) };
    delete errors[key];
    this.errors.set(module, errors);
  }

  // Writes a change the page makes by itself (not the fields' edits, which
  // stay as they are) at the revision last read. A stale revision is read
  // again and the write tried once more: such a change only sets its keys.
  // `onConflict(fresh)` hears the values another tab or browser had written
  // meanwhile, before this change is laid over them.
  async write(module, changes, { onConflict = null } = {}) {
    for (let attempt = 0; ; attempt += 1) {
      try {
        const row = await this.client.patchPreferences(module, this.revision(module), changes);
        this.stored.set(module, row);
        return row;
      } catch (error) {
        if (attempt > 0 || !(error instanceof AccountError) || error.status !== 409) throw error;
        await this.load();
        if (onConflict) onConflict(this.stored.has(module) ? this.stored.get(module).values : {});
      }
    }
  }

  discard(module) {
    this.edits.delete(module);
    this.errors.delete(module);
  }

  // Writes the module's edits at the revision last read. Answers "saved",
  // "unchanged", "stale" (409: edits kept, a reload is needed) or "invalid"
  // (422: the server's detail beside every field of the write); any other
  // refusal is thrown.
  async save(module) {
    const changes = this.edited(module);
    if (Object.keys(changes).length === 0) return "unchanged";
    try {
      const row = await this.client.patchPreferences(module, this.revision(module), changes);
      this.stored.set(module, row);
      this.edits.delete(module);
      this.errors.delete(module);
      this.stale.delete(module);
      return "saved";
    } catch (error) {
      if (!(error instanceof AccountError)) throw error;
      if (error.status === 409) {
        this.stale.add(module);
        return "stale";
      }
      if (error.status === 422) {
        this.errors.set(module, Object.fromEntries(Object.keys(changes).map((key) => [key, error.code])));
        return "invalid";
      }
      throw error;
    }
  }
}

// The interface language kept with the account, when it is one the page
// speaks.
export function keptLocale(editor, locales) {
  const code = editor && editor.loaded ? editor.storedValue("APP", "uiLocale") : undefined;
  return locales.includes(code) ? code : null;
}

// The wording key of a refused field; a text the server words itself (the
// vocal-tract perturbation checks) is shown as it came.
export function fieldErrorText(detail, t) {
  const known = ["invalid_settings_field", "settings_too_large", "invalid_request"];
  return known.includes(detail) ? t(`prefs.error.${detail}`) : detail;
}

// The acoustic analysis form (M01) as the account keeps it: the settings
// the form holds under `settings` (only the keys the server keeps there;
// a typed text stays text) and the chosen measures under `parameters`.
export const M01_SETTING_KEYS = ["silence_threshold", "energy_window_ms", "frameshift_ms", "windowsize_ms",
  "smooth_win_size", "lip_smooth_win_size", "only_voiced", "n_periods", "num_formants", "max_formant", "min_f0",
  "max_f0", "reaper_hilbert", "reaper_no_highpass"];

export function m01Changes(kept) {
  const form = kept && kept.form && typeof kept.form === "object" ? kept.form : {};
  const settings = {};
  for (const key of M01_SETTING_KEYS) if (key in form) settings[key] = form[key];
  return { settings, parameters: Array.isArray(kept && kept.keys) ? [...kept.keys] : [] };
}

// What of the form differs from what the account keeps (`stored`, the M01
// values last read): the settings keys whose value changed and the
// measures when they changed; null when nothing did. Written at a stale
// revision, only these land over what another tab wrote.
export function m01Delta(kept, stored) {
  const whole = m01Changes(kept);
  const before = stored && typeof stored === "object" ? stored : {};
  const settingsBefore = before.settings && typeof before.settings === "object" ? before.settings : {};
  const settings = {};
  for (const [key, value] of Object.entries(whole.settings)) {
    if (JSON.stringify(value) !== JSON.stringify(settingsBefore[key])) settings[key] = value;
  }
  const changes = {};
  if (Object.keys(settings).length) changes.settings = settings;
  if (JSON.stringify(whole.parameters) !== JSON.stringify(before.parameters)) changes.parameters = whole.parameters;
  return Object.keys(changes).length ? changes : null;
}

// The form kept with the account, in the shape the settings view restores
// ({form, keys}), or null when the account keeps none.
export function m01Kept(values) {
  if (!values || typeof values !== "object") return null;
  const form = values.settings && typeof values.settings === "object" ? values.settings : null;
  const keys = Array.isArray(values.parameters) ? values.parameters : null;
  if (!form && !keys) return null;
  return { form: form || {}, keys };
}

// What of a module's values (`values`, what the page holds now) differs
// from what the account keeps (`stored`): objects are compared key by key,
// so that a change of one nested key leaves its siblings out of the write
// (the server merges objects key by key); anything else is written whole
// when it changed. Null when nothing did.
export function settingsDelta(values, stored) {
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const before = isObject(stored) ? stored : {};
  const changes = {};
  for (const [key, value] of Object.entries(isObject(values) ? values : {})) {
    if (value === undefined) continue;
    if (isObject(value) && isObject(before[key])) {
      const inner = settingsDelta(value, before[key]);
      if (inner) changes[key] = inner;
    } else if (JSON.stringify(value) !== JSON.stringify(before[key])) {
      changes[key] = value;
    }
  }
  return Object.keys(changes).length ? changes : null;
}

// A module's form as the account keeps it under `key`: of the kept object,
// the fields the form has (`form`, the current one) whose kept value is of
// the same type as the form's, and passes `accept(name, value)` when given.
// Null when the account keeps nothing usable.
export function keptForm(values, key, form, accept = () => true) {
  const kept = values && typeof values === "object" ? values[key] : null;
  if (!kept || typeof kept !== "object" || Array.isArray(kept)) return null;
  const out = {};
  for (const [name, value] of Object.entries(kept)) {
    if (!Object.hasOwn(form, name) || typeof value !== typeof form[name] || value === null) continue;
    if (accept(name, value)) out[name] = value;
  }
  return Object.keys(out).length ? out : null;
}

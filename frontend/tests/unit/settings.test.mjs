import assert from "node:assert/strict";
import { test } from "node:test";
import { displayLabel, LIP_KEYS, PARAMETER_GROUPS, PARAMETER_KEYS, keyOfColumn, labelOf } from "../../src/lib/parameters.js";
import { settingsKit } from "../../src/lib/settings.js";
import { SETTINGS_DATA } from "./settings_data.mjs";

const { configSnapshot, defaultSettings, fields, keptSettings, limits, parseField, restoreSettings, validateSelection, validateSettings } = settingsKit(SETTINGS_DATA);

test("the catalogue: 80 keys in order, nine groups", () => {
  assert.equal(PARAMETER_KEYS.length, 80);
  assert.equal(new Set(PARAMETER_KEYS).size, 80);
  assert.equal(PARAMETER_KEYS[0], "pF0");
  assert.equal(PARAMETER_KEYS[55], "CPP_rF0");
  assert.equal(PARAMETER_KEYS[56], "Intensity");
  assert.equal(PARAMETER_KEYS.at(-1), "LipCirc");
  assert.ok(PARAMETER_KEYS.indexOf("HNR05_rF0") > PARAMETER_KEYS.indexOf("HNR35_pF0"));
  assert.equal(PARAMETER_KEYS.indexOf("H1A1c_pF0"), PARAMETER_KEYS.indexOf("H1A3u_rF0") + 1);
  assert.equal(PARAMETER_GROUPS.length, 9);
  assert.equal(labelOf("H1H2c_rF0"), "H1*-H2* (rF0)");
  assert.equal(labelOf("H2KH5Kc_rF0"), "2K*-5K* (rF0)");
  for (const [label, key] of [["H1*-A1* (pF0)", "H1A1c_pF0"], ["F0 - GCI", "gF0"], ["CPP (gF0)", "CPP_gF0"], ["Time_s", "Time_s"], ["唇圆度", "LipCirc"]]) {
    assert.equal(keyOfColumn(label), key);
  }
});

test("settings: defaults pass; each bound is checked at its edge", () => {
  assert.deepEqual(validateSettings(defaultSettings()), []);
  const cases = [
    ["min_f0", 10, null], ["min_f0", 9.999, "range"], ["max_f0", 2000, null], ["max_f0", 2000.5, "range"],
    ["frameshift_ms", 0.1, null], ["frameshift_ms", 0.09, "range"], ["silence_threshold", 0, null], ["silence_threshold", 1.01, "range"],
    ["max_formant", 0, "range"], ["max_formant", 0.001, null], ["max_formant", 10001, "range"],
    ["num_formants", 3, null], ["num_formants", 2, "range"], ["num_formants", 4.5, "not_integer"],
    ["lip_smooth_win_size", 0, null], ["smooth_win_size", 0, "range"], ["n_periods", 101, "range"],
    ["only_voiced", "yes", "required"], ["windowsize_ms", Number.NaN, "not_number"],
  ];
  for (const [field, value, code] of cases) {
    const problems = validateSettings({ ...defaultSettings(), [field]: value });
    assert.deepEqual(problems.map((p) => p.code), code ? [code] : [], `${field}=${value}`);
  }
  assert.deepEqual(validateSettings({ ...defaultSettings(), min_f0: 100, max_f0: 100 }).map((p) => p.code), ["f0_order"]);
  assert.deepEqual(validateSettings({ ...defaultSettings(), extra: 1 }).map((p) => p.code), ["unknown"]);
});

test("form fields parse as decimals only", () => {
  const cases = [["min_f0", "75", 75], ["min_f0", " 1e2 ", 100], ["min_f0", ".5", 0.5], ["min_f0", "", "required"],
    ["min_f0", "0x10", "not_number"], ["min_f0", "Infinity", "not_number"], ["min_f0", "12abc", "not_number"],
    ["num_formants", "4.0", 4], ["num_formants", "4.5", "not_integer"], ["only_voiced", true, true],
    // a decimal comma as many locales write it; one that could group thousands is not guessed
    ["min_f0", "75,5", 75.5], ["min_f0", " -0,25 ", -0.25], ["max_formant", "5500,0", 5500], ["max_formant", "1,000", "ambiguous_comma"],
    ["min_f0", "7,5,5", "not_number"], ["min_f0", "7.5,5", "not_number"], ["num_formants", "4,5", "not_integer"]];
  for (const [field, raw, want] of cases) {
    const got = parseField(field, raw);
    assert.deepEqual(got, typeof want === "string" ? { error: want } : { value: want }, `${field}=${JSON.stringify(raw)}`);
  }
});

test("selection and the configuration snapshot", () => {
  assert.deepEqual(validateSelection([]).map((p) => p.code), ["empty_selection"]);
  assert.deepEqual(validateSelection(["pF0", "pF0"]).map((p) => p.code), ["duplicate_key"]);
  assert.deepEqual(validateSelection(["pF0", "Energy"]).map((p) => p.code), ["unknown_key"]);
  const config = configSnapshot(defaultSettings(), ["CPP_pF0", "pF0"]);
  assert.deepEqual(config.selection, { mode: "catalog", keys: ["pF0", "CPP_pF0"] }, "keys in catalogue order");
  assert.equal("extended" in config, false, "no extended key unless the long path is wanted");
  const long = configSnapshot(defaultSettings(), ["pF0"], { extended: true });
  assert.deepEqual(long.extended, { revision: "bounded/1", max_duration_s: 1800, audio_channel: null, egg: null, channel_overrides: {} });
});

test("the form follows the service's table: F0 range and frame grid first, units and limits from the table", () => {
  assert.deepEqual(fields.map((f) => f.name), ["min_f0", "max_f0", "frameshift_ms", "windowsize_ms", "silence_threshold",
    "energy_window_ms", "smooth_win_size", "lip_smooth_win_size", "only_voiced", "n_periods", "num_formants", "max_formant",
    "reaper_hilbert", "reaper_no_highpass"]);
  const rows = new Map(SETTINGS_DATA.acoustic_settings.map((r) => [r.name, r]));
  for (const f of fields) {
    const row = rows.get(f.name);
    assert.equal(f.unit, row.unit, f.name);
    assert.equal(f.def, row.default, f.name);
    if (f.kind !== "bool") assert.deepEqual([f.min, f.max, !!f.minExclusive], [row.min, row.max, row.min_exclusive], f.name);
  }
  assert.equal(fields.find((f) => f.name === "min_f0").unit, "Hz");
  assert.deepEqual(limits, { maxSelectedKeys: 80, maxBatchInputs: 1000, oneFileMaxCells: 200000, oneFileMaxSamples: 2000000, maxSeconds: 1800 });
  assert.deepEqual(validateSelection(Array(81).fill("pF0")).map((p) => p.code).slice(0, 1), ["too_many"]);
});

test("the lip measures read in the page's language; their stored labels still map back", () => {
  for (const key of LIP_KEYS) {
    const [zh, en, ja] = ["zh-CN", "en", "ja"].map((locale) => displayLabel(key, locale));
    assert.equal(zh, labelOf(key), "Chinese as stored");
    assert.match(en, /^Lip [a-z]+$/, key);
    assert.ok(new Set([zh, en, ja]).size === 3 && ja !== labelOf(key), `${key}: ${ja}`);
    assert.equal(keyOfColumn(labelOf(key)), key);
  }
  assert.equal(displayLabel("H1H2c_pF0", "en"), "H1*-H2* (pF0)");
});

test("settings kept between sessions come back; what another version wrote cannot break the form", () => {
  const form = { ...defaultSettings(), min_f0: "75,5", max_f0: 400, only_voiced: true };
  const kept = JSON.parse(JSON.stringify(keptSettings(form, new Set(["CPP_pF0", "pF0"]))));
  assert.deepEqual(kept.keys, ["pF0", "CPP_pF0"]);
  assert.deepEqual(restoreSettings(kept), { form, keys: ["pF0", "CPP_pF0"] });
  const odd = restoreSettings({ form: { min_f0: { x: 1 }, max_f0: "x".repeat(41), only_voiced: "yes", gone: 5, num_formants: 5 },
    keys: ["pF0", "Energy"] });
  assert.deepEqual(odd.form, { ...defaultSettings(), num_formants: 5 }, "wrong kinds fall back to the defaults, unknown fields dropped");
  assert.deepEqual(odd.keys, ["pF0"]);
  assert.deepEqual(restoreSettings({}), { form: defaultSettings(), keys: null }, "nothing kept: defaults, measures untouched");
  assert.deepEqual(restoreSettings(null).keys, null);
});

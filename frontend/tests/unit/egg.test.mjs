import assert from "node:assert/strict";
import { test } from "node:test";
import { eggErrorKey, eggKit, inverseView, metadataSummary, NO_VALUE, parseCsv, RULE_NAMES, shownCell } from "../../src/lib/egg.js";
import { EGG_TEXTS } from "../../src/lib/egg_messages.js";
import { pageText } from "../../src/lib/messages.js";
import { SETTINGS_DATA } from "./settings_data.mjs";

const kit = eggKit(SETTINGS_DATA.egg);
const form = (changes = {}) => ({ ...kit.formOf(kit.defaultConfig()), ...changes });
const codes = (changes) => kit.read(form(changes)).problems.map((p) => (p.code === "rule" ? p.rule : `${p.field}:${p.code}`));

test("the range rules: the service's texts in its order, worded by the catalogue, each caught as the user types", () => {
  assert.deepEqual(SETTINGS_DATA.egg.range_rules, RULE_NAMES.map((name) => pageText(`egg.rule.${name}`, {}, "en")),
    "the English catalogue text of each rule is the model's own, in the model's order");
  const cases = [
    // [changes, the first broken rule or null]
    [{}, null],
    [{ keep_reaper_f0: true }, "reaperPolicy"],
    [{ keep_reaper_f0: true, f0_policy: "audio-f0/2" }, null],
    [{ f0_min_hz: "700" }, "f0Order"],
    [{ f0_min_hz: "700", f0_policy: "audio-f0/2" }, null],
    [{ f0_min_hz: "200", f0_max_hz: "200" }, "f0Order"],
    [{ micro_width_ms: "49" }, "microPreview"],
    [{ micro_width_ms: "50.0" }, null],
    [{ micro_center: "1" }, "microPreview"],
    [{ highpass_cutoff: "1000" }, "filterRange"],
    [{ spec_vmin: "-10" }, "filterRange"],
    [{ roi_start: "2" }, "roi"],
    [{ roi_start: "2", roi_end: "2" }, "roi"],
    [{ roi_start: "1", roi_end: "2.5" }, null],
    [{ mode: "batch", signal_mode: "raw" }, "batchWhole"],
    [{ mode: "batch", roi_end: "3" }, "batchWhole"],
    [{ mode: "inverse" }, "inverseRoi"],
    [{ mode: "inverse", roi_start: "5", roi_end: "15" }, null],
    [{ mode: "inverse", roi_start: "5", roi_end: "15.001" }, "inverseRoi"],
    [{ lp_order: "30" }, "lpOrder"],
    [{ mode: "inverse", roi_end: "1", lp_order: "30" }, null],
    // two rules broken: the earlier one in the model's order is reported
    [{ keep_reaper_f0: true, lp_order: "30", highpass_cutoff: "5000" }, "reaperPolicy"],
  ];
  for (const [changes, rule] of cases) {
    assert.deepEqual(codes(changes), rule ? [rule] : [], JSON.stringify(changes));
  }
  const [problem] = kit.read(form({ roi_start: "2" })).problems;
  assert.equal(problem.text, "Specify a nonempty ROI or the whole file");
  for (const locale of ["zh-CN", "ja"]) assert.notEqual(pageText("egg.rule.roi", {}, locale), problem.text, locale);
});

test("field bounds come from the published schema and are checked at their edges, before the rules", () => {
  const cases = [
    [{ highpass_cutoff: "0" }, ["highpass_cutoff:range"]],
    [{ highpass_cutoff: "0.001" }, []],
    [{ lowpass_cutoff: "48000" }, ["lowpass_cutoff:range"]],
    [{ lowpass_cutoff: "47999.5" }, []],
    [{ f0_min_hz: "9.99" }, ["f0_min_hz:range"]],
    [{ f0_min_hz: "10", f0_max_hz: "2000" }, []],
    [{ roi_end: "0" }, ["roi_end:range"]],
    [{ peak_prominence: "10.5" }, ["peak_prominence:range"]],
    [{ spec_window_ms: "" }, ["spec_window_ms:required"]],
    [{ roi_end: "" }, []],
    [{ silence_threshold: "0x1" }, ["silence_threshold:not_number"]],
    [{ mode: "inverse", roi_end: "1", lp_order: "3.5" }, ["lp_order:not_integer"]],
    [{ mode: "preview" }, []],
    [{ mode: "whole" }, ["mode:choice"]],
    // a field problem hides the rules until the field is sound
    [{ highpass_cutoff: "-1", keep_reaper_f0: true }, ["highpass_cutoff:range"]],
  ];
  for (const [changes, want] of cases) assert.deepEqual(codes(changes), want, JSON.stringify(changes));
  const highpass = kit.byName.get("highpass_cutoff");
  assert.deepEqual([highpass.min, highpass.max, highpass.minExclusive, highpass.maxExclusive], [0, 48000, true, true]);
  assert.equal(kit.read(form({ roi_start: "0,5", roi_end: "1,25" })).config.roi_end, 1.25, "a decimal comma counts");
});

test("the request: every field spelled out, the page's choices in it, fonts only when asked for", () => {
  const empty = kit.read(form());
  assert.deepEqual(empty.problems, []);
  const { config } = empty;
  assert.equal(config.mode, "single");
  assert.equal(config.roi_end, null);
  assert.equal(config.font, null);
  assert.equal(config.export_policy, "sample-aligned/1");
  assert.deepEqual(Object.keys(config), Object.keys(SETTINGS_DATA.egg.config.properties), "every field, in the model's order");
  assert.deepEqual(kit.effectiveF0(config), { floor: 75, ceiling: 600 });
  assert.deepEqual(kit.effectiveF0({ ...config, f0_policy: "audio-f0/2", f0_max_hz: 500 }), { floor: 30, ceiling: 500 });

  const chosen = kit.read({ ...form({ mode: "single", roi_start: "0", roi_end: "2.5", flip_channels: true, gci_method: "scale",
    f0_policy: "audio-f0/2", keep_reaper_f0: true, f0_min_hz: "60" }), font: { ...kit.formOfFont(kit.defaultFont()), zh: "Noto Sans CJK SC", size_px: "14" } });
  assert.deepEqual(chosen.problems, []);
  const envelope = kit.envelope("F3", "egg-0123456789", chosen.config);
  assert.deepEqual(Object.keys(envelope), ["op", "id", "key", "config"]);
  assert.equal(envelope.op, "egg");
  assert.equal(envelope.id, "F3");
  assert.deepEqual({ roi_end: envelope.config.roi_end, flip: envelope.config.flip_channels, gci: envelope.config.gci_method,
    reaper: envelope.config.keep_reaper_f0, floor: envelope.config.f0_min_hz, ceiling: envelope.config.f0_max_hz },
  { roi_end: 2.5, flip: true, gci: "scale", reaper: true, floor: 60, ceiling: null });
  assert.deepEqual(envelope.config.font, { schema_version: "font/1", zh: "Noto Sans CJK SC", latin: "Segoe UI", ipa: "Doulos SIL",
    size_px: 14, fallback_policy: "strict" });
  const badFont = kit.read({ ...form(), font: { ...kit.formOfFont(kit.defaultFont()), latin: "Evil;Font", size_px: "30" } });
  assert.deepEqual(badFont.problems.map((p) => `${p.field}:${p.code}`), ["font.latin:text", "font.size_px:range"]);

  assert.deepEqual(kit.expectedNames(config), ["egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"]);
  assert.deepEqual(kit.expectedNames({ ...config, mode: "batch" }), ["egg.zav.json", "egg_DATA.csv"]);
  assert.deepEqual(kit.expectedNames({ ...config, mode: "inverse" }), ["egg.zav.json", "egg_ORIG.wav", "egg_IF.wav"]);
});

test("a long recording: above 120 s, 5,760,000 frames or 64 MB, each bound exclusive", () => {
  const cases = [
    [{ frames: 120 * 44100, sampleRate: 44100, bytes: 1000 }, false],
    [{ frames: 120 * 44100 + 1, sampleRate: 44100, bytes: 1000 }, true],
    [{ frames: 5_760_000, sampleRate: 96000, bytes: 1000 }, false],
    [{ frames: 5_760_001, sampleRate: 96000, bytes: 1000 }, true],
    [{ frames: 10, sampleRate: 8000, bytes: 64_000_000 }, false],
    [{ frames: 10, sampleRate: 8000, bytes: 64_000_001 }, true],
  ];
  for (const [facts, long] of cases) assert.equal(kit.isLong(facts), long, JSON.stringify(facts));
  assert.equal(kit.isLong(null), false);
});

test("the result: metadata summary, the data table, and job errors in words", () => {
  const whole = metadataSummary({ schema_version: "m03/1", method_version: "egg-legacy/1", channel_roles: ["audio", "egg"],
    csv_masked_rows: 0, selection: { start_s: 0, end_s: 2.5 }, bounded: null,
    f0_analysis: { revision: "legacy/1", praat: { method: "autocorrelation", floor_hz: 75, ceiling_hz: 600, time_step_s: 0.01 }, reaper: null },
    export_names: { "egg_DATA.csv": "take 1_0_00s_2_50s_DATA.csv" } });
  assert.equal(whole.methodVersion, "egg-legacy/1");
  assert.equal(whole.bounded, false);
  assert.deepEqual(whole.praat, { floor: 75, ceiling: 600, method: "autocorrelation" });
  assert.equal(whole.reaper, null);
  assert.deepEqual(whole.region, [0, 2.5]);
  assert.equal(whole.exportNames["egg_DATA.csv"], "take 1_0_00s_2_50s_DATA.csv");
  const long = metadataSummary({ method_version: "egg-bounded/2", csv_masked_rows: 12, bounded: { revision: "egg-bounded/2" },
    f0_analysis: { revision: "audio-f0/2", praat: { method: "autocorrelation", floor_hz: 30, ceiling_hz: 800 },
      reaper: { backend: "native_reaper", floor_hz: 30, ceiling_hz: 800 } } });
  assert.equal(long.bounded, true);
  assert.equal(long.maskedRows, 12);
  assert.deepEqual(long.reaper, { floor: 30, ceiling: 800, method: "native_reaper" });
  assert.throws(() => metadataSummary(null), TypeError);

  const table = parseCsv("Time (s),CQ,SQ\r\n0.01,0.5,NaN\r\n0.02,0.52,0.1\r\n", 1);
  assert.deepEqual(table, { columns: ["Time (s)", "CQ", "SQ"], rows: [["0.01", "0.5", "NaN"]], total: 2 });
  assert.deepEqual(parseCsv("Time (s),CQ\n"), { columns: ["Time (s)", "CQ"], rows: [], total: 0 }, "a header alone");

  // the table on the page: a missing value is the page's sign, the file keeps "NaN"
  assert.equal(NO_VALUE, "—");
  for (const [cell, shown] of [["NaN", "—"], ["nan", "—"], ["-NaN", "—"], ["", "—"], [" NaN ", "—"], ["0.500000", "0.500000"],
    ["-0.1", "-0.1"], ["1e-05", "1e-05"], ["Rise", "Rise"], ["Nana", "Nana"]]) {
    assert.equal(shownCell(cell), shown, JSON.stringify(cell));
  }
  assert.deepEqual(table.rows[0].map(shownCell), ["0.01", "0.5", "—"]);

  for (const [code, key] of [["egg_stereo_required", "job.audio"], ["egg_input_budget", "job.limit"], ["egg_reaper_unavailable", "job.stage"],
    ["egg_pitch_failed", "job.stage"], ["input_unavailable", "job.input_unavailable"], ["egg_invalid_roi", "job.error"]]) {
    assert.equal(eggErrorKey(code), key, code);
  }
});

test("an inverse job's comparison: three spectra and three excerpts on their axes, or nothing when it does not hold together", () => {
  const view = { frequencies_hz: [0, 50, 100], audio_db: [-10, -20, -30], inverse_db: [-12, -22, null], egg_db: [-5, -6, -7],
    relative_times_s: [-0.001, 0, 0.001], audio_values: [0.1, 0.2, 0.1], inverse_values: [0, 1, 0], egg_values: [0.5, 0.6, 0.5],
    lp_order: 22, gci_count: 9 };
  const got = inverseView({ inverse_view: view });
  assert.deepEqual(got.frequencies, [0, 50, 100]);
  assert.deepEqual(got.spectra, [[-10, -20, -30], [-12, -22, null], [-5, -6, -7]], "audio, inverse filtered, EGG");
  assert.deepEqual(got.waves[1], [0, 1, 0]);
  assert.equal(got.lpOrder, 22);
  assert.equal(got.gciCount, 9);
  assert.equal(metadataSummary({ inverse_view: view }).inverse.gciCount, 9);
  assert.equal(metadataSummary({}).inverse, null);
  for (const broken of [
    { ...view, egg_db: [-5, -6] },                   // a spectrum shorter than its axis
    { ...view, inverse_values: [0, "1", 0] },         // a value that is no number
    { ...view, relative_times_s: [] },                // an empty axis
    { ...view, audio_db: undefined },                 // a series missing
  ]) {
    assert.equal(inverseView({ inverse_view: broken }), null, JSON.stringify(broken));
  }
  assert.equal(inverseView({ inverse_view: null }), null);
});

test("every EGG text is written in the three languages", () => {
  for (const [key, row] of Object.entries(EGG_TEXTS)) {
    assert.equal(row.length, 3, key);
    for (const text of row) assert.ok(typeof text === "string" && text.length > 0, key);
    const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
    assert.equal(placeholders(row[1]), placeholders(row[0]), `${key} en`);
    assert.equal(placeholders(row[2]), placeholders(row[0]), `${key} ja`);
  }
});

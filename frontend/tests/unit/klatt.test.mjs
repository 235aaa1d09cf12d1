// The synthesizer page's own logic: the sequence check as the user types,
// the curves kept inside a shortened duration, parameter files read back.
import assert from "node:assert/strict";
import { test } from "node:test";

import { configFromText, curveBeyondDuration, curveValue, defaultConfig, jobBudgetOk, ParameterFileError,
  readParameterFile, sequenceProblem,
  withDuration } from "../../src/lib/klatt.js";

test("the sequence check names the character and its position", () => {
  const cases = [
    ["a i", null], ["A+", null], ["ɹɻ", null], ["+a", { code: "m06_invalid_ipa", position: 1, char: "+" }],
    ["a\tb", { code: "m06_invalid_ipa", position: 2, char: "\t" }], ["ab", { code: "m06_invalid_ipa", position: 2, char: "b" }],
    [" + ", { code: "m06_invalid_sequence" }], ["   ", { code: "m06_empty_sequence" }], ["", { code: "m06_empty_sequence" }],
    ["a" + "*".repeat(1100), { code: "m06_invalid_sequence" }], ["a" + "/".repeat(1100), { code: "m06_invalid_sequence" }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(sequenceProblem(text), expected, text);
});

test("a shorter duration rescales every curve, silence and boundary inside it", () => {
  const config = defaultConfig();
  config.silence = [[0.5, 1.0]];
  config.boundaries = [1.5];
  assert.deepEqual(curveBeyondDuration({ ...config, duration: 1 }), { curve: "F0", time: 2 });
  const shorter = withDuration(config, 1);
  assert.equal(curveBeyondDuration(shorter), null);
  assert.deepEqual(shorter.curves.AV.points, [[0, 60], [1, 60]]);
  assert.deepEqual(shorter.silence, [[0.25, 0.5]]);
  assert.deepEqual(shorter.boundaries, [0.75]);
  assert.deepEqual(config.curves.AV.points, [[0, 60], [2, 60]]);  // the original is left alone
  assert.equal(jobBudgetOk({ duration: 10, sample_rate: 48000 }), true);
  assert.equal(jobBudgetOk({ duration: 10, sample_rate: 48001 }), false);
});

test("curve values interpolate, hold at the ends and follow an override", () => {
  const curve = { points: [[0.5, 100], [1.5, 200]], override: null };
  assert.equal(curveValue(curve, 0), 100);
  assert.equal(curveValue(curve, 1), 150);
  assert.equal(curveValue(curve, 2), 200);
  assert.equal(curveValue({ ...curve, override: 42 }, 1), 42);
});

test("parameter files: bare and wrapped JSON and the CSV snapshot record", () => {
  const config = defaultConfig();
  config.sequence = 'a, "i"';
  const json = JSON.stringify(config);
  assert.deepEqual(configFromText(json), config);
  assert.deepEqual(configFromText(JSON.stringify({ schema_version: "m06/1", action: "generate", config })), config);
  const quoted = `"${json.replaceAll('"', '""')}"`;
  const csv = `Parameter,Time,Value,Global\r\n__DURATION__,2.0,0,False\r\n__ZAV_CONFIG__,0,${quoted},False\r\nF0,0.0,120.0,False\r\n`;
  assert.deepEqual(configFromText(`\uFEFF${csv}`), config);
  assert.throws(() => configFromText("Parameter,Time,Value,Global\r\nF0,0,120,False\r\n"), /legacy/u);
});

// The CSV form as the service writes it: header, duration, vowel input,
// snapshot, then each curve's global value or its points.
function csvOf(config, snapshot = JSON.stringify(config)) {
  const field = (text) => (/[",\r\n]/u.test(text) ? `"${text.replaceAll('"', '""')}"` : text);
  const rows = [["Parameter", "Time", "Value", "Global"], ["__DURATION__", String(config.duration), "0", "False"],
    ["__VOWEL_INPUT__", "0", config.sequence, "False"], ["__ZAV_CONFIG__", "0", snapshot, "False"]];
  for (const [name, curve] of Object.entries(config.curves)) {
    if (curve.override !== null) rows.push([name, "0", String(curve.override), "True"]);
    else for (const [t, v] of curve.points) rows.push([name, String(t), String(v), "False"]);
  }
  return rows.map((r) => r.map(field).join(",")).join("\r\n") + "\r\n";
}

test("parameter files: non-numbers are refused with the configuration's code, never a reader's error", () => {
  const good = JSON.stringify(defaultConfig());
  const cases = [
    [good.replace('"duration":2', '"duration":NaN'), "m06_duration_range", "duration"],
    [good.replace('"points":[[0,120],[2,120]]', '"points":[[0,NaN],[2,120]]'), "m06_invalid_curve", "F0"],
    [good.replace('"points":[[0,60],[2,60]],"override":null', '"points":[[0,60],[2,60]],"override":Infinity'), "m06_override_range", "AV"],
    [good.replace('"offset_hz":0', '"offset_hz":-Infinity'), "m06_f0_transform", "f0_transform"],
    [good.replace('"sample_rate":16000', '"sample_rate":48001').replace('"duration":2', '"duration":100'), "m06_sample_budget", "sample_rate"],
    [good.replace('"f0_range":[50,500]', '"f0_range":[500,50]'), "m06_f0_range", "f0_range"],
    [good.replace('"fade_in":50', '"fade_in":true'), "m06_invalid_fade_in", "fade_in"],
    [JSON.stringify({ ...defaultConfig(), extra: 1 }), "m06_invalid_config", null],
  ];
  for (const [json, code, field] of cases) {
    for (const text of [json, csvOf(defaultConfig(), json)]) {
      const { snapshot } = readParameterFile(text);
      assert.ok(snapshot.error instanceof ParameterFileError, `${code}: ${text.slice(0, 40)}`);
      assert.equal(snapshot.error.code, code);
      assert.equal(snapshot.error.field, field);
      assert.throws(() => configFromText(text), (e) => e.code === code);
    }
  }
  // A string holding the word stays a string.
  const named = defaultConfig();
  named.sequence = "NaN";
  assert.equal(readParameterFile(JSON.stringify(named)).snapshot.config.sequence, "NaN");
});

test("parameter files: rows edited apart from the snapshot are offered beside it", () => {
  const config = defaultConfig();
  config.sequence = 'a, "i"';
  config.curves.AV.override = 0;
  const exported = csvOf(config);
  // Written by the service and untouched: the snapshot alone, nothing to choose.
  assert.deepEqual(readParameterFile(exported), { snapshot: { config }, rows: null, differences: [] });

  const edited = exported.replace("\r\nF0,2,120,False", "\r\nF0,2,180,False").replace("__DURATION__,2,", "__DURATION__,2.5,")
    .replace("\r\nAV,0,0,True", "\r\nAV,0,40,True");
  const read = readParameterFile(edited);
  assert.deepEqual(read.differences, ["duration", "F0", "AV"]);
  assert.deepEqual(read.snapshot, { config });
  assert.equal(read.rows.config.duration, 2.5);
  assert.deepEqual(read.rows.config.curves.F0, { points: [[0, 120], [2, 180]], override: null });
  assert.deepEqual(read.rows.config.curves.AV, { points: [[0, 60], [2, 60]], override: 40 });
  assert.equal(read.rows.config.sequence, 'a, "i"');

  // Rows that do not make a valid configuration say why; the snapshot stays usable.
  const broken = readParameterFile(exported.replace("\r\nF0,2,120,False", "\r\nF0,2,nan,False"));
  assert.deepEqual(broken.differences, ["F0"]);
  assert.equal(broken.rows.error.code, "m06_invalid_curve");
  assert.deepEqual(broken.snapshot, { config });
  // A snapshot that does not validate while the rows do: both are shown.
  const bad = JSON.stringify(config).replace('"duration":2', '"duration":NaN');
  const either = readParameterFile(csvOf(config, bad));
  assert.equal(either.snapshot.error.code, "m06_duration_range");
  assert.deepEqual(either.differences, ["duration"]);
  assert.deepEqual(either.rows, { config });
});

test("parameter files: header, snapshot count, byte budget and leading marks", () => {
  const config = defaultConfig();
  const csv = csvOf(config);
  const json = JSON.stringify(config);
  const refusals = [
    [csv.replace("Parameter,Time,Value,Global", "parameter,time,value,global"), "m06_csv_header"],
    [csv.replace("Parameter,Time,Value,Global", "Parameter, Time,Value,Global"), "m06_csv_header"],
    [csv.replace("Parameter,Time,Value,Global", "Parameter,Time,Value,Global,"), "m06_csv_header"],
    ["", "m06_csv_header"],
    [`\uFEFF${json}`, "m06_csv_header"],
    [csv + `__ZAV_CONFIG__,0,"${json.replaceAll('"', '""')}",False\r\n`, "m06_duplicate_snapshot"],
    ["Parameter,Time,Value,Global\r\nF0,0,120,False\r\n", "m06_legacy_parameters_need_revision"],
    [JSON.stringify({ schema_version: "m06/2", config: { ...config, schema_version: "m06/1" } }), null],
  ];
  for (const [text, code] of refusals) {
    if (code === null) {
      assert.equal(readParameterFile(text).snapshot.error.code, "m06_legacy_parameters_need_revision");
      continue;
    }
    assert.throws(() => readParameterFile(text), (e) => e instanceof ParameterFileError && e.code === code, code);
  }
  assert.deepEqual(readParameterFile(`\uFEFF\uFEFF${csv}`).snapshot, { config });
  assert.deepEqual(readParameterFile(` \r\n\t${json}`).snapshot, { config });
  // 8,000,000 bytes of UTF-8 pass and one more does not; "é" counts two.
  const padded = (bytes) => json + " ".repeat(bytes - new TextEncoder().encode(json).length);
  assert.deepEqual(readParameterFile(padded(8000000)).snapshot, { config });
  assert.throws(() => readParameterFile(padded(8000001)), (e) => e.code === "m06_parameter_budget");
  assert.throws(() => readParameterFile(`${padded(7999999)}é`), (e) => e.code === "m06_parameter_budget");
  // Malformed JSON is a reader's failure without a configuration code.
  assert.equal(readParameterFile('{"duration": 2,').snapshot.error.code, "m06_parameter_parse");
});

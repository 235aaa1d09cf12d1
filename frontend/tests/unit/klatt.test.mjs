// The synthesizer page's own logic: the sequence check as the user types,
// the curves kept inside a shortened duration, parameter files read back.
import assert from "node:assert/strict";
import { test } from "node:test";

import { configFromText, curveBeyondDuration, curveValue, defaultConfig, jobBudgetOk, sequenceProblem,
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

import assert from "node:assert/strict";
import test from "node:test";

import { analysisProblem, applyBody, axisEnd, controlsProblem, defaultAnalysis, generateBody, historyRows, pointValue,
  staleAgainst, stepName, trackOnAxis, voicedRange } from "../../src/lib/m07.js";
import { M07_TEXTS } from "../../src/lib/m07_messages.js";
import { pageText } from "../../src/lib/messages.js";

test("edited points are refused with the code the service would answer, in its order", () => {
  const ok = { axis: [0, 50, 100], source: [120, 0, 130], target: [150, 160, 170] };
  const cases = [
    [ok, "normalize", null],
    [{ ...ok, axis: [0] , source: [1], target: [1] }, "normalize", "m07_invalid_controls"],
    [{ ...ok, target: [150, 160] }, "normalize", "m07_invalid_controls"],
    [{ ...ok, source: [120, NaN, 130] }, "normalize", "m07_nonfinite_parameter"],
    [{ ...ok, axis: [0, 50, 50] }, "normalize", "m07_invalid_time_order"],
    [{ ...ok, axis: [-1, 50, 100] }, "normalize", "m07_invalid_time_order"],
    [{ ...ok, axis: [0, 50, 100.5] }, "normalize", "m07_invalid_time_order"],
    [{ ...ok, axis: [0, 50, 100.5] }, "onset", null],
    [{ ...ok, axis: [0, 50, 10001] }, "onset", "m07_invalid_time_order"],
    [{ ...ok, source: [0, 0, 0] }, "normalize", "m07_invalid_f0"],
    [{ ...ok, target: [150, 1000.5, 170] }, "normalize", "m07_invalid_f0"],
  ];
  for (const [controls, mode, code] of cases) assert.equal(controlsProblem(controls, mode), code, JSON.stringify([controls, mode]));
  assert.deepEqual([pointValue(123.45678), pointValue(-3), pointValue(2000), pointValue(NaN)], [123.457, 0, 1000, null]);
});

test("an F0 track lies on the control axis by its voiced span, broken where it is unvoiced", () => {
  const track = [0, 0, 100, 110, 0, 130, 140, 0];
  assert.deepEqual(voicedRange(track), [2, 6]);
  assert.equal(voicedRange([0, NaN, 0]), null);
  assert.deepEqual(trackOnAxis(track, "normalize"), [[[0, 100], [25, 110]], [[75, 130], [100, 140]]]);
  assert.deepEqual(trackOnAxis(track, "onset"), [[[0, 100], [1, 110]], [[3, 130], [4, 140]]]);
  assert.deepEqual(trackOnAxis([0, 0], "onset"), []);
  assert.equal(axisEnd("normalize", track), 100);
  assert.equal(axisEnd("onset", track, [0, 90, 0, 0, 0, 0, 0, 0, 0, 95]), 8, "the longer voiced span");
  assert.equal(axisEnd("onset", [0, 0]), 1);
});

test("apply and generate repeat the pair and settings of the job they build on", () => {
  const metadata = { inputs: { source: { asset_id: "s", sha256: "a" }, target: { asset_id: "t", sha256: "b" } },
    analysis: { ...defaultAnalysis(), lpc_order: 20, window_name: "hamming" }, alignment: "onset", point_count: 30 };
  const base = { id: "job-1", metadata };
  const controls = { axis: [0, 1], source: [100, 110], target: [150, 160] };
  const applied = applyBody("p", "k1", base, controls);
  controls.source[0] = 999;
  assert.deepEqual(applied, { project_id: "p", idempotency_key: "k1", action: "apply", source: metadata.inputs.source,
    target: metadata.inputs.target, analysis: metadata.analysis, analysis_job_id: "job-1", alignment: "onset", point_count: 30,
    controls: { axis: [0, 1], source: [100, 110], target: [150, 160] } }, "the points are copied when sent");
  const generated = generateBody("p", "k2", base, { stepCount: 5, continuumType: 3, reverse: 1 });
  assert.equal(generated.action, "generate");
  assert.equal(generated.analysis, metadata.analysis);
  assert.deepEqual([generated.generation, generated.continuum_type, generated.reverse_direction, "controls" in generated],
    [{ step_count: 5 }, 3, true, false]);
  assert.equal(stepName(3), "step03.wav");
  assert.equal(stepName(50), "step50.wav");
  assert.equal(analysisProblem(defaultAnalysis()), null);
  assert.equal(analysisProblem({ ...defaultAnalysis(), min_f0_hz: 300, max_f0_hz: 300 }), "min_f0_hz");
  assert.equal(analysisProblem({ ...defaultAnalysis(), f0_frame_interval_ms: 0.2 }), "f0_frame_interval_ms");
});

test("earlier jobs are sorted into analyses, continua and the rest", () => {
  const file = (name) => ({ id: name, name });
  const jobs = [
    { id: "g", operation: "phonation_synthesis", state: "succeeded", created_at: 3,
      result_manifest: { files: ["step01.wav", "step02.wav", "step03.wav", "combined_steps.wav", "edited_f0.csv", "m07.zav.json"].map(file) } },
    { id: "a", operation: "phonation_synthesis", state: "succeeded", created_at: 2,
      result_manifest: { files: ["analysis.m07.json", "edited_f0.csv", "m07.zav.json"].map(file) } },
    { id: "f", operation: "phonation_synthesis", state: "failed", error_code: "m07_no_voiced_region", result_manifest: null },
    { id: "x", operation: "pitch_manipulation", state: "succeeded", result_manifest: null },
  ];
  assert.deepEqual(historyRows(jobs).map((r) => [r.id, r.kind, r.steps, r.error]),
    [["g", "continuum", 3, null], ["a", "analysis", 0, null], ["f", "other", 0, "m07_no_voiced_region"]]);
  assert.deepEqual(historyRows(null), []);
});

test("every phonation text exists in the three languages", () => {
  for (const [key, texts] of Object.entries(M07_TEXTS)) {
    assert.equal(texts.length, 3, key);
    for (const text of texts) assert.ok(text.trim(), key);
  }
  assert.equal(pageText("m07.saved", { count: 6 }, "en"), "Saved 6 files into a new folder.");
  assert.equal(pageText("module.M07", {}, "ja"), "発声タイプ連続体");
});

test("apply and generate are held back when the form no longer matches the analysis", () => {
  const source = { asset_id: "a1", sha256: "1".repeat(64) };
  const target = { asset_id: "a2", sha256: "2".repeat(64) };
  const analysis = defaultAnalysis();
  const base = { id: "job", metadata: { inputs: { source, target }, analysis: { ...analysis, voiced_margin_ms: 20 } } };
  assert.deepEqual(staleAgainst(base, analysis, source, target), []);
  // The same recording chosen again is a new reference to the same bytes.
  assert.deepEqual(staleAgainst(base, analysis, { asset_id: "a9", sha256: source.sha256 }, target), []);
  const cases = [
    [{ max_f0_hz: 400 }, ["max_f0_hz"]],
    [{ trim_silence: false }, ["trim_silence"]],
    [{ f0_backend: "reaper", f0_frame_interval_ms: 2 }, ["f0_backend", "f0_frame_interval_ms"]],
  ];
  for (const [change, fields] of cases) {
    assert.deepEqual(staleAgainst(base, { ...analysis, ...change }, source, target), fields, JSON.stringify(change));
  }
  assert.deepEqual(staleAgainst(base, analysis, { asset_id: "a3", sha256: "3".repeat(64) }, target), ["source"]);
  assert.deepEqual(staleAgainst(base, analysis, source, null), [], "an empty slot is not a change");
  assert.deepEqual(staleAgainst(null, analysis, source, target), []);
  // What generate sends repeats the analysis, so without the check a change would pass unseen.
  const body = generateBody("p", "k", { ...base, metadata: { ...base.metadata, alignment: "linear", point_count: 50 } },
    { stepCount: 5, continuumType: "f0", reverse: false });
  assert.equal(body.analysis.max_f0_hz, 300);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { countOutputs, curveFromPoints, fromSemitones, linearConfig, MAX_SEQUENCE_CHARS, parseFreqs, parseSequence, resultRows, sequencePoints,
  toSemitones, trackingStatus, transformProblem } from "../../src/lib/m08.js";
import { M08_TEXTS } from "../../src/lib/m08_messages.js";
import { pageText } from "../../src/lib/messages.js";

test("the continuum's outputs are counted as the service counts them", () => {
  let clock = 0;
  const p = (freqs, mode) => ({ time: clock++, freqs, mode });
  const cases = [
    // [points, count, problem]
    [[p([100, 120], "order"), p([150, 160], "order")], 2, null],      // one diagonal
    [[p([100, 120], "order"), p([150, 160], "reverse")], 2, null],
    [[p([100, 120], "full"), p([150, 160, 170], "full")], 6, null],  // a product
    [[p([100, 120], "order"), p([1, 2, 3], "full"), p([90], "constant")], 6, null],
    [[p([100, 120, 130], "constant"), p([150], "full")], 1, null],     // constant adds nothing
    [[p([100, 120], "order"), p([150], "order")], 0, "diagonal"],
    [[p([100], "full")], 0, "points"],
    [[p([], "full"), p([100], "full")], 0, "values"],
    [[p(Array(16).fill(100), "full"), p(Array(16).fill(100), "full")], 256, null],   // exactly the budget
    [[p(Array(257).fill(100), "order"), p([100], "full")], 257, "budget"],
    [[p(Array(15).fill(100), "full"), p(Array(20).fill(100), "full")], 257, "budget"],
  ];
  for (const [points, count, problem] of cases) {
    assert.deepEqual(countOutputs(points), { count, problem }, JSON.stringify(points.map((x) => [x.freqs.length, x.mode])));
  }
  const timed = (times) => times.map((time) => ({ time, freqs: [100], mode: "full" }));
  for (const [times, range, problem] of [
    [[0.3, 0.5], [0.2, 0.8], null],
    [[0.2, 0.8], [0.2, 0.8], null],      // the range's ends are inside
    [[0.5, 0.5], null, "times"],         // two points at one time
    [[0.5, 0.4], null, "times"],
    [[0.1, 0.5], [0.2, 0.8], "times"],
    [[0.3, 0.81], [0.2, 0.8], "times"],
    [[NaN, 0.5], null, "times"],
  ]) {
    assert.equal(countOutputs(timed(times), 256, range).problem, problem, JSON.stringify([times, range]));
  }
  // 64 long lists never overflow the count.
  assert.equal(countOutputs(Array.from({ length: 64 }, () => p(Array(256).fill(100), "full"))).problem, "budget");
  assert.equal(countOutputs(Array.from({ length: 65 }, () => p([100], "full"))).problem, "points");
});

test("control points redraw only the voiced frames inside the range", () => {
  const times = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6];
  const f0 = [120, 120, 0, 120, 120, 120];
  const curve = curveFromPoints(times, f0, 0.15, 0.55, [{ time: 0.5, hz: 200 }, { time: 0.3, hz: 100 }]);
  // before the range, unvoiced, flat before the first point, on the line, at the last point, after the range
  assert.deepEqual(curve.map((v) => Math.round(v * 1e6) / 1e6), [120, 100, 0, 150, 200, 120]);
  assert.deepEqual(curveFromPoints(times, f0, 0, 1, []), f0, "no point keeps the original");
  assert.deepEqual(curveFromPoints(times, f0, 0, 1, [{ time: NaN, hz: 100 }, { time: 0.3, hz: -5 }]), f0,
    "points that are no number or not positive are left out");
});

test("typed frequencies, semitones, the continuum configuration and the results list", () => {
  assert.deepEqual(parseFreqs("100, 120；130，140  150"), [100, 120, 130, 140, 150]);
  for (const bad of ["", "  ", "100 abc", "100 -5", "100 0", "1e999"]) assert.equal(parseFreqs(bad), null, bad);
  assert.equal(toSemitones(200), 12);
  assert.ok(Math.abs(fromSemitones(toSemitones(137)) - 137) < 1e-9);
  assert.deepEqual(linearConfig(0.2, 1, [{ time: 0.8, freqs: [90], mode: "full" }, { time: 0.3, freqs: [100], mode: "order" }]).points.map((x) => x.time),
    [0.3, 0.8], "points go to the service in time order");
  const manifest = { files: [{ id: "a", name: "x_1.wav" }, { id: "b", name: "x_2.WAV" }, { id: "c", name: "m08.zav.json" }, { id: "d", name: "x_3.wav" }],
    aliases: { b: "renamed.wav" }, deleted: ["d"] };
  assert.deepEqual(resultRows(manifest), [{ id: "a", name: "x_1.wav", file: "x_1.wav" }, { id: "b", name: "renamed.wav", file: "x_2.WAV" }]);
  assert.deepEqual(resultRows(null), []);
  const continuum = { files: [{ id: "x", name: "v_k_combo10_10.wav" }, { id: "y", name: "v_k_combo2_2.wav" }, { id: "z", name: "v_k_combo1_1.wav" }] };
  assert.deepEqual(resultRows(continuum).map((r) => r.id), ["z", "y", "x"], "outputs in their numbered order");
});

test("every pitch manipulation text exists in the three languages and the count fills its values", () => {
  for (const [key, texts] of Object.entries(M08_TEXTS)) {
    assert.equal(texts.length, 3, key);
    for (const text of texts) assert.ok(text.trim(), key);
  }
  assert.equal(pageText("m08.outputs", { count: 12, max: 256 }, "en"), "Outputs 12 / 256");
  assert.equal(pageText("m08.outputs", { count: 12, max: 256 }, "zh-CN"), "输出 12 / 256");
  assert.equal(pageText("m08.preview", {}, "en"), "Preview");
});

test("a typed F0 sequence is read per line as the service reads it and spread over the voiced stretch", () => {
  const cases = [
    // [text, values or problem]
    ["120", [120]],
    ["0.1 120\n0.2 130", [120, 130]],          // two tokens: the second
    ["120，130，140", [120, 130, 140]],          // full-width commas: three values
    ["120；130\r\n140 150 160", [130, 140, 150, 160]],
    ["  \n120\n\n", [120]],
    ["", "values"],
    ["120 abc", "values"],
    ["120 1e999", "values"],
    ["0x10", "values"],
    ["1".repeat(MAX_SEQUENCE_CHARS + 1), "size"],
    [Array(10_001).fill("100").join(" "), "size"],
  ];
  for (const [text, want] of cases) {
    const got = parseSequence(text);
    if (typeof want === "string") assert.equal(got.problem, want, JSON.stringify(text.slice(0, 30)));
    else assert.deepEqual(got.values, want, JSON.stringify(text));
  }
  const times = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6];
  const f0 = [0, 120, 120, 120, 120, 0];
  const { points } = sequencePoints(times, f0, 0, 1, [100, 200]);
  assert.deepEqual(points, [{ time: 0.2, hz: 100 }, { time: 0.5, hz: 200 }]);
  const curve = curveFromPoints(times, f0, 0, 1, points).map((v) => Math.round(v * 1e6) / 1e6);
  assert.deepEqual(curve, [0, 100, 133.333333, 166.666667, 200, 0], "the voiced stretch follows the sequence linearly");
  assert.deepEqual(sequencePoints(times, f0, 0, 1, [150]).points.map((p) => p.hz), [150, 150]);
  assert.equal(sequencePoints(times, f0, 0.55, 1, [150]).problem, "unvoiced");
  assert.equal(sequencePoints(times, [120, 0, 120, 120, 120, 120], 0, 1, [150]).problem, "discontinuous");
  assert.equal(sequencePoints(times, f0, 0, 1, [150, -3]).problem, "positive");
});

test("a whole-file transform that changes nothing is not sent", () => {
  const cases = [
    [1, 1, 0, "identity"], [1.0, 1.0, -0, "identity"],
    [1.02, 1, 0, null], [1, 1.2, 0, null], [1, 1, 12, null], [1, 1, -3.5, null],
  ];
  for (const [speed, ratio, shift, problem] of cases) {
    assert.equal(transformProblem(speed, ratio, shift), problem, `${speed} ${ratio} ${shift}`);
  }
});

test("the F0 track's line says whether it waits or how far it runs", () => {
  const cases = [
    [null, "m08.trackingQueued", {}],
    [{ state: "queued", progress: 0 }, "m08.trackingQueued", {}],
    [{ state: "running", progress: 0 }, "m08.tracking", {}],
    [{ state: "running", progress: 0.456 }, "m08.trackingProgress", { percent: 45 }],
    [{ state: "running", progress: 1 }, "m08.trackingProgress", { percent: 99 }],
  ];
  for (const [view, key, values] of cases) assert.deepEqual(trackingStatus(view), { key, values }, JSON.stringify(view));
  for (const key of ["m08.trackingQueued", "m08.trackingProgress", "m08.problem.identity"]) {
    assert.equal(M08_TEXTS[key].length, 3, key);
  }
});

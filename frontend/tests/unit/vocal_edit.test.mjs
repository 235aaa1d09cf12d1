import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { ReplyError } from "../../src/lib/bridge.js";
import { Catalogue } from "../../src/lib/catalogue.js";
import { describeFailure } from "../../src/lib/errors.js";
import {
  CURVE_RANGES, SequenceHistory, applyRecord, curveValueAt, flatCurve, frameBoundaries, frameFromState, importBody,
  movedFrame, neutralPose, packBody, paintCurve, perturbationBody, pointFromCanvas, pointToCanvas, poseBody,
  renamedPreset, toggledFavorite, withoutPreset,
} from "../../src/lib/vocal_edit.js";

const data = JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8"));
const catalogue = new Catalogue(data);

// The worker's curve check, as the page must satisfy it: 2–201 points, x
// from exactly 0 to exactly 1, strictly increasing, values in range.
function acceptable(curve, [lo, hi]) {
  return curve.length >= 2 && curve.length <= 201 && curve[0][0] === 0 && curve[curve.length - 1][0] === 1 &&
    curve.every(([x, v], i) => v >= lo && v <= hi && (i === 0 || x > curve[i - 1][0]));
}

test("drawn strokes paint the knots they cross and leave the rest; the curve stays acceptable", () => {
  const range = CURVE_RANGES.pitch;
  let curve = flatCurve(120);
  curve = paintCurve(curve, [0.2, 200], [0.6, 300], range);
  assert.ok(acceptable(curve, range));
  assert.equal(curveValueAt(curve, 0.1), 120, "before the stroke");
  assert.equal(curveValueAt(curve, 0.8), 120, "after the stroke");
  assert.equal(curveValueAt(curve, 0.2), 200);
  assert.equal(curveValueAt(curve, 0.4), 250);
  assert.equal(curveValueAt(curve, 0.6), 300);
  // Right to left gives the same line; a stroke beyond the canvas is clamped.
  assert.deepEqual(paintCurve(flatCurve(120), [0.6, 300], [0.2, 200], range), curve);
  const wild = paintCurve(flatCurve(120), [-0.5, 20], [1.5, 900], range);
  assert.ok(acceptable(wild, range));
  assert.equal(wild[0][1], 60);
  assert.equal(wild[wild.length - 1][1], 350);
  // A single press paints the one knot under it.
  const dot = paintCurve(flatCurve(500), [0.5, 900], [0.5, 900], CURVE_RANGES.pressure);
  assert.deepEqual(dot.filter(([, v]) => v !== 500), [[0.5, 900]]);
});

test("canvas pixels and curve points map both ways within the padding", () => {
  const range = CURVE_RANGES.pressure;
  for (const p of [[0, 0], [1, 1600], [0.25, 400]]) {
    const [px, py] = pointToCanvas(p, 420, 90, range);
    const back = pointFromCanvas(px, py, 420, 90, range);
    assert.ok(Math.abs(back[0] - p[0]) < 1e-9 && Math.abs(back[1] - p[1]) < 1e-6, `${p} → ${back}`);
  }
  assert.deepEqual(pointFromCanvas(-20, 500, 420, 90, range), [0, 0], "outside the canvas clamps to its edge");
});

test("perturbation requests: off is null, typed fields go as numbers or as typed for the worker to refuse", () => {
  assert.deepEqual(perturbationBody(false, { jitter: "20" }), { perturbation: null });
  assert.deepEqual(perturbationBody(true, { jitter: "20", shimmer: " 5 ", seed: "7" }), { perturbation: { jitter: 20, shimmer: 5, seed: 7 } });
  assert.deepEqual(perturbationBody(true, { jitter: "", shimmer: "", seed: "" }), { perturbation: {} }, "empty fields take the defaults");
  assert.deepEqual(perturbationBody(true, { jitter: "150", seed: "1.5" }), { perturbation: { jitter: 150, seed: 1.5 } });
  assert.deepEqual(perturbationBody(true, { jitter: "abc" }), { perturbation: { jitter: "abc" } });
});

test("the worker's refusals of source, curve and library values show in each language by their display key", () => {
  const cases = [
    ["声源抖动强度应为 0–100", "errors.vocalTract.perturbationStrength"],
    ["随机种子应为 0–4294967295 的整数", "errors.vocalTract.perturbationSeed"],
    ["F0 曲线需覆盖完整时间，频率为 60–350 Hz", "errors.vocalTract.pitchCurveRange"],
    ["常用构型已不存在，请重新选择", "errors.vocalTract.favoriteMissing"],
    ["请确认按当前几何重算后导入", "errors.vocalTract.confirmRecompute"],
  ];
  for (const [text, key] of cases) {
    const row = data.messages.find((m) => m[0] === key);
    assert.equal(row[1], text, key);
    const refused = new ReplyError("refused", { ok: false, error: text, display: { key: `native.${key}`, values: {} } });
    assert.equal(describeFailure(refused, catalogue, "en", { op: "vocal" }), row[2]);
    assert.equal(describeFailure(refused, catalogue, "ja", { op: "vocal" }), row[3]);
    assert.equal(describeFailure(refused, catalogue, "zh-CN", { op: "vocal" }), text);
  }
  // A refusal with a value in its text (the duplicate name) has no key and is shown as the worker wrote it.
  const dup = new ReplyError("refused", { ok: false, error: "构型名称重复，请先更名：a" });
  assert.equal(describeFailure(dup, catalogue, "en", { op: "vocal" }), "构型名称重复，请先更名：a");
});

test("pose requests and keyframes carry the offsets and source only when they are set", () => {
  const v = { params: [1, 2], revision: 4, f0: 130, pose: neutralPose() };
  assert.deepEqual(poseBody(v), { params: [1, 2], revision: 4, f0: 130, lip_width: 1, larynx_height: 0,
    tongue_shape: [0, 0, 0, 0], lip_shape: [0, 0, 0, 0] });
  assert.deepEqual(frameFromState(v), { params: [1, 2], duration: 0.2, f0: 130, lip_width: 1, name: "" });
  v.pose = { lip_width: 1.2, larynx_height: -0.3, tongue_shape: [0.1, 0, 0, 0], lip_shape: [0, 0, 0, 0.8],
    source: { mode: "voiced", pressure_pa: 900 } };
  const frame = frameFromState(v, { name: "x", id: "p1" });
  assert.deepEqual(frame, { params: [1, 2], duration: 0.2, f0: 130, lip_width: 1.2, name: "x", larynx_height: -0.3,
    tongue_shape: [0.1, 0, 0, 0], lip_shape: [0, 0, 0, 0.8], source: { mode: "voiced", pressure_pa: 900 }, id: "p1" });
  assert.equal(poseBody(v).source.pressure_pa, 900);
  assert.equal(poseBody({ ...v, keepVowel: true }).keep_vowel, true, "a kept vowel goes with the pose");
  assert.equal("keep_vowel" in poseBody({ ...v, keepVowel: false }), false);
  assert.equal("keep_vowel" in frameFromState({ ...v, keepVowel: true }), false, "it is the studio's, not the keyframe's");
  // Applying a stored record brings its offsets back and neutralises what it lacks.
  const w = { params: [], f0: 100, pose: neutralPose() };
  applyRecord(w, frame);
  assert.deepEqual(frameFromState(w, { name: "x", id: "p1" }), frame);
  applyRecord(w, { params: [3, 4] });
  assert.deepEqual(w.pose, neutralPose());
  assert.equal(w.f0, 130, "a record without F0 keeps the current one");
  frame.params[0] = 99;
  assert.deepEqual(v.params, [1, 2], "records are copies, not shared with the state");
});

test("library edits: rename, delete and favourites build new lists; packs drop ids; imports confirm only when ticked", () => {
  const presets = [{ id: "a1", name: "a" }, { id: "b2", name: "b" }];
  assert.deepEqual(renamedPreset(presets, "b2", "ɛ"), [{ id: "a1", name: "a" }, { id: "b2", name: "ɛ" }]);
  assert.deepEqual(withoutPreset(presets, "a1"), [{ id: "b2", name: "b" }]);
  assert.equal(presets.length, 2);
  assert.deepEqual(toggledFavorite(["a", "b2"], "b2"), ["a"]);
  assert.deepEqual(toggledFavorite(["a"], "b2"), ["a", "b2"]);
  assert.deepEqual(packBody({ name: "Set", presets: [{ id: "a1", name: "a", params: [1] }] }),
    { title: "Set", presets: [{ name: "a", params: [1] }] });
  const doc = { format: "corvane-vocal-presets" };
  assert.deepEqual(importBody(doc, { target: "new", conflict: "keep", name: " Mine ", recompute: true }),
    { document: doc, target: "new", conflict: "keep", recompute: true, name: "Mine" });
  assert.deepEqual(importBody(doc, { target: "current", conflict: "replace", name: "ignored", recompute: "yes" }),
    { document: doc, target: "current", conflict: "replace", recompute: false });
  assert.deepEqual(importBody(doc, { target: "new", conflict: "keep", name: "  " }),
    { document: doc, target: "new", conflict: "keep", recompute: false }, "no name: the worker names the set after the pack");
});

test("keyframe moves stay in the list, and undo and redo walk the edits", () => {
  const frames = ["a", "b", "c"];
  assert.deepEqual(movedFrame(frames, 0, 1), ["b", "a", "c"]);
  assert.deepEqual(movedFrame(frames, 2, -2), ["c", "a", "b"]);
  assert.equal(movedFrame(frames, 0, -1), frames, "beyond the start nothing moves");
  assert.equal(movedFrame(frames, 2, 1), frames);
  assert.deepEqual(frameBoundaries([{ duration: 0.1 }, { duration: 0.3 }, {}]), [1 / 6, 4 / 6]);

  const history = new SequenceHistory(2);
  let seq = { frames: [1] };
  history.record(seq); seq = { frames: [1, 2] };
  history.record(seq); seq = { frames: [1, 2, 3] };
  history.record(seq); seq = { frames: [2, 3] };
  seq = history.undo(seq);
  assert.deepEqual(seq, { frames: [1, 2, 3] });
  seq = history.undo(seq);
  assert.deepEqual(seq, { frames: [1, 2] });
  assert.equal(history.undo(seq), null, "only the last two edits are kept");
  seq = history.redo(seq);
  assert.deepEqual(seq, { frames: [1, 2, 3] });
  history.record(seq);
  assert.equal(history.redo({ frames: [] }), null, "a new edit drops the undone future");
  // Recorded states are copies: a later change in place does not reach them.
  const live = { frames: [{ duration: 0.2 }] };
  history.record(live);
  live.frames[0].duration = 1;
  assert.equal(history.undo(live).frames[0].duration, 0.2);
});

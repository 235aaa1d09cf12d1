import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { Catalogue } from "../../src/lib/catalogue.js";
import {
  addedFeature, controlKeys, controlRange, controlsBody, defaultStopTiming, fromMs, identified, minDuration,
  renamedControl, retimedStop, selectedIndices, switchedSelection, toMs, withControl, withDuration, withStop,
  withoutControl, withoutStop,
} from "../../src/lib/vocal_gestures.js";

const data = JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8"));
const catalogue = new Catalogue(data);

const close = (a, b) => Math.abs(a - b) < 1e-12;
const sum = (s) => s.closure + s.release + s.aspiration;

test("the default gesture: the worker's values, parts that make up the keyframe, voicing from its end", () => {
  for (const [d, want] of [
    [0.08, [0.056, 0.008, 0.016, 0.024]],
    [0.2, [0.06, 0.008, 0.132, 0.14]],
    [2, [0.992, 0.008, 1.0, 1.008]],
    [0.05, [0.035, 0.005, 0.01, 0.015]],
  ]) {
    const s = defaultStopTiming(d);
    assert.ok([s.closure, s.release, s.aspiration, s.vot].every((x, i) => close(x, want[i])), `${d}: ${JSON.stringify(s)}`);
  }
  for (let d = 0.05; d <= 3; d += 0.0137) {
    const s = defaultStopTiming(d);
    assert.ok(Math.abs(sum(s) - d) <= 1e-8 && s.aspiration <= 1 + 1e-12 && s.closure >= 0.01 && close(s.vot, s.release + s.aspiration), `${d}`);
  }
  const frame = { params: [0], duration: 0.08, name: "p" };
  const stop = withStop(frame);
  assert.equal(minDuration(frame), 0.05);
  assert.equal(minDuration(stop), 0.011, "a gesture lowers the shortest keyframe");
  assert.equal(minDuration({ aspiration: true, duration: 0.05 }), 0.01);
  assert.deepEqual(withoutStop(stop), frame);
  assert.equal(frame.stop_timing, undefined, "the keyframe given is not changed");
});

test("editing a gesture keeps its parts equal to the keyframe and a voice onset at the end at the end", () => {
  const frame = withStop({ params: [0], duration: 0.08 });
  // The closure lengthens the keyframe; voicing stays at its (new) end.
  let f = retimedStop(frame, "closure", 0.1);
  assert.ok(close(f.duration, 0.124) && close(f.stop_timing.vot, f.stop_timing.release + f.stop_timing.aspiration));
  assert.equal(f.duration, sum(f.stop_timing), "exactly, so the worker's 1e-8 check passes");
  // Aspiration and release move a voice onset that was at the end along with it.
  f = retimedStop(f, "aspiration", 0.04);
  assert.ok(close(f.duration, 0.148) && close(f.stop_timing.vot, 0.048));
  f = retimedStop(f, "release", 0.012);
  assert.ok(close(f.stop_timing.vot, 0.052) && f.duration === sum(f.stop_timing));
  // A voice onset set elsewhere (prevoicing) stays where it was put, and does not change the duration.
  f = retimedStop(f, "vot", -0.03);
  assert.ok(close(f.duration, 0.152) && f.stop_timing.vot === -0.03);
  f = retimedStop(f, "aspiration", 0.02);
  assert.equal(f.stop_timing.vot, -0.03);
  // Text that is no number goes as typed (the worker refuses it) and leaves the duration alone.
  const typed = retimedStop(f, "closure", "x");
  assert.equal(typed.stop_timing.closure, "x");
  assert.equal(typed.duration, f.duration);
  // A new duration: the aspiration takes up the difference.
  const longer = withDuration(withStop({ params: [0], duration: 0.08 }), 0.2);
  assert.ok(close(longer.stop_timing.aspiration, 0.136) && close(longer.stop_timing.closure, 0.056) && close(longer.stop_timing.vot, 0.144));
  assert.ok(Math.abs(sum(longer.stop_timing) - 0.2) <= 1e-8);
  assert.deepEqual(withDuration({ params: [0], duration: 0.2 }, 0.3), { params: [0], duration: 0.3 });
  // Milliseconds on screen, seconds on the wire.
  assert.equal(toMs(0.056), "56");
  assert.equal(toMs(0.0125), "12.5");
  assert.equal(fromMs("56"), 0.056);
  assert.equal(fromMs(" -24 "), -0.024);
  assert.equal(fromMs("abc"), "abc");
  assert.equal(fromMs(""), "");
});

const META = {
  parameters: [{ name: "HX", min: 0, max: 1 }, { name: "TTY", min: -3, max: 1 }, { name: "TRX", min: -4, max: 2 }],
};

test("global controls: every key once, in the order added, with the range of its mode", () => {
  const keys = controlKeys(META);
  assert.deepEqual(keys.slice(0, 4), ["HX", "TTY", "TRX", "lip_width"]);
  assert.equal(keys.length, 3 + 10);
  assert.deepEqual(controlRange(META, "TTY", "fixed"), [-3, 1]);
  assert.deepEqual(controlRange(META, "TTY", "offset"), [-4, 4]);
  assert.deepEqual(controlRange(META, "f0", "offset"), [-290, 290]);
  assert.equal(controlRange(META, "nothing", "fixed"), null);
  let c = {};
  for (let i = 0; i < keys.length + 2; i += 1) c = withControl(c, META);
  assert.deepEqual(Object.keys(c), keys, "adding takes the first free key and stops when none is left");
  c = withControl(withControl({}, META), META);
  c = { ...c, HX: { mode: "fixed", value: 0.5 } };
  const renamed = renamedControl(c, "HX", "f0");
  assert.deepEqual(Object.keys(renamed), ["f0", "TTY"], "a renamed control keeps its place");
  assert.deepEqual(renamed.f0, { mode: "offset", value: 0 });
  assert.equal(renamedControl(c, "HX", "TTY"), c, "a key already used is not taken twice");
  assert.deepEqual(Object.keys(withoutControl(c, "HX")), ["TTY"]);
  assert.deepEqual(controlsBody({}, []), {});
  assert.deepEqual(controlsBody({ f0: { mode: "offset", value: 10 } }, [{ id: "f1" }]),
    { global_controls: { f0: { mode: "offset", value: 10 } }, features: [{ id: "f1" }] });
  assert.equal(JSON.stringify(controlsBody(renamed, []).global_controls), '{"f0":{"mode":"offset","value":0},"TTY":{"mode":"offset","value":0}}');
});

test("features over keyframes name them by identifiers that follow them; a time selection spans seconds", () => {
  const frames = [{ name: "a", duration: 0.2 }, { name: "b", duration: 0.1, frame_id: "k1" }, { name: "c", duration: 0.3 }];
  // A chosen keyframe gains a fresh identifier; one it has is kept.
  let added = addedFeature([], frames, 0);
  assert.equal(added.frames[0].frame_id, "k2");
  assert.equal(frames[0].frame_id, undefined, "the keyframes given are not changed");
  assert.deepEqual(added.features, [{ id: "f1", enabled: true, parameter: "f0", mode: "offset", value: 20, selection: { kind: "frames", ids: ["k2"] } }]);
  added = addedFeature(added.features, added.frames, -1);
  assert.deepEqual(added.features[1].selection, { kind: "time", start: 0, end: 0.6 });
  assert.equal(added.features[1].id, "f2");
  const marked = identified(added.frames, [2, 1, 0]);
  assert.deepEqual(marked.ids, ["k2", "k1", "k3"], "in keyframe order");
  assert.equal(new Set(marked.frames.map((f) => f.frame_id)).size, 3);
  // Moving keyframes keeps the selection on them; deleting one leaves it missing.
  const feature = { ...added.features[0], selection: { kind: "frames", ids: ["k1", "k3"] } };
  const moved = [marked.frames[2], marked.frames[0], marked.frames[1]];
  assert.deepEqual(selectedIndices(feature, moved), { indices: [0, 2], missing: 0 });
  assert.deepEqual(selectedIndices(feature, moved.slice(1)), { indices: [1], missing: 1 });
  // Switching kinds: the keyframes' span in seconds, and back the keyframes it overlaps.
  const asTime = switchedSelection(feature, marked.frames);
  assert.deepEqual(asTime.feature.selection, { kind: "time", start: 0.2, end: 0.6 });
  const back = switchedSelection({ ...feature, selection: { kind: "time", start: 0.25, end: 0.35 } }, marked.frames);
  assert.deepEqual(back.feature.selection, { kind: "frames", ids: ["k1", "k3"] });
});

test("the refusals of stop gestures, controls and features are catalogue texts the page shows in its language", () => {
  for (const text of [
    "爆破时序需要后续释放目标构型，请添加元音或其他构型",
    "闭塞 10–2999 ms、释放 1–50 ms、送气 0–1000 ms；三者之和须等于帧时长且不超过 3 秒，浊音起始须位于该帧内",
    "无效的爆破音时序", "静音帧不能添加爆破时序", "无效的关键帧参数（时长 0.011–3 秒）",
    "无效的全局构音设置", "无效的全局构音参数", "全局构音调整需要有限的固定值或偏移值",
    "超音段特征最多 200 项", "无效的超音段特征", "超音段特征标识无效或重复", "请选择关键帧或起止时间",
    "请选择至少一个关键帧", "起止时间须满足 0 ≤ 起点 < 终点，单位为秒", "无效的超音段特征范围",
    "无效的关键帧标识", "关键帧标识重复", "全局构音调整需要版本 7 文件", "独立唇部、爆破时序和区段特征需要版本 8 文件",
    "不支持此爆破时序方法",
  ]) {
    const key = catalogue.keyOfErrorText(text);
    assert.ok(key && key.startsWith("errors.vocalTract."), text);
    assert.notEqual(catalogue.text(key, {}, "en"), text, `${key} has its own English`);
  }
  // The range refusal names the control: the worker sends it as a value.
  const reply = { ok: false, error: "全局构音调整超出范围：TTY", display: { key: "native.errors.vocalTract.globalControlRange", values: { key: "TTY" } } };
  assert.equal(catalogue.replyText(reply, "en"), "A global control is out of range: TTY");
  assert.equal(catalogue.replyText(reply, "ja"), "全体の調音調整が範囲外です：TTY");
  assert.equal(catalogue.replyText(reply, "zh-CN"), "全局构音调整超出范围：TTY");
  // Without a display (the hosted and in-browser sessions) the page finds the value itself.
  assert.equal(catalogue.replyText({ ok: false, error: reply.error }, "en"), "A global control is out of range: TTY");
  assert.deepEqual(catalogue.displayOfErrorText("全局构音调整超出范围：f0"), { key: "errors.vocalTract.globalControlRange", values: { key: "f0" } });
  assert.equal(catalogue.displayOfErrorText("全局构音调整超出范围："), null, "an empty value is no value");
  assert.equal(catalogue.displayOfErrorText("Out of range: f0"), null);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  PendingMark, PoseHistory, REFERENCE_LANDMARKS, SequenceKeeper, affineFromLandmarks, applyAffine, nasalReference, sectionHalfHeight,
  storedSequence,
} from "../../src/lib/vocal_keep.js";

// A keeper on hand-driven timers whose writes the test answers one by one.
function harness() {
  const timers = [];
  const writes = [];
  const errors = [];
  const keeper = new SequenceKeeper((sequence) => new Promise((resolve, reject) => writes.push({ sequence, resolve, reject })), {
    delayMs: 400,
    onError: (e) => errors.push(e),
    setTimer: (fn) => { timers.push(fn); return timers.length; },
    clearTimer: (id) => { timers[id - 1] = null; },
  });
  const fire = () => {
    const due = timers.splice(0).filter(Boolean);
    due.forEach((fn) => fn());
  };
  return { keeper, timers, writes, errors, fire };
}
const tick = () => new Promise((resolve) => setImmediate(resolve));
const seq = (...names) => ({ frames: names.map((name) => ({ name })), pitch_curve: [] });

test("nothing is written before the stored sequence is adopted, nor a sequence equal to it", async () => {
  const { keeper, timers, writes, fire } = harness();
  keeper.note(seq());
  assert.equal(timers.filter(Boolean).length, 0, "a studio still loading must not write its empty sequence");
  keeper.adopt(seq("a"));
  keeper.note(seq("a"));
  fire();
  await tick();
  assert.equal(writes.length, 0);
  // A change and its undo before the delay ends: nothing to write either.
  keeper.note(seq("a", "b"));
  keeper.note(seq("a"));
  fire();
  await tick();
  assert.equal(writes.length, 0);
});

test("changes during a write are written after it, the latest only; a failure is reported and retried on the next change", async () => {
  const { keeper, writes, errors, fire } = harness();
  keeper.adopt(seq("a"));
  keeper.note(seq("a", "b"));
  fire();
  await tick();
  assert.deepEqual(writes.map((w) => w.sequence), [seq("a", "b")]);
  // Two changes while the first write runs, then back to what is stored:
  // after the write, the stored sequence differs from the latest, so the
  // latest (the original "a") is written.
  keeper.note(seq("a", "b", "c"));
  keeper.note(seq("a"));
  fire();
  await tick();
  assert.equal(writes.length, 1, "one write at a time");
  writes[0].resolve();
  await tick();
  await tick();
  assert.deepEqual(writes.map((w) => w.sequence), [seq("a", "b"), seq("a")]);
  writes[1].reject(new Error("disk full"));
  await tick();
  await tick();
  assert.deepEqual(errors.map((e) => e.message), ["disk full"]);
  // The profile still holds "a, b": noting it again writes nothing, another change is written.
  keeper.note(seq("a", "b"));
  fire();
  await tick();
  assert.equal(writes.length, 2);
  keeper.note(seq("z"));
  fire();
  await tick();
  assert.deepEqual(writes[2].sequence, seq("z"));
});

test("a speaker change writes what is pending at once and then waits for the next profile", async () => {
  const { keeper, timers, writes } = harness();
  keeper.adopt(seq());
  keeper.note(seq("a"));
  const flushed = keeper.flush();
  await tick();
  assert.equal(timers.filter(Boolean).length, 0, "the delayed write was taken over by the flush");
  writes[0].resolve();
  await flushed;
  keeper.reset();
  keeper.note(seq());
  assert.equal(timers.filter(Boolean).length, 0);
  assert.equal(writes.length, 1);
});

test("the stored sequence fills the members the profile leaves out", () => {
  assert.deepEqual(storedSequence({ frames: [{ name: "a" }], pitch_curve: [[0, 120], [1, 130]] }), {
    frames: [{ name: "a" }], pitchCurve: [[0, 120], [1, 130]], pressureCurve: [], globalControls: {}, features: [], perturbation: null,
  });
  assert.deepEqual(storedSequence({ frames: [], pitch_curve: [], perturbation: { jitter: 1 }, features: [{ id: "f" }] }).perturbation, { jitter: 1 });
});

test("the pose-pending mark stays true until every request has answered", () => {
  const body = { dataset: {} };
  const mark = new PendingMark(body);
  const seen = [body.dataset.posePending];
  mark.begin();
  mark.begin();
  seen.push(body.dataset.posePending);
  mark.end();
  seen.push(body.dataset.posePending);
  mark.end();
  mark.end();
  seen.push(body.dataset.posePending);
  mark.begin();
  seen.push(body.dataset.posePending);
  assert.deepEqual(seen, ["false", "true", "true", "false", "true"]);
});

test("one drag of a control is one undo step; presets, other controls and a pause make steps of their own", () => {
  const history = new PoseHistory({ mergeMs: 1000 });
  let pose = { TCX: 0 };
  const move = (control, value, at) => { history.change(structuredClone(pose), control, at); pose = { ...pose, TCX: value }; };
  move("TCX", 1, 0); // a drag: 1, 2, 3 within the window
  move("TCX", 2, 400);
  move("TCX", 3, 1300);
  move("TCY", 4, 1400); // another control
  move(null, 5, 1500); // a preset
  move(null, 6, 1600); // another preset
  move("TCX", 7, 5000);
  move("TCX", 8, 6500); // after a pause longer than the window
  const seen = [];
  for (let step = history.undo(pose); step; step = history.undo(pose)) {
    pose = step;
    seen.push(pose.TCX);
  }
  assert.deepEqual(seen, [7, 6, 5, 4, 3, 0]);
  assert.equal(history.canUndo, false);
  pose = history.redo(pose);
  pose = history.redo(pose);
  assert.equal(pose.TCX, 4);
  // A change after undoing drops what could be redone.
  history.change(structuredClone(pose), null, 9000);
  assert.equal(history.canRedo, false);
});

test("three landmarks give the affine map that takes each onto its partner; a flat triangle gives none", () => {
  const cases = [
    [REFERENCE_LANDMARKS, [[3.1, 2.2], [8.4, 1.1], [5.6, 3.4]]],
    [[[0, 0], [1, 0], [0, 1]], [[2, 3], [2, 5], [-1, 3]]], // rotation with scaling
    [[[1, 1], [4, 2], [2, 5]], [[1, 1], [4, 2], [2, 5]]], // identity
  ];
  for (const [from, to] of cases) {
    const map = affineFromLandmarks(from, to);
    from.forEach((p, i) => {
      const [x, y] = applyAffine(map, p);
      assert.ok(Math.abs(x - to[i][0]) < 1e-12 && Math.abs(y - to[i][1]) < 1e-12, `${p} -> ${[x, y]} not ${to[i]}`);
    });
  }
  assert.equal(affineFromLandmarks([[0, 0], [1, 1], [2, 2]], [[0, 0], [1, 0], [0, 1]]), null);
  assert.equal(affineFromLandmarks(REFERENCE_LANDMARKS, [[0, 0], [1, 0], [2, 0]]), null);
  assert.equal(affineFromLandmarks([[0, 0], [1, 0], [0, 1]], [[0, 0], [1, 0], [0, -1]]), null, "a mirror image");
});

// A picture in centimetres (y up, the face to the right) with the parts the
// registration reads; the vault (8.5, 7.6) lies above the line from the port
// (6.4, 7.6) to the nostrils (11.0, 6.1).
const picture = {
  contours: {
    uvula: [[6.0, 7.2], [6.4, 7.6], [6.2, 7.0]],
    upper_lip: [[10.8, 5.0], [11.0, 6.1], [10.9, 5.5]],
    upper_cover: [[2, 4], [5, 7.8], [8.5, 7.6], [10.5, 5.2], [12, 9]], // (5, 7.8) and (12, 9) lie outside the two
  },
  nasal: { lengths: [1, 1, 2], areas: [Math.PI / 4, Math.PI, Math.PI / 4], port_position: 8, port_area: 0.2 },
};

test("the nasal tube is registered above the palatal vault, from the port to the nostrils", () => {
  const nasal = nasalReference(picture);
  assert.equal(nasal.registration, "nasal/3");
  assert.equal(nasal.floor.length, 3);
  // The floor is one straight line, running from behind to in front and
  // lying above the vault where it passes it.
  const [a, b, c] = nasal.floor;
  assert.ok(Math.abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) < 1e-9, "straight floor");
  assert.ok(a[0] < b[0] && b[0] < c[0]);
  const floorAt = (x) => a[1] + ((x - a[0]) / (c[0] - a[0])) * (c[1] - a[1]);
  assert.ok(floorAt(8.5) > 7.6, `the floor ${floorAt(8.5)} passes above the vault`);
  assert.ok(a[0] > 6.4 - 1 && c[0] < 11.0 + 1, "the tube stays between port and nostrils");
  // The roof stands one section diameter above the floor (2·√(area/π):
  // 1, 2 and 1 cm), so its offsets are parallel and in the ratio 1 : 2 : 1.
  const offsets = nasal.roof.map((r, i) => [r[0] - nasal.floor[i][0], r[1] - nasal.floor[i][1]]);
  assert.ok(offsets.every(([, dy]) => dy > 0), "the roof lies above the floor");
  for (const [i, ratio] of [[1, 2], [2, 1]]) {
    assert.ok(Math.abs(offsets[i][0] - ratio * offsets[0][0]) < 1e-9 && Math.abs(offsets[i][1] - ratio * offsets[0][1]) < 1e-9, `offset ${i}`);
  }
});

test("a picture without a nasal tube or a landmark is not registered", () => {
  const without = (part) => ({ ...picture, contours: { ...picture.contours, [part]: [] } });
  // A vault below the line from port to nostrils would turn the cavity upside down.
  const sunken = { ...picture, contours: { ...picture.contours, upper_cover: [[8.5, 6.0]] } };
  for (const snapshot of [null, { contours: picture.contours }, without("uvula"), without("upper_lip"), without("upper_cover"),
    { ...picture, nasal: { lengths: [], areas: [] } }, sunken]) {
    assert.deepEqual(nasalReference(snapshot), { registration: "", floor: [], roof: [] });
  }
});

test("an airway section is drawn half as high as its widest opening; a closed or missing one not at all", () => {
  const cases = [
    [{ upper: [1, 1.5, 1], lower: [0.2, 0.1, 0.6] }, 0.7, "the widest gap, not the middle one"],
    [{ upper: [1, null, 0.8], lower: [0.5, 0, null] }, 0.25, "points missing on either side are skipped"],
    [{ upper: [0.3, 0.3], lower: [0.5, 0.4] }, 0, "a closed section (outlines crossed)"],
    [{ upper: [], lower: [] }, 0, "no outline"],
    [undefined, 0, "no section"],
  ];
  for (const [section, half, what] of cases) assert.ok(Math.abs(sectionHalfHeight(section) - half) < 1e-12, what);
});

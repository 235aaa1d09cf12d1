import assert from "node:assert/strict";
import { test } from "node:test";
import {
  CURSOR_STEP, FINE_KNOTS, frameAt, knotNear, nudgedCurve, plotPixel, plotPoint, resampledCurve, silentAt, strokedCurve,
} from "../../src/lib/vocal_pitch.js";

const RANGE = [60, 350];
// 0.2 s voiced, 0.05 s silent, 0.2 s voiced: the silence covers x in [0.444, 0.556).
const frames = [{ duration: 0.2 }, { duration: 0.05, silent: true }, { duration: 0.2 }];

test("the fine curve has 201 knots from 0 to 1 and follows the coarse one", () => {
  const fine = resampledCurve([[0, 100], [0.5, 200], [1, 100]], FINE_KNOTS, 120);
  assert.equal(fine.length, 201);
  assert.deepEqual([fine[0], fine[50], fine[100], fine[200]], [[0, 100], [0.25, 150], [0.5, 200], [1, 100]]);
  assert.ok(fine.every(([x], i) => i === 0 || x > fine[i - 1][0]));
  assert.ok(resampledCurve([], FINE_KNOTS, 120).every(([, v]) => v === 120), "an empty curve starts flat at the F0");
});

test("times fall in their keyframes, the boundaries in the later one", () => {
  const cases = [[0, 0], [0.44, 0], [0.2 / 0.45, 1], [0.5, 1], [0.25 / 0.45, 2], [1, 2]];
  for (const [x, index] of cases) assert.equal(frameAt(frames, x), index, `x = ${x}`);
  assert.equal(frameAt([], 0.5), -1);
  assert.deepEqual([0.3, 0.5, 0.7].map((x) => silentAt(frames, x)), [false, true, false]);
});

test("F0 edits inside a silent keyframe are refused; elsewhere they stay within the range", () => {
  const curve = resampledCurve([], FINE_KNOTS, 120);
  // 50 cursor steps from the start land in the middle of the sequence, in the silence.
  assert.equal(50 * CURSOR_STEP, 100);
  assert.equal(nudgedCurve(curve, 50 * CURSOR_STEP, 1, RANGE, frames), null);
  const raised = nudgedCurve(curve, 0, 1, RANGE, frames);
  assert.deepEqual([raised[0][1], raised[1][1]], [121, 120]);
  assert.equal(curve[0][1], 120, "the given curve is left as it was");
  assert.equal(nudgedCurve(curve, 0, 1000, RANGE, frames)[0][1], 350);
  // A stroke across the silence paints around it; one inside it changes nothing.
  const stroked = strokedCurve(curve, [0.3, 200], [0.7, 200], RANGE, frames);
  assert.deepEqual([stroked[60][1], stroked[100][1], stroked[140][1]], [200, 120, 200]);
  assert.equal(strokedCurve(curve, [0.5, 200], [0.5, 200], RANGE, frames), null);
});

test("pixels of the plot and points of the curve map onto each other", () => {
  for (const point of [[0, 60], [1, 350], [0.5, 205], [0.25, 100]]) {
    const [px, py] = plotPixel(point, 960, 360, RANGE);
    const back = plotPoint(px, py, 960, 360, RANGE);
    assert.ok(Math.abs(back[0] - point[0]) < 1e-12 && Math.abs(back[1] - point[1]) < 1e-9, `${point}`);
  }
  assert.equal(knotNear(FINE_KNOTS, plotPoint(42 + 0.5 * (960 - 54), 70, 960, 360, RANGE)[0]), 100, "the middle of the plot");
});

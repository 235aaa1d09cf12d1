// A chart panel's legend sits at its top: the tracks are drawn below it, so
// that no curve's highest values (an F0 peak, a formant at the top of its
// range) disappear behind the legend. A panel over a picture keeps the
// picture's whole height for its tracks, which must stay where the picture
// puts them.

import assert from "node:assert/strict";
import { test } from "node:test";
import { drawChart } from "../../src/lib/plot.js";

// A 2-D context that keeps what is drawn: the points of every path and the
// filled rectangles, with the fill colour each was filled in.
function recordingContext() {
  const points = [], fills = [];
  let style = "";
  const ctx = {
    points, fills,
    save() {}, restore() {}, beginPath() {}, closePath() {}, stroke() {}, fill() {}, clip() {}, rect() {},
    strokeRect() {}, fillText() {}, setLineDash() {},
    measureText: (text) => ({ width: 6 * String(text).length }),
    moveTo: (x, y) => points.push([x, y]),
    lineTo: (x, y) => points.push([x, y]),
    fillRect: (x, y, w, h) => fills.push({ x, y, w, h, style }),
  };
  Object.defineProperty(ctx, "fillStyle", { get: () => style, set: (v) => { style = v; } });
  return ctx;
}

const series = (values) => ({ label: "F0 - Praat", t: values.map((_, i) => i / (values.length - 1)), v: values });

test("no point of a track lies under its panel's legend", () => {
  // Twenty-one points across the panel; the legend spans its left part,
  // where the peaks lie.
  const peakAt = (n, peak, base) => Array.from({ length: 21 }, (_, i) => (i === n ? peak : base));
  const cases = [
    // range, values: a peak just under the top of the range, or above it (a
    // robust range leaves the rarest values out)
    [[80, 120], peakAt(2, 118, 90)],
    [[80, 120], peakAt(1, 126, 100)],
    [[0, 1], peakAt(3, 0.93, 0)],
  ];
  for (const [range, values] of cases) {
    const ctx = recordingContext();
    const layout = drawChart(ctx, 600, 200, { start: 0, end: 1, panels: [{ title: "F0", unit: "Hz", series: [series(values)], range }] });
    const legend = ctx.fills.find((f) => f.style.startsWith("rgba(255,255,255"));
    assert.ok(legend, "the legend's backing");
    const under = ctx.points.filter(([x, y]) => x >= legend.x && x <= legend.x + legend.w && y >= legend.y && y <= legend.y + legend.h);
    assert.deepEqual(under, [], `range ${range}: points under the legend`);
    // The bottom of the range stays on the panel's bottom edge.
    const { top, height } = layout.panels[0];
    const lowest = Math.max(...ctx.points.map(([, y]) => y));
    if (values.includes(range[0])) assert.ok(Math.abs(lowest - (top + height)) < 1e-9, `range ${range}: bottom`);
    else assert.ok(lowest < top + height, `range ${range}: bottom`);
  }
});

test("a panel over a picture keeps the picture's height for its tracks", () => {
  const ctx = recordingContext();
  const layout = drawChart(ctx, 600, 200, { start: 0, end: 1, panels: [{
    title: "Formants", unit: "Hz", range: [0, 5000], halo: true, underlay: () => {},
    series: [series([5000, 2500, 0])] }] });
  const { top, height } = layout.panels[0];
  const ys = ctx.points.map(([, y]) => y);
  // 5000 Hz at the panel's top edge, 0 Hz at its bottom, as the picture has them.
  assert.ok(ys.some((y) => Math.abs(y - top) < 1e-9), "the top of the range at the panel's top");
  assert.ok(ys.some((y) => Math.abs(y - (top + height)) < 1e-9), "the bottom of the range at the panel's bottom");
});

import assert from "node:assert/strict";
import { test } from "node:test";

import { ZOOM_STEPS, canZoomIn, canZoomOut, eventScale, keptZoom, nearestStep, zoomKey, zoomPercent, zoomStep, zoomStyle } from "../../src/lib/page_zoom.js";

test("the zoom walks its steps from 90 % to 150 % and holds at the ends", () => {
  const up = [];
  for (let s = 0.9, i = 0; i < 8; i += 1) { up.push(s); s = zoomStep(s, 1); }
  assert.deepEqual(up, [0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 1.5]);
  const down = [];
  for (let s = 1.5, i = 0; i < 8; i += 1) { down.push(s); s = zoomStep(s, -1); }
  assert.deepEqual(down, [1.5, 1.4, 1.3, 1.2, 1.1, 1, 0.9, 0.9]);
  // Enlarging once from 100 % gives the style the desktop check waits for.
  assert.equal(zoomStyle(zoomStep(1, 1)), "1.1");
  assert.equal(zoomStyle(1), "1");
  // A scale between steps moves to the next step in the asked direction.
  for (const [from, direction, to] of [[1.05, 1, 1.1], [1.05, -1, 1], [0.5, 1, 0.9], [3, -1, 1.5], [1.15, 0, 1.1]]) {
    assert.equal(zoomStep(from, direction), to, `${from} ${direction}`);
  }
  assert.equal(canZoomIn(1.5), false);
  assert.equal(canZoomIn(1.4), true);
  assert.equal(canZoomOut(0.9), false);
  assert.equal(canZoomOut(1), true);
  assert.deepEqual(ZOOM_STEPS.map(zoomPercent), ["90 %", "100 %", "110 %", "120 %", "130 %", "140 %", "150 %"]);
});

test("the kept scale: a step as it is, another number at its nearest step, anything else 100 %", () => {
  const cases = [
    [{ pageScale: 1.2 }, 1.2],
    [{ pageScale: 0.9, m02: { groups: [] } }, 0.9],
    [{ pageScale: 1.24 }, 1.2],
    [{ pageScale: 1.26 }, 1.3],
    [{ pageScale: 1.25 }, 1.2], // a tie goes to the smaller step
    [{ pageScale: 7 }, 1.5],
    [{ pageScale: 0.2 }, 0.9],
    [{ pageScale: "1.2" }, 1],
    [{ pageScale: null }, 1],
    [{ pageScale: -1 }, 1],
    [{ pageScale: Number.NaN }, 1],
    [{}, 1],
    [null, 1],
    [[1.2], 1],
    ["1.2", 1],
  ];
  for (const [kept, scale] of cases) assert.equal(keptZoom(kept), scale, JSON.stringify(kept));
  // What the page keeps reads back as the same step after a JSON round trip.
  for (const step of ZOOM_STEPS) assert.equal(keptZoom(JSON.parse(JSON.stringify({ pageScale: step }))), step);
  assert.equal(nearestStep(Infinity), 1);
  assert.equal(zoomStyle(1.21), "1.2");
});

test("the engine's zoom keys are told apart from other Ctrl keys", () => {
  const key = (k, extra = {}) => zoomKey({ key: k, code: "", ctrlKey: true, ...extra });
  assert.equal(key("+"), 1);
  assert.equal(key("="), 1);
  assert.equal(key("-"), -1);
  assert.equal(key("_"), -1);
  assert.equal(key("0"), 0);
  assert.equal(key("+", { code: "NumpadAdd" }), 1);
  assert.equal(key("-", { code: "NumpadSubtract" }), -1);
  assert.equal(key("=", { ctrlKey: false, metaKey: true }), 1);
  assert.equal(key("=", { ctrlKey: false }), null, "no modifier");
  assert.equal(key("=", { altKey: true }), null, "Ctrl+Alt is another shortcut");
  assert.equal(key("z"), null);
  assert.equal(key("1"), null);
  assert.equal(zoomKey(null), null);
});

test("a real pointer's coordinates are brought into the boxes' space only where the engine mixes the two", () => {
  // A 100 px box under zoom 1.2: measured 100 (boxes in zoomed pixels) or 120 (both in window pixels).
  assert.equal(eventScale(100, 100, 1.2), 1 / 1.2);
  assert.equal(eventScale(120, 100, 1.2), 1);
  assert.equal(eventScale(100, 100, 0.9), 1 / 0.9);
  assert.equal(eventScale(100, 100, 1), 1);
  assert.equal(eventScale(119.99, 100, 1.2), 1, "rounding of a box is no mismatch");
  // A click 57.6 window pixels in lands 48 page pixels in, where a box 48 px from the left edge starts.
  assert.ok(Math.abs(57.6 * eventScale(100, 100, 1.2) - 48) < 1e-9);
  for (const broken of [0, Number.NaN, -5]) assert.equal(eventScale(broken, 100, 1.2), 1);
});

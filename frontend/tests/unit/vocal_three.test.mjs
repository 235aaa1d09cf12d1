import assert from "node:assert/strict";
import { test } from "node:test";
import { bounds, projectedTriangles, shaded, turned } from "../../src/lib/vocal_three.js";

// Two squares facing the viewer, one behind the other (z = -1 and z = 1),
// each as two triangles.
const square = (name, z) => ({
  name,
  vertices: [0, 0, z, 1, 0, z, 1, 1, z, 0, 1, z],
  triangles: [0, 1, 2, 0, 2, 3],
});

test("turning keeps lengths and turns a quarter of yaw the front to the side", () => {
  const cases = [[[1, 0, 0], Math.PI / 2, 0, [0, 0, -1]], [[0, 1, 0], 0, Math.PI / 2, [0, 0, 1]], [[2, 3, 4], 0, 0, [2, 3, 4]]];
  for (const [point, yaw, tilt, want] of cases) {
    const got = turned(point, yaw, tilt);
    got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-12, `${point} by ${yaw}, ${tilt}: ${got}`));
  }
  const p = turned([1, 2, 3], 0.7, -0.4);
  assert.ok(Math.abs(Math.hypot(...p) - Math.hypot(1, 2, 3)) < 1e-12);
});

test("triangles come farthest first, lit by how squarely they face the light", () => {
  const tris = projectedTriangles([square("front", 1), square("back", -1)], 0, 0);
  assert.deepEqual(tris.map((t) => t.part), ["back", "back", "front", "front"]);
  assert.ok(tris.every((t) => t.light > 0.35 && t.light <= 1));
  // Seen edge-on (a quarter turn), the squares are flat lines in the view.
  const edge = projectedTriangles([square("front", 1)], Math.PI / 2, 0);
  const [x0, , x1] = bounds(edge);
  assert.ok(Math.abs(x1 - x0) < 1e-12);
  assert.deepEqual(projectedTriangles([{ name: "broken", vertices: [0, 0, 0], triangles: [0, 1, 2] }], 0, 0), []);
});

test("colours darken with the light", () => {
  assert.deepEqual([shaded("#c0504d", 1), shaded("#c0504d", 0.5), shaded("#ffffff", 2)], ["rgb(192,80,77)", "rgb(96,40,39)", "rgb(255,255,255)"]);
});

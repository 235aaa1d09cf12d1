// The 3-D view of the tract: the geometry's part meshes (flat lists of
// x, y, z vertices and of vertex-index triangles) turned by a yaw about the
// vertical axis and a tilt about the horizontal one, projected orthographically,
// shaded by a fixed light and painted back to front.

const LIGHT = normalized([0.35, 0.6, 0.72]);
const AMBIENT = 0.35;

function normalized([x, y, z]) {
  const n = Math.hypot(x, y, z) || 1;
  return [x / n, y / n, z / n];
}

// The vertex turned by `yaw` about y, then tilted by `tilt` about x (radians).
export function turned([x, y, z], yaw, tilt) {
  const cy = Math.cos(yaw), sy = Math.sin(yaw);
  const x1 = cy * x + sy * z, z1 = -sy * x + cy * z;
  const ct = Math.cos(tilt), st = Math.sin(tilt);
  return [x1, ct * y - st * z1, st * y + ct * z1];
}

// The triangles of every mesh in view coordinates, farthest first: each
// with its part name, its three projected points [x, y], its depth (the
// mean z, larger nearer) and its brightness (0–1) under the light. The
// light falls on either face, as the meshes are open surfaces.
export function projectedTriangles(meshes, yaw, tilt) {
  const out = [];
  for (const mesh of meshes || []) {
    const v = mesh.vertices || [];
    const points = [];
    for (let i = 0; i + 2 < v.length; i += 3) points.push(turned([v[i], v[i + 1], v[i + 2]], yaw, tilt));
    const t = mesh.triangles || [];
    for (let i = 0; i + 2 < t.length; i += 3) {
      const a = points[t[i]], b = points[t[i + 1]], c = points[t[i + 2]];
      if (!a || !b || !c) continue;
      const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]], w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
      const n = normalized([u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]]);
      const lit = Math.abs(n[0] * LIGHT[0] + n[1] * LIGHT[1] + n[2] * LIGHT[2]);
      out.push({ part: mesh.name, points: [[a[0], a[1]], [b[0], b[1]], [c[0], c[1]]], depth: (a[2] + b[2] + c[2]) / 3,
        light: AMBIENT + (1 - AMBIENT) * lit });
    }
  }
  return out.sort((p, q) => p.depth - q.depth);
}

// The box [x0, y0, x1, y1] around projected triangles.
export function bounds(triangles) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const { points } of triangles) {
    for (const [x, y] of points) {
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
  }
  return [x0, y0, x1, y1];
}

// A "#rrggbb" colour scaled by a brightness.
export function shaded(hex, light) {
  const k = Math.max(0, Math.min(1, light));
  const channel = (i) => Math.round(parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) * k);
  return `rgb(${channel(0)},${channel(1)},${channel(2)})`;
}

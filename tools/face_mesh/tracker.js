// The lip analysis child's face tracker page. The child serves this page,
// the face-mesh package's files and a frame exchange on one loopback port;
// every request carries the child's secret path prefix. The page never reads
// a file or a camera: it gets one decoded RGBA frame per request and answers
// the landmarks of that frame before it asks for the next one.
//
//   POST hello   {"version", "tesselation", "contours"}  -> the first frame
//   POST frame   the previous frame's answer              -> the next frame
//   POST failed  {"error"}                                 (the page gives up)
//
// A frame is 16 header bytes (width and height as little-endian 32-bit
// whole numbers, the time in milliseconds as a little-endian 64-bit float)
// followed by width * height * 4 bytes; an empty body ends the page's work.
// An answer is 478 * 3 little-endian 64-bit floats (x, y normalised to the
// image, z), or an empty body when no face was found.
"use strict";

const POINTS = 478;
const canvas = document.getElementById("frame");
const context = canvas.getContext("2d", { willReadFrequently: false });

async function post(name, body) {
  const response = await fetch(name, { method: "POST", body, cache: "no-store" });
  if (!response.ok) throw new Error(`${name}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

function header(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: view.getUint32(0, true), height: view.getUint32(4, true), time: view.getFloat64(8, true) };
}

async function main() {
  const mesh = new FaceMesh({ locateFile: (file) => `pkg/${file}` });
  // Tracking (video) mode: one face, refined landmarks (iris included).
  mesh.setOptions({
    selfieMode: false,
    enableFaceGeometry: false,
    maxNumFaces: 1,
    refineLandmarks: true,
    minDetectionConfidence: 0.5,
    minTrackingConfidence: 0.5,
  });
  let found = null;
  mesh.onResults((results) => {
    const faces = results.multiFaceLandmarks || [];
    found = faces.length > 0 ? faces[0] : null;
  });
  await mesh.initialize();
  let next = await post("hello", JSON.stringify({
    version: typeof VERSION === "string" ? VERSION : null,
    tesselation: FACEMESH_TESSELATION,
    contours: FACEMESH_CONTOURS,
  }));
  let lastTime = -Infinity;
  while (next.byteLength >= 16) {
    const { width, height, time } = header(next);
    if (next.byteLength !== 16 + width * height * 4) throw new Error("frame size");
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    context.putImageData(new ImageData(new Uint8ClampedArray(next.buffer, next.byteOffset + 16, width * height * 4),
                                       width, height), 0, 0);
    // The graph's clock must rise; frame times rise within one video.
    const stamp = Math.max(time, lastTime + 1);
    lastTime = stamp;
    found = null;
    await mesh.send({ image: canvas }, stamp);
    let answer = new Uint8Array(0);
    if (found && found.length >= POINTS) {
      const values = new Float64Array(POINTS * 3);
      for (let i = 0; i < POINTS; ++i) {
        values[3 * i] = found[i].x;
        values[3 * i + 1] = found[i].y;
        values[3 * i + 2] = found[i].z;
      }
      answer = new Uint8Array(values.buffer);
    }
    next = await post("frame", answer);
  }
  await mesh.close();
}

main().catch(async (error) => {
  try {
    await post("failed", JSON.stringify({ error: String(error && error.message ? error.message : error) }));
  } catch (_) {
    // The child ends the page when it stops answering.
  }
});

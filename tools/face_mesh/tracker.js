// The lip analysis child's face tracker page. The child serves this page,
// the face-mesh package's files and a frame exchange on one loopback port;
// every request carries the child's secret path prefix. The page never reads
// a file or a camera: it gets one decoded RGBA frame at a time and answers
// the landmarks of that frame before it gets the next one.
//
//   POST hello   {"version", "tesselation", "contours"}  (once the graph is ready)
//   GET  frames  a WebSocket: the child sends one frame per binary message,
//                the page answers each with one binary message
//   POST failed  {"error"}                                 (the page gives up)
//
// A frame is 16 header bytes (width and height as little-endian 32-bit
// whole numbers, the time in milliseconds as a little-endian 64-bit float)
// followed by width * height * 4 bytes; an empty message ends the page's
// work. An answer is 478 * 3 little-endian 64-bit floats (x, y normalised to
// the image, z), or an empty message when no face was found.
//
// One socket for all frames, rather than a request per frame: a fetch of a
// 1.2 MB body costs the browser several times what a WebSocket message does.
"use strict";

const POINTS = 478;

async function post(name, body) {
  const response = await fetch(name, { method: "POST", body, cache: "no-store" });
  if (!response.ok) throw new Error(`${name}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

// The frame exchange: next() answers the child's next message.
function openFrames() {
  const url = new URL("frames", location.href);
  url.protocol = "ws:";
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  const arrived = [];
  const waiting = [];
  let closed = null;
  socket.onmessage = (event) => {
    const bytes = new Uint8Array(event.data);
    if (waiting.length > 0) waiting.shift().resolve(bytes);
    else arrived.push(bytes);
  };
  socket.onclose = () => {
    closed = new Error("the frame exchange closed");
    for (const waiter of waiting.splice(0)) waiter.reject(closed);
  };
  const opened = new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error("the frame exchange failed"));
  });
  return {
    socket,
    opened,
    next() {
      if (arrived.length > 0) return Promise.resolve(arrived.shift());
      if (closed) return Promise.reject(closed);
      return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
    },
  };
}

function header(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: view.getUint32(0, true), height: view.getUint32(4, true), time: view.getFloat64(8, true) };
}

let frames = null;

async function main() {
  const mesh = new FaceMesh({ locateFile: (file) => `pkg/${file}` });
  // Tracking (video) mode: one face, refined landmarks (iris included).
  // Inference on the package's own CPU path (its SIMD WebAssembly build):
  // in a browser without a GPU its WebGL path runs on a software rasteriser
  // at a fraction of that speed.
  mesh.setOptions({
    selfieMode: false,
    enableFaceGeometry: false,
    maxNumFaces: 1,
    refineLandmarks: true,
    minDetectionConfidence: 0.5,
    minTrackingConfidence: 0.5,
    useCpuInference: true,
  });
  let found = null;
  mesh.onResults((results) => {
    const faces = results.multiFaceLandmarks || [];
    found = faces.length > 0 ? faces[0] : null;
  });
  await mesh.initialize();
  await post("hello", JSON.stringify({
    version: typeof VERSION === "string" ? VERSION : null,
    tesselation: FACEMESH_TESSELATION,
    contours: FACEMESH_CONTOURS,
  }));
  frames = openFrames();
  await frames.opened;
  const values = new Float64Array(POINTS * 3);
  const none = new ArrayBuffer(0);
  let lastTime = -Infinity;
  let next = await frames.next();
  while (next.byteLength >= 16) {
    const { width, height, time } = header(next);
    if (next.byteLength !== 16 + width * height * 4) throw new Error("frame size");
    // The pixels go to the graph's texture as they came, without a canvas.
    const image = new ImageData(new Uint8ClampedArray(next.buffer, next.byteOffset + 16, width * height * 4),
                                width, height);
    // The graph's clock must rise; frame times rise within one video.
    const stamp = Math.max(time, lastTime + 1);
    lastTime = stamp;
    found = null;
    await mesh.send({ image }, stamp);
    if (found && found.length >= POINTS) {
      for (let i = 0; i < POINTS; ++i) {
        values[3 * i] = found[i].x;
        values[3 * i + 1] = found[i].y;
        values[3 * i + 2] = found[i].z;
      }
      frames.socket.send(values);  // sent as a copy
    } else {
      frames.socket.send(none);
    }
    next = await frames.next();
  }
  frames.socket.close();
  await mesh.close();
}

main().catch(async (error) => {
  if (frames) frames.socket.close();
  try {
    await post("failed", JSON.stringify({ error: String(error && error.message ? error.message : error) }));
  } catch (_) {
    // The child ends the page when it stops answering.
  }
});

// The Web Worker of the in-browser computation host: loads the host and our
// Praat module from the page's own folder, checks both against the digests
// the front end was built with, and answers one call at a time.
//
// Messages in:  {id, op, bytes (ArrayBuffer or null), args}; op is an operation
//               of the host's table, "lpc_envelope" (the LPC view's live curve)
//               or "add_font" (a figure font's bytes, args {role, sha256}: kept
//               only when the bytes have that digest)
// Messages out: {id, ok: true, value} | {id, ok: false, error}
//               {status: {state: "ready", digest, memoryBytes, instantiateMs}} | {status: {state: "failed", error}}
//
// The .wasm bytes come by XMLHttpRequest into an ArrayBuffer and are
// instantiated from those bytes: the desktop's private scheme has no fetch
// road in Qt 6.4.

import { createCompute } from "../wasm/zav_compute.js";
import createBrowser from "../wasm/zav_browser.js";
import createPraat from "../wasm/zav_praat.js";
import { COMPUTE_PINS } from "./compute_pins.js";

function bytesOf(url) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("GET", url);
    xhr.responseType = "arraybuffer";
    xhr.onload = () => (xhr.response && (xhr.status === 200 || xhr.status === 0)
      ? resolve(new Uint8Array(xhr.response)) : reject(new Error(`cannot load ${url}`)));
    xhr.onerror = () => reject(new Error(`cannot load ${url}`));
    xhr.send();
  });
}

let compute = null;

// The module's file name of a figure font: the IPA role is the one file the
// host's font check looks for by name; the others are found by the family
// names inside them.
const FONT_ROLES = new Set(["zh", "latin", "ipa"]);

function addFont(input, args) {
  const role = String(args.role);
  const sha256 = String(args.sha256);
  if (!FONT_ROLES.has(role) || !/^[0-9a-f]{64}$/.test(sha256)) throw new Error("Invalid font file name");
  if (!input || compute.digest(input) !== sha256) throw new Error("Browser font digest mismatch");
  compute.addFont(role === "ipa" ? "DoulosSIL-Regular.ttf" : `${role}-${sha256.slice(0, 16)}.font`, input);
  return { role, sha256, bytes: input.length };
}

async function start() {
  if (!COMPUTE_PINS.browserSha256 || !COMPUTE_PINS.praatSha256) throw new Error("Browser runtime identity mismatch");
  const [browserWasm, praatWasm] = await Promise.all([
    bytesOf(new URL("../wasm/zav_browser.wasm", import.meta.url).href),
    bytesOf(new URL("../wasm/zav_praat.wasm", import.meta.url).href),
  ]);
  const started = performance.now();
  const loaded = await createCompute({ createBrowser, browserWasm, pinnedSha256: COMPUTE_PINS.browserSha256 });
  // The Praat module is pinned as well before it goes into the bridge's slot.
  if (loaded.digest(praatWasm) !== COMPUTE_PINS.praatSha256) throw new Error("Browser runtime identity mismatch");
  loaded.setPraat(await createPraat({ wasmBinary: praatWasm }));
  loaded.runtime(); // the identity check: the pinned host digest
  const instantiateMs = performance.now() - started;
  compute = loaded;
  return { state: "ready", digest: loaded.wasmSha256, memoryBytes: loaded.memoryBytes(), instantiateMs };
}

const ready = start().then(
  (status) => { self.postMessage({ status }); return true; },
  (e) => { self.postMessage({ status: { state: "failed", error: String(e && e.message ? e.message : e) } }); return false; });

self.onmessage = async (event) => {
  const { id, op, bytes, args } = event.data;
  if (!(await ready)) {
    self.postMessage({ id, ok: false, error: "Browser runtime identity mismatch" });
    return;
  }
  try {
    const started = performance.now();
    // "lpc_envelope" is the LPC view's live curve, beside the operation table.
    const input = bytes ? new Uint8Array(bytes) : null;
    const value = op === "lpc_envelope" ? compute.lpcEnvelope(input, args || {})
      : op === "add_font" ? addFont(input, args || {}) : compute.dispatch(op, input, args || {});
    self.postMessage({ id, ok: true, value, ms: performance.now() - started, memoryBytes: compute.memoryBytes() });
  } catch (e) {
    self.postMessage({ id, ok: false, error: String(e && e.message ? e.message : e), memoryBytes: compute.memoryBytes() });
  }
};

// The in-browser vocal-tract runtime against the native engine: continuous
// phonation pulled as the page pulls it (8 blocks of 960 samples per pull,
// each pull acknowledging the last) and the preparation of a keyframe
// sequence, in Node's WebAssembly (the module's linked images) and natively
// (the reference program over the build's shared libraries, in-process
// timing of the same `vocal_tract` rows). Run by hand:
//   node bench/vocal_wasm_bench.mjs <build>/wasm/dist <build>/backend/browser_reference
// Figures: median milliseconds, and how many times faster than real time.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createHash } from "node:crypto";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const [dist, reference] = process.argv.slice(2);
if (!dist || !reference) {
  console.error("usage: node bench/vocal_wasm_bench.mjs <wasm dist> <browser_reference>");
  process.exit(2);
}
const REPEATS = 5;
const PULLS = 63; // 63 × 7,680 samples = 10.08 s at 48 kHz
globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const { createCompute } = await import(pathToFileURL(join(dist, "zav_compute.js")));
const createBrowser = (await import(pathToFileURL(join(dist, "zav_browser.js")))).default;
const browserWasm = readFileSync(join(dist, "zav_browser.wasm"));
const pinned = createHash("sha256").update(browserWasm).digest("hex");
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const compute = await createCompute({ createBrowser, browserWasm, pinnedSha256: pinned });
const row = (op, body = {}) => compute.dispatch("vocal_tract", null, { op, body });
const meta = row("meta").value;
const frames = [
  { params: meta.presets.a, duration: 0.5 }, { params: meta.presets.i, duration: 0.5 },
  { params: meta.presets.u, duration: 0.5 }, { params: meta.presets.a, duration: 0.5 },
];
const pose = { op: "pose", body: { params: meta.presets.a, revision: 1 } };
const live = [pose, { op: "live", body: { active: true } }];
for (let i = 0; i < PULLS; i++) live.push({ op: "audio/pull", body: { position: (i * 7680) / 48000 } });
const prepare = [{ op: "animation/prepare", body: { frames } }];

function wasm(steps) {
  const ms = [];
  for (let r = 0; r < REPEATS; r++) {
    compute.dispatch("vocal_tract", null, { op: "open" });
    const began = performance.now();
    for (const s of steps) {
      const a = compute.dispatch("vocal_tract", null, s);
      if (a.error) throw new Error(`${s.op}: ${a.error}`);
    }
    ms.push(performance.now() - began);
  }
  return median(ms);
}
const native = (steps) =>
  Number(execFileSync(reference, ["vocal_tract", "-", JSON.stringify({ steps, repeats: REPEATS })]).toString());

const seconds = (PULLS * 7680) / 48000;
for (const [label, steps, audio] of [
  [`continuous phonation, ${seconds.toFixed(2)} s in ${PULLS} pulls`, live, seconds],
  ["preparation of a 2 s keyframe sequence (audio and pictures)", prepare, 2.0],
]) {
  const w = wasm(steps), n = native(steps);
  console.log(`${label}: wasm ${w.toFixed(1)} ms (${((audio * 1000) / w).toFixed(1)}× real time), ` +
    `native ${n.toFixed(1)} ms (${((audio * 1000) / n).toFixed(1)}× real time), wasm/native ${(w / n).toFixed(2)}`);
}

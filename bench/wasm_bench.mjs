// The in-browser host against the native code: the same operations on the
// same bytes, native (the reference program, in-process timing) and in
// Node's WebAssembly; and the module's instantiation. Run by hand:
//   node bench/wasm_bench.mjs <build>/wasm/dist <build>/backend/browser_reference
// Figures: median milliseconds per operation.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createHash } from "node:crypto";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";
import { encodeRgbPng } from "../wasm/tests/png.mjs";

const [dist, reference] = process.argv.slice(2);
if (!dist || !reference) {
  console.error("usage: node bench/wasm_bench.mjs <wasm dist> <browser_reference>");
  process.exit(2);
}
const REPEATS = 9;
// Emscripten 3.1.6's ES6 glue takes Node's CommonJS globals on its Node
// road; an ES module has none, so they are given here.
globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const { createCompute } = await import(pathToFileURL(join(dist, "zav_compute.js")));
const createBrowser = (await import(pathToFileURL(join(dist, "zav_browser.js")))).default;
const createPraat = (await import(pathToFileURL(join(dist, "zav_praat.js")))).default;
const browserWasm = readFileSync(join(dist, "zav_browser.wasm"));
const praatWasm = readFileSync(join(dist, "zav_praat.wasm"));
const pinned = createHash("sha256").update(browserWasm).digest("hex");

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), "wasm-bench-"));
try {
  const starts = [];
  let compute;
  for (let i = 0; i < 5; i++) {
    const began = performance.now();
    compute = await createCompute({ createBrowser, browserWasm, pinnedSha256: pinned, createPraat, praatWasm });
    starts.push(performance.now() - began);
  }
  console.log(`instantiation (host + Praat module, from bytes): ${median(starts).toFixed(1)} ms`);

  const fixture = (seconds, rate, channels) => {
    const path = join(work, `f-${seconds}-${rate}-${channels}.wav`);
    execFileSync(reference, ["fixture", String(seconds), String(rate), String(channels), path]);
    return { path, bytes: readFileSync(path) };
  };
  const rows = [
    ["spectrogram, 10 s window at 44.1 kHz, width 1000", "spectrogram", fixture(10, 44100, 2),
      { channel: 0, start: 0, end: 10, width: 1000 }],
    ["EGG update over 10 s at 44.1 kHz", "egg_update", fixture(10, 44100, 2),
      { config: { mode: "preview", roi_start: 0, roi_end: 10 }, autoDb: false }],
  ];
  // LPC: 48,000 samples at order 50, the whole job's files (the figure
  // included: cairo natively, our rasteriser here), with the fonts the page
  // would write into the module.
  const font = { zh: "Noto Sans CJK SC", latin: "DejaVu Sans" };
  const fontFiles = JSON.parse(execFileSync(reference, ["font_files", "-", JSON.stringify(font)]).toString());
  for (const file of [fontFiles.zh, fontFiles.latin, fontFiles.ipa]) compute.addFont(basename(file), readFileSync(file));
  rows.push(["LPC, 48,000 samples at 48 kHz, order 50 (all three files)", "lpc", fixture(1, 48000, 1),
    { config: { roi_start: 0, roi_end: 1, order: 50, freq_max_hz: 8000, font }, name: "bench.wav" }]);
  const lpcFixture = rows[rows.length - 1][2];
  rows.push(["LPC envelope alone (the live curve), 48,000 samples order 50", "lpc_envelope", lpcFixture,
    { roi_start: 0, roi_end: 1, order: 50, freq_max_hz: 8000 }]);
  // Spectrogram to audio: a 2 s picture (200 columns of 513 rows, two
  // rising harmonics), 32 Griffin-Lim iterations.
  const picture = join(work, "picture.png");
  writeFileSync(picture, encodeRgbPng(200, 513, (x, y) => {
    const v = Math.abs(513 - y - (40 + x)) < 3 || Math.abs(513 - y - (90 + 2 * x)) < 3 ? 10 : 220;
    return [v, v, v];
  }));
  for (const profile of ["legacy", "calibrated"]) {
    rows.push([`reconstruction of a 2 s picture (200x513), ${profile}, 32 iterations`, "reconstruction",
      { path: picture, bytes: readFileSync(picture) }, { n_iter: 32, time_end: 2, reconstruction_profile: profile }]);
  }
  // Phonology: the preview of a workbook of about 2 MB (10,000 rows, made
  // as bench/phonology_compare.py makes it) and of the test tables, read
  // natively by libzip, expat, FreeXL and ICU, in the page by our own readers.
  const workbook = join(work, "bench.xlsx");
  execFileSync("/usr/bin/python3", ["-c", "import sys; sys.path.insert(0, sys.argv[1]); import phonology_compare as c; "
    + "c.make_workbook(sys.argv[2])", new URL(".", import.meta.url).pathname, workbook]);
  const tables = new URL("../wasm/tests/data/", import.meta.url).pathname;
  const preview = (extra) => ({ name: "bench", config: { action: "preview", computation_revision: "m14/2", ...extra } });
  rows.push(["phonology preview of a 2 MB .xlsx (10,000 rows)", "phonology", { path: workbook, bytes: readFileSync(workbook) },
    { ...preview({}), name: "bench.xlsx" }]);
  for (const [file, extra] of [["同音字表.xls", { table_index: 1 }], ["同音字表.csv", { encoding: "gb18030" }]]) {
    rows.push([`phonology preview of ${file} (320 rows)`, "phonology", { path: join(tables, file), bytes: readFileSync(join(tables, file)) },
      { ...preview(extra), name: file }]);
  }
  // Parameters: the table of a parameter workbook of 2,400 analysis frames
  // (time, 40 number columns with gaps, a label column) as openpyxl writes
  // it, read natively by libzip and expat, in the page by our own readers.
  const parameterBook = join(work, "parameters.xlsx");
  execFileSync("/usr/bin/python3", ["-c", `
import math, openpyxl, sys
wb = openpyxl.Workbook(); ws = wb.active
ws.append(["Time_s"] + ["P%d" % c for c in range(1, 41)] + ["text_label"])
for r in range(2400):
    ws.append([0.005 * r] + [None if (r + c) % 97 == 0 else math.sin(0.01 * r * c) * 100 + c for c in range(1, 41)]
              + ["vowel" if r % 3 == 0 else "consonant"])
wb.save(sys.argv[1])
`, parameterBook]);
  rows.push(["parameter workbook preview (2,400 frames, 42 columns)", "parameters",
    { path: parameterBook, bytes: readFileSync(parameterBook) }, { name: "parameters.xlsx" }]);
  for (const [name, op, { path, bytes }, args] of rows) {
    const nativeArgs = op === "lpc" ? { ...args, runtime: compute.runtime() } : args;
    const nativeMs = Number(execFileSync(reference, [op, path, JSON.stringify(nativeArgs), String(REPEATS)]).toString());
    const times = [];
    if (op === "egg_update") compute.dispatch("egg_open", bytes, { id: "bench" });
    for (let i = 0; i < REPEATS; i++) {
      const began = performance.now();
      if (op === "egg_update") compute.dispatch(op, null, { id: "bench", ...args, needAudio: true });
      else if (op === "lpc_envelope") compute.lpcEnvelope(bytes, args);
      else compute.dispatch(op, bytes, args);
      times.push(performance.now() - began);
    }
    const wasmMs = median(times);
    console.log(`${name}: native ${nativeMs.toFixed(1)} ms, wasm (Node) ${wasmMs.toFixed(1)} ms, ratio ${(wasmMs / nativeMs).toFixed(2)}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

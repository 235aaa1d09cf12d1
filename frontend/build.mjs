// Builds the web front end: copies the page's sources into the output folder
// and writes the native message catalogue and the analysis settings table as
// ES modules beside them, so the page shows exactly the shell's texts and
// checks exactly the service's settings. Plain Node, no dependencies.
//
//   node build.mjs --catalogue <native_messages.json> --settings <settings_table.json> --out <dist>
//
// The settings table is what the build's zav_settings_table tool writes.

import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

export function catalogueModule(text) {
  const data = JSON.parse(text);
  if (!Array.isArray(data.locales) || data.locales.length === 0 || !Array.isArray(data.messages)) {
    throw new Error("catalogue must hold locales and messages");
  }
  const width = data.locales.length + 1;
  const seen = new Set();
  for (const row of data.messages) {
    if (!Array.isArray(row) || row.length !== width || typeof row[0] !== "string" ||
        row.slice(1).some((cell) => cell !== null && typeof cell !== "string")) {
      throw new Error(`malformed catalogue row ${JSON.stringify(row).slice(0, 80)}`);
    }
    if (seen.has(row[0])) throw new Error(`catalogue key twice: ${row[0]}`);
    seen.add(row[0]);
  }
  return "// Generated from the desktop's native message catalogue by build.mjs; do not edit.\n" +
    `export const CATALOGUE_DATA = ${JSON.stringify({ locales: data.locales, messages: data.messages })};\n`;
}

const SETTING_KINDS = new Set(["number", "int", "bool"]);
const LIMIT_NAMES = ["max_selection_keys", "max_batch_inputs", "one_file_max_cells", "one_file_max_samples",
  "extended_max_duration_s"];

export function settingsModule(text) {
  const data = JSON.parse(text);
  const fail = (what) => { throw new Error(`settings table: ${what}`); };
  if (!Array.isArray(data.acoustic_settings) || data.acoustic_settings.length === 0) fail("no acoustic_settings");
  const seen = new Set();
  for (const row of data.acoustic_settings) {
    const name = row && row.name;
    if (typeof name !== "string" || !name || seen.has(name)) fail(`bad or repeated name ${JSON.stringify(name)}`);
    seen.add(name);
    if (!SETTING_KINDS.has(row.kind) || typeof row.unit !== "string") fail(`${name}: bad kind or unit`);
    if (row.kind === "bool") {
      if (typeof row.default !== "boolean") fail(`${name}: default is not a truth value`);
      continue;
    }
    for (const key of ["min", "max", "default"]) {
      if (!Number.isFinite(row[key]) || (row.kind === "int" && !Number.isInteger(row[key]))) fail(`${name}: bad ${key}`);
    }
    if (!(row.min <= row.default && row.default <= row.max) || typeof row.min_exclusive !== "boolean") {
      fail(`${name}: default outside its range`);
    }
  }
  if (typeof data.f0_order_rule !== "string") fail("no f0_order_rule");
  const defaults = data.defaults || {};
  for (const key of ["backend_policy", "extended"]) {
    if (!defaults[key] || typeof defaults[key] !== "object" || Array.isArray(defaults[key])) fail(`no default ${key}`);
  }
  for (const key of LIMIT_NAMES) {
    if (!data.limits || !Number.isInteger(data.limits[key]) || data.limits[key] <= 0) fail(`bad limit ${key}`);
  }
  // The EGG module's settings: the task configuration's schema, its eight
  // range rules and the bounds the page reads from them.
  const egg = data.egg || {};
  if (!egg.config || typeof egg.config.properties !== "object") fail("no egg config schema");
  if (!Array.isArray(egg.range_rules) || egg.range_rules.length !== 8 || egg.range_rules.some((r) => typeof r !== "string")) {
    fail("egg range_rules must be eight texts");
  }
  for (const policy of Object.values(egg.f0_defaults || {})) {
    if (!Number.isFinite(policy.floor_hz) || !Number.isFinite(policy.ceiling_hz)) fail("bad egg f0_defaults");
  }
  if (!egg.f0_defaults || Object.keys(egg.f0_defaults).length === 0) fail("no egg f0_defaults");
  for (const key of ["seconds", "frames", "bytes"]) {
    if (!egg.long_recording || !(egg.long_recording[key] > 0)) fail(`bad egg long_recording.${key}`);
  }
  if (!(egg.inverse_max_roi_s > 0)) fail("bad egg inverse_max_roi_s");
  // The LPC module's settings: the task configuration's schema, its two
  // rules, the largest selection, the envelope's points, the result names.
  const lpc = data.lpc || {};
  if (!lpc.config || typeof lpc.config.properties !== "object") fail("no lpc config schema");
  if (typeof lpc.ranges_rule !== "string" || typeof lpc.tier_rule !== "string") fail("lpc rules must be texts");
  for (const key of ["max_roi_samples", "spectrum_points"]) {
    if (!Number.isInteger(lpc[key]) || lpc[key] <= 0) fail(`bad lpc ${key}`);
  }
  if (!Array.isArray(lpc.result_names) || lpc.result_names.length !== 3) fail("lpc result_names must be three names");
  return "// Generated from the analysis settings table by build.mjs; do not edit.\n" +
    `export const SETTINGS_DATA = ${JSON.stringify(data)};\n`;
}

// The in-browser computation host's files (scripts/build-wasm.sh's dist
// folder), copied into wasm/, and the module pinning their digests: the
// Worker loads only the bytes the front end was built with. Without the
// folder the pins are null and the page offers no in-window computation.
export const WASM_FILES = ["zav_browser.js", "zav_browser.wasm", "zav_praat.js", "zav_praat.wasm", "zav_compute.js"];

export function computePins(wasmDir) {
  const digest = (name) => createHash("sha256").update(readFileSync(join(wasmDir, name))).digest("hex");
  return { browserSha256: digest("zav_browser.wasm"), praatSha256: digest("zav_praat.wasm") };
}

function copyWasm(wasmDir, staging) {
  const present = wasmDir && WASM_FILES.every((name) => existsSync(join(wasmDir, name)));
  let pins = { browserSha256: null, praatSha256: null };
  if (present) {
    mkdirSync(join(staging, "wasm"), { recursive: true });
    for (const name of WASM_FILES) cpSync(join(wasmDir, name), join(staging, "wasm", name));
    pins = computePins(wasmDir);
  }
  writeFileSync(join(staging, "lib", "compute_pins.js"),
    "// Generated by build.mjs from the in-browser host's files; do not edit.\n" +
    `export const COMPUTE_PINS = ${JSON.stringify(pins)};\n`);
}

// The shipped manual (manual/project.json and the chapters it lists) as a
// module the page loads after its first frame (the help entries need the
// chapter table); the files themselves stay in dist/manual for whoever
// reads them from disk.
function manualModule(folder) {
  const project = JSON.parse(readFileSync(join(folder, "project.json"), "utf8"));
  const chapters = {};
  for (const chapter of project.chapters) {
    if (!/^chapters\/[A-Za-z0-9._-]+\.json$/.test(chapter.path)) throw new Error(`manual chapter path ${chapter.path}`);
    chapters[chapter.path] = JSON.parse(readFileSync(join(folder, chapter.path), "utf8"));
  }
  return "// Generated from manual/ by build.mjs; do not edit.\n" +
    `export const MANUAL = ${JSON.stringify({ project, chapters })};\n`;
}

function main() {
  const catalogue = resolve(argument("--catalogue", join(here, "../desktop/src/zav_desktop/native_messages.json")));
  const settings = resolve(argument("--settings", join(here, "../build/frontend/settings_table.json")));
  const out = resolve(argument("--out", join(here, "dist")));
  const staging = `${out}.building-${process.pid}`;
  rmSync(staging, { recursive: true, force: true });
  mkdirSync(dirname(out), { recursive: true });
  try {
    cpSync(join(here, "src"), staging, { recursive: true });
    writeFileSync(join(staging, "catalogue-data.js"), catalogueModule(readFileSync(catalogue, "utf8")));
    writeFileSync(join(staging, "settings-data.js"), settingsModule(readFileSync(settings, "utf8")));
    // The built-in icon catalogue, which the shell reads as JSON, as a module
    // for the page (this engine's fetch does not reach the app's own scheme).
    writeFileSync(join(staging, "app-icons-data.js"),
      "// Generated from app-icons/catalog.json by build.mjs; do not edit.\n" +
      `export const APP_ICON_CATALOG = ${JSON.stringify(JSON.parse(readFileSync(join(here, "src", "app-icons", "catalog.json"), "utf8")))};\n`);
    writeFileSync(join(staging, "manual-data.js"), manualModule(join(here, "src", "manual")));
    const wasm = argument("--wasm", "");
    copyWasm(wasm ? resolve(wasm) : "", staging);
  } catch (error) {
    rmSync(staging, { recursive: true, force: true });
    throw error;
  }
  // swap the finished folder in; a reader never sees a half-written one
  const old = `${out}.old-${process.pid}`;
  if (existsSync(out)) renameSync(out, old);
  renameSync(staging, out);
  rmSync(old, { recursive: true, force: true });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();

// Builds the web front end: copies the page's sources into the output folder
// and writes the native message catalogue as an ES module beside them, so
// the page shows exactly the shell's texts. Plain Node, no dependencies.
//
//   node build.mjs --catalogue <native_messages.json> --out <dist>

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

function main() {
  const catalogue = resolve(argument("--catalogue", join(here, "../desktop/src/zav_desktop/native_messages.json")));
  const out = resolve(argument("--out", join(here, "dist")));
  const staging = `${out}.building-${process.pid}`;
  rmSync(staging, { recursive: true, force: true });
  mkdirSync(dirname(out), { recursive: true });
  try {
    cpSync(join(here, "src"), staging, { recursive: true });
    writeFileSync(join(staging, "catalogue-data.js"), catalogueModule(readFileSync(catalogue, "utf8")));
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

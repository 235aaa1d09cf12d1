// Speed of the page's own SHA-256 (frontend/src/lib/sha256.js, used where
// the page has no crypto.subtle) next to the runtime's native digests on
// the same bytes, run by hand:
//
//   node bench/frontend/sha256_bench.mjs [--mb 64] [--rounds 5]
//
// Prints MB/s (10^6 bytes per second) of each, median of the rounds.

import { createHash, webcrypto } from "node:crypto";
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const { sha256Hex } = await import(pathToFileURL(resolve(root, "frontend/src/lib/sha256.js")).href);
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const mb = arg("--mb", 64);
const rounds = arg("--rounds", 5);
const bytes = new Uint8Array(mb * 1_000_000);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + (i >> 10)) & 0xff;

async function measure(name, digest) {
  const times = [];
  let value = "";
  for (let r = 0; r < rounds; r++) {
    const began = performance.now();
    value = await digest();
    times.push((performance.now() - began) / 1000);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name.padEnd(22)} ${(bytes.length / 1e6 / median).toFixed(0).padStart(6)} MB/s  (median of ${rounds}, ${value.slice(0, 16)}…)`);
  return value;
}

const ours = await measure("ours (sha256.js)", async () => sha256Hex(bytes));
const subtle = await measure("crypto.subtle", async () => Buffer.from(await webcrypto.subtle.digest("SHA-256", bytes)).toString("hex"));
const node = await measure("node createHash", async () => createHash("sha256").update(bytes).digest("hex"));
if (ours !== subtle || ours !== node) throw new Error("the digests differ");

import assert from "node:assert/strict";
import { test } from "node:test";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createHash } from "node:crypto";
import { ComputeHost, computeSetting, figureFontUrl, handFigureFonts, keepComputeSetting, statusFacts } from "../../src/lib/compute.js";
import { computePins } from "../../build.mjs";
import { PAGE_LOCALES, pageText } from "../../src/lib/messages.js";

// A Worker stand-in that answers each call after the given delays, in the
// order it chooses, and posts the load status first.
function fakeWorker(answers) {
  const worker = { posted: [], terminated: false };
  worker.postMessage = (message) => {
    worker.posted.push(message);
    const answer = answers(message);
    setTimeout(() => worker.onmessage({ data: { id: message.id, ...answer } }), answer.delay ?? 0);
  };
  worker.terminate = () => { worker.terminated = true; };
  setTimeout(() => worker.onmessage({ data: { status: { state: "ready", digest: "ab".repeat(32), memoryBytes: 16777216, instantiateMs: 42.4 } } }), 0);
  return worker;
}

test("calls resolve with their own answers, failures reject with the host's exact text", async () => {
  const statuses = [];
  let worker;
  const host = new ComputeHost((s) => statuses.push(s.state), () => (worker = fakeWorker((m) =>
    m.op === "nope" ? { ok: false, error: "Unsupported browser operation", delay: 1 }
      : { ok: true, value: { echo: m.args.n }, delay: m.args.n === 1 ? 20 : 1, memoryBytes: 33554432 })));
  assert.equal(host.ready, false);
  const bytes = new Uint8Array([1, 2, 3]);
  const [one, two] = await Promise.all([host.call("egg_update", bytes, { n: 1 }), host.call("egg_update", null, { n: 2 })]);
  assert.deepEqual([one, two], [{ echo: 1 }, { echo: 2 }]);
  assert.deepEqual([...bytes], [1, 2, 3], "the caller's bytes are copied, not handed over");
  assert.ok(worker.posted[0].bytes instanceof ArrayBuffer);
  await assert.rejects(host.call("nope", null, {}), { message: "Unsupported browser operation" });
  assert.equal(host.ready, true);
  assert.equal(host.status.memoryBytes, 33554432);
  const waiting = host.call("egg_update", null, { n: 3 });
  host.stop();
  await assert.rejects(waiting, { message: "stopped" });
  assert.equal(worker.terminated, true);
  assert.deepEqual(statuses.slice(0, 1), ["ready"]);
  assert.equal(statuses.at(-1), "off");
});

test("the status line has a text in every language and the setting is kept", () => {
  const ready = statusFacts({ state: "ready", digest: "0123456789abcdef", memoryBytes: 20 * 1048576, instantiateMs: 12.6 });
  assert.deepEqual(ready, { key: "compute.ready", values: { digest: "0123456789ab", memory: "20", ms: 13 } });
  assert.equal(statusFacts({ state: "failed", error: "Browser runtime identity mismatch" }).values.error,
    "Browser runtime identity mismatch");
  for (const key of ["compute.here", "compute.loading", "compute.ready", "compute.failed"]) {
    for (const locale of PAGE_LOCALES) {
      const text = pageText(key, { digest: "d", memory: "1", ms: 1, error: "e" }, locale);
      assert.ok(text.length > 0 && text !== key, `${key} ${locale}`);
    }
  }
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  assert.equal(computeSetting(storage), false);
  keepComputeSetting(true, storage);
  assert.equal(computeSetting(storage), true);
  keepComputeSetting(false, storage);
  assert.equal(computeSetting(storage), false);
});

test("the pins are the SHA-256 of the files the page loads", () => {
  const dir = mkdtempSync(join(tmpdir(), "pins-"));
  try {
    writeFileSync(join(dir, "zav_browser.wasm"), "host bytes");
    writeFileSync(join(dir, "zav_praat.wasm"), "praat bytes");
    const sha = (name) => createHash("sha256").update(readFileSync(join(dir, name))).digest("hex");
    assert.deepEqual(computePins(dir), { browserSha256: sha("zav_browser.wasm"), praatSha256: sha("zav_praat.wasm") });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("figure fonts go to the Worker once each, addressed by role, digest and family", async () => {
  const sha = (c) => c.repeat(64);
  const check = { available: false, fonts: [
    { role: "zh", requested: "Microsoft YaHei", family: "Noto Sans CJK SC", available: true, sha256: sha("a") },
    { role: "latin", requested: "Segoe UI", family: null, available: false, sha256: null },
    { role: "ipa", requested: "Doulos SIL", family: "Doulos SIL", available: true, sha256: sha("c") },
  ] };
  assert.equal(figureFontUrl(check.fonts[0], "cvnapp://app/index.html"),
    `cvnapp://app/figure-fonts/zh/${sha("a")}?family=Noto%20Sans%20CJK%20SC`);
  assert.equal(figureFontUrl(check.fonts[2], "cvnapp://app/index.html"), `cvnapp://app/figure-fonts/ipa/${sha("c")}`);
  assert.equal(figureFontUrl({ role: "latin", family: "A&B/..?x", sha256: sha("b") }, "cvnapp://app/"),
    `cvnapp://app/figure-fonts/latin/${sha("b")}?family=A%26B%2F..%3Fx`, "a family stays in the query");

  let worker;
  const host = new ComputeHost(() => {}, () => (worker = fakeWorker((m) => m.args.sha256 === sha("c") && m.args.fail
    ? { ok: false, error: "Browser font digest mismatch" } : { ok: true, value: {} })));
  const fetched = [];
  const fetchBytes = async (row) => { fetched.push(figureFontUrl(row, "cvnapp://app/")); return new Uint8Array([fetched.length]); };
  assert.equal(await handFigureFonts(host, check, fetchBytes), 2);
  assert.deepEqual(worker.posted.map((m) => [m.op, m.args.role, new Uint8Array(m.bytes)[0]]),
    [["add_font", "zh", 1], ["add_font", "ipa", 2]]);
  assert.equal(await handFigureFonts(host, check, fetchBytes), 0, "handed fonts are not fetched again");
  assert.equal(fetched.length, 2);

  // A refused font is not counted as handed, and the failure reaches the caller.
  const other = new ComputeHost(() => {}, () => fakeWorker(() => ({ ok: false, error: "Browser font digest mismatch" })));
  await assert.rejects(handFigureFonts(other, check, fetchBytes), { message: "Browser font digest mismatch" });
  assert.equal(other.fonts.size, 0);
  host.stop();
  other.stop();
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { BrowserVocal, decodePcm } from "../../src/lib/vocal_browser.js";

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function pcm(values) {
  return Buffer.from(new Float32Array(values).buffer).toString("base64");
}

// The compute Worker's `vocal_tract` row, scripted per operation.
function fakeHost(answer) {
  const host = { calls: [] };
  host.call = async (op, bytes, args) => {
    assert.equal(op, "vocal_tract");
    host.calls.push(structuredClone(args));
    return answer(args);
  };
  return host;
}

function memoryStorage(initial = {}) {
  const items = { ...initial };
  return { items, getItem: (k) => (k in items ? items[k] : null), setItem: (k, v) => { items[k] = String(v); } };
}

// An AudioContext whose clock the test moves.
function fakeContext(rate) {
  const ctx = { sampleRate: rate, currentTime: 0, started: [], closed: false, destination: {} };
  ctx.createBuffer = (channels, length) => ({ length, copyToChannel() {} });
  ctx.createBufferSource = () => ({ connect() {}, start(at) { ctx.started.push(at); } });
  ctx.close = async () => { ctx.closed = true; };
  return ctx;
}

test("the runtime is built from the stored checkpoint, and answers' pieces are kept and stored", async () => {
  const storage = memoryStorage({ "zav.vocalCheckpoint": JSON.stringify({ speaker: "W02", pose: null }) });
  const host = fakeHost((args) => {
    if (args.op === "open") return { value: { opened: true }, checkpoint: { speaker: "W02", pose: null, audio: { volume: 0.8 } } };
    if (args.op === "audio/settings") return { value: { volume: 0.5 }, checkpoint: { audio: { volume: 0.5 } } };
    return { error: "不支持的声道操作" };
  });
  const studio = new BrowserVocal(host, { storage });
  assert.deepEqual(await studio.call("audio/settings", { volume: 0.5 }), { volume: 0.5 });
  assert.deepEqual(host.calls[0], { op: "open", checkpoint: { speaker: "W02", pose: null } });
  assert.deepEqual(studio.checkpoint(), { speaker: "W02", pose: null, audio: { volume: 0.5 } });
  assert.deepEqual(JSON.parse(storage.items["zav.vocalCheckpoint"]), studio.checkpoint());
  await assert.rejects(studio.call("nothing"), (e) => e.message === "不支持的声道操作" && e.reply.error === e.message);
  assert.equal(host.calls.filter((c) => c.op === "open").length, 1, "one runtime");
});

test("a playback is pulled ahead, acknowledged as heard and confirmed complete at its end", async () => {
  const block = Array.from({ length: 4800 }, (_, i) => Math.sin(i / 10) * 0.1);
  let pulls = 0;
  const host = fakeHost((args) => {
    if (args.op === "open") return { value: { opened: true }, checkpoint: {} };
    if (args.op === "preview") return { value: { mode: "preview", playback_generation: 3 } };
    if (args.op === "audio/pull") {
      pulls += 1;
      const eof = pulls === 2;
      return { value: { sample_rate: 48000, samples: 4800, base64: pcm(block), eof, playback_generation: 3 } };
    }
    if (args.op === "status") return { value: { mode: "idle" } };
    return { error: "unexpected" };
  });
  let ctx;
  const studio = new BrowserVocal(host, { storage: memoryStorage(), makeContext: (rate) => (ctx = fakeContext(rate)) });
  await studio.call("preview", {});
  await wait(200);
  const asked = host.calls.filter((c) => c.op === "audio/pull");
  assert.equal(asked.length, 2, "two packets, then the end");
  assert.deepEqual(asked[0].body, { playback_generation: 3, position: 0 });
  // Scheduled back to back from the start, 0.1 s each.
  assert.deepEqual(ctx.started.map((t) => Math.round(t * 1000)), [50, 150]);
  assert.ok(!host.calls.some((c) => c.op === "status"), "not confirmed before it was heard");
  ctx.currentTime = 0.3;
  await wait(150);
  const status = host.calls.find((c) => c.op === "status");
  assert.deepEqual(status.body, { completed: true, position: 0.2, playback_generation: 3 });
  assert.ok(ctx.closed);
});

test("PCM decodes to the floats that were sent", () => {
  assert.deepEqual([...decodePcm(pcm([0.5, -0.25, 1]))], [0.5, -0.25, 1]);
});

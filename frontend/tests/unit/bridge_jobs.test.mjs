import assert from "node:assert/strict";
import { test } from "node:test";
import { FilesClient, PRIORITY, ReplyError, TASK_BUSY } from "../../src/lib/bridge.js";
import { describeFailure } from "../../src/lib/errors.js";
import { batchProgress, newKey, PollPacer } from "../../src/lib/jobs.js";
import { organizeListing, savedResultsOf } from "../../src/lib/pairing.js";
import { Catalogue } from "../../src/lib/catalogue.js";
import { readFileSync } from "node:fs";

// A files object that answers task requests through `answer(envelope)`
// after a short pause, and holds one slot like the shell does.
function fakeFiles(answer, { pauseMs = 2 } = {}) {
  const listeners = [];
  const log = { sent: [], concurrent: 0, running: 0 };
  return {
    log,
    taskReady: { connect: (cb) => listeners.push(cb) },
    invoke: (text, cb) => setTimeout(() => cb(JSON.stringify(answer(JSON.parse(text)))), 0),
    task(id, text) {
      const env = JSON.parse(text);
      log.sent.push(env.op);
      log.running++;
      log.concurrent = Math.max(log.concurrent, log.running);
      setTimeout(() => {
        log.running--;
        const reply = answer(env);
        if (reply !== undefined) listeners.forEach((cb) => cb(id, typeof reply === "string" ? reply : JSON.stringify(reply)));
      }, pauseMs);
    },
  };
}

test("task envelopes go one at a time, user actions before polling before background", async () => {
  const files = fakeFiles((env) => ({ ok: true, value: env.op }));
  const client = new FilesClient(files);
  const first = client.task({ op: "first" }, { priority: PRIORITY.background });
  const results = await Promise.all([
    client.task({ op: "probe" }, { priority: PRIORITY.background }),
    client.task({ op: "get" }, { priority: PRIORITY.poll }),
    client.task({ op: "submit" }, { priority: PRIORITY.user }),
    first,
  ]);
  assert.deepEqual(results, ["probe", "get", "submit", "first"]);
  assert.deepEqual(files.log.sent, ["first", "submit", "get", "probe"]);
  assert.equal(files.log.concurrent, 1);
});

test("lip renders, saves, cancels and job events go beside the queue", async () => {
  const files = fakeFiles((env) => ({ ok: true, value: env.op }), { pauseMs: 5 });
  const client = new FilesClient(files);
  const queued = client.task({ op: "first" });
  const beside = await Promise.all([client.task({ op: "m05_export_animation" }), client.task({ op: "m05_cancel_export" }),
    client.task({ op: "m05_events" }), client.task({ op: "m05_save" }), queued]);
  assert.deepEqual(beside, ["m05_export_animation", "m05_cancel_export", "m05_events", "m05_save", "first"]);
  assert.equal(files.log.concurrent, 5, "all sent while the queued task was in flight");
  // Everything else still goes one at a time.
  files.log.concurrent = 0;
  await Promise.all([client.task({ op: "a" }), client.task({ op: "b" }), client.task({ op: "c" })]);
  assert.equal(files.log.concurrent, 1);
});

test("busy answers are retried, refusals carry the reply, silence times out and late answers are dropped", async () => {
  let busy = 2;
  const files = fakeFiles((env) => {
    if (env.op === "busy") return busy-- > 0 ? { ok: false, error: TASK_BUSY } : { ok: true, value: "done" };
    if (env.op === "refuse") return { ok: false, error: "x", display: { key: "native.errors.audio.durationLimit", values: { name: "a" } } };
    if (env.op === "garbage") return "not json";
    return undefined; // never answers
  });
  const client = new FilesClient(files);
  assert.equal(await client.task({ op: "busy" }), "done");
  assert.equal(files.log.sent.filter((op) => op === "busy").length, 3);
  await assert.rejects(client.task({ op: "refuse" }), (e) => e instanceof ReplyError && e.kind === "refused" && e.reply.display.values.name === "a");
  await assert.rejects(client.task({ op: "garbage" }), (e) => e.kind === "malformed");
  await assert.rejects(client.task({ op: "silent" }, { timeoutMs: 30 }), (e) => e.kind === "timeout");
  assert.equal(client.pending.size, 0);
  assert.equal(await client.task({ op: "busy" }), "done", "the queue keeps working after a time-out");
});

test("failures in words: catalogue, slot texts, codes never alone", () => {
  const catalogue = new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8")));
  const refused = (error) => new ReplyError("refused", { ok: false, error });
  assert.equal(describeFailure(refused("目录条目超过10000，请选择较小目录。"), catalogue, "en"), "The folder has more than 10000 entries. Select a smaller folder.");
  assert.match(describeFailure(refused("任务操作失败，请检查文件关联、目录权限或任务服务。"), catalogue, "en"), /task operation failed/);
  assert.equal(describeFailure(refused("preview_busy"), catalogue, "en"), "The operation failed: preview_busy");
  assert.match(describeFailure(new ReplyError("timeout"), catalogue, "ja", { op: "save" }), /save/);
});

const item = (index, state, extra = {}) => ({ progress: 0, index, audio_asset_id: `a${index}`, job_id: state === "not_started" ? null : `j${index}`, state, error_code: null, ...extra });
const view = (items, { closed = false, complete = false, cancel = false } = {}) => ({
  id: "b", operation: "acoustic_analysis", audio_names: items.map((i) => `r${i.index}.wav`), cancel_requested: cancel,
  summary: { total: items.length, closed, complete, items },
});

test("batch progress: fraction, overall state, what can be retried", () => {
  const running = batchProgress(view([item(0, "succeeded"), item(1, "running", { progress: 0.5 }), item(2, "not_started")]));
  assert.equal(running.state, "running");
  assert.equal(running.done, 1);
  assert.equal(running.fraction, 0.5);
  assert.equal(running.items[2].name, "r2.wav");
  const ended = [
    [[item(0, "succeeded"), item(1, "succeeded")], { closed: true, complete: true }, "succeeded"],
    [[item(0, "succeeded"), item(1, "failed", { error_code: "invalid_audio" })], { closed: true }, "partial"],
    [[item(0, "failed"), item(1, "interrupted")], { closed: true }, "failed"],
    [[item(0, "cancelled"), item(1, "not_started")], { closed: true, cancel: true }, "cancelled"],
    [[item(0, "cancel_requested")], { cancel: true }, "cancelling"],
  ];
  for (const [items, flags, state] of ended) assert.equal(batchProgress(view(items, flags)).state, state);
  const partial = batchProgress(view([item(0, "failed"), item(1, "succeeded")], { closed: true }));
  assert.deepEqual(partial.items.map((i) => i.retryable), [true, false]);
  const busy = batchProgress(view([item(0, "failed"), item(1, "running")]));
  assert.equal(busy.items[0].retryable, false, "no retry while the batch has an active job");
  const input = batchProgress(view([item(0, "failed", { error_code: "invalid_audio", retryable: false }), item(1, "failed", { error_code: "deadline_exceeded", retryable: true })], { closed: true }));
  assert.deepEqual(input.items.map((i) => i.retryable), [false, true], "no retry for a failure the service calls final");
  assert.throws(() => batchProgress({}), TypeError);
});

test("polling pace, keys, pairing and saved results", () => {
  const pacer = new PollPacer({ fastMs: 100, slowMs: 1000, failMaxMs: 800 });
  assert.equal(pacer.next({ changed: true }), 100);
  assert.deepEqual([1, 2, 3, 4].map(() => pacer.next({ failed: true })), [200, 400, 800, 800]);
  assert.deepEqual([1, 2, 3, 4, 5].map(() => pacer.next({ changed: false })), [100, 100, 100, 100, 1000]);
  const key = newKey("m01");
  assert.match(key, /^[A-Za-z0-9_-]{8,80}$/);
  assert.notEqual(key, newKey("m01"));
  const listing = organizeListing([
    { id: "1", name: "A.wav", kind: "audio" }, { id: "2", name: "a.TextGrid", kind: "textgrid" },
    { id: "3", name: "b.wav", kind: "audio" }, { id: "4", name: "b.TextGrid", kind: "textgrid" }, { id: "5", name: "B.textgrid", kind: "textgrid" },
    { id: "6", name: "c.mp3", kind: "audio" }, { id: "7", name: "a.xlsx", kind: "parameter" },
  ]);
  assert.deepEqual(listing.audio.map((e) => [e.name, e.textgrid && e.textgrid.id]), [["A.wav", "2"], ["b.wav", null]], "case-only twins are ambiguous; only WAV is analysed");
  const saved = savedResultsOf("a.wav", [
    { id: "x1", name: "a.xlsx", kind: "parameter" }, { id: "s1", name: "a.zav.sqlite", kind: "parameter" },
    { id: "s2", name: "a (2).zav.sqlite", kind: "parameter" }, { id: "o", name: "ab.xlsx", kind: "parameter" },
  ]);
  assert.deepEqual(saved.map((e) => e.id), ["s2", "s1", "x1"]);
});

test("a window's cards and saves come back whole after a restart", async () => {
  const { keptBatchExtras, keptJobs } = await import("../../src/lib/jobs.js");
  const click = { count: 3, names: ["a.wav", "b.wav", "c.wav"], layer: "words", unsegmented: [] };
  // one click: two analysis paths and the segmentation after them; then a lone earlier batch
  const batches = [
    { id: "s1", group: "click-1", click, layer: "words", saved: { count: 6, retention_warning: null } },
    { id: "b2", group: "click-1", click, extended: true, saved: null },
    { id: "b1", group: "click-1", click, saved: { count: 4 } },
    { id: "old", earlier: true },
  ];
  const kept = JSON.parse(JSON.stringify(keptJobs(batches)));
  const back = batches.map((b) => ({ id: b.id, ...keptBatchExtras(kept, b.id) }));
  // the card's title facts come back with its oldest batch, whose the card's title is
  assert.deepEqual(back, [
    { id: "s1", group: "click-1", layer: "words", saved: { count: 6 } },
    { id: "b2", group: "click-1", extended: true },
    { id: "b1", group: "click-1", click: { count: 3, names: ["a.wav"], layer: "", unsegmented: [] }, saved: { count: 4 } },
    { id: "old" },
  ]);
  // A file edited by hand gives only what can be used.
  for (const bad of [null, [], "x", { b1: "x" }, { b1: { group: 3, count: -1, saved: "4", extended: "yes", layer: 7 } },
    { b1: [3, -1, 7, 7, true, "4", 5] }]) {
    assert.deepEqual(keptBatchExtras(bad, "b1"), {}, JSON.stringify(bad));
  }
  assert.deepEqual(keptBatchExtras({ toString: { group: "g" } }, "toString"), { group: "g" });
  assert.deepEqual(keptBatchExtras({}, "toString"), {}, "no inherited entries");
});

test("every batch the service lists keeps its card and save, within what the shell's page settings hold", async () => {
  const { KEPT_BATCHES, PAGE_SETTINGS_BYTES, keptJobs, keptJobsBudget, newCardKey, spacedBytes } = await import("../../src/lib/jobs.js");
  // the size as the shell writes it: UTF-8, ", " and ": "
  for (const [value, text] of [[{}, "{}"], [{ a: [1, "é"], b: null }, '{"a": [1, "é"], "b": null}'], [["名", { x: true, y: "" }], '["名", {"x": true, "y": ""}]']]) {
    assert.equal(spacedBytes(value), new TextEncoder().encode(text).length, text);
  }
  const others = { pageScale: 1.25, m01Subfolders: true, m02: { curves: [{ group: "f0", key: "pF0", column: null }] },
    form: { f0_min: 75, f0_max: 600, formant_ceiling: 5500, window_s: 0.025 }, keys: ["pF0", "pF1", "pF2", "CPP_pF0", "HNR05_pF0"] };
  const file = (jobs) => spacedBytes({ schema: "zav-page-settings/1", settings: { ...others, m01Jobs: jobs } }) + 1;
  const depth = (v) => (v && typeof v === "object" ? 1 + Math.max(0, ...Object.values(v).map(depth)) : 0);
  const id = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;

  // a window's usual batches, two cards of a click each, more than the service lists
  const usual = [];
  for (let i = 0; i < 150; i += 2) {
    const group = newCardKey();
    const click = { count: 12, names: [`speaker ${i} take 3.wav`] };
    usual.push({ id: id(i), group, click, layer: "words", saved: { count: 24, where: "corpus 2024" } }, { id: id(i + 1), group, click, extended: true });
  }
  const kept = keptJobs(usual, keptJobsBudget(others));
  assert.deepEqual(Object.keys(kept), usual.slice(0, KEPT_BATCHES).map((b) => b.id), "every batch the service lists, newest first");
  assert.ok(file(kept) <= PAGE_SETTINGS_BYTES, `${file(kept)} bytes`);

  // names at their longest: the newest batches that fit, and never a file the shell refuses
  const long = Array.from({ length: 500 }, (_, i) => ({ id: id(i), group: `click-${"x".repeat(30)}-${i}`,
    click: { count: 12345, names: ["名".repeat(300)] }, layer: "t".repeat(40), extended: true, saved: { count: 99999, where: "夹".repeat(50) } }));
  for (const rest of [others, { ...others, keys: Array.from({ length: 200 }, (_, i) => `key_${i}`) }]) {
    const wide = keptJobs(long, keptJobsBudget(rest));
    const ids = Object.keys(wide);
    assert.ok(ids.length > 0 && ids.length < KEPT_BATCHES, `${ids.length}`);
    assert.deepEqual(ids, long.slice(0, ids.length).map((b) => b.id), "the newest ones");
    const bytes = spacedBytes({ schema: "zav-page-settings/1", settings: { ...rest, m01Jobs: wide } }) + 1;
    assert.ok(bytes <= PAGE_SETTINGS_BYTES, `${bytes} bytes`);
    assert.ok(depth({ ...rest, m01Jobs: wide }) <= 4);
  }
  assert.ok(Object.keys(keptJobs(long, keptJobsBudget({ ...others, keys: Array.from({ length: 200 }, (_, i) => `key_${i}`) }))).length
    < Object.keys(keptJobs(long, keptJobsBudget(others))).length, "more of the rest leaves room for fewer");
});

test("a result finds its recording by the name it was analysed under, in a subfolder only when one file bears it", async () => {
  const { recordingNamed } = await import("../../src/lib/pairing.js");
  const audio = [{ id: "1", name: "a.wav" }, { id: "2", name: "day 1/a.wav" }, { id: "3", name: "day 1/b.wav" },
    { id: "4", name: "day 2/b.wav" }, { id: "5", name: "day 2/c.wav" }, { id: "6", name: "xc.wav" }];
  const cases = [
    ["a.wav", "1", "the file of that very name, before one in a subfolder"],
    ["c.wav", "5", "the one file of that name in a subfolder (not xc.wav)"],
    ["b.wav", null, "two subfolders hold one: neither is taken"],
    ["day 1/b.wav", "3", "a path names its file"],
    ["A.wav", null, "names are compared as they are"],
    ["", null, "no name"],
    [null, null, "no name"],
  ];
  for (const [name, id, why] of cases) assert.equal(recordingNamed(audio, name)?.id ?? null, id, why);
  assert.equal(recordingNamed(null, "a.wav"), null, "no listing");
});

test("a save's folder is kept with its count for the next session", async () => {
  const { keptBatchExtras, keptJobs } = await import("../../src/lib/jobs.js");
  const long = "recordings of the second field trip";
  const kept = JSON.parse(JSON.stringify(keptJobs([
    { id: "b1", saved: { count: 4, where: "corpus" } },
    { id: "b2", saved: { count: 2, where: long } },
    { id: "b3", saved: { count: 1, where: null } },
  ])));
  assert.deepEqual(keptBatchExtras(kept, "b1"), { saved: { count: 4, where: "corpus" } });
  const cut = keptBatchExtras(kept, "b2").saved.where;
  assert.ok([...cut].length <= 24 && cut.endsWith("…") && long.startsWith(cut.slice(0, -1)), cut);
  assert.deepEqual(keptBatchExtras(kept, "b3"), { saved: { count: 1 } }, "a save of no known folder keeps its count");
  assert.deepEqual(keptBatchExtras({ b1: { saved: 4, savedIn: 7 } }, "b1"), { saved: { count: 4 } }, "a folder that is no text is left out");
  assert.deepEqual(keptBatchExtras({ b1: { savedIn: "corpus" } }, "b1"), {}, "a folder without a count says nothing");
});

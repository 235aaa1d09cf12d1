import assert from "node:assert/strict";
import { test } from "node:test";
import { ReplyError } from "../../src/lib/bridge.js";
import { describeFailure } from "../../src/lib/errors.js";
import { AccountClient, AccountError } from "../../src/lib/account.js";
import { M01_SETTING_KEYS, PreferenceEditor, m01Changes, m01Delta, m01Kept } from "../../src/lib/preferences.js";
import { UPLOAD_BLOCK, WebTaskClient, entryKind, listingEntries, refusal, savePlan } from "../../src/lib/web_tasks.js";

const PROJECT = "11111111-2222-4333-8444-555555555555";

// A WAV of `frames` 16-bit mono frames at `rate`.
function wav(frames, rate = 16000) {
  const bytes = new Uint8Array(44 + frames * 2);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i); };
  text(0, "RIFF"); view.setUint32(4, 36 + frames * 2, true); text(8, "WAVE");
  text(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
  view.setUint32(24, rate, true); view.setUint32(28, rate * 2, true); view.setUint16(32, 2, true); view.setUint16(34, 16, true);
  text(36, "data"); view.setUint32(40, frames * 2, true);
  for (let i = 0; i < frames; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 7)), true);
  return bytes;
}

// A scripted server: routes by "METHOD path" (query included) answer
// [status, body, headers]; every request is recorded.
function fakeServer(routes) {
  const seen = [];
  const fetch = async (url, init) => {
    const key = `${init.method} ${url}`;
    const body = init.body instanceof Blob ? new Uint8Array(await init.body.arrayBuffer())
      : typeof init.body === "string" ? JSON.parse(init.body) : init.body;
    seen.push({ key, headers: init.headers, body });
    const route = Object.entries(routes).find(([pattern]) => pattern === key || (pattern.endsWith("*") && key.startsWith(pattern.slice(0, -1))));
    if (!route) throw new Error(`unexpected ${key}`);
    const [status, reply, headers = {}] = typeof route[1] === "function" ? route[1](seen.at(-1)) : route[1];
    const bytes = reply instanceof Uint8Array ? reply : null;
    return {
      ok: status >= 200 && status < 300, status, headers: { get: (n) => headers[n] ?? null },
      text: async () => (reply === null || bytes ? "" : JSON.stringify(reply)),
      arrayBuffer: async () => (bytes ? bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) : new ArrayBuffer(0)),
      blob: async () => new Blob([bytes ?? JSON.stringify(reply)]),
    };
  };
  return { fetch, seen };
}

function client(server, extra = {}) {
  return new WebTaskClient({ fetch: server.fetch, csrf: () => "tok", project: async () => PROJECT, label: "workspace", ...extra });
}

test("picked recordings are uploaded in blocks into the workspace project, each request carrying the session's token", async () => {
  const audio = wav(300000); // 600,044 bytes: three blocks
  const server = fakeServer({
    "POST /api/v1/uploads": (r) => [201, { id: `a-${r.body.name}`, state: "uploading" }],
    "PUT /api/v1/uploads/*": [200, { state: "uploading" }],
    "POST /api/v1/uploads/*": [200, { state: "ready" }],
  });
  const progress = [];
  const c = client(server, { onUpload: (done, count) => progress.push([done, count]) });
  const files = [new File([audio], "vowel.wav"), new File(["x"], "notes.txt"), new File(["File type = \"ooTextFile\""], "vowel.TextGrid")];
  const grant = await c.invoke("choose", { purpose: "input", files });
  assert.deepEqual(grant, { id: "workspace", label: "workspace" });
  const keys = server.seen.map((r) => r.key);
  assert.deepEqual(keys, [
    "POST /api/v1/uploads",
    "PUT /api/v1/uploads/a-vowel.wav/blocks?offset=0",
    `PUT /api/v1/uploads/a-vowel.wav/blocks?offset=${UPLOAD_BLOCK}`,
    `PUT /api/v1/uploads/a-vowel.wav/blocks?offset=${2 * UPLOAD_BLOCK}`,
    "POST /api/v1/uploads/a-vowel.wav/finalize",
    "POST /api/v1/uploads",
    "PUT /api/v1/uploads/a-vowel.TextGrid/blocks?offset=0",
    "POST /api/v1/uploads/a-vowel.TextGrid/finalize",
  ], "the text file is left out");
  const first = server.seen[0].body;
  assert.equal(first.project_id, PROJECT);
  assert.equal(first.expected_bytes, audio.length);
  assert.match(first.idempotency_key, /^web-[0-9a-f]{32}$/);
  assert.notEqual(server.seen[5].body.idempotency_key, first.idempotency_key);
  const sent = server.seen.filter((r) => r.key.startsWith("PUT")).slice(0, 3).map((r) => r.body);
  assert.deepEqual(sent.map((b) => b.length), [UPLOAD_BLOCK, UPLOAD_BLOCK, audio.length - 2 * UPLOAD_BLOCK]);
  assert.deepEqual(Buffer.concat(sent), Buffer.from(audio), "the blocks are the file, in order");
  for (const r of server.seen) assert.equal(r.headers["X-CSRF-Token"], "tok", r.key);
  assert.deepEqual(progress, [[1, 2], [2, 2]]);

  // Nothing usable picked: no request, no grant.
  const before = server.seen.length;
  assert.equal(await c.invoke("choose", { files: [new File(["x"], "a.mp3")] }), null);
  assert.equal(server.seen.length, before);
});

test("the listing holds the workspace's ready inputs by kind; results and unfinished uploads stay out", () => {
  const assets = [
    { id: "3", name: "b.wav", state: "ready", kind: "input", size_bytes: 10, sha256: "h3" },
    { id: "1", name: "a.WAV", state: "ready", kind: "input", size_bytes: 20, sha256: "h1" },
    { id: "2", name: "a.TextGrid", state: "ready", kind: "input", size_bytes: 5, sha256: "h2" },
    { id: "4", name: "c.wav", state: "uploading", kind: "input", size_bytes: 0, sha256: null },
    { id: "5", name: "result.xlsx", state: "ready", kind: "output", size_bytes: 9, sha256: "h5" },
    { id: "6", name: "notes.pdf", state: "ready", kind: "input", size_bytes: 9, sha256: "h6" },
  ];
  assert.deepEqual(listingEntries(assets).map((e) => [e.id, e.kind]), [["2", "textgrid"], ["1", "audio"], ["3", "audio"]]);
  assert.deepEqual(listingEntries(null), []);
  const kinds = [["x.wav", "audio"], ["x.TextGrid", "textgrid"], ["x.xlsx", "parameter"], ["x.zav.sqlite", "parameter"],
    ["x.zav.sqlite3", "parameter"], ["x.sqlite", "other"], ["", "other"]];
  for (const [name, kind] of kinds) assert.equal(entryKind(name), kind, name);
});

test("an analysis names the stored recordings by id and digest in the workspace project; an unknown id is refused before sending", async () => {
  const server = fakeServer({
    [`GET /api/v1/assets?project_id=${PROJECT}&order=created`]: [200, { assets: [
      { id: "A", name: "a.wav", state: "ready", kind: "input", size_bytes: 100, sha256: "ha" },
      { id: "T", name: "a.TextGrid", state: "ready", kind: "input", size_bytes: 50, sha256: "ht" },
    ] }],
    "POST /api/v1/jobs/batches/create": (r) => [201, { id: "B", operation: r.body.operation, summary: { items: [], closed: false } }],
  });
  const c = client(server);
  const view = await c.task({ op: "submit", operation: "acoustic_analysis", inputs: [{ audio: "A", textgrid: "T" }],
    config: { settings: { min_f0: 75 } }, layer: null, idempotency_key: "m01-1" });
  assert.equal(view.id, "B");
  const sent = server.seen.at(-1).body;
  assert.deepEqual(sent, { project_id: PROJECT, operation: "acoustic_analysis", config: { settings: { min_f0: 75 } },
    idempotency_key: "m01-1", inputs: [{ audio: { asset_id: "A", sha256: "ha" }, textgrid: { asset_id: "T", sha256: "ht" } }] });

  const count = server.seen.length;
  await assert.rejects(c.task({ op: "submit", operation: "acoustic_analysis", inputs: [{ audio: "gone" }] }),
    (e) => e instanceof ReplyError && e.kind === "refused" && e.reply.error === "asset_not_found");
  assert.equal(server.seen.filter((r) => r.key.startsWith("POST")).length, 1, "nothing was submitted");
  assert.ok(server.seen.length > count);
});

test("a finished analysis is read from its database file; an unfinished one is refused", async () => {
  const table = { schema_version: "m02/1", columns: ["Time_s", "F0"], kinds: ["number", "number"], rows: [[0, 100]] };
  const files = [{ id: "X", name: "result.xlsx" }, { id: "S", name: "result.zav.sqlite" }];
  const server = fakeServer({
    "GET /api/v1/jobs/J1": [200, { id: "J1", state: "succeeded", result_manifest: { files } }],
    "GET /api/v1/jobs/J2": [200, { id: "J2", state: "running", result_manifest: null }],
    "GET /api/v1/assets/S/parameters": [200, table],
  });
  const c = client(server);
  assert.deepEqual(await c.task({ op: "job_parameters", job: "J1", view: null }), table);
  await assert.rejects(c.task({ op: "job_parameters", job: "J2" }), (e) => e.reply && e.reply.error === "result_not_ready");
});

test("a refusal carries the server's code; a 401 tells the page the session ended", async () => {
  let ended = 0;
  const server = fakeServer({
    "GET /api/v1/jobs/batches/B": [410, { detail: "workspace_expired" }],
    "POST /api/v1/jobs/batches/B/cancel": [401, { detail: "authentication_required" }],
    "GET /api/v1/jobs/batches/C": [502, null],
  });
  const c = client(server, { onSessionEnded: () => { ended += 1; } });
  const cases = [
    [{ op: "get", id: "B" }, 410, "workspace_expired", 0],
    [{ op: "cancel", id: "B" }, 401, "authentication_required", 1],
    [{ op: "get", id: "C" }, 502, "http_502", 1],
    [{ op: "save_locally" }, 0, "desktop_only", 1],
  ];
  for (const [envelope, status, code, endings] of cases) {
    await assert.rejects(c.task(envelope), (e) => e instanceof ReplyError && e.reply.status === status && e.reply.error === code,
      JSON.stringify(envelope));
    assert.equal(ended, endings, JSON.stringify(envelope));
  }
  assert.equal(c.queued(), 0, "nothing left counted as running");
  // The page words the codes it knows, in the page's language, and names the rest.
  const words = [
    ["workspace_expired", "en", "The workspace has ended; its files are gone."],
    ["quota_exceeded", "ja", "容量が足りません。ファイルを削除するか、「容量と設定」で追加を申請してください。"],
    ["http_502", "en", "The operation failed: http_502"],
  ];
  for (const [code, locale, text] of words) assert.equal(describeFailure(refusal(0, code), null, locale), text, code);
});

test("a recording's header is read from the picked file, or from the first bytes of the stored one", async () => {
  const audio = wav(48000, 16000);
  const server = fakeServer({
    "POST /api/v1/uploads": [201, { id: "P" }],
    "PUT /api/v1/uploads/*": [200, {}],
    "POST /api/v1/uploads/*": [200, {}],
    "GET /api/v1/assets/S/content": (r) => {
      assert.equal(r.headers.Range, "bytes=0-65535");
      return [206, audio.slice(0, 65536), { "Content-Range": `bytes 0-65535/${audio.length}` }];
    },
    "GET /api/v1/assets/N/content": [200, new TextEncoder().encode("not a wav at all")],
  });
  const c = client(server);
  await c.invoke("choose", { files: [new File([audio], "p.wav")] });
  const want = { sample_rate: 16000, channels: 1, frames: 48000, duration: 3 };
  assert.deepEqual(await c.task({ op: "file_probe", id: "P" }), want);
  assert.equal(server.seen.filter((r) => r.key.startsWith("GET")).length, 0, "the picked file needs no request");
  assert.deepEqual(await c.task({ op: "file_probe", id: "S" }), want, "the length comes from Content-Range");
  assert.deepEqual(await c.task({ op: "file_probe", id: "N" }), { problem: { code: "not_wav", text: "not_wav" } });
});

test("saving a batch downloads each succeeded recording's result files under its own name", async () => {
  const manifest = (stem) => ({ files: [{ id: `${stem}-x`, name: "result.xlsx", size_bytes: 3 },
    { id: `${stem}-s`, name: "result.zav.sqlite", size_bytes: 4 }, { id: `${stem}-j`, name: "result.json", size_bytes: 2 }] });
  const view = { id: "B", audio_names: ["a.wav", "b.WAV", "c.wav"], summary: { items: [
    { index: 0, job_id: "J0", state: "succeeded" }, { index: 1, job_id: "J1", state: "succeeded" },
    { index: 2, job_id: "J2", state: "failed" }] } };
  const jobs = new Map([["J0", { result_manifest: manifest("a") }], ["J1", { result_manifest: manifest("b") }]]);
  assert.deepEqual(savePlan(view, jobs).map((f) => [f.id, f.name]),
    [["a-x", "a.xlsx"], ["a-s", "a.zav.sqlite"], ["b-x", "b.xlsx"], ["b-s", "b.zav.sqlite"]]);
  assert.deepEqual(savePlan({ summary: { items: [{ index: 0, job_id: "J9", state: "succeeded" }] } }, new Map()), [],
    "a job without a manifest saves nothing");

  const downloads = [];
  const server = fakeServer({
    "GET /api/v1/jobs/batches/B": [200, view],
    "GET /api/v1/jobs/J0": [200, { result_manifest: manifest("a") }],
    "GET /api/v1/jobs/J1": [200, { result_manifest: manifest("b") }],
    "GET /api/v1/assets/*": (r) => [200, new TextEncoder().encode(r.key)],
  });
  const c = client(server, { download: (blob, name) => downloads.push([name, blob]) });
  assert.deepEqual(await c.task({ op: "save_plan", id: "B" }), { planned: ["a.xlsx", "a.zav.sqlite", "b.xlsx", "b.zav.sqlite"], existing: [], folders: [] });
  assert.deepEqual(await c.task({ op: "save", id: "B" }), { count: 4 });
  assert.deepEqual(downloads.map(([name]) => name), ["a.xlsx", "a.zav.sqlite", "b.xlsx", "b.zav.sqlite"]);
  assert.equal(await downloads[1][1].text(), "GET /api/v1/assets/a-s/content");
});

// The account's settings on a server that keeps revisions and merges
// nested objects key by key.
function preferencesServer() {
  const rows = new Map();
  const merge = (a, b) => {
    const out = { ...a };
    for (const [k, v] of Object.entries(b)) out[k] = v && typeof v === "object" && !Array.isArray(v) && out[k] && typeof out[k] === "object" ? merge(out[k], v) : v;
    return out;
  };
  const fetch = async (url, init) => {
    const answer = (status, body) => ({ ok: status < 300, status, headers: { get: () => null }, text: async () => JSON.stringify(body) });
    if (init.method === "GET") return answer(200, { modules: [...rows.values()], allowed_fields: { M01: ["settings", "parameters"] } });
    const module = url.split("/").pop();
    const { expected_revision: revision, changes } = JSON.parse(init.body);
    const row = rows.get(module) || { module, revision: 0, values: {} };
    if (row.revision !== revision) return answer(409, { detail: "settings_revision_conflict" });
    const next = { module, revision: revision + 1, values: merge(row.values, changes), updated_at: "2026-01-01T00:00:00Z" };
    rows.set(module, next);
    return answer(200, next);
  };
  return { fetch, rows };
}

test("the analysis form is kept with the account under M01 and read back in the form's shape", async () => {
  const form = { min_f0: "75", max_f0: 500, only_voiced: true, not_a_setting: 3 };
  const changes = m01Changes({ form, keys: ["F0", "CPP_pF0"] });
  assert.deepEqual(changes, { settings: { min_f0: "75", max_f0: 500, only_voiced: true }, parameters: ["F0", "CPP_pF0"] });
  assert.ok(Object.keys(changes.settings).every((k) => M01_SETTING_KEYS.includes(k)), "only keys the server keeps");
  assert.deepEqual(m01Kept(changes), { form: changes.settings, keys: ["F0", "CPP_pF0"] });
  assert.deepEqual(m01Kept({ parameters: ["F0"] }), { form: {}, keys: ["F0"] });
  assert.equal(m01Kept({}), null);
  assert.equal(m01Kept(null), null);

  // Only what changed against the stored values is written.
  const stored = { settings: { min_f0: "75", max_f0: 500, only_voiced: true }, parameters: ["F0", "CPP_pF0"] };
  const deltas = [
    [{ form, keys: ["F0", "CPP_pF0"] }, null],
    [{ form: { ...form, max_f0: 450 }, keys: ["F0", "CPP_pF0"] }, { settings: { max_f0: 450 } }],
    [{ form, keys: ["F0"] }, { parameters: ["F0"] }],
    [{ form: { min_f0: "75" }, keys: [] }, { parameters: [] }],
  ];
  for (const [kept, want] of deltas) assert.deepEqual(m01Delta(kept, stored), want, JSON.stringify(kept));
  assert.deepEqual(m01Delta({ form, keys: ["F0"] }, undefined), m01Changes({ form, keys: ["F0"] }), "nothing stored: the whole form");

  // Two tabs: the second writes from a stale revision, hears the other
  // tab's values and lays its change over them.
  const server = preferencesServer();
  const tabA = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  const tabB = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  await tabA.load();
  await tabB.load();
  await tabA.write("M01", m01Changes({ form: { min_f0: 60 }, keys: ["F0"] }));
  const heard = [];
  const row = await tabB.write("M01", { settings: { max_f0: 400 } }, { onConflict: (fresh) => heard.push(fresh) });
  assert.deepEqual(heard, [{ settings: { min_f0: 60 }, parameters: ["F0"] }]);
  assert.equal(row.revision, 2);
  assert.deepEqual(server.rows.get("M01").values, { settings: { min_f0: 60, max_f0: 400 }, parameters: ["F0"] });
  const next = await tabB.write("M01", { parameters: ["F0", "HNR05_pF0"] }, { onConflict: (fresh) => heard.push(fresh) });
  assert.equal(next.revision, 3);
  assert.equal(heard.length, 1, "a write at the current revision hears no conflict");
});

test("a save refused because the session ended keeps every edit for the next sign-in", async () => {
  let signedIn = false;
  const server = preferencesServer();
  const fetch = async (url, init) => (init.method === "PATCH" && !signedIn
    ? { ok: false, status: 401, headers: { get: () => null }, text: async () => JSON.stringify({ detail: "authentication_required" }) }
    : server.fetch(url, init));
  const editor = new PreferenceEditor(Object.assign(new AccountClient(fetch), { csrf: "s" }));
  await editor.load();
  editor.edit("M01", "parameters", ["F0"]);
  await assert.rejects(editor.save("M01"), (e) => e instanceof AccountError && e.status === 401);
  assert.deepEqual(editor.edited("M01"), { parameters: ["F0"] }, "the edit stays");
  signedIn = true;
  await editor.load(); // read again after signing in: the edit is laid over the fresh values
  assert.equal(await editor.save("M01"), "saved");
  assert.deepEqual(server.rows.get("M01").values, { parameters: ["F0"] });
});

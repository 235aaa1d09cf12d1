// The feature modules' road on the server's page (lib/web_tasks.js): the
// EGG and LPC views' ops answered by the server's module routes, result
// files checked against their manifest, saves as downloads; and the module
// settings kept with the account (lib/preferences.js).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { ReplyError } from "../../src/lib/bridge.js";
import { keptForm, settingsDelta } from "../../src/lib/preferences.js";
import { describeFailure } from "../../src/lib/errors.js";
import { MODULE_JOBS, WEB_MODULES, WebTaskClient, exportPlan, refusal } from "../../src/lib/web_tasks.js";

const PROJECT = "11111111-2222-4333-8444-555555555555";
const LISTING = `GET /api/v1/assets?project_id=${PROJECT}&order=created`;
const ASSETS = [
  { id: "A", name: "take.wav", state: "ready", kind: "input", size_bytes: 100, sha256: "ha" },
  { id: "T", name: "take.TextGrid", state: "ready", kind: "input", size_bytes: 50, sha256: "ht" },
];
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A scripted server: "METHOD path" answers [status, body]; a body of bytes
// is a file's content. Every request is recorded.
function fakeServer(routes) {
  const seen = [];
  const fetch = async (url, init) => {
    const key = `${init.method} ${url}`;
    seen.push({ key, body: typeof init.body === "string" ? JSON.parse(init.body) : init.body });
    const route = routes[key];
    if (!route) throw new Error(`unexpected ${key}`);
    const [status, reply] = typeof route === "function" ? route(seen.at(-1)) : route;
    const bytes = reply instanceof Uint8Array ? reply : null;
    return {
      ok: status >= 200 && status < 300, status, headers: { get: () => null },
      text: async () => (bytes ? "" : JSON.stringify(reply)),
      arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
    };
  };
  return { fetch, seen };
}

const client = (server, extra = {}) =>
  new WebTaskClient({ fetch: server.fetch, csrf: () => "tok", project: async () => PROJECT, ...extra });
const refused = (code) => (e) => e instanceof ReplyError && e.reply && e.reply.error === code;

test("the modules the web page carries each have a road, and only these", () => {
  assert.deepEqual(Object.keys(WEB_MODULES).sort(), ["M03", "M04", "M06", "M07", "M08", "M09", "M14"]);
  for (const road of Object.values(WEB_MODULES)) assert.ok(MODULE_JOBS[road], road);
});

test("a module's job names its stored inputs by id and digest; missing or mismatched inputs are refused before sending", async () => {
  const server = fakeServer({
    [LISTING]: [200, { assets: ASSETS }],
    "POST /api/v1/jobs/egg/create": (r) => [201, { id: "E", operation: "egg_analysis", state: "queued", sent: r.body }],
    "POST /api/v1/jobs/lpc/create": (r) => [201, { id: "L", operation: "lpc_analysis", state: "queued", sent: r.body }],
  });
  const c = client(server);
  const cases = [
    [{ op: "egg", id: "A", key: "egg-1", config: { mode: "single" } }, "egg",
      { project_id: PROJECT, idempotency_key: "egg-1", audio: { asset_id: "A", sha256: "ha" }, config: { mode: "single" } }],
    [{ op: "lpc", id: "A", textgrid: "T", key: "lpc-1", config: { order: 12 } }, "lpc",
      { project_id: PROJECT, idempotency_key: "lpc-1", audio: { asset_id: "A", sha256: "ha" },
        textgrid: { asset_id: "T", sha256: "ht" }, config: { order: 12 } }],
    [{ op: "lpc", id: "A", textgrid: null, key: "lpc-2", config: {} }, "lpc",
      { project_id: PROJECT, idempotency_key: "lpc-2", audio: { asset_id: "A", sha256: "ha" }, textgrid: null, config: {} }],
  ];
  for (const [envelope, route, body] of cases) {
    const view = await c.task(envelope);
    assert.deepEqual(view.sent, body, envelope.op);
    assert.equal(server.seen.at(-1).key, `POST /api/v1/jobs/${route}/create`);
  }
  const posts = () => server.seen.filter((r) => r.key.startsWith("POST")).length;
  const before = posts();
  await assert.rejects(c.task({ op: "egg", id: "gone", key: "k" }), refused("asset_not_found"));
  await assert.rejects(c.task({ op: "egg", id: "T", key: "k" }), refused("input_kind_mismatch"));
  await assert.rejects(c.task({ op: "lpc", id: "A", textgrid: "A", key: "k" }), refused("input_kind_mismatch"));
  assert.equal(posts(), before, "nothing refused was sent");
  // What the web page does not carry stays with the desktop.
  for (const op of ["m06_synthesize", "egg_preview_seek", "m09_vocoder_status", "constructor", "egg_unknown"]) {
    await assert.rejects(c.task({ op }), refused("desktop_only"), op);
  }
});

test("a module's earlier jobs are the workspace's jobs of its operation; its font check goes to its own route", async () => {
  const server = fakeServer({
    [`GET /api/v1/jobs?project_id=${PROJECT}`]: [200, { jobs: [
      { id: "1", operation: "egg_analysis" }, { id: "2", operation: "acoustic_analysis" }, { id: "3", operation: "lpc_analysis" },
      { id: "4", operation: "egg_analysis" }] }],
    "POST /api/v1/jobs/lpc/fonts": (r) => [200, { available: true, asked: r.body }],
    "GET /api/v1/capabilities": [200, { task_operations: ["egg_analysis"] }],
  });
  const c = client(server);
  assert.deepEqual((await c.task({ op: "egg_jobs" })).map((j) => j.id), ["1", "4"]);
  assert.deepEqual((await c.task({ op: "lpc_jobs" })).map((j) => j.id), ["3"]);
  const font = { zh: "Noto Sans CJK SC", latin: "DejaVu Sans", size_px: 14, fallback_policy: "portable" };
  assert.deepEqual((await c.task({ op: "lpc_fonts", font })).asked, font);
  assert.deepEqual((await c.task({ op: "capabilities" })).task_operations, ["egg_analysis"]);
});

test("a result file is read whole and checked against its job's manifest", async () => {
  const good = new TextEncoder().encode('{"export_names":{}}');
  const files = [
    { id: "F1", name: "lpc.zav.json", size_bytes: good.length, sha256: sha(good) },
    { id: "F2", name: "short.png", size_bytes: good.length + 1, sha256: sha(good) },
    { id: "F3", name: "other.png", size_bytes: good.length, sha256: "0".repeat(64) },
  ];
  const server = fakeServer({
    "GET /api/v1/jobs/J": [200, { id: "J", operation: "lpc_analysis", state: "succeeded", result_manifest: { files } }],
    "GET /api/v1/jobs/R": [200, { id: "R", operation: "lpc_analysis", state: "running", result_manifest: null }],
    "GET /api/v1/jobs/M": [200, { id: "M", operation: "acoustic_analysis", state: "succeeded", result_manifest: { files } }],
    "GET /api/v1/assets/F1/content": [200, good],
    "GET /api/v1/assets/F2/content": [200, good],
    "GET /api/v1/assets/F3/content": [200, good],
  });
  const c = client(server);
  const read = await c.task({ op: "result", job: "J", id: "F1" });
  assert.equal(Buffer.from(read.base64, "base64").toString(), '{"export_names":{}}');
  assert.equal(read.sha256, sha(good));
  const cases = [
    [{ job: "J", id: "F2" }, "result_verify_failed"], // fewer bytes than the manifest says
    [{ job: "J", id: "F3" }, "result_verify_failed"], // another digest
    [{ job: "J", id: "F9" }, "result_file_invalid"], // not a file of this job
    [{ job: "R", id: "F1" }, "result_not_ready"],
    [{ job: "M", id: "F1" }, "result_not_ready"], // not a module's job
  ];
  for (const [envelope, code] of cases) await assert.rejects(c.task({ op: "result", ...envelope }), refused(code), JSON.stringify(envelope));
});

test("saving a module's job downloads each result file under the name its result document gives", async () => {
  const documentBytes = new TextEncoder().encode(JSON.stringify({ export_names: {
    "egg.zav.json": "take_0_00s_3_00s.zav.json", "egg_DATA.csv": "take_0_00s_3_00s_DATA.csv", "egg_CQ_SQ.png": "../evil.png" } }));
  const csv = new TextEncoder().encode("time,f0\n0,120\n");
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
  const files = [
    { id: "D", name: "egg.zav.json", size_bytes: documentBytes.length, sha256: sha(documentBytes) },
    { id: "C", name: "egg_DATA.csv", size_bytes: csv.length, sha256: sha(csv) },
    { id: "P", name: "egg_CQ_SQ.png", size_bytes: png.length, sha256: sha(png) },
  ];
  const server = fakeServer({
    "GET /api/v1/jobs/J": [200, { id: "J", operation: "egg_analysis", state: "succeeded", result_manifest: { files } }],
    "GET /api/v1/assets/D/content": [200, documentBytes],
    "GET /api/v1/assets/C/content": [200, csv],
    "GET /api/v1/assets/P/content": [200, png],
  });
  const downloads = [];
  const c = client(server, { download: (blob, name) => downloads.push([name, blob.size]) });
  const saved = await c.task({ op: "save_job", id: "J", directory: "workspace" });
  assert.deepEqual(saved.saved, ["take_0_00s_3_00s.zav.json", "take_0_00s_3_00s_DATA.csv", "egg_CQ_SQ.png"],
    "a name with a path in it falls back to the file's own");
  assert.deepEqual(downloads, [["take_0_00s_3_00s.zav.json", documentBytes.length], ["take_0_00s_3_00s_DATA.csv", csv.length],
    ["egg_CQ_SQ.png", png.length]]);
  assert.deepEqual(exportPlan([{ id: "x", name: "a.png", size_bytes: 1 }, { name: "no id" }], { "a.png": "" }),
    [{ id: "x", name: "a.png", size: 1 }]);
});

test("a module's settings are written as what changed against the kept values, nested objects key by key", () => {
  const stored = { batchConfig: { mode: "single", highpass_cutoff: "40", lowpass_cutoff: "" }, showBoth: true, panelWidths: { a: 1 } };
  const cases = [
    [{ batchConfig: { mode: "single", highpass_cutoff: "40", lowpass_cutoff: "" } }, null],
    [{ batchConfig: { mode: "single", highpass_cutoff: "30", lowpass_cutoff: "" } }, { batchConfig: { highpass_cutoff: "30" } }],
    [{ batchConfig: { mode: "inverse", lp_order: "24" } }, { batchConfig: { mode: "inverse", lp_order: "24" } }],
    [{ showBoth: false, panelWidths: { a: 1, b: 2 } }, { showBoth: false, panelWidths: { b: 2 } }],
    [{ draft: { order: "14" } }, { draft: { order: "14" } }], // nothing kept yet: written whole
    [{ groups: [1, 2] }, { groups: [1, 2] }], // arrays are written whole
    [{ batchConfig: null }, { batchConfig: null }],
    [{ showBoth: undefined }, null],
  ];
  for (const [values, expected] of cases) assert.deepEqual(settingsDelta(values, stored), expected, JSON.stringify(values));
  assert.deepEqual(settingsDelta({ draft: { order: "14" } }, null), { draft: { order: "14" } });
});

test("a kept form is taken only where its fields and types fit the form", () => {
  const form = { mode: "single", highpass_cutoff: "40", auto_prominence: true };
  const accept = (name, value) => name !== "mode" || ["single", "batch", "inverse"].includes(value);
  const cases = [
    [{ batchConfig: { mode: "inverse", highpass_cutoff: "30" } }, { mode: "inverse", highpass_cutoff: "30" }],
    [{ batchConfig: { mode: "preview", highpass_cutoff: 30, auto_prominence: "yes", unknown: "x" } }, null],
    [{ batchConfig: { auto_prominence: false, mode: null } }, { auto_prominence: false }],
    [{ batchConfig: [1, 2] }, null],
    [{ other: { mode: "batch" } }, null],
    [null, null],
  ];
  for (const [values, expected] of cases) assert.deepEqual(keptForm(values, "batchConfig", form, accept), expected, JSON.stringify(values));
});

test("the server's refusals of the module road are worded in every language of the page", () => {
  const catalogue = null; // the server's codes are the page's own words, not the shell's catalogue
  const codes = ["egg_input_budget", "job_limit_reached", "input_unavailable", "input_kind_mismatch", "result_file_invalid",
    "result_verify_failed", "result_not_ready", "asset_not_found", "workspace_expired", "desktop_only", "project_limit_reached",
    "result_unavailable", "parameter_text_size", "m14_file_too_large", "m07_group_name_invalid", "m07_display_snapshot",
    "unsupported_phonation_document", "egg_preview_expired"];
  for (const locale of ["zh-CN", "en", "ja"]) {
    const texts = new Set();
    for (const code of codes) {
      const text = describeFailure(refusal(409, code), catalogue, locale);
      assert.ok(!text.includes(code), `${locale} ${code}: ${text}`);
      texts.add(text);
    }
    assert.equal(texts.size, codes.length, `${locale}: each refusal has its own words`);
  }
});

test("a view that builds its own request gets its inputs stored first, and the request goes out for the workspace's project", async () => {
  let uploaded = 0;
  const server = fakeServer({
    [LISTING]: [200, { assets: ASSETS }],
    "POST /api/v1/uploads": (r) => { uploaded += 1; return [201, { id: `U${uploaded}`, asked: r.body }]; },
    "PUT /api/v1/uploads/U1/blocks?offset=0": [200, {}],
    "POST /api/v1/uploads/U1/finalize": [200, { state: "ready", sha256: "hp" }],
    "PUT /api/v1/uploads/U2/blocks?offset=0": [200, {}],
    "POST /api/v1/uploads/U2/finalize": [200, { state: "ready", sha256: "hx" }],
    "POST /api/v1/jobs/m06/create": (r) => [201, { id: "S", sent: r.body }],
    "POST /api/v1/jobs/m14/create": (r) => [201, { id: "P", sent: r.body }],
  });
  const c = client(server);
  // The parameter table the page wrote, stored under the module's name.
  assert.deepEqual(await c.task({ op: "m06_parameters", text: "time,f0\n0,120\n" }), { asset_id: "U1", sha256: "hp" });
  assert.equal(server.seen.find((r) => r.key === "POST /api/v1/uploads").body.name, "m06-parameters.csv");
  await assert.rejects(c.task({ op: "m06_parameters", text: "" }), refused("parameter_text_size"));
  // A stored recording is named as it is; a digest the view read that no
  // longer matches is refused.
  assert.deepEqual(await c.task({ op: "m06_source", id: "A" }), { asset_id: "A", sha256: "ha" });
  assert.deepEqual(await c.task({ op: "m06_source", id: "A", sha256: "HA" }), { asset_id: "A", sha256: "ha" });
  await assert.rejects(c.task({ op: "m06_source", id: "A", sha256: "other" }), refused("input_unavailable"));
  await assert.rejects(c.task({ op: "m06_source", id: "T" }), refused("input_kind_mismatch"));
  // The view's project id (the desktop's own) gives way to the workspace's.
  const view = await c.task({ op: "m06_create", body: { project_id: "00000000-0000-4000-8000-000000000001", action: "synthesize" } });
  assert.deepEqual(view.sent, { project_id: PROJECT, action: "synthesize" });
  await assert.rejects(c.task({ op: "m06_create", body: null }), refused("invalid_request"));
  // A table read from the user's disk is stored under its own name.
  const table = await c.task({ op: "m14_import", base64: Buffer.from("a,b\n").toString("base64"), name: "syllables.csv" });
  assert.deepEqual(table, { asset_id: "U2", sha256: "hx", name: "syllables.csv" });
  assert.equal(server.seen.find((r) => r.key === "PUT /api/v1/uploads/U2/blocks?offset=0").body.size, 4, "the bytes, not the Base64 text");
  for (const [envelope, code] of [[{ base64: "a".repeat(2_666_669), name: "big.xlsx" }, "m14_file_too_large"],
    [{ base64: "YQ==", name: "../x.csv" }, "invalid_request"], [{ base64: "%%%", name: "x.csv" }, "invalid_request"]]) {
    await assert.rejects(c.task({ op: "m14_import", ...envelope }), refused(code), envelope.name);
  }
  assert.equal((await c.task({ op: "m14_create", body: { project_id: "x", action: "inspect" } })).sent.project_id, PROJECT);
  // Rows a module does not have stay with the desktop.
  for (const op of ["egg_create", "m06_import", "m14_parameters", "lpc_source_x"]) await assert.rejects(c.task({ op }), refused("desktop_only"), op);
});

test("spectrogram to audio takes a stored picture (or, drawing on audio, a recording); its refusals carry the catalogue's words", async () => {
  const assets = [...ASSETS, { id: "I", name: "spec.PNG", state: "ready", kind: "input", size_bytes: 10, sha256: "hi" }];
  const server = fakeServer({
    [LISTING]: [200, { assets }],
    "POST /api/v1/jobs/spec2wav/preview": (r) => (r.body.config.min_db === -200 ? [422, { detail: "invalid_request" }]
      : r.body.config.busy ? [429, { detail: "preview_busy" }] : [200, { sent: r.body }]),
    "POST /api/v1/jobs/spec2wav/create": (r) => [201, { id: "R", sent: r.body }],
  });
  const c = client(server);
  const preview = await c.task({ op: "reconstruction_preview", id: "I", config: { mode: "image" } });
  assert.deepEqual(preview.sent.image, { asset_id: "I", sha256: "hi" });
  assert.equal(preview.sent.project_id, PROJECT);
  assert.match(preview.sent.idempotency_key, /^s2w-web-[0-9a-f]{32}$/);
  const job = await c.task({ op: "reconstruct", id: "A", key: "s2w-1", config: { mode: "audio_draw" } });
  assert.deepEqual(job.sent, { project_id: PROJECT, idempotency_key: "s2w-1", image: { asset_id: "A", sha256: "ha" }, config: { mode: "audio_draw" } });
  await assert.rejects(c.task({ op: "reconstruct", id: "A", config: { mode: "image" } }), refused("input_kind_mismatch"));
  const worded = (key) => (e) => e instanceof ReplyError && e.reply.display && e.reply.display.key === `native.errors.reconstruction.${key}`;
  await assert.rejects(c.task({ op: "reconstruction_preview", id: "I", config: { busy: true } }), worded("previewBusy"));
  await assert.rejects(c.task({ op: "reconstruction_preview", id: "I", config: { min_db: -200 } }), worded("invalidInput"));
  // The listing holds the pictures beside the recordings.
  assert.deepEqual((await c.task({ op: "file_list", id: "workspace" })).map((e) => [e.name, e.kind]),
    [["spec.PNG", "image"], ["take.TextGrid", "textgrid"], ["take.wav", "audio"]]);
});

test("a picture's copy scaled down by the page is stored beside it, named after it and its scale", async () => {
  const assets = [...ASSETS, { id: "I", name: "spec.PNG", state: "ready", kind: "input", size_bytes: 10, sha256: "hi" }];
  const server = fakeServer({
    [LISTING]: [200, { assets }],
    "POST /api/v1/uploads": (r) => [201, { id: "U1", asked: r.body }],
    "PUT /api/v1/uploads/U1/blocks?offset=0": [200, {}],
    "POST /api/v1/uploads/U1/finalize": [200, { state: "ready", sha256: "hc" }],
  });
  const c = client(server);
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
  const copy = await c.task({ op: "picture_copy", id: "I", percent: 84, base64: png.toString("base64") });
  assert.deepEqual(copy, { id: "U1", name: "spec (84%).png", kind: "image", size: png.length });
  assert.equal(server.seen.find((r) => r.key === "POST /api/v1/uploads").body.name, "spec (84%).png");
  assert.equal(server.seen.find((r) => r.key === "PUT /api/v1/uploads/U1/blocks?offset=0").body.size, png.length);
  for (const [envelope, code] of [[{ id: "nothing" }, "asset_not_found"], [{ id: "A" }, "invalid_request"],
    [{ percent: 100 }, "invalid_request"], [{ percent: 12.5 }, "invalid_request"],
    [{ base64: Buffer.from("GIF89a").toString("base64") }, "invalid_request"]]) {
    await assert.rejects(c.task({ op: "picture_copy", id: "I", percent: 50, base64: png.toString("base64"), ...envelope }),
      refused(code), JSON.stringify(envelope));
  }
});

test("the interactive EGG preview of a stored recording is a session of the server, updated and closed through the recording", async () => {
  const server = fakeServer({
    [LISTING]: [200, { assets: ASSETS }],
    "POST /api/v1/assets/A/egg-preview": [200, { session_id: "S1", sample_rate_hz: 16000, sample_count: 100 }],
    "POST /api/v1/assets/A/egg-preview/S1": (r) => [200, { config: r.body }],
    "DELETE /api/v1/assets/A/egg-preview/S1": [200, { closed: true }],
  });
  const c = client(server);
  await assert.rejects(c.task({ op: "egg_preview_open", id: "T" }), refused("input_kind_mismatch"));
  await assert.rejects(c.task({ op: "egg_preview_update", session: "S1", config: {} }), refused("egg_preview_expired"));
  const session = await c.task({ op: "egg_preview_open", id: "A" });
  assert.equal(session.session_id, "S1");
  assert.deepEqual((await c.task({ op: "egg_preview_update", session: "S1", config: { gci_method: "hilbert" } })).config,
    { gci_method: "hilbert" });
  assert.deepEqual(await c.task({ op: "egg_preview_close", session: "S1" }), { closed: true });
  await assert.rejects(c.task({ op: "egg_preview_update", session: "S1", config: {} }), refused("egg_preview_expired"),
    "a closed session is gone");
  assert.deepEqual(await c.task({ op: "egg_preview_close", session: "S1" }), { closed: true }, "closing twice asks nothing");
  assert.equal(server.seen.filter((r) => r.key.startsWith("DELETE")).length, 1);
});

test("phonation continua and pitch manipulation: their lists, the F0 fan, a group's downloads and a managed result's name", async () => {
  const wav = new Uint8Array([0x52, 0x49, 0x46, 0x46]);
  const doc = new TextEncoder().encode("{}");
  const wavFile = (id, name) => ({ id, name, size_bytes: wav.length, sha256: sha(wav) });
  const m07Files = [wavFile("W1", "step01.wav"), wavFile("W2", "step02.wav"),
    { id: "D", name: "m07.zav.json", size_bytes: doc.length, sha256: sha(doc) }];
  const m08Files = [wavFile("R1", "a_speed-1_pitch-1.5x.wav"), wavFile("R2", "a_second.wav"), wavFile("R3", "a_third.wav")];
  const server = fakeServer({
    [`GET /api/v1/jobs?project_id=${PROJECT}`]: [200, { jobs: [
      ...Array.from({ length: 102 }, (_, i) => ({ id: `m${i}`, operation: "phonation_synthesis" })), { id: "x", operation: "egg_analysis" }] }],
    "GET /api/v1/jobs/G": [200, { id: "G", operation: "phonation_synthesis", state: "succeeded", result_manifest: { files: m07Files } }],
    "GET /api/v1/assets/D/phonation-f0": [200, { kind: "synthesis-control-f0", curves: [] }],
    "GET /api/v1/assets/D/content": [200, doc],
    "GET /api/v1/assets/W1/content": [200, wav],
    "GET /api/v1/assets/W2/content": [200, wav],
    "GET /api/v1/assets/R1/content": [200, wav],
    "GET /api/v1/assets/R3/content": [200, wav],
    "GET /api/v1/jobs/P": [200, { id: "P", operation: "pitch_manipulation", state: "succeeded",
      result_manifest: { files: m08Files, aliases: { R1: "renamed.wav", R3: "../up.wav" }, deleted: ["R2"] } }],
    [`GET /api/v1/jobs/m08/list/${PROJECT}`]: [200, { results: ["listed"] }],
    "POST /api/v1/jobs/m08/rename": (r) => [200, { sent: r.body }],
  });
  const downloads = [];
  const c = client(server, { download: (blob, name) => downloads.push(name), label: "workspace" });
  // Phonation continua.
  assert.equal((await c.task({ op: "m07_list" })).length, 100, "the newest hundred phonation jobs");
  assert.equal((await c.task({ op: "m07_f0", job: "G" })).kind, "synthesis-control-f0");
  for (const name of ["", "a/b", "trailing.", "x".repeat(121)]) {
    await assert.rejects(c.task({ op: "m07_save", job: "G", name }), refused("m07_group_name_invalid"), JSON.stringify(name));
  }
  assert.equal(downloads.length, 0);
  const saved = await c.task({ op: "m07_save", job: "G", directory: "workspace", name: "pair" });
  assert.deepEqual(downloads, ["pair_step01.wav", "pair_step02.wav", "pair_m07.zav.json"]);
  assert.equal(saved.count, 3);
  await assert.rejects(c.task({ op: "m07_f0", job: "P" }), refused("result_not_ready"), "not a phonation job");
  // Pitch manipulation.
  downloads.length = 0;
  assert.deepEqual(await c.task({ op: "m08_call", action: "list" }), { results: ["listed"] });
  const renamed = await c.task({ op: "m08_call", action: "rename", body: { project_id: "local", ids: ["R1"], names: ["b.wav"] } });
  assert.deepEqual(renamed.sent, { project_id: PROJECT, ids: ["R1"], names: ["b.wav"] });
  await assert.rejects(c.task({ op: "m08_call", action: "purge", body: {} }), refused("desktop_only"));
  const exported = await c.task({ op: "m08_export", directory: "workspace", job: "P", id: "R1" });
  assert.deepEqual(exported, { name: "renamed.wav", id: "R1", directory: "workspace" });
  await c.task({ op: "m08_export", directory: "workspace", job: "P", id: "R3" });
  assert.deepEqual(downloads, ["renamed.wav", "a_third.wav"], "a name with a path in it falls back to the file's own");
  await assert.rejects(c.task({ op: "m08_export", job: "P", id: "R2" }), refused("result_unavailable"), "a removed result");
  await assert.rejects(c.task({ op: "m08_export", job: "G", id: "W1" }), refused("result_not_ready"), "another module's job");
});

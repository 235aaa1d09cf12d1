// The paper library's page logic: replies of the `papers` object by id,
// failures in the page's language, the library tree, and highlight boxes
// from a selection over the text lines.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync } from "node:fs";

import { Catalogue } from "../../src/lib/catalogue.js";
import { PaperFailure, PapersClient, UPLOAD_BLOCK, WebPapersClient, libraryTree, paperErrorText, paperLanguages, paperText, pdfChoice, selectionRects } from "../../src/lib/papers.js";
import { pageText } from "../../src/lib/messages.js";
import { PAPER_CODE_TEXTS, PAPER_ERROR_TEXTS, PAPERS_TEXTS } from "../../src/lib/papers_messages.js";

function signal() {
  const listeners = [];
  return { connect: (f) => listeners.push(f), emit: (...a) => listeners.forEach((f) => f(...a)) };
}

test("replies, progress and status reach the right place; failures carry the reply", async () => {
  const sent = [];
  const papers = { ready: signal(), progress: signal(), statusChanged: signal(), request: (id, text) => sent.push([id, JSON.parse(text)]), cancel: () => {} };
  const client = new PapersClient(papers);
  const seen = [];
  client.onStatus = (s) => seen.push(s);
  const progress = [];
  const download = client.request("downloadSelected", { ids: ["p1"] }, (p) => progress.push(p));
  const render = client.request("render", { id: "p1", page: 1, width: 1000, language: "original" });
  assert.match(download.id, /^[A-Za-z0-9_-]{1,96}$/);
  assert.deepEqual(sent[0][1], { operation: "downloadSelected", args: { ids: ["p1"] } });
  papers.progress.emit(download.id, JSON.stringify({ received: 10, total: 20 }));
  papers.progress.emit(render.id, JSON.stringify({ received: 99, total: 99 }));
  papers.ready.emit(render.id, JSON.stringify({ ok: false, error: "页码超出范围。" }));
  papers.ready.emit(download.id, JSON.stringify({ ok: true, value: { papers: [] } }));
  papers.statusChanged.emit(JSON.stringify({ warning: "x" }));
  papers.statusChanged.emit("not json");
  assert.deepEqual(await download, { papers: [] });
  await assert.rejects(render, (e) => e instanceof PaperFailure && e.reply.error === "页码超出范围。");
  assert.deepEqual(progress, [{ received: 10, total: 20 }]);
  assert.deepEqual(seen, [{ warning: "x" }]);
  // A reply that is not JSON is a failure without text.
  const broken = client.request("status");
  papers.ready.emit(broken.id, "{");
  await assert.rejects(broken, (e) => e instanceof PaperFailure && e.reply.error === "");
});

test("a failure shows the catalogue's text in the page's language, else the library's own", () => {
  const data = JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8"));
  const catalogue = new Catalogue(data);
  const display = { key: "native.errors.papers.folderCollision", values: { filename: "A" } };
  assert.match(paperErrorText(new PaperFailure({ error: "x", display }), catalogue, "en"), /same name already exists in the parent folder: A\./);
  assert.equal(paperErrorText(new PaperFailure({ error: "论文请求无效。" }), catalogue, "en"), "The paper request is invalid.");
  assert.equal(paperErrorText(new PaperFailure({ error: "页码超出范围。" }), catalogue, "ja"), "ページ番号が範囲外です。");
  assert.equal(paperErrorText(new PaperFailure({ error: "页码超出范围。" }), catalogue, "zh-CN"), "页码超出范围。");
  assert.equal(paperErrorText(new PaperFailure({ error: "未知的失败。" }), catalogue, "en"), "未知的失败。");
  // The web service's codes, and its generic failure text, read in each language.
  assert.equal(paperErrorText(new PaperFailure({ error: "quota_exceeded" }), catalogue, "en"), "Your storage is full; delete files or request more space.");
  assert.equal(paperErrorText(new PaperFailure({ error: "paper_timeout" }), catalogue, "zh-CN"), "论文操作超时，已停止，论文库未改变。");
  assert.equal(paperErrorText(new PaperFailure({ error: "论文服务暂不可用，请稍后重试。" }), catalogue, "ja"), "論文サービスは現在利用できません。後でやり直してください。");
  // An import failure keeps the file's name before the library's text.
  assert.equal(paperText("secret.pdf：暂不支持加密 PDF 或超过 1000 页的文档。", "en"),
    "secret.pdf: Encrypted PDFs and documents of more than 1,000 pages are not supported yet.");
});

test("the library tree keeps every folder in listing order, each with its documents", () => {
  const tree = libraryTree({ root: "/r", folders: ["a", "a/b", "c"], documents: [
    { id: "local_1", folder: "a/b", title: "x" }, { id: "local_2", folder: "", title: "y" }, { id: "local_3", folder: "a/b", title: "z" }] });
  assert.deepEqual(tree.map((n) => [n.folder, n.depth, n.name, n.documents.map((d) => d.id)]),
    [["", 0, "", ["local_2"]], ["a", 1, "a", []], ["a/b", 2, "b", ["local_1", "local_3"]], ["c", 1, "c", []]]);
  assert.deepEqual(libraryTree({ root: "", folders: [], documents: [] }).map((n) => n.folder), [""]);
});

test("a selection's boxes cover the selected characters of each line and stay inside the page", () => {
  const lines = [
    { text: "abcdefghij", x: 0.1, y: 0.2, w: 0.5, h: 0.02 },
    { text: "元音空间", x: 0.1, y: 0.25, w: 0.4, h: 0.03 },
    { text: "edge", x: 0.9, y: 0.99, w: 0.2, h: 0.05 },
    { text: "", x: 0.1, y: 0.3, w: 0.1, h: 0.02 },
  ];
  const cases = [
    // [selection, expected rects]
    [[{ index: 0, start: 0, end: 10 }], [[0.1, 0.2, 0.5, 0.02]]],
    [[{ index: 0, start: 2, end: 4 }], [[0.2, 0.2, 0.1, 0.02]]],
    [[{ index: 0, start: 8, end: 99 }, { index: 1, start: 0, end: 2 }], [[0.5, 0.2, 0.1, 0.02], [0.1, 0.25, 0.2, 0.03]]],
    [[{ index: 0, start: 3, end: 3 }, { index: 3, start: 0, end: 1 }, { index: 7, start: 0, end: 1 }], []],
    [[{ index: 2, start: 0, end: 4 }], [[0.9, 0.99, 0.102, 0.012]]],
  ];
  for (const [selected, expected] of cases) {
    const rects = selectionRects(lines, selected);
    assert.equal(rects.length, expected.length, JSON.stringify(selected));
    rects.forEach((r, i) => {
      r.forEach((v, k) => assert.ok(Math.abs(v - expected[i][k]) < 1e-9, `${JSON.stringify(selected)}: ${r} vs ${expected[i]}`));
      assert.ok(r[0] + r[2] <= 1.002 + 1e-12 && r[1] + r[3] <= 1.002 + 1e-12);
    });
  }
});

test("records offer the languages they carry; every paper text has its three languages", () => {
  assert.deepEqual(paperLanguages({ original: {}, translation: {}, analysisPdf: {} }), ["original", "translation", "analysis"]);
  assert.deepEqual(paperLanguages({ original: {}, translation: {} }), ["original", "translation"]);
  assert.deepEqual(paperLanguages({ notice: true, original: {}, translation: {} }), ["original"]);
  // Each translated refusal is one the library really sends.
  const sources = ["zav_documents/papers.h", "zav_documents/paper_library.h", "zav_documents/web_child.h", "zav_desktop/papers_bridge.h"]
    .map((f) => readFileSync(new URL(`../../../desktop/src/${f}`, import.meta.url), "utf8"))
    .concat(readFileSync(new URL("../../../backend/src/zav_api/papers.h", import.meta.url), "utf8")).join("\n");
  for (const [text, row] of PAPER_ERROR_TEXTS) {
    assert.ok(row.length === 2 && row.every((x) => x && x !== text), text);
    assert.ok(sources.includes(`"${text}"`), `not a text of the library: ${text}`);
  }
  // Each coded text answers a code the web service or the file store sends.
  const server = ["zav_api/papers.h", "zav_api/papers.cpp", "zav_api/account_boundary.h", "zav_contracts/quota.cpp", "zav_worker/storage.cpp", "zav_api/workspaces.cpp"]
    .map((f) => readFileSync(new URL(`../../../backend/src/${f}`, import.meta.url), "utf8")).join("\n");
  for (const [code, row] of PAPER_CODE_TEXTS) {
    assert.ok(row.length === 3 && row.every((x) => x && x !== code), code);
    assert.ok(server.includes(`"${code}"`), `not a code of the service: ${code}`);
  }
  for (const [key, row] of Object.entries(PAPERS_TEXTS)) {
    assert.equal(row.length, 3, key);
    row.forEach((text) => assert.ok(typeof text === "string" && text.trim(), key));
    assert.equal(pageText(key, {}, "en"), row[1]);
  }
});

// A fetch answering from a table: each call gets the next answer, built
// from its status and the body's pieces (split anywhere, even mid-line).
function fakeFetch(answers) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    const answer = answers.shift();
    if (answer === "hang") {
      return new Promise((_, reject) => {
        const refuse = () => reject(new DOMException("aborted", "AbortError"));
        if (init.signal.aborted) refuse();
        else init.signal.addEventListener("abort", refuse);
      });
    }
    const pieces = answer.pieces.map((p) => new TextEncoder().encode(p));
    const body = new ReadableStream({ start(c) { pieces.forEach((p) => c.enqueue(p)); c.close(); } });
    return new Response(body, { status: answer.status });
  };
  return { fetch, calls };
}

test("the web client streams progress, answers the last line and names each refusal", async () => {
  const { fetch, calls } = fakeFetch([
    { status: 200, pieces: ['{"progress":{"received":1,', '"total":4}}\n{"progress":{"received":4,"total":4}}\n{"ok":tr', 'ue,"value":{"papers":[]}}\n'] },
    { status: 429, pieces: ['{"detail":"paper_service_busy"}'] },
    { status: 200, pieces: ['{"progress":{"received":2,"total":9}}\n', '{"ok":false,"error":"paper_timeout"}\n'] },
    { status: 200, pieces: ['{"progress":{"received":2,"total":9}}\n'] },
    { status: 200, pieces: ['{"ok":true,"val'] },
    "hang",
  ]);
  const client = new WebPapersClient({ project: () => "p-1", csrf: () => "token-1", fetch, busyRetries: 0 });
  assert.equal(client.web, true);
  const progress = [];
  assert.deepEqual(await client.request("download", { since: "0001-01-01" }, (p) => progress.push(p)), { papers: [] });
  assert.deepEqual(progress, [{ received: 1, total: 4 }, { received: 4, total: 4 }]);
  assert.equal(calls[0].url, "/api/v1/papers/p-1/request");
  assert.equal(calls[0].init.headers["X-CSRF-Token"], "token-1");
  assert.deepEqual(JSON.parse(calls[0].init.body), { operation: "download", args: { since: "0001-01-01" } });

  // A refusal before the stream, a failing last line, a stream without one, a broken line.
  for (const expected of ["paper_service_busy", "paper_timeout", "", "paper_service_unavailable"]) {
    await assert.rejects(client.request("status"), (e) => e instanceof PaperFailure && e.reply.error === expected);
  }
  // A cancelled request settles as cancelled.
  const pending = client.request("refresh");
  await new Promise((resolve) => setTimeout(resolve, 0));
  client.cancel(pending.id);
  assert.deepEqual(await pending, { cancelled: true });
  assert.equal(calls.at(-1).init.signal.aborted, true);
});

test("the web client sends one request at a time and tries a busy refusal again after the server's wait", async () => {
  const answers = new Map([["status", [{ status: 429, retry: "3" }, { status: 200 }]], ["library", [{ status: 429, retry: "x" }, { status: 429, retry: "1" }]]]);
  const log = [];
  let open = 0;
  const fetch = async (url, init) => {
    const { operation } = JSON.parse(init.body);
    open += 1;
    log.push(`${operation}${open > 1 ? " (overlapping)" : ""}`);
    await new Promise((r) => setTimeout(r, 5));
    open -= 1;
    const answer = answers.get(operation).shift();
    const body = answer.status === 200 ? `{"ok":true,"value":"${operation}"}\n` : '{"detail":"paper_service_busy"}';
    return new Response(body, { status: answer.status, headers: answer.retry ? { "Retry-After": answer.retry } : {} });
  };
  const waits = [];
  const sleep = async (seconds) => { waits.push(seconds); };
  const client = new WebPapersClient({ project: () => "p", csrf: () => "t", fetch, busyRetries: 1, sleep });
  const [status, library] = await Promise.allSettled([client.request("status"), client.request("library")]);
  assert.equal(status.value, "status");
  // Out of retries, the refusal is the answer.
  assert.ok(library.reason instanceof PaperFailure && library.reason.reply.error === "paper_service_busy");
  assert.deepEqual(log, ["status", "status", "library", "library"]);
  assert.deepEqual(waits, [3, 2]);
  // A request cancelled while it waits its turn is never sent.
  const slow = client.request("status");
  const queued = client.request("library");
  client.cancel(queued.id);
  answers.set("status", [{ status: 200 }]);
  assert.equal(await slow, "status");
  assert.deepEqual(await queued, { cancelled: true });
  assert.equal(log.length, 5);
});

test("the web client hands its staged uploads to one choose or import", () => {
  const client = new WebPapersClient({ project: () => "p", csrf: () => "t", fetch: async () => null });
  client.staged.push({ relative: "a/x.pdf", asset_id: "id-1" });
  assert.deepEqual(client.importArgs("notes"), { files: [{ relative: "a/x.pdf", asset_id: "id-1" }], folder: "notes" });
  assert.deepEqual(client.chooseArgs(), { name: "我的 PDF", files: [] });
});

test("a file choice keeps its PDFs with their paths inside the chosen folder", () => {
  const file = (name, path = "") => Object.assign(new File(["%PDF-1.4"], name), path ? { webkitRelativePath: path } : {});
  const cases = [
    // [files, library, relatives, skipped]
    [[file("a.pdf", "Phonetics/a.pdf"), file("B.PDF", "Phonetics/vowels/B.PDF"), file("notes.txt", "Phonetics/notes.txt"),
      file("c.pdf", "Phonetics/.cache/c.pdf"), file(".d.pdf", "Phonetics/.d.pdf")], "Phonetics", ["a.pdf", "vowels/B.PDF"], 3],
    [[file("x.pdf"), file("y.Pdf"), file("z.docx")], "", ["x.pdf", "y.Pdf"], 1],
    [[], "", [], 0],
  ];
  for (const [files, library, relatives, skipped] of cases) {
    const choice = pdfChoice(files);
    assert.equal(choice.library, library);
    assert.deepEqual(choice.items.map((i) => i.relative), relatives);
    assert.equal(choice.skipped, skipped);
    choice.items.forEach((i) => assert.ok(files.includes(i.file)));
  }
});

test("staging uploads each PDF to the project in store-sized blocks and stages it for the next import", async () => {
  const calls = [];
  let refuse = null;
  const fetch = async (url, init) => {
    const body = init.body instanceof Blob ? new Uint8Array(await init.body.arrayBuffer()) : init.body;
    calls.push({ url, method: init.method, headers: init.headers, body });
    if (refuse && url === "/api/v1/uploads") return new Response(JSON.stringify({ detail: refuse }), { status: 413 });
    if (url === "/api/v1/uploads") return new Response(JSON.stringify({ id: `asset-${calls.length}` }), { status: 201 });
    return new Response(JSON.stringify({ ok: true }), { status: 200 });
  };
  const client = new WebPapersClient({ project: () => Promise.resolve("p-7"), csrf: () => "token-7", fetch });
  const big = new Uint8Array(UPLOAD_BLOCK + 1000).map((_, i) => i % 251);
  const { items } = pdfChoice([new File([big], "long.pdf"), new File(["%PDF-1.4 short"], "short.pdf")]);
  const progress = [];
  const staged = await client.stage(items, (done, count) => progress.push([done, count]));
  assert.deepEqual(progress, [[1, 2], [2, 2]]);
  assert.deepEqual(calls.map((c) => `${c.method} ${c.url}`), [
    "POST /api/v1/uploads", `PUT /api/v1/uploads/asset-1/blocks?offset=0`, `PUT /api/v1/uploads/asset-1/blocks?offset=${UPLOAD_BLOCK}`,
    "POST /api/v1/uploads/asset-1/finalize",
    "POST /api/v1/uploads", "PUT /api/v1/uploads/asset-5/blocks?offset=0", "POST /api/v1/uploads/asset-5/finalize"]);
  const created = JSON.parse(calls[0].body);
  assert.equal(created.project_id, "p-7");
  assert.equal(created.name, "long.pdf");
  assert.equal(created.expected_bytes, big.length);
  assert.match(created.idempotency_key, /^[A-Za-z0-9_-]{16,128}$/);
  assert.notEqual(JSON.parse(calls[4].body).idempotency_key, created.idempotency_key);
  // The blocks put together are the file, each within the store's block size.
  assert.deepEqual([calls[1].body.length, calls[2].body.length], [UPLOAD_BLOCK, 1000]);
  assert.deepEqual(new Uint8Array([...calls[1].body, ...calls[2].body]), big);
  assert.ok(calls.every((c) => c.headers["X-CSRF-Token"] === "token-7"));
  assert.equal(calls[1].headers["Content-Type"], "application/octet-stream");
  assert.deepEqual(staged, [{ relative: "long.pdf", asset_id: "asset-1" }, { relative: "short.pdf", asset_id: "asset-5" }]);
  assert.deepEqual(client.importArgs("notes"), { files: staged, folder: "notes" });
  assert.deepEqual(client.staged, []);

  // A refused upload names the store's code and stages nothing of that choice.
  refuse = "quota_exceeded";
  await assert.rejects(client.stage(items), (e) => e instanceof PaperFailure && e.reply.error === "quota_exceeded");
  assert.deepEqual(client.staged, []);
});

// The page's side of the paper library (M18): the shell's `papers` object
// on the desktop, and the pure helpers the view draws with.
//
//   const papers = new PapersClient(objects.papers);
//   const status = await papers.request("status");
//   papers.request("download", { since: status.firstLaunch }, ({ received, total }) => ...);
//
// A refused request rejects with a PaperFailure carrying the reply
// {error, display?}; the view turns it into text through the catalogue.

import { PAPER_CODE_TEXTS, PAPER_ERROR_TEXTS } from "./papers_messages.js";
import { UpdatesClient } from "./updates.js";

export class PaperFailure extends Error {
  constructor(reply) {
    super(reply && typeof reply.error === "string" ? reply.error : "paper failure");
    this.reply = { error: reply && typeof reply.error === "string" ? reply.error : "", display: reply ? reply.display : undefined };
  }
}

// Requests by id over the `papers` object: the same protocol as the
// updater's, with the library's text replies.
export class PapersClient extends UpdatesClient {
  constructor(papers) {
    super(papers);
    this.onStatus = null;
    if (papers.statusChanged && typeof papers.statusChanged.connect === "function") {
      papers.statusChanged.connect((text) => {
        try {
          if (this.onStatus) this.onStatus(JSON.parse(text));
        } catch {
          // a malformed status is dropped
        }
      });
    }
  }

  _answer(id, text) {
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    let reply = null;
    try {
      reply = JSON.parse(text);
    } catch {
      // answered below as a failure without text
    }
    if (reply && reply.ok === true) entry.resolve(reply.value);
    else entry.reject(new PaperFailure(reply));
  }
}

// The text of a failure in the page's language: the catalogue's when it
// knows the reply, else the page's own wording of the library's text, else
// that text as sent. Import failures ("name：text") keep the name.
export function paperErrorText(failure, catalogue, locale) {
  const reply = failure && failure.reply ? failure.reply : { error: failure && failure.message ? failure.message : String(failure) };
  const text = catalogue ? catalogue.replyText(reply, locale) : null;
  const coded = PAPER_CODE_TEXTS.get(reply.error);
  if (text == null && coded) return coded[locale === "en" ? 1 : locale === "ja" ? 2 : 0];
  return text ?? paperText(reply.error ?? "", locale);
}

export function paperText(text, locale) {
  const at = locale === "en" ? 0 : locale === "ja" ? 1 : -1;
  if (at < 0 || typeof text !== "string") return text;
  const row = PAPER_ERROR_TEXTS.get(text);
  if (row) return row[at];
  const colon = text.indexOf("：");
  if (colon > 0) {
    const inner = PAPER_ERROR_TEXTS.get(text.slice(colon + 1));
    if (inner) return `${text.slice(0, colon)}${locale === "en" ? ": " : "："}${inner[at]}`;
  }
  return text;
}

// The languages a catalogue record can be read in, in the order shown.
export function paperLanguages(record) {
  if (!record) return [];
  if (record.notice) return ["original"];
  const out = [];
  if (record.original) out.push("original");
  if (record.translation) out.push("translation");
  if (record.analysisPdf) out.push("analysis");
  return out;
}

// The library listing as a tree: every folder ("" first, then the listing's
// order) with its documents.
export function libraryTree(listing) {
  const folders = [""].concat(Array.isArray(listing && listing.folders) ? listing.folders : []);
  const byFolder = new Map(folders.map((f) => [f, []]));
  for (const doc of Array.isArray(listing && listing.documents) ? listing.documents : []) {
    if (!byFolder.has(doc.folder)) byFolder.set(doc.folder, []);
    byFolder.get(doc.folder).push(doc);
  }
  return [...byFolder.entries()].map(([folder, documents]) => ({
    folder,
    depth: folder === "" ? 0 : folder.split("/").length,
    name: folder === "" ? "" : folder.split("/").pop(),
    documents,
  }));
}

// The highlight rectangles of a selection over the page's text lines:
// for each selected line (index, with the selected character range
// [start, end) of its text in UTF-16 units, as the page's selection gives
// them), the part of its box those characters take, assuming evenly spaced
// characters. Coordinates stay page fractions.
export function selectionRects(lines, selected) {
  const rects = [];
  for (const { index, start, end } of selected) {
    const line = lines[index];
    if (!line || !line.text) continue;
    const length = line.text.length;
    const from = Math.max(0, Math.min(start, length));
    const to = Math.max(from, Math.min(end, length));
    if (to === from) continue;
    const x = line.x + (line.w * from) / length;
    const w = (line.w * (to - from)) / length;
    if (w <= 0 || line.h <= 0) continue;
    rects.push([round(x), round(line.y), round(Math.min(w, 1.002 - x)), round(Math.min(line.h, 1.002 - line.y))]);
  }
  return rects;
}

function round(v) {
  return Math.round(v * 1e6) / 1e6;
}

// A fresh annotation id: letters, digits and '-' only.
export function annotationId() {
  return `a${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

// The same requests over the server's paper route: one POST per request,
// answered as JSON lines (progress lines, then the reply). A refusal before
// the answer began ({detail}) and a failing last line both reject with a
// PaperFailure; cancel() aborts the request, which the server takes as a
// cancel. `project` answers the project's id (or a promise of it). Imports
// name PDFs already uploaded into the project: stage() uploads the chosen
// files and `staged` holds their {relative, asset_id} items for the next
// choose or import.
//
//   const papers = new WebPapersClient({ project: () => id, csrf: () => token });
//   const listing = await papers.request("library");
//   await papers.stage(pdfChoice(input.files).items, (done, count) => ...);
//   await papers.request("importLocal", papers.importArgs(""));
export class WebPapersClient {
  // The server runs one paper request at a time (for every user of the
  // process) and refuses another with 429 and Retry-After: the page sends
  // its own requests one after another and tries a refused one again after
  // the time the server names, up to `busyRetries` times.
  constructor({ project, csrf, fetch: fetcher = globalThis.fetch.bind(globalThis), busyRetries = BUSY_RETRIES, sleep = pause }) {
    this.web = true;
    this.onStatus = null;
    this.staged = [];
    this.project = project;
    this.csrf = csrf;
    this.fetch = fetcher;
    this.counter = 0;
    this.running = new Map();
    this.busyRetries = busyRetries;
    this.sleep = sleep;
    this.queue = Promise.resolve();
  }

  request(operation, args = {}, onProgress = null) {
    const id = `w${++this.counter}`;
    const abort = new AbortController();
    this.running.set(id, abort);
    const turn = this.queue.then(() => this._run(operation, args, onProgress, abort.signal));
    this.queue = turn.catch(() => {});
    const promise = turn.finally(() => this.running.delete(id));
    promise.id = id;
    return promise;
  }

  cancel(id) {
    const abort = this.running.get(id);
    if (abort) abort.abort();
  }

  // Uploads each {file, relative} into the project's file store in blocks of
  // UPLOAD_BLOCK bytes and stages its item; `onProgress(done, count)` after
  // each file. A refusal rejects with a PaperFailure of the store's code, and
  // nothing of that choice stays staged.
  async stage(entries, onProgress = null) {
    const project = await this.project();
    const items = [];
    for (const { file, relative } of entries) {
      const created = await this._store("POST", "/api/v1/uploads", JSON.stringify({
        project_id: project, name: relative.split("/").pop(), expected_bytes: file.size, idempotency_key: uploadKey(),
      }), "application/json");
      for (let offset = 0; offset < file.size; offset += UPLOAD_BLOCK) {
        const block = file.slice(offset, Math.min(file.size, offset + UPLOAD_BLOCK));
        await this._store("PUT", `/api/v1/uploads/${encodeURIComponent(created.id)}/blocks?offset=${offset}`, block, "application/octet-stream");
      }
      await this._store("POST", `/api/v1/uploads/${encodeURIComponent(created.id)}/finalize`, "{}", "application/json");
      items.push({ relative, asset_id: created.id });
      if (onProgress) onProgress(items.length, entries.length);
    }
    this.staged.push(...items);
    return items;
  }

  async _store(method, path, body, type) {
    let response;
    try {
      response = await this.fetch(path, {
        method,
        credentials: "same-origin",
        headers: { "Content-Type": type, "X-CSRF-Token": this.csrf() },
        body,
      });
    } catch {
      throw new PaperFailure({ error: "paper_service_unavailable" });
    }
    let reply = null;
    try {
      reply = await response.json();
    } catch {
      // no body to read
    }
    if (!response.ok) {
      const detail = reply && typeof reply.detail === "string" && reply.detail ? reply.detail : `http_${response.status}`;
      throw new PaperFailure({ error: detail });
    }
    return reply;
  }

  chooseArgs(name = "我的 PDF") {
    return { name, files: this.staged.splice(0) };
  }

  importArgs(folder) {
    return { files: this.staged.splice(0), folder };
  }

  async _run(operation, args, onProgress, signal) {
    let response;
    for (let attempt = 0; ; ++attempt) {
      try {
        if (signal.aborted) return { cancelled: true };
        const project = await this.project();
        if (signal.aborted) return { cancelled: true };
        response = await this.fetch(`/api/v1/papers/${encodeURIComponent(project)}/request`, {
          method: "POST",
          credentials: "same-origin",
          headers: { "Content-Type": "application/json", "X-CSRF-Token": this.csrf() },
          body: JSON.stringify({ operation, args }),
          signal,
        });
      } catch {
        if (signal.aborted) return { cancelled: true };
        throw new PaperFailure({ error: "paper_service_unavailable" });
      }
      if (response.status !== 429 || attempt >= this.busyRetries) break;
      const seconds = Number(response.headers.get("Retry-After"));
      await this.sleep(Number.isFinite(seconds) && seconds > 0 ? Math.min(seconds, 30) : 2, signal);
    }
    if (signal.aborted) return { cancelled: true };
    if (!response.ok) {
      let detail = "";
      try {
        detail = (await response.json()).detail;
      } catch {
        // no body to read
      }
      throw new PaperFailure({ error: typeof detail === "string" && detail ? detail : `http_${response.status}` });
    }
    let last = null;
    const take = (line) => {
      if (!line.trim()) return;
      const record = JSON.parse(line);
      if (record && typeof record === "object" && "progress" in record && !("ok" in record)) {
        if (onProgress) onProgress(record.progress);
      } else {
        last = record;
      }
    };
    try {
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let buffered = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffered.indexOf("\n")) >= 0) {
          take(buffered.slice(0, end));
          buffered = buffered.slice(end + 1);
        }
      }
      take(buffered + decoder.decode());
    } catch (error) {
      if (signal.aborted) return { cancelled: true };
      if (error instanceof SyntaxError) throw new PaperFailure({ error: "paper_service_unavailable" });
      throw error;
    }
    if (last && last.ok === true) return last.value;
    throw new PaperFailure(last);
  }
}

// How often a request the busy server refused is sent again.
export const BUSY_RETRIES = 30;

// Waits `seconds`, or less when `signal` aborts.
function pause(seconds, signal) {
  return new Promise((done) => {
    const timer = setTimeout(done, seconds * 1000);
    signal.addEventListener("abort", () => { clearTimeout(timer); done(); }, { once: true });
  });
}

// The largest block the file store takes in one upload call.
export const UPLOAD_BLOCK = 262144;

function uploadKey() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return `paper-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

// The PDFs of a file choice as {file, relative} entries. From a folder
// choice (files with a `webkitRelativePath`), the chosen folder's name is
// `library` and each `relative` is the path inside it; from a choice of
// single files, `relative` is the file's name. Files that are not PDFs, and
// anything inside a hidden folder or hidden itself, are left out and
// counted in `skipped`.
export function pdfChoice(files) {
  const items = [];
  let library = "";
  let skipped = 0;
  for (const file of Array.from(files || [])) {
    const path = typeof file.webkitRelativePath === "string" && file.webkitRelativePath ? file.webkitRelativePath : file.name;
    const parts = path.split("/").filter((part) => part !== "");
    if (parts.length > 1 && !library) library = parts[0];
    const inner = parts.length > 1 ? parts.slice(1) : parts;
    if (!inner.length || inner.some((part) => part.startsWith(".")) || !/\.pdf$/i.test(inner[inner.length - 1])) {
      skipped += 1;
      continue;
    }
    items.push({ file, relative: inner.join("/") });
  }
  return { library, items, skipped };
}

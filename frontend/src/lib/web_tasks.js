// The acoustic workbench's task client on the multi-user server. It answers
// the same calls as the desktop's `files` object (FilesClient: `invoke`,
// `task`, `preview`), so that the recordings, settings, jobs and result
// views work unchanged, but every call goes to the server's routes inside
// the signed-in session's workspace: recordings picked in the browser are
// uploaded into the workspace's default project, analyses run as the
// server's acoustic batches, results are read from the file store, and
// "saving" a batch downloads its result files. The feature modules the web
// page carries (EGG, LPC) take one road: their view's op names the module
// (MODULE_JOBS), its inputs are stored files of the workspace named by id
// and digest, its job is admitted by the module's route, and its result
// files are read back checked against the job's manifest and saved as
// downloads under the names its result document gives. Nothing here
// touches the document: fetch and the download come in from outside.

import { ReplyError } from "./bridge.js";
import { HEADER_PROBE_BYTES, WavError, parseWavHeader } from "./wav.js";

// The largest block the file store takes in one upload call.
export const UPLOAD_BLOCK = 262144;
// The one "folder" of the web page: the workspace's default project.
export const WORKSPACE_FOLDER = "workspace";
// Result files of an analysis, in the order a save downloads them, with
// the ending each is saved under.
const RESULT_ENDINGS = [".xlsx", ".zav.sqlite"];
// What a user may upload into the workspace: recordings, their TextGrids,
// and pictures of spectrograms (spectrogram to audio).
const UPLOADED_KINDS = new Set(["audio", "textgrid", "image"]);
// Refused with this text: what only the desktop window can do.
export const DESKTOP_ONLY = "desktop_only";
// A result file read into the page whole, at most this large.
export const MAX_RESULT_BYTES = 64_000_000;

// The feature modules whose jobs the web page runs on the server, by the
// task op their view sends (`egg`, and with it `egg_jobs`, `egg_fonts`):
// the operation the server lists among its capabilities, the route below
// /api/v1/jobs that admits and checks fonts, the result document that
// names the files for saving, and the inputs the envelope names, each as
// [the request's role, the envelope's field, the kind of stored file it
// must be, whether it may be left out].
// A module whose view builds the whole request itself (`m06_create`)
// names no inputs: its view asks for each input's reference first
// (`m06_source` of a stored recording, `m06_parameters` of a text the page
// wrote, uploaded under `parameters`).
export const MODULE_JOBS = {
  egg: { operation: "egg_analysis", route: "egg", document: "egg.zav.json", inputs: [["audio", "id", "audio", false]] },
  lpc: { operation: "lpc_analysis", route: "lpc", document: "lpc.zav.json",
    inputs: [["audio", "id", "audio", false], ["textgrid", "textgrid", "textgrid", true]] },
  m06: { operation: "speech_synthesis", route: "m06", document: "m06.zav.json", parameters: "m06-parameters.csv" },
  m14: { operation: "phonology_induction", route: "m14", document: null, table: true },
  s2w: { operation: "spectrogram_to_audio", route: "spec2wav", document: null },
  m08: { operation: "pitch_manipulation", route: "m08", document: null, calls: ["create", "save", "history", "remove", "rename"] },
  m07: { operation: "phonation_synthesis", route: "m07", document: null, group: true },
};
// Phonation synthesis: the newest jobs listed, a saved group's name.
export const M07_LIST_LIMIT = 100;
export const M07_MAX_GROUP_NAME_CHARS = 120;
const M07_DOCUMENT = "m07.zav.json";
const M07_DOCUMENT_MAX_BYTES = 2_000_000;
// The spectrogram-to-audio refusals the page words through the catalogue's
// texts (as the desktop window words them), by the server's code.
const RECONSTRUCTION_TEXTS = {
  invalid_spectrogram_audio: "invalidAudio", invalid_image_corners: "invalidCorners", spectrogram_budget: "inputBudget",
  input_budget_exceeded: "inputBudget", preview_busy: "previewBusy", preview_timeout: "previewTimeout",
  input_unavailable: "inputUnavailable", m09_parameter_model_invalid: "predictionUnavailable",
  m09_prediction_out_of_range: "predictionOutOfRange",
};
// A scaled copy of a picture: PNG, at most as large as a picture source.
export const MAX_PICTURE_COPY_BYTES = 16_000_000;
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const isPng = (bytes) => PNG_SIGNATURE.every((b, i) => bytes[i] === b);

// The name of a picture's copy scaled to `percent` (a whole number from 1
// to 99): "plot.png" at 84 gives "plot (84%).png"; null for another scale.
export function pictureCopyName(name, percent) {
  if (!Number.isInteger(percent) || percent < 1 || percent > 99) return null;
  const text = String(name || "");
  const dot = text.lastIndexOf(".");
  return `${dot > 0 ? text.slice(0, dot) : text} (${percent}%).png`;
}

// The largest table a view imports (its bytes as Base64 text).
export const MAX_TABLE_BASE64_CHARS = 2_666_668;
// The largest text a view uploads as a job's parameter table.
export const MAX_PARAMETER_TEXT_BYTES = 2_000_000;
// The modules the web page carries beyond the acoustic analysis, by the
// road of MODULE_JOBS their view takes; the others stay with the desktop.
export const WEB_MODULES = { M03: "egg", M04: "lpc", M06: "m06", M07: "m07", M08: "m08", M09: "s2w", M14: "m14" };
const MODULE_OPERATIONS = new Set(Object.values(MODULE_JOBS).map((m) => m.operation));

// The kind of a stored file by its name, as the desktop's listing names it.
export function entryKind(name) {
  const lower = String(name || "").toLowerCase();
  if (lower.endsWith(".wav")) return "audio";
  if (lower.endsWith(".textgrid")) return "textgrid";
  if (lower.endsWith(".xlsx") || lower.endsWith(".zav.sqlite") || lower.endsWith(".zav.sqlite3")) return "parameter";
  if (/\.(png|jpe?g|bmp)$/.test(lower)) return "image";
  return "other";
}

// The listing's entries from the project's stored files: the inputs the
// user uploaded and that are ready (results of jobs are reached through
// their jobs, not listed as files).
export function listingEntries(assets) {
  return (Array.isArray(assets) ? assets : [])
    .filter((a) => a && a.state === "ready" && (a.kind === undefined || a.kind === "input"))
    .map((a) => ({ id: a.id, name: a.name, kind: entryKind(a.name), size: a.size_bytes, sha256: a.sha256 }))
    .filter((e) => e.kind !== "other")
    .sort((a, b) => a.name.localeCompare(b.name, "en"));
}

// What a save of a batch downloads: for every succeeded item, its result
// files named after the recording ("a.wav" gives "a.xlsx" and
// "a.zav.sqlite"). `jobs` maps a job id to its view.
export function savePlan(view, jobs) {
  const names = Array.isArray(view.audio_names) ? view.audio_names : [];
  const files = [];
  for (const item of (view.summary && view.summary.items) || []) {
    if (item.state !== "succeeded" || !item.job_id) continue;
    const job = jobs.get(item.job_id);
    const manifest = job && job.result_manifest;
    const stem = String(names[item.index] ?? `audio-${item.index + 1}`).replace(/\.wav$/i, "");
    for (const ending of RESULT_ENDINGS) {
      const file = manifest && Array.isArray(manifest.files)
        ? manifest.files.find((f) => typeof f.name === "string" && f.name.toLowerCase().endsWith(ending)) : null;
      if (file) files.push({ id: file.id, name: `${stem}${ending}`, size: file.size_bytes });
    }
  }
  return files;
}

// A refusal of the server as the views know refusals of the shell.
export function refusal(status, code) {
  return new ReplyError("refused", { ok: false, error: code, status });
}

function bytesToBase64(bytes) {
  let text = "";
  const step = 0x8000;
  for (let at = 0; at < bytes.length; at += step) text += String.fromCharCode(...bytes.subarray(at, at + step));
  return btoa(text);
}

export class WebTaskClient {
  // fetch: the window's fetch; csrf(): the session's token; project(): a
  // promise of the default project's id; download(blob, name): hands a
  // file to the browser; keep(value): keeps the analysis form with the
  // account; onSessionEnded(): the session is gone (401), with whatever was
  // being done kept by the caller; onUpload(done, count): after each file
  // of a choice is stored.
  constructor({ fetch, csrf, project, download = () => {}, keep = async () => {},
    onSessionEnded = () => {}, onUpload = () => {}, label = "" }) {
    this.fetch = fetch;
    this.csrf = csrf;
    this.project = project;
    this.onUpload = onUpload;
    this.download = download;
    this.keep = keep;
    this.onSessionEnded = onSessionEnded;
    // The workspace's name as the page shows it: a text, or a function that
    // words it in the page's language of the moment.
    this.labelOf = typeof label === "function" ? label : () => label;
    this.web = true;
    this.onActivity = null;
    this.active = 0;
    this.files = new Map(); // asset id -> the File picked in this page, for its header
    this.eggPreviews = new Map(); // interactive EGG preview session -> its stored recording
  }

  queued() { return this.active; }

  async invoke(op, fields = {}) {
    if (op === "choose") return this.choose(fields.files);
    if (op === "page_settings") {
      await this.keep(fields.value);
      return null;
    }
    if (op === "locale") return null; // the account view keeps the language
    throw refusal(0, DESKTOP_ONLY);
  }

  async task(envelope) {
    this.active += 1;
    if (this.onActivity) this.onActivity(this.active);
    try {
      return await this.run(envelope);
    } finally {
      this.active -= 1;
      if (this.onActivity) this.onActivity(this.active);
    }
  }

  async run(envelope) {
    const id = envelope.id;
    switch (envelope.op) {
      case "file_list":
      case "research_scan":
        return this.listing();
      case "file_probe":
        return this.probe(id);
      case "file_textgrid":
        return this.call("GET", `/api/v1/assets/${enc(id)}/textgrid`);
      case "submit":
        return this.submit(envelope);
      case "list":
        return (await this.call("GET", `/api/v1/jobs/batches/list?project_id=${enc(await this.project())}`)).batches;
      case "get":
        return this.call("GET", `/api/v1/jobs/batches/${enc(id)}`);
      case "cancel":
        return this.call("POST", `/api/v1/jobs/batches/${enc(id)}/cancel`);
      case "retry":
        return this.call("POST", `/api/v1/jobs/${enc(id)}/retry`, { idempotency_key: envelope.key });
      case "job":
        return this.call("GET", `/api/v1/jobs/${enc(id)}`);
      case "parent":
        return null; // no earlier result is kept beside a web recording
      case "job_parameters":
        return this.jobTable(envelope.job);
      case "parameters":
        return this.call("GET", `/api/v1/assets/${enc(id)}/parameters`);
      case "research_audio":
        return this.audio(id);
      case "save_plan":
        return this.plan(id);
      case "save":
        return this.save(id);
      case "capabilities":
        return this.call("GET", "/api/v1/capabilities");
      case "cancel_job":
        return this.call("POST", `/api/v1/jobs/${enc(id)}/cancel`);
      case "file_read":
        return this.fileRead(id);
      case "result":
        return this.result(envelope.job, id);
      case "save_job":
        return this.saveJob(id);
      case "egg_preview_open":
        return this.eggPreviewOpen(id);
      case "egg_preview_update":
        return this.eggPreviewUpdate(envelope.session, envelope.config);
      case "egg_preview_close":
        return this.eggPreviewClose(envelope.session);
      case "reconstruction_preview":
        return this.reconstruction("preview", envelope);
      case "reconstruct":
        return this.reconstruction("create", envelope);
      case "picture_copy":
        return this.pictureCopy(envelope);
      default:
        return this.moduleTask(envelope);
    }
  }

  // The module family of an op: its own job, its earlier jobs, its font
  // check.
  async moduleTask(envelope) {
    const op = String(envelope.op || "");
    const [name, tail] = op.includes("_") ? [op.slice(0, op.indexOf("_")), op.slice(op.indexOf("_") + 1)] : [op, ""];
    const road = Object.hasOwn(MODULE_JOBS, name) ? MODULE_JOBS[name] : null;
    if (!road) throw refusal(0, DESKTOP_ONLY);
    if (tail === "" && road.inputs) return this.moduleJob(road, envelope);
    if (tail === "jobs") return this.jobsOf(road.operation);
    if (tail === "fonts" && road.inputs) return this.call("POST", `/api/v1/jobs/${road.route}/fonts`, envelope.font ?? null);
    if (tail === "create" && !road.inputs) return this.moduleCreate(road, envelope.body);
    if (tail === "source") return this.storedReference(envelope.id, "audio", envelope.sha256);
    if (tail === "parameters" && road.parameters) return this.storedText(road.parameters, envelope.text);
    if (tail === "import" && road.table) return this.storedTable(envelope.base64, envelope.name);
    if (tail === "save" && road.table) return this.saveJob(envelope.job);
    if (tail === "save" && road.group) return this.saveGroup(envelope.job, envelope.name);
    if (tail === "list" && road.group) return (await this.jobsOf(road.operation)).slice(0, M07_LIST_LIMIT);
    if (tail === "f0" && road.group) return this.phonationF0(envelope.job);
    if (tail === "call" && road.calls) return this.managedCall(road, envelope.action, envelope.body);
    if (tail === "export" && road.calls) return this.exportResult(road, envelope.job, envelope.id);
    throw refusal(0, DESKTOP_ONLY);
  }

  // The interactive EGG preview of a stored recording: a session of the
  // server's preview host, updated and closed through the recording's
  // routes.
  async eggPreviewOpen(id) {
    const entry = (await this.listing()).find((e) => e.id === id);
    if (!entry) throw refusal(404, "asset_not_found");
    if (entry.kind !== "audio") throw refusal(422, "input_kind_mismatch");
    const session = await this.call("POST", `/api/v1/assets/${enc(id)}/egg-preview`);
    this.eggPreviews.set(session.session_id, id);
    return session;
  }

  eggPreviewUpdate(session, config) {
    const asset = this.eggPreviews.get(session);
    if (!asset) return Promise.reject(refusal(410, "egg_preview_expired"));
    return this.call("POST", `/api/v1/assets/${enc(asset)}/egg-preview/${enc(session)}`, config ?? {});
  }

  async eggPreviewClose(session) {
    const asset = this.eggPreviews.get(session);
    this.eggPreviews.delete(session);
    if (!asset) return { closed: true };
    return this.call("DELETE", `/api/v1/assets/${enc(asset)}/egg-preview/${enc(session)}`);
  }

  // Spectrogram to audio: the preview of a stored picture (or, drawing on a
  // recording, of a stored WAV) or its reconstruction job. The server's
  // refusals come back with the catalogue's words.
  async reconstruction(route, envelope) {
    const config = envelope.config && typeof envelope.config === "object" ? envelope.config : {};
    const image = await this.storedReference(envelope.id, config.mode === "audio_draw" ? "audio" : "image");
    const body = { project_id: await this.project(), idempotency_key: envelope.key || `s2w-${uploadKey()}`, image, config };
    try {
      return await this.call("POST", `/api/v1/jobs/spec2wav/${route}`, body);
    } catch (error) {
      const code = error && error.reply ? error.reply.error : null;
      const text = Object.hasOwn(RECONSTRUCTION_TEXTS, code) ? RECONSTRUCTION_TEXTS[code]
        : error && error.reply && error.reply.status === 422 ? "invalidInput" : null;
      if (!text) throw error;
      throw new ReplyError("refused", { ok: false, error: code, status: error.reply.status,
        display: { key: `native.errors.reconstruction.${text}`, values: {} } });
    }
  }

  // A picture the page scaled down from a stored one (spectrogram to
  // audio, above the service's pixel bound): stored in the workspace beside
  // it as a picture of its own, named after it and the scale.
  async pictureCopy(envelope) {
    const entry = (await this.listing()).find((e) => e.id === envelope.id);
    if (!entry) throw refusal(404, "asset_not_found");
    const name = pictureCopyName(entry.name, envelope.percent);
    const bytes = typeof envelope.base64 === "string" ? Uint8Array.from(atob(envelope.base64), (c) => c.charCodeAt(0)) : null;
    if (entry.kind !== "image" || !name || !bytes || !isPng(bytes) || bytes.length > MAX_PICTURE_COPY_BYTES) {
      throw refusal(422, "invalid_request");
    }
    const stored = await this.store(name, new Blob([bytes], { type: "image/png" }));
    return { id: stored.id, name, kind: "image", size: bytes.length };
  }

  // The F0 continuum of a generated phonation continuum, drawn by the
  // server from the job's metadata document.
  async phonationF0(jobId) {
    const job = await this.finishedJob(jobId);
    if (job.operation !== MODULE_JOBS.m07.operation) throw refusal(409, "result_not_ready");
    const document = job.result_manifest.files.find((f) => f && f.name === M07_DOCUMENT);
    if (!document) throw refusal(422, "m07_display_snapshot");
    if (document.size_bytes > M07_DOCUMENT_MAX_BYTES) throw refusal(422, "unsupported_phonation_document");
    return this.call("GET", `/api/v1/assets/${enc(document.id)}/phonation-f0`);
  }

  // A continuum's files downloaded as one group: each under the group's
  // name ("continuum_step01.wav"). The name is refused as the desktop
  // refuses a folder name it cannot make.
  async saveGroup(jobId, name) {
    const group = typeof name === "string" ? name : "";
    if (group === "" || [...group].length > M07_MAX_GROUP_NAME_CHARS || /[ .]$/.test(group) || /["/\\:<>|?*\u0000-\u001f]/.test(group)) {
      throw refusal(422, "m07_group_name_invalid");
    }
    const job = await this.finishedJob(jobId);
    if (job.operation !== MODULE_JOBS.m07.operation) throw refusal(409, "result_not_ready");
    const files = exportPlan(job.result_manifest.files);
    for (const file of files) {
      const { bytes } = await this.verifiedFile(job, file.id);
      this.download(new Blob([bytes]), `${group}_${file.name}`);
    }
    return { saved: files.map((f) => `${group}_${f.name}`), count: files.length, batch_id: jobId };
  }

  // The managed results of pitch manipulation: the workspace's list, or one
  // of the module's calls with the view's body for the workspace's project.
  async managedCall(road, action, body) {
    if (action === "list") return this.call("GET", `/api/v1/jobs/${road.route}/list/${enc(await this.project())}`);
    if (!road.calls.includes(action)) throw refusal(0, DESKTOP_ONLY);
    if (!body || typeof body !== "object" || Array.isArray(body)) throw refusal(422, "invalid_request");
    return this.call("POST", `/api/v1/jobs/${road.route}/${action}`, { ...body, project_id: await this.project() });
  }

  // One WAV result of a finished job, downloaded under its current name
  // (the name it was renamed to, else its own); a removed one is refused.
  async exportResult(road, jobId, fileId) {
    const job = await this.finishedJob(jobId);
    if (job.operation !== road.operation) throw refusal(409, "result_not_ready");
    const manifest = job.result_manifest;
    const file = manifest.files.find((f) => f && f.id === fileId && /\.wav$/i.test(f.name || ""));
    const deleted = Array.isArray(manifest.deleted) ? manifest.deleted : [];
    if (!file || deleted.includes(fileId)) throw refusal(410, "result_unavailable");
    const alias = manifest.aliases && typeof manifest.aliases === "object" ? manifest.aliases[fileId] : null;
    const [named] = exportPlan([file], typeof alias === "string" ? { [file.name]: alias } : {});
    const { bytes } = await this.verifiedFile(job, fileId);
    this.download(new Blob([bytes], { type: "audio/wav" }), named.name);
    return { name: named.name, id: fileId, directory: this.labelOf() };
  }

  // A request the view built whole, sent for the workspace's project.
  async moduleCreate(road, body) {
    if (!body || typeof body !== "object" || Array.isArray(body)) throw refusal(422, "invalid_request");
    return this.call("POST", `/api/v1/jobs/${road.route}/create`, { ...body, project_id: await this.project() });
  }

  // The reference of a stored input of the workspace ({asset_id, sha256}),
  // refused when it is gone, of another kind, or not the bytes the view
  // read (`sha256`, when it names one).
  async storedReference(id, kind, sha256) {
    const entry = (await this.listing()).find((e) => e.id === id);
    if (!entry) throw refusal(404, "asset_not_found");
    if (entry.kind !== kind) throw refusal(422, "input_kind_mismatch");
    if (typeof sha256 === "string" && sha256 !== "" && entry.sha256 && sha256.toLowerCase() !== entry.sha256) {
      throw refusal(409, "input_unavailable");
    }
    return { asset_id: entry.id, sha256: entry.sha256 };
  }

  // A text the view wrote, stored in the workspace as a job's input.
  async storedText(name, text) {
    const bytes = new TextEncoder().encode(typeof text === "string" ? text : "");
    if (bytes.length === 0 || bytes.length > MAX_PARAMETER_TEXT_BYTES) throw refusal(422, "parameter_text_size");
    const stored = await this.store(name, new Blob([bytes]));
    return { asset_id: stored.id, sha256: stored.sha256 };
  }

  // A table the view read from the user's disk (Base64), stored in the
  // workspace as a job's input under its own name.
  async storedTable(base64, name) {
    if (typeof base64 !== "string" || base64.length > MAX_TABLE_BASE64_CHARS) throw refusal(413, "m14_file_too_large");
    if (typeof name !== "string" || name === "" || /[\\/\u0000-\u001f]/.test(name)) throw refusal(422, "invalid_request");
    let text;
    try {
      text = atob(base64);
    } catch {
      throw refusal(422, "invalid_request");
    }
    const bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
    const stored = await this.store(name, new Blob([bytes]));
    return { asset_id: stored.id, sha256: stored.sha256, name };
  }

  // One file uploaded into the workspace's project in blocks: the stored
  // asset's view.
  async store(name, blob) {
    const created = await this.call("POST", "/api/v1/uploads", {
      project_id: await this.project(), name, expected_bytes: blob.size, idempotency_key: uploadKey(),
    });
    for (let offset = 0; offset < blob.size; offset += UPLOAD_BLOCK) {
      await this.call("PUT", `/api/v1/uploads/${enc(created.id)}/blocks?offset=${offset}`,
        blob.slice(offset, Math.min(blob.size, offset + UPLOAD_BLOCK)));
    }
    const finalized = await this.call("POST", `/api/v1/uploads/${enc(created.id)}/finalize`, {});
    return { ...(finalized || {}), id: created.id };
  }

  // One job of a module over stored files of the workspace: each input
  // named by id and digest, checked against the listing before sending.
  async moduleJob(road, envelope) {
    const project = await this.project();
    const listed = new Map((await this.listing()).map((e) => [e.id, e]));
    const body = { project_id: project, idempotency_key: envelope.key };
    for (const [role, field, kind, optional] of road.inputs) {
      const id = envelope[field];
      if ((id === undefined || id === null) && optional) {
        body[role] = null;
        continue;
      }
      const entry = listed.get(id);
      if (!entry) throw refusal(404, "asset_not_found");
      if (entry.kind !== kind) throw refusal(422, "input_kind_mismatch");
      body[role] = { asset_id: entry.id, sha256: entry.sha256 };
    }
    body.config = envelope.config ?? {};
    return this.call("POST", `/api/v1/jobs/${road.route}/create`, body);
  }

  // The workspace's jobs of one operation, as the server lists them.
  async jobsOf(operation) {
    const reply = await this.call("GET", `/api/v1/jobs?project_id=${enc(await this.project())}`);
    return ((reply && reply.jobs) || []).filter((job) => job && job.operation === operation);
  }

  // A stored input whole, with the digest the listing holds.
  async fileRead(id) {
    const bytes = await this.bytes(id);
    const entry = (await this.listing()).find((e) => e.id === id);
    return { base64: bytesToBase64(bytes), sha256: entry ? entry.sha256 : null };
  }

  async bytes(id) {
    const reply = await this.call("GET", `/api/v1/assets/${enc(id)}/content`, undefined, { raw: true, headers: { Accept: "*/*" } });
    return new Uint8Array(await reply.arrayBuffer());
  }

  // A finished job of a module and one of its result files, read whole and
  // checked against the manifest's size and digest.
  async verifiedFile(job, fileId) {
    const files = job && job.result_manifest && Array.isArray(job.result_manifest.files) ? job.result_manifest.files : [];
    const file = files.find((f) => f && f.id === fileId);
    if (!file || !(file.size_bytes <= MAX_RESULT_BYTES)) throw refusal(422, "result_file_invalid");
    const bytes = await this.bytes(fileId);
    if (bytes.length !== file.size_bytes) throw refusal(422, "result_verify_failed");
    const digest = await sha256Hex(bytes);
    if (digest !== null && file.sha256 && digest !== file.sha256) throw refusal(422, "result_verify_failed");
    return { bytes, sha256: digest ?? file.sha256 ?? null };
  }

  async finishedJob(jobId) {
    const job = await this.call("GET", `/api/v1/jobs/${enc(jobId)}`);
    if (!job || job.state !== "succeeded" || !MODULE_OPERATIONS.has(job.operation)) throw refusal(409, "result_not_ready");
    return job;
  }

  async result(jobId, fileId) {
    const { bytes, sha256 } = await this.verifiedFile(await this.finishedJob(jobId), fileId);
    return { base64: bytesToBase64(bytes), sha256 };
  }

  // Downloads every result file of a module's job under the name its
  // result document gives it ("export_names"), else its own.
  async saveJob(jobId) {
    const job = await this.finishedJob(jobId);
    const road = Object.values(MODULE_JOBS).find((m) => m.operation === job.operation);
    const files = job.result_manifest.files;
    const documentFile = road.document ? files.find((f) => f.name === road.document) : null;
    let names = {};
    if (documentFile) {
      const { bytes } = await this.verifiedFile(job, documentFile.id);
      const parsed = JSON.parse(new TextDecoder().decode(bytes));
      if (parsed && parsed.export_names && typeof parsed.export_names === "object") names = parsed.export_names;
    }
    const plan = exportPlan(files, names);
    for (const file of plan) {
      const { bytes } = await this.verifiedFile(job, file.id);
      this.download(new Blob([bytes]), file.name);
    }
    return { saved: plan.map((f) => f.name), count: plan.length, batch_id: jobId };
  }

  // One spectrogram window {id, start, end, width, channel} of a stored
  // recording.
  preview(request) {
    const query = new URLSearchParams({ channel: String(request.channel ?? 0), start: String(request.start),
      end: String(request.end), width: String(request.width) });
    return this.call("GET", `/api/v1/assets/${enc(request.id)}/spectrogram?${query}`);
  }

  // The answer of one route; a refusal as a ReplyError of its `detail`.
  async call(method, path, body, { raw = false, headers = {} } = {}) {
    const sent = { Accept: "application/json", ...headers };
    let payload;
    if (body instanceof Blob || body instanceof Uint8Array) {
      sent["Content-Type"] = "application/octet-stream";
      payload = body;
    } else if (body !== undefined) {
      sent["Content-Type"] = "application/json";
      payload = JSON.stringify(body);
    }
    if (method !== "GET") sent["X-CSRF-Token"] = this.csrf() || "";
    let reply;
    try {
      reply = await this.fetch(path, { method, headers: sent, credentials: "same-origin", body: payload });
    } catch (error) {
      throw new ReplyError("transport", null, String(error && error.message ? error.message : error));
    }
    if (reply.ok && raw) return reply;
    const text = await reply.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch { data = null; }
    }
    if (!reply.ok) {
      const code = data && typeof data.detail === "string" && data.detail ? data.detail : `http_${reply.status}`;
      if (reply.status === 401) this.onSessionEnded();
      throw refusal(reply.status, code);
    }
    return data;
  }

  // The recordings (and their TextGrids) the user picked are uploaded into
  // the workspace's project in blocks; other files are left out. The grant
  // names the workspace.
  async choose(files) {
    const picked = Array.from(files || []).filter((f) => UPLOADED_KINDS.has(entryKind(f.name)));
    if (!picked.length) return null;
    for (const file of picked) {
      const created = await this.store(file.name, file);
      this.files.set(created.id, file);
      this.onUpload(picked.indexOf(file) + 1, picked.length);
    }
    return workspaceFolder(this.labelOf);
  }

  async listing() {
    const project = await this.project();
    const reply = await this.call("GET", `/api/v1/assets?project_id=${enc(project)}&order=created`);
    return listingEntries(reply && reply.assets);
  }

  // A recording's header facts, read from the picked file or from the
  // first bytes of the stored one.
  async probe(id) {
    let head, size;
    const file = this.files.get(id);
    if (file) {
      head = new Uint8Array(await file.slice(0, HEADER_PROBE_BYTES).arrayBuffer());
      size = file.size;
    } else {
      const reply = await this.call("GET", `/api/v1/assets/${enc(id)}/content`, undefined,
        { raw: true, headers: { Range: `bytes=0-${HEADER_PROBE_BYTES - 1}`, Accept: "*/*" } });
      head = new Uint8Array(await reply.arrayBuffer());
      const range = reply.headers.get("Content-Range");
      const total = range ? Number(range.split("/").pop()) : NaN;
      size = Number.isFinite(total) ? total : head.length;
    }
    try {
      const info = parseWavHeader(head, size);
      return { sample_rate: info.sampleRate, channels: info.channels, frames: info.frames, duration: info.duration };
    } catch (error) {
      if (error instanceof WavError) return { problem: { code: error.code, text: error.code } };
      throw error;
    }
  }

  // One analysis batch of stored recordings: the page names them by their
  // asset ids, the server by id and digest.
  async submit(envelope) {
    const project = await this.project();
    const listed = new Map((await this.listing()).map((e) => [e.id, e]));
    const reference = (id) => {
      const entry = listed.get(id);
      if (!entry) throw refusal(404, "asset_not_found");
      return { asset_id: entry.id, sha256: entry.sha256 };
    };
    const inputs = (envelope.inputs || []).map((item) => {
      const out = { audio: reference(item.audio) };
      if (item.textgrid) out.textgrid = reference(item.textgrid);
      return out;
    });
    const body = { project_id: project, operation: envelope.operation, inputs, config: envelope.config ?? {},
      idempotency_key: envelope.idempotency_key };
    if (envelope.layer) body.layer = envelope.layer;
    return this.call("POST", "/api/v1/jobs/batches/create", body);
  }

  // The parameter table of a finished analysis: its database file.
  async jobTable(jobId) {
    const job = await this.call("GET", `/api/v1/jobs/${enc(jobId)}`);
    const files = job && job.result_manifest && Array.isArray(job.result_manifest.files) ? job.result_manifest.files : [];
    const table = files.find((f) => /\.zav\.sqlite3?$/i.test(f.name || "")) || files.find((f) => /\.xlsx$/i.test(f.name || ""));
    if (!job || job.state !== "succeeded" || !table) throw refusal(409, "result_not_ready");
    return this.call("GET", `/api/v1/assets/${enc(table.id)}/parameters`);
  }

  // A stored recording whole, as the shell's listening copy answers it.
  async audio(id) {
    const reply = await this.call("GET", `/api/v1/assets/${enc(id)}/content`, undefined, { raw: true, headers: { Accept: "*/*" } });
    const bytes = new Uint8Array(await reply.arrayBuffer());
    const info = parseWavHeader(bytes.subarray(0, HEADER_PROBE_BYTES), bytes.length);
    return { base64: bytesToBase64(bytes), sha256: null, previewNote: "", sourceDuration: info.duration };
  }

  async resultFiles(batchId) {
    const view = await this.call("GET", `/api/v1/jobs/batches/${enc(batchId)}`);
    const jobs = new Map();
    for (const item of view.summary.items) {
      if (item.state === "succeeded" && item.job_id) jobs.set(item.job_id, await this.call("GET", `/api/v1/jobs/${enc(item.job_id)}`));
    }
    return savePlan(view, jobs);
  }

  async plan(batchId) {
    const files = await this.resultFiles(batchId);
    return { planned: files.map((f) => f.name), existing: [], folders: [] };
  }

  // Downloads every result file of the batch under the recording's name.
  async save(batchId) {
    const files = await this.resultFiles(batchId);
    for (const file of files) {
      const reply = await this.call("GET", `/api/v1/assets/${enc(file.id)}/content`, undefined, { raw: true, headers: { Accept: "*/*" } });
      this.download(await reply.blob(), file.name);
    }
    return { count: files.length };
  }
}

// The names a module's result files are saved under: the document's
// export name where it gives a plain one, else the file's own name.
export function exportPlan(files, exportNames = {}) {
  return (Array.isArray(files) ? files : []).filter((f) => f && typeof f.id === "string" && typeof f.name === "string")
    .map((f) => {
      const named = Object.hasOwn(exportNames, f.name) ? exportNames[f.name] : null;
      const plain = typeof named === "string" && named !== "" && !/[\\/\u0000-\u001f]/.test(named);
      return { id: f.id, name: plain ? named : f.name, size: f.size_bytes };
    });
}

// SHA-256 of bytes as hexadecimal, or null where the browser offers no
// digest (a page not served over HTTPS).
async function sha256Hex(bytes) {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  if (!subtle) return null;
  const digest = new Uint8Array(await subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The page's one folder on the server, named in the page's language of the
// moment.
export function workspaceFolder(labelOf) {
  return { id: WORKSPACE_FOLDER, get label() { return labelOf(); } };
}

function enc(value) {
  return encodeURIComponent(String(value ?? ""));
}

function uploadKey() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return `web-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

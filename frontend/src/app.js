// The acoustic workbench page: choose a folder of recordings, analyse them,
// follow the jobs, look at the results and save them beside the recordings.
// Everything native goes through the desktop's `files` channel object.

import { CATALOGUE_DATA } from "./catalogue-data.js";
import { Catalogue } from "./lib/catalogue.js";
import { FilesClient, PRIORITY, ReplyError, SerialLane, connectChannel } from "./lib/bridge.js";
import { describeFailure } from "./lib/errors.js";
import { batchProgress, newKey, PollPacer } from "./lib/jobs.js";
import { hasPageText, jobErrorKey, pageText, PAGE_LOCALES } from "./lib/messages.js";
import { organizeListing, savedResultsOf } from "./lib/pairing.js";
import { F0_SOURCES, FORMANT_KEYS, labelOf, PARAMETER_GROUPS, PARAMETER_KEYS } from "./lib/parameters.js";
import { COLORS, drawChart, panRange, zoomRange } from "./lib/plot.js";
import { MemorySource, parseParameterTable, parseResultDocument, WindowSource } from "./lib/result.js";
import { choosePath, chunks } from "./lib/routing.js";
import { configSnapshot, defaultSettings, parseField, SETTING_FIELDS, validateSelection, validateSettings } from "./lib/settings.js";
import { decodePreview, greyRgba, placement, PreviewScheduler, problemMessage, sourceProblem, spectrogramWindow,
  TOP_HZ, topFrequency } from "./lib/spectrogram.js";
import { base64ToBytes, WavError } from "./lib/wav.js";

const ROW_HEIGHT = 28;
const MAX_BATCH_INPUTS = 1000;
const ZOOM_STEP = 0.5;
// The spectrogram panel's share of the chart's height against a track panel's.
const SPECTROGRAM_WEIGHT = 1.6;
const RESULT_DOCUMENT = "result.zav.json";
const INTERACTIVE_MARK = "zav-interactive";
const catalogue = new Catalogue(CATALOGUE_DATA);

const state = {
  locale: "zh-CN",
  client: null,
  view: "files",
  folder: null, // {id, label}
  listing: null, // {audio, textgrids, parameters, entries}
  info: new Map(), // file id -> {status: "pending"|"ok"|"error", info, error}
  tiersOf: new Map(), // TextGrid file id -> tiers [{name, intervals}]
  selected: new Set(),
  filter: "",
  form: Object.fromEntries(Object.entries(defaultSettings()).map(([k, v]) => [k, v])),
  keys: new Set(PARAMETER_KEYS),
  tier: "",
  problems: [],
  batches: [], // {id, view, kind, layer, saved, message}
  pendingSegments: [], // {layer, audioIds, waitFor: Set of batch ids}
  result: null,
};

const $ = (id) => document.getElementById(id);
const t = (key, values) => pageText(key, values, state.locale);

function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}

// ---------------------------------------------------------------- banner

function showError(error, context) {
  showBanner(describeFailure(error, catalogue, state.locale, context), "error");
}

function showBanner(text, kind = "error") {
  const banner = $("banner");
  $("banner-text").textContent = text;
  banner.className = kind === "info" ? "banner info" : "banner";
  banner.hidden = false;
}

function clearBanner() {
  $("banner").hidden = true;
}

// ---------------------------------------------------------------- shell

function renderShell() {
  document.documentElement.lang = state.locale;
  $("title").textContent = t("app.title");
  $("lang-label").textContent = t("lang.label");
  $("lang").value = state.locale;
  $("banner-close").textContent = t("status.dismiss");
  const nav = $("nav");
  nav.replaceChildren(...["files", "settings", "jobs", "result"].map((v) =>
    h("button", { type: "button", role: "tab", "aria-selected": String(state.view === v), "data-view": v,
      onclick: () => switchView(v) }, t(`nav.${v}`))));
  for (const section of document.querySelectorAll(".view")) section.hidden = section.dataset.view !== state.view;
}

function switchView(view) {
  state.view = view;
  renderShell();
  renderView();
}

function renderView() {
  if (state.view === "files") renderFiles();
  else if (state.view === "settings") renderSettings();
  else if (state.view === "jobs") renderJobs();
  else renderResult();
}

function renderAll() {
  renderShell();
  renderView();
}

function updateActivity(count) {
  $("activity").textContent = count > 0 ? t("status.busyTasks", { count }) : "";
}

// ---------------------------------------------------------------- files

async function chooseFolder() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    state.folder = grant;
    state.selected.clear();
    await refreshListing();
  } catch (e) {
    showError(e, { op: "choose" });
  }
}

async function refreshListing() {
  if (!state.folder) return;
  try {
    const entries = await state.client.task({ op: "file_list", id: state.folder.id });
    const organized = organizeListing(entries);
    state.listing = { ...organized, entries };
    const live = new Set(entries.map((e) => e.id));
    for (const id of [...state.selected]) if (!live.has(id)) state.selected.delete(id);
    clearBanner();
  } catch (e) {
    state.listing = null;
    showError(e, { op: "file_list" });
  }
  if (state.view === "files") renderFiles();
}

function visibleAudio() {
  if (!state.listing) return [];
  const f = state.filter.trim().toLocaleLowerCase();
  return f ? state.listing.audio.filter((e) => e.name.toLocaleLowerCase().includes(f)) : state.listing.audio;
}

function renderFiles() {
  const root = $("view-files");
  const bar = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "choose-folder", onclick: chooseFolder, disabled: !state.client }, t("files.choose")),
    h("button", { class: "secondary", type: "button", onclick: refreshListing, disabled: !state.folder }, t("files.refresh")),
    state.folder ? h("b", { text: state.folder.label }) : h("span", { class: "muted", text: t("files.none") }));
  if (!state.listing) {
    root.replaceChildren(bar);
    return;
  }
  const { audio, textgrids, parameters } = state.listing;
  const filter = h("input", { type: "search", placeholder: t("files.filter"), value: state.filter,
    oninput: (ev) => { state.filter = ev.target.value; renderFileRows(); } });
  const summary = h("div", { class: "toolbar" },
    h("span", { class: "muted", text: t("files.count", { audio: audio.length, textgrid: textgrids.length, parameter: parameters.length }) }),
    filter,
    h("button", { class: "secondary", type: "button", onclick: () => { for (const e of visibleAudio()) state.selected.add(e.id); renderFileRows(); } }, t("files.selectAll")),
    h("button", { class: "secondary", type: "button", onclick: () => { state.selected.clear(); renderFileRows(); } }, t("files.selectNone")),
    h("span", { id: "selected-count", class: "muted", text: t("files.selected", { count: state.selected.size }) }));
  const list = h("div", { class: "filelist", id: "filelist", onscroll: () => renderFileRows() },
    h("div", { class: "filerow head" }, h("span"), h("span", { text: t("files.name") }), h("span", { text: t("files.duration") }),
      h("span", { text: t("files.rate") }), h("span", { text: t("files.channels") }), h("span", { text: t("files.size") }),
      h("span", { text: t("files.kind") }), h("span", { text: t("files.textgrid") }), h("span")),
    h("div", { class: "rows", id: "filerows" }));
  root.replaceChildren(bar, summary, list);
  if (audio.length === 0 && parameters.length === 0) root.append(h("p", { class: "muted", text: t("files.empty") }));
  renderFileRows();
}

// Virtual list: only the rows in view exist in the document, so a folder
// of 10,000 recordings scrolls as lightly as one of ten.
function renderFileRows() {
  const list = $("filelist");
  const holder = $("filerows");
  if (!list || !holder || !state.listing) return;
  const audio = visibleAudio();
  const all = [...audio, ...(state.filter ? [] : state.listing.parameters)];
  holder.style.height = `${all.length * ROW_HEIGHT}px`;
  const first = Math.max(0, Math.floor(list.scrollTop / ROW_HEIGHT) - 5);
  const last = Math.min(all.length, first + Math.ceil((list.clientHeight || 600) / ROW_HEIGHT) + 10);
  const rows = [];
  for (let i = first; i < last; i++) rows.push(fileRow(all[i], i));
  holder.replaceChildren(...rows);
  const count = $("selected-count");
  if (count) count.textContent = t("files.selected", { count: state.selected.size });
  wantProbes(all.slice(first, last).filter((e) => e.kind === "audio"));
}

function fileRow(entry, index) {
  const style = `top:${index * ROW_HEIGHT}px`;
  if (entry.kind === "parameter") {
    return h("div", { class: "filerow", style, "data-id": entry.id },
      h("span"), h("span", { title: entry.name, text: entry.name }), h("span"), h("span"), h("span"),
      h("span", { text: formatSize(entry.size) }), h("span", { text: t("files.kindParameter") }), h("span"),
      h("button", { class: "secondary", type: "button", onclick: () => openParameterFile(entry) }, t("files.open")));
  }
  const probe = state.info.get(entry.id);
  let duration = "", rate = "", channels = "";
  let note = null;
  if (probe && probe.status === "ok") {
    duration = formatDuration(probe.info.duration);
    rate = probe.info.sampleRate ? `${probe.info.sampleRate} Hz` : "";
    channels = String(probe.info.channels);
  } else if (probe && probe.status === "error") {
    const text = probe.problem ? listingProblemText(probe.problem) : describeFailure(probe.cause, catalogue, state.locale, { op: "file_read" });
    note = h("span", { class: "bad note", title: text, text });
  } else if (probe && probe.status === "pending") {
    duration = t("files.probing");
  }
  const checkbox = h("input", { type: "checkbox", checked: state.selected.has(entry.id), "aria-label": entry.name,
    onchange: (ev) => { if (ev.target.checked) state.selected.add(entry.id); else state.selected.delete(entry.id); $("selected-count").textContent = t("files.selected", { count: state.selected.size }); } });
  return h("div", { class: "filerow", style, "data-id": entry.id },
    checkbox, h("span", { title: entry.name, text: entry.name }),
    ...(note ? [note] : [h("span", { text: duration }), h("span", { text: rate }), h("span", { text: channels })]),
    h("span", { text: formatSize(entry.size) }), h("span", { text: "WAV" }),
    h("span", { text: entry.textgrid ? entry.textgrid.name : "" }), h("span"));
}

function listingProblemText(problem) {
  const key = `files.problem.${problem.code}`;
  return hasPageText(key) ? t(key) : problem.text;
}

function formatSize(bytes) {
  if (!(bytes >= 0)) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function formatDuration(seconds) {
  if (!Number.isFinite(seconds)) return "";
  if (seconds < 60) return `${seconds.toFixed(2)} s`;
  const m = Math.floor(seconds / 60);
  return `${m}:${(seconds - m * 60).toFixed(1).padStart(4, "0")}`;
}

// ---------------------------------------------------------------- probing

let probeWanted = [];
let probing = false;

function wantProbes(entries) {
  probeWanted = entries.filter((e) => !state.info.has(e.id));
  if (!probing) void probeLoop();
}

async function probeLoop() {
  probing = true;
  try {
    while (probeWanted.length) {
      const entry = probeWanted.shift();
      if (state.info.has(entry.id)) continue;
      await probe(entry, PRIORITY.background);
      if (state.view === "files") renderFileRows();
    }
  } finally {
    probing = false;
  }
}

// Reads a recording's header facts: the shell reads its chunk headers alone
// and names the problem of a file an analysis would refuse.
async function probe(entry, priority) {
  const known = state.info.get(entry.id);
  if (known && known.status !== "pending") return known;
  state.info.set(entry.id, { status: "pending" });
  let record;
  try {
    const value = await state.client.task({ op: "file_probe", id: entry.id }, { priority });
    if (value.problem) {
      record = { status: "error", error: value.problem.text, cause: new WavError(value.problem.code), problem: value.problem };
    } else {
      record = { status: "ok", info: { sampleRate: value.sample_rate, channels: value.channels, frames: value.frames, duration: value.duration } };
    }
  } catch (e) {
    record = { status: "error", error: describeFailure(e, catalogue, state.locale, { op: "file_read" }), cause: e };
  }
  state.info.set(entry.id, record);
  return record;
}

async function tiersOf(textgrid, priority = PRIORITY.user) {
  if (!textgrid) return null;
  if (state.tiersOf.has(textgrid.id)) return state.tiersOf.get(textgrid.id);
  const value = await state.client.task({ op: "file_textgrid", id: textgrid.id }, { priority });
  state.tiersOf.set(textgrid.id, value.tiers);
  return value.tiers;
}

// ---------------------------------------------------------------- settings

function readSettings() {
  const settings = {};
  const problems = [];
  for (const field of SETTING_FIELDS) {
    const parsed = parseField(field.name, state.form[field.name]);
    if (parsed.error) problems.push({ field: field.name, code: parsed.error });
    else settings[field.name] = parsed.value;
  }
  if (problems.length === 0) problems.push(...validateSettings(settings));
  problems.push(...validateSelection([...state.keys]));
  return { settings, problems };
}

function problemText(p) {
  const field = p.field ? t(`field.${p.field}`) : "";
  if (p.code === "range") return t(p.minExclusive ? "check.range_open" : "check.range", { field, min: p.min, max: p.max });
  const key = `check.${p.code}`;
  return hasPageText(key) ? t(key, { field, key: p.key ? labelOf(p.key) : "" }) : `${field}: ${p.code}`;
}

function renderSettings() {
  const root = $("view-settings");
  const invalid = new Set(state.problems.map((p) => p.field).filter(Boolean));
  const input = (name) => {
    const field = SETTING_FIELDS.find((f) => f.name === name);
    if (field.kind === "bool") {
      return h("label", { class: "check" }, h("input", { type: "checkbox", name, checked: state.form[name] === true,
        onchange: (ev) => { state.form[name] = ev.target.checked; } }), t(`field.${name}`));
    }
    return h("label", {}, t(`field.${name}`), h("input", { type: "text", inputmode: "decimal", name, value: String(state.form[name]),
      class: invalid.has(name) ? "invalid" : null,
      oninput: (ev) => { state.form[name] = ev.target.value; } }));
  };
  const f0 = h("fieldset", {}, h("legend", { text: t("settings.f0") }),
    h("div", { class: "settings-grid" }, input("min_f0"), input("max_f0")));
  const groups = PARAMETER_GROUPS.map((group) => {
    const all = group.keys.every((k) => state.keys.has(k));
    const some = group.keys.some((k) => state.keys.has(k));
    const box = h("input", { type: "checkbox", checked: all, "data-group": group.id,
      onclick: (ev) => ev.stopPropagation(),
      onchange: (ev) => { for (const k of group.keys) { if (ev.target.checked) state.keys.add(k); else state.keys.delete(k); } renderSettings(); } });
    box.indeterminate = some && !all;
    return h("details", { class: "group" },
      h("summary", {}, box, t(`group.${group.id}`), h("span", { class: "muted", text: `(${group.keys.filter((k) => state.keys.has(k)).length}/${group.keys.length})` })),
      h("div", { class: "keys" }, group.entries.map(([key, label]) => h("label", {},
        h("input", { type: "checkbox", checked: state.keys.has(key), "data-key": key,
          onchange: (ev) => { if (ev.target.checked) state.keys.add(key); else state.keys.delete(key); renderSettings(); } }), ` ${label}`))));
  });
  const measures = h("fieldset", {}, h("legend", { text: `${t("settings.measures")} — ${t("settings.selectedCount", { count: state.keys.size })}` }), groups);
  const advanced = h("fieldset", {}, h("legend", { text: t("settings.advanced") }),
    h("div", { class: "settings-grid" }, SETTING_FIELDS.filter((f) => f.name !== "min_f0" && f.name !== "max_f0").map((f) => input(f.name))));
  const tierNames = collectTierNames();
  const tier = h("fieldset", {}, h("legend", { text: t("settings.tier") }),
    h("select", { id: "tier", onchange: (ev) => { state.tier = ev.target.value; } },
      h("option", { value: "", text: t("settings.noTier") }),
      tierNames.map((name) => h("option", { value: name, selected: name === state.tier, text: name }))),
    h("p", { class: "muted", text: t("settings.tierHint") }));
  const problems = state.problems.length
    ? h("ul", { class: "problems", id: "problems" }, state.problems.map((p) => h("li", { text: problemText(p) })))
    : null;
  const submit = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "submit", onclick: submitSelected, disabled: !state.client }, t("settings.submit")),
    h("span", { class: "muted", text: state.selected.size ? t("files.selected", { count: state.selected.size }) : t("settings.noSelection") }));
  root.replaceChildren(f0, measures, tier, advanced, problems || "", submit);
  void loadSelectedTiers();
}

function collectTierNames() {
  const names = new Set();
  for (const entry of selectedAudio()) {
    const tiers = entry.textgrid && state.tiersOf.get(entry.textgrid.id);
    if (tiers) for (const tier of tiers) names.add(tier.name);
  }
  return [...names].sort();
}

let loadingTiers = false;
async function loadSelectedTiers() {
  if (loadingTiers || !state.client) return;
  const missing = selectedAudio().filter((e) => e.textgrid && !state.tiersOf.has(e.textgrid.id)).slice(0, 200);
  if (!missing.length) return;
  loadingTiers = true;
  try {
    for (const entry of missing) {
      try { await tiersOf(entry.textgrid); } catch { state.tiersOf.set(entry.textgrid.id, []); }
    }
  } finally {
    loadingTiers = false;
  }
  if (state.view === "settings") renderSettings();
}

function selectedAudio() {
  if (!state.listing) return [];
  return state.listing.audio.filter((e) => state.selected.has(e.id));
}

// ---------------------------------------------------------------- submit

async function submitSelected() {
  const { settings, problems } = readSettings();
  state.problems = problems;
  const chosen = selectedAudio();
  renderSettings();
  if (problems.length || !chosen.length) {
    if (!chosen.length) showBanner(t("settings.noSelection"), "info");
    return;
  }
  const keys = [...state.keys];
  const notes = [];
  showBanner(t("submit.probing"), "info");
  const groups = { one_file: [], extended: [] };
  for (const entry of chosen) {
    const record = await probe(entry, PRIORITY.user);
    if (record.status !== "ok") {
      notes.push(record.cause instanceof WavError ? t("check.notReadable", { name: entry.name }) : `${entry.name}: ${record.error}`);
      continue;
    }
    let tiers = 0;
    if (entry.textgrid) {
      try { tiers = (await tiersOf(entry.textgrid)).length; } catch { tiers = 0; }
    }
    const info = record.info.frames === null ? null : record.info; // preview facts only: let the extended path decide
    const path = choosePath(info, settings, keys, { tiers });
    if (path === "too_long") {
      notes.push(catalogue.text("errors.audio.durationLimit", { name: entry.name }, state.locale));
      continue;
    }
    groups[path].push(entry);
  }
  let submitted = 0;
  const created = [];
  try {
    for (const [path, entries] of Object.entries(groups)) {
      for (const part of chunks(entries, MAX_BATCH_INPUTS)) {
        const view = await state.client.task({
          op: "submit", operation: "acoustic_analysis",
          inputs: part.map((e) => ({ audio: e.id, textgrid: e.textgrid ? e.textgrid.id : null })),
          config: configSnapshot(settings, keys, { extended: path === "extended" }),
          layer: null, idempotency_key: newKey("m01"),
        });
        addBatch(view, { audioIds: part.map((e) => e.id) });
        created.push(view.id);
        submitted += part.length;
      }
    }
  } catch (e) {
    showError(e, { op: "submit" });
    return;
  }
  if (state.tier && created.length) {
    const withTier = [];
    for (const entry of chosen) {
      const tiers = entry.textgrid ? state.tiersOf.get(entry.textgrid.id) : null;
      if (tiers && tiers.some((x) => x.name === state.tier)) withTier.push(entry.id);
      else notes.push(t("check.needTextgrid", { name: entry.name }));
    }
    if (withTier.length) state.pendingSegments.push({ layer: state.tier, audioIds: withTier, waitFor: new Set(created) });
  }
  showBanner([t("submit.done", { count: submitted }), ...notes].join("\n"), notes.length ? "error" : "info");
  switchView("jobs");
  schedulePoll(0);
}

function addBatch(view, extra = {}) {
  const existing = state.batches.find((b) => b.id === view.id);
  if (existing) {
    existing.view = view;
    return existing;
  }
  const batch = { id: view.id, view, kind: view.operation, saved: null, message: null, ...extra };
  state.batches.unshift(batch);
  return batch;
}

// Segmentation runs after the analysis of the same recordings has ended,
// so that each segment carries the parameter rows of its interval.
async function submitDueSegments() {
  for (const pending of [...state.pendingSegments]) {
    const open = [...pending.waitFor].some((id) => {
      const b = state.batches.find((x) => x.id === id);
      return b && !b.view.summary.closed;
    });
    if (open) continue;
    state.pendingSegments.splice(state.pendingSegments.indexOf(pending), 1);
    const inputs = [];
    for (const id of pending.audioIds) {
      const entry = state.listing && state.listing.audio.find((e) => e.id === id);
      if (!entry || !entry.textgrid) continue;
      let parent = null;
      try { parent = await state.client.task({ op: "parent", id }, { priority: PRIORITY.poll }); } catch { parent = null; }
      inputs.push({ audio: id, textgrid: entry.textgrid.id, parent_result: parent && parent.asset_id ? { asset_id: parent.asset_id, sha256: parent.sha256 } : null });
    }
    if (!inputs.length) continue;
    try {
      for (const part of chunks(inputs, MAX_BATCH_INPUTS)) {
        const view = await state.client.task({ op: "submit", operation: "textgrid_segment", inputs: part, config: null,
          layer: pending.layer, idempotency_key: newKey("seg") });
        addBatch(view, { layer: pending.layer });
      }
    } catch (e) {
      showError(e, { op: "submit" });
    }
  }
}

// ---------------------------------------------------------------- jobs

const pacer = new PollPacer();
let pollTimer = null;
let polling = false;

function schedulePoll(ms) {
  if (pollTimer !== null) clearTimeout(pollTimer);
  pollTimer = setTimeout(pollBatches, ms);
}

async function pollBatches() {
  pollTimer = null;
  if (polling || !state.client) return;
  polling = true;
  let changed = false;
  let failed = false;
  try {
    for (const batch of state.batches) {
      if (batch.view.summary.closed && !batch.refresh) continue;
      try {
        const view = await state.client.task({ op: "get", id: batch.id }, { priority: PRIORITY.poll });
        if (JSON.stringify(view.summary) !== JSON.stringify(batch.view.summary)) changed = true;
        batch.view = view;
        batch.refresh = false;
      } catch (e) {
        failed = true;
        batch.pollError = e;
      }
    }
    if (failed) showBanner(t("status.serviceRetry"), "error");
    else if ($("banner-text").textContent === t("status.serviceRetry")) clearBanner();
    await submitDueSegments();
  } finally {
    polling = false;
  }
  if (state.view === "jobs" && (changed || failed)) renderJobs();
  const active = state.batches.some((b) => !b.view.summary.closed) || state.pendingSegments.length > 0;
  if (active || failed) schedulePoll(pacer.next({ changed, failed }));
}

async function loadBatchList() {
  try {
    const batches = await state.client.task({ op: "list" }, { priority: PRIORITY.poll });
    for (const view of [...batches].reverse()) addBatch(view, { earlier: true });
    if (state.batches.some((b) => !b.view.summary.closed)) schedulePoll(0);
  } catch (e) {
    showError(e, { op: "list" });
  }
}

function itemError(code) {
  return code ? t(jobErrorKey(code), { code }) : "";
}

function renderJobs() {
  const root = $("view-jobs");
  if (!state.batches.length) {
    root.replaceChildren(h("p", { class: "muted", text: t("jobs.none") }));
    return;
  }
  root.replaceChildren(...state.batches.map(renderBatch));
}

function renderBatch(batch) {
  let p;
  try {
    p = batchProgress(batch.view);
  } catch (e) {
    return h("div", { class: "job failed" }, describeFailure(e, catalogue, state.locale));
  }
  const title = batch.kind === "textgrid_segment" ? t("jobs.segment", { layer: batch.layer ?? "" }) : t("jobs.analysis");
  const closed = batch.view.summary.closed;
  const anySucceeded = p.items.some((i) => i.state === "succeeded");
  const header = h("header", {},
    h("b", { text: `${title} · ${p.total}` }),
    h("span", { class: `state-${p.state}`, text: `${t(`state.${p.state}`)} · ${t("jobs.progress", { done: p.done, total: p.total })}` }),
    !closed ? h("button", { class: "secondary", type: "button", onclick: () => cancelBatch(batch) }, t("jobs.cancel")) : null,
    anySucceeded ? h("button", { class: "secondary", type: "button", "data-action": "save", onclick: () => saveBatch(batch) }, t("jobs.save")) : null);
  const bar = h("div", { class: "bar" }, h("i", { style: `width:${(p.fraction * 100).toFixed(1)}%` }));
  const items = h("table", { class: "items" }, p.items.slice(0, 200).map((item) => h("tr", {},
    h("td", { text: item.name }),
    h("td", { class: `state-${item.state}`, text: item.state === "running" ? `${t("state.running")} ${(item.progress * 100).toFixed(0)}%` : t(`state.${item.state}`) }),
    h("td", { class: "err", text: itemError(item.errorCode) }),
    h("td", {},
      item.retryable ? h("button", { class: "secondary", type: "button", "data-action": "retry", onclick: () => retryItem(batch, item) }, t("jobs.retry")) : null,
      item.state === "succeeded" && batch.kind === "acoustic_analysis" ? h("button", { class: "secondary", type: "button", "data-action": "view", onclick: () => openJobResult(batch, item) }, t("jobs.view")) : null))));
  const more = p.items.length > 200 ? h("p", { class: "muted", text: `… ${p.items.length - 200}` }) : null;
  const saved = batch.saved ? h("p", { class: "state-succeeded", text: t("jobs.saved", { count: batch.saved.count }) }) : null;
  return h("div", { class: `job ${p.state}`, "data-batch": batch.id, "data-state": p.state }, header, bar, items, more, saved);
}

async function cancelBatch(batch) {
  try {
    batch.view = await state.client.task({ op: "cancel", id: batch.id });
    renderJobs();
    schedulePoll(0);
  } catch (e) {
    showError(e, { op: "cancel" });
  }
}

async function retryItem(batch, item) {
  try {
    await state.client.task({ op: "retry", id: item.jobId, key: newKey("retry") });
    batch.refresh = true;
    schedulePoll(0);
  } catch (e) {
    showError(e, { op: "retry" });
  }
}

async function saveBatch(batch) {
  if (!state.folder) {
    showBanner(catalogue.text("errors.tasks.selectResultsDirectory", {}, state.locale), "error");
    switchView("files");
    return;
  }
  try {
    batch.saved = await state.client.task({ op: "save", id: batch.id, directory: state.folder.id, beside_sources: true });
    if (batch.saved.retention_warning) showBanner(batch.saved.retention_warning, "info");
    else clearBanner();
    renderJobs();
    await refreshListing();
  } catch (e) {
    showError(e, { op: "save" });
  }
}

// ---------------------------------------------------------------- results

async function openJobResult(batch, item) {
  state.result = { title: item.name, loading: true };
  switchView("result");
  try {
    const job = await state.client.task({ op: "job", id: item.jobId });
    const file = job.result_manifest && Array.isArray(job.result_manifest.files)
      ? job.result_manifest.files.find((f) => f.name === RESULT_DOCUMENT) : null;
    if (file) {
      try {
        const value = await state.client.task({ op: "result", job: item.jobId, id: file.id });
        const text = new TextDecoder("utf-8", { fatal: true }).decode(base64ToBytes(value.base64));
        const data = parseResultDocument(text);
        setResult({ title: item.name, source: new MemorySource(data), documentText: text, audioName: item.name });
        return;
      } catch (e) {
        if (!(e instanceof ReplyError && e.kind === "refused")) throw e;
        // the shell does not hand out this job's document: read the saved pair instead
      }
    }
    await refreshListing();
    const saved = state.listing ? savedResultsOf(item.name, state.listing.entries) : [];
    if (saved.length) {
      await openParameterFile(saved[0], item.name);
      return;
    }
    state.result = { title: item.name, message: t("result.unavailable") };
  } catch (e) {
    state.result = { title: item.name, message: describeFailure(e, catalogue, state.locale, { op: "result" }) };
  }
  renderResult();
}

async function openParameterFile(entry, audioName) {
  state.result = { title: entry.name, loading: true };
  switchView("result");
  try {
    const fetchWindow = (view) => previewLane.run(() => state.client.task({ op: "parameters", id: entry.id, view }));
    const first = await fetchWindow(null);
    const source = first.streamed === true ? new WindowSource(fetchWindow, first) : new MemorySource(parseParameterTable(first));
    const stem = entry.name.replace(/( \(\d+\))?(\.zav\.sqlite3?|\.xlsx)$/i, "");
    setResult({ title: entry.name, source, audioName: audioName ?? `${stem}.wav` });
  } catch (e) {
    state.result = { title: entry.name, message: describeFailure(e, catalogue, state.locale, { op: "parameters" }) };
    renderResult();
  }
}

function setResult({ title, source, documentText = null, audioName = null }) {
  const columns = source.columns();
  const keys = new Set(columns.map((c) => c.key));
  const measure = ["CPP_pF0", "H1H2c_pF0", "Intensity", "HNR05_pF0"].find((k) => keys.has(k))
    ?? columns.map((c) => c.key).find((k) => !F0_SOURCES.includes(k) && !/^p[FB][1-4]$/.test(k)) ?? null;
  state.result = { title, source, documentText, columns, measure, range: [0, source.duration || 1], tiers: source.textTiers(), tierIndex: 0, stats: {},
    spectro: spectrogramSource(audioName) };
  if (previews) previews.reset();
  renderResult();
  void attachTextGrid(audioName);
  void probeSpectrogramSource(state.result);
}

// The recording's own TextGrid, when the folder holds one, shows its
// intervals even for results analysed without it.
async function attachTextGrid(audioName) {
  if (!audioName || !state.listing) return;
  const entry = state.listing.audio.find((e) => e.name === audioName);
  if (!entry || !entry.textgrid) return;
  try {
    const tiers = await tiersOf(entry.textgrid);
    if (!state.result || !state.result.source) return;
    const names = new Set(state.result.tiers.map((x) => x.name));
    state.result.tiers.push(...tiers.filter((x) => !names.has(x.name)));
    renderResult();
  } catch (e) {
    showError(e, { op: "file_textgrid" });
  }
}

// ---------------------------------------------------------------- spectrogram

// The spectrogram under the formant tracks: the first channel of the
// result's recording, when the chosen folder holds it, over the visible
// window. One preview is asked for at a time (the desktop has one slot);
// the picture of the last answer stays, placed at its own times, until the
// newest window's arrives.
let previews = null;
const previewLane = new SerialLane();

function spectrogramScheduler() {
  if (!previews && state.client) {
    previews = new PreviewScheduler({
      send: (request) => previewLane.run(() => state.client.preview(request)),
      deliver: (request, value) => spectrogramAnswered(request, value, null),
      fail: (request, error) => spectrogramAnswered(request, null, error),
    });
  }
  return previews;
}

// {source, info, topHz, shown, note, windowProblem, failure} of the
// recording named `audioName`; `note` says why none is shown.
function spectrogramSource(audioName) {
  const source = audioName && state.listing ? state.listing.audio.find((e) => e.name === audioName) : null;
  if (!source) return { source: null, note: { page: "spectrogram.noRecording", values: { name: audioName ?? "" }, quiet: true } };
  const known = state.info.get(source.id);
  const info = known && known.status === "ok" ? known.info : null;
  const problem = sourceProblem(source, info);
  return { source, info, probing: !info && !problem, topHz: topFrequency(info?.sampleRate), shown: null,
    note: problem ? problemMessage(problem) : null, windowProblem: null, failure: null };
}

// The header facts bound the window asked for (its end, the rate's band).
async function probeSpectrogramSource(r) {
  const sp = r.spectro;
  if (!sp.probing) return;
  const record = await probe(sp.source, PRIORITY.user);
  sp.probing = false;
  if (record.status === "ok") {
    sp.info = record.info;
    sp.topHz = topFrequency(record.info.sampleRate);
    const problem = sourceProblem(sp.source, sp.info);
    if (problem) sp.note = problemMessage(problem);
  }
  // without its header the service's answer says what is wrong with it
  repaint(r);
}

function spectrogramAnswered(request, value, error) {
  const r = state.result;
  const sp = r && r.spectro;
  if (!sp || !sp.source || sp.source.id !== request.id) return;
  if (error) {
    sp.failure = problemMessage(error);
  } else {
    try {
      const preview = decodePreview(value, base64ToBytes);
      const image = document.createElement("canvas");
      image.width = preview.width;
      image.height = preview.height;
      image.getContext("2d").putImageData(new ImageData(greyRgba(preview.pixels, preview.width, preview.height), preview.width, preview.height), 0, 0);
      sp.shown = { preview, image, request };
      sp.topHz = preview.frequency_max;
      sp.failure = null;
    } catch {
      sp.failure = problemMessage("preview_failed");
    }
  }
  repaint(r);
}

function paintSpectrogram(ctx, rect, sp, start, end) {
  if (!sp.shown) return;
  const at = placement(sp.shown.preview, { start, end, left: rect.left, width: rect.width, top: rect.top, height: rect.height, topHz: sp.topHz });
  ctx.imageSmoothingEnabled = true;
  ctx.drawImage(sp.shown.image, at.x, at.y, at.w, at.h);
}

function requestSpectrogram(r, start, end, plotWidth, dpr) {
  const scheduler = spectrogramScheduler();
  const sp = r.spectro;
  if (!scheduler) return;
  if (!sp || !sp.source || sp.note || sp.probing) {
    scheduler.want(null);
    return;
  }
  const win = spectrogramWindow({ source: sp.source, info: sp.info, start, end, pixelWidth: plotWidth * dpr, channel: 0 });
  sp.windowProblem = win.problem ? problemMessage(win.problem) : null;
  scheduler.want(win.request ?? null);
}

function spectrogramStatus(r) {
  const el = $("spectrogram-status");
  if (!el) return;
  const sp = r.spectro;
  const message = sp ? sp.note ?? sp.windowProblem ?? sp.failure : null;
  let text = "";
  if (message) text = message.catalogue ? catalogue.text(message.catalogue, message.values ?? {}, state.locale) : t(message.page, message.values ?? {});
  else if (sp && sp.source && !sp.shown && (sp.probing || (previews && (previews.busy || previews.wanted)))) text = t("spectrogram.loading");
  el.textContent = text;
  el.className = message && !message.quiet ? "spectrogram-status bad" : "spectrogram-status muted";
}

function renderResult() {
  const root = $("view-result");
  const r = state.result;
  if (!r) {
    root.replaceChildren(h("p", { class: "muted", text: t("result.none") }));
    return;
  }
  if (r.loading || r.message) {
    root.replaceChildren(h("h2", { text: r.title }), h("p", { class: r.message ? "problems" : "muted", text: r.message || t("result.loading") }));
    return;
  }
  const measureSelect = h("select", { id: "measure", onchange: (ev) => { r.measure = ev.target.value; redraw(); } },
    r.columns.map((c) => h("option", { value: c.key, selected: c.key === r.measure, text: c.label })));
  const tierSelect = r.tiers.length ? h("select", { id: "tier-view", onchange: (ev) => { r.tierIndex = Number(ev.target.value); redraw(); } },
    r.tiers.map((tier, i) => h("option", { value: String(i), selected: i === r.tierIndex, text: tier.name }))) : null;
  const zoom = (factor) => { r.range = zoomRange(r.range, factor, (r.range[0] + r.range[1]) / 2, r.source.duration || 1); redraw(); };
  const bar = h("div", { class: "toolbar" },
    h("b", { text: r.title }),
    h("label", {}, `${t("result.measure")} `, measureSelect),
    tierSelect ? h("label", {}, `${t("result.tier")} `, tierSelect) : null,
    h("button", { class: "secondary", type: "button", id: "zoom-in", onclick: () => zoom(ZOOM_STEP) }, t("result.zoomIn")),
    h("button", { class: "secondary", type: "button", id: "zoom-out", onclick: () => zoom(1 / ZOOM_STEP) }, t("result.zoomOut")),
    h("button", { class: "secondary", type: "button", id: "zoom-all", onclick: () => { r.range = [0, r.source.duration || 1]; redraw(); } }, t("result.zoomAll")),
    h("button", { class: "secondary", type: "button", onclick: downloadCsv }, t("result.downloadCsv")),
    h("button", { class: "secondary", type: "button", onclick: downloadPng }, t("result.downloadPng")),
    r.documentText ? h("button", { class: "secondary", type: "button", onclick: downloadJson }, t("result.downloadJson")) : null);
  const canvas = h("canvas", { class: "chart", id: "chart" });
  attachCanvasGestures(canvas);
  root.replaceChildren(bar, h("div", { class: "chart-wrap" }, canvas), h("p", { id: "spectrogram-status", class: "spectrogram-status muted" }),
    h("h3", { text: t("result.table") }), h("div", { id: "param-table" }));
  redraw();
}

function attachCanvasGestures(canvas) {
  let drag = null;
  const timeAt = (clientX) => {
    const r = state.result;
    const rect = canvas.getBoundingClientRect();
    const left = r.plotLeft ?? 64, width = r.plotWidth ?? rect.width - 76;
    return r.range[0] + ((clientX - rect.left - left) / width) * (r.range[1] - r.range[0]);
  };
  canvas.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    const r = state.result;
    r.range = zoomRange(r.range, ev.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, timeAt(ev.clientX), r.source.duration || 1);
    redraw();
  }, { passive: false });
  canvas.addEventListener("pointerdown", (ev) => { drag = { x: ev.clientX, range: state.result.range }; canvas.setPointerCapture(ev.pointerId); });
  canvas.addEventListener("pointerup", () => { drag = null; });
  canvas.addEventListener("pointermove", (ev) => {
    if (!drag) return;
    const r = state.result;
    const rect = canvas.getBoundingClientRect();
    const span = drag.range[1] - drag.range[0];
    const delta = -((ev.clientX - drag.x) / Math.max(1, (r.plotWidth ?? rect.width))) * span;
    r.range = panRange(drag.range, delta, r.source.duration || 1);
    redraw();
  });
  canvas.addEventListener("dblclick", () => { state.result.range = [0, state.result.source.duration || 1]; redraw(); });
}

let drawSeq = 0;

function chartKeys(r) {
  const present = new Set(r.columns.map((c) => c.key));
  return {
    f0: F0_SOURCES.filter((k) => present.has(k)),
    formants: FORMANT_KEYS.filter((k) => present.has(k)),
    measure: r.measure && present.has(r.measure) ? [r.measure] : [],
  };
}

// One draw: ask the source for the visible range at the canvas's pixel
// width, then paint. A newer zoom while the data is on its way wins.
async function redraw() {
  const r = state.result;
  const canvas = $("chart");
  if (!r || !r.source || !canvas) return;
  const seq = ++drawSeq;
  const began = performance.now();
  const cssWidth = canvas.clientWidth || 1000;
  const { f0, formants, measure } = chartKeys(r);
  const wanted = [...f0, ...formants, ...measure];
  const [start, end] = r.range;
  let tracks;
  try {
    tracks = await r.source.window(wanted, start, end, Math.max(32, Math.round(cssWidth - 76)));
  } catch (e) {
    showError(e, { op: "parameters" });
    return;
  }
  if (seq !== drawSeq || state.result !== r) return;
  const painting = performance.now();
  r.painted = { tracks, start, end };
  paint(r);
  const took = performance.now() - began;
  canvas.dataset.drawMs = took.toFixed(1);
  performance.measure("zav-plot", { start: began, duration: took });
  performance.measure("zav-plot-paint", { start: painting, duration: performance.now() - painting });
  void renderParamTable(r, start, end);
}

// Paints the tracks last fetched (again when only the spectrogram changed).
function repaint(r) {
  if (state.result === r && r.painted && $("chart")) paint(r);
  else if (state.result === r) spectrogramStatus(r);
}

function paint(r) {
  const canvas = $("chart");
  const { tracks, start, end } = r.painted;
  const dpr = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 1000, cssHeight = canvas.clientHeight || 520;
  if (canvas.width !== Math.round(cssWidth * dpr) || canvas.height !== Math.round(cssHeight * dpr)) {
    canvas.width = Math.round(cssWidth * dpr);
    canvas.height = Math.round(cssHeight * dpr);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const { f0, formants, measure } = chartKeys(r);
  const label = (k) => (r.columns.find((c) => c.key === k) || { label: labelOf(k) }).label;
  const unit = (k) => (r.columns.find((c) => c.key === k) || { unit: "" }).unit;
  const series = (keys) => keys.filter((k) => tracks[k]).map((k, i) => ({ label: label(k), color: COLORS[i % COLORS.length], ...tracks[k] }));
  const panels = [];
  if (f0.length) panels.push({ title: t("result.f0"), unit: "Hz", series: series(f0) });
  const sp = r.spectro;
  const picture = !!(sp && sp.source && !sp.note);
  let pictureIndex = -1;
  if (picture) {
    pictureIndex = panels.length;
    panels.push({ title: t(formants.length ? "result.spectrogramFormants" : "result.spectrogram"), unit: "Hz", series: series(formants),
      range: [0, sp.topHz || TOP_HZ], weight: SPECTROGRAM_WEIGHT, halo: true,
      underlay: (c, rect) => paintSpectrogram(c, rect, sp, start, end) });
  } else if (formants.length) {
    panels.push({ title: t("result.formants"), unit: "Hz", series: series(formants) });
  }
  if (measure.length) panels.push({ title: label(measure[0]), unit: unit(measure[0]), series: series(measure) });
  const tier = r.tiers[r.tierIndex];
  const layout = drawChart(ctx, cssWidth, cssHeight, { start, end, panels, intervals: tier ? tier.intervals : null, labels: { time: t("result.time") } });
  r.plotLeft = layout.plotLeft;
  r.plotWidth = layout.plotWidth;
  canvas.dataset.range = `${start.toFixed(3)}-${end.toFixed(3)}`;
  // Where the spectrogram lies, for tests and tools that read the picture.
  canvas.dataset.spectrogram = picture && sp.shown ? `${sp.shown.request.start.toFixed(3)}-${sp.shown.request.end.toFixed(3)}` : "";
  canvas.dataset.spectrogramPanel = picture
    ? JSON.stringify({ left: layout.plotLeft, width: layout.plotWidth, ...layout.panels[pictureIndex], topHz: sp.topHz || TOP_HZ })
    : "";
  if (picture) requestSpectrogram(r, start, end, layout.plotWidth, dpr);
  else if (previews) previews.want(null);
  spectrogramStatus(r);
}

async function renderParamTable(r, start, end) {
  const holder = $("param-table");
  if (!holder) return;
  const keys = r.columns.map((c) => c.key);
  const stats = await r.source.stats(keys, start, end);
  if (state.result !== r) return;
  r.stats = stats;
  const fmt = (v) => (v === null || v === undefined ? "—" : Number(v).toPrecision(5));
  const head = h("tr", {}, ["result.parameter", "result.unit", "result.count", "result.mean", "result.min", "result.max"].map((k) => h("th", { text: t(k) })));
  const rows = r.columns.filter((c) => stats[c.key]).map((c) => {
    const s = stats[c.key];
    return h("tr", {}, h("td", { text: c.label }), h("td", { text: c.unit }), h("td", { text: String(s.count) }),
      h("td", { text: fmt(s.mean) }), h("td", { text: fmt(s.min) }), h("td", { text: fmt(s.max) }));
  });
  holder.replaceChildren(h("table", { class: "params" }, head, rows));
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function resultStem() {
  return (state.result.title || "result").replace(/\.[^.]+$/, "").replace(/[\\/:*?"<>|]/g, "_");
}

function downloadCsv() {
  const r = state.result;
  const quote = (s) => `"${String(s).replace(/"/g, '""')}"`;
  const lines = [["parameter", "unit", "count", "mean_abs", "min", "max", "start_s", "end_s"].join(",")];
  for (const c of r.columns) {
    const s = r.stats[c.key];
    if (s) lines.push([quote(c.label), quote(c.unit), s.count, s.mean, s.min ?? "", s.max ?? "", r.range[0], r.range[1]].join(","));
  }
  download(new Blob([lines.join("\r\n") + "\r\n"], { type: "text/csv" }), `${resultStem()}.csv`);
}

function downloadPng() {
  $("chart").toBlob((blob) => { if (blob) download(blob, `${resultStem()}.png`); }, "image/png");
}

function downloadJson() {
  download(new Blob([state.result.documentText], { type: "application/json" }), `${resultStem()}.zav.json`);
}

// ---------------------------------------------------------------- start

// Closing the window asks the page first: while analyses run or finished
// results are not saved, the page asks the user to confirm.
function hasUnsavedWork() {
  return state.batches.some((b) => !b.earlier && (!b.view.summary.closed ||
    (!b.saved && b.view.summary.items.some((i) => i.state === "succeeded"))));
}

// An update or a cache clearing closes the window only with the page's
// consent: the shell asks with a token and waits for the answer.
function answerUpdateCloses(updates) {
  if (!updates.prepareClose || typeof updates.closeReply !== "function") return;
  updates.prepareClose.connect((token) => {
    const allowed = !hasUnsavedWork() || window.confirm(t("close.unsaved"));
    updates.closeReply(token, allowed, allowed ? "" : t("close.keep"));
  });
}

async function changeLocale(code) {
  if (!PAGE_LOCALES.includes(code)) return;
  state.locale = code;
  renderAll();
  if (state.client) {
    try { await state.client.invoke("locale", { purpose: code }); } catch (e) { showError(e, { op: "locale" }); }
  }
}

async function start() {
  $("lang").addEventListener("change", (ev) => changeLocale(ev.target.value));
  $("banner-close").addEventListener("click", clearBanner);
  window.addEventListener("beforeunload", (ev) => {
    if (hasUnsavedWork()) {
      ev.preventDefault();
      ev.returnValue = "";
    }
  });
  window.addEventListener("resize", () => { if (state.view === "result") redraw(); else if (state.view === "files") renderFileRows(); });
  const nav = (navigator.language || "").toLowerCase();
  state.locale = nav.startsWith("ja") ? "ja" : nav.startsWith("en") ? "en" : "zh-CN";
  renderAll();
  const objects = await connectChannel(window);
  if (!objects || !objects.files) {
    showBanner(t("status.noChannel"), "error");
    return;
  }
  if (objects.updates) answerUpdateCloses(objects.updates);
  state.client = new FilesClient(objects.files);
  state.client.onActivity = updateActivity;
  try {
    const hello = await state.client.invoke("hello");
    if (hello && PAGE_LOCALES.includes(hello.ui_locale)) state.locale = hello.ui_locale;
    if (hello && Array.isArray(hello.set_aside) && hello.set_aside.length) {
      showBanner(t("status.stateSetAside", { file: hello.set_aside.join(", ") }), "info");
    }
  } catch (e) {
    showError(e, { op: "hello" });
  }
  renderAll();
  // From here the recordings view answers the user: the folder can be chosen.
  performance.mark(INTERACTIVE_MARK);
  await loadBatchList();
  if (state.view === "jobs") renderJobs();
}

void start();

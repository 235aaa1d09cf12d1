// The recordings view: the chosen folder's recordings (a virtual list),
// their header facts probed in the background, and their TextGrid tiers.

import { PRIORITY } from "../lib/bridge.js";
import { describeFailure } from "../lib/errors.js";
import { organizeListing } from "../lib/pairing.js";
import { WavError } from "../lib/wav.js";
import { hasPageText } from "../lib/messages.js";
import { h, showError, clearBanner } from "./dom.js";
import { playEntry } from "./research.js";
import { openParameterFile, openRecordingView, relinkResult } from "./result.js";
import { keepPageSettings } from "./settings.js";
import { $, catalogue, state, t } from "./state.js";

const ROW_HEIGHT = 28;

export async function chooseFolder() {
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

// On the server's page the recordings come from the user's disk: the picked
// files are uploaded into the workspace, whose stored files the view lists.
export async function uploadRecordings(files) {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input", files });
    if (grant) state.folder = grant;
    await refreshListing();
  } catch (e) {
    showError(e, { op: "upload" });
  }
}

// The control of a module's view that brings recordings in: the folder
// choice of the desktop window, or on the server's page a file picker
// whose files are uploaded into the workspace. `after(web)` runs once the
// listing is fresh.
export function recordingSource(id, after, primary = !state.folder, accept = ".wav,.textgrid,audio/wav", label = "files.upload") {
  const web = Boolean(state.client && state.client.web);
  const kind = primary ? "primary" : "secondary";
  if (web) {
    return h("label", { class: `button ${kind}`, id }, t(label),
      h("input", { type: "file", id: `${id}-picker`, multiple: true, accept, hidden: true,
        onchange: async (ev) => {
          const files = [...ev.target.files];
          ev.target.value = "";
          await uploadRecordings(files);
          after(true);
        } }));
  }
  return h("button", { class: kind, type: "button", id, disabled: !state.client,
    onclick: async () => { await chooseFolder(); after(false); } }, t("files.choose"));
}

export async function refreshListing() {
  if (!state.folder) return;
  try {
    // With subfolders, names are paths relative to the chosen folder.
    const op = state.includeSubfolders ? "research_scan" : "file_list";
    const entries = await state.client.task({ op, id: state.folder.id });
    const organized = organizeListing(entries);
    state.listing = { ...organized, entries };
    const live = new Set(entries.map((e) => e.id));
    for (const id of [...state.selected]) if (!live.has(id)) state.selected.delete(id);
    clearBanner();
  } catch (e) {
    state.listing = null;
    showError(e, { op: state.includeSubfolders ? "research_scan" : "file_list" });
  }
  if (state.view === "files") renderFiles();
  void relinkResult();
}

export function visibleAudio() {
  if (!state.listing) return [];
  const f = state.filter.trim().toLocaleLowerCase();
  return f ? state.listing.audio.filter((e) => e.name.toLocaleLowerCase().includes(f)) : state.listing.audio;
}

export function renderFiles() {
  const root = $("view-files");
  const web = Boolean(state.client && state.client.web);
  const choose = web
    ? h("label", { class: "button primary", id: "choose-folder" }, t("files.upload"),
      h("input", { type: "file", id: "web-upload-picker", multiple: true, accept: ".wav,.textgrid,audio/wav", hidden: true,
        onchange: (ev) => { const files = [...ev.target.files]; ev.target.value = ""; void uploadRecordings(files); } }))
    : h("button", { class: "primary", type: "button", id: "choose-folder", onclick: chooseFolder, disabled: !state.client }, t("files.choose"));
  const bar = h("div", { class: "toolbar" },
    choose,
    h("button", { class: "secondary", type: "button", onclick: refreshListing, disabled: !state.folder }, t("files.refresh")),
    web ? null : h("label", { class: "check" }, h("input", { type: "checkbox", id: "include-subfolders", checked: state.includeSubfolders === true,
      onchange: (ev) => {
        state.includeSubfolders = ev.target.checked;
        void keepPageSettings({ m01Subfolders: state.includeSubfolders });
        void refreshListing();
      } }), ` ${t("research.includeSubfolders")}`),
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
  if (audio.length === 0 && parameters.length === 0) root.append(h("p", { class: "muted", text: t(web ? "web.empty" : "files.empty") }));
  renderFileRows();
}

// Virtual list: only the rows in view exist in the document, so a folder
// of 10,000 recordings scrolls as lightly as one of ten.
export function renderFileRows() {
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

export function fileRow(entry, index) {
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
    const text = probe.problem ? problemText(probe.problem, entry.name) : describeFailure(probe.cause, catalogue, state.locale, { op: "file_read" });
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
    h("span", { text: entry.textgrid ? entry.textgrid.name : "" }),
    // A recording its probe found broken says why in its row and offers
    // nothing that would only fail on it.
    h("span", { class: "actions" },
      h("button", { class: "secondary", type: "button", "data-play": entry.id, title: note ? note.title : t("research.play"), disabled: Boolean(note),
        onclick: () => playEntry(entry) }, "▶"),
      h("button", { class: "secondary", type: "button", "data-open": entry.id, title: note ? note.title : t("research.open"), disabled: Boolean(note),
        onclick: () => openRecordingView(entry) }, t("files.open"))));
}

export function formatSize(bytes) {
  if (!(bytes >= 0)) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function formatDuration(seconds) {
  if (!Number.isFinite(seconds)) return "";
  if (seconds < 60) return `${seconds.toFixed(2)} s`;
  const m = Math.floor(seconds / 60);
  return `${m}:${(seconds - m * 60).toFixed(1).padStart(4, "0")}`;
}

// ---------------------------------------------------------------- probing

let probeWanted = [];
let probing = false;

export function wantProbes(entries) {
  probeWanted = entries.filter((e) => !state.info.has(e.id));
  if (!probing) void probeLoop();
}

export async function probeLoop() {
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

// A probe's problem in the page's language: the page's own words for a file
// that will not decode, the catalogue's (with the file's name) for one an
// analysis refuses; the shell's text only for a code neither knows.
const PROBLEM_KEYS = { duration_limit: "errors.audio.durationLimit", unsupported_audio: "errors.audio.invalidFormat" };
export function problemText(problem, name = "") {
  const key = `files.problem.${problem.code}`;
  if (hasPageText(key)) return t(key);
  if (Object.hasOwn(PROBLEM_KEYS, problem.code)) return catalogue.text(PROBLEM_KEYS[problem.code], { name }, state.locale);
  return problem.text;
}

// Reads a recording's header facts: the shell reads its chunk headers alone
// and names the problem of a file an analysis would refuse.
export async function probe(entry, priority) {
  const known = state.info.get(entry.id);
  if (known && known.status !== "pending") return known;
  state.info.set(entry.id, { status: "pending" });
  let record;
  try {
    const value = await state.client.task({ op: "file_probe", id: entry.id }, { priority });
    if (value.problem) {
      record = { status: "error", error: problemText(value.problem, entry.name), cause: new WavError(value.problem.code), problem: value.problem };
    } else {
      record = { status: "ok", info: { sampleRate: value.sample_rate, channels: value.channels, frames: value.frames, duration: value.duration } };
    }
  } catch (e) {
    record = { status: "error", error: describeFailure(e, catalogue, state.locale, { op: "file_read" }), cause: e };
  }
  state.info.set(entry.id, record);
  return record;
}

export async function tiersOf(textgrid, priority = PRIORITY.user) {
  if (!textgrid) return null;
  if (state.tiersOf.has(textgrid.id)) return state.tiersOf.get(textgrid.id);
  const value = await state.client.task({ op: "file_textgrid", id: textgrid.id }, { priority });
  state.tiersOf.set(textgrid.id, value.tiers);
  // point tiers are read but not offered: say which were left out
  if (value.point_tiers && value.point_tiers.length) state.pointTiersOf.set(textgrid.id, value.point_tiers);
  else state.pointTiersOf.delete(textgrid.id);
  return value.tiers;
}

export function selectedAudio() {
  if (!state.listing) return [];
  return state.listing.audio.filter((e) => state.selected.has(e.id));
}

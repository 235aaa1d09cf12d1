// The EGG view (module M03): pick a two-channel recording of the granted
// folder, say which channel is the EGG, set the analysis, check the figure
// fonts, submit; the job is followed in the jobs view, and its result (three
// figures, the data table, the metadata's summary) shows here, to be saved
// beside the recording under its suggested names.
//
// The settings, their bounds and the range rules come from the service's
// settings table (lib/egg.js); every text from the page's catalogue.

import { PRIORITY } from "../lib/bridge.js";
import { eggErrorKey, eggKit, FIGURE_NAMES, INVERSE_SERIES, JOB_MODES, METADATA_NAME, metadataSummary, parseCsv, shownCell, TABLE_NAME } from "../lib/egg.js";
import { ACTIVE_STATES, newKey, PollPacer, RETRYABLE_STATES } from "../lib/jobs.js";
import { SETTINGS_DATA } from "../settings-data.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { openEggPreview, renderEggPreview } from "./egg_preview.js";
import { keptForm } from "../lib/preferences.js";
import { formatDuration, probe, recordingSource } from "./recordings.js";
import { moduleAvailable, renderShell, switchModule, switchView } from "./shell.js";
import { $, state, t } from "./state.js";

// On the server's page a save hands the result files to the browser as
// downloads.
const saveLabel = () => t(state.client && state.client.web ? "web.download" : "egg.save");

export const eggSettings = eggKit(SETTINGS_DATA.egg);

// The fields of the form, in two groups; the others are not the user's to
// set here (the preview's micro window, the fixed export policy), or have a
// control of their own (the channel swap, the fonts).
const MAIN_FIELDS = ["mode", "roi_start", "roi_end", "gci_method", "goi_method", "peak_prominence", "valley_prominence",
  "auto_prominence", "highpass_cutoff", "lowpass_cutoff", "f0_policy", "f0_min_hz", "f0_max_hz", "keep_praat_f0",
  "keep_gci_f0", "keep_reaper_f0"];
const MORE_FIELDS = ["signal_mode", "glottal_movement", "spec_window_ms", "spec_vmin", "spec_vmax", "silence_threshold",
  "generate_images", "lp_order"];
const FONT_FIELDS = ["zh", "latin", "size_px", "fallback_policy"];
// Result files read into the page for display, at most this large.
const MAX_SHOWN_TABLE_BYTES = 16_000_000;
const MAX_SHOWN_ROWS = 500;
const ZOOM_STEP = 1.5;

export const egg = {
  fileId: null,
  form: eggSettings.formOf(eggSettings.defaultConfig()),
  fontForm: eggSettings.formOfFont(eggSettings.defaultFont()),
  useFonts: false, // whether the figures use the font fields (else font is null)
  fontCheck: null, // {status: "checking" | "done" | "error", value?, error?}
  jobs: [], // {id, view, name, folder, saved, earlier}
  result: null, // {jobId, status: "loading" | "ready" | "error", ...}
  zoom: "fit", // "fit" (the panel's width, following it), or a factor of the figures' own size
};

// ---------------------------------------------------------------- start

// Marked once the page knows which modules the service offers.
const MODULES_MARK = "zav-modules";

// Asks the service what it can run and offers its modules in the switcher;
// with EGG available, loads the earlier EGG jobs and honours the start
// fragment #M03.
export async function startEgg() {
  try {
    state.capabilities = await state.client.task({ op: "capabilities" }, { priority: PRIORITY.poll });
  } catch {
    state.capabilities = null;
  }
  renderShell();
  performance.mark(MODULES_MARK);
  if (!moduleAvailable("M03")) return;
  try {
    const jobs = await state.client.task({ op: "egg_jobs" }, { priority: PRIORITY.poll });
    for (const view of jobs) {
      if (!egg.jobs.some((j) => j.id === view.id)) egg.jobs.push({ id: view.id, view, name: null, folder: null, earlier: true });
    }
    if (egg.jobs.some((j) => ACTIVE_STATES.has(j.view.state))) schedulePoll(0);
  } catch (e) {
    showError(e, { op: "egg_jobs" });
  }
}


// The EGG jobs in the jobs view: a section of their own above the batches
// (#view-egg-jobs, shown with the jobs view).
export function renderEggJobs() {
  const root = $("view-egg-jobs");
  if (root) root.replaceChildren(...egg.jobs.map(renderEggJob));
}

// ---------------------------------------------------------------- form

function fieldLabel(name) {
  if (name === "f0_min_hz" || name === "f0_max_hz") {
    const f0 = eggSettings.effectiveF0({ ...formConfig(), f0_min_hz: null, f0_max_hz: null });
    return t(`egg.field.${name}`, { value: name === "f0_min_hz" ? f0.floor : f0.ceiling });
  }
  return t(`egg.field.${name}`);
}

function optionLabel(value) {
  const defaults = SETTINGS_DATA.egg.f0_defaults[value];
  return t(`egg.option.${value}`, defaults ? { floor: defaults.floor_hz, ceiling: defaults.ceiling_hz } : {});
}

// The configuration the form holds now, fields that do not parse as null.
function formConfig() {
  return current().config;
}

// The analysis settings a preview takes from the form (the preview sets its
// own region, micro window and dB range); unparsed fields keep the defaults.
const PREVIEW_FIELDS = ["flip_channels", "signal_mode", "gci_method", "goi_method", "peak_prominence", "valley_prominence",
  "auto_prominence", "highpass_cutoff", "lowpass_cutoff", "spec_window_ms", "keep_praat_f0", "keep_gci_f0",
  "keep_reaper_f0", "f0_policy", "f0_min_hz", "f0_max_hz"];
function previewConfig() {
  const config = formConfig();
  const out = {};
  for (const name of PREVIEW_FIELDS) {
    if (config[name] !== null && config[name] !== undefined) out[name] = config[name];
  }
  return out;
}

function current() {
  return eggSettings.read({ ...egg.form, font: egg.useFonts ? egg.fontForm : null });
}

export function problemText(problem) {
  if (problem.code === "rule") return t(`egg.rule.${problem.rule}`);
  const field = problem.field.startsWith("font.") ? t(`egg.field.${problem.field}`) : fieldLabel(problem.field);
  if (problem.code === "range") {
    const key = problem.maxExclusive ? "check.range_exclusive" : problem.minExclusive ? "check.range_open" : "check.range";
    return t(key, { field, min: problem.min, max: problem.max });
  }
  return t(`check.${problem.code}`, { field });
}

// Refreshes the problems list and the fields' marks as the user types,
// without rebuilding the form (the field keeps its focus and caret).
function showProblems() {
  const { problems } = current();
  const list = $("egg-problems");
  if (!list) return problems;
  list.replaceChildren(...problems.map((p) => h("li", { "data-field": p.field ?? "", "data-rule": p.rule ?? "" }, problemText(p))));
  list.hidden = problems.length === 0;
  const bad = new Set(problems.map((p) => p.field));
  for (const input of document.querySelectorAll("#view-egg [data-field]")) {
    if (input.tagName === "LI") continue;
    input.classList.toggle("invalid", bad.has(input.dataset.field));
  }
  return problems;
}

function control(name) {
  const field = eggSettings.byName.get(name);
  const value = egg.form[name];
  if (field.kind === "bool") {
    return h("label", { class: "check" },
      h("input", { type: "checkbox", name, "data-field": name, checked: value === true,
        onchange: (ev) => { egg.form[name] = ev.target.checked; showProblems(); keepEgg(); } }),
      fieldLabel(name));
  }
  if (field.kind === "choice") {
    const options = name === "mode" ? JOB_MODES : field.options;
    const select = h("select", { name, "data-field": name, onchange: (ev) => {
      egg.form[name] = ev.target.value;
      // REAPER is offered only under the policy that allows it.
      if (name === "f0_policy" && ev.target.value !== "audio-f0/2") egg.form.keep_reaper_f0 = false;
      renderEgg();
      keepEgg();
    } }, options.map((o) => h("option", { value: o }, optionLabel(o))));
    select.value = value;
    return h("label", {}, fieldLabel(name), select);
  }
  return h("label", {}, fieldLabel(name),
    h("input", { type: "text", inputmode: "decimal", name, "data-field": name, value,
      oninput: (ev) => { egg.form[name] = ev.target.value; showProblems(); keepEgg(); } }));
}

function fontControl(name) {
  const field = eggSettings.fontFields.find((f) => f.name === name);
  const label = t(`egg.field.font.${name}`);
  const key = `font.${name}`;
  const set = (value) => { egg.fontForm[name] = value; egg.fontCheck = null; showProblems(); renderFontCheck(); };
  if (field.kind === "choice") {
    const select = h("select", { name: key, "data-field": key, disabled: !egg.useFonts, onchange: (ev) => set(ev.target.value) },
      field.options.map((o) => h("option", { value: o }, t(`egg.option.${o}`))));
    select.value = egg.fontForm[name];
    return h("label", {}, label, select);
  }
  return h("label", {}, label, h("input", { type: "text", name: key, "data-field": key, value: egg.fontForm[name],
    disabled: !egg.useFonts, oninput: (ev) => set(ev.target.value) }));
}

// ---------------------------------------------------------------- kept settings

// The form as the account keeps it (M03 `batchConfig`): every field of the
// form as typed, the figure fonts aside.
export function eggKeptValues() {
  const { font: _font, ...form } = egg.form;
  return { batchConfig: form };
}

function keepEgg() {
  if (state.keepSettings) void state.keepSettings("M03", eggKeptValues());
}

// Takes the form the account keeps: the fields this form has, each of its
// type, a choice only among its options.
export function restoreEggSettings(values) {
  const { font: _font, ...form } = egg.form;
  const kept = keptForm(values, "batchConfig", form, (name, value) => {
    const field = eggSettings.byName.get(name);
    if (!field || field.kind === "font") return false;
    if (field.kind !== "choice") return true;
    const options = name === "mode" ? JOB_MODES : field.options;
    return options.includes(value);
  });
  if (!kept) return;
  Object.assign(egg.form, kept);
  if (state.view === "egg") renderEgg();
}

// A new workspace (or none): the jobs, the pick and the result of the
// last one are gone; the form stays.
export function resetEgg() {
  for (const old of (egg.result && egg.result.figures) || []) URL.revokeObjectURL(old.url);
  egg.jobs = [];
  egg.result = null;
  egg.fileId = null;
  egg.fontCheck = null;
}

// ---------------------------------------------------------------- recording

function selectedEntry() {
  return state.listing && egg.fileId ? state.listing.audio.find((e) => e.id === egg.fileId) ?? null : null;
}

// The chosen recording's header facts: {entry, record, stereo, long}.
function recordingFacts() {
  const entry = selectedEntry();
  if (!entry) return null;
  const record = state.info.get(entry.id);
  if (!record || record.status === "pending") return { entry, record: null };
  if (record.status !== "ok") return { entry, record };
  const info = record.info;
  return { entry, record, stereo: info.channels === 2,
    long: eggSettings.isLong({ frames: info.frames, sampleRate: info.sampleRate, bytes: entry.size }) };
}

async function pickRecording(id) {
  egg.fileId = id || null;
  renderEgg();
  const entry = selectedEntry();
  if (!entry) return;
  await probe(entry, PRIORITY.user);
  if (state.view === "egg") renderEgg();
}

// After a folder choice the earlier pick is gone; uploads into the
// workspace keep it.
function afterSource(web) {
  if (!web) egg.fileId = null;
  if (state.view === "egg") renderEgg();
}

function renderRecording() {
  const entries = state.listing ? state.listing.audio : [];
  const bar = h("div", { class: "toolbar" },
    recordingSource("egg-choose-folder", afterSource, !state.folder || !entries.length),
    state.folder ? h("b", { text: state.folder.label }) : h("span", { class: "muted", text: t("files.none") }));
  const parts = [bar];
  if (state.listing) {
    if (!entries.length) {
      parts.push(h("p", { class: "muted", text: t("egg.noAudio") }));
    } else {
      const select = h("select", { id: "egg-recording", onchange: (ev) => pickRecording(ev.target.value) },
        h("option", { value: "" }, t("egg.pick")), entries.map((e) => h("option", { value: e.id }, e.name)));
      select.value = egg.fileId ?? "";
      parts.push(h("label", { class: "egg-pick" }, h("span", { text: t("egg.recording") }), select));
    }
  }
  const facts = recordingFacts();
  if (facts) parts.push(renderFacts(facts));
  return h("fieldset", { id: "egg-source" }, h("legend", { text: t("egg.recording") }), parts);
}

function renderFacts({ entry, record, stereo, long }) {
  if (!record) return h("p", { class: "muted", text: t("files.probing") });
  if (record.status !== "ok") return h("p", { class: "bad", id: "egg-facts", text: record.error });
  const info = record.info;
  if (!stereo) return h("p", { class: "bad", id: "egg-facts", text: t("egg.notStereo", { name: entry.name, channels: info.channels }) });
  const flipped = egg.form.flip_channels === true;
  const roles = flipped ? ["audio", "egg"] : ["egg", "audio"];
  return h("div", { id: "egg-facts", class: "egg-facts" },
    h("div", { class: "egg-roles" }, roles.map((role, i) => h("span", { class: `egg-role role-${role}`, "data-channel": i + 1 },
      `${t("egg.channel", { number: i + 1 })}: ${t(`egg.role.${role}`)}`)),
      h("label", { class: "check" }, h("input", { type: "checkbox", id: "egg-swap", checked: flipped,
        onchange: (ev) => { egg.form.flip_channels = ev.target.checked; renderEgg(); keepEgg(); } }), t("egg.swap"))),
    h("span", { class: "muted", text: t("egg.facts", { duration: formatDuration(info.duration), rate: info.sampleRate }) }),
    long ? h("span", { class: "egg-long", id: "egg-long", text: t("egg.long") }) : null);
}

// ---------------------------------------------------------------- fonts

async function checkFonts() {
  const { config, problems } = eggSettings.read({ ...egg.form, font: egg.fontForm });
  if (problems.some((p) => p.field && p.field.startsWith("font."))) {
    showProblems();
    return;
  }
  egg.fontCheck = { status: "checking" };
  renderFontCheck();
  try {
    egg.fontCheck = { status: "done", value: await state.client.task({ op: "egg_fonts", font: config.font }) };
  } catch (e) {
    egg.fontCheck = { status: "error", error: e };
    showError(e, { op: "egg_fonts" });
  }
  renderFontCheck();
}

function renderFontCheck() {
  const holder = $("egg-font-check");
  if (!holder) return;
  const check = egg.fontCheck;
  if (!check || check.status === "error") { holder.replaceChildren(); return; }
  if (check.status === "checking") { holder.replaceChildren(h("span", { class: "muted", text: t("egg.fontsChecking") })); return; }
  const value = check.value || {};
  const rows = Array.isArray(value.fonts) ? value.fonts : [];
  holder.replaceChildren(
    h("b", { class: value.available ? "state-succeeded" : "state-failed", text: t(value.available ? "egg.fontsOk" : "egg.fontsMissing") }),
    h("ul", {}, rows.map((row) => h("li", { class: row.available ? "" : "state-failed" },
      t("egg.fontRow", { role: row.role, requested: row.requested, family: row.family ?? t("egg.fontNone") })))));
}

function renderFonts() {
  return h("fieldset", { id: "egg-fonts" }, h("legend", { text: t("egg.fonts") }),
    h("label", { class: "check" }, h("input", { type: "checkbox", id: "egg-use-fonts", checked: egg.useFonts,
      onchange: (ev) => { egg.useFonts = ev.target.checked; renderEgg(); } }), t("egg.useFonts")),
    h("div", { class: "settings-grid" }, FONT_FIELDS.map(fontControl)),
    h("div", { class: "toolbar" }, h("button", { class: "secondary", type: "button", id: "egg-check-fonts", onclick: checkFonts,
      disabled: !egg.useFonts || !state.client }, t("egg.checkFonts"))),
    h("div", { id: "egg-font-check" }));
}

// ---------------------------------------------------------------- submit

async function submitEgg() {
  const problems = showProblems();
  const facts = recordingFacts();
  if (!facts || !facts.stereo) {
    showBanner(t("egg.pickFirst"), "error");
    return;
  }
  if (problems.length) return;
  const { config } = current();
  const button = $("egg-submit");
  if (button) button.disabled = true;
  try {
    const view = await state.client.task(eggSettings.envelope(facts.entry.id, newKey("egg"), config));
    egg.jobs.unshift({ id: view.id, view, name: facts.entry.name, folder: state.folder ? state.folder.id : null });
    clearBanner();
    showBanner(t("egg.submitted", { name: facts.entry.name }), "info");
    schedulePoll(0);
    switchView("jobs");
  } catch (e) {
    showError(e, { op: "egg" });
  } finally {
    if (button) button.disabled = false;
  }
}

// ---------------------------------------------------------------- jobs

const pacer = new PollPacer();
let pollTimer = null;

function schedulePoll(ms) {
  if (pollTimer !== null) clearTimeout(pollTimer);
  pollTimer = setTimeout(pollJobs, ms);
}

async function pollJobs() {
  pollTimer = null;
  let changed = false;
  let failed = false;
  for (const job of egg.jobs) {
    if (!ACTIVE_STATES.has(job.view.state)) continue;
    try {
      const view = await state.client.task({ op: "job", id: job.id }, { priority: PRIORITY.poll });
      if (view.state !== job.view.state || view.progress !== job.view.progress) changed = true;
      job.view = view;
    } catch {
      failed = true;
    }
  }
  if (state.view === "jobs" && (changed || failed)) renderEggJobs();
  if (egg.jobs.some((j) => ACTIVE_STATES.has(j.view.state))) schedulePoll(pacer.next({ changed, failed }));
}

function renderEggJob(job) {
  const v = job.view;
  const progress = typeof v.progress === "number" && Number.isFinite(v.progress) ? Math.min(1, Math.max(0, v.progress)) : 0;
  const active = ACTIVE_STATES.has(v.state);
  const name = job.name ?? t("jobs.eggEarlier", { id: String(job.id).slice(0, 8) });
  const stateText = v.state === "running" ? `${t("state.running")} ${(progress * 100).toFixed(0)}%` : t(`state.${v.state}`);
  const button = (action, label, onclick) => h("button", { class: "secondary", type: "button", "data-action": action, onclick }, label);
  const header = h("header", {},
    h("b", { text: `${t("jobs.egg")} · ${name}` }),
    h("span", { class: `state-${v.state}`, text: stateText }),
    active ? button("cancel", t("jobs.cancel"), () => cancelJob(job)) : null,
    RETRYABLE_STATES.has(v.state) ? button("retry", t("jobs.retry"), () => retryJob(job)) : null,
    v.state === "succeeded" ? button("view", t("jobs.view"), () => openEggResult(job)) : null,
    v.state === "succeeded" ? button("save", saveLabel(), () => saveJob(job)) : null);
  const bar = h("div", { class: "bar" }, h("i", { style: `width:${(v.state === "succeeded" ? 100 : progress * 100).toFixed(1)}%` }));
  const error = v.error_code ? h("p", { class: "err state-failed", text: t(eggErrorKey(v.error_code), { code: v.error_code }) }) : null;
  const saved = job.saved ? h("p", { class: "state-succeeded", text: t("egg.saved", { names: job.saved.saved.join(", ") }) }) : null;
  const stateClass = v.state === "succeeded" ? "succeeded" : RETRYABLE_STATES.has(v.state) ? "failed" : "running";
  return h("div", { class: `job egg ${stateClass}`, "data-job": job.id, "data-state": v.state }, header, bar, error, saved);
}

async function cancelJob(job) {
  try {
    job.view = await state.client.task({ op: "cancel_job", id: job.id });
    renderEggJobs();
    schedulePoll(0);
  } catch (e) {
    showError(e, { op: "cancel_job" });
  }
}

async function retryJob(job) {
  try {
    const view = await state.client.task({ op: "retry", id: job.id, key: newKey("retry") });
    egg.jobs.unshift({ ...job, id: view.id, view, saved: null, earlier: false });
    renderEggJobs();
    schedulePoll(0);
  } catch (e) {
    showError(e, { op: "retry" });
  }
}

export async function saveJob(job) {
  const folder = job.folder ?? (state.folder ? state.folder.id : null);
  if (!folder) {
    showBanner(t("egg.saveNeedsFolder"), "error");
    return;
  }
  try {
    job.saved = await state.client.task({ op: "save_job", id: job.id, directory: folder });
    if (job.saved.retention_warning) showBanner(job.saved.retention_warning, "info");
    else clearBanner();
    if (state.view === "jobs") renderEggJobs();
    if (state.view === "egg") renderEgg();
  } catch (e) {
    showError(e, { op: "save_job" });
  }
}

// EGG jobs of this session still running, or finished and not saved.
export function eggHasUnsavedWork() {
  return egg.jobs.some((j) => !j.earlier && (ACTIVE_STATES.has(j.view.state) || (j.view.state === "succeeded" && !j.saved)));
}

// ---------------------------------------------------------------- result

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function openEggResult(job) {
  for (const old of (egg.result && egg.result.figures) || []) URL.revokeObjectURL(old.url);
  egg.result = { jobId: job.id, job, status: "loading" };
  egg.zoom = "fit"; // a result opens with its figures as wide as the panel
  switchModule("M03");
  switchView("egg");
  try {
    const view = await state.client.task({ op: "job", id: job.id });
    const files = (view.result_manifest && Array.isArray(view.result_manifest.files)) ? view.result_manifest.files : [];
    const byName = new Map(files.map((f) => [f.name, f]));
    const read = async (name) => {
      const file = byName.get(name);
      if (!file) return null;
      const answer = await state.client.task({ op: "result", job: job.id, id: file.id });
      return decodeBase64(answer.base64);
    };
    const metaBytes = await read(METADATA_NAME);
    const summary = metaBytes ? metadataSummary(JSON.parse(new TextDecoder().decode(metaBytes))) : null;
    const figures = [];
    for (const name of FIGURE_NAMES) {
      const bytes = await read(name);
      if (bytes) figures.push({ name, url: URL.createObjectURL(new Blob([bytes], { type: "image/png" })) });
    }
    let table = null;
    const csv = byName.get(TABLE_NAME);
    if (csv && csv.size_bytes <= MAX_SHOWN_TABLE_BYTES) table = parseCsv(new TextDecoder().decode(await read(TABLE_NAME)), MAX_SHOWN_ROWS);
    else if (csv) table = { unavailable: true };
    egg.result = { jobId: job.id, job, status: "ready", summary, figures, table, files };
  } catch (e) {
    egg.result = { jobId: job.id, job, status: "error" };
    showError(e, { op: "result" });
  }
  if (state.view === "egg") renderEgg();
}

function figureWidth(natural) {
  return egg.zoom === "fit" ? "100%" : `${Math.round(natural * egg.zoom)}px`;
}

function applyZoom() {
  for (const img of document.querySelectorAll("#egg-result img.egg-figure")) {
    if (img.naturalWidth) img.style.width = figureWidth(img.naturalWidth);
  }
}

// Zooming starts from the size on show: from "fit", the panel's width over
// the figure's own.
function zoomBy(factor) {
  let now = egg.zoom;
  if (now === "fit") {
    const img = document.querySelector("#egg-result img.egg-figure");
    now = img && img.naturalWidth && img.clientWidth ? img.clientWidth / img.naturalWidth : 1;
  }
  egg.zoom = Math.min(4, Math.max(0.25, now * factor));
  applyZoom();
}

function renderSummary(summary, job) {
  if (!summary) return null;
  const row = (label, value) => h("tr", {}, h("th", { text: label }), h("td", { text: value }));
  const evidence = [];
  if (summary.praat) evidence.push(t("egg.praatEvidence", { method: summary.praat.method, floor: summary.praat.floor, ceiling: summary.praat.ceiling }));
  evidence.push(summary.reaper
    ? t("egg.reaperEvidence", { method: summary.reaper.method, floor: summary.reaper.floor, ceiling: summary.reaper.ceiling })
    : t("egg.noReaper"));
  return h("table", { class: "params egg-summary", id: "egg-summary" },
    row(t("egg.method"), summary.methodVersion ?? ""),
    row(t("egg.f0Evidence"), `${summary.f0Policy ?? ""} · ${evidence.join(" · ")}`),
    row(t("egg.masked"), String(summary.maskedRows)),
    summary.channelRoles ? row(t("egg.roles"), summary.channelRoles.map((r, i) => `${i + 1}: ${t(`egg.role.${r}`)}`).join(", ")) : null,
    summary.region ? row(t("egg.regionDone"), `${summary.region[0]}–${summary.region[1]} s`) : null,
    summary.bounded ? row(t("egg.longBounded"), "✓") : null,
    row(t("egg.files"), (job.view.result_manifest?.files ?? []).map((f) => summary.exportNames[f.name] ?? f.name).join(", ")));
}

function renderTable(table) {
  if (!table) return null;
  if (table.unavailable) return h("p", { class: "muted", text: t("egg.tableUnavailable") });
  return h("div", { class: "egg-table" },
    h("h3", { text: t("egg.table", { shown: table.rows.length, total: table.total }) }),
    h("table", { class: "params", id: "egg-table" },
      h("thead", {}, h("tr", {}, table.columns.map((c) => h("th", { text: c })))),
      h("tbody", {}, table.rows.map((r) => h("tr", {}, r.map((cell) => h("td", { text: shownCell(cell) })))))));
}

// The inverse filter's comparison: the three spectra over frequency and the
// three central excerpts over relative time, each drawn to its own range,
// as wide as the panel (drawn again whenever its width changes).
const INVERSE_WIDTH = 900; // before the canvas is laid out
const INVERSE_HEIGHT = 200;
const INVERSE_PAD = 28;
const INVERSE_COLOURS = ["#1f4e8c", "#c0392b", "#2b9348"];

function inversePlot(id, xs, series, unit) {
  const el = h("canvas", { id, width: INVERSE_WIDTH, height: INVERSE_HEIGHT, class: "egg-inverse-canvas" });
  let drawnWidth = 0;
  const draw = () => {
    const width = Math.round(el.clientWidth) || INVERSE_WIDTH;
    if (width === drawnWidth) return;
    drawnWidth = width;
    const dpr = window.devicePixelRatio || 1;
    el.width = Math.round(width * dpr);
    el.height = Math.round(INVERSE_HEIGHT * dpr);
    drawInverse(el, width, dpr, xs, series, unit);
  };
  draw();
  if (typeof ResizeObserver === "function") {
    let shown = false;
    const watch = new ResizeObserver(() => {
      // a canvas taken out of the page (a new result) is watched no more
      if (!el.isConnected) { if (shown) watch.disconnect(); return; }
      shown = true;
      draw();
    });
    watch.observe(el);
  }
  return el;
}

function drawInverse(el, width, dpr, xs, series, unit) {
  const g = el.getContext("2d");
  if (!g) return;
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  const finite = (values) => values.filter((v) => v !== null && Number.isFinite(v));
  const [x0, x1] = [Math.min(...finite(xs)), Math.max(...finite(xs))];
  const all = series.flatMap(finite);
  const [y0, y1] = all.length ? [Math.min(...all), Math.max(...all)] : [0, 1];
  const px = (x) => INVERSE_PAD + ((x - x0) / (x1 - x0 || 1)) * (width - 2 * INVERSE_PAD);
  const py = (y) => INVERSE_HEIGHT - INVERSE_PAD - ((y - y0) / (y1 - y0 || 1)) * (INVERSE_HEIGHT - 2 * INVERSE_PAD);
  g.fillStyle = "#fff";
  g.fillRect(0, 0, width, INVERSE_HEIGHT);
  g.strokeStyle = "#999";
  g.strokeRect(INVERSE_PAD, INVERSE_PAD, width - 2 * INVERSE_PAD, INVERSE_HEIGHT - 2 * INVERSE_PAD);
  series.forEach((values, k) => {
    g.strokeStyle = INVERSE_COLOURS[k];
    g.beginPath();
    let started = false;
    for (let i = 0; i < xs.length; i++) {
      if (values[i] === null || !Number.isFinite(values[i])) { started = false; continue; }
      if (started) g.lineTo(px(xs[i]), py(values[i])); else g.moveTo(px(xs[i]), py(values[i]));
      started = true;
    }
    g.stroke();
  });
  g.fillStyle = "#333";
  g.font = "11px sans-serif";
  const label = (v) => `${Number(v.toPrecision(4))}`;
  g.fillText(`${label(x0)} ${unit}`, INVERSE_PAD, INVERSE_HEIGHT - 8);
  g.fillText(`${label(x1)} ${unit}`, width - INVERSE_PAD - 70, INVERSE_HEIGHT - 8);
  g.fillText(label(y1), 2, INVERSE_PAD + 4);
  g.fillText(label(y0), 2, INVERSE_HEIGHT - INVERSE_PAD);
}

function renderInverse(view) {
  if (!view) return null;
  const legend = h("div", { class: "toolbar", id: "egg-inverse-legend" }, INVERSE_SERIES.map((key, k) =>
    h("span", { style: `color: ${INVERSE_COLOURS[k]}`, text: `— ${t(`egg.inverse.${key}`)}` })));
  return h("section", { id: "egg-inverse" },
    view.lpOrder !== null && view.gciCount !== null
      ? h("p", { class: "muted", text: t("egg.inverse.facts", { order: view.lpOrder, gcis: view.gciCount }) }) : null,
    legend,
    h("h3", { text: t("egg.inverse.spectra") }),
    inversePlot("egg-inverse-spectra", view.frequencies, view.spectra, "Hz"),
    h("h3", { text: t("egg.inverse.excerpts") }),
    inversePlot("egg-inverse-excerpts", view.times, view.waves, "s"));
}

function renderResultPanel() {
  const result = egg.result;
  if (!result) return h("p", { class: "muted", id: "egg-result", text: t("egg.noResult") });
  const job = result.job;
  const name = job.name ?? String(job.id).slice(0, 8);
  const head = h("div", { class: "toolbar" }, h("h2", { text: t("egg.result", { name }) }),
    result.status === "ready" ? h("button", { class: "primary", type: "button", id: "egg-save", onclick: () => saveJob(job) }, saveLabel()) : null,
    job.saved ? h("span", { class: "state-succeeded", id: "egg-saved", text: t("egg.saved", { names: job.saved.saved.join(", ") }) }) : null);
  if (result.status === "loading") return h("section", { id: "egg-result" }, head, h("p", { class: "muted", text: t("egg.loading") }));
  if (result.status !== "ready") return h("section", { id: "egg-result" }, head);
  const zoomBar = h("div", { class: "toolbar" },
    h("b", { text: t("egg.figures") }),
    h("button", { class: "secondary", type: "button", id: "egg-zoom-in", onclick: () => zoomBy(ZOOM_STEP) }, t("egg.zoomIn")),
    h("button", { class: "secondary", type: "button", id: "egg-zoom-out", onclick: () => zoomBy(1 / ZOOM_STEP) }, t("egg.zoomOut")),
    h("button", { class: "secondary", type: "button", id: "egg-zoom-full", onclick: () => { egg.zoom = 1; applyZoom(); } }, t("egg.zoomFull")),
    h("button", { class: "secondary", type: "button", id: "egg-zoom-fit", onclick: () => { egg.zoom = "fit"; applyZoom(); } }, t("egg.zoomFit")));
  const figures = result.figures.map((f) => h("div", { class: "egg-figure-wrap" },
    h("img", { class: "egg-figure", src: f.url, alt: f.name, "data-name": f.name, onload: (ev) => applyZoom(ev) })));
  return h("section", { id: "egg-result" }, head, renderSummary(result.summary, job),
    result.figures.length ? zoomBar : null, figures, renderInverse(result.summary?.inverse), renderTable(result.table));
}

// ---------------------------------------------------------------- view

export function renderEgg() {
  const root = $("view-egg");
  if (!moduleAvailable("M03")) {
    root.replaceChildren(h("p", { class: "muted", text: t("egg.unavailable") }));
    return;
  }
  const reaper = egg.form.f0_policy === "audio-f0/2";
  const main = MAIN_FIELDS.filter((n) => n !== "keep_reaper_f0" || reaper).map(control);
  const more = h("details", { class: "group", open: MORE_FIELDS.some((n) => egg.form[n] !== eggSettings.formOf(eggSettings.defaultConfig())[n]) },
    h("summary", {}, t("egg.more")), h("div", { class: "settings-grid" }, MORE_FIELDS.map(control)));
  // The GCI F0's outlier filter judges each cycle against the whole
  // analysis, not its neighbourhood: said where the track is chosen.
  const settings = h("fieldset", { id: "egg-settings" }, h("legend", { text: t("egg.settings") }),
    h("div", { class: "settings-grid" }, main), h("p", { class: "muted", id: "egg-gci-f0-note", text: t("egg.note.gciF0") }), more);
  const submit = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "egg-submit", onclick: submitEgg, disabled: !state.client }, t("egg.submit")),
    h("button", { class: "secondary", type: "button", id: "egg-preview-open", disabled: !state.client || !egg.fileId,
      onclick: () => openEggPreview(egg.fileId, previewConfig, selectedEntry()?.size ?? 0) }, t("egg.preview.open")));
  root.replaceChildren(renderRecording(), settings, renderFonts(),
    h("ul", { class: "problems", id: "egg-problems", hidden: true }), submit, h("section", { id: "egg-preview" }),
    renderResultPanel());
  renderEggPreview();
  renderFontCheck();
  showProblems();
}

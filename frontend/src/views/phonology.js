// The phonology view (module M14): a dialectologist's syllabary table
// (spreadsheet, text or Word) becomes the ordered initials, finals and
// tones and the three documents of a fieldwork report. Choose a table; pick
// its sheet, start row and columns on a sample of its first rows; preview
// the induction (the rows not used, each with its reason, and the initials
// × finals matrix); edit merges, orders and tone names with the preview
// following; export; save the three documents into a chosen folder.
// Each step is a phonology job of the local task service.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer, RETRYABLE_STATES } from "../lib/jobs.js";
import { bytesToBase64, columnProblem, defaultTableForm, editableSettings, EMPTY_FINAL_LABEL, followMerges, MAX_TABLE_BYTES,
  mergeText, orderText, parseMerges, parseOrder, PHONOLOGY_CODES, phonologyBody, phonologyConfig, phonologyErrorKey, phonologyMatrix, rejectedRows,
  guessColumns, sampleRows, tableExtensionOk, toneNameProblem, withGuessedColumns } from "../lib/phonology.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { readyCompute } from "./compute.js";
import { WORKSPACE_FOLDER } from "../lib/web_tasks.js";
import { $, catalogue, state, t } from "./state.js";
import { engineText } from "../lib/messages.js";
import { SKIP_REASONS } from "../lib/phonology_messages.js";

// A row's reason in the page's language (one the page does not know as it came).
const skipReason = (reason) => (SKIP_REASONS[reason] ? engineText(SKIP_REASONS[reason], reason, state.locale) : reason);

const PREVIEW_NAME = "m14-preview.json";
// The matrix shows at most this many finals across; the documents hold all.
const MATRIX_MAX_FINALS = 60;

export const phonology = {
  table: null, // {asset_id, sha256, name, size}
  bytes: null, // the table's bytes, for the page's computation host
  inPage: false, // whether the shown inspection or preview was computed in the window
  form: defaultTableForm(),
  inspection: null, // the table's sheets, width and sample
  guess: null, // the columns the sample suggested ({character_column, ipa_column}), "none", or null before a table
  preview: null, // the induction: analysis, diagnostics, the settings it was made under
  defaults: null, // the settings of the table as read
  settings: null, // the settings being edited; the preview follows them
  drafts: {}, // merge and order fields as typed, until they are taken
  mergeProblem: null, // {field, pair}: a typed merge that is not one
  exported: null, // {job, names}
  saved: null, // the bridge's answer
  busy: null, // the text of the step under way
  failure: null, // the public code of the last failed job
  keptForm: {}, // the table form the account keeps, where a new table starts
};

export function phonologyHasUnsavedWork() {
  return Boolean(phonology.exported && !phonology.saved);
}

function rerender() {
  if (state.view === "phonology") renderPhonology();
}

const web = () => Boolean(state.client && state.client.web);

// ---------------------------------------------------------------- kept settings

// The table form the account keeps (M14 `options`): which sheet, from which
// row, and which columns hold the syllables, the characters and the notes;
// a table chosen next starts from it.
const KEPT_OPTIONS = ["table_index", "start_row", "character_column", "ipa_column", "note_column"];

export function phonologyKeptValues() {
  return { options: Object.fromEntries(KEPT_OPTIONS.map((key) => [key, phonology.form[key]])) };
}

function keepPhonology() {
  if (state.keepSettings) void state.keepSettings("M14", phonologyKeptValues());
}

// Takes the kept table form: whole numbers from 1 (the sheet from 0; the
// notes may be none); it applies to the next table chosen.
export function restorePhonologySettings(values) {
  const options = values && values.options && typeof values.options === "object" ? values.options : null;
  if (!options) return;
  const kept = {};
  for (const key of KEPT_OPTIONS) {
    const value = options[key];
    const least = key === "table_index" ? 0 : 1;
    if ((key === "note_column" && value === null) || (Number.isInteger(value) && value >= least && value <= 10001)) kept[key] = value;
  }
  phonology.keptForm = kept;
  if (!phonology.table) phonology.form = { ...defaultTableForm(), ...kept };
  rerender();
}

// A new workspace (or none): its table and results are gone.
export function resetPhonology() {
  Object.assign(phonology, { table: null, bytes: null, inspection: null, preview: null, exported: null, saved: null,
    failure: null, form: { ...defaultTableForm(), ...phonology.keptForm }, guess: null });
  forgetSettings();
}

// ---------------------------------------------------------------- jobs

// Runs one phonology job to its end and answers the parsed preview file
// (inspect, preview) or the finished job view (export); null on failure.
async function runJob(action, extra) {
  phonology.failure = null;
  const body = phonologyBody(phonology.table, phonologyConfig(action, phonology.form, extra), newKey("m14"));
  return followJob(action, await state.client.task({ op: "m14_create", body }));
}

// Inspections and previews run in the window's computation host when it is
// on (the table's bytes are here: no job), with the same answer and codes;
// anything else the host cannot do goes to a job.
async function runLook(action, extra) {
  const host = readyCompute();
  if (host && phonology.bytes) {
    phonology.failure = null;
    try {
      const answer = await host.call("phonology", phonology.bytes,
        { name: phonology.table.name, config: phonologyConfig(action, phonology.form, extra) });
      phonology.inPage = true;
      return answer;
    } catch (e) {
      const code = String((e && e.message) || "");
      if (PHONOLOGY_CODES.has(code)) {
        phonology.inPage = true;
        phonology.failure = { code, job: null, action, retryable: false };
        return null;
      }
    }
  }
  phonology.inPage = false;
  return runJob(action, extra);
}

// Follows a created (or retried) job to its end; a failed one leaves its
// code and job for the retry button.
async function followJob(action, created) {
  let view = created;
  const pacer = new PollPacer({ fastMs: 250 });
  let wait = 0;
  while (ACTIVE_STATES.has(view.state)) {
    await new Promise((resolve) => setTimeout(resolve, wait));
    let changed = false, failed = false;
    try {
      const next = await state.client.task({ op: "job", id: view.id }, { priority: PRIORITY.poll });
      changed = next.state !== view.state;
      view = next;
    } catch {
      failed = true;
    }
    wait = pacer.next({ changed, failed });
  }
  if (view.state !== "succeeded") {
    phonology.failure = { code: view.error_code || view.state, job: view.id, action, retryable: RETRYABLE_STATES.has(view.state) };
    return null;
  }
  if (action === "export") return view;
  const files = view.result_manifest && Array.isArray(view.result_manifest.files) ? view.result_manifest.files : [];
  const file = files.find((f) => f.name === PREVIEW_NAME);
  if (!file) throw new TypeError(`result without ${PREVIEW_NAME}`);
  const answer = await state.client.task({ op: "result", job: view.id, id: file.id });
  return JSON.parse(new TextDecoder().decode(base64ToBytes(answer.base64)));
}

async function step(text, work) {
  phonology.busy = text;
  rerender();
  try {
    await work();
    if (!phonology.failure) clearBanner();
  } catch (e) {
    showError(e, { op: "m14" });
  } finally {
    phonology.busy = null;
    rerender();
  }
}

// ---------------------------------------------------------------- steps

async function chooseTable(file) {
  if (!file) return;
  if (!tableExtensionOk(file.name)) { showBanner(t("phonology.badFormat"), "error"); return; }
  Object.assign(phonology, { table: null, bytes: null, inspection: null, preview: null, exported: null, saved: null,
    failure: null, form: defaultTableForm(), guess: null });
  forgetSettings();
  await step(t("phonology.reading"), async () => {
    if (file.size > MAX_TABLE_BYTES) {
      showBanner(catalogue.text("errors.phonology.fileSizeLimit", {}, state.locale), "error");
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const imported = await state.client.task({ op: "m14_import", base64: bytesToBase64(bytes), name: file.name });
    phonology.table = { ...imported, name: imported.name || file.name, size: file.size };
    phonology.bytes = bytes;
    phonology.inspection = await runLook("inspect");
    guessTableColumns();
  });
}

// A newly chosen table's columns as its sample suggests; the form shows the
// guess, and the user may swap it, before any preview runs.
function guessTableColumns() {
  const inspection = phonology.inspection;
  if (!inspection) return;
  const guess = guessColumns(inspection, phonology.form.start_row);
  phonology.guess = guess ?? "none";
  if (!guess) return;
  phonology.form = withGuessedColumns(phonology.form, guess, inspection.column_count || 0);
  keepPhonology();
}

function swapColumns() {
  const form = phonology.form;
  [form.character_column, form.ipa_column] = [form.ipa_column, form.character_column];
  if (phonology.guess && phonology.guess !== "none") phonology.guess = { character_column: form.character_column, ipa_column: form.ipa_column };
  keepPhonology();
  phonology.preview = null;
  phonology.exported = null;
  phonology.saved = null;
  forgetSettings();
  rerender();
}

// Runs the failed job again (same table and settings, a new key), and puts
// its answer where the first run's would have gone.
async function retryFailed() {
  const failed = phonology.failure;
  if (!failed || !failed.retryable) return;
  await step(t(failed.action === "inspect" ? "phonology.reading" : "phonology.working"), async () => {
    phonology.failure = null;
    const answer = await followJob(failed.action, await state.client.task({ op: "retry", id: failed.job, key: newKey("retry") }));
    if (!answer) return;
    if (failed.action === "inspect") phonology.inspection = answer;
    else if (failed.action === "preview") takePreview(answer);
    else phonology.exported = { job: answer.id, names: answer.result_manifest.files.map((f) => f.name) };
  });
}

function forgetSettings() {
  Object.assign(phonology, { defaults: null, settings: null, drafts: {}, mergeProblem: null });
}

// Takes a preview's answer; the first one of a table also gives the
// settings to edit.
function takePreview(answer) {
  phonology.preview = answer;
  if (!phonology.settings) {
    phonology.defaults = editableSettings(answer.config);
    phonology.settings = editableSettings(answer.config);
  }
}

async function inspectAgain() {
  forgetSettings();
  phonology.preview = null;
  phonology.exported = null;
  phonology.saved = null;
  await step(t("phonology.reading"), async () => {
    phonology.inspection = await runLook("inspect");
    guessTableColumns();
  });
}

async function previewTable() {
  forgetSettings();
  phonology.exported = null;
  phonology.saved = null;
  await step(t("phonology.working"), async () => {
    const answer = await runLook("preview");
    if (answer) takePreview(answer);
  });
}

// The preview under the edited settings. Edits made while one runs are
// taken by one more run after it; a refusal keeps the last preview shown
// beside the refusal's text.
let settingsRunning = false;
let settingsAgain = false;
let settingsTimer = null;

function settingsChanged(delayMs = 0) {
  phonology.exported = null;
  phonology.saved = null;
  clearTimeout(settingsTimer);
  settingsTimer = setTimeout(previewSettings, delayMs);
}

async function previewSettings() {
  if (!phonology.settings || phonology.mergeProblem || settingsProblem()) { rerender(); return; }
  if (settingsRunning) { settingsAgain = true; return; }
  settingsRunning = true;
  try {
    const settings = JSON.parse(JSON.stringify(phonology.settings));
    await step(t("phonology.working"), async () => {
      const answer = await runLook("preview", { settings });
      if (answer && phonology.settings) takePreview(answer);
    });
  } finally {
    settingsRunning = false;
  }
  if (settingsAgain) {
    settingsAgain = false;
    await previewSettings();
  }
}

// The first tone name the documents cannot take, or null.
function settingsProblem() {
  const s = phonology.settings;
  if (!s) return null;
  for (const tone of s.tone_order) {
    const problem = toneNameProblem(s.tone_map[tone]);
    if (problem) return problem;
  }
  return null;
}

async function exportDocuments() {
  if (!phonology.preview) return;
  phonology.saved = null;
  await step(t("phonology.working"), async () => {
    const view = await runJob("export", { settings: phonology.settings || phonology.preview.config });
    phonology.exported = view ? { job: view.id, names: view.result_manifest.files.map((f) => f.name) } : null;
  });
}

async function saveDocuments() {
  if (!phonology.exported) return;
  let grant;
  try {
    // The server's page hands the documents to the browser as downloads.
    grant = web() ? { id: WORKSPACE_FOLDER } : await state.client.invoke("choose", { purpose: "output" });
  } catch (e) {
    showError(e, { op: "choose" });
    return;
  }
  if (!grant) return;
  await step(t("phonology.working"), async () => {
    phonology.saved = await state.client.task({ op: "m14_save", job: phonology.exported.job, directory: grant.id });
    if (phonology.saved.retention_warning) showBanner(phonology.saved.retention_warning, "info");
  });
}

// ---------------------------------------------------------------- render

function numberSelect(id, value, count, onpick, withNone = false) {
  const options = [];
  if (withNone) options.push(h("option", { value: "" }, t("phonology.noNotes")));
  for (let n = 1; n <= count; n += 1) options.push(h("option", { value: String(n) }, t("phonology.column", { n })));
  const select = h("select", { id, onchange: (ev) => onpick(ev.target.value === "" ? null : Number(ev.target.value)) }, options);
  select.value = value === null ? "" : String(value);
  return select;
}

function field(label, control) {
  return h("label", { class: "field" }, h("span", {}, label), control);
}

function tableForm(inspection) {
  const form = phonology.form;
  const width = inspection.column_count || 0;
  const pick = (key, reinspect) => async (value) => {
    form[key] = value;
    keepPhonology();
    if (reinspect) await inspectAgain();
    else { phonology.preview = null; phonology.exported = null; phonology.saved = null; rerender(); }
  };
  const sheet = h("select", { id: "m14-sheet", onchange: (ev) => pick("table_index", true)(Number(ev.target.value)) },
    (inspection.tables || []).map((name, i) => h("option", { value: String(i) }, name)));
  sheet.value = String(form.table_index);
  const start = h("input", { id: "m14-start-row", type: "number", min: 1, max: 10001, value: form.start_row,
    onchange: (ev) => { const n = Number(ev.target.value); if (Number.isInteger(n) && n >= 1) pick("start_row", false)(n); } });
  const guess = phonology.guess;
  const guessLine = guess ? h("p", { id: "m14-column-guess", class: guess === "none" ? "err" : "hint" },
    guess === "none" ? t("phonology.notGuessed")
      : t("phonology.guessed", { characters: form.character_column, syllables: form.ipa_column }), " ",
    h("button", { type: "button", class: "secondary", id: "m14-swap-columns", disabled: Boolean(phonology.busy), onclick: swapColumns },
      t("phonology.swapColumns"))) : null;
  return h("div", {}, guessLine, h("div", { class: "m14-form toolbar" },
    field(t("phonology.table"), sheet),
    field(t("phonology.startRow"), start),
    field(t("phonology.syllable"), numberSelect("m14-ipa-column", form.ipa_column, width, pick("ipa_column", false))),
    field(t("phonology.characters"), numberSelect("m14-character-column", form.character_column, width, pick("character_column", false))),
    field(t("phonology.notes"), numberSelect("m14-note-column", form.note_column, width, pick("note_column", false), true))));
}

function sampleTable(inspection) {
  const form = phonology.form;
  const width = inspection.column_count || 0;
  const role = (c) => c === form.ipa_column ? t("phonology.syllable") : c === form.character_column ? t("phonology.characters")
    : c === form.note_column ? t("phonology.notes") : "";
  const head = h("tr", {}, h("th", {}, t("phonology.row")),
    Array.from({ length: width }, (_, i) => h("th", { class: role(i + 1) ? "m14-chosen" : "" }, `${i + 1}`, role(i + 1) ? h("br") : null, role(i + 1))));
  const body = sampleRows(inspection).map((r) => r.gap
    ? h("tr", { class: "m14-gap" }, h("td", { colspan: width + 1 }, "…"))
    : h("tr", { class: r.row < form.start_row ? "m14-before" : "" }, h("td", {}, String(r.row)),
      r.cells.map((c, i) => h("td", { class: role(i + 1) ? "m14-chosen" : "" }, c))));
  return h("div", { class: "m14-sample" }, h("h3", {}, t("phonology.sample", { total: inspection.total_rows })),
    h("div", { class: "table-wrap" }, h("table", { id: "m14-sample", class: "data" }, h("thead", {}, head), h("tbody", {}, body))));
}

// The settings of the documents, edited in place: merges and orders as
// text (taken when the field is left), tone names as one types. Each change
// runs the preview again; a blank or overlong tone name holds it back.
function settingsEditor() {
  const s = phonology.settings;
  const toneLine = () => s.tone_order.map((tone) => {
    const name = s.tone_map[tone];
    return name && name !== tone ? `${tone} ${name}` : tone;
  }).join(" / ");
  const problemLine = h("p", { class: "err", id: "m14-tone-problem" });
  const showProblem = () => {
    const problem = settingsProblem();
    problemLine.textContent = problem ? t(problem === "blank" ? "phonology.toneBlank" : "phonology.toneLong") : "";
    problemLine.hidden = !problem;
    const exportButton = $("m14-export");
    if (exportButton) exportButton.disabled = !exportReady();
    const shown = $("m14-tone-line");
    if (shown) shown.textContent = toneLine();
  };
  const textField = (id, label, shown, take) => field(label, h("input", { type: "text", id, class: "ipa m14-setting",
    value: phonology.drafts[id] ?? shown, spellcheck: false,
    oninput: (ev) => { phonology.drafts[id] = ev.target.value; },
    onchange: (ev) => {
      delete phonology.drafts[id];
      take(ev.target.value);
      settingsChanged();
    } }));
  const mergeField = (id, label, mapKey, orderKey) => textField(id, label, mergeText(s[mapKey]), (text) => {
    const read = parseMerges(text);
    if (read.bad !== undefined) { phonology.mergeProblem = { field: id, pair: read.bad }; return; }
    if (phonology.mergeProblem && phonology.mergeProblem.field === id) phonology.mergeProblem = null;
    s[orderKey] = followMerges(s[orderKey], s[mapKey], read.map);
    s[mapKey] = read.map;
  });
  const orderField = (id, label, orderKey) => textField(id, label, orderText(s[orderKey]), (text) => { s[orderKey] = parseOrder(text); });
  const names = s.tone_order.map((tone) => field(tone, h("input", { type: "text", class: "m14-tone-name", "data-tone": tone,
    value: s.tone_map[tone] ?? "", maxlength: 200,
    oninput: (ev) => {
      s.tone_map[tone] = ev.target.value;
      showProblem();
      if (!settingsProblem()) settingsChanged(400);
    } })));
  const mergeProblem = phonology.mergeProblem;
  // The settings' refusal shows here too, beside the fields to mend.
  const refusal = phonology.failure && phonology.failure.action === "preview" ? phonology.failure.code : null;
  const editor = h("div", { class: "m14-settings", id: "m14-settings" },
    h("h3", {}, t("phonology.settings")),
    h("p", { class: "hint" }, t("phonology.settingsHint")),
    h("div", { class: "m14-form toolbar" },
      mergeField("m14-initial-map", t("phonology.initialMerges"), "initial_map", "initial_order"),
      mergeField("m14-final-map", t("phonology.finalMerges"), "final_map", "final_order")),
    mergeProblem ? h("p", { class: "err", id: "m14-merge-problem" }, t("phonology.mergeBad", { pair: mergeProblem.pair })) : null,
    refusal ? h("p", { class: "err", id: "m14-settings-refused", "data-code": refusal }, t(phonologyErrorKey(refusal), { code: refusal })) : null,
    h("div", { class: "m14-form toolbar m14-orders" },
      orderField("m14-initial-order", t("phonology.initialOrder"), "initial_order"),
      orderField("m14-final-order", t("phonology.finalOrder"), "final_order"),
      orderField("m14-tone-order", t("phonology.toneOrder"), "tone_order")),
    h("p", { id: "m14-tones", class: "m14-inventory" }, t("phonology.toneList"), " ", h("span", { class: "ipa", id: "m14-tone-line" }, toneLine())),
    h("div", { class: "m14-form toolbar" }, h("span", {}, t("phonology.toneNames")), names), problemLine,
    h("div", { class: "toolbar" }, h("button", { class: "secondary", type: "button", id: "m14-reset-settings",
      onclick: () => {
        phonology.settings = editableSettings(phonology.defaults);
        phonology.drafts = {};
        phonology.mergeProblem = null;
        settingsChanged();
      } }, t("phonology.resetSettings"))));
  queueMicrotask(showProblem);
  return editor;
}

// Whether the documents can be exported: a preview under the settings as
// they stand, none refused, no step under way.
function exportReady() {
  const refused = phonology.failure && phonology.failure.action === "preview";
  return Boolean(phonology.preview) && !phonology.busy && !refused && !phonology.mergeProblem && !settingsProblem() &&
    Object.keys(phonology.drafts).length === 0;
}

function previewPanel(preview) {
  const a = preview.analysis;
  const d = preview.diagnostics || {};
  const rejected = rejectedRows(d);
  const config = preview.config;
  const matrix = phonologyMatrix(a.rows, config.initial_order, config.final_order, config.tone_order);
  const shownFinals = matrix.finals.slice(0, MATRIX_MAX_FINALS);
  const parts = [
    h("p", { id: "m14-counts", "data-source": phonology.inPage ? "page" : "service" },
      [t("phonology.accepted", { accepted: d.accepted_rows ?? a.rows.length, total: d.total_rows ?? a.rows.length }),
        t("phonology.initials", { count: matrix.initials.length }), t("phonology.finals", { count: matrix.finals.length }),
        t("phonology.tones", { count: a.unique_tones.length }), phonology.inPage ? t("phonology.inPage") : null].filter(Boolean).join(" · ")),
  ];
  if (phonology.settings) parts.push(settingsEditor());
  if (rejected.length) {
    parts.push(h("details", { id: "m14-rejected", open: true }, h("summary", {}, `${t("phonology.rejected")} (${rejected.length})`),
      h("table", { class: "data" }, h("thead", {}, h("tr", {}, h("th", {}, t("phonology.row")), h("th", {}, t("phonology.reason")))),
        h("tbody", {}, rejected.map((r) => h("tr", {}, h("td", {}, String(r.row)), h("td", {}, skipReason(r.reason))))))));
  }
  if (shownFinals.length < matrix.finals.length) {
    parts.push(h("p", { class: "hint" }, t("phonology.matrixLarge", { initials: matrix.initials.length, finals: matrix.finals.length, shown: shownFinals.length })));
  }
  const toneLabel = (tone) => { const name = (config.tone_map || {})[tone]; return name && name.trim() ? name.trim() : tone; };
  const head = h("tr", {}, h("th", {}, ""), shownFinals.map((f, k) => h("th", { class: "ipa", title: String(matrix.finalCounts[k]) },
    f === "" ? EMPTY_FINAL_LABEL : f)));
  const body = matrix.initials.map((ini, i) => h("tr", {}, h("th", { class: "ipa", title: String(matrix.initialCounts[i]) }, ini),
    shownFinals.map((_, f) => h("td", {}, matrix.cells[i][f].map((c) => h("div", {}, h("span", { class: "m14-chars" }, c.characters),
      h("sub", { class: "ipa" }, toneLabel(c.tone))))))));
  parts.push(h("h3", {}, t("phonology.matrix")),
    h("div", { class: "table-wrap m14-matrix-wrap" }, h("table", { id: "m14-matrix", class: "data m14-matrix" }, h("thead", {}, head), h("tbody", {}, body))));
  return h("div", { class: "m14-preview" }, parts);
}

export function renderPhonology() {
  const root = $("view-phonology");
  if (!root) return;
  const idle = !phonology.busy && Boolean(state.client);
  const chooser = h("input", { id: "m14-file", type: "file", accept: ".xlsx,.xls,.csv,.tsv,.txt,.docx", hidden: true,
    onchange: (ev) => chooseTable(ev.target.files && ev.target.files[0]) });
  const parts = [
    h("div", { class: "toolbar" },
      chooser,
      h("button", { class: phonology.table ? "secondary" : "primary", type: "button", id: "m14-choose", disabled: !idle,
        onclick: () => chooser.click() }, t("phonology.choose")),
      h("span", { id: "m14-table-name" }, phonology.table ? phonology.table.name : t("phonology.none"))),
    h("p", { class: "hint" }, t("phonology.formats")),
  ];
  if (phonology.busy) parts.push(h("p", { id: "m14-busy", class: "hint" }, phonology.busy));
  if (phonology.failure) {
    const { code, retryable } = phonology.failure;
    parts.push(h("p", { id: "m14-failure", class: "err", "data-code": code, "data-job": phonology.failure.job },
      `${t(phonologyErrorKey(code), { code })} ${t("phonology.failed", { code })}`,
      retryable ? h("button", { class: "secondary", type: "button", id: "m14-retry", disabled: !idle, onclick: retryFailed }, t("phonology.retry")) : null));
  }
  const inspection = phonology.inspection;
  if (inspection && phonology.table) {
    parts.push(tableForm(inspection), sampleTable(inspection));
    const problem = columnProblem(phonology.form, inspection.column_count || 0);
    if (problem) parts.push(h("p", { class: "err", id: "m14-column-problem" }, t(problem === "outside" ? "phonology.columnOutside" : "phonology.columnRepeated")));
    parts.push(h("div", { class: "toolbar" },
      h("button", { class: "primary", type: "button", id: "m14-preview", disabled: !idle || Boolean(problem), onclick: previewTable }, t("phonology.preview")),
      h("button", { class: "secondary", type: "button", id: "m14-export", disabled: !idle || !exportReady(), onclick: exportDocuments }, t("phonology.export")),
      h("button", { class: "secondary", type: "button", id: "m14-save", disabled: !idle || !phonology.exported, onclick: saveDocuments }, t(web() ? "web.download" : "phonology.save"))));
  }
  if (phonology.exported) parts.push(h("p", { id: "m14-exported" }, t("phonology.exported", { names: phonology.exported.names.join("、") })));
  if (phonology.saved) parts.push(h("p", { id: "m14-saved", class: "ok" }, web() ? t("web.downloaded") : t("phonology.saved", { count: phonology.saved.count })));
  if (phonology.preview) parts.push(previewPanel(phonology.preview));
  // A field being typed in keeps its focus and caret across the redraw.
  const active = root.contains(document.activeElement) ? document.activeElement : null;
  const key = active && (active.id ? `#${CSS.escape(active.id)}`
    : active.dataset && active.dataset.tone !== undefined ? `input[data-tone="${CSS.escape(active.dataset.tone)}"]` : null);
  const caret = active && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
  root.replaceChildren(h("div", { class: "m14" }, parts));
  const again = key ? root.querySelector(key) : null;
  if (again && again.tagName === "INPUT") {
    again.focus();
    if (caret && again.type === "text") again.setSelectionRange(...caret);
  }
}

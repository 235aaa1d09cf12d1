// The forced-alignment view (module M11): the resources an alignment uses
// (an acoustic model and a pronunciation dictionary, self-tested together
// on the registered runtime: files picked for either wait, marked, until
// "check and apply" has aligned the probe with them, or are discarded), a
// corpus folder of recordings with same-named transcripts, the run
// settings, and the alignment jobs with their stages, log and result files;
// a TextGrid can be viewed tier by tier under the recording's waveform
// (each interval plays its stretch), and the complete results saved into a
// chosen folder. The component manager, folded away, registers a runtime
// folder, imports a component archive or installs the released component.
// Jobs wait, and say why, until a runtime has passed its self-test here.

import { PRIORITY, ReplyError } from "../lib/bridge.js";
import { alignedGrid, alignmentBody, alignmentConfig, BEAM, canAlign, countKey, IMPORT_VALUE, keepChoice, keptChoice, lastStage,
  LEFT_OUT_SHOWN, leftOutRows, modelsFor, PENDING_VALUE, PROVENANCE_NAME, resourceLists, resultInput, RETRY_BEAM,
  TRANSCRIPT_SOURCES } from "../lib/aligner.js";
import { decodeTextGridBytes } from "../lib/annotation.js";
import { describeFailure } from "../lib/errors.js";
import { ACTIVE_STATES, newKey } from "../lib/jobs.js";
import { pageText } from "../lib/messages.js";
import { decodeWav, waveformColumns, waveformOverview } from "../lib/research.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { playAudio } from "./research.js";
import { $, catalogue, state, t } from "./state.js";

// The fixed local project of the desktop.
const PROJECT = "00000000-0000-4000-8000-000000000001";
const POLL_MS = 700;
const PROGRESS_MS = 250;
// Stages of a component operation under way (the others tell of the last one).
const LIVE_STAGES = new Set(["downloading", "verifying", "extracting", "checking"]);
// A waveform below this peak is drawn at full scale rather than magnified.
const SILENT_PEAK = 1e-6;
const WAVE_NOTES = { idle: "aligner.waveLoading", loading: "aligner.waveLoading", none: "aligner.waveNone",
  changed: "aligner.waveChanged", failed: "aligner.waveFailed" };

export const aligner = {
  catalogue: null,
  grants: {}, // purpose -> {id, label}
  applied: null, // id of the model record in use
  pending: { model: null, dictionary: null }, // grants picked, not yet checked
  note: null, // {kind, text}: the last resource check's outcome
  managerOpen: false,
  trusted: "",
  runtimeId: null,
  source: "auto",
  corpus: null, // corpus entries of the bridge
  pairing: null, // what the corpus folder holds: {recordings, paired, left_out}
  beam: BEAM.default,
  retryBeam: RETRY_BEAM.default,
  jobs: [],
  selected: null, // job id
  events: [],
  log: null,
  shown: null, // {name, start, end, tiers, input, wave: {status, record}}
  provenance: null,
  saved: null,
  busy: null,
  progress: null, // the component status while an operation on it runs
  releaseOpen: false,
  polling: false,
};

function rerender() {
  if (state.view === "aligner") renderAligner();
}

// A refusal carrying one of the aligner's codes, in the page's language.
function report(error, op) {
  const code = error instanceof ReplyError && error.reply && typeof error.reply.error === "string" ? error.reply.error : "";
  const key = `aligner.code.${code}`;
  const text = pageText(key, {}, state.locale);
  if (code && text !== key) {
    showBanner(text, "error");
    return text;
  }
  showError(error, { op });
  return describeFailure(error, catalogue, state.locale, { op });
}

async function step(work, op, failed) {
  aligner.busy = t("aligner.working");
  rerender();
  try {
    await work();
    clearBanner();
  } catch (e) {
    const text = report(e, op);
    if (failed) failed(text);
  } finally {
    aligner.busy = null;
    rerender();
  }
}

async function refresh() {
  aligner.catalogue = await state.client.task({ op: "m11_catalog" }, { priority: PRIORITY.poll });
  const runtimes = aligner.catalogue.runtimes || [];
  if (!runtimes.some((r) => r.id === aligner.runtimeId)) {
    aligner.runtimeId = runtimes.length ? runtimes[runtimes.length - 1].id : null;
    aligner.applied = globalThis.localStorage ? keptChoice(localStorage, aligner.runtimeId) : null;
  }
  aligner.jobs = await state.client.task({ op: "m11_jobs" }, { priority: PRIORITY.poll });
  if (aligner.selected) {
    aligner.events = (await state.client.task({ op: "m11_events", id: aligner.selected }, { priority: PRIORITY.poll })).events || [];
  }
}

// Follows the jobs while any of them is still under way.
async function follow() {
  if (aligner.polling) return;
  aligner.polling = true;
  try {
    for (;;) {
      await refresh();
      rerender();
      // A waiting job moves on by itself once a runtime is verified here.
      const runs = Boolean(aligner.catalogue && aligner.catalogue.execution_available);
      if (!aligner.jobs.some((j) => ACTIVE_STATES.has(j.state) && (runs || !j.waiting_reason))) break;
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  } catch (e) {
    report(e, "m11_jobs");
  } finally {
    aligner.polling = false;
  }
  // The job just started has ended: its stage, log and provenance follow.
  const job = aligner.jobs.find((j) => j.id === aligner.selected);
  if (job && job.state === "succeeded" && aligner.detailsOf !== job.id) await select(job);
}

// A picker's dialog; the page is busy until it answers. A cancelled dialog
// changes nothing.
async function choose(purpose) {
  aligner.busy = t("aligner.working");
  rerender();
  try {
    return await state.client.invoke("m11_pick", { purpose });
  } catch (e) {
    report(e, "m11_pick");
    return null;
  } finally {
    aligner.busy = null;
    rerender();
  }
}

async function pick(purpose) {
  const granted = await choose(purpose);
  if (!granted) return;
  aligner.grants[purpose] = granted;
  if (purpose === "corpus") {
    aligner.corpus = null;
    // The shown alignment's recording may be in the folder now chosen.
    if (aligner.shown) loadWave(aligner.shown);
    await readCorpus();
  }
  rerender();
}

// A model or dictionary file, waiting for its check with the other one.
async function importResource(purpose) {
  const granted = await choose(purpose);
  if (!granted) return;
  aligner.pending[purpose] = granted;
  aligner.note = null;
  rerender();
}

function records() {
  return modelsFor(aligner.catalogue, aligner.runtimeId);
}

function applyRecord(id) {
  aligner.applied = id;
  if (globalThis.localStorage && aligner.runtimeId) keepChoice(localStorage, aligner.runtimeId, id);
}

function discardPending() {
  aligner.pending = { model: null, dictionary: null };
  aligner.note = null;
  rerender();
}

// The model and dictionary of a self-test: the files waiting for their
// check, else the applied record's.
function resourcePair() {
  const applied = resourceLists(records(), aligner.applied, aligner.pending).applied;
  return { runtime_id: aligner.runtimeId ?? undefined, model_id: applied?.id,
    model: aligner.pending.model?.id, dictionary: aligner.pending.dictionary?.id };
}

function pairComplete() {
  const pair = resourcePair();
  return Boolean((pair.model || pair.model_id) && (pair.dictionary || pair.model_id));
}

async function component(action) {
  const g = aligner.grants;
  const pair = resourcePair();
  const verified = records().length > 0 && (aligner.catalogue?.runtimes || []).some((r) => r.id === aligner.runtimeId && r.validated);
  const fields = {
    check: { runtime: g.runtime?.id, ...pair },
    // The resources' own check: the registered runtime, else a picked folder.
    apply: { runtime: verified ? undefined : g.runtime?.id, ...pair },
    import: { archive: g.archive?.id, manifest: g.manifest?.id, trusted_manifest_sha256: aligner.trusted.trim().toLowerCase(), ...pair },
    // The released component carries its own model and dictionary.
    download: {},
    install_zip: { archive: g.archive?.id },
    install_folder: { runtime: g.runtime?.id },
  };
  const body = { action: action === "apply" ? "check" : action, ...fields[action] };
  const resources = action === "check" || action === "apply" || action === "import";
  await step(async () => {
    // A self-test shows its stage from the click on: a quick one may be over
    // before the first reading of the catalogue catches it.
    aligner.progress = action === "check" ? { stage: "checking" } : null;
    rerender();
    const running = state.client.task({ op: "m11_component", body });
    const watching = watchProgress(running);
    let answer;
    try {
      answer = await running;
    } finally {
      await watching;
      aligner.progress = null;
    }
    aligner.runtimeId = answer.runtime_id;
    if (resources && answer.model_id) {
      applyRecord(answer.model_id);
      aligner.pending = { model: null, dictionary: null };
      aligner.note = { kind: "ok", text: t("aligner.applied") };
    }
    showBanner(t("aligner.checked", { id: answer.runtime_id }), "info");
    await follow();
  }, "m11_component", (text) => { if (resources) aligner.note = { kind: "err", text }; });
}

// Follows the component's stage while an install, import or self-test runs:
// the catalogue is read beside the page's task queue, which the operation
// itself holds.
async function watchProgress(running) {
  let done = false;
  running.then(() => { done = true; }, () => { done = true; });
  while (!done) {
    try {
      const status = (await state.client.task({ op: "m11_catalog" }, { priority: PRIORITY.poll })).component_status;
      if (!done && status && LIVE_STAGES.has(status.stage)) {
        aligner.progress = status;
        rerender();
      }
    } catch {
      // A missed reading is followed by the next one.
    }
    if (!done) await new Promise((resolve) => setTimeout(resolve, PROGRESS_MS));
  }
}

// Reads the corpus folder again: a folder that is refused keeps no corpus
// of an earlier reading. Whether it was read or not, the files it leaves
// out are listed with the reason.
async function readCorpus() {
  const grant = aligner.grants.corpus;
  if (!grant) return;
  aligner.corpus = null;
  aligner.pairing = null;
  await step(async () => {
    const request = { id: grant.id, transcript_source: aligner.source };
    let refusal = null;
    try {
      aligner.corpus = await state.client.task({ op: "m11_corpus", ...request });
    } catch (e) {
      refusal = e;
    }
    aligner.pairing = await state.client.task({ op: "m11_pairing", ...request }).catch(() => null);
    if (refusal) throw refusal;
  }, "m11_corpus");
}

async function align() {
  const config = alignmentConfig(aligner.beam, aligner.retryBeam);
  const model = resourceLists(records(), aligner.applied, aligner.pending).applied;
  if (!canAlign({ busy: aligner.busy, applied: model, pending: aligner.pending, corpus: aligner.corpus, config })) return;
  await step(async () => {
    const job = await state.client.task({ op: "m11_create", body: alignmentBody({ project: PROJECT, key: newKey("m11"),
      runtimeId: aligner.runtimeId, modelId: model.id, corpus: aligner.corpus, config }) });
    Object.assign(aligner, { selected: job.id, shown: null, log: null, saved: null, provenance: null, events: [],
      detailsOf: null, detailsReady: null });
  }, "m11_create");
  follow();
}

async function select(job) {
  Object.assign(aligner, { selected: job.id, shown: null, log: null, saved: null, provenance: null, events: [],
    detailsOf: job.id, detailsReady: null });
  await step(async () => {
    aligner.events = (await state.client.task({ op: "m11_events", id: job.id })).events || [];
    aligner.log = await state.client.task({ op: "m11_log", id: job.id });
    const file = resultFiles(job).find((f) => f.name === PROVENANCE_NAME);
    if (file) aligner.provenance = JSON.parse(new TextDecoder().decode(await resultBytes(job, file)));
    aligner.detailsReady = job.id;
  }, "m11_log");
}

function resultFiles(job) {
  return job && job.result_manifest && Array.isArray(job.result_manifest.files) ? job.result_manifest.files : [];
}

async function resultBytes(job, file) {
  const answer = await state.client.task({ op: "result", job: job.id, id: file.id });
  return base64ToBytes(answer.base64);
}

async function show(job, file) {
  await step(async () => {
    const grid = alignedGrid(decodeTextGridBytes(await resultBytes(job, file)));
    aligner.shown = { name: file.name, ...grid, input: resultInput(aligner.provenance, file.name), wave: { status: "idle" } };
  }, "result");
  if (aligner.shown && aligner.shown.name === file.name) loadWave(aligner.shown);
}

// The recording an alignment was made from, read from the chosen corpus
// folder; drawn only when it is still the very file that was aligned.
async function loadWave(shown) {
  const grant = aligner.grants.corpus;
  if (!shown.input || !grant) {
    shown.wave = { status: "none" };
    rerender();
    return;
  }
  shown.wave = { status: "loading" };
  rerender();
  try {
    const answer = await state.client.task({ op: "m11_audio", id: grant.id, name: shown.input.name });
    if (!shown.input.audio || answer.sha256 !== shown.input.audio.sha256) {
      shown.wave = { status: "changed" };
    } else {
      const audio = decodeWav(base64ToBytes(answer.base64));
      audio.overviews = audio.data.map((samples) => waveformOverview(samples));
      shown.wave = { status: "ready", record: { id: `m11:${shown.input.name}`, audio } };
    }
  } catch {
    shown.wave = { status: "failed" };
  }
  rerender();
}

async function save(job) {
  // Busy from the dialog on, so the save never looks finished before it began.
  aligner.busy = t("aligner.working");
  rerender();
  let grant = null;
  try {
    grant = await state.client.invoke("choose", { purpose: "output" });
  } catch (e) {
    report(e, "choose");
  } finally {
    aligner.busy = null;
    rerender();
  }
  if (!grant) return;
  await step(async () => {
    aligner.saved = await state.client.task({ op: "m11_save", job: job.id, directory: grant.id });
    if (aligner.saved.retention_warning) showBanner(aligner.saved.retention_warning, "info");
  }, "m11_save");
}

// ---------------------------------------------------------------- render

function field(label, control) {
  return h("label", { class: "field" }, h("span", {}, label), control);
}

function pickButton(purpose, key) {
  const granted = aligner.grants[purpose];
  return h("span", { class: "m11-pick" },
    h("button", { type: "button", class: "secondary", id: `m11-pick-${purpose}`, disabled: Boolean(aligner.busy), onclick: () => pick(purpose) }, t(key)),
    h("span", { class: "hint", id: `m11-${purpose}-label` }, granted ? granted.label : t("aligner.notChosen")));
}

// The component manager: the aligner's environment and offline installs
// only (the resources an alignment uses are chosen in the form).
function componentManager() {
  const c = aligner.catalogue;
  const runtimes = (c && c.runtimes) || [];
  const g = aligner.grants;
  const busy = Boolean(aligner.busy);
  const rows = runtimes.map((r) => h("li", { class: "m11-runtime" }, t("aligner.runtimeRow", { source: r.source, id: r.id }), " · ",
    r.validated ? t("aligner.selfTested") : t("aligner.notSelfTested")));
  const line = (...children) => h("div", { class: "toolbar resource-line" }, children);
  return h("section", { class: "m11-panel component-manager", id: "m11-component" },
    h("h3", {}, t("aligner.component")),
    rows.length ? h("ul", { id: "m11-runtimes" }, rows) : h("p", { class: "hint" }, t("aligner.noRuntime")),
    line(pickButton("runtime", "aligner.pickRuntime"),
      h("button", { type: "button", class: "primary", id: "m11-check", disabled: busy || !g.runtime || !pairComplete(),
        onclick: () => component("check") }, t("aligner.check"))),
    line(pickButton("archive", "aligner.pickArchive"), pickButton("manifest", "aligner.pickManifest"),
      field(t("aligner.trusted"), h("input", { type: "text", id: "m11-trusted", size: 20, value: aligner.trusted,
        oninput: (ev) => { aligner.trusted = ev.target.value; } })),
      h("button", { type: "button", class: "secondary", id: "m11-import", disabled: busy || !g.archive || !g.manifest || !pairComplete(),
        onclick: () => component("import") }, t("aligner.import"))),
    releaseRow(c),
    h("p", { class: "hint" }, t("aligner.managerNote")),
    h("p", { class: "hint" }, t("aligner.note")));
}

// One list of the resource form: the registered files, the file waiting
// for its check, and the import entry that opens the picker.
function resourceSelect(purpose, list) {
  // Nothing to offer before the registry has been read.
  const known = Boolean(aligner.catalogue);
  const select = h("select", { id: `m11-${purpose}`, disabled: Boolean(aligner.busy) || !known, onchange: (ev) => {
    const value = ev.target.value;
    if (value === IMPORT_VALUE) importResource(purpose);
    else if (value && value !== PENDING_VALUE) {
      applyRecord(value);
      rerender();
    }
  } }, (known ? list.options : []).map((o) => h("option", { value: o.value },
    o.value === IMPORT_VALUE ? t("aligner.importResource") : o.pending ? t("aligner.pending", { name: o.text, mark: t("aligner.pendingMark") })
      : o.text ?? t("aligner.notChosen"))));
  select.value = list.value;
  return select;
}

function statusLine() {
  const c = aligner.catalogue;
  const verified = Boolean(c && c.execution_available);
  return h("div", { class: "toolbar m11-head" },
    h("p", { id: "m11-status", class: verified ? "ok" : "err" }, t(verified ? "aligner.verified" : "aligner.unverified")),
    h("button", { type: "button", class: "secondary", id: "m11-manager", "aria-expanded": String(aligner.managerOpen),
      onclick: () => { aligner.managerOpen = !aligner.managerOpen; rerender(); } }, t("aligner.manager")));
}

// The resources, the corpus and its transcript source in one form.
function resourceForm() {
  const lists = resourceLists(records(), aligner.applied, aligner.pending);
  const waiting = Boolean(aligner.pending.model || aligner.pending.dictionary);
  const busy = Boolean(aligner.busy);
  const runtimeReady = Boolean(aligner.runtimeId) || Boolean(aligner.grants.runtime);
  const sourceSelect = h("select", { id: "m11-source", disabled: busy, onchange: (ev) => {
    aligner.source = ev.target.value;
    if (aligner.grants.corpus) readCorpus();
  } }, TRANSCRIPT_SOURCES.map((s) => h("option", { value: s }, s === "auto" ? t("aligner.sourceAuto") : s)));
  sourceSelect.value = aligner.source;
  const note = aligner.note;
  return h("section", { class: "m11-panel" }, h("h3", {}, t("aligner.resources")),
    h("div", { class: "mfa-form" },
      field(t("aligner.model"), resourceSelect("model", lists.model)),
      field(t("aligner.dictionary"), resourceSelect("dictionary", lists.dictionary)),
      field(t("aligner.source"), sourceSelect)),
    h("div", { class: "toolbar" },
      h("button", { type: "button", class: "primary", id: "m11-apply", disabled: busy || !waiting || !runtimeReady || !pairComplete(),
        onclick: () => component("apply") }, t("aligner.apply")),
      h("button", { type: "button", class: "secondary", id: "m11-discard", disabled: busy || !waiting, onclick: discardPending },
        t("aligner.discard")),
      pickButton("corpus", "aligner.pickCorpus"),
      h("button", { type: "button", class: "secondary", id: "m11-read", disabled: busy || !aligner.grants.corpus, onclick: readCorpus },
        t("aligner.read"))),
    waiting ? h("p", { class: "hint", id: "m11-waiting" }, t("aligner.pendingHint")) : null,
    note ? h("p", { class: note.kind, id: "m11-note" }, note.text) : null);
}

// The released component, folded away until opened: offered only when this
// build pins a published one, else the reason; the last installation's
// stage as the service reports it.
function releaseRow(c) {
  const g = aligner.grants;
  const published = Boolean(c && c.download_available);
  const busy = Boolean(aligner.busy);
  const status = c && c.component_status;
  const stage = status && status.stage !== "idle" ? t(`aligner.installStage.${status.stage}`, status) : null;
  const reason = !published && c && c.download_reason ? pageText(`aligner.code.${c.download_reason}`, {}, state.locale) : null;
  return h("details", { id: "m11-release", open: aligner.releaseOpen, ontoggle: (ev) => { aligner.releaseOpen = ev.target.open; } },
    h("summary", {}, t("aligner.release")), h("div", { class: "toolbar" },
    h("button", { type: "button", class: "secondary", id: "m11-download", disabled: busy || !published,
      onclick: () => component("download") }, t("aligner.download")),
    h("button", { type: "button", class: "secondary", id: "m11-install-zip", disabled: busy || !published || !g.archive,
      onclick: () => component("install_zip") }, t("aligner.installArchive")),
    h("button", { type: "button", class: "secondary", id: "m11-install-folder", disabled: busy || !published || !g.runtime,
      onclick: () => component("install_folder") }, t("aligner.installFolder")),
    reason ? h("span", { class: "hint", id: "m11-release-reason" }, reason) : null,
    stage ? h("span", { class: "hint", id: "m11-release-stage" }, stage) : null));
}

// The files a reading left out, each with its reason, under the pairing rule.
function leftOutPanel(rows) {
  const shown = rows.slice(0, LEFT_OUT_SHOWN);
  const more = rows.length - shown.length;
  return h("div", { id: "m11-left-out" },
    h("h4", {}, t(countKey("aligner.leftOut", rows.length), { count: rows.length })),
    h("p", { class: "hint", id: "m11-rule" }, aligner.source === "auto" ? t("aligner.rule") : t("aligner.ruleFormat", { format: aligner.source })),
    h("div", { class: "table-wrap" }, h("table", { class: "data" },
      h("thead", {}, h("tr", {}, h("th", {}, t("aligner.leftOutFile")), h("th", {}, t("aligner.leftOutReason")))),
      h("tbody", {}, shown.map((row) => h("tr", {}, h("td", { class: "m11-left-name" }, row.name), h("td", {}, t(row.key, row.values))))))),
    more > 0 ? h("p", { class: "hint" }, t(countKey("aligner.leftOutMore", more), { count: more })) : null);
}

function corpusPanel() {
  const parts = [h("h3", {}, t("aligner.corpus"))];
  const { rows, recordings } = leftOutRows(aligner.pairing, aligner.source);
  if (!aligner.corpus && !aligner.pairing) parts.push(h("p", { class: "hint" }, t("aligner.noCorpus")));
  if (!aligner.corpus && recordings > 0) {
    parts.push(h("p", { class: "err", id: "m11-not-read" }, t(countKey("aligner.notRead", recordings), { count: recordings })));
  }
  if (aligner.corpus) {
    parts.push(h("p", { id: "m11-pairs" }, t(countKey("aligner.pairs", aligner.corpus.length), { count: aligner.corpus.length })),
      h("div", { class: "table-wrap" }, h("table", { class: "data", id: "m11-corpus" },
        h("thead", {}, h("tr", {}, h("th", {}, t("aligner.recording")), h("th", {}, t("aligner.format")))),
        h("tbody", {}, aligner.corpus.map((e) => h("tr", {}, h("td", {}, e.name), h("td", {}, e.transcript_format)))))));
  }
  if (rows.length) parts.push(leftOutPanel(rows));
  return h("section", { class: "m11-panel" }, parts);
}

function settingsPanel() {
  const config = alignmentConfig(aligner.beam, aligner.retryBeam);
  const model = resourceLists(records(), aligner.applied, aligner.pending).applied;
  const ready = canAlign({ busy: aligner.busy, applied: model, pending: aligner.pending, corpus: aligner.corpus, config });
  const number = (id, value, range, set) => h("input", { type: "number", id, min: range.min, max: range.max, value,
    onchange: (ev) => { set(Number(ev.target.value)); rerender(); } });
  const parts = [h("h3", {}, t("aligner.settings")),
    h("div", { class: "toolbar" },
      field(t("aligner.beam"), number("m11-beam", aligner.beam, BEAM, (v) => { aligner.beam = v; })),
      field(t("aligner.retryBeam"), number("m11-retry-beam", aligner.retryBeam, RETRY_BEAM, (v) => { aligner.retryBeam = v; })),
      h("button", { type: "button", class: "primary", id: "m11-align", disabled: !ready, onclick: align }, t("aligner.align")))];
  if (config.problem) parts.push(h("p", { class: "err" }, t(config.problem === "beam" ? "aligner.beamProblem" : "aligner.retryProblem")));
  if (!model) parts.push(h("p", { class: "hint", id: "m11-need-runtime" }, t("aligner.needRuntime")));
  else if (aligner.pending.model || aligner.pending.dictionary) parts.push(h("p", { class: "hint" }, t("aligner.needCheck")));
  return h("section", { class: "m11-panel" }, parts);
}

// The waveform and the tiers share one time axis: the grid's span across
// the same column beside the tier names.
function tiersPanel() {
  const shown = aligner.shown;
  const { wave } = shown;
  const ready = wave.status === "ready";
  const waveRow = h("div", { class: "m11-wave-row" }, h("span", { class: "m11-wave-name" }, ""),
    h("div", { class: "m11-wave-cell" }, h("canvas", { class: "m11-wave", id: "m11-wave", "data-wave": wave.status }),
      ready ? null : h("span", { class: "m11-wave-note hint", id: "m11-wave-note" }, t(WAVE_NOTES[wave.status]))));
  return h("div", { class: "m11-tiers", id: "m11-tiers" }, h("h4", {}, shown.name), waveRow,
    shown.tiers.map((tier) => h("div", { class: "m11-tier" }, h("span", { class: "m11-tier-name" }, tier.name),
      h("div", { class: "m11-tier-strip" }, tier.items.map((it) => h("button", {
        type: "button",
        class: it.text ? "m11-interval" : "m11-interval m11-silence",
        title: t("aligner.playInterval", { text: it.text, start: it.xmin.toFixed(3), end: it.xmax.toFixed(3) }),
        style: `left:${(it.left * 100).toFixed(4)}%;width:${(it.width * 100).toFixed(4)}%`,
        disabled: !ready,
        onclick: () => playAudio(wave.record, it.xmin, it.xmax),
      }, it.text))))));
}

// The recording's first channel over the grid's span, one column per pixel,
// scaled to its peak there.
function paintWave() {
  const shown = aligner.shown;
  const canvas = $("m11-wave");
  if (!shown || !canvas) return;
  const dpr = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth)), height = Math.max(1, canvas.clientHeight);
  canvas.width = Math.round(width * dpr);
  canvas.height = Math.round(height * dpr);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
  const mid = height / 2;
  ctx.strokeStyle = "#d5dce3";
  ctx.beginPath();
  ctx.moveTo(0, Math.round(mid) + 0.5);
  ctx.lineTo(width, Math.round(mid) + 0.5);
  ctx.stroke();
  if (shown.wave.status !== "ready") return;
  const { audio } = shown.wave.record;
  const columns = waveformColumns(audio.data[0], audio.rate, shown.start, shown.end, width, audio.overviews[0]);
  const peak = columns.reduce((m, col) => (col ? Math.max(m, -col[0], col[1]) : m), 0);
  const half = (height / 2 - 2) / (peak > SILENT_PEAK ? peak : 1);
  ctx.fillStyle = "#1d2a36";
  columns.forEach((column, x) => {
    if (!column) return;
    const y0 = mid - column[1] * half, y1 = mid - column[0] * half;
    ctx.fillRect(x, y0, 1, Math.max(1, y1 - y0));
  });
  canvas.dataset.columns = String(columns.filter(Boolean).length);
}

function bytesText(count) {
  return t(countKey("aligner.bytes", count), { count });
}

function jobDetails(job) {
  const parts = [];
  const stage = lastStage(aligner.events);
  if (stage) parts.push(h("p", { id: "m11-stage" }, t(`aligner.stage.${stage}`)));
  if (job.state === "failed") parts.push(h("p", { class: "err" }, t("aligner.failed", { code: job.error_code || job.state })));
  if (aligner.provenance && aligner.provenance.runtime) {
    parts.push(h("p", { id: "m11-provenance", class: "hint" }, t("aligner.provenance", { source: aligner.provenance.runtime.source })));
  }
  parts.push(h("p", { class: "job-state", id: "m11-job-state" }, t(`aligner.state.${job.state}`),
    // The complete results are announced once their provenance was read.
    job.state === "succeeded" && aligner.detailsReady === job.id && !aligner.busy ? ` · ${t("aligner.fullResult")}` : ""));
  if (job.state === "succeeded") {
    const busy = Boolean(aligner.busy);
    parts.push(h("ul", { class: "m11-results", id: "m11-results" }, resultFiles(job).map((f) => h("li", { class: "result-row" },
      h("span", { class: "m11-result-name" }, f.name), " ", h("span", { class: "hint" }, bytesText(f.size_bytes ?? f.size ?? 0)),
      f.name.endsWith(".TextGrid") ? h("button", { type: "button", class: "secondary m11-open", disabled: busy,
        onclick: () => show(job, f) }, `${t("aligner.open")} ${f.name}`) : null))),
    h("div", { class: "toolbar" },
      h("button", { type: "button", class: "primary", id: "m11-save", disabled: busy, onclick: () => save(job) }, t("aligner.save"))));
  }
  if (aligner.saved) parts.push(h("p", { class: "ok", id: "m11-saved" }, t(countKey("aligner.saved", aligner.saved.count), aligner.saved)));
  if (aligner.shown) parts.push(tiersPanel());
  if (aligner.log) {
    parts.push(h("details", { id: "m11-log" }, h("summary", {}, t("aligner.log")),
      aligner.log.truncated ? h("p", { class: "hint" }, t("aligner.logTruncated")) : null,
      h("pre", {}, aligner.log.text || t("aligner.logEmpty"))));
  }
  return parts;
}

function jobsPanel() {
  const parts = [h("h3", {}, t("aligner.jobs"))];
  if (!aligner.jobs.length) parts.push(h("p", { class: "hint" }, t("aligner.noJobs")));
  const rows = aligner.jobs.map((job) => h("tr", { class: job.id === aligner.selected ? "selected" : "", "data-job": job.id,
    onclick: () => select(job) },
  h("td", {}, job.id.slice(0, 8)),
  h("td", { class: "m11-state" }, t(`aligner.state.${job.state}`)),
  h("td", { class: "m11-reason" }, job.waiting_reason ? t(`aligner.waiting.${job.waiting_reason}`) : "")));
  if (rows.length) parts.push(h("table", { class: "data", id: "m11-jobs" }, h("tbody", {}, rows)));
  const job = aligner.jobs.find((j) => j.id === aligner.selected);
  if (job) parts.push(...jobDetails(job));
  return h("section", { class: "m11-panel" }, parts);
}

let loaded = false;

// The running component operation's stage, with a bar where its size is known.
function progressLine(status) {
  if (!status) return null;
  const sized = status.total > 0;
  return h("span", { id: "m11-progress", "data-stage": status.stage }, " ", t(`aligner.installStage.${status.stage}`, status),
    sized ? h("progress", { max: status.total, value: Math.min(status.completed, status.total) }) : null);
}

export function renderAligner() {
  const root = $("view-aligner");
  if (!root) return;
  if (!loaded && state.client) {
    loaded = true;
    follow();
  }
  const parts = [statusLine(), aligner.managerOpen ? componentManager() : null, resourceForm(), corpusPanel(), settingsPanel(),
    jobsPanel()];
  if (aligner.busy) parts.unshift(h("p", { id: "m11-busy", class: "hint" }, aligner.busy, progressLine(aligner.progress)));
  root.replaceChildren(h("div", { class: "m11 mfa-page", "aria-busy": aligner.busy ? "true" : "false" }, parts));
  paintWave();
}

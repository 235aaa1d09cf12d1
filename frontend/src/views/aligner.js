// The forced-alignment view (module M11): the aligner component (is a
// runtime registered, has it passed its self-test on this computer;
// register one from a folder with a model and a dictionary, or import a
// component archive), a corpus folder of recordings with same-named
// transcripts, the run settings, and the alignment jobs with their stages,
// log and resulting TextGrids, which can be viewed tier by tier and saved
// into a chosen folder. Jobs wait, and say why, until a runtime has passed
// its self-test here.

import { PRIORITY, ReplyError } from "../lib/bridge.js";
import { alignmentBody, alignmentConfig, BEAM, lastStage, modelsFor, PROVENANCE_NAME, RETRY_BEAM, tierLayout,
  TRANSCRIPT_SOURCES } from "../lib/aligner.js";
import { decodeTextGridBytes } from "../lib/annotation.js";
import { ACTIVE_STATES, newKey } from "../lib/jobs.js";
import { pageText } from "../lib/messages.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { moduleAvailable, switchModule } from "./shell.js";
import { $, state, t } from "./state.js";

// The fixed local project of the desktop.
const PROJECT = "00000000-0000-4000-8000-000000000001";
const POLL_MS = 700;

export const aligner = {
  catalogue: null,
  grants: {}, // purpose -> {id, label}
  trusted: "",
  runtimeId: null,
  source: "auto",
  corpus: null, // corpus entries of the bridge
  beam: BEAM.default,
  retryBeam: RETRY_BEAM.default,
  jobs: [],
  selected: null, // job id
  events: [],
  log: null,
  shown: null, // {name, tiers}
  provenance: null,
  saved: null,
  busy: null,
  polling: false,
};

export function startAligner() {
  if (!moduleAvailable("M11")) return;
  followAlignerFragment();
}

export function followAlignerFragment() {
  if (globalThis.location && location.hash.toUpperCase() === "#M11") switchModule("M11");
}

function rerender() {
  if (state.view === "aligner") renderAligner();
}

// A refusal carrying one of the aligner's codes, in the page's language.
function report(error, op) {
  const code = error instanceof ReplyError && error.reply && typeof error.reply.error === "string" ? error.reply.error : "";
  const key = `aligner.code.${code}`;
  const text = pageText(key, {}, state.locale);
  if (code && text !== key) showBanner(text, "error");
  else showError(error, { op });
}

async function step(work, op) {
  aligner.busy = t("aligner.working");
  rerender();
  try {
    await work();
    clearBanner();
  } catch (e) {
    report(e, op);
  } finally {
    aligner.busy = null;
    rerender();
  }
}

async function refresh() {
  aligner.catalogue = await state.client.task({ op: "m11_catalog" }, { priority: PRIORITY.poll });
  const runtimes = aligner.catalogue.runtimes || [];
  if (!runtimes.some((r) => r.id === aligner.runtimeId)) aligner.runtimeId = runtimes.length ? runtimes[runtimes.length - 1].id : null;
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
}

async function pick(purpose) {
  try {
    const granted = await state.client.invoke("m11_pick", { purpose });
    if (granted) aligner.grants[purpose] = granted;
    if (purpose === "corpus") aligner.corpus = null;
  } catch (e) {
    report(e, "m11_pick");
  }
  rerender();
}

async function component(action) {
  const g = aligner.grants;
  const body = { action, model: g.model?.id, dictionary: g.dictionary?.id };
  if (action === "check") body.runtime = g.runtime?.id;
  else Object.assign(body, { archive: g.archive?.id, manifest: g.manifest?.id, trusted_manifest_sha256: aligner.trusted.trim().toLowerCase() });
  await step(async () => {
    const answer = await state.client.task({ op: "m11_component", body });
    aligner.runtimeId = answer.runtime_id;
    showBanner(t("aligner.checked", { id: answer.runtime_id }), "info");
    await follow();
  }, "m11_component");
}

async function readCorpus() {
  if (!aligner.grants.corpus) return;
  await step(async () => {
    aligner.corpus = await state.client.task({ op: "m11_corpus", id: aligner.grants.corpus.id, transcript_source: aligner.source });
  }, "m11_corpus");
}

async function align() {
  const config = alignmentConfig(aligner.beam, aligner.retryBeam);
  const model = modelsFor(aligner.catalogue, aligner.runtimeId)[0];
  if (config.problem || !model || !aligner.corpus) return;
  await step(async () => {
    const job = await state.client.task({ op: "m11_create", body: alignmentBody({ project: PROJECT, key: newKey("m11"),
      runtimeId: aligner.runtimeId, modelId: model.id, corpus: aligner.corpus, config }) });
    aligner.selected = job.id;
    aligner.shown = null;
    aligner.log = null;
  }, "m11_create");
  follow();
}

async function select(job) {
  Object.assign(aligner, { selected: job.id, shown: null, log: null, saved: null, provenance: null, events: [] });
  await step(async () => {
    aligner.events = (await state.client.task({ op: "m11_events", id: job.id })).events || [];
    aligner.log = await state.client.task({ op: "m11_log", id: job.id });
    const file = resultFiles(job).find((f) => f.name === PROVENANCE_NAME);
    if (file) aligner.provenance = JSON.parse(new TextDecoder().decode(await resultBytes(job, file)));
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
    aligner.shown = { name: file.name, tiers: tierLayout(decodeTextGridBytes(await resultBytes(job, file))) };
  }, "result");
}

async function save(job) {
  let grant;
  try {
    grant = await state.client.invoke("choose", { purpose: "output" });
  } catch (e) {
    report(e, "choose");
    return;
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

function componentPanel() {
  const c = aligner.catalogue;
  const verified = Boolean(c && c.execution_available);
  const runtimes = (c && c.runtimes) || [];
  const g = aligner.grants;
  const rows = runtimes.map((r) => h("li", { class: "m11-runtime" }, t("aligner.runtimeRow", { source: r.source, id: r.id }), " · ",
    r.validated ? t("aligner.selfTested") : t("aligner.notSelfTested")));
  return h("section", { class: "m11-panel", id: "m11-component" },
    h("h3", {}, t("aligner.component")),
    h("p", { id: "m11-status", class: verified ? "ok" : "err" }, t(verified ? "aligner.verified" : "aligner.unverified")),
    rows.length ? h("ul", { id: "m11-runtimes" }, rows) : h("p", { class: "hint" }, t("aligner.noRuntime")),
    h("div", { class: "toolbar" }, pickButton("runtime", "aligner.pickRuntime"), pickButton("model", "aligner.pickModel"),
      pickButton("dictionary", "aligner.pickDictionary"),
      h("button", { type: "button", class: "primary", id: "m11-check", disabled: Boolean(aligner.busy) || !g.runtime || !g.model || !g.dictionary,
        onclick: () => component("check") }, t("aligner.check"))),
    h("div", { class: "toolbar" }, pickButton("archive", "aligner.pickArchive"), pickButton("manifest", "aligner.pickManifest"),
      field(t("aligner.trusted"), h("input", { type: "text", id: "m11-trusted", size: 20, value: aligner.trusted,
        oninput: (ev) => { aligner.trusted = ev.target.value; } })),
      h("button", { type: "button", class: "secondary", id: "m11-import", disabled: Boolean(aligner.busy) || !g.archive || !g.manifest || !g.model || !g.dictionary,
        onclick: () => component("import") }, t("aligner.import"))),
    h("p", { class: "hint" }, t("aligner.note")));
}

function corpusPanel() {
  const sourceSelect = h("select", { id: "m11-source", onchange: (ev) => { aligner.source = ev.target.value; } },
    TRANSCRIPT_SOURCES.map((s) => h("option", { value: s }, s === "auto" ? t("aligner.sourceAuto") : s)));
  sourceSelect.value = aligner.source;
  const parts = [h("h3", {}, t("aligner.corpus")),
    h("div", { class: "toolbar" }, pickButton("corpus", "aligner.pickCorpus"), field(t("aligner.source"), sourceSelect),
      h("button", { type: "button", class: "secondary", id: "m11-read", disabled: Boolean(aligner.busy) || !aligner.grants.corpus, onclick: readCorpus }, t("aligner.read")))];
  if (aligner.corpus) {
    parts.push(h("p", { id: "m11-pairs" }, t("aligner.pairs", { count: aligner.corpus.length })),
      h("div", { class: "table-wrap" }, h("table", { class: "data", id: "m11-corpus" },
        h("thead", {}, h("tr", {}, h("th", {}, t("aligner.recording")), h("th", {}, t("aligner.format")))),
        h("tbody", {}, aligner.corpus.map((e) => h("tr", {}, h("td", {}, e.name), h("td", {}, e.transcript_format)))))));
  }
  return h("section", { class: "m11-panel" }, parts);
}

function settingsPanel() {
  const config = alignmentConfig(aligner.beam, aligner.retryBeam);
  const model = modelsFor(aligner.catalogue, aligner.runtimeId)[0];
  const number = (id, value, range, set) => h("input", { type: "number", id, min: range.min, max: range.max, value,
    onchange: (ev) => { set(Number(ev.target.value)); rerender(); } });
  const parts = [h("h3", {}, t("aligner.settings")),
    h("div", { class: "toolbar" },
      field(t("aligner.beam"), number("m11-beam", aligner.beam, BEAM, (v) => { aligner.beam = v; })),
      field(t("aligner.retryBeam"), number("m11-retry-beam", aligner.retryBeam, RETRY_BEAM, (v) => { aligner.retryBeam = v; })),
      h("button", { type: "button", class: "primary", id: "m11-align",
        disabled: Boolean(aligner.busy) || Boolean(config.problem) || !model || !aligner.corpus, onclick: align }, t("aligner.align")))];
  if (config.problem) parts.push(h("p", { class: "err" }, t(config.problem === "beam" ? "aligner.beamProblem" : "aligner.retryProblem")));
  if (!model) parts.push(h("p", { class: "hint", id: "m11-need-runtime" }, t("aligner.needRuntime")));
  return h("section", { class: "m11-panel" }, parts);
}

function tiersPanel() {
  const shown = aligner.shown;
  return h("div", { class: "m11-tiers", id: "m11-tiers" }, h("h4", {}, shown.name),
    shown.tiers.map((tier) => h("div", { class: "m11-tier" }, h("span", { class: "m11-tier-name" }, tier.name),
      h("div", { class: "m11-tier-strip" }, tier.items.map((it) => h("span", {
        class: it.text ? "m11-interval" : "m11-interval m11-silence",
        title: `${it.text} ${it.xmin.toFixed(3)}–${it.xmax.toFixed(3)} s`,
        style: `left:${(it.left * 100).toFixed(4)}%;width:${(it.width * 100).toFixed(4)}%`,
      }, it.text))))));
}

function jobDetails(job) {
  const parts = [];
  const stage = lastStage(aligner.events);
  if (stage) parts.push(h("p", { id: "m11-stage" }, t(`aligner.stage.${stage}`)));
  if (job.state === "failed") parts.push(h("p", { class: "err" }, t("aligner.failed", { code: job.error_code || job.state })));
  if (aligner.provenance && aligner.provenance.runtime) {
    parts.push(h("p", { id: "m11-provenance", class: "hint" }, t("aligner.provenance", { source: aligner.provenance.runtime.source })));
  }
  const files = resultFiles(job).filter((f) => f.name.endsWith(".TextGrid"));
  if (job.state === "succeeded") {
    parts.push(h("div", { class: "toolbar" }, files.map((f) => h("button", { type: "button", class: "secondary m11-open",
      disabled: Boolean(aligner.busy), onclick: () => show(job, f) }, `${t("aligner.open")} ${f.name}`)),
    h("button", { type: "button", class: "primary", id: "m11-save", disabled: Boolean(aligner.busy), onclick: () => save(job) }, t("aligner.save"))));
  }
  if (aligner.saved) parts.push(h("p", { class: "ok", id: "m11-saved" }, t("aligner.saved", aligner.saved)));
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

export function renderAligner() {
  const root = $("view-aligner");
  if (!root) return;
  if (!loaded && state.client) {
    loaded = true;
    follow();
  }
  const parts = [componentPanel(), corpusPanel(), settingsPanel(), jobsPanel()];
  if (aligner.busy) parts.unshift(h("p", { id: "m11-busy", class: "hint" }, aligner.busy));
  root.replaceChildren(h("div", { class: "m11" }, parts));
}

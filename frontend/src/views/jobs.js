// The jobs view: the batches of this session and earlier ones, polled while
// any is open; cancel, retry, save beside the recordings, and segmentation
// batches that wait for their analyses.

import { PRIORITY } from "../lib/bridge.js";
import { describeFailure } from "../lib/errors.js";
import { batchProgress, keptBatchExtras, keptJobs, keptJobsBudget, newKey, PollPacer } from "../lib/jobs.js";
import { hasPageText, jobErrorKey } from "../lib/messages.js";
import { chunks } from "../lib/routing.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { refreshListing } from "./recordings.js";
import { openJobResult } from "./result.js";
import { keepPageSettings } from "./settings.js";
import { switchView } from "./shell.js";
import { $, analysis, catalogue, state, t } from "./state.js";

export function addBatch(view, extra = {}) {
  const existing = state.batches.find((b) => b.id === view.id);
  if (existing) {
    existing.view = view;
    return existing;
  }
  const batch = { id: view.id, view, kind: view.operation, saved: null, message: null, ...extra };
  state.batches.unshift(batch);
  if (!extra.earlier) keepJobs();
  return batch;
}

// The cards and saves of this window, kept for the next session (the
// desktop's page settings; lib/jobs.js keptJobs).
// Taken once the submission that added batches has gone on (it completes
// a card's title facts after each batch).
let keepJobsTimer = null;
function keepJobs() {
  if (!state.client || state.client.web || keepJobsTimer !== null) return;
  keepJobsTimer = setTimeout(() => {
    keepJobsTimer = null;
    const others = { ...state.pageSettings, ...analysis.keptSettings(state.form, state.keys) };
    delete others.m01Jobs;
    void keepPageSettings({ m01Jobs: keptJobs(state.batches, keptJobsBudget(others)) });
  }, 0);
}

// Segmentation runs after the analysis of the same recordings has ended,
// so that each segment carries the parameter rows of its interval.
export async function submitDueSegments() {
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
      for (const part of chunks(inputs, analysis.limits.maxBatchInputs)) {
        const view = await state.client.task({ op: "submit", operation: "textgrid_segment", inputs: part, config: null,
          layer: pending.layer, idempotency_key: newKey("seg") });
        addBatch(view, { layer: pending.layer, group: pending.group ?? null });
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

export function schedulePoll(ms) {
  if (pollTimer !== null) clearTimeout(pollTimer);
  pollTimer = setTimeout(pollBatches, ms);
}

export async function pollBatches() {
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

export async function loadBatchList() {
  try {
    const batches = await state.client.task({ op: "list" }, { priority: PRIORITY.poll });
    const kept = state.pageSettings.m01Jobs;
    for (const view of [...batches].reverse()) addBatch(view, { earlier: true, ...keptBatchExtras(kept, view.id) });
    if (state.batches.some((b) => !b.view.summary.closed)) schedulePoll(0);
  } catch (e) {
    showError(e, { op: "list" });
  }
}

export function itemError(code) {
  return code ? t(jobErrorKey(code), { code }) : "";
}

// One card per click: the batches one submission made (one per analysis
// path and chunk, and the segmentation that follows them) are its parts.
// Batches of earlier sessions have a card each.
export function jobCards() {
  const cards = new Map();
  for (const batch of state.batches) {
    const key = batch.group ?? batch.id;
    if (!cards.has(key)) cards.set(key, { key, batches: [], pending: null });
    cards.get(key).batches.push(batch);
  }
  for (const pending of state.pendingSegments) {
    const card = pending.group && cards.get(pending.group);
    if (card) card.pending = pending;
  }
  // within a card, in the order they were made
  for (const card of cards.values()) card.batches.reverse();
  return [...cards.values()];
}

export function renderJobs() {
  const root = $("view-jobs");
  if (!state.batches.length) {
    root.replaceChildren(h("p", { class: "muted", text: t("jobs.none") }));
    return;
  }
  root.replaceChildren(...jobCards().map(renderCard));
}

function renderCard(card) {
  const first = card.batches[0];
  const info = first.click ?? null;
  const title = info
    ? (info.count === 1 ? t("jobs.cardOne", { name: info.names[0] }) : t("jobs.card", { count: info.count }))
    : null;
  const parts = card.batches.map(renderBatch);
  const pending = card.pending
    ? h("div", { class: "job", "data-state": "waiting" }, h("header", {},
      h("b", { text: `${t("jobs.segment", { layer: card.pending.layer })} · ${card.pending.audioIds.length}` }),
      h("span", { class: "state-waiting", text: t("jobs.segmentWaiting") })))
    : null;
  const items = card.batches.flatMap((b) => b.view.summary.items);
  const legend = items.some((i) => i.state === "queued") && items.some((i) => i.state === "not_started")
    ? h("p", { class: "legend muted", text: t("jobs.legend") }) : null;
  const skipped = info && info.unsegmented && info.unsegmented.length
    ? h("p", { class: "note muted", text: t("jobs.notSegmented", { layer: info.layer, names: info.unsegmented.join(", ") }) }) : null;
  return h("section", { class: "job-card", "data-card": card.key }, title ? h("div", { class: "card-title", text: title }) : null,
    parts, pending, legend, skipped);
}

export function renderBatch(batch) {
  let p;
  try {
    p = batchProgress(batch.view);
  } catch (e) {
    return h("div", { class: "job failed" }, describeFailure(e, catalogue, state.locale));
  }
  const title = batch.kind === "textgrid_segment" ? t("jobs.segment", { layer: batch.layer ?? "" })
    : t(batch.extended ? "jobs.extended" : "jobs.analysis");
  const closed = batch.view.summary.closed;
  const anySucceeded = p.items.some((i) => i.state === "succeeded");
  const header = h("header", {},
    h("b", { text: `${title} · ${p.total}` }),
    h("span", { class: `state-${p.state}`, text: `${t(`state.${p.state}`)} · ${t("jobs.progress", { done: p.done, total: p.total })}` }),
    !closed ? h("button", { class: "secondary", type: "button", onclick: () => cancelBatch(batch) }, t("jobs.cancel")) : null,
    anySucceeded ? h("button", { class: "secondary", type: "button", "data-action": "save", onclick: () => saveBatch(batch) },
      t(state.client && state.client.web ? "web.download" : besideSources(batch) ? "jobs.save" : "jobs.saveInFolder")) : null);
  const bar = h("div", { class: "bar" }, h("i", { style: `width:${(p.fraction * 100).toFixed(1)}%` }));
  const items = h("table", { class: "items" }, p.items.slice(0, 200).map((item) => h("tr", {},
    h("td", { text: item.name }),
    h("td", { class: `state-${item.state}`, title: hasPageText(`stateHint.${item.state}`) ? t(`stateHint.${item.state}`) : null,
      text: item.state === "running" ? `${t("state.running")} ${(item.progress * 100).toFixed(0)}%` : t(`state.${item.state}`) }),
    h("td", { class: "err", text: itemError(item.errorCode) }),
    h("td", {},
      item.retryable ? h("button", { class: "secondary", type: "button", "data-action": "retry", onclick: () => retryItem(batch, item) }, t("jobs.retry")) : null,
      item.state === "succeeded" && batch.kind === "acoustic_analysis" ? h("button", { class: "secondary", type: "button", "data-action": "view", onclick: () => openJobResult(batch, item) }, t("jobs.view")) : null))));
  const more = p.items.length > 200 ? h("p", { class: "muted", text: `… ${p.items.length - 200}` }) : null;
  const saved = batch.saved ? h("p", { class: "state-succeeded", "data-saved": batch.id,
    text: batch.saved.where ? t("jobs.savedIn", { count: batch.saved.count, folder: batch.saved.where }) : t("jobs.saved", { count: batch.saved.count }) }) : null;
  return h("div", { class: `job ${p.state}`, "data-batch": batch.id, "data-state": p.state }, header, bar, items, more, saved, renderSavePlan(batch));
}

export async function cancelBatch(batch) {
  try {
    batch.view = await state.client.task({ op: "cancel", id: batch.id });
    renderJobs();
    schedulePoll(0);
  } catch (e) {
    showError(e, { op: "cancel" });
  }
}

export async function retryItem(batch, item) {
  try {
    await state.client.task({ op: "retry", id: item.jobId, key: newKey("retry") });
    batch.refresh = true;
    schedulePoll(0);
  } catch (e) {
    showError(e, { op: "retry" });
  }
}

// Results go beside the recordings they came from. The shell knows those
// folders only for the batches this window submitted; a batch of an earlier
// session (listed again after a restart) is saved into the chosen folder
// itself, which its plan shows before anything is written.
function besideSources(batch) {
  return !batch.earlier || Boolean(state.client && state.client.web);
}

// Saving asks the shell first what the save will write (the same choices,
// nothing written) and shows that list; the save runs once it is confirmed.
export async function saveBatch(batch) {
  if (!state.folder) {
    showBanner(catalogue.text("errors.tasks.selectResultsDirectory", {}, state.locale), "error");
    switchView("files");
    return;
  }
  try {
    batch.plan = await state.client.task({ op: "save_plan", id: batch.id, directory: state.folder.id, beside_sources: besideSources(batch) });
    renderJobs();
  } catch (e) {
    showError(e, { op: "save" });
  }
}

const PLAN_LINES = 12;

export function renderSavePlan(batch) {
  const plan = batch.plan;
  if (!plan) return null;
  const planned = Array.isArray(plan.planned) ? plan.planned : [];
  const existing = Array.isArray(plan.existing) ? plan.existing : [];
  const folders = Array.isArray(plan.folders) ? plan.folders : [];
  return h("div", { class: "save-plan" },
    h("p", { text: planned.length ? t("jobs.planWrites", { count: planned.length }) : t("jobs.planNothing") }),
    folders.length ? h("p", { class: "muted", text: t("jobs.planFolders", { folders: folders.join(", ") }) }) : null,
    planned.length ? h("ul", {}, planned.slice(0, PLAN_LINES).map((name) => h("li", { text: name }))) : null,
    planned.length > PLAN_LINES ? h("p", { class: "muted", text: t("jobs.planMore", { count: planned.length - PLAN_LINES }) }) : null,
    existing.length ? h("p", { class: "muted", text: t("jobs.planExisting", { count: existing.length }) }) : null,
    h("div", { class: "toolbar" },
      h("button", { class: "primary", type: "button", "data-action": "confirm-save", onclick: () => confirmSave(batch) }, t("jobs.planConfirm")),
      h("button", { class: "secondary", type: "button", "data-action": "cancel-save", onclick: () => { batch.plan = null; renderJobs(); } }, t("jobs.planCancel"))));
}

export async function confirmSave(batch) {
  batch.plan = null;
  try {
    const folder = state.folder;
    const answer = await state.client.task({ op: "save", id: batch.id, directory: folder.id, beside_sources: besideSources(batch) });
    // where they went, for the card now and after a restart
    batch.saved = { ...answer, where: state.client.web ? null : folder.label || null };
    keepJobs();
    if (batch.saved.retention_warning) showBanner(batch.saved.retention_warning, "info");
    else clearBanner();
    renderJobs();
    await refreshListing();
  } catch (e) {
    showError(e, { op: "save" });
  }
}

// Closing the window asks the page first: while analyses run or finished
// results are not saved, the page asks the user to confirm.
export function hasUnsavedWork() {
  return state.batches.some((b) => !b.earlier && (!b.view.summary.closed ||
    (!b.saved && b.view.summary.items.some((i) => i.state === "succeeded"))));
}


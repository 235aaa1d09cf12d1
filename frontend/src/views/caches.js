// The settings' "Storage and caches" panel: where this copy keeps its
// caches (installed or portable, the folder), and former cache locations
// with their size, whether each can be cleaned now (or why not), "open" to
// look at a folder in the file manager, and "clean" after a confirmation that
// names the folder and its size. Through the shell's cache_location,
// cache_candidates, open_cache_directory, open_cache_candidate and
// clean_cache_candidate tasks; the result caches are the "Local results"
// panel's. "Clear every cache" asks the shell to close the window and clear
// the result caches and the start-up cache once it has closed
// (clear_all_caches); the close question comes back through the `updates`
// object like an update's.

import { byteText } from "../lib/research.js";
import { h, showError } from "./dom.js";
import { $, state, t } from "./state.js";

// {location, candidates, confirming (id), message, busy, loaded}
const panel = { location: null, candidates: [], confirming: null, message: "", busy: false, loaded: false, clearing: false };

// The shell cancelled the close that "Clear every cache" asked for.
export function clearAllCancelled() {
  if (!panel.clearing) return;
  panel.clearing = false;
  panel.message = t("caches.clearAllCancelled");
  rerender();
}

async function clearAll() {
  panel.confirming = null;
  panel.busy = true;
  rerender();
  try {
    const done = await state.client.invoke("clear_all_caches");
    panel.clearing = !!done.started;
    panel.message = t(done.started ? "caches.clearAllStarted" : "caches.clearAllRefused");
  } catch (e) {
    showError(e, { op: "clear_all_caches" });
  } finally {
    panel.busy = false;
  }
  rerender();
}

export function cachesPanel() {
  const box = h("fieldset", { id: "storage-caches" }, h("legend", { text: t("caches.title") }));
  if (!panel.loaded && state.client) void load();
  fill(box);
  return box;
}

function rerender() {
  const box = $("storage-caches");
  if (box) fill(box);
}

async function load() {
  panel.loaded = true;
  try {
    panel.location = await state.client.task({ op: "cache_location" });
    panel.candidates = (await state.client.task({ op: "cache_candidates" })).candidates ?? [];
  } catch (e) {
    showError(e, { op: "cache_candidates" });
  }
  rerender();
}

async function clean(row) {
  panel.busy = true;
  panel.confirming = null;
  rerender();
  try {
    const done = await state.client.task({ op: "clean_cache_candidate", id: row.id, confirmed: true });
    panel.message = t(done.message_code === "complete" ? "caches.cleaned" : "caches.partial");
    panel.candidates = (await state.client.task({ op: "cache_candidates" })).candidates ?? [];
  } catch (e) {
    showError(e, { op: "clean_cache_candidate" });
  } finally {
    panel.busy = false;
  }
  rerender();
}

async function open(request) {
  try {
    await state.client.task(request);
  } catch (e) {
    showError(e, { op: request.op });
  }
}

function sizeText(row) {
  return row.size_complete ? byteText(row.bytes) : t("caches.atLeast", { size: byteText(row.bytes) });
}

function candidateRow(row) {
  const kind = t(`caches.kind.${row.kind}`);
  const status = row.can_clean
    ? (row.clean_on_exit ? t("caches.cleanOnExit") : t("caches.cleanable"))
    : (row.reason_code ? t(`caches.reason.${row.reason_code}`) : row.reason);
  const actions = [h("button", { class: "secondary caches-open", type: "button",
    onclick: () => open({ op: "open_cache_candidate", id: row.id }) }, t("caches.open"))];
  if (panel.confirming === row.id) {
    actions.push(h("span", { class: "caches-confirm", text: t("caches.confirm", { path: row.path, size: sizeText(row) }) }),
      h("button", { class: "danger", type: "button", disabled: panel.busy, onclick: () => clean(row) }, t("caches.confirmClean")),
      h("button", { class: "secondary", type: "button", onclick: () => { panel.confirming = null; rerender(); } }, t("caches.cancel")));
  } else if (row.can_clean && !row.clean_on_exit) {
    actions.push(h("button", { class: "secondary", type: "button", disabled: panel.busy,
      onclick: () => { panel.confirming = row.id; rerender(); } }, t("caches.clean")));
  }
  return h("li", { class: "caches-row", "data-id": row.id },
    h("div", { class: "caches-head" }, h("strong", { text: kind }), h("span", { class: "muted", text: ` · ${sizeText(row)}` })),
    h("div", { class: "caches-path", text: row.path }),
    h("div", { class: row.can_clean ? "muted" : "caches-reason", text: status }),
    h("div", { class: "toolbar" }, ...actions));
}

function fill(box) {
  const legend = box.querySelector("legend");
  if (!state.client) {
    box.replaceChildren(legend, h("p", { class: "muted", text: t("caches.unavailable") }));
    return;
  }
  if (!panel.location) {
    box.replaceChildren(legend, h("p", { class: "muted", text: t("caches.loading") }));
    return;
  }
  const where = h("div", { class: "storage-grid", id: "caches-location" },
    h("span", { class: "muted", text: t("caches.kindLabel") }),
    h("span", { text: panel.location.custom ? t("caches.portable") : t("caches.installed") }),
    h("span", { class: "muted", text: t("caches.folder") }),
    h("span", { class: "caches-path", text: panel.location.path }));
  const opening = h("div", { class: "toolbar" },
    h("button", { class: "secondary", type: "button", id: "caches-open-current",
      onclick: () => open({ op: "open_cache_directory", purpose: "current" }) }, t("caches.open")),
    panel.location.legacy_path
      ? h("button", { class: "secondary", type: "button", id: "caches-open-legacy",
        onclick: () => open({ op: "open_cache_directory", purpose: "legacy" }) }, t("caches.openLegacy"))
      : "");
  const former = panel.candidates.length
    ? h("ul", { class: "caches-list", id: "caches-candidates" }, panel.candidates.map(candidateRow))
    : h("p", { class: "muted", text: t("caches.none") });
  const everything = panel.confirming === "all"
    ? h("div", { class: "toolbar", id: "caches-clear-all-confirm" },
      h("span", { class: "caches-confirm", text: t("caches.clearAllConfirm") }),
      h("button", { class: "danger", type: "button", id: "caches-clear-all-yes", disabled: panel.busy, onclick: clearAll }, t("caches.clearAllYes")),
      h("button", { class: "secondary", type: "button", onclick: () => { panel.confirming = null; rerender(); } }, t("caches.cancel")))
    : h("div", { class: "toolbar" },
      h("button", { class: "secondary", type: "button", id: "caches-clear-all", disabled: panel.busy || panel.clearing,
        onclick: () => { panel.confirming = "all"; rerender(); } }, t("caches.clearAll")));
  box.replaceChildren(legend, where, opening, h("h4", { text: t("caches.former") }), former,
    h("p", { class: "muted", text: t("caches.clearAllHint") }), everything,
    h("p", { class: "muted", id: "caches-message", text: panel.message }));
}

// The settings' "Local results" panel: what the local store keeps (results,
// inputs, their sizes), the retention policy (on or off, how many days,
// how long exported results stay cached, whether unused inputs go too), and
// a sweep now. Everything goes through the shell's local_storage_* tasks.

import { byteText, MAX_RETENTION_DAYS, MIN_RETENTION_DAYS, retentionPolicyOf } from "../lib/research.js";
import { h, showError } from "./dom.js";
import { $, state, t } from "./state.js";

// {status, form, problems, message, busy}
const panel = { status: null, form: null, problems: [], message: "", busy: false, loaded: false };

export function localResultsPanel() {
  const box = h("fieldset", { id: "local-results" }, h("legend", { text: t("storage.title") }));
  if (!panel.loaded && state.client) void loadStatus();
  fillPanel(box);
  return box;
}

function rerender() {
  const box = $("local-results");
  if (box) fillPanel(box);
}

async function loadStatus() {
  panel.loaded = true;
  try {
    panel.status = await state.client.task({ op: "local_storage_status" });
    panel.form = formOf(panel.status);
  } catch (e) {
    panel.message = "";
    showError(e, { op: "local_storage_status" });
  }
  rerender();
}

function formOf(status) {
  return { enabled: status.enabled === true, days: String(status.days), exported_cache_days: String(status.exported_cache_days),
    clean_unused_inputs: status.clean_unused_inputs === true };
}

async function savePolicy() {
  const checked = retentionPolicyOf(panel.form);
  panel.problems = checked.problems ?? [];
  if (checked.problems) { rerender(); return; }
  panel.busy = true;
  rerender();
  try {
    panel.status = await state.client.task({ op: "local_storage_policy", policy: checked.policy });
    panel.form = formOf(panel.status);
    panel.message = t("storage.saved");
  } catch (e) {
    showError(e, { op: "local_storage_policy" });
  } finally {
    panel.busy = false;
  }
  rerender();
}

async function cleanNow() {
  panel.busy = true;
  panel.message = t("storage.cleaning");
  rerender();
  try {
    const swept = await state.client.task({ op: "local_storage_cleanup" });
    panel.message = swept.skipped ? t("storage.skipped")
      : t("storage.cleaned", { count: swept.count ?? 0, size: byteText(swept.bytes ?? 0), kept: swept.protected_count ?? 0 });
    panel.status = await state.client.task({ op: "local_storage_status" });
  } catch (e) {
    panel.message = "";
    showError(e, { op: "local_storage_cleanup" });
  } finally {
    panel.busy = false;
  }
  rerender();
}

function fillPanel(box) {
  const legend = box.querySelector("legend");
  const s = panel.status;
  if (!s || !panel.form) {
    box.replaceChildren(legend, h("p", { class: "muted", text: state.client ? t("storage.loading") : t("storage.unavailable") }));
    return;
  }
  const row = (key, value) => [h("span", { class: "muted", text: t(key) }), h("span", { text: value })];
  const facts = h("div", { class: "storage-grid", id: "storage-facts" },
    row("storage.results", `${s.result_count ?? 0} · ${byteText(s.result_bytes)}`),
    row("storage.inputs", byteText(s.input_bytes)),
    row("storage.policy", s.enabled ? t("storage.policyOn", { days: s.days }) : t("storage.policyOff")));
  const bad = new Set(panel.problems);
  const days = (name) => h("label", {}, t(`storage.${name}`), h("input", { type: "text", inputmode: "numeric",
    name, value: panel.form[name], class: bad.has(name) ? "invalid" : null,
    oninput: (ev) => { panel.form[name] = ev.target.value; } }));
  const check = (name) => h("label", { class: "check" }, h("input", { type: "checkbox", name, checked: panel.form[name],
    onchange: (ev) => { panel.form[name] = ev.target.checked; } }), ` ${t(`storage.${name}`)}`);
  const form = h("div", { class: "settings-grid" }, check("enabled"), days("days"), days("exported_cache_days"), check("clean_unused_inputs"));
  const problems = panel.problems.length
    ? h("ul", { class: "problems" }, panel.problems.map((name) => h("li", { text: t("storage.badDays", { field: t(`storage.${name}`), min: MIN_RETENTION_DAYS, max: MAX_RETENTION_DAYS }) })))
    : null;
  const actions = h("div", { class: "toolbar" },
    h("button", { class: "secondary", type: "button", id: "storage-save", disabled: panel.busy, onclick: savePolicy }, t("storage.save")),
    h("button", { class: "secondary", type: "button", id: "storage-clean", disabled: panel.busy, onclick: cleanNow }, t("storage.clean")),
    h("span", { class: "muted", id: "storage-message", text: panel.message }));
  box.replaceChildren(legend, facts, form, problems || "", actions);
}

// The settings' "Updates" panel: the running version, the source, channel
// and automatic checks; "Check now" with its state; a newer version with its
// date and notes; "Download" with progress and cancel. Where the shell can
// install (its `applyAvailable`), a verified package offers "Close and
// update": after the user confirms, the shell asks the page to close (the
// close question of app.js) and hands over to its update helper; elsewhere
// the verified package is kept for the user to install.
// Through the shell's `updates` object (lib/updates.js).

import { byteText } from "../lib/research.js";
import { updateErrorText } from "../lib/updates.js";
import { h } from "./dom.js";
import { $, catalogue, state, t } from "./state.js";

// {preferences, result, checking, download: {id, received, total} | null,
//  ready: {downloadId, name, version} | null (a verified package the shell can install), applying, message, error, loaded}
const panel = { preferences: null, result: null, checking: false, download: null, ready: null, applying: false,
  message: "", error: "", loaded: false };

export function updatesPanel() {
  const box = h("fieldset", { id: "updates-panel" }, h("legend", { text: t("updates.title") }));
  if (!panel.loaded && state.updates) void load();
  fill(box);
  return box;
}

function rerender() {
  const box = $("updates-panel");
  if (box) fill(box);
}

function failure(e) {
  return updateErrorText(e && e.error ? e.error : { message: String(e) }, catalogue, state.locale);
}

async function load() {
  panel.loaded = true;
  try {
    panel.preferences = await state.updates.request("preferences");
  } catch (e) {
    panel.error = failure(e);
  }
  rerender();
}

async function configure(args) {
  try {
    panel.preferences = await state.updates.request("configure", args);
    panel.error = "";
  } catch (e) {
    panel.error = failure(e);
  }
  rerender();
}

async function check() {
  panel.checking = true;
  panel.error = "";
  panel.message = "";
  rerender();
  try {
    panel.result = await state.updates.request("check", { manual: true });
  } catch (e) {
    panel.error = failure(e);
  } finally {
    panel.checking = false;
  }
  rerender();
}

async function download(candidate) {
  panel.error = "";
  panel.message = "";
  const request = state.updates.request("download", { releaseId: candidate.id, confirmed: true }, (event) => {
    if (event.phase === "downloading") panel.download = { ...panel.download, received: event.received, total: event.total };
    if (event.phase === "fallback") panel.message = t("updates.fallback", { name: t(`updates.source.${event.source}`) });
    rerender();
  });
  panel.download = { id: request.id, received: 0, total: 0 };
  rerender();
  try {
    const done = await request;
    panel.message = t("updates.verified", { name: done.name }) + (done.applyAvailable ? "" : ` ${t("updates.noInstall")}`);
    panel.ready = done.applyAvailable ? { downloadId: done.downloadId, name: done.name, version: candidate.version } : null;
  } catch (e) {
    panel.error = failure(e);
  } finally {
    panel.download = null;
  }
  rerender();
}

// "Close and update": the shell answers only once the page agreed to close
// (or refuses: work running, the page said no, the wait ran out).
async function apply() {
  const ready = panel.ready;
  if (!ready || panel.applying || !window.confirm(t("updates.applyConfirm", { version: ready.version }))) return;
  panel.applying = true;
  panel.error = "";
  panel.message = t("updates.applying");
  rerender();
  try {
    await state.updates.request("apply", { downloadId: ready.downloadId, confirmed: true });
    panel.message = t("updates.applying");
  } catch (e) {
    panel.message = "";
    panel.error = failure(e);
  } finally {
    panel.applying = false;
  }
  rerender();
}

function select(id, value, options, onchange) {
  return h("select", { id, onchange: (ev) => onchange(ev.target.value) },
    ...options.map(([v, label]) => h("option", { value: v, text: label, selected: v === value })));
}

function sourceLines(result) {
  const lines = [];
  for (const name of ["server", "github"]) {
    const entry = result.sources && result.sources[name];
    if (entry && entry.status === "error") {
      lines.push(h("li", { class: "updates-source-error", "data-source": name,
        text: t("updates.sourceError", { name: t(`updates.source.${name}`), message: updateErrorText(entry, catalogue, state.locale) }) }));
    }
  }
  return lines.length ? h("ul", { class: "updates-sources" }, ...lines) : "";
}

// Whether the shell's packages can be installed on the system it runs on
// (its preferences name both; an older shell names neither).
function packagesFitThisSystem() {
  const p = panel.preferences;
  return !p || !p.systemPlatform || !p.packagePlatform || p.systemPlatform === p.packagePlatform;
}

function candidateBlock(candidate) {
  const fits = packagesFitThisSystem();
  const progress = !fits
    ? h("p", { id: "updates-other-system", class: "caches-reason",
      text: t("updates.otherSystem", { version: candidate.version, system: panel.preferences.systemPlatform }) })
    : panel.download
    ? h("div", { class: "toolbar" },
      h("progress", { id: "updates-progress", max: panel.download.total || 1, value: panel.download.received }),
      h("span", { class: "muted", text: t("updates.downloading", { received: byteText(panel.download.received), total: byteText(panel.download.total) }) }),
      h("button", { class: "secondary", type: "button", onclick: () => state.updates.cancel(panel.download.id) }, t("updates.cancel")))
    : panel.ready && panel.ready.version === candidate.version
      ? h("div", { class: "toolbar" },
        h("button", { id: "updates-apply", type: "button", disabled: panel.applying, onclick: apply }, t("updates.apply")))
      : h("div", { class: "toolbar" },
        h("button", { id: "updates-download", type: "button", onclick: () => download(candidate) }, t("updates.download")));
  return h("div", { id: "updates-candidate" },
    candidate.publishedAt ? h("p", { class: "muted", text: t("updates.published", { date: candidate.publishedAt }) }) : "",
    candidate.notes ? h("details", { open: true }, h("summary", { text: t("updates.notes") }), h("pre", { class: "updates-notes", text: candidate.notes })) : "",
    progress);
}

function fill(box) {
  const legend = box.querySelector("legend");
  if (!state.updates) {
    box.replaceChildren(legend, h("p", { class: "muted", text: t("updates.unavailable") }));
    return;
  }
  if (!panel.preferences) {
    box.replaceChildren(legend, h("p", { class: panel.error ? "caches-reason" : "muted", text: panel.error || t("updates.loading") }));
    return;
  }
  const p = panel.preferences;
  const grid = h("div", { class: "storage-grid", id: "updates-settings" },
    h("span", { class: "muted", text: t("updates.current") }),
    h("span", { id: "updates-current", text: p.currentVersion }),
    h("span", { class: "muted", text: t("updates.source") }),
    select("updates-source", p.source, ["auto", "server", "github"].map((v) => [v, t(`updates.source.${v}`)]), (v) => configure({ source: v })),
    h("span", { class: "muted", text: t("updates.channel") }),
    select("updates-channel", p.channel, ["stable", "preview"].map((v) => [v, t(`updates.channel.${v}`)]), (v) => configure({ channel: v })),
    h("span", {}),
    h("label", {}, h("input", { id: "updates-auto", type: "checkbox", checked: p.autoCheck, onchange: (ev) => configure({ autoCheck: ev.target.checked }) }),
      ` ${t("updates.autoCheck")}`));
  const status = [];
  if (panel.checking) {
    status.push(h("p", { id: "updates-status", class: "muted", text: t("updates.checking") }));
  } else if (panel.result) {
    const r = panel.result;
    const key = `updates.status.${r.status}`;
    status.push(h("p", { id: "updates-status", "data-status": r.status,
      text: t(key, { version: r.candidate ? r.candidate.version : "" }) }), sourceLines(r));
    if (r.candidate) status.push(candidateBlock(r.candidate));
  }
  box.replaceChildren(legend, grid,
    h("div", { class: "toolbar" }, h("button", { id: "updates-check", type: "button", disabled: panel.checking || !!panel.download || panel.applying, onclick: check }, t("updates.check"))),
    ...status,
    h("p", { class: "muted", id: "updates-message", text: panel.message }),
    panel.error ? h("p", { class: "caches-reason", id: "updates-error", text: panel.error }) : "");
}

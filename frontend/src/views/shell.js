// The page's frame: title, language, the view tabs, and which view shows.
// Each view registers how it renders (registerView); switching views
// renders the frame and the view.

import { $, state, t } from "./state.js";
import { h } from "./dom.js";

const renderers = new Map();

export function registerView(view, render) {
  renderers.set(view, render);
}

export function renderShell() {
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

export function switchView(view) {
  state.view = view;
  renderShell();
  renderView();
}

// Any view not registered by name shows the result view.
export function renderView() {
  (renderers.get(state.view) ?? renderers.get("result"))();
}

export function renderAll() {
  renderShell();
  renderView();
}

export function updateActivity(count) {
  $("activity").textContent = count > 0 ? t("status.busyTasks", { count }) : "";
}

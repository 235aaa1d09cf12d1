// The home page: the modules this window offers, a line on each with the
// way into the module and into its chapter of the manual, and the acoustic
// analyses of this session.

import { h } from "./dom.js";
import { $, state, t } from "./state.js";

const RECENT = 5;

// modules: [{code, title}] in navigation order; open(code) switches to the
// module, manual(code) opens its chapter (null when it has none).
export function renderHome({ modules, open, manual }) {
  const page = $("view-home");
  if (!page) return;
  const cards = modules.map(({ code, title }) => h("li", { class: "home-module", "data-module": code },
    h("h3", {}, h("button", { type: "button", class: "home-module-open link", onclick: () => open(code) }, title)),
    h("p", { class: "muted", text: t(`home.line.${code}`) }),
    h("div", { class: "home-module-actions" },
      h("button", { type: "button", class: "primary", onclick: () => open(code) }, t("home.open")),
      manual(code) ? h("button", { type: "button", class: "secondary", onclick: () => manual(code)() }, t("home.manual")) : "")));
  // The batches are kept newest first.
  const recent = state.batches.slice(0, RECENT).map((b) => {
    const items = b.view?.summary?.items ?? [];
    const names = b.view?.audio_names ?? [];
    const done = items.filter((i) => i.state === "succeeded").length;
    const label = `${names.slice(0, 3).join(", ")}${names.length > 3 ? " …" : ""} · ${t("jobs.progress", { done, total: items.length })}`;
    return h("li", {}, h("button", { type: "button", class: "link", onclick: () => open("M01", "jobs") }, label));
  });
  page.replaceChildren(
    h("header", { class: "home-header" }, h("h2", { text: t("home.title") }), h("p", { class: "muted", text: t("home.intro") })),
    h("section", { class: "home-section" }, h("h3", { text: t("home.modules") }), h("ul", { class: "home-modules" }, cards)),
    h("section", { class: "home-section home-recent" }, h("h3", { text: t("home.recent") }),
      recent.length ? h("ul", { class: "home-recent-list" }, recent) : h("p", { class: "muted", text: t("home.recentNone") })));
}

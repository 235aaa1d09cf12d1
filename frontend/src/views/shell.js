// The page's frame: title, language, the module switcher, the view tabs,
// and which view shows. Each view registers how it renders (registerView);
// switching views renders the frame and the view. A module (M01 acoustic
// analysis, M02 parameter display, M03 EGG, M04 LPC, M06 formant synthesis, M07 phonation continua, M08 pitch manipulation, M09 spectrogram to audio, M11 forced alignment, M12 annotation, M14 phonology, M18 paper library) has its own tabs; a module other than M01 is offered
// only when the service lists its task operation among its capabilities,
// and on the server's page only when its task client carries the module
// (WEB_MODULES of lib/web_tasks.js).
//
// Beside the modules the main area shows one of two panes of the shell's
// own: the home page ("pane-home") and the manual reader ("pane-manual"),
// both reached from the module navigation at the side. Every module page
// but the paper library (whose sidebar has its own entry) carries one help
// button, added here, that opens the module's chapter of the manual.

import { $, state, t } from "./state.js";
import { computeAvailable, renderCompute } from "./compute.js";
import { h, renderBanner, setBannerScope } from "./dom.js";
import { WEB_MODULES } from "../lib/web_tasks.js";
import { renderSettingsButton } from "./settings_dialog.js";
import { renderHome } from "./home.js";
import { chapterOfModule } from "../lib/manual.js";
import { loadBaseManual, openChapter, reader, renderManualReader } from "./manual.js";
import { moduleOfFragment } from "../lib/start_module.js";

const renderers = new Map();

// Each module's tabs, first the one it opens on; and the task operation a
// module needs from the service.
export const MODULE_VIEWS = { M01: ["files", "settings", "jobs", "result"], M02: ["parameters"], M03: ["egg", "jobs"], M04: ["lpc"], M05: ["lip"], M06: ["klatt"], M07: ["phonation"], M08: ["pitch"], M09: ["spectrogramAudio"], M10: ["vocal"], M11: ["aligner"], M12: ["annotation"], M14: ["phonology"], M16: ["recording"], M18: ["papers"] };
const MODULE_OPERATIONS = { M03: "egg_analysis", M04: "lpc_analysis", M05: "lip_analysis", M06: "speech_synthesis", M07: "phonation_synthesis", M08: "pitch_manipulation", M09: "spectrogram_to_audio", M14: "phonology_induction" };
const MODULE_TITLES = { M01: "app.title", M02: "app.titleParameters", M03: "app.titleEgg", M04: "app.titleLpc", M05: "app.titleLip", M06: "app.titleKlatt", M07: "app.titleM07", M08: "app.titleM08", M09: "app.titleSpectrogramAudio", M10: "app.titleVocal", M11: "app.titleAligner", M12: "app.titleAnnotation", M14: "app.titlePhonology", M16: "app.titleRecording", M18: "app.titlePapers" };

export function moduleAvailable(code) {
  if (!(code in MODULE_VIEWS)) return false;
  // The vocal-tract studio: the desktop window's worker, a hosted session of
  // a signed-in server workspace, or the in-browser runtime where the page
  // carries the compute host.
  if (code === "M10") {
    return Boolean(state.client && state.client.files && typeof state.client.files.vocal === "function") ||
      Boolean(state.vocalHosted) || computeAvailable();
  }
  // Forced alignment is a desktop module: offered in every desktop window,
  // where a job waits (and says why) until a runtime passed its self-test.
  if (code === "M11") return Boolean(state.client && state.client.files && typeof state.client.files.task === "function");
  // The parameter display reads tables through the desktop's task bridge,
  // or on the server's page the results of the workspace's analyses.
  if (code === "M02") return Boolean(state.client && (state.client.web || (state.client.files && typeof state.client.files.task === "function")));
  // The annotation editor reads and writes the user's own files through the
  // desktop's task bridge.
  if (code === "M12") return Boolean(state.client && !state.client.web && state.client.files && typeof state.client.files.task === "function");
  // Recording projects need the desktop window's recording slot, or a
  // signed-in server workspace.
  if (code === "M16") return Boolean(state.recordingWeb) || Boolean(state.client && state.client.files && typeof state.client.files.recording === "function");
  // The paper library: the window's `papers` object, or the server's paper route.
  if (code === "M18") return Boolean(state.papers);
  const operation = MODULE_OPERATIONS[code];
  if (!operation) return true;
  // The server's page offers only the modules its task client carries.
  if (state.client && state.client.web && !Object.hasOwn(WEB_MODULES, code)) return false;
  const listed = state.capabilities && state.capabilities.task_operations;
  return Array.isArray(listed) && listed.includes(operation);
}

export function currentModule() {
  return moduleAvailable(state.module) ? state.module : "M01";
}

// Modules whose page has its own entry into the manual instead of the
// shell's help button.
const OWN_HELP_ENTRY = new Set(["M18"]);

// Modules whose tab in the side navigation can be closed, each with what it
// does when its close button is pressed (registerModuleClose): it may ask
// first and then call closeModule. A closed module's tab comes back when
// the module is opened again (home page, module list, start fragment).
const closers = new Map();
const closedModules = new Set();

// `closer`: { label() the close button's accessible name, close() }.
export function registerModuleClose(code, closer) {
  closers.set(code, closer);
}

export function closeModule(code) {
  closedModules.add(code);
  if (pane === "module" && currentModule() === code) pane = "home";
  renderAll();
}

// "module", "home" or "manual".
let pane = "module";
let manualProject = null;

// A module's banner shows only while that module is open (dom.js).
setBannerScope(() => (pane === "module" ? currentModule() : null));

// The module the start fragment asks for, until it opens. Modules become
// available at different moments of the start (the parameter display and
// the annotation editor with the task bridge, the paper library with its
// object, most others once the service lists their operations), so a wish
// that cannot be met yet waits for the next render of the frame. Any module,
// view or page the user opens in the meantime replaces it.
let wantedModule = null;

// Reads the address's fragment: at the start and whenever it changes.
export function followStartFragment() {
  wantedModule = globalThis.location ? moduleOfFragment(location.hash, Object.keys(MODULE_VIEWS)) : null;
  openWantedModule();
}

function openWantedModule() {
  if (!wantedModule || !moduleAvailable(wantedModule)) return;
  const code = wantedModule;
  wantedModule = null;
  switchModule(code);
}

export function showHome() {
  wantedModule = null;
  pane = "home";
  renderAll();
}

export function switchModule(code) {
  if (!moduleAvailable(code)) return false;
  wantedModule = null;
  closedModules.delete(code);
  pane = "module";
  state.module = code;
  if (!MODULE_VIEWS[code].includes(state.view)) state.view = MODULE_VIEWS[code][0];
  renderAll();
  return true;
}

// The module switcher lists the modules offered and says what the side
// navigation says: the open module on a module page, and none while the
// home page or the manual is open (the module left behind is not shown as
// if it were still open).
function renderModuleSwitcher() {
  const modules = Object.keys(MODULE_VIEWS).filter(moduleAvailable);
  let wrap = $("module-wrap");
  if (!wrap) {
    wrap = h("label", { class: "lang", id: "module-wrap" }, h("span", { id: "module-label" }),
      h("select", { id: "module", onchange: (ev) => switchModule(ev.target.value) }));
    $("title").after(wrap);
  }
  wrap.hidden = modules.length < 2;
  $("module-label").textContent = t("module.label");
  const select = $("module");
  select.replaceChildren(...modules.map((code) => h("option", { value: code }, t(`module.${code}`))));
  if (pane === "module") select.value = currentModule();
  else select.selectedIndex = -1;
}

// The side navigation: the home page and every module offered.
function renderModuleNav() {
  const list = $("module-nav");
  if (!list) return;
  const module = currentModule();
  const item = (id, title, selected, onclick) => h("button", { type: "button", role: "tab", class: "nav-item", id, title,
    "aria-selected": String(selected), onclick }, title);
  const tab = (code) => {
    const button = item(`tab-${code}`, t(`module.${code}`), pane === "module" && module === code, () => switchModule(code));
    const closer = closers.get(code);
    if (!closer) return button;
    const label = closer.label();
    return h("div", { class: "nav-row", role: "presentation" }, button,
      h("button", { type: "button", class: "nav-close", "aria-label": label, title: label, onclick: () => closer.close() }, "×"));
  };
  list.replaceChildren(
    item("tab-home", t("nav.home"), pane === "home", showHome),
    ...Object.keys(MODULE_VIEWS).filter((code) => moduleAvailable(code) && !closedModules.has(code)).map(tab));
}

// The module's chapter of the shipped manual, once its table is read.
function moduleChapter(code) {
  return manualProject ? chapterOfModule(manualProject, code) : null;
}

// Opens the module's chapter; the reader's way back leads to the module
// and view the user came from.
export function openModuleManual(code) {
  const chapter = moduleChapter(code);
  if (!chapter) return false;
  wantedModule = null;
  const from = { module: code, view: code === currentModule() ? state.view : MODULE_VIEWS[code][0] };
  pane = "manual";
  void openChapter(chapter, from, renderAll);
  return true;
}

function leaveManual() {
  const from = reader.from ?? { module: currentModule(), view: state.view };
  pane = "module";
  if (!switchModule(from.module)) {
    renderAll();
    return;
  }
  if (MODULE_VIEWS[from.module].includes(from.view) && state.view !== from.view) switchView(from.view);
}

// The one help button of a module page, at the top of the main area.
function renderPageHelp(module) {
  let button = $("sharedHelp");
  if (!button) {
    button = h("button", { type: "button", id: "sharedHelp", class: "page-help" });
    // A property, so that the page's own checks can see the entry is wired.
    button.onclick = () => openModuleManual(currentModule());
    $("main-content").prepend(button);
  }
  button.textContent = t("manual.help");
  button.hidden = pane !== "module" || OWN_HELP_ENTRY.has(module) || !moduleChapter(module);
}

export function registerView(view, render) {
  renderers.set(view, render);
}

export function renderShell() {
  document.documentElement.lang = state.locale;
  const module = currentModule();
  $("title").textContent = pane === "home" ? t("home.title") : t(MODULE_TITLES[module]);
  renderModuleNav();
  renderModuleSwitcher();
  $("lang-label").textContent = t("lang.label");
  $("lang").value = state.locale;
  $("banner-close").textContent = t("status.dismiss");
  renderBanner();
  renderCompute();
  const nav = $("nav");
  nav.replaceChildren(...MODULE_VIEWS[module].map((v) =>
    h("button", { type: "button", role: "tab", "aria-selected": String(state.view === v), "data-view": v,
      onclick: () => switchView(v) }, t(`nav.${v}`),
      // Unread feedback replies show on the tab that holds the Feedback panel
      // (on the web, the header strip's button to the account's panels).
      v === "settings" && state.feedbackUnread > 0 && !(state.feedback && state.feedback.web) ? h("span", { class: "badge", id: "feedback-nav-badge", text: String(state.feedbackUnread) }) : "")));
  nav.hidden = pane !== "module";
  for (const section of document.querySelectorAll(".view")) section.hidden = pane !== "module" || section.dataset.view !== state.view;
  renderSettingsButton();
  // A module the start fragment asked for may have become available with
  // what this render shows; it opens once the render is done.
  if (wantedModule && moduleAvailable(wantedModule)) queueMicrotask(openWantedModule);
  const main = $("main-content");
  if (!main) return;
  for (const name of ["module", "home", "manual"]) main.classList.toggle(`pane-${name}`, pane === name);
  $("view-home").hidden = pane !== "home";
  $("manual-reader").hidden = pane !== "manual";
  renderPageHelp(module);
  if (!manualProject) {
    void loadBaseManual().then((manual) => {
      if (manualProject) return;
      manualProject = manual.project;
      renderPageHelp(currentModule());
      if (pane === "home") renderView();
    }, () => {});
  }
}

export function switchView(view) {
  wantedModule = null;
  pane = "module";
  state.view = view;
  renderShell();
  renderView();
}

// Any view not registered by name shows the result view.
export function renderView() {
  if (pane === "home") {
    renderHome({
      modules: Object.keys(MODULE_VIEWS).filter(moduleAvailable).map((code) => ({ code, title: t(`module.${code}`) })),
      open: (code, view) => {
        if (switchModule(code) && view && MODULE_VIEWS[code].includes(view)) switchView(view);
      },
      manual: (code) => (moduleChapter(code) ? () => openModuleManual(code) : null),
    });
    return;
  }
  if (pane === "manual") {
    renderManualReader({
      backTitle: t(`module.${reader.from ? reader.from.module : currentModule()}`),
      onBack: leaveManual,
      onChapter: (chapter) => void openChapter(chapter, reader.from, renderAll),
    });
    return;
  }
  (renderers.get(state.view) ?? renderers.get("result"))();
}

export function renderAll() {
  renderShell();
  renderView();
}

export function updateActivity(count) {
  $("activity").textContent = count > 0 ? t("status.busyTasks", { count }) : "";
}

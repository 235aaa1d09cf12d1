// The web account view, shown when the page is served by the multi-user
// server instead of the desktop window: sign-in with "Create account" and
// "Forgot password" beside it, the landing pages of the e-mailed links
// (#verify, #reset), and once signed in the workspace strip in the header
// (the account, storage use against the quota, who is online, the load).
// Signed in, the same view holds the account's panels: storage with
// "Request more space", the module settings kept with the account, and the
// "Feedback" panel over the account's verified address.

import { AccountClient, CAPACITY_DURATIONS, CAPACITY_REASON_MAX, WorkspaceKeeper, accountErrorKey, capacityOutcome,
  capacityRequestBody, capacityStatus, linkFromFragment, passwordProblem, registrationProblem,
  stripFacts } from "../lib/account.js";
import { WebFeedbackClient } from "../lib/feedback.js";
import { WebPapersClient } from "../lib/papers.js";
import { BrowserCapture, BrowserPlayer, browserInputs, browserOutputs } from "../lib/recording_capture.js";
import { RecordingServer, WebRecordingService } from "../lib/recording_web.js";
import { hostedVocalFor } from "../lib/vocal_hosted.js";
import { PreferenceEditor, fieldErrorText, fieldText, fieldValue, keptLocale, m01Delta, m01Kept,
  settingsDelta } from "../lib/preferences.js";
import { WebTaskClient, workspaceFolder } from "../lib/web_tasks.js";
import { PAGE_LOCALES } from "../lib/messages.js";
import { keptZoom } from "../lib/page_zoom.js";
import { applyPageZoom } from "./settings_dialog.js";
import { h, showBanner } from "./dom.js";
import { eggKeptValues, resetEgg, restoreEggSettings, startEgg } from "./egg.js";
import { klattKeptValues, resetKlatt, restoreKlattSettings } from "./klatt.js";
import { lpcKeptValues, resetLpc, restoreLpcSettings, startLpc } from "./lpc.js";
import { m08KeptValues, resetM08, restoreM08Settings } from "./m08.js";
import { resetParameterDisplay, restoreParameterDisplay } from "./parameters_view.js";
import { phonationKeptValues, resetPhonation, restorePhonationSettings } from "./phonation.js";
import { phonologyKeptValues, resetPhonology, restorePhonologySettings } from "./phonology.js";
import { resetSpectrogramAudio, restoreSpectrogramAudioSettings, spectrogramAudioKeptValues } from "./spectrogram_audio.js";
import { FEEDBACK_UNREAD_MS, checkFeedbackUnread, feedbackPanel, onFeedbackUnread, resetFeedbackPanel } from "./feedback.js";
import { loadBatchList } from "./jobs.js";
import { useWebRecording } from "./recording.js";
import { refreshListing } from "./recordings.js";
import { download } from "./result.js";
import { renderSettings, restoreKeptSettings } from "./settings.js";
import { MODULE_VIEWS, currentModule, renderAll, updateActivity } from "./shell.js";
import { $, catalogue, state, t } from "./state.js";

const STRIP_SECONDS = 60;

const account = {
  client: null,
  options: null,
  form: "signin", // signin | register | forgot | verify | reset
  link: null,
  note: null, // {key, values, kind}
  busy: false,
  user: null,
  keeper: null,
  facts: {},
  stripTimer: null,
  feedbackTimer: null,
  usage: null, // the last storage usage reply
  capacity: null, // the newest request for more space, or null
  capacityNote: null, // {key, values, kind}
  prefs: null, // PreferenceEditor once signed in
  prefsModule: "APP",
  prefsNote: null, // {key, values, kind}
  // What the page could not write because the session had ended, written
  // once the user is signed in again: the analysis form as last typed, and
  // the modules whose panel edits were being saved.
  pendingForm: null,
  resave: new Set(),
  // The modules' settings (beyond M01) as last changed and not yet written.
  pendingModules: new Map(),
  // The account whose session ended under the page, whose edits above wait
  // for it to sign in again (null when none wait).
  keptFor: null,
};

// The modules whose view keeps its settings with the account, and how each
// takes the values the account keeps.
const KEPT_MODULES = { M03: restoreEggSettings, M04: restoreLpcSettings, M06: restoreKlattSettings,
  M07: restorePhonationSettings, M08: restoreM08Settings, M09: restoreSpectrogramAudioSettings, M14: restorePhonologySettings,
  M02: restoreParameterDisplay };

export const accountState = account;

// The settings the page starts with, taken before any account's values
// reach it: what the forms show for nobody.
let starting = null;
const STARTING_MODULES = { M03: eggKeptValues, M04: lpcKeptValues, M06: klattKeptValues, M07: phonationKeptValues,
  M08: m08KeptValues, M09: spectrogramAudioKeptValues, M14: phonologyKeptValues };

function takeStartingSettings() {
  starting = {
    form: { ...state.form },
    keys: [...state.keys],
    pageSettings: structuredClone(state.pageSettings),
    modules: Object.fromEntries(Object.entries(STARTING_MODULES).map(([module, kept]) => [module, kept()])),
  };
}

// Nothing of one account stays in the page for the next: the analysis form,
// every module's settings and the page zoom go back to where the page
// started, and edits still waiting to be written are dropped with the
// account's settings editor.
function forgetAccount() {
  account.prefs = null;
  account.prefsModule = "APP";
  account.prefsNote = null;
  account.pendingForm = null;
  account.resave.clear();
  account.pendingModules.clear();
  account.keptFor = null;
  if (!starting) return;
  state.form = { ...starting.form };
  state.keys = new Set(starting.keys);
  state.pageSettings = structuredClone(starting.pageSettings);
  for (const [module, values] of Object.entries(starting.modules)) KEPT_MODULES[module](values);
  resetParameterDisplay();
  applyPageZoom(keptZoom(null));
}

function say(key, values = {}, kind = "error") {
  account.note = { key, values, kind };
}

function sayError(error) {
  const key = accountErrorKey(error);
  say(key, { wait: (error && error.retryAfter) || 60, code: error && error.code });
}

// Runs one form action with the form locked, then renders.
async function act(work) {
  if (account.busy) return;
  account.busy = true;
  account.note = null;
  renderAccount();
  try {
    await work();
  } catch (error) {
    sayError(error);
  } finally {
    account.busy = false;
    rerender();
  }
}

// The whole page: signing in or out switches between the account view and
// the workbench's views.
function rerender() {
  renderAll();
  renderStrip();
  $("nav").hidden = !account.user;
}

function field(id, labelKey, type = "text", autocomplete = "off") {
  return h("label", { class: "field" }, h("span", {}, t(labelKey)),
    h("input", { id, type, autocomplete, required: true, disabled: account.busy }));
}

const value = (id) => ($(id) ? $(id).value : "");

function link(key, form) {
  return h("button", { type: "button", class: "link", "data-form": form, disabled: account.busy,
    onclick: () => { account.form = form; account.note = null; renderAccount(); } }, t(key));
}

function noteLine() {
  if (!account.note) return null;
  const { key, values, kind } = account.note;
  const code = kind === "error" && values.code ? t("account.code", { code: values.code }) : "";
  return h("p", { class: `note ${kind}`, id: "account-note", role: "status" }, t(key, values) + code);
}

function signInForm() {
  const offered = account.options && account.options.registration;
  return h("form", { id: "account-signin", class: "account-form", onsubmit: (ev) => {
    ev.preventDefault();
    void act(async () => {
      const user = await account.client.login(value("account-username").trim(), value("account-password"));
      // Edits kept from an ended session belong to that account only.
      if (account.keptFor !== null && account.keptFor !== user.id) forgetAccount();
      account.keptFor = null;
      account.user = user;
      await enterWorkspace();
    });
  } },
  h("h2", {}, t("account.signIn")),
  field("account-username", "account.username", "text", "username"),
  field("account-password", "account.password", "password", "current-password"),
  h("button", { type: "submit", disabled: account.busy }, t("account.signIn")),
  h("div", { class: "account-links" },
    offered ? link("account.create", "register") : h("span", { class: "hint" }, t("account.noRegistration")),
    account.options && account.options.password_recovery ? link("account.forgot", "forgot") : null));
}

function registerForm() {
  return h("form", { id: "account-register", class: "account-form", onsubmit: (ev) => {
    ev.preventDefault();
    const input = { username: value("account-new-username").trim(), email: value("account-email").trim(),
      password: value("account-new-password"), confirm: value("account-confirm") };
    const problem = registrationProblem(input);
    if (problem) { say(problem); renderAccount(); return; }
    void act(async () => {
      await account.client.register(input.username, input.email, input.password);
      account.form = "signin";
      say("account.registerSent", { email: input.email }, "info");
    });
  } },
  h("h2", {}, t("account.create")),
  field("account-new-username", "account.username", "text", "username"),
  field("account-email", "account.email", "email", "email"),
  field("account-new-password", "account.newPassword", "password", "new-password"),
  field("account-confirm", "account.confirm", "password", "new-password"),
  h("button", { type: "submit", disabled: account.busy }, t("account.create")),
  h("div", { class: "account-links" }, link("account.back", "signin")));
}

function forgotForm() {
  return h("form", { id: "account-forgot", class: "account-form", onsubmit: (ev) => {
    ev.preventDefault();
    const email = value("account-email").trim();
    const problem = registrationProblem({ username: "someone", email, password: "x".repeat(12), confirm: "x".repeat(12) });
    if (problem) { say(problem); renderAccount(); return; }
    void act(async () => {
      await account.client.forgot(email);
      account.form = "signin";
      say("account.resetSent", { email }, "info");
    });
  } },
  h("h2", {}, t("account.forgot")),
  field("account-email", "account.email", "email", "email"),
  h("button", { type: "submit", disabled: account.busy }, t("account.send")),
  h("div", { class: "account-links" }, link("account.back", "signin")));
}

function resetForm() {
  return h("form", { id: "account-reset", class: "account-form", onsubmit: (ev) => {
    ev.preventDefault();
    const password = value("account-new-password");
    const problem = passwordProblem(password, value("account-confirm"));
    if (problem) { say(problem); renderAccount(); return; }
    void act(async () => {
      await account.client.reset(account.link.token, password);
      leaveLink();
      say("account.resetDone", {}, "info");
    });
  } },
  h("h2", {}, t("account.setPassword")),
  field("account-new-password", "account.newPassword", "password", "new-password"),
  field("account-confirm", "account.confirm", "password", "new-password"),
  h("button", { type: "submit", disabled: account.busy || !account.link.usable }, t("account.setPassword")),
  h("div", { class: "account-links" }, link("account.back", "signin")));
}

function verifyPanel() {
  return h("div", { id: "account-verify", class: "account-form" }, h("h2", {}, t("account.create")),
    h("div", { class: "account-links" }, link("account.back", "signin")));
}

// The link's token leaves the address bar once used or refused.
function leaveLink() {
  account.link = null;
  account.form = "signin";
  if (typeof history !== "undefined" && history.replaceState) history.replaceState(null, "", location.pathname + location.search);
}

async function landOnVerify() {
  if (!account.link.usable) { say("account.linkBroken"); return; }
  say("account.verifying", {}, "info");
  renderAccount();
  await act(async () => {
    try {
      await account.client.verify(account.link.token);
      say("account.verified", {}, "info");
    } finally {
      leaveLink();
    }
  });
}

// ---------------------------------------------------------------- workspace

async function enterWorkspace() {
  // The account's own feedback conversation, under its verified address; it
  // needs no workspace.
  // (A late refusal of an earlier session's client signs nobody out.)
  resetFeedbackPanel();
  const feedback = new WebFeedbackClient({ csrf: () => account.client.csrf, catalogue,
    onSignedOut: () => { if (account.user && state.feedback === feedback) sessionEnded(); } });
  state.feedback = feedback;
  onFeedbackUnread(renderStrip);
  void checkFeedbackUnread();
  if (account.feedbackTimer) clearInterval(account.feedbackTimer);
  account.feedbackTimer = setInterval(() => void checkFeedbackUnread(), FEEDBACK_UNREAD_MS);
  // How the workspace opened is said once the page has listed its files
  // (a listing clears the banner).
  let opened = null;
  account.keeper = new WorkspaceKeeper(account.client, {
    onChange: (_workspace, how) => {
      if (opened === null) opened = how;
      else showBanner(t(`workspace.${how}`), "info");
      // A new workspace has new, empty projects: the page asks for its own.
      if (how === "renewed") { project = null; resetWorkbench(); void refreshListing().then(() => startEgg()).then(() => startLpc()); }
      void refreshStrip();
    },
    onTrouble: (error) => {
      if (error && error.status === 401) sessionEnded();
      else showBanner(t("workspace.beatFailed"), "error");
    },
  });
  // The paper library and the acoustic workbench work on the workspace's
  // default project, asked for when the page first needs it.
  let project = null;
  const projectId = () => (project ??= account.client.defaultProject().then((p) => p.id, (error) => { project = null; throw error; }));
  // The vocal-tract studio runs in a hosted session of the same project,
  // where the server hosts them. A studio opened while the server is asked
  // waits for the answer (vocal.js) rather than falling back meanwhile.
  const deciding = account.client.capabilities().catch(() => null).then((capabilities) =>
    hostedVocalFor(capabilities, { fetch: globalThis.fetch.bind(globalThis), csrf: () => account.client.csrf, project: projectId }));
  state.vocalHostedReady = deciding;
  await account.keeper.start();
  state.papers = new WebPapersClient({ project: projectId, csrf: () => account.client.csrf });
  state.vocalHosted = await deciding;
  if (state.vocalHosted && !account.leaveHooked) {
    // A reload or another address frees the account's vocal-tract place.
    account.leaveHooked = true;
    window.addEventListener("pagehide", () => { if (state.vocalHosted) state.vocalHosted.leave(); });
  }
  // The acoustic workbench's views call the server through the same calls
  // they make of the desktop window.
  const tasks = new WebTaskClient({
    fetch: globalThis.fetch.bind(globalThis),
    csrf: () => account.client.csrf,
    project: projectId,
    download,
    keep: (value) => keepForm(value),
    onSessionEnded: () => sessionEnded(),
    onUpload: (done, count) => {
      showBanner(t(done < count ? "web.uploading" : "web.uploaded", { done, count }), "info");
      if (done === count) void refreshStrip(); // the use against the quota follows the upload
    },
    label: () => t("web.folder"),
  });
  tasks.onActivity = updateActivity;
  resetWorkbench();
  state.client = tasks;
  state.folder = workspaceFolder(() => t("web.folder"));
  // Recording projects live in the workspace's projects on the server.
  useWebRecording(new WebRecordingService({
    server: new RecordingServer({ fetch: globalThis.fetch.bind(globalThis), csrf: () => account.client.csrf }),
    capture: () => new BrowserCapture(),
    devices: async () => [...await browserInputs(), ...await browserOutputs()],
    player: new BrowserPlayer(),
  }));
  state.recordingWeb = true;
  // The workbench opens on its recordings, unless another module was chosen
  // while the workspace opened.
  const module = currentModule();
  if (module === "M01" || !MODULE_VIEWS[module].includes(state.view)) state.view = MODULE_VIEWS[module][0];
  await restorePreferences();
  await writeKept();
  await refreshStrip();
  account.stripTimer = setInterval(() => { void refreshStrip(); }, STRIP_SECONDS * 1000);
  await refreshListing();
  await loadBatchList();
  // The modules the server runs for the web page show once it lists them.
  await startEgg();
  await startLpc();
  // (an error the listing met stays shown instead)
  if ($("banner").hidden || $("banner").classList.contains("info")) showBanner(t(`workspace.${opened}`), "info");
  opened = "";
}

// The workbench's files, jobs and result belong to one workspace.
function resetWorkbench() {
  resetEgg();
  resetLpc();
  resetKlatt();
  resetPhonology();
  resetSpectrogramAudio();
  resetM08();
  resetPhonation();
  resetParameterDisplay();
  state.listing = null;
  state.info.clear();
  state.tiersOf.clear();
  state.pointTiersOf.clear();
  state.audioChannel = null;
  state.selected.clear();
  state.batches.length = 0;
  state.pendingSegments.length = 0;
  state.result = null;
}

// Leaving the workspace: its timers stop and the views lose the server.
function leaveWorkspace() {
  if (account.keeper) account.keeper.stop();
  if (account.stripTimer) clearInterval(account.stripTimer);
  if (account.feedbackTimer) clearInterval(account.feedbackTimer);
  account.keeper = null;
  account.stripTimer = null;
  account.feedbackTimer = null;
  state.papers = null;
  if (state.vocalHosted) void state.vocalHosted.close();
  state.vocalHosted = null;
  state.vocalHostedReady = null;
  state.feedback = null;
  resetFeedbackPanel();
  state.recordingWeb = false;
  useWebRecording(null);
  state.client = null;
  state.capabilities = null;
  state.folder = null;
  resetWorkbench();
  account.user = null;
  account.facts = {};
  account.usage = null;
  account.capacity = null;
  account.capacityNote = null;
  account.prefsNote = null;
  state.view = "account";
}

function signedOut() {
  leaveWorkspace();
  forgetAccount();
  say("workspace.signedOut");
  rerender();
}

// The session ended under the page (it expired, or was revoked elsewhere):
// the page says so and offers the sign-in, and keeps what was not yet
// written (settings edits, the analysis form) to write it once the user is
// back.
function sessionEnded() {
  if (!account.user) return;
  account.keptFor = account.user.id;
  leaveWorkspace();
  account.form = "signin";
  say("workspace.sessionEnded");
  rerender();
}

// The analysis form (M01) is kept with the account as it is typed: what
// changed against the values last read is written at their revision. When
// another tab wrote meanwhile, the change is laid over its values, the form
// takes those values and the page says so. While signed out the form waits
// for the next sign-in.
// One write at a time: a second change waits for the first's revision.
let formLane = Promise.resolve();
function keepForm(kept) {
  account.pendingForm = kept;
  const run = formLane.then(() => (account.pendingForm === kept ? writeForm(kept) : undefined));
  formLane = run.catch(() => {});
  return run;
}

async function writeForm(kept) {
  const editor = account.prefs;
  if (!account.user || !editor || !editor.loaded) return;
  const stored = () => (editor.stored.has("M01") ? editor.stored.get("M01").values : {});
  const changes = m01Delta(kept, stored());
  if (!changes) {
    account.pendingForm = null;
    return;
  }
  let conflicted = false;
  try {
    await editor.write("M01", changes, { onConflict: () => { conflicted = true; } });
  } catch (error) {
    if (error && error.status === 401) sessionEnded();
    else showBanner(t("prefs.notKept", { module: "M01" }), "error");
    return;
  }
  if (account.pendingForm === kept) account.pendingForm = null;
  if (conflicted) {
    const fresh = m01Kept(stored());
    if (fresh) restoreKeptSettings(fresh);
    if (state.view === "settings") renderSettings();
    showBanner(t("prefs.conflict", { module: "M01" }), "info");
  }
  if (state.view === "account") renderAccount();
}

// The other modules' settings are kept the same way, each module in its
// own lane: `values` are the module's values as the view holds them now,
// and what differs from what the account keeps is written.
const moduleLanes = new Map();
function keepModule(module, values) {
  account.pendingModules.set(module, values);
  const run = (moduleLanes.get(module) || Promise.resolve())
    .then(() => (account.pendingModules.get(module) === values ? writeModule(module, values) : undefined));
  moduleLanes.set(module, run.catch(() => {}));
  return run;
}

async function writeModule(module, values) {
  const editor = account.prefs;
  if (!account.user || !editor || !editor.loaded) return;
  const stored = () => (editor.stored.has(module) ? editor.stored.get(module).values : {});
  const changes = settingsDelta(values, stored());
  if (!changes) {
    account.pendingModules.delete(module);
    return;
  }
  let conflicted = false;
  try {
    await editor.write(module, changes, { onConflict: () => { conflicted = true; } });
  } catch (error) {
    if (error && error.status === 401) sessionEnded();
    else showBanner(t("prefs.notKept", { module }), "error");
    return;
  }
  if (account.pendingModules.get(module) === values) account.pendingModules.delete(module);
  if (conflicted) {
    KEPT_MODULES[module](stored());
    showBanner(t("prefs.conflict", { module }), "info");
  }
  if (state.view === "account") renderAccount();
}

// After a sign-in, what waited for it is written.
async function writeKept() {
  const editor = account.prefs;
  if (!editor || !editor.loaded || (!account.pendingForm && !account.resave.size && !account.pendingModules.size)) return;
  let written = false;
  if (account.pendingForm) {
    await keepForm(account.pendingForm);
    written = !account.pendingForm;
  }
  for (const [module, values] of [...account.pendingModules]) {
    await keepModule(module, values);
    written = written || !account.pendingModules.has(module);
  }
  for (const module of [...account.resave]) {
    account.resave.delete(module);
    const outcome = await editor.save(module).catch(() => "failed");
    written = written || outcome === "saved";
    if (outcome === "stale") {
      account.prefsModule = module;
      account.prefsNote = null;
    }
  }
  if (written) showBanner(t("workspace.savedAgain"), "info");
}

// The strip and the storage panel follow the server: use and quota, who is
// online, and the newest request for more space with its decision.
async function refreshStrip() {
  const [usage, presence, capacity] = await Promise.all([
    account.client.usage().catch(() => null),
    account.client.presence().catch(() => null),
    account.client.capacityRequest().catch(() => undefined),
  ]);
  account.usage = usage;
  if (capacity !== undefined) account.capacity = capacity;
  account.facts = stripFacts(usage, presence);
  renderStrip();
  // A field being typed in keeps its focus; the panels catch up later.
  const typing = document.activeElement && document.activeElement.closest
    && document.activeElement.closest("#view-account input, #view-account textarea, #view-account select");
  if (state.view === "account" && account.user && !typing) renderAccount();
}

function renderStrip() {
  let strip = $("workspace-strip");
  if (!strip) {
    strip = h("span", { id: "workspace-strip", class: "workspace-strip" });
    $("activity").before(strip);
  }
  strip.hidden = !account.user;
  if (!account.user) { strip.replaceChildren(); return; }
  const f = account.facts;
  const parts = [h("b", { id: "strip-user" }, t("workspace.user", { name: account.user.username }))];
  if (f.quota) {
    parts.push(h("span", { id: "strip-usage", class: f.full ? "full" : "" },
      t("workspace.usage", f) + (f.full ? ` · ${t("workspace.full")}` : "")));
  }
  if (f.online !== undefined) parts.push(h("span", { id: "strip-online" }, t("workspace.online", { count: f.online })));
  if (f.running !== undefined && f.slots !== undefined) {
    parts.push(h("span", { id: "strip-load" }, t("workspace.load", { running: f.running, slots: f.slots, waiting: f.waiting ?? 0 })));
  }
  // Unread feedback replies show on the button that opens the Feedback panel.
  parts.push(h("button", { type: "button", id: "strip-panels", onclick: () => openPanels() }, t("workspace.panels"),
    state.feedbackUnread > 0 ? h("span", { class: "badge", id: "feedback-nav-badge", text: String(state.feedbackUnread) }) : ""));
  parts.push(h("button", { type: "button", id: "strip-signout", onclick: () => void act(async () => {
    await account.client.logout();
    signedOut();
    account.note = null;
  }) }, t("account.signOut")));
  strip.replaceChildren(...parts);
}

// ---------------------------------------------------------------- panels

// The account's settings come with it to any browser: read them once signed
// in and take the interface language kept there.
async function restorePreferences() {
  // An editor of an ended session keeps its unsaved edits: loading lays
  // them over the fresh values.
  if (!account.prefs) account.prefs = new PreferenceEditor(account.client);
  try {
    await account.prefs.load();
  } catch {
    return; // the panel reads them again when opened
  }
  const locale = keptLocale(account.prefs, PAGE_LOCALES);
  if (locale && locale !== state.locale) {
    state.locale = locale;
    $("lang").value = locale;
  }
  // The analysis form as the account keeps it; a form still waiting to be
  // written (typed while signed out) stays as typed.
  const kept = m01Kept(account.prefs.stored.has("M01") ? account.prefs.stored.get("M01").values : null);
  if (kept && !account.pendingForm) restoreKeptSettings(kept);
  const scale = account.prefs.storedValue("APP", "pageScale");
  if (scale !== undefined) applyPageZoom(keptZoom({ pageScale: scale }));
  // Likewise every other module that keeps its settings here.
  for (const [module, restore] of Object.entries(KEPT_MODULES)) {
    if (account.prefs.stored.has(module) && !account.pendingModules.has(module)) restore(account.prefs.stored.get(module).values);
  }
}

// The page zoom of the settings dialog, kept with the signed-in account.
function keepPageScale(scale) {
  if (!account.user || !account.prefs || !account.prefs.loaded) return undefined;
  if (account.prefs.storedValue("APP", "pageScale") === scale) return undefined;
  return account.prefs.write("APP", { pageScale: scale }).catch(() => showBanner(t("settingsDialog.zoomNotKept"), "error"));
}

// A language chosen while signed in is kept with the account.
function keepLocale(code) {
  if (!account.user || !account.prefs || !account.prefs.loaded || !PAGE_LOCALES.includes(code)) return;
  if (account.prefs.storedValue("APP", "uiLocale") === code) return;
  account.prefs.write("APP", { uiLocale: code })
    .then(() => { if (state.view === "account") renderAccount(); })
    .catch(() => showBanner(t("prefs.localeNotKept"), "error"));
}

function openPanels() {
  state.view = "account";
  rerender();
  if (!account.prefs) account.prefs = new PreferenceEditor(account.client);
  if (!account.prefs.loaded) void act(async () => { await account.prefs.load(); });
  void refreshStrip();
}

function panelNote(note, id) {
  if (!note) return null;
  return h("p", { class: `note ${note.kind}`, id, role: "status" }, t(note.key, note.values || {}));
}

function capacityPanel() {
  const f = account.facts;
  const status = capacityStatus(account.capacity);
  const durationText = (d) => t(`capacity.duration.${d}`);
  const busy = account.busy;
  return h("section", { id: "capacity-panel", class: "account-form" },
    h("h2", {}, t("capacity.title")),
    f.quota ? h("p", { id: "capacity-usage", class: f.full ? "full" : "" }, t("capacity.usage", f)) : null,
    status ? h("p", { id: "capacity-status", class: `request ${account.capacity.state}` },
      t(status.key, { ...status.values, duration: durationText(status.values.duration) }).trim()) : null,
    panelNote(account.capacityNote, "capacity-note"),
    h("form", { id: "capacity-form", onsubmit: (ev) => { ev.preventDefault(); sendCapacityRequest(); } },
      h("h3", {}, t("capacity.request")),
      h("label", { class: "field" }, h("span", {}, t("capacity.amount")),
        h("input", { id: "capacity-amount", type: "text", inputmode: "decimal", autocomplete: "off", disabled: busy })),
      h("label", { class: "field" }, h("span", {}, t("capacity.reason")),
        h("textarea", { id: "capacity-reason", rows: 3, maxlength: CAPACITY_REASON_MAX, disabled: busy })),
      h("label", { class: "field" }, h("span", {}, t("capacity.duration")),
        h("select", { id: "capacity-duration", disabled: busy },
          ...CAPACITY_DURATIONS.map((d) => h("option", { value: d }, durationText(d))))),
      h("button", { type: "submit", id: "capacity-send", disabled: busy }, t("capacity.request")),
      h("p", { class: "hint" }, t("capacity.hint"))));
}

function sendCapacityRequest() {
  const input = { gigabytes: value("capacity-amount"), reason: value("capacity-reason"),
    duration: value("capacity-duration") || "today" };
  const quota = account.usage && Number.isFinite(account.usage.quota_bytes) ? account.usage.quota_bytes : undefined;
  const { body, problem } = capacityRequestBody(input, quota);
  if (problem) {
    account.capacityNote = { key: problem, kind: "error" };
    renderAccount();
    return;
  }
  const previous = account.capacity;
  void act(async () => {
    let outcome;
    try {
      outcome = capacityOutcome(previous, await account.client.requestCapacity(body));
    } catch (error) {
      outcome = capacityOutcome(previous, null, error);
      // A conflict means the request changed under us: show it as it is now.
      if (error && error.status === 409) outcome.request = await account.client.capacityRequest().catch(() => previous);
    }
    account.capacity = outcome.request;
    account.capacityNote = { key: outcome.key, kind: outcome.kind };
    if (outcome.key === "capacity.sent") {
      for (const id of ["capacity-amount", "capacity-reason"]) if ($(id)) $(id).value = "";
    }
    await refreshStrip();
  });
}

function prefsPanel() {
  const editor = account.prefs;
  const section = h("section", { id: "prefs-panel", class: "account-form" }, h("h2", {}, t("prefs.title")));
  if (!editor || !editor.loaded) return section;
  const modules = editor.modules();
  if (!modules.includes(account.prefsModule)) account.prefsModule = modules[0];
  const module = account.prefsModule;
  const edits = editor.edited(module);
  const errors = editor.errorsOf(module);
  const busy = account.busy;
  const select = h("select", { id: "prefs-module", disabled: busy, onchange: (ev) => {
    account.prefsModule = ev.target.value;
    account.prefsNote = null;
    renderAccount();
  } }, ...modules.map((m) => h("option", { value: m }, m)));
  select.value = module;
  const rows = editor.keys(module).map((key) => h("div", { class: `pref-row${key in edits ? " edited" : ""}` },
    h("label", { for: `pref-${module}-${key}` }, key),
    h("input", { id: `pref-${module}-${key}`, "data-key": key, type: "text", spellcheck: "false", disabled: busy,
      value: fieldText(editor.value(module, key)),
      oninput: (ev) => {
        editor.edit(module, key, fieldValue(ev.target.value));
        ev.target.parentElement.classList.toggle("edited", key in editor.edited(module));
        const shown = ev.target.parentElement.querySelector(".pref-error");
        if (shown) shown.textContent = "";
      } }),
    h("span", { class: "pref-error", id: `pref-error-${key}`, role: "alert" }, key in errors ? fieldErrorText(errors[key], t) : "")));
  section.append(...[
    h("div", { class: "pref-head" },
      h("label", {}, h("span", {}, t("prefs.module")), select),
      h("span", { id: "prefs-revision", class: "hint" }, t("prefs.revision", { revision: editor.revision(module) }))),
    editor.isStale(module)
      ? h("p", { id: "prefs-stale", class: "note error", role: "alert" }, t("prefs.stale"), " ",
        h("button", { type: "button", id: "prefs-reload", disabled: busy, onclick: () => reloadPrefs() }, t("prefs.reload")))
      : null,
    panelNote(account.prefsNote, "prefs-note"),
    h("p", { class: "hint" }, t("prefs.hint")),
    h("div", { class: "pref-rows" }, ...rows),
    h("div", { class: "account-links" },
      h("button", { type: "button", id: "prefs-save", disabled: busy, onclick: () => savePrefs() }, t("prefs.save")),
      h("button", { type: "button", id: "prefs-discard", disabled: busy || !editor.hasEdits(module), onclick: () => {
        editor.discard(module);
        account.prefsNote = null;
        renderAccount();
      } }, t("prefs.discard")))].filter(Boolean));
  return section;
}

function savePrefs() {
  const editor = account.prefs;
  const module = account.prefsModule;
  void act(async () => {
    let outcome;
    try {
      outcome = await editor.save(module);
    } catch (error) {
      // The edits stay in the editor and are saved after the next sign-in.
      if (error && error.status === 401) {
        account.resave.add(module);
        sessionEnded();
        return;
      }
      throw error;
    }
    const notes = { saved: "info", unchanged: "info", stale: null, invalid: "error" };
    account.prefsNote = notes[outcome]
      ? { key: `prefs.${outcome}`, values: { revision: editor.revision(module) }, kind: notes[outcome] } : null;
  });
}

function reloadPrefs() {
  const editor = account.prefs;
  void act(async () => {
    await editor.load();
    account.prefsNote = { key: "prefs.reloaded", values: { revision: editor.revision(account.prefsModule) }, kind: "info" };
  });
}

function signedInPanels() {
  return h("div", { class: "account-panels" }, noteLine(), capacityPanel(), prefsPanel(), feedbackPanel());
}

// ---------------------------------------------------------------- render

export function renderAccount() {
  renderStrip();
  $("nav").hidden = !account.user;
  const section = $("view-account");
  if (!section || state.view !== "account") return;
  const forms = { signin: signInForm, register: registerForm, forgot: forgotForm, reset: resetForm, verify: verifyPanel };
  // What was typed survives the re-render (a note, a locked form).
  // The settings fields show the editor's own values instead, and the
  // Feedback panel keeps its own draft.
  const fields = () => [...section.querySelectorAll("input, textarea, select")]
    .filter((el) => el.id && !el.id.startsWith("pref") && !el.id.startsWith("feedback"));
  const typed = new Map(fields().map((input) => [input.id, input.value]));
  section.replaceChildren(account.user ? signedInPanels()
    : h("div", { class: "account" }, noteLine(), (forms[account.form] || signInForm)()));
  for (const input of fields()) if (typed.has(input.id)) input.value = typed.get(input.id);
}

// Called when no desktop channel answers: a page of the multi-user server
// answers the account options. Returns whether the account view took over.
export async function startAccount(fetchImpl = globalThis.fetch) {
  if (typeof fetchImpl !== "function") return false;
  const client = new AccountClient(fetchImpl.bind(globalThis));
  try {
    account.options = await client.options();
  } catch {
    return false;
  }
  account.client = client;
  takeStartingSettings();
  state.keepSettings = (module, values) => (Object.hasOwn(KEPT_MODULES, module) ? keepModule(module, values) : undefined);
  state.keepPageScale = keepPageScale;
  state.view = "account";
  $("lang").addEventListener("change", (ev) => { renderStrip(); keepLocale(ev.target.value); });
  account.link = linkFromFragment(location.hash);
  if (account.link) account.form = account.link.kind;
  if (account.link && account.link.kind === "reset" && !account.link.usable) say("account.linkBroken");
  try {
    account.user = await client.me();
  } catch {
    account.user = null;
  }
  // A session still valid from before goes straight to its workspace.
  if (account.user && !account.link) {
    try {
      await enterWorkspace();
    } catch (error) {
      sayError(error);
      state.view = "account";
    }
  }
  if (account.link && account.link.kind === "verify") await landOnVerify();
  return true;
}

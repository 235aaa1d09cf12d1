// The acoustic workbench page: choose a folder of recordings, analyse them,
// follow the jobs, look at the results and save them beside the recordings.
// Everything native goes through the desktop's `files` channel object.
//
// One module per view over the shared state (views/state.js):
//   views/shell.js        the frame, tabs and view switching
//   views/recordings.js   the folder's recordings, probing, TextGrid tiers
//   views/settings.js     analysis settings, measures, tier; submission
//   views/jobs.js         batches, polling, cancel, retry, save
//   views/result.js       the chart, zoom, table and downloads
//   views/spectrogram.js  the spectrogram under the formant tracks
//   views/research.js     playing recordings, the waveform lane, cursor and
//                         selection, a recording opened before analysis
//   views/storage.js      the settings' local results (retention) panel
//   views/egg.js          the EGG module: recording, settings, fonts, result
//   views/lpc.js          the LPC module: selection, settings, envelope, figure
//   views/spectrogram_audio.js     spectrogram to audio: picture, corners, calibration, sound
//   views/phonology.js    the phonology module: table, preview, documents
//   views/phonation.js    phonation continua: a pair's F0 control points,
//                         the continuum's steps, their F0 fan and the group
//   views/aligner.js      forced alignment: component, corpus, jobs, TextGrids
//   views/m08.js          pitch manipulation: F0 edits, preview, transform,
//                         continua and their results
//   views/annotation.js   the annotation editor: corpus, waveform, spectrogram,
//                         tiers, boundaries and labels, saves beside the WAV
//   views/account.js      the web account: sign-in, registration, recovery,
//                         the e-mailed links, the workspace and its strip
//   views/dom.js          elements and the banner

import { UpdatesClient } from "./lib/updates.js";
import { FeedbackChannel } from "./lib/feedback.js";
import { FEEDBACK_UNREAD_MS, checkFeedbackUnread } from "./views/feedback.js";
import { clearAllCancelled } from "./views/caches.js";
import { PapersClient } from "./lib/papers.js";
import { FilesClient, connectChannel } from "./lib/bridge.js";
import { PAGE_LOCALES } from "./lib/messages.js";
import { showBanner, showError, dismissBanner } from "./views/dom.js";
import { eggHasUnsavedWork, renderEgg, renderEggJobs, startEgg } from "./views/egg.js";
import { lpcHasUnsavedWork, renderLpc, startLpc } from "./views/lpc.js";
import { renderSpectrogramAudio, spectrogramAudioHasUnsavedWork } from "./views/spectrogram_audio.js";
import { klattHasUnsavedWork, renderKlatt } from "./views/klatt.js";
import { renderLip } from "./views/lip.js";
import { renderAligner } from "./views/aligner.js";
import { phonologyHasUnsavedWork, renderPhonology } from "./views/phonology.js";
import { phonationHasUnsavedWork, renderPhonation } from "./views/phonation.js";
import { m08HasUnsavedWork, renderM08, startM08 } from "./views/m08.js";
import { renderVocal } from "./views/vocal.js";
import { renderRecording } from "./views/recording.js";
import { hasUnsavedWork, loadBatchList, renderJobs } from "./views/jobs.js";
import { refreshListing, renderFileRows, renderFiles } from "./views/recordings.js";
import { redraw, renderResult } from "./views/result.js";
import { renderSettings, restoreKeptSettings } from "./views/settings.js";
import { renderParameterDisplay, restoreParameterDisplay } from "./views/parameters_view.js";
import { restoreSurface } from "./views/app_icon.js";
import { startCompute } from "./views/compute.js";
import { renderAccount, startAccount } from "./views/account.js";
import { annotationHasUnsavedWork, renderAnnotation, restoreAnnotationSettings } from "./views/annotation.js";
import { renderPapers } from "./views/papers.js";
import { followStartFragment, registerView, renderAll, updateActivity } from "./views/shell.js";
import { $, state, t } from "./views/state.js";
import { applyPageZoom, guardViewZoom } from "./views/settings_dialog.js";
import { keptZoom } from "./lib/page_zoom.js";

const INTERACTIVE_MARK = "zav-interactive";

registerView("files", renderFiles);
registerView("settings", renderSettings);
registerView("jobs", () => { renderEggJobs(); renderJobs(); });
registerView("result", renderResult);
registerView("parameters", renderParameterDisplay);
registerView("egg", renderEgg);
registerView("lpc", renderLpc);
registerView("spectrogramAudio", renderSpectrogramAudio);
registerView("phonology", renderPhonology);
registerView("aligner", renderAligner);
registerView("klatt", renderKlatt);
registerView("lip", renderLip);
registerView("phonation", renderPhonation);
registerView("pitch", renderM08);
registerView("vocal", renderVocal);
registerView("recording", renderRecording);
registerView("account", renderAccount);
registerView("annotation", renderAnnotation);
registerView("papers", renderPapers);

// ---------------------------------------------------------------- start

// Analyses still running, or finished results not saved, in any module.
const unsavedWork = () => hasUnsavedWork() || eggHasUnsavedWork() || lpcHasUnsavedWork() || spectrogramAudioHasUnsavedWork() || phonologyHasUnsavedWork() || m08HasUnsavedWork() || annotationHasUnsavedWork() || klattHasUnsavedWork() || phonationHasUnsavedWork();

// An update or a cache clearing closes the window only with the page's
// consent: the shell asks with a token and waits for the answer.
function answerUpdateCloses(updates) {
  if (!updates.prepareClose || typeof updates.closeReply !== "function") return;
  updates.prepareClose.connect((token) => {
    const allowed = !unsavedWork() || window.confirm(t("close.unsaved"));
    updates.closeReply(token, allowed, allowed ? "" : t("close.keep"));
  });
  if (updates.closeCancelled && typeof updates.closeCancelled.connect === "function") {
    updates.closeCancelled.connect(() => clearAllCancelled());
  }
}

// A language the user chose while the shell's greeting was still on its
// way stands: the greeting's saved language is the earlier one.
let localeChosen = false;

async function changeLocale(code) {
  if (!PAGE_LOCALES.includes(code)) return;
  localeChosen = true;
  state.locale = code;
  renderAll();
  if (state.client) {
    try { await state.client.invoke("locale", { purpose: code }); } catch (e) { showError(e, { op: "locale" }); }
  }
}

// The recordings folder of the last session (the acoustic analysis' and
// the modules that share it), opened again without the dialog while the
// shell still finds it; results then show their waveform and spectrogram.
async function reopenFolder() {
  try {
    const grant = await state.client.invoke("reopen", { purpose: "input" });
    if (!grant || state.folder) return;
    state.folder = grant;
    await refreshListing();
    renderAll();
  } catch {
    // An older shell, or the folder is gone: it is chosen again by hand.
  }
}

// "#M07" and the like open a module, from the start and whenever the
// fragment changes: once the page knows where it runs (the window's channel
// and its greeting, or the server's account page), so that a module that
// could run in more than one way (the vocal-tract studio on the window's
// worker or in the page) is opened on the right one.
function followFragments() {
  window.addEventListener("hashchange", followStartFragment);
  followStartFragment();
}

async function start() {
  guardViewZoom();
  $("lang").addEventListener("change", (ev) => changeLocale(ev.target.value));
  $("banner-close").addEventListener("click", dismissBanner);
  window.addEventListener("beforeunload", (ev) => {
    if (unsavedWork()) {
      ev.preventDefault();
      ev.returnValue = "";
    }
  });
  window.addEventListener("resize", () => { if (state.view === "result") redraw(); else if (state.view === "files") renderFileRows(); else if (state.view === "lpc") renderLpc(); else if (state.view === "spectrogramAudio") renderSpectrogramAudio(); else if (state.view === "pitch") renderM08(); else if (state.view === "phonation") renderPhonation(); else if (state.view === "annotation") renderAnnotation(); });
  const nav = (navigator.language || "").toLowerCase();
  state.locale = nav.startsWith("ja") ? "ja" : nav.startsWith("en") ? "en" : "zh-CN";
  startCompute();
  renderAll();
  const objects = await connectChannel(window);
  if (!objects || !objects.files) {
    // Served by the multi-user server: the web account takes the page.
    if (await startAccount()) {
      followFragments();
      renderAll();
      return;
    }
    showBanner(t("status.noChannel"), "error");
    return;
  }
  if (objects.updates) {
    answerUpdateCloses(objects.updates);
    if (objects.updates.ready && typeof objects.updates.request === "function") state.updates = new UpdatesClient(objects.updates);
  }
  if (objects.feedback && objects.feedback.ready && typeof objects.feedback.request === "function") {
    state.feedback = new FeedbackChannel(objects.feedback);
    void checkFeedbackUnread();
    setInterval(() => void checkFeedbackUnread(), FEEDBACK_UNREAD_MS);
  }
  if (objects.papers && objects.papers.ready && typeof objects.papers.request === "function") state.papers = new PapersClient(objects.papers);
  state.client = new FilesClient(objects.files);
  state.client.onActivity = updateActivity;
  restoreSurface();
  try {
    const hello = await state.client.invoke("hello");
    if (hello && PAGE_LOCALES.includes(hello.ui_locale) && !localeChosen) state.locale = hello.ui_locale;
    if (hello && hello.page_settings) restoreKeptSettings(hello.page_settings);
    if (hello && hello.page_settings) restoreParameterDisplay(hello.page_settings.m02);
    if (hello && hello.page_settings) restoreAnnotationSettings(hello.page_settings.m12);
    if (hello && hello.page_settings) applyPageZoom(keptZoom(hello.page_settings));
    if (hello && Array.isArray(hello.set_aside) && hello.set_aside.length) {
      showBanner(t("status.stateSetAside", { file: hello.set_aside.join(", ") }), "info");
    }
  } catch (e) {
    showError(e, { op: "hello" });
  }
  renderAll();
  followFragments();
  // From here the recordings view answers the user: the folder can be chosen.
  performance.mark(INTERACTIVE_MARK);
  void reopenFolder();
  // Modules beyond the acoustic analysis show once the service lists them.
  await startEgg();
  startLpc();
  startM08();
  await loadBatchList();
  if (state.view === "jobs") renderJobs();
}

void start();

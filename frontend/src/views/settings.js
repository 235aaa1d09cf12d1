// The settings view: the F0 range, the measures, the segmentation tier and
// the other analysis settings, checked against the service's table, and
// the submission of the selected recordings.

import { PRIORITY } from "../lib/bridge.js";
import { newCardKey, newKey } from "../lib/jobs.js";
import { hasPageText } from "../lib/messages.js";
import { isCleanName, visibleName } from "../lib/names.js";
import { displayLabel, labelOf, PARAMETER_GROUPS } from "../lib/parameters.js";
import { choosePath, chunks } from "../lib/routing.js";
import { WavError } from "../lib/wav.js";
import { appIconPanel } from "./app_icon.js";
import { h, showBanner, showError } from "./dom.js";
import { addBatch, schedulePoll } from "./jobs.js";
import { probe, selectedAudio, tiersOf } from "./recordings.js";
import { switchView } from "./shell.js";
import { $, analysis, catalogue, state, t } from "./state.js";
import { cachesPanel } from "./caches.js";
import { manualPacksPanel } from "./manual_packs.js";
import { updatesPanel } from "./updates.js";
import { feedbackPanel } from "./feedback.js";
import { localResultsPanel } from "./storage.js";

// How long typing rests before the settings are kept.
const KEEP_REST_MS = 600;

export function readSettings() {
  const settings = {};
  const problems = [];
  for (const field of analysis.fields) {
    const parsed = analysis.parseField(field.name, state.form[field.name]);
    if (parsed.error) problems.push({ field: field.name, code: parsed.error });
    else settings[field.name] = parsed.value;
  }
  if (problems.length === 0) problems.push(...analysis.validateSettings(settings));
  problems.push(...analysis.validateSelection([...state.keys]));
  return { settings, problems };
}

export function problemText(p) {
  const field = p.field ? t(`field.${p.field}`) : "";
  if (p.code === "range") return t(p.minExclusive ? "check.range_open" : "check.range", { field, min: p.min, max: p.max });
  const key = `check.${p.code}`;
  return hasPageText(key) ? t(key, { field, key: p.key ? displayLabel(p.key, state.locale, labelOf(p.key)) : "" }) : `${field}: ${p.code}`;
}

// The form and the measures are kept between sessions beside the language
// (the shell's preference file); a change is saved once typing rests.
let keepTimer = null;
export function keepSettings() {
  if (!state.client) return;
  if (keepTimer !== null) clearTimeout(keepTimer);
  keepTimer = setTimeout(async () => {
    keepTimer = null;
    try {
      await state.client.invoke("page_settings", { value: { ...state.pageSettings, ...analysis.keptSettings(state.form, state.keys) } });
    } catch (e) {
      showError(e, { op: "page_settings" });
    }
  }, KEEP_REST_MS);
}

// Another page's part of the kept settings (the parameter display's
// `m02`, the page zoom's `pageScale`), saved with the form and the
// measures at once.
export async function keepPageSettings(part) {
  if (!state.client) return;
  state.pageSettings = { ...state.pageSettings, ...part };
  try {
    await state.client.invoke("page_settings", { value: { ...state.pageSettings, ...analysis.keptSettings(state.form, state.keys) } });
  } catch (e) {
    showError(e, { op: "page_settings" });
  }
}

// Settings kept by an earlier session (hello's page_settings).
export function restoreKeptSettings(kept) {
  if (kept && typeof kept === "object" && !Array.isArray(kept)) {
    state.pageSettings = kept.m02 && typeof kept.m02 === "object" ? { m02: kept.m02 } : {};
    // The page zoom (settings dialog) is kept beside them.
    if (Number.isFinite(kept.pageScale)) state.pageSettings.pageScale = kept.pageScale;
    // So is the annotation editor's save suffix (views/annotation.js).
    if (kept.m12 && typeof kept.m12 === "object" && !Array.isArray(kept.m12)) state.pageSettings.m12 = kept.m12;
    // So are the analysis cards and what their saves wrote (views/jobs.js).
    if (kept.m01Jobs && typeof kept.m01Jobs === "object" && !Array.isArray(kept.m01Jobs)) state.pageSettings.m01Jobs = kept.m01Jobs;
    // And whether the recordings folder is listed with its subfolders, so
    // that the folder opened again lists the recordings it listed before.
    if (kept.m01Subfolders === true) {
      state.pageSettings.m01Subfolders = true;
      state.includeSubfolders = true;
    }
  }
  const { form, keys } = analysis.restoreSettings(kept);
  state.form = form;
  if (keys) state.keys = new Set(keys);
}

export function renderSettings() {
  const root = $("view-settings");
  const invalid = new Set(state.problems.map((p) => p.field).filter(Boolean));
  const input = (name) => {
    const field = analysis.fields.find((f) => f.name === name);
    if (field.kind === "bool") {
      return h("label", { class: "check" }, h("input", { type: "checkbox", name, checked: state.form[name] === true,
        onchange: (ev) => { state.form[name] = ev.target.checked; keepSettings(); } }), t(`field.${name}`));
    }
    return h("label", {}, t(`field.${name}`), h("input", { type: "text", inputmode: "decimal", name, value: String(state.form[name]),
      class: invalid.has(name) ? "invalid" : null,
      oninput: (ev) => { state.form[name] = ev.target.value; keepSettings(); } }));
  };
  const f0 = h("fieldset", {}, h("legend", { text: t("settings.f0") }),
    h("div", { class: "settings-grid" }, input("min_f0"), input("max_f0")));
  const groups = PARAMETER_GROUPS.map((group) => {
    const all = group.keys.every((k) => state.keys.has(k));
    const some = group.keys.some((k) => state.keys.has(k));
    const box = h("input", { type: "checkbox", checked: all, "data-group": group.id,
      onclick: (ev) => ev.stopPropagation(),
      onchange: (ev) => { for (const k of group.keys) { if (ev.target.checked) state.keys.add(k); else state.keys.delete(k); } keepSettings(); renderSettings(); } });
    box.indeterminate = some && !all;
    return h("details", { class: "group" },
      h("summary", {}, box, t(`group.${group.id}`), h("span", { class: "muted", text: `(${group.keys.filter((k) => state.keys.has(k)).length}/${group.keys.length})` })),
      h("div", { class: "keys" }, group.entries.map(([key, label]) => h("label", {},
        h("input", { type: "checkbox", checked: state.keys.has(key), "data-key": key,
          onchange: (ev) => { if (ev.target.checked) state.keys.add(key); else state.keys.delete(key); keepSettings(); renderSettings(); } }), ` ${displayLabel(key, state.locale, label)}`)),
        group.id === "lip" ? h("p", { class: "muted", text: t("settings.lipNeedsData") }) : null));
  });
  const measures = h("fieldset", {}, h("legend", { text: `${t("settings.measures")} — ${t("settings.selectedCount", { count: state.keys.size })}` }), groups);
  const advanced = h("fieldset", {}, h("legend", { text: t("settings.advanced") }),
    h("div", { class: "settings-grid" }, analysis.fields.filter((f) => f.name !== "min_f0" && f.name !== "max_f0").map((f) => input(f.name))));
  const tierNames = collectTierNames();
  const tier = h("fieldset", {}, h("legend", { text: t("settings.tier") }),
    h("select", { id: "tier", onchange: (ev) => { state.tier = ev.target.value; } },
      h("option", { value: "", text: t("settings.noTier") }),
      tierNames.map((name) => h("option", { value: name, selected: name === state.tier, text: name }))),
    h("p", { class: "muted", text: t("settings.tierHint") }),
    pointTierNote());
  const problems = state.problems.length
    ? h("ul", { class: "problems", id: "problems" }, state.problems.map((p) => h("li", { text: problemText(p) })))
    : null;
  const submit = h("div", { class: "toolbar" },
    h("button", { class: "primary", type: "button", id: "submit", onclick: submitSelected, disabled: !state.client }, t("settings.submit")),
    h("span", { class: "muted", text: state.selected.size ? t("files.selected", { count: state.selected.size }) : t("settings.noSelection") }));
  root.replaceChildren(f0, measures, tier, channelField() || "", advanced, problems || "", submit, localResultsPanel(), cachesPanel(), updatesPanel(), manualPacksPanel(),
    // On the web the Feedback panel is among the account's panels.
    state.feedback && state.feedback.web ? "" : feedbackPanel(), appIconPanel());
  void loadSelectedTiers();
}

export function collectTierNames() {
  const names = new Set();
  for (const entry of selectedAudio()) {
    const tiers = entry.textgrid && state.tiersOf.get(entry.textgrid.id);
    if (tiers) for (const tier of tiers) names.add(tier.name);
  }
  return [...names].sort();
}

// The channel analysed in multi-channel recordings: the mean of the
// channels, or one channel (an EGG or a second microphone in the other is
// then left out). Shown whenever a selected recording has more than one
// channel, so the choice is never made silently.
function channelField() {
  let most = 0;
  for (const entry of selectedAudio()) {
    const record = state.info.get(entry.id);
    if (record && record.status === "ok") most = Math.max(most, record.info.channels || 0);
  }
  if (most < 2) return null;
  const options = [h("option", { value: "", selected: state.audioChannel === null, text: t("settings.channelMean") })];
  for (let k = 0; k < most; k++) {
    options.push(h("option", { value: String(k), selected: state.audioChannel === k, text: t("settings.channelNumber", { number: k + 1 }) }));
  }
  return h("fieldset", { id: "channel-choice" }, h("legend", { text: t("settings.channel") }),
    h("select", { id: "audio-channel", onchange: (ev) => { state.audioChannel = ev.target.value === "" ? null : Number(ev.target.value); } }, options),
    h("p", { class: "muted", text: t("settings.channelHint") }));
}

// The point tiers of the selected recordings' TextGrids, which are not offered.
function pointTierNote() {
  const names = new Set();
  for (const entry of selectedAudio()) {
    const points = entry.textgrid && state.pointTiersOf.get(entry.textgrid.id);
    if (points) for (const name of points) names.add(name);
  }
  if (!names.size) return null;
  return h("p", { class: "muted", id: "tier-points", text: t("settings.pointTiers", { names: [...names].sort().join(", ") }) });
}

let loadingTiers = false;
export async function loadSelectedTiers() {
  if (loadingTiers || !state.client) return;
  const missing = selectedAudio().filter((e) => e.textgrid && !state.tiersOf.has(e.textgrid.id)).slice(0, 200);
  if (!missing.length) return;
  loadingTiers = true;
  try {
    for (const entry of missing) {
      try { await tiersOf(entry.textgrid); } catch { state.tiersOf.set(entry.textgrid.id, []); }
    }
  } finally {
    loadingTiers = false;
  }
  if (state.view === "settings") renderSettings();
}

// ---------------------------------------------------------------- submit

// Why a recording is left out of a submission, in the words its row shows
// (an incomplete file, one too long, a format the analysis refuses); a file
// that is no WAV at all is named as such.
function skipNote(entry, record) {
  const code = record.problem ? record.problem.code : null;
  if (code === "unreadable_audio" || (!code && record.cause instanceof WavError)) return t("check.notReadable", { name: entry.name });
  return record.error.includes(entry.name) ? record.error : `${entry.name}: ${record.error}`;
}

export async function submitSelected() {
  const { settings, problems } = readSettings();
  state.problems = problems;
  const chosen = selectedAudio();
  renderSettings();
  if (problems.length || !chosen.length) {
    if (!chosen.length) showBanner(t("settings.noSelection"), "info");
    return;
  }
  const keys = [...state.keys];
  const notes = [];
  showBanner(t("submit.probing"), "info");
  const groups = { one_file: [], extended: [] };
  for (const entry of chosen) {
    if (!isCleanName(entry.name)) {
      notes.push(t("check.badName", { name: visibleName(entry.name) }));
      continue;
    }
    const record = await probe(entry, PRIORITY.user);
    if (record.status !== "ok") {
      notes.push(skipNote(entry, record));
      continue;
    }
    let tiers = 0;
    if (entry.textgrid) {
      try { tiers = (await tiersOf(entry.textgrid)).length; } catch { tiers = 0; }
    }
    const info = record.info.frames === null ? null : record.info; // preview facts only: let the extended path decide
    const path = choosePath(info, settings, keys, analysis.limits, { tiers, channel: state.audioChannel });
    if (path === "too_long") {
      notes.push(catalogue.text("errors.audio.durationLimit", { name: entry.name }, state.locale));
      continue;
    }
    if (path === "no_channel") {
      notes.push(t("check.noChannel", { name: entry.name, number: state.audioChannel + 1 }));
      continue;
    }
    groups[path].push(entry);
  }
  let submitted = 0;
  const created = [];
  // everything this click starts shows as one card
  const group = newCardKey();
  const click = { count: 0, names: [], layer: state.tier, unsegmented: [] };
  try {
    for (const [path, entries] of Object.entries(groups)) {
      for (const part of chunks(entries, analysis.limits.maxBatchInputs)) {
        const view = await state.client.task({
          op: "submit", operation: "acoustic_analysis",
          inputs: part.map((e) => ({ audio: e.id, textgrid: e.textgrid ? e.textgrid.id : null })),
          config: analysis.configSnapshot(settings, keys, { extended: path === "extended", audioChannel: path === "extended" ? state.audioChannel : null }),
          layer: null, idempotency_key: newKey("m01"),
        });
        addBatch(view, { audioIds: part.map((e) => e.id), group, click, extended: path === "extended" });
        click.names.push(...part.map((e) => e.name));
        click.count += part.length;
        created.push(view.id);
        submitted += part.length;
      }
    }
  } catch (e) {
    showError(e, { op: "submit" });
    return;
  }
  if (state.tier && created.length) {
    const withTier = [];
    for (const entry of Object.values(groups).flat()) {
      const tiers = entry.textgrid ? state.tiersOf.get(entry.textgrid.id) : null;
      if (tiers && tiers.some((x) => x.name === state.tier)) withTier.push(entry.id);
      else click.unsegmented.push(entry.name);
    }
    if (withTier.length) state.pendingSegments.push({ layer: state.tier, audioIds: withTier, waitFor: new Set(created), group });
  }
  // what could not be submitted is a problem; recordings analysed but not
  // segmented are said in their card, where the tier was asked for
  showBanner([t("submit.done", { count: submitted }), ...notes].join("\n"), notes.length ? "error" : "info");
  switchView("jobs");
  schedulePoll(0);
}

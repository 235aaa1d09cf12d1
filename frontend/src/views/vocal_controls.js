// The studio's editors for what shapes a sequence beyond its keyframes'
// configurations: the stop gesture of the chosen keyframe (closure, release,
// aspiration and voice onset), the global controls that hold or shift one
// control over the whole sequence, and the regional features that do so over
// chosen keyframes or a stretch of time. Every edit goes through the
// sequence's undo history (vocal_panels.js); the worker checks the values
// when the sequence is prepared or saved, and its refusals are shown in the
// catalogue's words.

import { h } from "./dom.js";
import { state, t } from "./state.js";
import { engineText } from "../lib/messages.js";
import { editSequence } from "./vocal_panels.js";
import { fieldValue } from "../lib/vocal_edit.js";
import {
  STOP_FIELDS, addedFeature, changedControl, changedFeature, controlKeys, controlRange, fromMs, hasStop, identified,
  renamedControl, retimedStop, selectedIndices, switchedSelection, toMs, withControl, withStop, withoutControl,
  withoutFeature, withoutStop,
} from "../lib/vocal_gestures.js";

// ---------------------------------------------------------------- stop gesture

// The chosen configuration keyframe's gesture: add or remove it, and its four
// times in milliseconds. Closure, release and aspiration make up the
// keyframe, so its duration follows them.
export function stopEditor(ctx) {
  const v = ctx.vocal;
  const sel = v.selected;
  const frame = sel >= 0 && sel < v.frames.length ? v.frames[sel] : null;
  if (!frame || frame.aspiration) return null;
  const replace = (next) => editSequence(ctx, () => { v.frames = v.frames.map((g, k) => (k === sel ? next(g) : g)); });
  if (!hasStop(frame)) {
    return h("div", { class: "vt-stop", id: "vt-stop" },
      h("div", { class: "vt-row" }, h("span", {}, t("vocal.stopGesture")),
        h("button", { type: "button", id: "vt-stop-add", onclick: () => replace(withStop) }, t("vocal.stopAdd"))),
      h("p", { class: "muted" }, t("vocal.stopHint")));
  }
  const s = frame.stop_timing;
  const field = (key) => h("label", { class: "vt-slider" }, h("span", {}, t(`vocal.stop${key[0].toUpperCase()}${key.slice(1)}`)),
    h("input", { type: "number", id: `vt-stop-${key}`, step: "1", value: toMs(s[key]),
      onchange: (ev) => replace((g) => retimedStop(g, key, fromMs(ev.target.value))) }));
  return h("div", { class: "vt-stop", id: "vt-stop", "data-on": "1" },
    h("div", { class: "vt-row" }, h("span", {}, t("vocal.stopGesture")),
      h("button", { type: "button", id: "vt-stop-remove", onclick: () => replace(withoutStop) }, t("vocal.stopRemove"))),
    h("div", { class: "vt-sliders" }, ...STOP_FIELDS.map(field)),
    h("p", { class: "muted", id: "vt-stop-sum" }, t("vocal.stopSum", { duration: toMs(frame.duration) })));
}

// ---------------------------------------------------------------- shared pieces

// The page's names of the controls beside the tract parameters.
const EXTRA_LABELS = {
  lip_width: "vocal.lipWidth", larynx_height: "vocal.larynx", f0: "vocal.f0", pressure_pa: "vocal.pressure",
  jitter: "vocal.jitter", shimmer: "vocal.shimmer", upper_lip_x: "vocal.upperLipX", upper_lip_y: "vocal.upperLipY",
  lower_lip_x: "vocal.lowerLipX", lower_lip_y: "vocal.lowerLipY",
};

function keyLabel(meta, key) {
  const p = meta.parameters.find((q) => q.name === key);
  if (p) return `${key} · ${engineText(`vocal.tract.${key}`, p.label, state.locale)}`;
  return EXTRA_LABELS[key] ? `${key} · ${t(EXTRA_LABELS[key])}` : key;
}

function keySelect(meta, chosen, taken, onchange, attrs = {}) {
  return h("select", { ...attrs, onchange: (ev) => onchange(ev.target.value) },
    ...controlKeys(meta).map((k) => h("option", { value: k, selected: k === chosen, disabled: k !== chosen && taken.has(k) },
      keyLabel(meta, k))));
}

function modeSelect(mode, onchange, attrs = {}) {
  return h("select", { ...attrs, onchange: (ev) => onchange(ev.target.value) },
    h("option", { value: "offset", selected: mode === "offset" }, t("vocal.modeOffset")),
    h("option", { value: "fixed", selected: mode === "fixed" }, t("vocal.modeFixed")));
}

function rangeText(meta, key, mode) {
  const range = controlRange(meta, key, mode);
  return range ? `${+range[0].toFixed(4)} … ${+range[1].toFixed(4)}` : "";
}

// ---------------------------------------------------------------- global controls

export function controlsPanel(ctx) {
  const v = ctx.vocal;
  const meta = v.meta;
  const controls = v.globalControls;
  const edit = (next) => editSequence(ctx, () => { v.globalControls = next(v.globalControls); });
  const taken = new Set(Object.keys(controls));
  const rows = Object.entries(controls).map(([key, c]) => h("tr", { class: "vt-control", "data-key": key },
    h("td", {}, keySelect(meta, key, taken, (to) => edit((all) => renamedControl(all, key, to)), { class: "vt-control-key" })),
    h("td", {}, modeSelect(c.mode, (mode) => edit((all) => changedControl(all, key, { mode })), { class: "vt-control-mode" })),
    h("td", {}, h("input", { type: "number", class: "vt-control-value", step: "any", value: String(c.value ?? ""),
      onchange: (ev) => edit((all) => changedControl(all, key, { value: fieldValue(ev.target.value) })) })),
    h("td", { class: "muted" }, rangeText(meta, key, c.mode)),
    h("td", {}, h("button", { type: "button", class: "vt-control-remove", onclick: () => edit((all) => withoutControl(all, key)) },
      t("vocal.removeFrame")))));
  return h("div", { class: "vt-controls", id: "vt-global" },
    h("h4", {}, t("vocal.globalControls")),
    h("p", { class: "muted" }, t("vocal.globalHint")),
    rows.length ? h("table", { class: "vt-control-table" }, h("tbody", {}, ...rows)) : null,
    h("button", { type: "button", id: "vt-control-add", disabled: taken.size >= controlKeys(meta).length,
      onclick: () => edit((all) => withControl(all, meta)) }, t("vocal.addControl")));
}

// ---------------------------------------------------------------- regional features

function frameLabel(frame, i) {
  return `${i + 1}${frame.name ? ` · ${frame.name}` : ""}`;
}

function featureRow(ctx, feature) {
  const v = ctx.vocal;
  const meta = v.meta;
  const edit = (change) => editSequence(ctx, () => { v.features = changedFeature(v.features, feature.id, change); });
  const sel = feature.selection || {};
  let where;
  if (sel.kind === "frames") {
    const { indices, missing } = selectedIndices(feature, v.frames);
    const list = h("select", { multiple: true, class: "vt-feature-frames", size: String(Math.min(4, Math.max(2, v.frames.length))),
      onchange: (ev) => editSequence(ctx, () => {
        const chosen = [...ev.target.selectedOptions].map((o) => Number(o.value));
        const marked = identified(v.frames, chosen);
        v.frames = marked.frames;
        v.features = changedFeature(v.features, feature.id, { selection: { kind: "frames", ids: marked.ids } });
      }) }, ...v.frames.map((f, i) => h("option", { value: String(i), selected: indices.includes(i) }, frameLabel(f, i))));
    where = [list, missing ? h("span", { class: "muted" }, t("vocal.featureMissing", { count: missing })) : null];
  } else {
    const time = (key) => h("input", { type: "number", class: `vt-feature-${key}`, step: "0.01", min: "0",
      value: String(sel[key] ?? ""), onchange: (ev) => edit({ selection: { ...sel, [key]: fieldValue(ev.target.value) } }) });
    where = [time("start"), "–", time("end"), " s"];
  }
  const switchKind = () => editSequence(ctx, () => {
    const switched = switchedSelection(feature, v.frames);
    v.frames = switched.frames;
    v.features = changedFeature(v.features, feature.id, { selection: switched.feature.selection });
  });
  return h("div", { class: "vt-feature", "data-id": feature.id },
    h("div", { class: "vt-row" },
      h("label", { class: "vt-check" }, h("input", { type: "checkbox", class: "vt-feature-on", checked: feature.enabled !== false,
        onchange: (ev) => edit({ enabled: ev.target.checked }) }), feature.id),
      keySelect(meta, feature.parameter, new Set(), (parameter) => edit({ parameter }), { class: "vt-feature-key" }),
      modeSelect(feature.mode, (mode) => edit({ mode }), { class: "vt-feature-mode" }),
      h("input", { type: "number", class: "vt-feature-value", step: "any", value: String(feature.value ?? ""),
        onchange: (ev) => edit({ value: fieldValue(ev.target.value) }) }),
      h("span", { class: "muted" }, rangeText(meta, feature.parameter, feature.mode)),
      h("button", { type: "button", class: "vt-feature-remove",
        onclick: () => editSequence(ctx, () => { v.features = withoutFeature(v.features, feature.id); }) }, t("vocal.removeFrame"))),
    h("div", { class: "vt-row" },
      h("select", { class: "vt-feature-kind", onchange: switchKind },
        h("option", { value: "frames", selected: sel.kind === "frames" }, t("vocal.featureFrames")),
        h("option", { value: "time", selected: sel.kind !== "frames" }, t("vocal.featureTime"))),
      ...where));
}

export function featuresPanel(ctx) {
  const v = ctx.vocal;
  return h("div", { class: "vt-controls", id: "vt-features" },
    h("h4", {}, t("vocal.features")),
    h("p", { class: "muted" }, t("vocal.featuresHint")),
    ...v.features.map((f) => featureRow(ctx, f)),
    h("button", { type: "button", id: "vt-feature-add",
      onclick: () => editSequence(ctx, () => {
        const added = addedFeature(v.features, v.frames, v.selected);
        v.frames = added.frames;
        v.features = added.features;
      }) }, t("vocal.addFeature")));
}

// What the picture on screen shows of the gesture and the controls: its stop
// phase and the controls that had to be held at their limits.
export function phaseLine(state) {
  if (!state) return "";
  const parts = [];
  if (state.stop_phase) parts.push(t("vocal.phase", { phase: t(`vocal.phase${PHASES[state.stop_phase] || "Other"}`) }));
  if (Array.isArray(state.global_limited) && state.global_limited.length) parts.push(t("vocal.limited", { keys: state.global_limited.join(", ") }));
  return parts.join("  ");
}

// The engine's phase labels and the page's names for them.
const PHASES = { "闭塞前浊": "Prevoiced", "闭塞": "Closure", "释放": "Release", "浊音起始": "Onset", "送气": "Aspiration" };

// The studio's editing panels beside the tract view: the preset library
// (sets, presets, favourites, packs), the source's pressure, perturbation
// and offsets, the keyframe list's edits with undo, and the drawn F0 and
// pressure curves. The studio (vocal.js) hands in its context: its state,
// its call to the worker and its redraws.

import { h, showBanner, showError } from "./dom.js";
import { catalogue, state, t } from "./state.js";
import { describeFailure } from "../lib/errors.js";
import { engineText } from "../lib/messages.js";
import {
  CURVE_RANGES, SequenceHistory, activeSet, applyRecord, aspirationFrame, flatCurve, frameBoundaries,
  frameFromState, importBody, insertedFrame, movedFrame, newId, packBody, paintCurve, perturbationBody,
  pointFromCanvas, pointToCanvas, renamedPreset, toggledFavorite, withPreset, withoutPreset,
} from "../lib/vocal_edit.js";
import { fieldValue } from "../lib/vocal_edit.js";
import { minDuration, stopMark, withDuration } from "../lib/vocal_gestures.js";

const PREVIEW_SECONDS = 0.8;

export const history = new SequenceHistory();

function failed(e) {
  showError(e, { op: "vocal" });
}

// ---------------------------------------------------------------- sequence edits

export function sequenceOf(v) {
  return { frames: v.frames, pitch_curve: v.pitchCurve, pressure_curve: v.pressureCurve,
    global_controls: v.globalControls, features: v.features };
}

// Every edit of the sequence goes through here: the sequence before it is
// kept for undo and the prepared animation no longer matches.
export function editSequence(ctx, change) {
  const v = ctx.vocal;
  history.record(sequenceOf(v));
  const count = v.frames.length;
  change(v);
  // A keyframe being edited is let go when keyframes come or go.
  if (v.frames.length !== count) v.editing = -1;
  v.animation = null;
  ctx.rerender();
}

function restore(ctx, sequence) {
  if (!sequence) return;
  const v = ctx.vocal;
  v.frames = sequence.frames;
  v.pitchCurve = sequence.pitch_curve;
  v.pressureCurve = sequence.pressure_curve;
  v.globalControls = sequence.global_controls ?? {};
  v.features = sequence.features ?? [];
  v.animation = null;
  v.selected = Math.min(v.selected, v.frames.length - 1);
  ctx.rerender();
}

export function undo(ctx) {
  restore(ctx, history.undo(sequenceOf(ctx.vocal)));
}

export function redo(ctx) {
  restore(ctx, history.redo(sequenceOf(ctx.vocal)));
}

// The keyframe list with a row per keyframe: select it, name it, set its
// duration, make it a pause; the selected one can be moved, replaced by the
// configuration on screen, taken into the sliders, duplicated or deleted.
// A copy of a keyframe for the list: its identifier must stay unique, so the
// copy has none.
function copiedFrame(frame) {
  const { frame_id, ...rest } = structuredClone(frame);
  return rest;
}

// Where the keyframe at `index` is after the one at `from` moved by `step`.
function movedIndex(index, from, step) {
  if (index === from) return from + step;
  if (index === from + step) return from;
  return index;
}

// A configuration keyframe's pose in the live pose (the sliders).
function loadPose(ctx, frame) {
  const v = ctx.vocal;
  ctx.beforePose();
  applyRecord(v, frame);
  v.shown = null;
  void ctx.sendPose();
}

// The keyframe with the configuration on screen in its place; it keeps its
// name, timing, gesture and identifier (features follow it).
function replacedFrame(v, g) {
  return frameFromState(v, { duration: g.duration, name: g.name,
    ...(g.stop_timing ? { stop_timing: g.stop_timing } : {}), ...(g.frame_id ? { frame_id: g.frame_id } : {}) });
}

// A card moved one place up or down by its own arrows; it stays chosen.
function moveCard(ctx, i, step) {
  const v = ctx.vocal;
  if (i + step < 0 || i + step >= v.frames.length) return;
  editSequence(ctx, () => {
    v.frames = movedFrame(v.frames, i, step);
    v.selected = i + step;
    v.editing = movedIndex(v.editing, i, step);
  });
}

// Each row is a card of its keyframe: choosing it selects it and, for a
// configuration, brings its pose onto the sliders. Its edit button does the
// same and turns into a save button, which writes the configuration as
// edited since (in any section of the studio) back into that keyframe.
export function frameEditor(ctx) {
  const v = ctx.vocal;
  if (v.editing >= v.frames.length) v.editing = -1;
  const editButton = (f, i) => {
    if (f.aspiration) return null;
    const saving = v.editing === i;
    return h("button", { type: "button", class: saving ? "vt-pose-save" : "vt-pose-edit",
      "aria-label": t(saving ? "vocal.savePose" : "vocal.editPose", { index: i + 1 }),
      onclick: () => {
        if (saving) {
          v.editing = -1;
          editSequence(ctx, () => { v.frames = v.frames.map((g, k) => (k === i ? replacedFrame(v, g) : g)); });
          return;
        }
        v.editing = i;
        v.selected = i;
        loadPose(ctx, f);
        ctx.rerender();
      } }, t(saving ? "vocal.savePoseShort" : "vocal.editPoseShort"));
  };
  const rows = v.frames.map((f, i) => h("tr", { class: `pose-card${i === v.selected ? " vt-selected" : ""}${i === v.editing ? " vt-editing" : ""}`,
    "data-index": String(i),
    onclick: (ev) => {
      if (["INPUT", "BUTTON", "LABEL"].includes(ev.target.tagName)) return;
      v.selected = i;
      if (!f.aspiration) loadPose(ctx, f);
      ctx.rerender();
    } },
    h("td", {}, String(i + 1)),
    h("td", {}, h("input", { type: "text", class: "vt-frame-name pose-name", value: f.name || "", maxlength: "80",
      onchange: (ev) => editSequence(ctx, () => { v.frames = v.frames.map((g, k) => (k === i ? { ...g, name: ev.target.value } : g)); }) })),
    h("td", {}, h("input", { type: "number", min: String(minDuration(f)), max: "3", step: "0.01",
      value: String(f.duration ?? 0.2), class: "vt-duration",
      "aria-label": t(f.silent ? "vocal.silenceSeconds" : "vocal.frameSeconds", { index: i + 1 }),
      onchange: (ev) => editSequence(ctx, () => {
        v.frames = v.frames.map((g, k) => (k === i ? withDuration(g, fieldValue(ev.target.value) ?? "") : g));
      }) })),
    h("td", {}, f.aspiration ? t("vocal.aspiration")
      : h("label", { class: "vt-check" }, h("input", { type: "checkbox", class: "vt-silent", checked: !!f.silent,
        onchange: (ev) => editSequence(ctx, () => {
          v.frames = v.frames.map((g, k) => {
            if (k !== i) return g;
            const { silent, ...rest } = g;
            return ev.target.checked ? { ...rest, silent: true } : rest;
          });
        }) }), t("vocal.silent"))),
    h("td", { class: "vt-stop-mark" }, stopMark(f)),
    h("td", { class: "vt-card-tools" },
      h("button", { type: "button", class: "vt-card-up", disabled: i === 0, "aria-label": t("vocal.moveFrameUp", { index: i + 1 }),
        onclick: () => moveCard(ctx, i, -1) }, "↑"),
      h("button", { type: "button", class: "vt-card-down", disabled: i === v.frames.length - 1,
        "aria-label": t("vocal.moveFrameDown", { index: i + 1 }), onclick: () => moveCard(ctx, i, 1) }, "↓"),
      h("button", { type: "button", class: "vt-remove", "aria-label": t("vocal.removeFrameAt", { index: i + 1 }),
        onclick: () => editSequence(ctx, () => { v.frames = v.frames.filter((_, k) => k !== i); v.selected = -1; v.editing = -1; }) },
      t("vocal.removeFrame")), editButton(f, i))));
  const sel = v.selected;
  const chosen = sel >= 0 && sel < v.frames.length ? v.frames[sel] : null;
  const configuration = chosen && !chosen.aspiration;
  const tools = h("div", { class: "vt-row", id: "vt-frame-tools" },
    h("button", { type: "button", id: "vt-frame-up", disabled: !chosen || sel === 0,
      onclick: () => editSequence(ctx, () => { v.frames = movedFrame(v.frames, sel, -1); v.selected = sel - 1; v.editing = movedIndex(v.editing, sel, -1); }) },
    t("vocal.moveUp")),
    h("button", { type: "button", id: "vt-frame-down", disabled: !chosen || sel === v.frames.length - 1,
      onclick: () => editSequence(ctx, () => { v.frames = movedFrame(v.frames, sel, 1); v.selected = sel + 1; v.editing = movedIndex(v.editing, sel, 1); }) },
    t("vocal.moveDown")),
    h("button", { type: "button", id: "vt-frame-replace", disabled: !configuration,
      onclick: () => editSequence(ctx, () => { v.frames = v.frames.map((g, k) => (k === sel ? replacedFrame(v, g) : g)); }) },
    t("vocal.replaceFrame")),
    h("button", { type: "button", id: "vt-frame-load", disabled: !configuration,
      onclick: () => { loadPose(ctx, chosen); ctx.rerender(); } }, t("vocal.loadFrame")),
    h("button", { type: "button", id: "vt-frame-copy", disabled: !chosen,
      onclick: () => editSequence(ctx, () => { v.frames = insertedFrame(v.frames, sel + 1, copiedFrame(chosen)); v.selected = sel + 1; }) },
    t("vocal.duplicateFrame")),
    h("button", { type: "button", id: "vt-aspiration",
      onclick: () => editSequence(ctx, () => {
        const at = chosen ? sel + 1 : v.frames.length;
        v.frames = insertedFrame(v.frames, at, aspirationFrame());
        v.selected = at;
      }) }, t("vocal.addAspiration")),
    h("button", { type: "button", id: "vt-undo", disabled: !history.past.length, onclick: () => undo(ctx) }, t("vocal.undo")),
    h("button", { type: "button", id: "vt-redo", disabled: !history.future.length, onclick: () => redo(ctx) }, t("vocal.redo")));
  // A long sequence scrolls inside its list; the chosen card stays in view.
  const list = h("div", { class: "vt-frame-list", id: "keyframeList" },
    h("table", { class: "vt-frames" }, h("thead", {}, h("tr", {}, h("th", {}, "#"), h("th", {}, t("vocal.frameName")),
      h("th", {}, t("vocal.duration")), h("th", {}, ""), h("th", {}, t("vocal.stopGesture")), h("th", {}, ""))), h("tbody", {}, ...rows)));
  return [list, tools];
}

// ---------------------------------------------------------------- curves

const CURVE_STYLE = { pitch: "#2f6f9f", pressure: "#7a5c9e" };

function curveKey(kind) {
  return kind === "pitch" ? "pitchCurve" : "pressureCurve";
}

// The curve over the sequence's keyframe boundaries; on the F0 canvas also
// the F0 the prepared animation was rendered with (its timeline), so the
// drawn contour can be compared with what is heard.
export function drawControlCurve(canvas, kind, v) {
  const ctx = canvas.getContext("2d");
  const { width, height } = canvas;
  const range = CURVE_RANGES[kind];
  ctx.clearRect(0, 0, width, height);
  ctx.strokeStyle = "#ddd8cc";
  ctx.lineWidth = 1;
  for (const x of frameBoundaries(v.frames)) {
    const [px] = pointToCanvas([x, range[0]], width, height, range);
    ctx.beginPath();
    ctx.moveTo(px, 0);
    ctx.lineTo(px, height);
    ctx.stroke();
  }
  const curve = v[curveKey(kind)];
  if (curve.length) {
    ctx.strokeStyle = CURVE_STYLE[kind];
    ctx.lineWidth = 2;
    ctx.beginPath();
    curve.forEach((p, i) => {
      const [px, py] = pointToCanvas(p, width, height, range);
      if (i) ctx.lineTo(px, py);
      else ctx.moveTo(px, py);
    });
    ctx.stroke();
  }
  if (kind === "pitch") canvas.dataset.renderedF0 = "";
  if (kind === "pitch" && v.animation && v.animation.timeline && v.animation.duration) {
    const voiced = v.animation.timeline.map((p) => p.f0).filter((f) => typeof f === "number").sort((x, y) => x - y);
    canvas.dataset.renderedF0 = voiced.length ? String(voiced[Math.floor(voiced.length / 2)]) : "";
    ctx.strokeStyle = "#e0a040";
    ctx.lineWidth = 1.5;
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    let open = false;
    for (const point of v.animation.timeline) {
      if (point.f0 === null || point.f0 === undefined) { open = false; continue; }
      const [px, py] = pointToCanvas([point.time / v.animation.duration, point.f0], width, height, range);
      if (open) ctx.lineTo(px, py);
      else ctx.moveTo(px, py);
      open = true;
    }
    ctx.stroke();
    ctx.setLineDash([]);
  }
  ctx.fillStyle = "#777";
  ctx.font = "10px sans-serif";
  ctx.fillText(String(range[1]), 2, 10);
  ctx.fillText(String(range[0]), 2, height - 2);
  canvas.dataset.points = String(curve.length);
}

// Pressing on the canvas starts a stroke (an empty curve first becomes a
// flat one at the current value); moving while pressed paints the curve
// under the pointer. One stroke is one undo step.
function curveCanvas(ctx, kind) {
  const v = ctx.vocal;
  const range = CURVE_RANGES[kind];
  const key = curveKey(kind);
  let last = null;
  const finish = () => {
    if (!last) return;
    last = null;
    v.animation = null;
    ctx.rerender();
  };
  const at = (canvas, ev) => {
    const box = canvas.getBoundingClientRect();
    const sx = canvas.width / (box.width || canvas.width), sy = canvas.height / (box.height || canvas.height);
    return pointFromCanvas((ev.clientX - box.left) * sx, (ev.clientY - box.top) * sy, canvas.width, canvas.height, range);
  };
  const canvas = h("canvas", { id: `vt-${kind}-curve`, class: "vt-curve", width: "420", height: "90",
    onpointerdown: (ev) => {
      history.record(sequenceOf(v));
      if (!v[key].length) v[key] = flatCurve(kind === "pitch" ? v.f0 : ctx.pressure());
      last = at(canvas, ev);
      v[key] = paintCurve(v[key], last, last, range);
      if (canvas.setPointerCapture && ev.pointerId !== undefined) {
        try { canvas.setPointerCapture(ev.pointerId); } catch { /* synthetic events have no capture */ }
      }
      drawControlCurve(canvas, kind, v);
    },
    onpointermove: (ev) => {
      if (!last) return;
      if (!ev.buttons) {
        finish();
        return;
      }
      const point = at(canvas, ev);
      v[key] = paintCurve(v[key], last, point, range);
      last = point;
      drawControlCurve(canvas, kind, v);
    },
    onpointerup: finish,
    onpointercancel: finish });
  return canvas;
}

export function curvePanel(ctx) {
  const v = ctx.vocal;
  const block = (kind, label) => h("div", { class: "vt-curve-block" },
    h("div", { class: "vt-row" }, h("span", {}, label), kind === "pitch" && ctx.pitchExpand ? ctx.pitchExpand() : null,
      h("button", { type: "button", id: `vt-${kind}-clear`, disabled: !v[curveKey(kind)].length,
        onclick: () => editSequence(ctx, () => { v[curveKey(kind)] = []; }) }, t("vocal.clearCurve"))),
    curveCanvas(ctx, kind));
  return h("div", { class: "vt-curves", id: "vt-curves" },
    h("p", { class: "muted" }, t("vocal.curveHint")),
    block("pitch", t("vocal.pitchCurve")), block("pressure", t("vocal.pressureCurve")));
}

export function drawCurves(v) {
  for (const kind of ["pitch", "pressure"]) {
    const canvas = document.getElementById(`vt-${kind}-curve`);
    if (canvas) drawControlCurve(canvas, kind, v);
  }
}

// ---------------------------------------------------------------- source

function numberField(id, label, value, attrs = {}) {
  return h("label", { class: "vt-slider" }, h("span", {}, label),
    h("input", { type: "number", id, value: value === undefined ? "" : String(value), ...attrs }));
}

// Lung pressure, the perturbation of the glottal source (jitter, shimmer,
// seed; off by default), lip width, larynx height and the four tongue and
// four lip offsets. Pressure and offsets go with every pose; the
// perturbation is set in the worker when applied and travels with every
// prepared sequence and saved document.
export function sourceExtras(ctx, slider) {
  const v = ctx.vocal;
  const meta = v.meta;
  const limits = meta.source_limits || {};
  const [pmin, pmax] = limits.pressure_pa || [0, 1600];
  const moved = () => { v.shown = null; void ctx.sendPose(); };
  const pressure = slider(t("vocal.pressure"), { min: pmin, max: pmax, step: 10, value: ctx.pressure(), name: "pressure",
    onInput: (x) => { v.pose.source = { ...(v.pose.source || meta.source_presets.voiced), pressure_pa: x }; moved(); } });
  const p = v.perturbation;
  const fields = v.perturbationFields;
  const perturbation = h("div", { class: "vt-perturbation", id: "vt-perturbation" },
    h("label", { class: "vt-check" }, h("input", { type: "checkbox", id: "vt-perturb-on", checked: v.perturbationWanted ?? !!p,
      disabled: meta.source_perturbation === false, onchange: (ev) => { v.perturbationWanted = ev.target.checked; } }),
    t("vocal.perturbation")),
    numberField("vt-jitter", t("vocal.jitter"), fields.jitter, { min: "0", max: "100", step: "1",
      oninput: (ev) => { fields.jitter = ev.target.value; } }),
    numberField("vt-shimmer", t("vocal.shimmer"), fields.shimmer, { min: "0", max: "100", step: "1",
      oninput: (ev) => { fields.shimmer = ev.target.value; } }),
    numberField("vt-seed", t("vocal.seed"), fields.seed, { min: "0", step: "1",
      oninput: (ev) => { fields.seed = ev.target.value; } }),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "vt-perturb-apply", onclick: () => applyPerturbation(ctx) }, t("vocal.applyPerturbation")),
      h("span", { id: "vt-perturb-state", class: "muted", "data-on": p ? "1" : "0" },
        p ? t("vocal.perturbationOn", { jitter: p.jitter, shimmer: p.shimmer, seed: p.seed }) : t("vocal.perturbationOff"))));
  const width = slider(t("vocal.lipWidth"), { min: 0.55, max: 1.6, value: v.pose.lip_width, name: "lip_width",
    onInput: (x) => { v.pose.lip_width = x; moved(); } });
  const [lmin, lmax] = meta.larynx_limits || [-1, 1];
  const larynx = slider(t("vocal.larynx"), { min: lmin, max: lmax, value: v.pose.larynx_height, name: "larynx_height",
    onInput: (x) => { v.pose.larynx_height = x; moved(); } });
  const offsets = (key, limits4, names) => names.map((label, i) => slider(label, {
    min: limits4[i][0], max: limits4[i][1], value: v.pose[key][i], name: `${key}_${i}`,
    onInput: (x) => { v.pose[key] = v.pose[key].map((y, k) => (k === i ? x : y)); moved(); } }));
  const tongueLimits = meta.tongue_shape_limits || [[-0.5, 0.5], [-0.8, 0.8], [-0.5, 0.5], [-0.4, 0.4]];
  const lipLimits = meta.lip_shape_limits || Array(4).fill([-0.8, 0.8]);
  return [pressure, perturbation,
    h("h3", {}, t("vocal.offsets")), width, larynx,
    h("h4", {}, t("vocal.tongueOffsets")),
    h("div", { class: "vt-sliders" },
      ...offsets("tongue_shape", tongueLimits, [t("vocal.tongue1"), t("vocal.tongue2"), t("vocal.tongue3"), t("vocal.tongue4")])),
    h("h4", {}, t("vocal.lipOffsets")),
    h("div", { class: "vt-sliders" },
      ...offsets("lip_shape", lipLimits, [t("vocal.upperLipX"), t("vocal.upperLipY"), t("vocal.lowerLipX"), t("vocal.lowerLipY")])),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "vt-listen", onclick: () => preview(ctx) }, t("vocal.preview")),
      h("button", { type: "button", id: "vt-neutral-offsets", onclick: () => { ctx.resetOffsets(); moved(); ctx.rerender(); } },
        t("vocal.resetOffsets")))];
}

async function applyPerturbation(ctx) {
  const v = ctx.vocal;
  const wanted = v.perturbationWanted ?? !!v.perturbation;
  try {
    const answer = await ctx.call("source/perturbation", perturbationBody(wanted, v.perturbationFields));
    v.perturbation = answer.perturbation;
    v.perturbationWanted = undefined;
    v.animation = null;
    ctx.rerender();
  } catch (e) {
    failed(e);
  }
}

// A short audition of the configuration on screen (the live output, when
// on, already sounds it).
export async function preview(ctx) {
  const v = ctx.vocal;
  if (v.live) return;
  try {
    // A hosted session takes previews of its own fixed length only, and the
    // page plays what the answer started.
    const answer = await ctx.call("preview", { params: v.params, duration: ctx.previewSeconds() ?? PREVIEW_SECONDS,
      lip_width: v.pose.lip_width, larynx_height: v.pose.larynx_height, tongue_shape: v.pose.tongue_shape,
      lip_shape: v.pose.lip_shape });
    ctx.played(answer);
    v.previews = (v.previews || 0) + 1;
  } catch (e) {
    failed(e);
  }
}

// ---------------------------------------------------------------- library

export async function loadLibrary(ctx) {
  try {
    ctx.vocal.library = await ctx.call("library/load");
    ctx.rerender();
  } catch (e) {
    ctx.vocal.library = null;
    ctx.vocal.libraryError = true;
    ctx.rerender();
    failed(e);
  }
}

async function libraryCall(ctx, op, body) {
  try {
    const answer = await ctx.call(op, body);
    ctx.vocal.library = op.startsWith("library/") && answer.sets ? answer : await ctx.call("library/load");
    ctx.rerender();
    return answer;
  } catch (e) {
    failed(e);
    return null;
  }
}

// A preset (or a built-in configuration) taken into the sliders, then heard.
async function applyPreset(ctx, record) {
  const v = ctx.vocal;
  ctx.beforePose();
  // A configuration without a source of its own keeps the source chosen.
  const source = v.pose.source;
  applyRecord(v, record);
  if (!record.source) v.pose.source = source;
  v.shown = null;
  v.appliedPreset = record.name || "";
  // A built-in configuration has no identifier: no preset of the set is chosen.
  v.chosenPreset = record.id ?? null;
  ctx.rerender();
  await ctx.sendPose();
  await preview(ctx);
}

function builtinRecord(meta, name) {
  return meta.presets[name] ? { params: meta.presets[name], name } : null;
}

export function libraryPanel(ctx) {
  const v = ctx.vocal;
  const meta = v.meta;
  if (!v.library) {
    if (!v.libraryError && !v.libraryLoading) {
      v.libraryLoading = true;
      void loadLibrary(ctx).finally(() => { v.libraryLoading = false; });
    }
    return h("div", { class: "vt-library", id: "vt-library" }, h("h3", {}, t("vocal.library")),
      v.libraryError
        ? h("button", { type: "button", id: "vt-library-retry", onclick: () => { v.libraryError = false; ctx.rerender(); } }, t("vocal.retry"))
        : h("p", { class: "muted" }, "…"));
  }
  const set = activeSet(v.library);
  const presets = set ? set.presets : [];
  const favorites = set ? set.favorites : [];
  const setSelect = h("select", { id: "vt-set", onchange: (ev) => libraryCall(ctx, "library/edit", { action: "select", id: ev.target.value }) },
    ...v.library.sets.map((s) => h("option", { value: s.id }, s.id === "default" ? engineText("vocal.set.default", s.name, state.locale) : s.name)));
  setSelect.value = v.library.active;
  const setName = h("input", { type: "text", id: "vt-set-name", placeholder: t("vocal.setName"), maxlength: "120" });
  const setAction = (action) => () => libraryCall(ctx, "library/edit", { action, name: setName.value });
  const favoriteButtons = favorites.map((id) => {
    const own = presets.find((p) => p.id === id);
    const record = own || builtinRecord(meta, id);
    return record ? h("button", { type: "button", class: "vt-favorite", "data-id": id, "data-preset": id, onclick: () => applyPreset(ctx, record) },
      own ? own.name : ctx.symbol(id)) : null;
  });
  const savePresets = (list) => libraryCall(ctx, "presets/save", { presets: list });
  // The preset chosen last (applied, saved or renamed) is the one the
  // rename button renames; a preset no longer in the set is let go.
  if (v.chosenPreset && !presets.some((p) => p.id === v.chosenPreset)) v.chosenPreset = null;
  const rows = presets.map((p) => h("li", { class: `vt-preset-row${p.id === v.chosenPreset ? " vt-selected" : ""}`, "data-id": p.id, "data-name": p.name },
    h("button", { type: "button", class: "vt-apply", title: t("vocal.applyPreset"), onclick: () => applyPreset(ctx, p) }, "▶"),
    h("span", { class: "vt-preset-name" }, p.name),
    h("button", { type: "button", class: "vt-star", "aria-pressed": favorites.includes(p.id) ? "true" : "false",
      title: t("vocal.favorite"), onclick: () => libraryCall(ctx, "favorites/save", { ids: toggledFavorite(favorites, p.id) }) },
    favorites.includes(p.id) ? "★" : "☆"),
    h("button", { type: "button", class: "vt-delete", title: t("vocal.removeFrame"), onclick: () => savePresets(withoutPreset(presets, p.id)) }, "✕")));
  // The set's own presets by name; choosing one applies it.
  const custom = h("select", { id: "customPreset", "aria-label": t("vocal.customPreset"),
    onchange: (ev) => {
      const chosen = presets.find((p) => p.id === ev.target.value);
      if (chosen) void applyPreset(ctx, chosen);
    } },
  h("option", { value: "" }, "—"), ...presets.map((p) => h("option", { value: p.id }, p.name)));
  custom.value = v.chosenPreset || "";
  const target = h("select", { id: "vt-import-target" },
    h("option", { value: "new" }, t("vocal.importNew")), h("option", { value: "current" }, t("vocal.importCurrent")));
  const conflict = h("select", { id: "vt-import-conflict" },
    h("option", { value: "keep" }, t("vocal.conflictKeep")), h("option", { value: "replace" }, t("vocal.conflictReplace")));
  const recompute = h("input", { type: "checkbox", id: "vt-import-recompute" });
  return h("div", { class: "vt-library", id: "vt-library" },
    h("h3", {}, t("vocal.library")),
    h("label", { class: "vt-row" }, t("vocal.set"), " ", setSelect),
    h("div", { class: "vt-row" }, setName,
      h("button", { type: "button", id: "vt-set-create", onclick: setAction("create") }, t("vocal.setCreate")),
      h("button", { type: "button", id: "vt-set-copy", onclick: setAction("copy") }, t("vocal.setCopy")),
      h("button", { type: "button", id: "vt-set-rename", onclick: setAction("rename") }, t("vocal.setRename"))),
    h("h4", {}, t("vocal.favorites")),
    h("div", { class: "vt-row vt-favorites", id: "vt-favorites" }, ...favoriteButtons),
    h("h4", {}, t("vocal.presets"), ` (${presets.length})`),
    presets.length ? h("ul", { class: "vt-presets", id: "vt-presets" }, ...rows) : h("p", { class: "muted", id: "vt-presets" }, t("vocal.noPresets")),
    h("label", { class: "vt-row" }, t("vocal.customPreset"), " ", custom),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "savePreset", onclick: () => openPresetDialog(ctx, { mode: "save", name: "" }) }, t("vocal.savePreset")),
      h("button", { type: "button", id: "renamePreset", disabled: !v.chosenPreset,
        onclick: () => {
          const chosen = presets.find((p) => p.id === v.chosenPreset);
          if (chosen) openPresetDialog(ctx, { mode: "rename", id: chosen.id, name: chosen.name });
        } }, t("vocal.renamePreset"))),
    h("h4", {}, t("vocal.packs")),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "vt-pack-export", disabled: !presets.length, onclick: () => exportPack(ctx, set) }, t("vocal.packExport")),
      h("button", { type: "button", id: "vt-pack-import",
        onclick: () => importPack(ctx, { target: target.value, conflict: conflict.value, name: setName.value, recompute: recompute.checked }) },
      t("vocal.packImport"))),
    h("label", { class: "vt-row" }, t("vocal.importInto"), " ", target),
    h("label", { class: "vt-row" }, t("vocal.conflict"), " ", conflict),
    h("label", { class: "vt-check" }, recompute, t("vocal.recompute")));
}

// The name dialog of the set's presets: saving the configuration on screen
// as a new preset, or renaming the chosen one. It stays open across redraws
// of the studio and until the library takes the name; a refused name (empty,
// or another preset's) is said inside it.
let presetEdit = null; // {mode: "save" | "rename", id, name, error}

function openPresetDialog(ctx, edit) {
  presetEdit = { ...edit, error: "" };
  ctx.rerender();
}

function closePresetDialog(ctx) {
  presetEdit = null;
  const dialog = document.getElementById("presetDialog");
  if (dialog && dialog.open) dialog.close();
  ctx.rerender();
}

async function confirmPreset(ctx) {
  const v = ctx.vocal;
  const edit = presetEdit;
  const set = activeSet(v.library);
  if (!edit || !set) return;
  const field = document.getElementById("presetName");
  if (field) edit.name = field.value;
  const id = edit.mode === "rename" ? edit.id : newId();
  const list = edit.mode === "rename"
    ? renamedPreset(set.presets, id, edit.name)
    : withPreset(set.presets, frameFromState(v, { id, name: edit.name }));
  try {
    const answer = await ctx.call("presets/save", { presets: list });
    v.library = answer && answer.sets ? answer : await ctx.call("library/load");
  } catch (e) {
    if (presetEdit !== edit) return;
    edit.error = describeFailure(e, catalogue, state.locale, { op: "vocal" });
    const said = document.getElementById("presetError");
    if (said) { said.textContent = edit.error; said.hidden = false; }
    return;
  }
  v.chosenPreset = id;
  if (presetEdit === edit) closePresetDialog(ctx);
  else ctx.rerender();
}

export function presetDialog(ctx) {
  const edit = presetEdit;
  const name = h("input", { type: "text", id: "presetName", maxlength: "80", placeholder: t("vocal.presetName"),
    value: edit ? edit.name : "",
    oninput: (ev) => { if (presetEdit) presetEdit.name = ev.target.value; },
    onchange: (ev) => { if (presetEdit) presetEdit.name = ev.target.value; },
    onkeydown: (ev) => { if (ev.key === "Enter") { ev.preventDefault(); void confirmPreset(ctx); } } });
  const dialog = h("dialog", { id: "presetDialog", class: "vt-preset-dialog", "data-mode": edit ? edit.mode : "",
    oncancel: (ev) => { ev.preventDefault(); closePresetDialog(ctx); } },
  h("h3", {}, t(edit && edit.mode === "rename" ? "vocal.renamePreset" : "vocal.savePreset")),
  h("label", { class: "vt-row" }, t("vocal.presetNameLabel"), " ", name),
  h("p", { id: "presetError", class: "vt-error", role: "alert", hidden: !(edit && edit.error) }, edit ? edit.error : ""),
  h("div", { class: "vt-row" },
    h("button", { type: "button", id: "presetConfirm", onclick: () => { void confirmPreset(ctx); } }, t("vocal.presetConfirm")),
    h("button", { type: "button", id: "presetCancel", onclick: () => closePresetDialog(ctx) }, t("vocal.cancel"))));
  if (edit) {
    setTimeout(() => {
      if (presetEdit !== edit || !dialog.isConnected || dialog.open) return;
      dialog.showModal();
      name.focus();
    }, 0);
  }
  return dialog;
}

async function exportPack(ctx, set) {
  try {
    const answer = await ctx.call("preset-pack/save", packBody(set));
    if (answer.saved) showBanner(t("vocal.saved", { name: answer.name }), "info");
  } catch (e) {
    failed(e);
  }
}

// Opens a pack (the worker checks it), then imports it into the library;
// a pack of an older geometry is imported only with the recomputation
// ticked, and its notice is shown either way.
async function importPack(ctx, options) {
  let opened;
  try {
    opened = await ctx.call("preset-pack/open");
  } catch (e) {
    failed(e);
    return;
  }
  if (opened.cancelled) return;
  const notices = [opened.document.geometry_notice].filter(Boolean);
  const answer = await libraryCall(ctx, "library/import", importBody(opened.document, options));
  if (!answer) {
    if (notices.length) showBanner(`${document.getElementById("banner-text").textContent} ${t("vocal.notice", { text: notices.join(" ") })}`);
    return;
  }
  const counts = t("vocal.imported", { added: answer.added, replaced: answer.replaced, kept: answer.kept });
  showBanner(notices.length ? `${counts} ${t("vocal.notice", { text: notices.join(" ") })}` : counts, "info");
}

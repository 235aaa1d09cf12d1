// The expanded F0 view of the studio: the sequence's pitch curve at its
// finest resolution in a large dialog, with the keyframes' spans under it
// (silent ones shaded). A cursor moves along the sequence with the arrow
// keys; Up and Down raise and lower the F0 under it; the pointer draws.
// Inside a silent keyframe nothing is changed and the cursor says why.

import { h } from "./dom.js";
import { t } from "./state.js";
import { CURVE_RANGES } from "../lib/vocal_edit.js";
import {
  CURSOR_STEP, FINE_KNOTS, knotNear, nudgedCurve, plotPixel, plotPoint, resampledCurve, silentAt, strokedCurve,
} from "../lib/vocal_pitch.js";
import { history, sequenceOf } from "./vocal_panels.js";

const RANGE = CURVE_RANGES.pitch;
const WIDTH = 960;
const HEIGHT = 360;

let cursor = 0; // knot under the keyboard cursor
let open = false; // the dialog stays open across redraws of the studio

function fine(v) {
  return v.pitchCurve.length === FINE_KNOTS ? v.pitchCurve : resampledCurve(v.pitchCurve, FINE_KNOTS, v.f0);
}

function describe(canvas, v) {
  const x = cursor / (FINE_KNOTS - 1);
  const hz = fine(v)[cursor][1];
  const percent = Math.round(x * 100);
  canvas.setAttribute("aria-valuenow", String(hz));
  canvas.setAttribute("aria-valuetext", silentAt(v.frames, x) ? t("vocal.pitchSilent", { percent }) : t("vocal.pitchAt", { percent, hz }));
}

function draw(canvas, v) {
  const g = canvas.getContext("2d");
  const { width, height } = canvas;
  g.clearRect(0, 0, width, height);
  const [left, top] = plotPixel([0, RANGE[1]], width, height, RANGE);
  const [right, bottom] = plotPixel([1, RANGE[0]], width, height, RANGE);
  // The keyframes' spans; silent ones shaded.
  const total = v.frames.reduce((s, f) => s + (f.duration ?? 0.2), 0);
  let at = 0;
  g.font = "11px sans-serif";
  for (const f of v.frames) {
    const a = left + (at / total) * (right - left);
    at += f.duration ?? 0.2;
    const b = left + (at / total) * (right - left);
    if (f.silent) {
      g.fillStyle = "rgba(120, 120, 120, 0.18)";
      g.fillRect(a, top, b - a, bottom - top);
    }
    g.fillStyle = "#ccc";
    g.fillRect(b, top, 1, bottom - top);
  }
  g.strokeStyle = "#999";
  g.strokeRect(left, top, right - left, bottom - top);
  g.fillStyle = "#777";
  g.fillText(`${RANGE[1]} Hz`, 2, top + 10);
  g.fillText(`${RANGE[0]} Hz`, 2, bottom);
  const curve = fine(v);
  g.strokeStyle = "#2f6f9f";
  g.lineWidth = 2;
  g.beginPath();
  curve.forEach((p, i) => {
    const [px, py] = plotPixel(p, width, height, RANGE);
    if (i) g.lineTo(px, py);
    else g.moveTo(px, py);
  });
  g.stroke();
  // The cursor.
  const [cx, cy] = plotPixel(curve[cursor], width, height, RANGE);
  g.fillStyle = "#c0504d";
  g.fillRect(cx, top, 1, bottom - top);
  g.beginPath();
  g.arc(cx, cy, 4, 0, 2 * Math.PI);
  g.fill();
  canvas.dataset.points = String(v.pitchCurve.length);
  canvas.dataset.cursor = String(cursor);
}

// One accepted change of the curve (`next` null: refused, nothing changes).
function apply(ctx, canvas, next, record) {
  const v = ctx.vocal;
  if (next) {
    if (record) history.record(sequenceOf(v));
    v.pitchCurve = next;
    v.animation = null;
    ctx.changed();
  }
  describe(canvas, v);
  draw(canvas, v);
}

export function pitchExpandButton(ctx) {
  return h("button", { type: "button", id: "pitchExpand", onclick: () => { open = true; showPitch(ctx); } }, t("vocal.pitchExpand"));
}

function showPitch(ctx) {
  const dialog = document.getElementById("pitchDialog");
  const canvas = document.getElementById("pitchCanvas");
  if (!dialog || !canvas) return;
  cursor = Math.min(cursor, FINE_KNOTS - 1);
  describe(canvas, ctx.vocal);
  draw(canvas, ctx.vocal);
  if (!dialog.open) dialog.showModal();
}

// The dialog, drawn with the studio; it opens again after a redraw while
// the user has it open.
export function pitchDialog(ctx) {
  const v = ctx.vocal;
  let last = null; // the stroke's last point while the pointer is down
  const canvas = h("canvas", { id: "pitchCanvas", width: String(WIDTH), height: String(HEIGHT), tabindex: "0", role: "slider",
    "aria-label": t("vocal.pitchCurve"), "aria-valuemin": String(RANGE[0]), "aria-valuemax": String(RANGE[1]),
    onkeydown: (ev) => {
      const step = ev.shiftKey ? 10 : 1;
      let next = null;
      switch (ev.key) {
        case "ArrowLeft": cursor = Math.max(0, cursor - step * CURSOR_STEP); break;
        case "ArrowRight": cursor = Math.min(FINE_KNOTS - 1, cursor + step * CURSOR_STEP); break;
        case "Home": cursor = 0; break;
        case "End": cursor = FINE_KNOTS - 1; break;
        case "ArrowUp": next = nudgedCurve(fine(v), cursor, step, RANGE, v.frames); break;
        case "ArrowDown": next = nudgedCurve(fine(v), cursor, -step, RANGE, v.frames); break;
        default: return;
      }
      ev.preventDefault();
      apply(ctx, canvas, next, true);
    },
    onpointerdown: (ev) => {
      const box = canvas.getBoundingClientRect();
      const point = plotPoint((ev.clientX - box.left) * (canvas.width / (box.width || canvas.width)),
        (ev.clientY - box.top) * (canvas.height / (box.height || canvas.height)), canvas.width, canvas.height, RANGE);
      cursor = knotNear(FINE_KNOTS, point[0]);
      last = point;
      if (canvas.setPointerCapture && ev.pointerId !== undefined) {
        try { canvas.setPointerCapture(ev.pointerId); } catch { /* synthetic events have no capture */ }
      }
      apply(ctx, canvas, strokedCurve(fine(v), point, point, RANGE, v.frames), true);
    },
    onpointermove: (ev) => {
      if (!last || !ev.buttons) return;
      const box = canvas.getBoundingClientRect();
      const point = plotPoint((ev.clientX - box.left) * (canvas.width / (box.width || canvas.width)),
        (ev.clientY - box.top) * (canvas.height / (box.height || canvas.height)), canvas.width, canvas.height, RANGE);
      cursor = knotNear(FINE_KNOTS, point[0]);
      const next = strokedCurve(fine(v), last, point, RANGE, v.frames);
      last = point;
      apply(ctx, canvas, next, false);
    },
    onpointerup: () => { last = null; },
    onpointercancel: () => { last = null; } });
  const close = () => {
    open = false;
    const dialog = document.getElementById("pitchDialog");
    if (dialog && dialog.open) dialog.close();
    ctx.rerender();
  };
  const dialog = h("dialog", { id: "pitchDialog", class: "vt-pitch-dialog", oncancel: (ev) => { ev.preventDefault(); close(); } },
    h("div", { class: "vt-row" }, h("h3", {}, t("vocal.pitchCurve")), h("span", { class: "muted" }, t("vocal.pitchKeys")),
      h("button", { type: "button", id: "pitchClose", onclick: close }, t("vocal.close"))),
    canvas);
  if (open) setTimeout(() => showPitch(ctx), 0);
  return dialog;
}

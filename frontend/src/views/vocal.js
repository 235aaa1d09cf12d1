// The vocal-tract studio (module M10): shape the tract with the articulator
// sliders and hear it live, read its area and transfer functions with the
// formants marked, build a keyframe sequence by hand or from IPA text, and
// prepare and play it with the drawn tract in step with the sound. Every
// operation goes to the window's vocal-tract worker through the `vocal`
// slot of the files object; on the server, to a hosted session of the
// workspace's project (lib/vocal_hosted.js), whose sound the page pulls and
// plays with Web Audio, with the server's web limits shown before they bite;
// in a page with neither, to the in-browser runtime (lib/vocal_browser.js).

import { clearBanner, h, showBanner, showError } from "./dom.js";
import { BrowserVocal } from "../lib/vocal_browser.js";
import { compute, readyCompute } from "./compute.js";
import { PcmPuller } from "../lib/vocal_hosted.js";
import { $, catalogue, state, t } from "./state.js";
import {
  curvePanel, drawCurves, editSequence, frameEditor, history, libraryPanel, presetDialog, sourceExtras,
} from "./vocal_panels.js";
import { frameFromState, neutralPose, poseBody } from "../lib/vocal_edit.js";
import { controlsBody } from "../lib/vocal_gestures.js";
import { controlsPanel, featuresPanel, phaseLine, stopEditor } from "./vocal_controls.js";
import {
  PendingMark, PoseHistory, SequenceKeeper, nasalReference, sectionHalfHeight, storedSequence,
} from "../lib/vocal_keep.js";
import { pitchDialog, pitchExpandButton } from "./vocal_pitch_view.js";
import { bounds, projectedTriangles, shaded } from "../lib/vocal_three.js";
import { describeFailure } from "../lib/errors.js";
import { engineText } from "../lib/messages.js";

const VOWEL_SYMBOLS = { a: "a", i: "i", u: "u", e: "e", o: "o", E: "ɛ", y: "y", 2: "ø" };
const PART_STYLE = {
  upper_cover: "#8a6d5a", lower_cover: "#8a6d5a", upper_teeth: "#d9d4c7", lower_teeth: "#d9d4c7",
  upper_lip: "#c0504d", lower_lip: "#c0504d", tongue: "#d9738b", uvula: "#b5657a", epiglottis: "#9c7c6b",
};
const HEARTBEAT_MS = 2000;
const FRAME_MS = 33;

export const vocal = {
  meta: null,
  snapshot: null,
  params: null,
  f0: 120,
  revision: 0,
  inflight: false,
  dirty: false,
  live: false,
  frames: [],
  animation: null, // animation info of the prepared sequence
  shown: null, // {index, state} of the picture on screen
  playing: false,
  missing: [],
  monitor: null,
  notice: "",
  busy: "",
  redraws: [], // pose request → drawn, ms (kept for the latency measurement)
  pose: neutralPose(), // lip width, larynx height, offsets and source beside the tract vector
  pitchCurve: [],
  pressureCurve: [],
  globalControls: {}, // key → {mode, value}, over the whole sequence
  features: [], // regional features over keyframes or a stretch of time
  perturbation: null, // as the worker last confirmed it
  perturbationWanted: undefined,
  perturbationFields: { jitter: "10", shimmer: "0", seed: "1" },
  selected: -1, // keyframe row chosen for editing
  editing: -1, // keyframe whose pose the sliders are editing, to be saved back
  library: null,
  videoSession: null, // id of the window's open video export
  videoCancelled: false,
  videoSaved: null, // the last saved video's answer
  columns: "two", // the studio's layout: "two" (tract over analysis) or "three" columns
  tab: "organs", // the inspector's section in view: "organs", "motion" or "sound"
  view: "sagittal", // the tract drawn in its midsagittal plane, or "three" in 3-D
  drawMode: "organs", // the organs' outlines, or "airway": the air space inside them and the nasal port
  keepVowel: true, // the nasal port opens only as far as the vowel stays
  turn: { yaw: 0.6, tilt: 0.35 }, // the 3-D view's angles, radians
  section: null, // the airway section whose cross-section is shown (null: the engine's choice)
  frameStatus: "", // what the last keyframe playback, export or import did (a key of vocal.status.*)
  frameStatusValues: {}, // its placeholders
};

// Undo, redo and reset of the live pose.
const poseHistory = new PoseHistory();

function poseNow() {
  return structuredClone({ params: vocal.params, f0: vocal.f0, pose: vocal.pose });
}

// Every change of the pose by a control or a preset goes through here.
function changePose(control, change) {
  poseHistory.change(poseNow(), control);
  change();
  vocal.shown = null;
}

function restorePose(snapshot) {
  if (!snapshot) return;
  vocal.params = snapshot.params;
  vocal.f0 = snapshot.f0;
  vocal.pose = snapshot.pose;
  vocal.shown = null;
  rerender();
  void sendPose();
}

// Whether opening the nasal port keeps the vowel: the engine then opens the
// port only as far as the oral passage stays open, and says so.
function keepVowel(on) {
  vocal.keepVowel = on;
  vocal.animation = null;
  vocal.shown = null;
  void sendPose();
}

// The pose the studio starts with: its first configuration, the default
// F0 and no offsets; the source stays as chosen.
function resetPose() {
  changePose(null, () => {
    vocal.params = [...vocal.meta.presets.a];
    vocal.f0 = vocal.meta.default_f0;
    vocal.pose = { ...neutralPose(), source: vocal.pose.source };
  });
  rerender();
  void sendPose();
}

// What the editing panels (vocal_panels.js) use of the studio.
const panelContext = {
  vocal,
  call: (op, body) => call(op, body),
  sendPose: () => sendPose(),
  rerender: () => rerender(),
  symbol: (name) => VOWEL_SYMBOLS[name] || name,
  pressure: () => (vocal.pose.source || vocal.meta.source_presets.voiced).pressure_pa,
  resetOffsets: () => changePose(null, () => { vocal.pose = { ...neutralPose(), source: vocal.pose.source }; }),
  beforePose: () => poseHistory.change(poseNow(), null),
  // A change of the sequence made without drawing the studio again.
  changed: () => keeper.note(sequenceBody()),
  pitchExpand: () => pitchExpandButton(panelContext),
  previewSeconds: () => (hosted() ? vocal.meta.preview_duration ?? 0.5 : null),
  played: (answer) => pullPlayback(answer),
};

let heartbeat = null;
let follower = null;
let monitorTimer = null;

// The working sequence is kept in the profile: loaded when the studio opens
// (and for each speaker), written a moment after each change.
const keeper = new SequenceKeeper((sequence) => keepSequence(sequence), { onError: (e) => showError(e, { op: "vocal" }) });
const posePending = new PendingMark(() => globalThis.document && document.body);

// Without the desktop window's worker or a hosted session, the studio runs
// on the in-browser runtime of the compute Worker ("compute in this window").
let browserStudio = null;
let computeAsked = false;
async function call(op, body = {}) {
  if (desktopVocal()) return state.client.vocal(op, body);
  let asked = null;
  for (;;) {
    // A signed-in workspace asks whether its server hosts sessions; a studio
    // opened before or while it asks waits for the answer.
    const deciding = state.vocalHostedReady;
    if (!state.vocalHosted && deciding && deciding !== asked) {
      asked = deciding;
      const answer = await deciding;
      if (answer && !state.vocalHosted) state.vocalHosted = answer;
    }
    if (state.vocalHosted) return state.vocalHosted.call(op, body);
    const host = readyCompute() || await computeReady(() => Boolean(state.vocalHostedReady) && state.vocalHostedReady !== asked);
    if (!host) continue;
    if (!browserStudio || browserStudio.host !== host) browserStudio = new BrowserVocal(host);
    return browserStudio.call(op, body);
  }
}

// The compute Worker once it has loaded (null as soon as `interrupted`
// holds); while the setting is off the studio asks for it once and waits.
function computeReady(interrupted) {
  if (!compute.host && !computeAsked) {
    computeAsked = true;
    showBanner(t("vocal.browserOff"), "info");
  }
  return new Promise((resolve) => {
    const look = () => {
      const host = readyCompute();
      if (host) resolve(host);
      else if (interrupted()) resolve(null);
      else setTimeout(look, 200);
    };
    look();
  });
}

function desktopVocal() {
  return Boolean(state.client && state.client.files && typeof state.client.files.vocal === "function");
}

// ---------------------------------------------------------------- hosted

let puller = null;
let audioContext = null;

function hosted() {
  return Boolean(state.vocalHosted);
}

// A limit of the server's web studio, in the catalogue's words.
function webLimit(key, values = {}) {
  return catalogue.text(`errors.vocalWeb.${key}`, values, state.locale);
}

// Plays the playback an answer started (its playback_generation), pulling
// its sound from the session; a newer playback replaces it.
function pullPlayback(answer) {
  if (!hosted() || !answer || answer.playback_generation === undefined) return;
  if (puller) puller.stop();
  audioContext ??= new globalThis.AudioContext();
  void audioContext.resume();
  const mine = new PcmPuller({ call, context: audioContext, generation: answer.playback_generation });
  puller = mine;
  mine.run().catch((e) => { if (puller === mine) showError(e, { op: "vocal" }); })
    .finally(() => { if (puller === mine) { puller = null; rerender(); void pollMonitor(); } });
}

async function testPhonation() {
  try {
    pullPlayback(await call("preview", { duration: vocal.meta.preview_duration ?? 0.5 }));
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  rerender();
}

async function ensureMeta() {
  if (vocal.meta || vocal.busy === "meta") return;
  vocal.busy = "meta";
  try {
    vocal.meta = await call("meta");
    vocal.params = [...vocal.meta.presets.a];
    vocal.f0 = vocal.meta.default_f0;
    vocal.pose = neutralPose();
    vocal.busy = "";
    await sendPose();
  } catch (e) {
    vocal.busy = "";
    showError(e, { op: "vocal" });
  }
  const failure = vocal.meta ? await loadSequence() : null;
  rerender();
  // Drawing the studio clears the banner, so a refusal is shown after it.
  if (failure) showError(failure, { op: "vocal" });
}

// The sequence the profile holds becomes the studio's, unless the user has
// begun one meanwhile (that one is then written over it). A profile that
// cannot be read is never written over; the failure is returned.
async function loadSequence() {
  if (keeper.adopted) return;
  let stored;
  try {
    stored = storedSequence(await call("keyframes/load"));
  } catch (e) {
    return e;
  }
  const untouched = !vocal.frames.length && !vocal.pitchCurve.length && !vocal.pressureCurve.length &&
    !vocal.features.length && !Object.keys(vocal.globalControls).length;
  if (!untouched) {
    keeper.adopt(null);
    return null;
  }
  vocal.frames = stored.frames;
  vocal.pitchCurve = stored.pitchCurve;
  vocal.pressureCurve = stored.pressureCurve;
  vocal.globalControls = stored.globalControls;
  vocal.features = stored.features;
  vocal.selected = -1;
  // The stored perturbation becomes the session's, as preparing would make it.
  if (JSON.stringify(stored.perturbation) !== JSON.stringify(vocal.perturbation ?? null)) {
    try {
      vocal.perturbation = (await call("source/perturbation", { perturbation: stored.perturbation })).perturbation;
    } catch (e) {
      showError(e, { op: "vocal" });
    }
  }
  keeper.adopt(sequenceBody());
  return null;
}

// Storing an empty sequence stops the live output (the runtime drops what
// was prepared with it); the page follows.
async function keepSequence(sequence) {
  await call("keyframes", sequence);
  if (!sequence.frames.length && vocal.live) {
    vocal.live = false;
    clearInterval(heartbeat);
    clearInterval(monitorTimer);
    monitorTimer = null;
    rerender();
  }
}

function rerender() {
  if (state.view === "vocal") renderVocal();
}

// One pose request at a time; a slider moving meanwhile sends its latest
// value when the answer arrives.
async function sendPose() {
  if (vocal.inflight) {
    vocal.dirty = true;
    return;
  }
  vocal.inflight = true;
  posePending.begin();
  const asked = performance.now();
  try {
    vocal.revision += 1;
    vocal.snapshot = await call("pose", { ...poseBody(vocal), ...(vocal.section !== null ? { section: vocal.section } : {}) });
    const answered = performance.now();
    adoptLimits(vocal.snapshot);
    // Only what the pose changes is drawn again, so the window composites
    // as little as it can while a slider moves.
    drawSnapshot();
    const drawn = performance.now();
    vocal.redraws.push(drawn - asked);
    if (vocal.redraws.length > 1000) vocal.redraws.shift();
    // User timing entries let a benchmark split the wait for the worker from
    // the drawing; a long session drops them every few thousand poses.
    if (performance.getEntriesByName("vt-pose").length >= 5000) {
      performance.clearMeasures("vt-pose");
      performance.clearMeasures("vt-draw");
    }
    performance.measure("vt-pose", { start: asked, end: answered });
    performance.measure("vt-draw", { start: answered, end: drawn });
  } catch (e) {
    if (!String(e && e.reply && e.reply.error).includes("过期")) showError(e, { op: "vocal" });
  } finally {
    vocal.inflight = false;
  }
  if (vocal.dirty) {
    vocal.dirty = false;
    await sendPose();
  }
  posePending.end();
}

// The engine keeps the tongue in front of the pharynx wall: a pose past
// that limit is answered with the limited values, which the sliders then
// show (unless a newer pose is already on its way).
function adoptLimits(snap) {
  const limited = snap && snap.params;
  if (vocal.dirty || !Array.isArray(limited) || limited.length !== vocal.params.length) return;
  // The port a kept vowel allows is said beside the sliders; the port asked
  // for stays on its slider, to open fully once the vowel is let go.
  const constrained = Boolean(snap.nasal_constraint);
  const note = $("vt-nasal-note");
  if (note) {
    note.hidden = !constrained;
    note.textContent = constrained
      ? t("vocal.nasalConstraint", { accepted: Number(snap.nasal_constraint.accepted_area).toFixed(2) }) : "";
  }
  limited.forEach((x, i) => {
    const name = vocal.meta.parameters[i].name;
    if (typeof x !== "number" || Math.abs(x - vocal.params[i]) < 1e-9 || (constrained && name === "VO")) return;
    vocal.params[i] = x;
    const input = document.querySelector(`#view-vocal .vt-param[data-name="${name}"]`);
    if (input) input.value = String(x);
  });
}

// ---------------------------------------------------------------- drawing

// Draws the tract's contours and, dashed, the nasal cavity registered onto
// them; returns the registration ("" when the picture has none).
function drawTract(canvas, snap, mode = vocal.drawMode) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!snap || !snap.contours) return "";
  const nasal = nasalReference(snap);
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const line of [...Object.values(snap.contours), nasal.floor, nasal.roof]) {
    for (const [x, y] of line) {
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
  }
  const scale = Math.min((canvas.width - 20) / (x1 - x0 || 1), (canvas.height - 20) / (y1 - y0 || 1));
  const px = (x) => 10 + (x - x0) * scale;
  const py = (y) => canvas.height - 10 - (y - y0) * scale;
  const airway = mode === "airway";
  if (airway) drawAirway(ctx, snap, px, py, scale);
  for (const [part, line] of Object.entries(snap.contours)) {
    if (!line.length) continue;
    ctx.beginPath();
    ctx.strokeStyle = airway ? "#b9b2a6" : PART_STYLE[part] || "#555";
    ctx.lineWidth = part === "tongue" ? 3 : 2;
    line.forEach(([x, y], i) => (i ? ctx.lineTo(px(x), py(y)) : ctx.moveTo(px(x), py(y))));
    ctx.stroke();
  }
  if (nasal.registration) {
    ctx.save();
    ctx.setLineDash([4, 3]);
    ctx.strokeStyle = "#7a8fa6";
    ctx.lineWidth = 1.5;
    for (const line of [nasal.floor, nasal.roof]) {
      ctx.beginPath();
      line.forEach(([x, y], i) => (i ? ctx.lineTo(px(x), py(y)) : ctx.moveTo(px(x), py(y))));
      ctx.stroke();
    }
    ctx.restore();
  }
  if (airway) portLabel(ctx, snap, canvas.height);
  return nasal.registration;
}

// The airway along the tract's centre line (its points and normals), as
// high at each section as that section's opening.
function drawAirway(ctx, snap, px, py, scale) {
  const line = snap.centerline || [];
  const sections = snap.airway_sections || [];
  if (line.length < 2 || sections.length !== line.length) return;
  const side = (sign) => line.map(([x, y, nx, ny], i) => {
    const r = sign * sectionHalfHeight(sections[i]);
    return [x + nx * r, y + ny * r];
  });
  const outline = [...side(1), ...side(-1).reverse()];
  ctx.save();
  ctx.fillStyle = "rgba(47, 111, 159, 0.35)";
  ctx.strokeStyle = "#2f6f9f";
  ctx.lineWidth = Math.max(1, scale * 0.02);
  ctx.beginPath();
  outline.forEach(([x, y], i) => (i ? ctx.lineTo(px(x), py(y)) : ctx.moveTo(px(x), py(y))));
  ctx.closePath();
  ctx.fill();
  ctx.stroke();
  ctx.restore();
}

// The velopharyngeal port's opening, in words at the picture's foot.
function portLabel(ctx, snap, height) {
  const area = snap.nasal && snap.nasal.port_area;
  if (typeof area !== "number") return;
  ctx.save();
  ctx.fillStyle = "#2f6f9f";
  ctx.font = "12px sans-serif";
  ctx.fillText(t("vocal.portArea", { area: Math.max(0, area).toFixed(2) }), 10, height - 8);
  ctx.restore();
}

// The tract's meshes seen from `yaw` and `tilt`, fitted into the box
// [x, y, w, h] of a 2-D context; false when the picture has none.
function drawMeshes(ctx, snap, yaw, tilt, [x, y, w, hgt]) {
  if (!snap || !snap.meshes) return false;
  const triangles = projectedTriangles(snap.meshes, yaw, tilt);
  if (!triangles.length) return false;
  const [x0, y0, x1, y1] = bounds(triangles);
  const scale = Math.min((w - 20) / (x1 - x0 || 1), (hgt - 20) / (y1 - y0 || 1));
  const ox = x + (w - (x1 - x0) * scale) / 2, oy = (hgt - (y1 - y0) * scale) / 2;
  const px = (v) => ox + (v - x0) * scale;
  const py = (v) => y + hgt - oy - (v - y0) * scale;
  for (const tri of triangles) {
    ctx.fillStyle = shaded(PART_STYLE[tri.part] || "#888888", tri.light);
    ctx.beginPath();
    tri.points.forEach(([a, b], i) => (i ? ctx.lineTo(px(a), py(b)) : ctx.moveTo(px(a), py(b))));
    ctx.closePath();
    ctx.fill();
  }
  return true;
}

// The tract's meshes in 3-D; each drawing is counted on the canvas, so that
// an idle view can be seen not to draw.
function drawThree(canvas, snap) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  canvas.dataset.renderCount = String(Number(canvas.dataset.renderCount || 0) + 1);
  // The airway view shows the organs faint, so the opening can be read.
  const airway = vocal.drawMode === "airway";
  ctx.globalAlpha = airway ? 0.35 : 1;
  drawMeshes(ctx, snap, vocal.turn.yaw, vocal.turn.tilt, [0, 0, canvas.width, canvas.height]);
  ctx.globalAlpha = 1;
  if (airway && snap) portLabel(ctx, snap, canvas.height);
}

// The cross-section of the chosen airway section: its upper and lower
// outline across the width (gaps where the airway is closed).
function drawSlice(canvas, snap) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!snap || !Array.isArray(snap.upper) || !Array.isArray(snap.lower)) return;
  const values = [...snap.upper, ...snap.lower].filter((v) => typeof v === "number");
  canvas.dataset.section = String(snap.section ?? "");
  canvas.dataset.open = String(snap.upper.filter((v) => typeof v === "number").length);
  if (!values.length) return;
  const lo = Math.min(...values), hi = Math.max(...values);
  const n = snap.upper.length;
  const px = (i) => 6 + (i / Math.max(1, n - 1)) * (canvas.width - 12);
  const py = (v) => canvas.height - 6 - ((v - lo) / (hi - lo || 1)) * (canvas.height - 12);
  ctx.fillStyle = "rgba(47, 111, 159, 0.25)";
  ctx.strokeStyle = "#2f6f9f";
  for (let i = 0; i + 1 < n; i += 1) {
    const [a, b, c, d] = [snap.upper[i], snap.upper[i + 1], snap.lower[i], snap.lower[i + 1]];
    if ([a, b, c, d].some((v) => typeof v !== "number")) continue;
    ctx.beginPath();
    ctx.moveTo(px(i), py(a)); ctx.lineTo(px(i + 1), py(b)); ctx.lineTo(px(i + 1), py(d)); ctx.lineTo(px(i), py(c));
    ctx.closePath();
    ctx.fill();
  }
}

function drawCurve(canvas, xs, ys, marks) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!xs || !ys || !ys.length) return;
  const lo = Math.min(...ys), hi = Math.max(...ys);
  const xmax = xs[xs.length - 1] || 1;
  const px = (x) => 4 + (x / xmax) * (canvas.width - 8);
  const py = (y) => canvas.height - 4 - ((y - lo) / (hi - lo || 1)) * (canvas.height - 8);
  ctx.strokeStyle = "#2f6f9f";
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ys.forEach((y, i) => (i ? ctx.lineTo(px(xs[i]), py(y)) : ctx.moveTo(px(xs[i]), py(y))));
  ctx.stroke();
  ctx.fillStyle = "#c0504d";
  ctx.font = "11px sans-serif";
  (marks || []).forEach((f, i) => {
    ctx.fillRect(px(f), 0, 1, canvas.height);
    ctx.fillText(`F${i + 1}`, px(f) + 2, 12);
  });
}

function drawMonitor(canvas, record) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!record) return;
  const half = canvas.height / 2;
  const rows = record.spectrogram || [];
  if (rows.length) {
    const w = canvas.width / rows.length, hgt = half / rows[0].length;
    rows.forEach((row, i) => row.forEach((v, k) => {
      ctx.fillStyle = `rgb(${255 - v},${255 - v},${255 - v})`;
      ctx.fillRect(i * w, canvas.height - (k + 1) * hgt, w + 1, hgt + 1);
    }));
  }
  const wave = record.waveform || [];
  const peak = record.waveform_peak || 1;
  ctx.strokeStyle = "#2f6f9f";
  ctx.beginPath();
  wave.forEach((v, i) => {
    const x = (i / Math.max(1, wave.length - 1)) * canvas.width;
    const [a, b] = Array.isArray(v) ? v : [v, v];
    ctx.moveTo(x, half / 2 - (a / peak) * (half / 2 - 2));
    ctx.lineTo(x, half / 2 - (b / peak) * (half / 2 - 2) + 0.5);
  });
  ctx.stroke();
}

// The tract on screen (the shown picture, else the live pose) and the live
// pose's area and transfer functions with its formants: what a slider moves.
function drawSnapshot() {
  const shown = vocal.shown ? vocal.shown.state : vocal.snapshot;
  const tract = $("vt-tract");
  if (tract) {
    const registration = drawTract(tract, shown);
    const figure = tract.closest("[data-role=nasal-reference]");
    if (figure) figure.dataset.registration = registration;
  }
  if (vocal.view === "three" && $("viewport")) drawThree($("viewport"), shown);
  const snap = vocal.snapshot;
  if (!snap) return;
  if ($("vt-slice")) drawSlice($("vt-slice"), snap);
  const lengths = snap.tube_lengths || [];
  const positions = [];
  lengths.reduce((at, l) => { positions.push(at + l / 2); return at + l; }, 0);
  if ($("vt-area")) drawCurve($("vt-area"), positions, snap.tube_areas || []);
  if ($("vt-transfer")) drawCurve($("vt-transfer"), snap.frequency, snap.transfer_db, snap.resonances);
  const formants = $("vt-formants");
  if (formants) {
    formants.textContent = (snap.resonances || []).map((f, i) => `F${i + 1} ${Math.round(f)} Hz`).join("  ");
    formants.dataset.f2 = String((snap.resonances || [])[1] || "");
  }
}

function drawPhase() {
  const phase = $("vt-phase");
  if (phase) {
    const pictured = vocal.animation && vocal.shown && vocal.shown.state;
    phase.textContent = phaseLine(pictured);
    phase.dataset.phase = (pictured && pictured.stop_phase) || "";
    phase.dataset.limited = ((pictured && pictured.global_limited) || []).join(",");
  }
}

function drawAll() {
  drawSnapshot();
  if ($("vt-monitor")) drawMonitor($("vt-monitor"), vocal.monitor);
  drawCurves(vocal);
  drawPhase();
}

// ---------------------------------------------------------------- actions

async function setLive(on) {
  vocal.live = on;
  try {
    await call("live", { active: on });
  } catch (e) {
    vocal.live = false;
    showError(e, { op: "vocal" });
  }
  clearInterval(heartbeat);
  clearInterval(monitorTimer);
  if (vocal.live) {
    heartbeat = setInterval(() => call("heartbeat").catch(() => {}), HEARTBEAT_MS);
    monitorTimer = setInterval(pollMonitor, 500);
  }
  rerender();
}

// Live phonation of a set length: the worker ends it after exactly that
// many seconds of sound; the page follows its status until it has ended.
const LIVE_POLL_MS = 100;
let liveEnd = null;

async function liveFor(seconds) {
  if (vocal.live) return;
  vocal.live = true;
  try {
    await call("live", { active: true, seconds });
  } catch (e) {
    vocal.live = false;
    showError(e, { op: "vocal" });
    rerender();
    return;
  }
  clearInterval(heartbeat);
  heartbeat = setInterval(() => call("heartbeat").catch(() => {}), HEARTBEAT_MS);
  clearInterval(monitorTimer);
  monitorTimer = setInterval(pollMonitor, 500);
  rerender();
  clearTimeout(liveEnd);
  const look = async () => {
    let active = false;
    try {
      active = Boolean((await call("status")).active);
    } catch {
      active = false;
    }
    if (active && vocal.live) {
      liveEnd = setTimeout(look, LIVE_POLL_MS);
      return;
    }
    if (!vocal.live) return;
    vocal.live = false;
    clearInterval(heartbeat);
    clearInterval(monitorTimer);
    monitorTimer = null;
    rerender();
    void pollMonitor();
  };
  liveEnd = setTimeout(look, LIVE_POLL_MS);
}

async function pollMonitor() {
  try {
    vocal.monitor = await call("audio/monitor", { seconds: 3, waveform_width: 600 });
    if ($("vt-monitor")) drawMonitor($("vt-monitor"), vocal.monitor);
    if ($("monitorCanvas") && $("monitorDialog") && $("monitorDialog").open) drawMonitor($("monitorCanvas"), vocal.monitor);
  } catch {
    // the next poll tries again
  }
}

// The output monitor in a large dialog, read again every half second while
// it is open; its stop button ends whatever sounds (live output, playback).
let monitorOpen = false;
let dialogTimer = null;

function openMonitor() {
  monitorOpen = true;
  const dialog = $("monitorDialog");
  if (dialog && !dialog.open) dialog.showModal();
  clearInterval(dialogTimer);
  dialogTimer = setInterval(() => { void pollMonitor(); }, 500);
  void pollMonitor();
}

function closeMonitor() {
  monitorOpen = false;
  clearInterval(dialogTimer);
  dialogTimer = null;
  const dialog = $("monitorDialog");
  if (dialog && dialog.open) dialog.close();
}

async function stopOutput() {
  if (vocal.playing) await stop();
  await setLive(false);
  void pollMonitor();
}

function monitorDialog() {
  const dialog = h("dialog", { id: "monitorDialog", class: "vt-pitch-dialog", oncancel: (ev) => { ev.preventDefault(); closeMonitor(); } },
    h("div", { class: "vt-row" }, h("h3", {}, t("vocal.monitor")),
      h("button", { type: "button", id: "monitorStop", onclick: () => { void stopOutput(); } }, t("vocal.monitorStop")),
      h("button", { type: "button", id: "monitorClose", onclick: closeMonitor }, t("vocal.close"))),
    h("canvas", { id: "monitorCanvas", width: "960", height: "360" }));
  if (monitorOpen) setTimeout(openMonitor, 0);
  return dialog;
}

// The configurations IPA text resolves against: the speaker's vowels and
// consonants, and a labial closure for p, pʰ, b and m.
function ipaCatalogue() {
  const meta = vocal.meta;
  const voiced = meta.source_presets.voiced, voiceless = meta.source_presets.voiceless;
  const list = [];
  for (const [name, symbol] of Object.entries(VOWEL_SYMBOLS)) {
    if (meta.presets[name]) list.push({ name: symbol, params: meta.presets[name], source: voiced });
  }
  for (const [symbol, c] of Object.entries(meta.consonants || {})) list.push({ name: symbol, params: c.params, source: c.source });
  const names = meta.parameters.map((p) => p.name);
  const lips = [...meta.presets.a];
  lips[names.indexOf("LD")] = -0.4;
  list.push({ name: "p", params: lips, source: voiceless }, { name: "pʰ", params: lips, source: voiceless },
    { name: "b", params: lips, source: voiced });
  return list;
}

async function buildFromIpa() {
  const text = $("vt-ipa").value;
  try {
    const result = await call("sequence/ipa", { text, presets: ipaCatalogue(), stop_timing: true });
    editSequence(panelContext, () => { vocal.frames = result.frames; vocal.selected = -1; });
    vocal.missing = result.missing || [];
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  rerender();
}

// A keyframe of the configuration on screen after the chosen card (at the
// end when none is chosen); a silent one keeps the configuration but sounds
// nothing for its (short) duration.
function addFrame(silent = false) {
  editSequence(panelContext, () => {
    const at = vocal.selected >= 0 ? vocal.selected + 1 : vocal.frames.length;
    const frame = silent
      ? frameFromState(vocal, { name: t("vocal.silenceName"), silent: true })
      : frameFromState(vocal, { name: `#${vocal.frames.length + 1}` });
    vocal.frames = [...vocal.frames.slice(0, at), frame, ...vocal.frames.slice(at)];
    vocal.selected = at;
  });
}

// The sequence with its drawn curves and the perturbation, as preparing
// and saving send it.
function sequenceBody(v = vocal) {
  return { frames: v.frames, pitch_curve: v.pitchCurve, pressure_curve: v.pressureCurve, perturbation: v.perturbation,
    ...controlsBody(v.globalControls, v.features) };
}

async function prepare() {
  vocal.busy = "prepare";
  rerender();
  let failure = null;
  try {
    vocal.animation = await call("animation/prepare", { ...sequenceBody(), audition_auto_gain: true, keep_vowel: vocal.keepVowel });
    vocal.frames = vocal.animation.frames;
    vocal.shown = await call("animation/picture", { id: vocal.animation.id, index: 0 });
    vocal.shown.index = 0;
  } catch (e) {
    failure = e;
  }
  vocal.busy = "";
  // Drawing the studio clears the banner, so a refusal is shown after it.
  rerender();
  drawAll();
  if (failure) showError(failure, { op: "vocal" });
}

// Prepares the sequence (the runtime answers an unchanged one from its
// cache) and plays it, saying in #frameStatus what happened.
async function playFrames() {
  if (!vocal.frames.length || vocal.busy || vocal.playing) return;
  vocal.frameStatusValues = {};
  vocal.frameStatus = "preparing";
  await prepare();
  if (!vocal.animation) {
    vocal.frameStatus = "failed";
    rerender();
    return;
  }
  vocal.reused = Boolean(vocal.animation.cached);
  vocal.frameStatus = vocal.reused ? "playingReused" : "playing";
  await play();
  if (!vocal.playing && vocal.frameStatus.startsWith("playing")) vocal.frameStatus = "failed";
  rerender();
}

async function play() {
  if (!vocal.animation) return;
  try {
    pullPlayback(await call("animation/play", { id: vocal.animation.id }));
    vocal.playing = true;
    monitorTimer = monitorTimer || setInterval(pollMonitor, 500);
    follow();
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  rerender();
}

// Follows the audio clock: the picture shown is the one the sound has reached.
function follow() {
  clearTimeout(follower);
  const tick = async () => {
    try {
      const frame = await call("animation/frame", { id: vocal.animation.id });
      vocal.shown = { index: frame.index, state: frame.state };
      drawSnapshot();
      drawPhase();
      const label = $("vt-frame-index");
      if (label) {
        label.textContent = t("vocal.frame", { index: frame.index + 1, count: vocal.animation.count });
        label.dataset.index = String(frame.index);
        label.dataset.time = String(frame.time);
      }
      if (frame.active) {
        follower = setTimeout(tick, FRAME_MS);
        return;
      }
    } catch (e) {
      showError(e, { op: "vocal" });
    }
    vocal.playing = false;
    if (vocal.frameStatus === "playing") vocal.frameStatus = "done";
    if (vocal.frameStatus === "playingReused") vocal.frameStatus = "doneReused";
    if (!vocal.live) { clearInterval(monitorTimer); monitorTimer = null; }
    rerender();
  };
  follower = setTimeout(tick, 0);
}

async function stop() {
  clearTimeout(follower);
  if (puller) { puller.stop(); puller = null; }
  try {
    await call("animation/stop");
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  vocal.playing = false;
  if (vocal.frameStatus.startsWith("playing") || vocal.frameStatus === "preparing") vocal.frameStatus = "stopped";
  rerender();
}

async function step() {
  if (!vocal.animation) return;
  const next = Math.min(vocal.animation.count - 1, (vocal.shown ? vocal.shown.index : -1) + 1);
  try {
    const picture = await call("animation/picture", { id: vocal.animation.id, index: next });
    vocal.shown = { index: next, state: picture.state };
    drawAll();
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  rerender();
}

async function chooseSpeaker(id) {
  try {
    // The sequence edited so far goes to the present speaker's profile.
    await keeper.flush();
    await call("speaker/select", { speaker: id });
    keeper.reset();
    vocal.meta = null;
    vocal.animation = null;
    vocal.shown = null;
    vocal.frames = [];
    vocal.pitchCurve = [];
    vocal.pressureCurve = [];
    vocal.perturbation = null; // the worker drops it with the speaker
    vocal.library = null; // each speaker has its own library
    vocal.libraryError = false;
    vocal.selected = -1;
    vocal.editing = -1;
    vocal.globalControls = {};
    vocal.features = [];
    history.clear();
    await ensureMeta();
  } catch (e) {
    showError(e, { op: "vocal" });
  }
}

// Documents go through the window's save and open dialogs; the worker
// builds and checks their content.
async function exportDocument() {
  try {
    const answer = await call("document/save", sequenceBody());
    if (answer.saved) {
      setFrameStatus("exported", { name: answer.name });
      showBanner(t("vocal.saved", { name: answer.name }), "info");
    }
  } catch (e) {
    showError(e, { op: "vocal" });
  }
}

// A status line kept across redraws of the studio: its key and values in
// `vocal[id]` and `vocal[id + "Values"]`, shown (without drawing the studio
// again) in the element `id` in the catalogue's words under `prefix`.
function setStatusLine(id, prefix, key, values) {
  vocal[id] = key;
  vocal[`${id}Values`] = values;
  const line = $(id);
  if (line) {
    line.dataset.state = key;
    line.textContent = t(`${prefix}.${key}`, values);
  }
}

// The sequence's status line.
function setFrameStatus(key, values = {}) {
  setStatusLine("frameStatus", "vocal.status", key, values);
}

// ---------------------------------------------------------------- video export
// The prepared animation as a video: the drawn tract at 30 pictures per
// second encoded as VP8 and its sound as mono Opus with the browser's
// WebCodecs encoders, the packets handed to the window's export session in
// batches (video/chunks), then saved as MP4 or WebM (video/finish).
const VIDEO_FPS = 30;
const VIDEO_SIZE = 480;
const VIDEO_RATE = 48000;
const OPUS_BLOCK = 960; // 20 ms
const BATCH_PACKETS = 100;
const BATCH_TEXT = 4000000;
const FINISH_TIMEOUT_MS = 240000;

function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// The Opus identification header of a mono 48 kHz stream with `preSkip` samples of delay.
function opusHead(preSkip) {
  const head = new Uint8Array(19);
  head.set([..."OpusHead"].map((c) => c.charCodeAt(0)));
  const view = new DataView(head.buffer);
  view.setUint8(8, 1);
  view.setUint8(9, 1);
  view.setUint16(10, preSkip, true);
  view.setUint32(12, VIDEO_RATE, true);
  return head;
}

function packetOf(track, chunk) {
  const bytes = new Uint8Array(chunk.byteLength);
  chunk.copyTo(bytes);
  return { track, timestamp: Math.round(chunk.timestamp), duration: Math.round(chunk.duration || 0),
    key: chunk.type === "key", data: toBase64(bytes) };
}

function setVideoProgress(fraction, text) {
  const bar = $("vt-video-progress");
  if (bar) { bar.hidden = fraction === null; bar.value = fraction ?? 0; }
  const label = $("vt-video-status");
  if (label) label.textContent = text || "";
}

// What a video shows: the view on screen (the midsagittal outline or the
// 3-D view at its present angles), or six views of the same picture side by
// side: the outline, the meshes from four directions and the area function.
const SIX_TILE = 320;
const SIX_ANGLES = [["left", 0.6, 0.35], ["right", -0.6, 0.35], ["side", Math.PI / 2, 0], ["above", 0, 1.3]];

function videoLayout(views, view) {
  if (views === "six") {
    return { width: 3 * SIX_TILE, height: 2 * SIX_TILE, captions: true,
      tiles: ["sagittal", ...SIX_ANGLES.map(([name, yaw, tilt]) => ["three", yaw, tilt, name]), "area"] };
  }
  return { width: VIDEO_SIZE, height: VIDEO_SIZE, tiles: [view === "three" ? ["three", vocal.turn.yaw, vocal.turn.tilt] : "sagittal"] };
}

function tileCaption(kind) {
  if (kind === "sagittal") return t("vocal.viewSagittal");
  if (kind === "area") return t("vocal.area");
  return t(`vocal.videoTile.${kind[3]}`);
}

function paintVideoFrame(canvas, layout, state) {
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const columns = layout.tiles.length === 1 ? 1 : 3;
  const size = layout.tiles.length === 1 ? VIDEO_SIZE : SIX_TILE;
  const tile = document.createElement("canvas");
  tile.width = size;
  tile.height = size;
  layout.tiles.forEach((kind, i) => {
    const x = (i % columns) * size, y = Math.floor(i / columns) * size;
    const g = tile.getContext("2d");
    g.clearRect(0, 0, size, size);
    if (kind === "sagittal") drawTract(tile, state);
    else if (kind === "area") {
      const positions = [];
      (state.tube_lengths || []).reduce((at, l) => { positions.push(at + l / 2); return at + l; }, 0);
      drawCurve(tile, positions, state.tube_areas || []);
    } else drawMeshes(g, state, kind[1], kind[2], [0, 0, size, size]);
    ctx.drawImage(tile, x, y);
    if (layout.captions) {
      ctx.fillStyle = "#555";
      ctx.font = "14px sans-serif";
      ctx.fillText(tileCaption(kind), x + 8, y + size - 8);
    }
  });
}

async function encodeVideo(animation, duration, send, cancelled, layout) {
  const frames = Math.ceil(Math.round(duration * VIDEO_RATE) * VIDEO_FPS / VIDEO_RATE);
  const canvas = document.createElement("canvas");
  canvas.width = layout.width;
  canvas.height = layout.height;
  let failure = null;
  const pending = [];
  const video = new VideoEncoder({ output: (chunk) => pending.push(packetOf(1, chunk)), error: (e) => { failure = e; } });
  video.configure({ codec: "vp8", width: layout.width, height: layout.height, bitrate: 2000000, framerate: VIDEO_FPS });
  let head = null;
  const audio = new AudioEncoder({
    output: (chunk, meta) => {
      const description = meta && meta.decoderConfig && meta.decoderConfig.description;
      if (description && !head) head = new Uint8Array(description.buffer || description).slice();
      pending.push(packetOf(2, chunk));
    },
    error: (e) => { failure = e; },
  });
  audio.configure({ codec: "opus", sampleRate: VIDEO_RATE, numberOfChannels: 1, bitrate: 96000 });
  const flushPending = async (all) => {
    while (pending.length >= BATCH_PACKETS || (all && pending.length)) {
      const batch = [];
      let size = 0;
      while (pending.length && batch.length < BATCH_PACKETS && size + pending[0].data.length < BATCH_TEXT) {
        size += pending[0].data.length;
        batch.push(pending.shift());
      }
      if (!batch.length) batch.push(pending.shift());
      await send(batch, head);
    }
  };
  for (let i = 0; i < frames; i++) {
    if (cancelled()) return;
    if (failure) throw failure;
    const time = i / VIDEO_FPS;
    const index = Math.min(animation.count - 1, Math.floor((time / animation.duration) * animation.count));
    const picture = await call("animation/picture", { id: animation.id, index });
    paintVideoFrame(canvas, layout, picture.state);
    const frame = new VideoFrame(canvas, { timestamp: Math.round((i * 1e6) / VIDEO_FPS), duration: Math.round(1e6 / VIDEO_FPS) });
    video.encode(frame, { keyFrame: i % (2 * VIDEO_FPS) === 0 });
    frame.close();
    setVideoProgress((0.8 * (i + 1)) / frames, t("vocal.videoEncoding"));
    await flushPending(false);
  }
  await video.flush();
  const sound = await call("animation/audio", { id: animation.id });
  const pcm = new Float32Array(fromBase64(sound.base64).buffer);
  // The encoder's delay is covered with silence so the sound reaches the end.
  const total = Math.round(duration * VIDEO_RATE) + 2 * OPUS_BLOCK;
  for (let start = 0; start < total; start += OPUS_BLOCK) {
    if (cancelled()) return;
    const block = new Float32Array(OPUS_BLOCK);
    block.set(pcm.subarray(Math.min(start, pcm.length), Math.min(start + OPUS_BLOCK, pcm.length)));
    const data = new AudioData({ format: "f32-planar", sampleRate: VIDEO_RATE, numberOfFrames: OPUS_BLOCK,
      numberOfChannels: 1, timestamp: Math.round((start * 1e6) / VIDEO_RATE), data: block });
    audio.encode(data);
    data.close();
  }
  await audio.flush();
  if (failure) throw failure;
  if (!head) head = opusHead(312);
  await flushPending(true);
  video.close();
  audio.close();
}

// The prepared animation as a video of `views` ("current": the view on
// screen; "six": six views side by side). A sequence changed since it was
// prepared is prepared first. #videoStatus (in the export dialog) says how
// the export ended: saved, cancelled or failed.
async function exportVideo(format, views = "current") {
  if (vocal.busy) return;
  if (typeof VideoEncoder !== "function" || typeof AudioEncoder !== "function") {
    setVideoStatus("failed", { reason: t("vocal.videoUnsupported") });
    showBanner(t("vocal.videoUnsupported"), "error");
    return;
  }
  vocal.videoCancelled = false;
  setVideoStatus("preparing");
  if (!vocal.animation && vocal.frames.length) await prepare();
  const animation = vocal.animation;
  if (!animation) {
    setVideoStatus(vocal.videoCancelled ? "cancelled" : "failed", { reason: t("vocal.status.failed") });
    return;
  }
  if (vocal.videoCancelled) {
    setVideoStatus("cancelled");
    return;
  }
  const layout = videoLayout(views, vocal.view);
  const duration = Math.min(60, Math.max(0.05, animation.duration));
  let session = null;
  let saved = null;
  let failure = null;
  vocal.busy = "video";
  rerender();
  try {
    const begun = await call("video/begin", { width: layout.width, height: layout.height, fps: VIDEO_FPS, duration, format });
    if (begun.cancelled) vocal.videoCancelled = true;
    else {
      session = begun.id;
      vocal.videoSession = session;
      setVideoStatus("running");
      let headSent = false;
      await encodeVideo(animation, duration, async (packets, head) => {
        const body = { id: session, packets };
        if (head && !headSent) { body.opus = toBase64(head); headSent = true; }
        await call("video/chunks", body);
      }, () => vocal.videoCancelled, layout);
      if (!vocal.videoCancelled) {
        setVideoProgress(0.9, t("vocal.videoSaving"));
        saved = hosted()
          ? downloadVideo(await call("video/finish", { id: session }))
          : await state.client.vocal("video/finish", { id: session }, { timeoutMs: FINISH_TIMEOUT_MS });
      }
    }
  } catch (e) {
    if (!vocal.videoCancelled) failure = e;
  }
  // An export that did not finish is closed, so that the next one may
  // begin: a cancel pressed before the export had its id, or a failure
  // that left it open (already closed: the refusal is ignored).
  if (session && !saved) {
    try {
      await call("video/cancel", { id: session });
    } catch {
      // it has ended
    }
  }
  vocal.busy = "";
  vocal.videoSession = null;
  setVideoProgress(null, "");
  if (saved) setVideoStatus("saved", { name: saved.name });
  else if (failure) setVideoStatus("failed", { reason: describeFailure(failure, catalogue, state.locale, { op: "vocal" }) });
  else setVideoStatus("cancelled");
  // The studio is drawn again first: drawing it clears the banner.
  rerender();
  if (saved) {
    vocal.videoSaved = saved;
    showBanner(t(hosted() ? "vocal.videoDownloaded" : "vocal.saved", { name: saved.name }), "info");
  } else if (failure) {
    showError(failure, { op: "vocal" });
  }
}

// The export dialog's status line, kept across redraws of the studio.
function setVideoStatus(key, values = {}) {
  setStatusLine("videoStatus", "vocal.videoStatus", key, values);
}

// The video export dialog: which views, which container, start; closing it
// while an export runs cancels the export (an existing file at the chosen
// place is then left as it was).
let videoDialogOpen = false;

function openVideoDialog() {
  videoDialogOpen = true;
  const dialog = $("videoDialog");
  if (dialog && !dialog.open) dialog.showModal();
}

function closeVideoDialog() {
  videoDialogOpen = false;
  if (vocal.busy === "video" || (vocal.busy === "prepare" && vocal.videoStatus === "preparing")) void cancelVideo();
  const dialog = $("videoDialog");
  if (dialog && dialog.open) dialog.close();
}

function videoDialog() {
  const views = h("select", { id: "videoViews", onchange: (ev) => { vocal.videoViews = ev.target.value; } },
    h("option", { value: "current" }, t("vocal.videoViewsCurrent")), h("option", { value: "six" }, t("vocal.videoViewsSix")));
  views.value = vocal.videoViews || "current";
  const format = h("select", { id: "videoFormat", onchange: (ev) => { vocal.videoFormat = ev.target.value; } },
    h("option", { value: "mp4" }, "MP4"), h("option", { value: "webm" }, "WebM"));
  format.value = vocal.videoFormat || "mp4";
  const running = vocal.busy === "video" || (vocal.busy === "prepare" && vocal.videoStatus === "preparing");
  const dialog = h("dialog", { id: "videoDialog", class: "vt-video-dialog", oncancel: (ev) => { ev.preventDefault(); closeVideoDialog(); } },
    h("h3", {}, t("vocal.videoTitle")),
    h("label", { class: "vt-row" }, t("vocal.videoViews"), " ", views),
    h("label", { class: "vt-row" }, t("vocal.videoFormat"), " ", format),
    h("p", { id: "videoStatus", role: "status", "data-state": vocal.videoStatus || "" },
      vocal.videoStatus ? t(`vocal.videoStatus.${vocal.videoStatus}`, vocal.videoStatusValues || {}) : ""),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "videoStart", disabled: running || !vocal.frames.length,
        onclick: () => { void exportVideo(format.value, views.value); } }, t("vocal.videoStart")),
      h("button", { type: "button", id: "videoClose", onclick: closeVideoDialog }, t(running ? "vocal.videoCancel" : "vocal.close"))));
  if (videoDialogOpen) setTimeout(() => { if (videoDialogOpen && dialog.isConnected && !dialog.open) dialog.showModal(); }, 0);
  return dialog;
}

// The hosted session answers a finished video with its bytes as Base64:
// they become a download under the answer's name ("声道动作.mp4" or
// ".webm"). The answer is kept without them.
function downloadVideo(answer) {
  const { base64, ...saved } = answer;
  if (typeof base64 !== "string") return saved;
  const type = /\.webm$/i.test(saved.name || "") ? "video/webm" : "video/mp4";
  const url = URL.createObjectURL(new Blob([fromBase64(base64)], { type }));
  const link = h("a", { href: url, download: saved.name || `声道动作.${type === "video/webm" ? "webm" : "mp4"}`, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the bytes by the time the next task runs.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  return saved;
}

async function cancelVideo() {
  vocal.videoCancelled = true;
  const id = vocal.videoSession;
  try {
    if (id) await call("video/cancel", { id });
  } catch (e) {
    // The export already ended.
  }
}

async function openDocument() {
  try {
    const answer = await call("document/open");
    if (answer.cancelled) return;
    const doc = answer.document;
    // A document's perturbation becomes the session's, as preparing it would make it.
    let perturbation = vocal.perturbation;
    if ("perturbation" in doc && JSON.stringify(doc.perturbation ?? null) !== JSON.stringify(vocal.perturbation)) {
      try {
        perturbation = (await call("source/perturbation", { perturbation: doc.perturbation ?? null })).perturbation;
      } catch (e) {
        showError(e, { op: "vocal" });
      }
    }
    const opened = { frames: doc.frames, pitchCurve: doc.pitch_curve || [], pressureCurve: doc.pressure_curve || [],
      globalControls: doc.global_controls || {}, features: doc.features || [], perturbation };
    // The opened sequence is kept in the profile before its cards are shown:
    // what the studio shows is what the profile holds.
    keeper.note(sequenceBody(opened));
    await keeper.flush();
    editSequence(panelContext, () => {
      Object.assign(vocal, opened);
      vocal.selected = -1;
    });
    vocal.shown = null;
    setFrameStatus("imported", { count: doc.frames.length });
    if (answer.document.geometry_notice) showBanner(t("vocal.notice", { text: answer.document.geometry_notice }), "info");
  } catch (e) {
    // The sequence on screen stays as it was.
    setFrameStatus("importFailed", { reason: describeFailure(e, catalogue, state.locale, { op: "vocal" }) });
    showError(e, { op: "vocal" });
  }
}

// The output device and volume; the worker keeps them in its settings
// file. The device list is asked for anew when the list is opened, so a
// device plugged in since shows up.
async function refreshDevices() {
  try {
    const m = await call("meta");
    if (!vocal.meta) return;
    vocal.meta.output_devices = m.output_devices;
    vocal.meta.audio_settings = m.audio_settings;
    // The open list takes the new entries in place.
    const select = $("vt-device");
    if (!select) return;
    const fresh = audioGroup(vocal.meta).querySelector("#vt-device");
    select.replaceChildren(...fresh.children);
    select.value = fresh.value;
    select.dataset.count = fresh.dataset.count;
  } catch (e) {
    showError(e, { op: "vocal" });
  }
}

async function configureAudio(body) {
  try {
    const answer = await call("audio/settings", body);
    vocal.meta.audio_settings = { device: answer.device, volume: answer.volume, gain_db: answer.gain_db };
    rerender();
  } catch (e) {
    // The refused choice is not kept on screen; the banner says why.
    const settings = vocal.meta.audio_settings || {};
    if ($("vt-device")) $("vt-device").value = settings.device || "";
    if ($("vt-volume")) $("vt-volume").value = String(settings.volume ?? 0.8);
    showError(e, { op: "vocal" });
  }
}

function audioGroup(meta) {
  if (hosted()) {
    const volume = h("input", { type: "range", id: "vt-volume", class: "vt-volume", min: "0", max: "1", step: "0.05",
      value: String((meta.audio_settings || {}).volume ?? 0.8), onchange: (ev) => configureAudio({ volume: Number(ev.target.value) }) });
    return h("div", { class: "vt-group", id: "vt-audio" }, h("h3", {}, t("vocal.audio")),
      h("label", { class: "vt-slider" }, h("span", {}, t("vocal.volume")), volume),
      h("button", { type: "button", id: "vt-test-tone",
        onclick: () => call("audio/test").then(pullPlayback, (e) => showError(e, { op: "vocal" })) }, t("vocal.testTone")));
  }
  const settings = meta.audio_settings || { device: "", volume: 0.8 };
  const listed = meta.output_devices || [];
  const options = listed.map((d) => h("option", { value: d.id }, d.name));
  // A remembered device that is not present now stays visible as chosen.
  if (settings.device && !listed.some((d) => d.id === settings.device))
    options.unshift(h("option", { value: settings.device, disabled: true }, `${settings.device.split("|").pop()} ✕`));
  if (!options.length) options.push(h("option", { value: "", disabled: true }, t("vocal.noDevice")));
  const device = h("select", { id: "vt-device", "data-count": String(listed.length),
    onfocus: () => { void refreshDevices(); },
    onchange: (ev) => configureAudio({ device: ev.target.value }) }, ...options);
  device.value = settings.device || "";
  const volume = h("input", { type: "range", id: "vt-volume", class: "vt-volume", min: "0", max: "1", step: "0.05",
    value: String(settings.volume ?? 0.8), onchange: (ev) => configureAudio({ volume: Number(ev.target.value) }) });
  return h("div", { class: "vt-group", id: "vt-audio" }, h("h3", {}, t("vocal.audio")),
    h("label", { class: "vt-slider" }, h("span", {}, t("vocal.device")), device),
    h("label", { class: "vt-slider" }, h("span", {}, t("vocal.volume")), volume),
    h("button", { type: "button", id: "vt-test-tone", disabled: !listed.length,
      onclick: () => call("audio/test").then(pullPlayback, (e) => showError(e, { op: "vocal" })) }, t("vocal.testTone")));
}

// ---------------------------------------------------------------- view

// Dragging the 3-D view turns it.
function turnHandlers() {
  let from = null;
  return {
    onpointerdown: (ev) => { from = [ev.clientX, ev.clientY]; },
    onpointermove: (ev) => {
      if (!from || !ev.buttons) { from = null; return; }
      vocal.turn.yaw += (ev.clientX - from[0]) * 0.01;
      vocal.turn.tilt = Math.max(-1.4, Math.min(1.4, vocal.turn.tilt + (ev.clientY - from[1]) * 0.01));
      from = [ev.clientX, ev.clientY];
      drawThree(ev.currentTarget, vocal.shown ? vocal.shown.state : vocal.snapshot);
    },
    onpointerup: () => { from = null; },
  };
}

// Brings a section of the inspector into view and marks its tab.
function openSection(name) {
  vocal.tab = name;
  const inspector = document.querySelector("#view-vocal .inspector");
  if (inspector) inspector.dataset.tab = name;
  for (const tab of document.querySelectorAll("#view-vocal .vt-tabs [role=tab]")) {
    tab.setAttribute("aria-selected", String(tab.id === `tab-${name}`));
  }
  // Only the controls' column scrolls, to put the section under the tabs.
  const section = $(`section-${name}`);
  const tabs = inspector && inspector.querySelector(".vt-tabs");
  if (section && inspector) {
    inspector.scrollTop += section.getBoundingClientRect().top - inspector.getBoundingClientRect().top - (tabs ? tabs.offsetHeight : 0);
  }
}

// The scroll positions a redraw of the studio keeps: the controls' column
// and the keyframe list.
const KEPT_SCROLL = ["#view-vocal .inspector", "#keyframeList"];

// A slider of the pose: each drag is one step of the pose's undo history.
function slider(label, { min, max, step = 0.01, value, name, id, onInput }) {
  const input = h("input", { type: "range", min: String(min), max: String(max), step: String(step), value: String(value),
    class: "vt-param", "data-name": name, ...(id ? { id } : {}),
    oninput: (ev) => changePose(name, () => onInput(Number(ev.target.value))) });
  return h("label", { class: "vt-slider" }, h("span", {}, label), input);
}

export function renderVocal() {
  const root = $("view-vocal");
  if (!root) return;
  if (!vocal.meta) {
    root.replaceChildren(h("p", { class: "muted", id: "vt-starting" }, t("vocal.starting")));
    void ensureMeta();
    return;
  }
  const meta = vocal.meta;
  const sliders = meta.parameters.map((p, i) => slider(`${p.name} · ${engineText(`vocal.tract.${p.name}`, p.label, state.locale)}`, {
    // The velic port's opening has a name of its own: the nasal port.
    min: p.min, max: p.max, value: vocal.params[i], name: p.name, id: p.name === "VO" ? "portRange" : `p-${p.name}`,
    onInput: (v) => { vocal.params[i] = v; vocal.shown = null; void sendPose(); },
  }));
  const speaker = h("select", { id: "vt-speaker", onchange: (ev) => chooseSpeaker(ev.target.value) },
    ...meta.speaker_options.map((o) => h("option", { value: o.id }, `${o.id} · ${engineText(`vocal.speakerModel.${o.id}`, o.label, state.locale)}`)));
  speaker.value = meta.speaker;
  const presets = h("select", { id: "vt-preset", onchange: (ev) => {
    changePose(null, () => { vocal.params = [...meta.presets[ev.target.value]]; });
    rerender();
    void sendPose();
  } }, h("option", { value: "" }, "—"), ...Object.keys(meta.presets).map((n) => h("option", { value: n }, VOWEL_SYMBOLS[n] || n)));
  // The source's mode: each mode's preset settings, the pressure kept.
  const mode = h("select", { id: "sourceMode", onchange: (ev) => {
    const chosen = ev.target.value;
    changePose(null, () => {
      vocal.pose.source = { ...meta.source_presets[chosen], mode: chosen, pressure_pa: panelContext.pressure() };
    });
    rerender();
    void sendPose();
  } }, ...["voiced", "voiceless", "whisper"].filter((m) => meta.source_presets[m])
    .map((m) => h("option", { value: m }, t(`vocal.mode.${m}`))));
  mode.value = (vocal.pose.source && vocal.pose.source.mode) || "voiced";
  const source = h("div", { class: "vt-group", id: "section-sound" }, h("h3", {}, t("vocal.source")),
    h("label", { class: "vt-slider" }, h("span", {}, t("vocal.sourceMode")), mode),
    slider(t("vocal.f0"), { min: 60, max: 350, step: 1, value: vocal.f0, name: "f0", id: "f0Range",
      onInput: (v) => { vocal.f0 = v; void sendPose(); } }),
    ...sourceExtras(panelContext, slider),
    meta.continuous_audio === false
      ? h("div", { class: "vt-web-limit" },
        h("button", { type: "button", id: "vt-preview", disabled: Boolean(puller), onclick: testPhonation }, t("vocal.testPhonation")),
        h("p", { class: "muted", id: "vt-live-limit" }, webLimit("continuousUnavailable")))
      : h("div", { class: "vt-row" },
        h("button", { type: "button", id: "liveButton", class: vocal.live ? "active" : "", "aria-pressed": String(vocal.live),
          onclick: () => setLive(!vocal.live) }, t("vocal.live")),
        // A phonation of a set length is the desktop worker's (its output
        // counts the samples it wrote).
        desktopVocal() ? h("button", { type: "button", id: "oneSecondButton", disabled: vocal.live, onclick: () => liveFor(1) },
          t("vocal.liveOneSecond")) : null));
  const total = vocal.frames.reduce((s, f) => s + (f.duration ?? 0.2), 0);
  // The server's studio prepares at most max_animation_duration seconds.
  const limit = meta.continuous_audio === false ? meta.max_animation_duration : null;
  const tooLong = limit !== null && limit !== undefined && Math.round(total * 1e9) / 1e9 > limit;
  const sequence = h("div", { class: "vt-group", id: "section-motion" }, h("h3", {}, t("vocal.sequence")),
    h("div", { class: "vt-row" },
      h("input", { id: "vt-ipa", type: "text", placeholder: t("vocal.ipa"), value: $("vt-ipa") ? $("vt-ipa").value : "" }),
      h("button", { type: "button", id: "vt-build", onclick: buildFromIpa }, t("vocal.build")),
      h("button", { type: "button", id: "captureFrame", onclick: () => addFrame() }, t("vocal.addFrame")),
      h("button", { type: "button", id: "captureSilence", onclick: () => addFrame(true) }, t("vocal.addSilence"))),
    vocal.missing.length ? h("p", { class: "muted", id: "vt-missing" }, t("vocal.missing", { symbols: vocal.missing.join(" ") })) : null,
    h("p", { id: "vt-frame-count", "data-count": String(vocal.frames.length) },
      t("vocal.frames", { count: vocal.frames.length, seconds: total.toFixed(2) })),
    tooLong ? h("p", { class: "muted", id: "vt-sequence-limit" }, webLimit("sequenceLimit")) : null,
    ...frameEditor(panelContext),
    stopEditor(panelContext),
    curvePanel(panelContext),
    controlsPanel(panelContext),
    featuresPanel(panelContext),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "vt-prepare", disabled: !vocal.frames.length || vocal.busy === "prepare" || tooLong, onclick: prepare }, t("vocal.prepare")),
      h("button", { type: "button", id: "vt-play", disabled: !vocal.animation || vocal.playing, onclick: play }, t("vocal.play")),
      h("button", { type: "button", id: "vt-step", disabled: !vocal.animation || vocal.playing, onclick: step }, t("vocal.step")),
      h("button", { type: "button", id: "vt-stop", onclick: stop }, t("vocal.stop")),
      h("button", { type: "button", id: "playFrames", disabled: !vocal.frames.length || Boolean(vocal.busy) || vocal.playing || tooLong,
        "data-cache": vocal.frameStatus ? (vocal.reused ? "hit" : "miss") : "", onclick: playFrames }, t("vocal.playFrames")),
      hosted() ? null : h("button", { type: "button", id: "exportFrames", disabled: !vocal.frames.length, onclick: exportDocument }, t("vocal.saveDocument")),
      hosted() ? null : h("button", { type: "button", id: "importFrames", onclick: openDocument }, t("vocal.openDocument"))),
    // Video export goes through the desktop window's files object, or to
    // the hosted session, whose finished file the browser downloads.
    desktopVocal() || hosted() ? h("div", { class: "vt-row" },
      h("button", { type: "button", id: "exportVideo", disabled: !vocal.frames.length, onclick: openVideoDialog }, t("vocal.videoExport")),
      h("button", { type: "button", id: "vt-video", disabled: !vocal.animation || !!vocal.busy, onclick: () => exportVideo("mp4") }, t(hosted() ? "vocal.downloadVideo" : "vocal.saveVideo")),
      h("button", { type: "button", id: "vt-video-webm", disabled: !vocal.animation || !!vocal.busy, onclick: () => exportVideo("webm") }, t(hosted() ? "vocal.downloadVideoWebm" : "vocal.saveVideoWebm")),
      h("button", { type: "button", id: "vt-video-cancel", hidden: vocal.busy !== "video", onclick: cancelVideo }, t("vocal.videoCancel")),
      h("progress", { id: "vt-video-progress", max: "1", value: "0", hidden: vocal.busy !== "video" }),
      h("span", { id: "vt-video-status", class: "muted" })) : null,
    h("p", { id: "vt-frame-index", "data-index": vocal.shown ? String(vocal.shown.index) : "" },
      vocal.animation && vocal.shown ? t("vocal.frame", { index: vocal.shown.index + 1, count: vocal.animation.count }) : ""),
    h("p", { id: "frameStatus", class: "muted", "data-state": vocal.frameStatus },
      vocal.frameStatus ? t(`vocal.status.${vocal.frameStatus}`, vocal.frameStatusValues) : ""),
    h("p", { id: "vt-phase", class: "muted" }));
  const layout = h("select", { id: "columnLayout", onchange: (ev) => { vocal.columns = ev.target.value; rerender(); } },
    h("option", { value: "two" }, t("vocal.columnsTwo")), h("option", { value: "three" }, t("vocal.columnsThree")));
  layout.value = vocal.columns;
  const poseTools = h("div", { class: "vt-row vt-pose-tools" },
    h("button", { type: "button", id: "undoButton", disabled: !poseHistory.canUndo, onclick: () => restorePose(poseHistory.undo(poseNow())) },
      t("vocal.poseUndo")),
    h("button", { type: "button", id: "redoButton", disabled: !poseHistory.canRedo, onclick: () => restorePose(poseHistory.redo(poseNow())) },
      t("vocal.poseRedo")),
    h("button", { type: "button", id: "resetPose", onclick: resetPose }, t("vocal.poseReset")));
  // The page's root carries the layout, so the page's own styles may follow it.
  document.documentElement.dataset.columns = vocal.columns;
  const scrolled = KEPT_SCROLL.map((selector) => (document.querySelector(selector) || {}).scrollTop || 0);
  root.replaceChildren(h("div", { class: `vt-studio vt-columns-${vocal.columns}`, "data-columns": vocal.columns },
    h("div", { class: "vt-left studio" },
      h("div", { class: "vt-row" }, h("label", {}, t("vocal.speaker"), " ", speaker), h("label", {}, t("vocal.preset"), " ", presets),
        h("label", {}, t("vocal.columns"), " ", layout)),
      h("div", { class: "vt-row vt-views" },
        h("button", { type: "button", id: "sagittalButton", "aria-pressed": String(vocal.view === "sagittal"),
          onclick: () => { vocal.view = "sagittal"; rerender(); } }, t("vocal.viewSagittal")),
        h("button", { type: "button", id: "threeButton", "aria-pressed": String(vocal.view === "three"),
          onclick: () => { vocal.view = "three"; rerender(); } }, t("vocal.viewThree")),
        h("span", { class: "vt-tract-modes" }, ...["organs", "airway"].map((m) => h("button", { type: "button", "data-mode": m,
          "aria-pressed": String(vocal.drawMode === m), onclick: () => { vocal.drawMode = m; rerender(); } },
        t(m === "organs" ? "vocal.modeOrgans" : "vocal.modeAirway"))))),
      h("figure", { class: "vt-tract-figure", "data-role": "nasal-reference", "data-registration": "" },
        h("canvas", { id: "vt-tract", width: "420", height: "420", hidden: vocal.view === "three" }),
        h("canvas", { id: "viewport", width: "420", height: "420", hidden: vocal.view !== "three", "data-render-count": "0",
          ...turnHandlers() })),
      h("div", { class: "vt-row vt-slice-row" },
        h("label", { class: "vt-slider" }, h("span", {}, t("vocal.slice")),
          h("input", { type: "range", id: "sliceRange", min: "0", max: String(Math.max(0, (vocal.snapshot?.section_count ?? 1) - 1)),
            step: "1", value: String(vocal.section ?? vocal.snapshot?.section ?? 0),
            oninput: (ev) => { vocal.section = Number(ev.target.value); void sendPose(); } })),
        h("canvas", { id: "vt-slice", width: "200", height: "90" })),
      h("p", { id: "vt-formants", class: "vt-formants" })),
    h("div", { class: "vt-analysis analysis" },
      h("h3", {}, t("vocal.area")), h("canvas", { id: "vt-area", width: "420", height: "110" }),
      h("h3", {}, t("vocal.transfer")), h("canvas", { id: "vt-transfer", width: "420", height: "130" }),
      h("div", { class: "vt-row vt-analysis-head" }, h("h3", {}, t("vocal.monitor")),
        h("button", { type: "button", "data-analysis": "monitor", title: t("vocal.monitorRead"), onclick: () => { void pollMonitor(); } },
          t("vocal.monitorRead")),
        h("button", { type: "button", id: "monitorExpand", onclick: openMonitor }, t("vocal.pitchExpand"))),
      h("canvas", { id: "vt-monitor", width: "420", height: "140" })),
    h("div", { class: "vt-right inspector", "data-tab": vocal.tab },
      h("div", { class: "vt-tabs", role: "tablist" }, ...[["tab-organs", "organs"], ["tab-motion", "motion"], ["tab-sound", "sound"]]
        .map(([id, name]) => h("button", { type: "button", role: "tab", id, "aria-controls": `section-${name}`,
          "aria-selected": String(vocal.tab === name), onclick: () => openSection(name) }, t(`vocal.tab.${name}`)))),
      h("div", { class: "vt-group", id: "section-organs" }, h("h3", {}, t("vocal.shape")), poseTools,
        h("label", { class: "vt-check" }, h("input", { type: "checkbox", id: "keepVowel", checked: vocal.keepVowel !== false,
          onchange: (ev) => keepVowel(ev.target.checked) }), t("vocal.keepVowel")),
        h("p", { id: "vt-nasal-note", class: "muted", hidden: true }),
        h("div", { class: "vt-sliders", id: "parameterGroups" }, ...sliders)),
      source, audioGroup(meta), sequence),
    libraryPanel(panelContext)), pitchDialog(panelContext), presetDialog(panelContext), videoDialog(), monitorDialog());
  KEPT_SCROLL.forEach((selector, i) => {
    const element = document.querySelector(selector);
    if (element) element.scrollTop = scrolled[i];
  });
  // The chosen card is brought into the list's view.
  const list = $("keyframeList");
  const chosen = list && list.querySelector("tr.vt-selected");
  if (chosen) {
    const [box, row] = [list.getBoundingClientRect(), chosen.getBoundingClientRect()];
    if (row.bottom > box.bottom) list.scrollTop += row.bottom - box.bottom;
    else if (row.top < box.top) list.scrollTop -= box.top - row.top;
  }
  clearBanner();
  drawAll();
  keeper.note(sequenceBody());
}

// The vocal-tract studio (module M10): shape the tract with the articulator
// sliders and hear it live, read its area and transfer functions with the
// formants marked, build a keyframe sequence by hand or from IPA text, and
// prepare and play it with the drawn tract in step with the sound. Every
// operation goes to the window's vocal-tract worker through the `vocal`
// slot of the files object, or, in a page without one, to the in-browser
// runtime (lib/vocal_browser.js).

import { clearBanner, h, showBanner, showError } from "./dom.js";
import { BrowserVocal } from "../lib/vocal_browser.js";
import { compute, readyCompute } from "./compute.js";
import { moduleAvailable, switchModule } from "./shell.js";
import { $, state, t } from "./state.js";
import { curvePanel, drawCurves, editSequence, frameEditor, history, libraryPanel, sourceExtras } from "./vocal_panels.js";
import { frameFromState, neutralPose, poseBody } from "../lib/vocal_edit.js";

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
  perturbation: null, // as the worker last confirmed it
  perturbationWanted: undefined,
  perturbationFields: { jitter: "10", shimmer: "0", seed: "1" },
  selected: -1, // keyframe row chosen for editing
  library: null,
};

// What the editing panels (vocal_panels.js) use of the studio.
const panelContext = {
  vocal,
  call: (op, body) => call(op, body),
  sendPose: () => sendPose(),
  rerender: () => rerender(),
  symbol: (name) => VOWEL_SYMBOLS[name] || name,
  pressure: () => (vocal.pose.source || vocal.meta.source_presets.voiced).pressure_pa,
  resetOffsets: () => { vocal.pose = { ...neutralPose(), source: vocal.pose.source }; },
};

let heartbeat = null;
let follower = null;
let monitorTimer = null;

export function startVocal() {
  if (!moduleAvailable("M10")) return;
  followVocalFragment();
}

export function followVocalFragment() {
  if (globalThis.location && location.hash.toUpperCase() === "#M10") switchModule("M10");
}

// Without the desktop window's worker, the studio runs on the in-browser
// runtime of the compute Worker ("compute in this window").
let browserStudio = null;
let computeAsked = false;
async function call(op, body = {}) {
  if (desktopVocal()) return state.client.vocal(op, body);
  const host = readyCompute() || await computeReady();
  if (!browserStudio || browserStudio.host !== host) browserStudio = new BrowserVocal(host);
  return browserStudio.call(op, body);
}

// The compute Worker once it has loaded; while the setting is off the
// studio asks for it once and waits.
function computeReady() {
  if (!compute.host && !computeAsked) {
    computeAsked = true;
    showBanner(t("vocal.browserOff"), "info");
  }
  return new Promise((resolve) => {
    const look = () => {
      const host = readyCompute();
      if (host) resolve(host);
      else setTimeout(look, 200);
    };
    look();
  });
}

function desktopVocal() {
  return Boolean(state.client && state.client.files && typeof state.client.files.vocal === "function");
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
  rerender();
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
  const asked = performance.now();
  try {
    vocal.revision += 1;
    vocal.snapshot = await call("pose", poseBody(vocal));
    drawAll();
    vocal.redraws.push(performance.now() - asked);
    if (vocal.redraws.length > 1000) vocal.redraws.shift();
  } catch (e) {
    if (!String(e && e.reply && e.reply.error).includes("过期")) showError(e, { op: "vocal" });
  } finally {
    vocal.inflight = false;
  }
  if (vocal.dirty) {
    vocal.dirty = false;
    await sendPose();
  }
}

// ---------------------------------------------------------------- drawing

function drawTract(canvas, snap) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!snap || !snap.contours) return;
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const line of Object.values(snap.contours)) {
    for (const [x, y] of line) {
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
  }
  const scale = Math.min((canvas.width - 20) / (x1 - x0 || 1), (canvas.height - 20) / (y1 - y0 || 1));
  const px = (x) => 10 + (x - x0) * scale;
  const py = (y) => canvas.height - 10 - (y - y0) * scale;
  for (const [part, line] of Object.entries(snap.contours)) {
    if (!line.length) continue;
    ctx.beginPath();
    ctx.strokeStyle = PART_STYLE[part] || "#555";
    ctx.lineWidth = part === "tongue" ? 3 : 2;
    line.forEach(([x, y], i) => (i ? ctx.lineTo(px(x), py(y)) : ctx.moveTo(px(x), py(y))));
    ctx.stroke();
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

function drawAll() {
  const shown = vocal.shown ? vocal.shown.state : vocal.snapshot;
  const tract = $("vt-tract");
  if (tract) drawTract(tract, shown);
  const snap = vocal.snapshot;
  if (!snap) return;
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
  if ($("vt-monitor")) drawMonitor($("vt-monitor"), vocal.monitor);
  drawCurves(vocal);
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

async function pollMonitor() {
  try {
    vocal.monitor = await call("audio/monitor", { seconds: 3, waveform_width: 600 });
    if ($("vt-monitor")) drawMonitor($("vt-monitor"), vocal.monitor);
  } catch {
    // the next poll tries again
  }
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
    editSequence(panelContext, () => { vocal.frames = result.frames; vocal.selected = -1; vocal.sequenceExtras = null; });
    vocal.missing = result.missing || [];
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  rerender();
}

function addFrame() {
  editSequence(panelContext, () => {
    const at = vocal.selected >= 0 ? vocal.selected + 1 : vocal.frames.length;
    vocal.frames = [...vocal.frames.slice(0, at), frameFromState(vocal, { name: `#${vocal.frames.length + 1}` }), ...vocal.frames.slice(at)];
    vocal.selected = at;
  });
}

// The sequence with its drawn curves and the perturbation, as preparing
// and saving send it.
function sequenceBody() {
  const body = { frames: vocal.frames, pitch_curve: vocal.pitchCurve, pressure_curve: vocal.pressureCurve, perturbation: vocal.perturbation };
  // Global controls and regional features of an opened document travel on unchanged.
  const extras = vocal.sequenceExtras || {};
  if (extras.global_controls && Object.keys(extras.global_controls).length) body.global_controls = extras.global_controls;
  if (extras.features && extras.features.length) body.features = extras.features;
  return body;
}

async function prepare() {
  vocal.busy = "prepare";
  rerender();
  try {
    vocal.animation = await call("animation/prepare", { ...sequenceBody(), audition_auto_gain: true });
    vocal.frames = vocal.animation.frames;
    vocal.shown = await call("animation/picture", { id: vocal.animation.id, index: 0 });
    vocal.shown.index = 0;
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  vocal.busy = "";
  rerender();
  drawAll();
}

async function play() {
  if (!vocal.animation) return;
  try {
    await call("animation/play", { id: vocal.animation.id });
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
      drawAll();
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
    if (!vocal.live) { clearInterval(monitorTimer); monitorTimer = null; }
    rerender();
  };
  follower = setTimeout(tick, 0);
}

async function stop() {
  clearTimeout(follower);
  try {
    await call("animation/stop");
  } catch (e) {
    showError(e, { op: "vocal" });
  }
  vocal.playing = false;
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
    await call("speaker/select", { speaker: id });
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
    vocal.sequenceExtras = null;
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
    if (answer.saved) showBanner(t("vocal.saved", { name: answer.name }), "info");
  } catch (e) {
    showError(e, { op: "vocal" });
  }
}

async function openDocument() {
  try {
    const answer = await call("document/open");
    if (answer.cancelled) return;
    const doc = answer.document;
    editSequence(panelContext, () => {
      vocal.frames = doc.frames;
      vocal.pitchCurve = doc.pitch_curve || [];
      vocal.pressureCurve = doc.pressure_curve || [];
      vocal.sequenceExtras = { global_controls: doc.global_controls, features: doc.features };
      vocal.selected = -1;
    });
    vocal.shown = null;
    // A document's perturbation becomes the session's, as preparing it would make it.
    if ("perturbation" in doc && JSON.stringify(doc.perturbation ?? null) !== JSON.stringify(vocal.perturbation)) {
      try {
        vocal.perturbation = (await call("source/perturbation", { perturbation: doc.perturbation ?? null })).perturbation;
      } catch (e) {
        showError(e, { op: "vocal" });
      }
      rerender();
    }
    if (answer.document.geometry_notice) showBanner(t("vocal.notice", { text: answer.document.geometry_notice }), "info");
  } catch (e) {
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
      onclick: () => call("audio/test").catch((e) => showError(e, { op: "vocal" })) }, t("vocal.testTone")));
}

// ---------------------------------------------------------------- view

function slider(label, { min, max, step = 0.01, value, name, onInput }) {
  const input = h("input", { type: "range", min: String(min), max: String(max), step: String(step), value: String(value),
    class: "vt-param", "data-name": name, oninput: (ev) => onInput(Number(ev.target.value)) });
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
  const sliders = meta.parameters.map((p, i) => slider(`${p.name} · ${p.label}`, {
    min: p.min, max: p.max, value: vocal.params[i], name: p.name,
    onInput: (v) => { vocal.params[i] = v; vocal.shown = null; void sendPose(); },
  }));
  const speaker = h("select", { id: "vt-speaker", onchange: (ev) => chooseSpeaker(ev.target.value) },
    ...meta.speaker_options.map((o) => h("option", { value: o.id }, `${o.id} · ${o.label}`)));
  speaker.value = meta.speaker;
  const presets = h("select", { id: "vt-preset", onchange: (ev) => {
    vocal.params = [...meta.presets[ev.target.value]]; vocal.shown = null; rerender(); void sendPose();
  } }, h("option", { value: "" }, "—"), ...Object.keys(meta.presets).map((n) => h("option", { value: n }, VOWEL_SYMBOLS[n] || n)));
  const source = h("div", { class: "vt-group" }, h("h3", {}, t("vocal.source")),
    slider(t("vocal.f0"), { min: 60, max: 350, step: 1, value: vocal.f0, name: "f0",
      onInput: (v) => { vocal.f0 = v; void sendPose(); } }),
    ...sourceExtras(panelContext, slider),
    h("label", { class: "vt-check" }, h("input", { type: "checkbox", id: "vt-live", checked: vocal.live,
      onchange: (ev) => setLive(ev.target.checked) }), t("vocal.live")));
  const total = vocal.frames.reduce((s, f) => s + (f.duration ?? 0.2), 0);
  const sequence = h("div", { class: "vt-group" }, h("h3", {}, t("vocal.sequence")),
    h("div", { class: "vt-row" },
      h("input", { id: "vt-ipa", type: "text", placeholder: t("vocal.ipa"), value: $("vt-ipa") ? $("vt-ipa").value : "" }),
      h("button", { type: "button", id: "vt-build", onclick: buildFromIpa }, t("vocal.build")),
      h("button", { type: "button", id: "vt-add", onclick: addFrame }, t("vocal.addFrame"))),
    vocal.missing.length ? h("p", { class: "muted", id: "vt-missing" }, t("vocal.missing", { symbols: vocal.missing.join(" ") })) : null,
    h("p", { id: "vt-frame-count", "data-count": String(vocal.frames.length) },
      t("vocal.frames", { count: vocal.frames.length, seconds: total.toFixed(2) })),
    ...frameEditor(panelContext),
    curvePanel(panelContext),
    h("div", { class: "vt-row" },
      h("button", { type: "button", id: "vt-prepare", disabled: !vocal.frames.length || vocal.busy === "prepare", onclick: prepare }, t("vocal.prepare")),
      h("button", { type: "button", id: "vt-play", disabled: !vocal.animation || vocal.playing, onclick: play }, t("vocal.play")),
      h("button", { type: "button", id: "vt-step", disabled: !vocal.animation || vocal.playing, onclick: step }, t("vocal.step")),
      h("button", { type: "button", id: "vt-stop", onclick: stop }, t("vocal.stop")),
      h("button", { type: "button", id: "vt-export", disabled: !vocal.frames.length, onclick: exportDocument }, t("vocal.saveDocument")),
      h("button", { type: "button", id: "vt-open", onclick: openDocument }, t("vocal.openDocument"))),
    h("p", { id: "vt-frame-index", "data-index": vocal.shown ? String(vocal.shown.index) : "" },
      vocal.animation && vocal.shown ? t("vocal.frame", { index: vocal.shown.index + 1, count: vocal.animation.count }) : ""));
  root.replaceChildren(h("div", { class: "vt-studio" },
    h("div", { class: "vt-left" },
      h("div", { class: "vt-row" }, h("label", {}, t("vocal.speaker"), " ", speaker), h("label", {}, t("vocal.preset"), " ", presets)),
      h("canvas", { id: "vt-tract", width: "420", height: "420" }),
      h("p", { id: "vt-formants", class: "vt-formants" }),
      h("h3", {}, t("vocal.area")), h("canvas", { id: "vt-area", width: "420", height: "110" }),
      h("h3", {}, t("vocal.transfer")), h("canvas", { id: "vt-transfer", width: "420", height: "130" }),
      h("h3", {}, t("vocal.monitor")), h("canvas", { id: "vt-monitor", width: "420", height: "140" })),
    h("div", { class: "vt-right" },
      h("div", { class: "vt-group" }, h("h3", {}, t("vocal.shape")), h("div", { class: "vt-sliders" }, ...sliders)),
      source, audioGroup(meta), sequence),
    libraryPanel(panelContext)));
  clearBanner();
  drawAll();
}

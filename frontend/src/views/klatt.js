// The formant synthesizer view (module M06): a phonetician types a vowel
// sequence, sees the 24 Klatt control curves as lanes on one time axis,
// drags, adds and deletes their points, and listens. "Generate" rebuilds
// F1-F3 from the sequence, "Play" synthesizes the utterance, "Extract"
// measures a recording into curves; each is a speech-synthesis job of the
// local task service, whose WAV, parameters and spectrogram come back here.
// With "compute in this window" on, "Play" of at most 3 s synthesizes in
// the page's own computation host instead, without a job.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { configText, curveBeyondDuration, curveValue, defaultConfig, jobBudgetOk, ParameterFileError, PARAMS,
  paramRange, readParameterFile, sequenceProblem, synthesisBody, withDuration } from "../lib/klatt.js";
import { base64ToBytes } from "../lib/wav.js";
import { readyCompute } from "./compute.js";
import { clearBanner, h, showBanner, showError } from "./dom.js";
import { WORKSPACE_FOLDER } from "../lib/web_tasks.js";
import { recordingSource } from "./recordings.js";
import { $, state, t } from "./state.js";

const PROJECT = "00000000-0000-4000-8000-000000000001";
const LANE_HEIGHT = 34;
const LANE_LABEL = 64;
const SVG_NS = "http://www.w3.org/2000/svg";
const RATES = [8000, 16000, 22050, 44100, 48000];
// The longest utterance the page synthesizes itself (the host's own bound).
const IN_PAGE_SECONDS = 3;

export const klatt = {
  config: defaultConfig(),
  busy: null,
  failure: null,
  result: null, // {job, audioUrl, raster}
  saved: false,
  folder: null, // a granted recordings folder
  recordings: [],
  recording: "",
  drag: null,
  choice: null, // a parameter file whose rows and snapshot part: {name, snapshot, rows, differences}
};

export function klattHasUnsavedWork() { return Boolean(klatt.result && !klatt.saved); }

function rerender() { if (state.view === "klatt") renderKlatt(); }

// ---------------------------------------------------------------- kept settings

// The synthesis settings the account keeps (M06): the utterance's length,
// rate, fades, smoothing and the F0 range and method of extraction; the
// curves belong to the utterance being edited.
const KEPT_KEYS = ["duration", "sample_rate", "fade_in", "fade_out", "smooth", "f0_range", "f0_method"];
const F0_METHODS = ["praat_cc", "praat_ac", "reaper"];

export function klattKeptValues() {
  return Object.fromEntries(KEPT_KEYS.map((key) => [key, klatt.config[key]]));
}

function keepKlatt() {
  if (state.keepSettings) void state.keepSettings("M06", klattKeptValues());
}

// Takes the settings the account keeps, each only when it is of its kind
// and within the form's bounds.
export function restoreKlattSettings(values) {
  if (!values || typeof values !== "object") return;
  const finite = (v) => typeof v === "number" && Number.isFinite(v);
  const fits = {
    duration: (v) => finite(v) && v >= 0.1 && v <= 100,
    sample_rate: (v) => RATES.includes(v),
    fade_in: (v) => finite(v) && v >= 0 && v <= 1000,
    fade_out: (v) => finite(v) && v >= 0 && v <= 1000,
    smooth: (v) => finite(v) && v >= 1 && v <= 50,
    f0_range: (v) => Array.isArray(v) && v.length === 2 && v.every(finite) && v[0] < v[1],
    f0_method: (v) => F0_METHODS.includes(v),
  };
  let config = klatt.config;
  for (const key of KEPT_KEYS) {
    const value = values[key];
    if (!fits[key](value)) continue;
    if (key === "duration") config = withDuration(config, value);
    else config = { ...config, [key]: Array.isArray(value) ? [...value] : value };
  }
  klatt.config = config;
  rerender();
}

// A new workspace (or none): its recordings and the last result are gone.
export function resetKlatt() {
  if (klatt.result && klatt.result.audioUrl) URL.revokeObjectURL(klatt.result.audioUrl);
  klatt.result = null;
  klatt.saved = false;
  klatt.failure = null;
  klatt.folder = null;
  klatt.recordings = [];
  klatt.recording = "";
}

// ---------------------------------------------------------------- jobs

async function runJob(action, audio = null) {
  klatt.failure = null;
  const table = await state.client.task({ op: "m06_parameters", text: configText(klatt.config) });
  let view = await state.client.task({ op: "m06_create", body: synthesisBody(PROJECT, newKey("m06"), action, table, audio) });
  const pacer = new PollPacer({ fastMs: 200 });
  let wait = 0;
  while (ACTIVE_STATES.has(view.state)) {
    klatt.busy = t("klatt.progress", { percent: Math.round(100 * (view.progress || 0)) });
    rerender();
    await new Promise((resolve) => setTimeout(resolve, wait));
    let changed = false, failed = false;
    try {
      const next = await state.client.task({ op: "job", id: view.id }, { priority: PRIORITY.poll });
      changed = next.state !== view.state;
      view = next;
    } catch {
      failed = true;
    }
    wait = pacer.next({ changed, failed });
  }
  if (view.state !== "succeeded") {
    klatt.failure = view.error_code || view.state;
    return null;
  }
  const files = new Map((view.result_manifest.files || []).map((f) => [f.name, f]));
  const read = async (name) => base64ToBytes((await state.client.task({ op: "result", job: view.id, id: files.get(name).id })).base64);
  const metadata = JSON.parse(new TextDecoder().decode(await read("m06.zav.json")));
  return { view, metadata, read, files };
}

async function step(work) {
  klatt.busy = t("klatt.working");
  rerender();
  try {
    await work();
    if (!klatt.failure) clearBanner();
  } catch (e) {
    showError(e, { op: "m06" });
  } finally {
    klatt.busy = null;
    rerender();
  }
}

function checkedForJob() {
  const beyond = curveBeyondDuration(klatt.config);
  if (beyond) { showBanner(t("klatt.beyond", { curve: beyond.curve, time: beyond.time }), "error"); return false; }
  if (!jobBudgetOk(klatt.config)) { showBanner(t("klatt.budget"), "error"); return false; }
  return true;
}

async function generate() {
  if (sequenceProblem(klatt.config.sequence) || !checkedForJob()) return;
  await step(async () => {
    const done = await runJob("generate");
    if (done) klatt.config = done.metadata.config;
  });
}

// The synthesis in the page's computation host: the job child's files for
// the same configuration and a fresh seed, or null when the host is off or
// the utterance is longer than it takes.
async function synthesizeInPage() {
  const host = readyCompute();
  if (!host || !(klatt.config.duration <= IN_PAGE_SECONDS)) return null;
  klatt.busy = t("klatt.inPage");
  rerender();
  const seed = crypto.getRandomValues(new Uint32Array(1))[0];
  const reply = await host.call("speech_synthesis", null, { action: "synthesize", parameters: configText(klatt.config), seed });
  const files = new Map(reply.files.map((f) => [f.name, base64ToBytes(f.data)]));
  const metadata = JSON.parse(new TextDecoder().decode(files.get("m06.zav.json")));
  return { view: null, metadata, read: async (name) => files.get(name) };
}

async function play() {
  if (!checkedForJob()) return;
  await step(async () => {
    const done = (await synthesizeInPage()) || (await runJob("synthesize"));
    if (!done) return;
    if (klatt.result && klatt.result.audioUrl) URL.revokeObjectURL(klatt.result.audioUrl);
    const wav = await done.read("synthesis.wav");
    klatt.result = { job: done.view, wav, audioUrl: URL.createObjectURL(new Blob([wav], { type: "audio/wav" })),
      raster: done.metadata.spectrograms && done.metadata.spectrograms["10"], bytes: wav.length };
    klatt.saved = false;
    const audio = $("m06-audio");
    if (audio) audio.src = klatt.result.audioUrl;
  });
  const audio = $("m06-audio");
  if (audio && klatt.result) audio.play().catch(() => {});
}

// On the server's page the recordings are the workspace's own: uploaded
// from any module's view and listed for extraction here.
const web = () => Boolean(state.client && state.client.web);
function workspaceRecordings() {
  klatt.recordings = state.listing ? state.listing.audio : [];
  if (!klatt.recordings.some((r) => r.id === klatt.recording)) klatt.recording = klatt.recordings.length ? klatt.recordings[0].id : "";
}

async function chooseRecordings() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    klatt.folder = grant;
    const entries = await state.client.task({ op: "file_list", id: grant.id });
    klatt.recordings = entries.filter((e) => /\.wav$/iu.test(e.name));
    klatt.recording = klatt.recordings.length ? klatt.recordings[0].id : "";
  } catch (e) {
    showError(e, { op: "choose" });
  }
  rerender();
}

async function extract() {
  if (!klatt.recording) return;
  await step(async () => {
    const audio = await state.client.task({ op: "m06_source", id: klatt.recording });
    const done = await runJob("extract", audio);
    if (done) klatt.config = done.metadata.config;
  });
}

function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = h("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function saveResult() {
  if (!klatt.result) return;
  if (!klatt.result.job) {
    // Synthesized in the page: no job holds the files, the page hands them over.
    download(klatt.result.wav, "synthesis.wav", "audio/wav");
    download(configText(klatt.config), "parameters.csv", "text/csv");
    klatt.saved = true;
    rerender();
    return;
  }
  try {
    // The server's page hands the job's files to the browser as downloads.
    const grant = web() ? { id: WORKSPACE_FOLDER } : await state.client.invoke("choose", { purpose: "output" });
    if (!grant) return;
    await state.client.task({ op: "save_job", id: klatt.result.job.id, directory: grant.id });
    klatt.saved = true;
    clearBanner();
  } catch (e) {
    showError(e, { op: "save_job" });
  }
  rerender();
}

function saveParameters() {
  const url = URL.createObjectURL(new Blob([JSON.stringify(klatt.config, null, 2)], { type: "application/json" }));
  const a = h("a", { href: url, download: "klatt-parameters.json" });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Why a parameter file, or one reading of it, cannot be used.
function parameterRefusal(error) {
  if (!(error instanceof ParameterFileError)) return t("klatt.file.unreadable");
  const own = { m06_csv_header: "header", m06_duplicate_snapshot: "duplicate",
    m06_legacy_parameters_need_revision: "legacy", m06_parameter_budget: "budget", m06_parameter_parse: "unreadable" }[error.code];
  if (own) return t(`klatt.file.${own}`);
  return error.field ? t("klatt.file.value", { field: error.field, code: error.code }) : t("klatt.file.config", { code: error.code });
}

function useParameters(config) {
  klatt.config = config;
  klatt.result = null;
  klatt.choice = null;
  clearBanner();
  rerender();
}

// Opens a parameter file. A file whose visible rows were edited so that
// they no longer match its snapshot is not taken either way on its own: the
// page says where they part and lets the user choose.
async function openParameters(file) {
  if (!file) return;
  klatt.choice = null;
  clearBanner();
  let read;
  try {
    read = readParameterFile(await file.text());
  } catch (e) {
    showBanner(t("klatt.file.refused", { reason: parameterRefusal(e) }));
    rerender();
    return;
  }
  if (read.rows) {
    klatt.choice = { name: file.name, ...read };
    rerender();
    return;
  }
  if (read.snapshot.error) {
    showBanner(t("klatt.file.refused", { reason: parameterRefusal(read.snapshot.error) }));
    rerender();
    return;
  }
  useParameters(read.snapshot.config);
}

// The choice between a file's edited rows and its snapshot.
function parameterChoice() {
  const choice = klatt.choice;
  const option = (id, label, reading) => h("div", { class: "m06-choice-option" },
    h("button", { class: "secondary", type: "button", id, disabled: Boolean(reading.error),
      onclick: () => useParameters(reading.config) }, label),
    reading.error ? h("span", { class: "err" }, parameterRefusal(reading.error)) : null);
  return h("div", { id: "m06-choice", class: "m06-choice", role: "group" },
    h("p", {}, t("klatt.file.parted", { name: choice.name, where: choice.differences.join(", ") })),
    option("m06-use-rows", t("klatt.file.useRows"), choice.rows),
    option("m06-use-snapshot", t("klatt.file.useSnapshot"), choice.snapshot),
    h("button", { class: "secondary", type: "button", id: "m06-choice-cancel",
      onclick: () => { klatt.choice = null; rerender(); } }, t("klatt.file.keepCurrent")));
}

// ---------------------------------------------------------------- lanes

function svg(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

function lanes(width) {
  const config = klatt.config;
  const plot = width - LANE_LABEL - 8;
  const x = (tt) => LANE_LABEL + (tt / config.duration) * plot;
  const time = (px) => Math.min(config.duration, Math.max(0, ((px - LANE_LABEL) / plot) * config.duration));
  const root = svg("svg", { id: "m06-lanes", width, height: PARAMS.length * LANE_HEIGHT, class: "m06-lanes" });
  PARAMS.forEach((p, i) => {
    const top = i * LANE_HEIGHT;
    const [lo, hi] = paramRange(config, p.name);
    const y = (v) => top + LANE_HEIGHT - 4 - ((v - lo) / (hi - lo || 1)) * (LANE_HEIGHT - 8);
    const value = (py) => Math.min(hi, Math.max(lo, lo + ((top + LANE_HEIGHT - 4 - py) / (LANE_HEIGHT - 8)) * (hi - lo)));
    const curve = config.curves[p.name];
    const lane = svg("g", { "data-curve": p.name });
    lane.append(svg("rect", { x: LANE_LABEL, y: top + 1, width: plot, height: LANE_HEIGHT - 2, class: "m06-lane" }));
    const label = svg("text", { x: 4, y: top + LANE_HEIGHT / 2 + 4, class: "m06-label" });
    label.textContent = `${p.name}${p.unit ? ` ${p.unit}` : ""}`;
    lane.append(label);
    const samples = [];
    for (let k = 0; k <= 200; k += 1) {
      const tt = (k / 200) * config.duration;
      samples.push(`${x(tt).toFixed(1)},${y(curveValue(curve, tt)).toFixed(1)}`);
    }
    lane.append(svg("polyline", { points: samples.join(" "), class: "m06-curve" }));
    const points = curve.override === null ? curve.points : [];
    // Dense measured curves are drawn, not offered point by point.
    if (points.length <= 120) {
      points.forEach(([tt, v], j) => {
        const dot = svg("circle", { cx: x(tt), cy: y(v), r: 4, class: "m06-point", "data-index": j });
        dot.addEventListener("pointerdown", (ev) => {
          ev.preventDefault();
          if (ev.shiftKey) {
            if (curve.points.length > 1) curve.points.splice(j, 1);
            rerender();
            return;
          }
          klatt.drag = { name: p.name, index: j, time, value };
          dot.setPointerCapture(ev.pointerId);
        });
        dot.addEventListener("pointermove", (ev) => {
          const d = klatt.drag;
          if (!d || d.name !== p.name || d.index !== j) return;
          const box = root.getBoundingClientRect();
          const pts = curve.points;
          const before = j > 0 ? pts[j - 1][0] : 0;
          const after = j + 1 < pts.length ? pts[j + 1][0] : config.duration;
          pts[j] = [Math.min(after, Math.max(before, d.time(ev.clientX - box.left))), d.value(ev.clientY - box.top)];
          dot.setAttribute("cx", x(pts[j][0]));
          dot.setAttribute("cy", y(pts[j][1]));
        });
        dot.addEventListener("pointerup", () => { klatt.drag = null; rerender(); });
        lane.append(dot);
      });
    }
    lane.addEventListener("dblclick", (ev) => {
      const box = root.getBoundingClientRect();
      const tt = time(ev.clientX - box.left);
      curve.override = null;
      curve.points.push([tt, value(ev.clientY - box.top)]);
      curve.points.sort((a, b) => a[0] - b[0]);
      rerender();
    });
    root.append(lane);
  });
  // Silences and vowel boundaries as bands over every lane.
  for (const [a, b] of config.silence) {
    root.append(svg("rect", { x: x(a), y: 0, width: Math.max(1, x(b) - x(a)), height: PARAMS.length * LANE_HEIGHT, class: "m06-silence" }));
  }
  for (const b of config.boundaries) root.append(svg("line", { x1: x(b), x2: x(b), y1: 0, y2: PARAMS.length * LANE_HEIGHT, class: "m06-boundary" }));
  return root;
}

function rasterCanvas(raster) {
  if (!raster || !raster.width || !raster.height) return null;
  const canvas = h("canvas", { id: "m06-raster", width: raster.width, height: raster.height, class: "m06-raster" });
  const pixels = base64ToBytes(raster.pixels);
  const image = canvas.getContext("2d").createImageData(raster.width, raster.height);
  for (let r = 0; r < raster.height; r += 1) {
    for (let c = 0; c < raster.width; c += 1) {
      const v = pixels[r * raster.width + c];
      const at = ((raster.height - 1 - r) * raster.width + c) * 4; // lowest frequency at the bottom
      image.data[at] = v; image.data[at + 1] = v; image.data[at + 2] = v; image.data[at + 3] = 255;
    }
  }
  canvas.getContext("2d").putImageData(image, 0, 0);
  return canvas;
}

// ---------------------------------------------------------------- form

function numberField(id, label, value, onchange, attrs = {}) {
  return h("label", { class: "m06-field" }, h("span", {}, label),
    h("input", { id, type: "number", value, ...attrs, onchange: (ev) => onchange(Number(ev.target.value)) }));
}

function sequenceMessage(problem) {
  if (!problem) return null;
  if (problem.code === "m06_invalid_ipa") return t("klatt.badChar", { position: problem.position, char: problem.char });
  return t(problem.code === "m06_empty_sequence" ? "klatt.emptySequence" : "klatt.noVowel");
}

export function renderKlatt() {
  const root = $("view-klatt");
  if (!root) return;
  const config = klatt.config;
  const idle = !klatt.busy && Boolean(state.client);
  const problem = sequenceProblem(config.sequence);
  if (web()) workspaceRecordings();
  const set = (key) => (v) => { klatt.config[key] = v; rerender(); keepKlatt(); };
  const chooser = h("input", { id: "m06-open-file", type: "file", accept: ".csv,.json", hidden: true,
    onchange: (ev) => openParameters(ev.target.files && ev.target.files[0]) });
  const sequenceInput = h("input", { id: "m06-sequence", type: "text", value: config.sequence, class: "ipa",
    placeholder: t("klatt.sequenceHint"),
    oninput: (ev) => {
      klatt.config.sequence = ev.target.value;
      const message = sequenceMessage(sequenceProblem(ev.target.value));
      const out = $("m06-sequence-problem");
      if (out) out.textContent = message || "";
    } });
  const width = Math.max(640, Math.min(1400, (root.clientWidth || 1000) - 8));
  const parts = [
    h("div", { class: "toolbar" },
      h("label", { class: "m06-field m06-sequence" }, h("span", {}, t("klatt.sequence")), sequenceInput),
      h("button", { class: "primary", type: "button", id: "m06-generate", disabled: !idle || Boolean(problem), onclick: generate }, t("klatt.generate")),
      h("button", { class: "primary", type: "button", id: "m06-play", disabled: !idle, onclick: play }, t("klatt.play"))),
    h("p", { id: "m06-sequence-problem", class: "err" }, sequenceMessage(problem) || ""),
    h("div", { class: "toolbar m06-settings" },
      numberField("m06-duration", t("klatt.duration"), config.duration, (v) => {
        if (v >= 0.1 && v <= 100) klatt.config = withDuration(klatt.config, v);
        rerender();
        keepKlatt();
      }, { min: 0.1, max: 100, step: 0.1 }),
      h("label", { class: "m06-field" }, h("span", {}, t("klatt.rate")),
        h("select", { id: "m06-rate", onchange: (ev) => set("sample_rate")(Number(ev.target.value)) },
          RATES.map((r) => h("option", { value: r, selected: r === config.sample_rate }, String(r))))),
      numberField("m06-fade-in", t("klatt.fadeIn"), config.fade_in, set("fade_in"), { min: 0, max: 1000, step: 1 }),
      numberField("m06-fade-out", t("klatt.fadeOut"), config.fade_out, set("fade_out"), { min: 0, max: 1000, step: 1 }),
      numberField("m06-smooth", t("klatt.smooth"), config.smooth, set("smooth"), { min: 1, max: 50, step: 1 }),
      numberField("m06-f0-low", `${t("klatt.f0Range")} ↓`, config.f0_range[0], (v) => { klatt.config.f0_range = [v, klatt.config.f0_range[1]]; rerender(); keepKlatt(); }),
      numberField("m06-f0-high", `${t("klatt.f0Range")} ↑`, config.f0_range[1], (v) => { klatt.config.f0_range = [klatt.config.f0_range[0], v]; rerender(); keepKlatt(); })),
    h("div", { class: "toolbar" }, chooser,
      h("button", { class: "secondary", type: "button", id: "m06-open", disabled: !idle, onclick: () => chooser.click() }, t("klatt.openParameters")),
      h("button", { class: "secondary", type: "button", id: "m06-save-parameters", onclick: saveParameters }, t("klatt.saveParameters")),
      h("button", { class: "secondary", type: "button", id: "m06-save", disabled: !idle || !klatt.result, onclick: saveResult }, t(web() ? "web.download" : "klatt.saveResult"))),
    h("div", { class: "toolbar" },
      web() ? recordingSource("m06-recordings", () => { workspaceRecordings(); rerender(); }, false)
        : h("button", { class: "secondary", type: "button", id: "m06-recordings", disabled: !idle, onclick: chooseRecordings }, t("klatt.extractFolder")),
      h("select", { id: "m06-recording", disabled: !klatt.recordings.length, onchange: (ev) => { klatt.recording = ev.target.value; } },
        klatt.recordings.map((r) => h("option", { value: r.id, selected: r.id === klatt.recording }, r.name))),
      h("label", { class: "m06-field" }, h("span", {}, t("klatt.f0Method")),
        h("select", { id: "m06-f0-method", onchange: (ev) => set("f0_method")(ev.target.value) },
          F0_METHODS.map((m) => h("option", { value: m, selected: m === config.f0_method }, m)))),
      h("button", { class: "secondary", type: "button", id: "m06-extract", disabled: !idle || !klatt.recording, onclick: extract }, t("klatt.extract"))),
  ];
  if (klatt.choice) parts.push(parameterChoice());
  if (klatt.busy) parts.push(h("p", { id: "m06-busy", class: "hint" }, klatt.busy));
  if (klatt.failure) parts.push(h("p", { id: "m06-failure", class: "err" }, t("klatt.failed", { code: klatt.failure })));
  if (klatt.saved) parts.push(h("p", { id: "m06-saved", class: "ok" }, t(web() ? "web.downloaded" : "klatt.saved")));
  parts.push(h("p", { class: "hint" }, t("klatt.editHint")), h("p", { class: "hint", id: "m06-parallel-note" }, t("klatt.parallelNote")));
  parts.push(h("div", { class: "m06-lanes-wrap" }, lanes(width)));
  if (klatt.result) {
    parts.push(h("audio", { id: "m06-audio", controls: true, src: klatt.result.audioUrl }));
    const canvas = rasterCanvas(klatt.result.raster);
    if (canvas) parts.push(h("h3", {}, t("klatt.spectrogram")), canvas);
  }
  root.replaceChildren(h("div", { class: "m06" }, parts));
}

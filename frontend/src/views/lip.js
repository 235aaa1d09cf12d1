// The lip video analysis view (module M05): a phonetician picks a video
// from a granted folder, sets the smoothing and offset, watches the video
// upload and the analysis run, and reads the lip measures on the frame
// clock against the audio envelope: the lip contour of a chosen frame, the
// fifteen measure tracks with gaps where no face was found, the suggested
// lip-audio offset as a shifted ghost of the opening curve, and the first
// rows of the table.

import { PRIORITY } from "../lib/bridge.js";
import { ACTIVE_STATES, newKey, PollPacer } from "../lib/jobs.js";
import { configProblem, contour, envelope, INNER_LIP, LIP_KEYS, LIP_VIDEO, lipConfig, lipRequest, OUTER_LIP,
  segments, STAND_IN_BACKEND, track, uploadVideo, wavMono } from "../lib/lip.js";
import { base64ToBytes } from "../lib/wav.js";
import { clearBanner, h, showError } from "./dom.js";
import { moduleAvailable, switchModule } from "./shell.js";
import { $, state, t } from "./state.js";

const SVG_NS = "http://www.w3.org/2000/svg";
const TRACK_HEIGHT = 46;
const LABEL_WIDTH = 120;
const TABLE_ROWS = 12;

export const lip = {
  folder: null,
  videos: [],
  video: "",
  settings: { filter: true, cutoff: 15, offset: 0 },
  busy: null, // {phase: "upload"|"queued"|"analysing", percent, frames}
  failure: null,
  result: null, // {job, preview, manifest, envelope}
  frame: 0,
};

export function startLip() { followLipFragment(); }

export function followLipFragment() {
  if (globalThis.location && location.hash.toUpperCase() === "#M05" && moduleAvailable("M05")) switchModule("M05");
}

function rerender() { if (state.view === "lip") renderLip(); }

// ---------------------------------------------------------------- actions

async function chooseFolder() {
  try {
    const grant = await state.client.invoke("choose", { purpose: "input" });
    if (!grant) return;
    lip.folder = grant;
    const entries = await state.client.task({ op: "file_list", id: grant.id });
    lip.videos = entries.filter((e) => LIP_VIDEO.test(e.name));
    lip.video = lip.videos.length ? lip.videos[0].id : "";
  } catch (e) {
    showError(e, { op: "choose" });
  }
  rerender();
}

async function frameEvents(view, seen) {
  try {
    const events = await state.client.task({ op: "m05_events", id: view.id, after: seen.after }, { priority: PRIORITY.poll });
    for (const e of events.events || []) {
      seen.after = Math.max(seen.after, e.sequence);
      const m = /^m05_frames_(\d+)$/u.exec(e.code || "");
      if (m) seen.frames = Number(m[1]);
    }
  } catch { /* the count is a courtesy */ }
}

async function analyse() {
  const config = lipConfig(lip.settings);
  if (configProblem(config) || !lip.video) return;
  lip.failure = null;
  lip.busy = { phase: "upload", percent: 0 };
  rerender();
  try {
    const task = (envelope) => state.client.task(envelope);
    const video = await uploadVideo(task, lip.video, (sent, size) => {
      lip.busy = { phase: "upload", percent: Math.floor((100 * sent) / Math.max(1, size)) };
      rerender();
    });
    let view = await state.client.task({ op: "m05_create", body: lipRequest(newKey("m05"), video, config) });
    const pacer = new PollPacer({ fastMs: 200 });
    const seen = { after: 0, frames: 0 };
    let wait = 0;
    while (ACTIVE_STATES.has(view.state)) {
      lip.busy = view.state === "queued" ? { phase: "queued" } : { phase: "analysing", frames: seen.frames };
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
      await frameEvents(view, seen);
      wait = pacer.next({ changed, failed });
    }
    if (view.state !== "succeeded") {
      lip.failure = view.error_code || view.state;
      return;
    }
    lip.result = await readResult(view);
    lip.frame = 0;
    clearBanner();
  } catch (e) {
    showError(e, { op: "m05" });
  } finally {
    lip.busy = null;
    rerender();
  }
}

async function readResult(view) {
  const files = new Map((view.result_manifest.files || []).map((f) => [f.name, f]));
  const read = async (name) => base64ToBytes((await state.client.task({ op: "result", job: view.id, id: files.get(name).id })).base64);
  const text = async (name) => JSON.parse(new TextDecoder().decode(await read(name)));
  const preview = await text("preview.json");
  const manifest = await text("manifest.json");
  let audio = null;
  if (files.has("audio_recording.wav")) {
    const { samples, rate } = wavMono(await read("audio_recording.wav"));
    audio = envelope(samples, rate, 0.01, 0);
  }
  return { job: view, preview, manifest, envelope: audio };
}

// ---------------------------------------------------------------- drawing

function svg(tag, attrs = {}, text = null) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== null) el.textContent = text;
  return el;
}

function polyline(points, x, y, cls) {
  return svg("polyline", { points: points.map(([a, b]) => `${x(a).toFixed(1)},${y(b).toFixed(1)}`).join(" "), class: cls });
}

function frameView(row, width, height) {
  const scale = Math.min(1, 360 / Math.max(1, width));
  const root = svg("svg", { id: "m05-frame", width: Math.round(width * scale), height: Math.round(height * scale),
    viewBox: `0 0 ${width} ${height}`, class: "m05-frame" });
  root.append(svg("rect", { x: 0, y: 0, width, height, class: "m05-frame-back" }));
  if (!row.detected || !row.points) {
    root.append(svg("text", { x: width / 2, y: height / 2, "text-anchor": "middle", class: "m05-noface" }, t("lip.noFace")));
    return root;
  }
  for (const [indices, cls] of [[OUTER_LIP, "m05-outer"], [INNER_LIP, "m05-inner"]]) {
    const pts = contour(row.points, indices, width, height);
    root.append(svg("polygon", { points: pts.map(([a, b]) => `${a.toFixed(1)},${b.toFixed(1)}`).join(" "), class: cls }));
  }
  return root;
}

function tracksView(rows, audio, suggestion, plotWidth) {
  const t0 = Math.min(rows[0].time_s, audio && audio.length ? audio[0][0] : Infinity);
  const t1 = Math.max(rows[rows.length - 1].time_s, audio && audio.length ? audio[audio.length - 1][0] : -Infinity);
  const span = t1 - t0 || 1;
  const x = (tt) => LABEL_WIDTH + ((tt - t0) / span) * (plotWidth - LABEL_WIDTH - 8);
  const lanes = LIP_KEYS.length + 1;
  const root = svg("svg", { id: "m05-tracks", width: plotWidth, height: lanes * TRACK_HEIGHT + 20, class: "m05-tracks" });
  const lane = (i, label, series, extra = []) => {
    const top = i * TRACK_HEIGHT;
    const values = series.flat().map((p) => p[1]).concat(extra.flat().map((p) => p[1])).filter((v) => v !== null);
    const lo = Math.min(...values), hi = Math.max(...values);
    const y = (v) => top + TRACK_HEIGHT - 5 - ((v - lo) / (hi - lo || 1)) * (TRACK_HEIGHT - 10);
    const g = svg("g", { "data-track": label });
    g.append(svg("rect", { x: LABEL_WIDTH, y: top + 1, width: plotWidth - LABEL_WIDTH - 8, height: TRACK_HEIGHT - 2, class: "m05-lane" }));
    g.append(svg("text", { x: 4, y: top + TRACK_HEIGHT / 2 + 4, class: "m05-label" }, label));
    for (const run of series) g.append(polyline(run, x, y, run.length === 1 ? "m05-curve m05-dot" : "m05-curve"));
    for (const run of extra) g.append(polyline(run, x, y, "m05-ghost"));
    return g;
  };
  if (audio && audio.length) root.append(lane(0, t("lip.envelope"), [audio]));
  LIP_KEYS.forEach((key, i) => {
    // The shifted opening, kept within the plotted span.
    const ghost = key === "open" && suggestion
      ? segments(track(rows, key, suggestion).filter(([tt]) => tt >= t0 && tt <= t1)) : [];
    root.append(lane(i + 1, key, segments(track(rows, key)), ghost));
  });
  // The frame clock's zero: sample 0 of the exported audio.
  root.append(svg("line", { x1: x(0), x2: x(0), y1: 0, y2: lanes * TRACK_HEIGHT, class: "m05-zero" }));
  for (let tick = Math.ceil(t0 * 2) / 2; tick <= t1; tick += 0.5) {
    root.append(svg("text", { x: x(tick), y: lanes * TRACK_HEIGHT + 14, "text-anchor": "middle", class: "m05-tick" }, tick.toFixed(1)));
  }
  return root;
}

function tableView(rows, total) {
  const shown = rows.slice(0, TABLE_ROWS);
  const number = (v) => (Number.isFinite(v) ? v.toFixed(3) : "");
  return h("div", { class: "m05-table-wrap" },
    h("p", { class: "hint" }, t("lip.table", { count: shown.length, total })),
    h("table", { id: "m05-table", class: "m05-table" },
      h("thead", {}, h("tr", {}, h("th", {}, "#"), h("th", {}, t("lip.time")), h("th", {}, t("lip.detected")),
        ...LIP_KEYS.map((k) => h("th", {}, k)))),
      h("tbody", {}, ...shown.map((r) => h("tr", {}, h("td", {}, String(r.index)), h("td", {}, number(r.time_s)),
        h("td", {}, r.detected ? "✓" : "–"),
        ...LIP_KEYS.map((k) => h("td", {}, r.detected && r.metrics ? number(r.metrics[k]) : "")))))));
}

function busyText() {
  const b = lip.busy;
  if (!b) return "";
  if (b.phase === "upload") return t("lip.uploading", { percent: b.percent });
  if (b.phase === "queued") return t("lip.queued");
  return t("lip.analysing", { frames: b.frames || 0 });
}

export function renderLip() {
  const root = $("view-lip");
  if (!root) return;
  const idle = !lip.busy && Boolean(state.client);
  const config = lipConfig(lip.settings);
  const problem = configProblem(config);
  const set = (key, parse) => (ev) => { lip.settings[key] = parse(ev.target); rerender(); };
  const parts = [
    h("div", { class: "toolbar" },
      h("button", { class: "secondary", type: "button", id: "m05-folder", disabled: !idle, onclick: chooseFolder }, t("lip.chooseFolder")),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.video")),
        h("select", { id: "m05-video", disabled: !lip.videos.length, onchange: (ev) => { lip.video = ev.target.value; } },
          lip.videos.map((v) => h("option", { value: v.id, selected: v.id === lip.video }, v.name))))),
    h("div", { class: "toolbar m05-settings" },
      h("label", { class: "m05-field" }, h("input", { id: "m05-filter", type: "checkbox", checked: lip.settings.filter,
        onchange: set("filter", (el) => el.checked) }), h("span", {}, t("lip.filter"))),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.cutoff")), h("input", { id: "m05-cutoff", type: "number",
        min: 1, max: 240, step: 0.5, value: lip.settings.cutoff, disabled: !lip.settings.filter, onchange: set("cutoff", (el) => Number(el.value)) })),
      h("label", { class: "m05-field" }, h("span", {}, t("lip.offset")), h("input", { id: "m05-offset", type: "number",
        min: -2, max: 2, step: 0.005, value: lip.settings.offset, onchange: set("offset", (el) => Number(el.value)) })),
      h("button", { class: "primary", type: "button", id: "m05-analyse", disabled: !idle || !lip.video || Boolean(problem),
        onclick: analyse }, t("lip.analyse"))),
  ];
  if (lip.folder && !lip.videos.length) parts.push(h("p", { class: "hint", id: "m05-no-video" }, t("lip.noVideo")));
  if (problem) parts.push(h("p", { class: "err", id: "m05-problem" }, t(problem === "cutoff" ? "lip.badCutoff" : "lip.badOffset")));
  if (lip.busy) {
    parts.push(h("p", { id: "m05-busy", class: "hint" }, busyText()));
    if (lip.busy.phase === "upload") parts.push(h("progress", { id: "m05-upload", max: 100, value: lip.busy.percent }));
  }
  if (lip.failure) parts.push(h("p", { id: "m05-failure", class: "err" }, t("lip.failed", { code: lip.failure })));
  const result = lip.result;
  if (result) {
    const { preview, manifest } = result;
    const rows = preview.rows || [];
    const backend = preview.backend || manifest.backend || "";
    if (STAND_IN_BACKEND.test(backend)) parts.push(h("p", { id: "m05-stand-in", class: "banner-note" }, t("lip.standIn", { backend })));
    parts.push(h("p", { id: "m05-summary", class: "hint" }, t("lip.summary",
      { frames: preview.full_frame_count, detected: manifest.validity ? manifest.validity.detected : 0 })));
    const suggestion = manifest.offset_suggestion && manifest.offset_suggestion.available ? manifest.offset_suggestion.offset_seconds : null;
    parts.push(h("p", { id: "m05-suggestion", class: suggestion === null ? "hint" : "ok" },
      suggestion === null ? t("lip.noSuggestion") : t("lip.suggested", { offset: suggestion.toFixed(3) })));
    if (rows.length) {
      const row = rows[Math.min(lip.frame, rows.length - 1)];
      parts.push(h("div", { class: "m05-frame-wrap" },
        frameView(row, row.width || 640, row.height || 480),
        h("div", {}, h("input", { id: "m05-frame-slider", type: "range", min: 0, max: rows.length - 1, value: lip.frame,
          oninput: (ev) => { lip.frame = Number(ev.target.value); rerender(); } }),
        h("p", { class: "hint", id: "m05-frame-label" }, t("lip.frame", { index: row.index, time: row.time_s.toFixed(3) })))));
      const width = Math.max(640, Math.min(1400, (root.clientWidth || 1000) - 8));
      parts.push(h("h3", {}, t("lip.tracks")), h("div", { class: "m05-tracks-wrap" }, tracksView(rows, result.envelope, suggestion, width)));
      parts.push(tableView(rows, preview.full_frame_count));
    }
  }
  root.replaceChildren(h("div", { class: "m05" }, parts));
}

// The EGG view's interactive preview: a session on the chosen recording in
// the local service, answered view after view without a job. An overview
// strip (long recordings) where a region is dragged, the micro window of
// audio over EGG with the GCI and GOI marks (zoom and scroll as in Praat's
// editor), CQ, SQ and the F0 tracks over the region, and the grey
// spectrogram with its dB sliders and "auto". The page plays the region.
//
// Updates are debounced and a newer view supersedes an older one; one
// request is out at a time (lib/egg_preview.js).
//
// With "compute in this window" on, a recording that fits the browser's
// bounds runs in the in-browser host's Worker instead (the same session
// code); the local service is the fallback whenever that cannot start.

import { dbRange, marksIn, microView, PreviewRequests } from "../lib/egg_preview.js";
import { base64ToBytes } from "../lib/wav.js";
import { readyCompute } from "./compute.js";
import { h, showError } from "./dom.js";
import { $, state, t } from "./state.js";

const WIDTH = 900;
const STRIP_HEIGHT = 60;
const MICRO_HEIGHT = 160;
const SERIES_HEIGHT = 120;

export const preview = {
  session: null, // the open reply: session_id, sha256, sample_rate_hz, sample_count, overview_base64
  durationS: 0,
  region: { start: 0, end: null }, // seconds; end null: to the end
  micro: { centerS: 0, widthMs: 50 },
  db: { vmin: -70, vmax: -10 },
  auto: false,
  result: null, // the latest interactive result
  audioUrl: null,
  requests: null,
};

// The base configuration comes from the EGG form (`config()`), the view's own
// fields from the preview's state.
// The in-browser host's bound on one recording (the session's input bound).
export const WINDOW_EGG_MAX_BYTES = 64_000_000;

// A session in the Worker: {session, send, close}, or null when the setting
// is off, the module is not loaded, the recording is too large or the
// Worker refuses it (the service then takes the recording).
async function openInWindow(fileId, entrySize) {
  const host = readyCompute();
  if (!host || !(entrySize > 0) || entrySize > WINDOW_EGG_MAX_BYTES) return null;
  try {
    const answer = await state.client.task({ op: "file_read", id: fileId });
    const id = `window-${fileId}`;
    const opened = await host.call("egg_open", base64ToBytes(answer.base64), { id });
    return {
      session: { ...opened, session_id: id, overview_base64: null, in_window: true },
      send: (config) => host.call("egg_update", null, { id, config, needAudio: false, autoDb: false }),
      close: () => host.call("egg_close", null, { id }),
    };
  } catch {
    return null;
  }
}

export async function openEggPreview(fileId, config, entrySize = 0) {
  await closeEggPreview();
  try {
    const local = await openInWindow(fileId, entrySize);
    const session = local ? local.session : await state.client.task({ op: "egg_preview_open", id: fileId });
    preview.session = session;
    preview.closeInWindow = local ? local.close : null;
    preview.durationS = session.sample_count && session.sample_rate_hz ? session.sample_count / session.sample_rate_hz : 0;
    preview.region = { start: 0, end: preview.durationS > 60 ? Math.min(10, preview.durationS) : null };
    preview.micro = { centerS: preview.region.end ? preview.region.end / 2 : preview.durationS / 2, widthMs: 50 };
    preview.requests = new PreviewRequests({
      send: local ? local.send
        : (c) => state.client.task({ op: "egg_preview_update", session: session.session_id, config: c }),
      onResult: (result) => showResult(result),
      onError: (e) => showError(e, { op: "egg_preview_update" }),
    });
    preview.baseConfig = config;
    renderEggPreview();
    requestView();
  } catch (e) {
    showError(e, { op: "egg_preview_open" });
  }
}

export async function closeEggPreview() {
  if (!preview.session) return;
  const id = preview.session.session_id;
  preview.requests.cancel();
  preview.session = null;
  preview.result = null;
  if (preview.audioUrl) URL.revokeObjectURL(preview.audioUrl);
  preview.audioUrl = null;
  renderEggPreview();
  const closeInWindow = preview.closeInWindow;
  preview.closeInWindow = null;
  try {
    if (closeInWindow) await closeInWindow();
    else await state.client.task({ op: "egg_preview_close", session: id });
  } catch (e) {
    showError(e, { op: "egg_preview_close" });
  }
}

function requestView() {
  if (!preview.session) return;
  const config = { ...preview.baseConfig(), mode: "preview", roi_start: preview.region.start, roi_end: preview.region.end,
    micro_center: preview.micro.centerS, micro_width_ms: preview.micro.widthMs,
    spec_vmin: preview.db.vmin, spec_vmax: preview.db.vmax };
  preview.requests.schedule(config);
}

function showResult(result) {
  preview.result = result;
  if (result.audio_base64) {
    if (preview.audioUrl) URL.revokeObjectURL(preview.audioUrl);
    const bytes = Uint8Array.from(atob(result.audio_base64), (c) => c.charCodeAt(0));
    preview.audioUrl = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
  }
  const suggested = result.preview.suggested_db_range;
  if (preview.auto && suggested && (suggested[0] !== preview.db.vmin || suggested[1] !== preview.db.vmax)) {
    preview.db = { vmin: suggested[0], vmax: suggested[1] };
    requestView();
  }
  renderEggPreview();
}

// ---------------------------------------------------------------- drawing

function canvas(id, height) {
  return h("canvas", { id, width: WIDTH, height, class: "egg-preview-canvas" });
}

function line(g, xs, ys, x0, x1, y0, y1, height, colour) {
  g.strokeStyle = colour;
  g.beginPath();
  let started = false;
  for (let i = 0; i < xs.length; i++) {
    if (ys[i] === null) { started = false; continue; }
    const x = ((xs[i] - x0) / (x1 - x0)) * WIDTH;
    const y = height - ((ys[i] - y0) / (y1 - y0 || 1)) * height;
    if (started) g.lineTo(x, y); else g.moveTo(x, y);
    started = true;
  }
  g.stroke();
}

function extent(values) {
  const finite = values.filter((v) => v !== null && Number.isFinite(v));
  return finite.length ? [Math.min(...finite), Math.max(...finite)] : [0, 1];
}

function drawMicro(el, p) {
  const g = el.getContext("2d");
  if (!g) return;
  g.clearRect(0, 0, WIDTH, MICRO_HEIGHT);
  const x0 = preview.micro.centerS - preview.micro.widthMs / 2000;
  const x1 = preview.micro.centerS + preview.micro.widthMs / 2000;
  const half = MICRO_HEIGHT / 2;
  const [a0, a1] = extent(p.audio.values);
  const [e0, e1] = extent(p.egg.values);
  g.save();
  line(g, p.audio.times, p.audio.values, x0, x1, a0, a1, half, "#1f4e8c");
  g.translate(0, half);
  line(g, p.egg.times, p.egg.values, x0, x1, e0, e1, half, "#8c2d1f");
  g.restore();
  for (const [marks, colour] of [[p.gci, "#d22"], [p.goi, "#2a2"]]) {
    g.strokeStyle = colour;
    for (const f of marksIn(marks, preview.micro)) {
      g.beginPath();
      g.moveTo(f * WIDTH, 0);
      g.lineTo(f * WIDTH, MICRO_HEIGHT);
      g.stroke();
    }
  }
}

function drawSeries(el, result) {
  const g = el.getContext("2d");
  if (!g) return;
  g.clearRect(0, 0, WIDTH, SERIES_HEIGHT);
  const { start_s: x0, end_s: x1 } = result.selection;
  const p = result.preview;
  const half = SERIES_HEIGHT / 2;
  line(g, p.cq.times, p.cq.values, x0, x1, 0, 1, half, "#444");
  line(g, p.sq.times, p.sq.values, x0, x1, -1.1, 1.1, half, "#999");
  g.save();
  g.translate(0, half);
  const f0 = [p.praat, p.gci_f0, p.reaper].filter(Boolean);
  const [f0lo, f0hi] = extent(f0.flatMap((s) => s.values));
  for (const [series, colour] of [[p.praat, "#1f4e8c"], [p.gci_f0, "#8c2d1f"], [p.reaper, "#007a70"]]) {
    if (series) line(g, series.times, series.values, x0, x1, f0lo, f0hi, half, colour);
  }
  g.restore();
}

function drawOverview(el) {
  const g = el.getContext("2d");
  if (!g || !preview.durationS) return;
  g.clearRect(0, 0, WIDTH, STRIP_HEIGHT);
  g.fillStyle = "rgba(31, 78, 140, 0.2)";
  const end = preview.region.end ?? preview.durationS;
  g.fillRect((preview.region.start / preview.durationS) * WIDTH, 0, ((end - preview.region.start) / preview.durationS) * WIDTH, STRIP_HEIGHT);
}

// A drag on the overview strip chooses the region (at most 60 s).
function dragRegion(el) {
  let from = null;
  const at = (event) => (event.offsetX / WIDTH) * preview.durationS;
  el.addEventListener("mousedown", (event) => { from = at(event); });
  el.addEventListener("mouseup", (event) => {
    if (from === null) return;
    const to = at(event);
    const start = Math.max(0, Math.min(from, to));
    const end = Math.min(preview.durationS, Math.max(from, to), start + 60);
    from = null;
    if (end - start < 0.05) return;
    preview.region = { start, end };
    preview.micro = microView(preview.micro, "at", { durationS: preview.durationS, time: (start + end) / 2 });
    requestView();
    renderEggPreview();
  });
}

function microAction(action) {
  preview.micro = microView(preview.micro, action, { durationS: preview.durationS });
  requestView();
}

function slider(name) {
  return h("label", {}, t(`egg.preview.${name}`),
    h("input", { type: "range", min: -160, max: 20, step: 1, value: preview.db[name], id: `egg-preview-${name}`,
      oninput: (event) => {
        preview.db = dbRange({ ...preview.db, [name]: Number(event.target.value) }, name);
        preview.auto = false;
        requestView();
      } }));
}

export function renderEggPreview() {
  const root = $("egg-preview");
  if (!root) return;
  if (!preview.session) {
    root.replaceChildren();
    return;
  }
  // Where the session runs: "window" (the in-browser host) or "service".
  root.dataset.computedIn = preview.session.in_window ? "window" : "service";
  const button = (id, label, onclick) => h("button", { class: "secondary", type: "button", id, onclick }, label);
  const strip = canvas("egg-preview-overview", STRIP_HEIGHT);
  dragRegion(strip);
  const micro = canvas("egg-preview-micro", MICRO_HEIGHT);
  const series = canvas("egg-preview-series", SERIES_HEIGHT);
  const result = preview.result;
  const psd = result ? h("img", { id: "egg-preview-psd", alt: t("egg.preview.spectrogram"), src: `data:image/png;base64,${result.psd_base64}` })
    : h("p", { class: "muted", text: t("egg.preview.waiting") });
  // replaceChildren would write a null as the text "null": absent parts are left out
  root.replaceChildren(...[
    h("h3", { text: t("egg.preview.title") }),
    preview.session.overview_base64 ? strip : null,
    h("div", { class: "toolbar" },
      button("egg-preview-zoom-in", t("egg.zoomIn"), () => microAction("in")),
      button("egg-preview-zoom-out", t("egg.zoomOut"), () => microAction("out")),
      button("egg-preview-left", "◀", () => microAction("left")),
      button("egg-preview-right", "▶", () => microAction("right")),
      button("egg-preview-close", t("egg.preview.close"), () => closeEggPreview())),
    micro, series, psd,
    h("div", { class: "toolbar" }, slider("vmin"), slider("vmax"),
      h("label", {}, h("input", { type: "checkbox", id: "egg-preview-auto", checked: preview.auto,
        onchange: (event) => {
          preview.auto = event.target.checked;
          if (preview.auto && preview.result) showResult(preview.result);
        } }), t("egg.preview.auto"))),
    preview.audioUrl ? h("audio", { id: "egg-preview-audio", controls: true, src: preview.audioUrl }) : null,
  ].filter((part) => part !== null));
  drawOverview(strip);
  if (result) {
    drawMicro(micro, result.preview);
    drawSeries(series, result);
  }
}

// Canvas drawing of the result view: stacked panels of time series over a
// common time axis, with the TextGrid intervals of each tier beneath them,
// one lane per tier.

export const COLORS = ["#1f6fb2", "#d0632b", "#2b9348", "#8e44ad", "#b8860b", "#c0392b"];
const MARGIN_LEFT = 64;
const MARGIN_RIGHT = 12;
const AXIS_HEIGHT = 22;
const LANE_HEIGHT = 34;
// The most values the robust range sorts.
const ROBUST_SAMPLE = 4096;
// Lanes get narrower when a TextGrid has many tiers, never below this.
const MIN_LANE_HEIGHT = 20;
const PANEL_GAP = 10;
// The band at the top of a panel that its legend covers: tracks are drawn
// below it, so the legend never hides a curve's highest values. A panel over
// a picture keeps the picture's full height and its legend over the picture.
const LEGEND_BAND = 20;
const MAX_TICK_DECIMALS = 6;

// Round tick values covering [lo, hi], about `count` of them.
export function niceTicks(lo, hi, count = 5) {
  if (!(hi > lo)) return [lo];
  const raw = (hi - lo) / Math.max(1, count);
  const mag = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw) || 10 * mag;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
  return out;
}

function valueRange(series) {
  let lo = Infinity, hi = -Infinity;
  for (const s of series) {
    const v = s.v;
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      if (Number.isFinite(x)) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      }
    }
  }
  if (lo === Infinity) return [0, 1];
  if (lo === hi) return [lo - 1, hi + 1];
  const pad = (hi - lo) * 0.06;
  return [lo - pad, hi + pad];
}

// The value range of a panel whose data may hold a few wild values (an
// octave error of the F0 tracker): from the `share` quantile to the 1 -
// `share` quantile of the finite values, padded, and kept inside `bounds`
// ([lo, hi], the analysis' F0 range) when given. A lone outlier then runs
// off the panel instead of flattening every contour.
export function robustRange(series, { share = 0.01, bounds = null } = {}) {
  let n = 0;
  for (const s of series) n += s.v.length;
  // every value up to a few thousand, else an even sample of them: the
  // quantiles stay, the sorting per frame stays small
  const stride = Math.max(1, Math.ceil(n / ROBUST_SAMPLE));
  const all = new Float64Array(Math.ceil(n / stride) + series.length);
  n = 0;
  for (const s of series) {
    const v = s.v;
    for (let i = 0; i < v.length; i += stride) if (Number.isFinite(v[i])) all[n++] = v[i];
  }
  if (!n) return bounds ? [bounds[0], bounds[1]] : [0, 1];
  const values = all.subarray(0, n).sort();
  const at = (q) => values[Math.min(values.length - 1, Math.max(0, Math.round(q * (values.length - 1))))];
  let lo = at(share), hi = at(1 - share);
  if (lo === hi) { lo -= 1; hi += 1; }
  const pad = (hi - lo) * 0.08;
  lo -= pad;
  hi += pad;
  if (bounds) {
    lo = Math.max(lo, bounds[0]);
    hi = Math.min(hi, bounds[1]);
    if (!(hi > lo)) [lo, hi] = bounds;
  }
  return [lo, hi];
}

// Labels of a run of ticks: as many decimals as the step between them
// needs, so that ticks over a narrow range (a steady F0 of 120.0 to 120.3 Hz)
// never read alike.
export function tickLabels(ticks) {
  if (ticks.length < 2) return ticks.map((v) => formatSingle(v));
  const step = Math.abs(ticks[1] - ticks[0]);
  let decimals = 0;
  while (decimals < MAX_TICK_DECIMALS && Math.abs(step * 10 ** decimals - Math.round(step * 10 ** decimals)) > 1e-6 * 10 ** decimals) decimals++;
  return ticks.map((v) => (Math.abs(v) < step * 1e-9 ? 0 : v).toFixed(decimals));
}

function formatSingle(v) {
  const a = Math.abs(v);
  if (a >= 10 || a === 0) return v.toFixed(0);
  if (a >= 1) return v.toFixed(1);
  return v.toPrecision(2);
}

// options: {start, end, panels, tiers: [{name, intervals: [{xmin, xmax,
// text}]}] (one lane each, may be empty), labels: {time}}. A panel: {title, unit, series: [{label, color, t, v}]},
// and optionally `range` ([lo, hi], fixed instead of fitted to the data),
// `weight` (its share of the height, default 1), `underlay` (a function
// (ctx, {left, top, width, height}) that paints the panel's background,
// clipped to it; the panel then draws no grid lines) and `halo` (tracks
// outlined in white, to stay readable over a picture).
// Answers {plotLeft, plotWidth, panels: [{top, height}]}.
export function drawChart(ctx, width, height, options) {
  const { start, end, panels } = options;
  const tiers = options.tiers ?? [];
  ctx.save();
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
  const plotW = Math.max(10, width - MARGIN_LEFT - MARGIN_RIGHT);
  const laneH = tiers.length ? Math.max(MIN_LANE_HEIGHT, Math.min(LANE_HEIGHT, Math.floor((height * 0.3) / tiers.length))) : 0;
  const usable = height - AXIS_HEIGHT - laneH * tiers.length - PANEL_GAP * panels.length;
  const weights = panels.map((p) => (p.weight > 0 ? p.weight : 1));
  const totalWeight = weights.reduce((a, b) => a + b, 0) || 1;
  const xOf = (t) => MARGIN_LEFT + ((t - start) / (end - start)) * plotW;
  ctx.font = "11px sans-serif";
  ctx.textBaseline = "middle";
  let top = PANEL_GAP / 2;
  const rects = [];
  panels.forEach((panel, index) => {
    const panelH = Math.max(30, (usable * weights[index]) / totalWeight);
    rects.push({ top, height: panelH });
    const [lo, hi] = panel.range ?? valueRange(panel.series);
    const band = panel.underlay ? 0 : Math.min(LEGEND_BAND, panelH / 3);
    const yOf = (v) => top + panelH - ((v - lo) / (hi - lo)) * (panelH - band);
    if (panel.underlay) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(MARGIN_LEFT, top, plotW, panelH);
      ctx.clip();
      panel.underlay(ctx, { left: MARGIN_LEFT, top, width: plotW, height: panelH });
      ctx.restore();
    }
    ctx.strokeStyle = "#d8dde3";
    ctx.lineWidth = 1;
    ctx.strokeRect(MARGIN_LEFT + 0.5, top + 0.5, plotW - 1, panelH - 1);
    ctx.fillStyle = "#56606b";
    ctx.textAlign = "right";
    const ticks = niceTicks(lo, hi, Math.max(3, Math.floor(panelH / 28)));
    const labels = tickLabels(ticks);
    ticks.forEach((tick, i) => {
      const y = Math.round(yOf(tick)) + 0.5;
      if (y < top || y > top + panelH) return;
      ctx.fillText(labels[i], MARGIN_LEFT - 6, y);
      if (panel.underlay) return;
      ctx.beginPath();
      ctx.strokeStyle = "#eef1f4";
      ctx.moveTo(MARGIN_LEFT, y);
      ctx.lineTo(MARGIN_LEFT + plotW, y);
      ctx.stroke();
    });
    ctx.save();
    ctx.beginPath();
    ctx.rect(MARGIN_LEFT, top, plotW, panelH);
    ctx.clip();
    const trace = (s) => {
      ctx.beginPath();
      let pen = false;
      const { t, v } = s;
      for (let i = 0; i < t.length; i++) {
        const y = v[i];
        if (!Number.isFinite(y)) { pen = false; continue; }
        const px = xOf(t[i]), py = yOf(y);
        if (pen) ctx.lineTo(px, py);
        else { ctx.moveTo(px, py); pen = true; }
      }
      ctx.stroke();
    };
    if (panel.halo) {
      ctx.strokeStyle = "rgba(255,255,255,0.9)";
      ctx.lineWidth = 3.5;
      ctx.lineJoin = "round";
      panel.series.forEach(trace);
    }
    panel.series.forEach((s, k) => {
      ctx.strokeStyle = s.color || COLORS[k % COLORS.length];
      ctx.lineWidth = panel.halo ? 1.75 : 1.25;
      trace(s);
    });
    ctx.restore();
    // legend
    ctx.textAlign = "left";
    let lx = MARGIN_LEFT + 8;
    const title = panel.unit ? `${panel.title} (${panel.unit})` : panel.title;
    let legendWidth = ctx.measureText(title).width + 14;
    for (const s of panel.series) legendWidth += ctx.measureText(s.label).width + 30;
    ctx.fillStyle = "rgba(255,255,255,0.85)";
    ctx.fillRect(MARGIN_LEFT + 2, top + 2, Math.min(plotW - 4, legendWidth), 16);
    ctx.fillStyle = "#34404a";
    ctx.fillText(title, lx, top + 10);
    lx += ctx.measureText(title).width + 14;
    panel.series.forEach((s, k) => {
      ctx.fillStyle = s.color || COLORS[k % COLORS.length];
      ctx.fillRect(lx, top + 6, 12, 3);
      ctx.fillStyle = "#34404a";
      ctx.fillText(s.label, lx + 16, top + 10);
      lx += ctx.measureText(s.label).width + 30;
    });
    top += panelH + PANEL_GAP;
  });
  for (const tier of tiers) {
    drawLane(ctx, tier, { top, height: laneH, plotW, start, end, xOf });
    top += laneH;
  }
  ctx.fillStyle = "#56606b";
  ctx.textAlign = "center";
  const timeTicks = niceTicks(start, end, Math.max(2, Math.floor(plotW / 90)));
  tickLabels(timeTicks).forEach((label, i) => ctx.fillText(label, xOf(timeTicks[i]), top + 11));
  ctx.textAlign = "left";
  ctx.fillText(options.labels?.time ?? "s", 4, top + 11);
  ctx.restore();
  return { plotLeft: MARGIN_LEFT, plotWidth: plotW, panels: rects };
}

// One tier's lane: its intervals between the panels and the time axis, its
// name in the margin at the left.
function drawLane(ctx, tier, { top, height, plotW, start, end, xOf }) {
  ctx.strokeStyle = "#b9c2cc";
  ctx.lineWidth = 1;
  ctx.strokeRect(MARGIN_LEFT + 0.5, top + 0.5, plotW - 1, height - 1);
  ctx.fillStyle = "#56606b";
  ctx.textAlign = "right";
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, top, MARGIN_LEFT - 4, height);
  ctx.clip();
  ctx.fillText(tier.name, MARGIN_LEFT - 6, top + height / 2);
  ctx.restore();
  ctx.textAlign = "center";
  for (const iv of tier.intervals) {
    if (iv.xmax < start || iv.xmin > end) continue;
    const x0 = Math.max(MARGIN_LEFT, xOf(iv.xmin)), x1 = Math.min(MARGIN_LEFT + plotW, xOf(iv.xmax));
    ctx.fillStyle = iv.text ? "#e8f1fa" : "#ffffff";
    ctx.fillRect(x0, top + 1, Math.max(1, x1 - x0), height - 2);
    ctx.strokeStyle = "#7f8c99";
    ctx.beginPath();
    ctx.moveTo(Math.round(x0) + 0.5, top);
    ctx.lineTo(Math.round(x0) + 0.5, top + height);
    ctx.stroke();
    if (iv.text && x1 - x0 > 14) {
      ctx.fillStyle = "#1d2a36";
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0, top, x1 - x0, height);
      ctx.clip();
      ctx.fillText(iv.text, (x0 + x1) / 2, top + height / 2);
      ctx.restore();
    }
  }
}

// Zoom arithmetic of the time axis: scale the visible range by `factor`
// around time `at`, kept inside [0, duration] and no narrower than `minSpan`.
export function zoomRange([start, end], factor, at, duration, minSpan = 0.01) {
  let span = Math.min(duration, Math.max(minSpan, (end - start) * factor));
  const ratio = end > start ? (at - start) / (end - start) : 0.5;
  let s = at - ratio * span;
  s = Math.max(0, Math.min(s, duration - span));
  return [s, s + span];
}

export function panRange([start, end], delta, duration) {
  const span = end - start;
  const s = Math.max(0, Math.min(start + delta, duration - span));
  return [s, s + span];
}

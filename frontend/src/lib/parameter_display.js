// The parameter display (module M02) without the page: the groups of
// parameters a user arranges, which stored column each shown parameter
// reads, the window asked of a parameter bundle for the visible range, the
// statistics as the page writes them, and the settings it keeps.
//
//   Group: {id, title, parameters: [catalogue key or stored column name]}
//
// A group's title may be empty: the page then names it by its place.

// The service's bounds of one window: display columns and named tracks.
export const MIN_WIDTH = 32;
export const MAX_WIDTH = 4000;
export const MAX_WINDOW_PARAMETERS = 128;
// The narrowest visible range, in seconds.
export const MIN_SPAN_S = 0.01;
export const MAX_GROUPS = 16;
export const MAX_GROUP_PARAMETERS = 32;
export const MAX_TITLE = 80;

export const DEFAULT_GROUPS = Object.freeze([
  Object.freeze({ id: "f0", title: "", parameters: Object.freeze(["pF0", "rF0"]) }),
  Object.freeze({ id: "intensity", title: "", parameters: Object.freeze(["Intensity"]) }),
]);

export function defaultGroups() {
  return DEFAULT_GROUPS.map((g) => ({ id: g.id, title: g.title, parameters: [...g.parameters] }));
}

// ---------------------------------------------------------------- groups

function cleanTitle(title) {
  return String(title ?? "").replace(/\s+/g, " ").trim().slice(0, MAX_TITLE);
}

function newId(groups) {
  const taken = new Set(groups.map((g) => g.id));
  let n = groups.length + 1;
  while (taken.has(`g${n}`)) n++;
  return `g${n}`;
}

// Each edit answers new groups and leaves the given ones as they were; an
// edit that cannot apply (unknown group, a full group, a parameter twice)
// answers the groups unchanged.
export function addGroup(groups, title = "") {
  if (groups.length >= MAX_GROUPS) return groups;
  return [...groups, { id: newId(groups), title: cleanTitle(title), parameters: [] }];
}

export function removeGroup(groups, id) {
  return groups.filter((g) => g.id !== id);
}

export function renameGroup(groups, id, title) {
  return groups.map((g) => (g.id === id ? { ...g, title: cleanTitle(title) } : g));
}

export function addParameter(groups, id, key) {
  if (typeof key !== "string" || key === "") return groups;
  return groups.map((g) => (g.id === id && !g.parameters.includes(key) && g.parameters.length < MAX_GROUP_PARAMETERS
    ? { ...g, parameters: [...g.parameters, key] } : g));
}

export function removeParameter(groups, id, key) {
  return groups.map((g) => (g.id === id ? { ...g, parameters: g.parameters.filter((k) => k !== key) } : g));
}

// Groups as kept settings hold them (an account's preferences or the
// window's file may hold anything): well-formed groups are taken, ids made
// unique, titles cut, parameters deduplicated; null when nothing usable.
export function normalizeGroups(value) {
  if (!Array.isArray(value)) return null;
  const out = [];
  const ids = new Set();
  for (const item of value.slice(0, MAX_GROUPS)) {
    if (!item || typeof item !== "object" || !Array.isArray(item.parameters)) continue;
    let id = typeof item.id === "string" && /^[A-Za-z0-9_-]{1,40}$/.test(item.id) ? item.id : newId(out);
    if (ids.has(id)) id = newId(out);
    ids.add(id);
    const parameters = [...new Set(item.parameters.filter((k) => typeof k === "string" && k !== "" && k.length <= 200))]
      .slice(0, MAX_GROUP_PARAMETERS);
    out.push({ id, title: cleanTitle(typeof item.title === "string" ? item.title : ""), parameters });
  }
  return out.length || value.length === 0 ? out : null;
}

// ---------------------------------------------------------------- which column

// The column a group's parameter reads in a table with the `available`
// keys: with `reaper` a measure taken along the Praat F0 ("…_pF0") reads
// its twin along the REAPER F0 ("…_rF0"), and without `correction` a
// formant-corrected harmonic measure ("H1H2c…") its uncorrected twin
// ("H1H2u…"), each only where the table holds the twin; null when the
// table holds neither.
export function resolveKey(key, available, { reaper = false, correction = true } = {}) {
  let wanted = key;
  if (reaper && wanted.endsWith("_pF0") && available.has(wanted.slice(0, -4) + "_rF0")) wanted = wanted.slice(0, -4) + "_rF0";
  if (!correction) {
    const m = /^(H1H2|H2H4|H1A1|H1A2|H1A3|H42K|H2KH5K)c(_[a-z]F0)?$/.exec(wanted);
    if (m && available.has(`${m[1]}u${m[2] ?? ""}`)) wanted = `${m[1]}u${m[2] ?? ""}`;
  }
  return available.has(wanted) ? wanted : null;
}

// The curves of the groups: [{group, key, column}] in group order, column
// null where the table lacks the parameter; `columns` the keys to ask for,
// each once, at most MAX_WINDOW_PARAMETERS.
export function displayPlan(groups, available, options = {}) {
  const curves = [];
  const columns = [];
  for (const g of groups) {
    for (const key of g.parameters) {
      const column = resolveKey(key, available, options);
      curves.push({ group: g.id, key, column });
      if (column && !columns.includes(column) && columns.length < MAX_WINDOW_PARAMETERS) columns.push(column);
    }
  }
  return { curves, columns };
}

// ---------------------------------------------------------------- the web page's tables

// On the server's page a recording's saved table is the result of its
// newest succeeded acoustic analysis among the workspace's batches (as the
// batch list gives them): recording name -> {job, at}. Segment batches and
// items not (yet) succeeded give none.
export function workspaceAnalyses(batches) {
  const out = new Map();
  for (const batch of Array.isArray(batches) ? batches : []) {
    if (!batch || batch.operation !== "acoustic_analysis" || !batch.summary || !Array.isArray(batch.summary.items)) continue;
    const names = Array.isArray(batch.audio_names) ? batch.audio_names : [];
    const at = Number.isFinite(batch.created_at) ? batch.created_at : 0;
    for (const item of batch.summary.items) {
      const name = item ? names[item.index] : undefined;
      if (!item || item.state !== "succeeded" || typeof item.job_id !== "string" || typeof name !== "string") continue;
      const known = out.get(name);
      if (!known || at > known.at) out.set(name, { job: item.job_id, at });
    }
  }
  return out;
}

// ---------------------------------------------------------------- the window

// The visible range kept inside the recording: at least MIN_SPAN_S (or
// the whole recording when shorter), never before 0 or past the end.
export function clampRange([start, end], duration) {
  const total = duration > 0 ? duration : 1;
  let span = Number.isFinite(end - start) ? end - start : total;
  span = Math.min(total, Math.max(Math.min(MIN_SPAN_S, total), span));
  const s = Math.max(0, Math.min(Number.isFinite(start) ? start : 0, total - span));
  return [s, s + span];
}

// The view a bundle's window is asked for: the visible range, as many
// columns as the plot has pixels (within the service's bounds) and the
// columns shown.
export function windowView(range, duration, widthPx, columns) {
  const [start, end] = clampRange(range, duration);
  const width = Math.max(MIN_WIDTH, Math.min(MAX_WIDTH, Math.round(Number.isFinite(widthPx) ? widthPx : MIN_WIDTH)));
  return { start, end, width, parameters: [...new Set(columns)].slice(0, MAX_WINDOW_PARAMETERS) };
}

// ---------------------------------------------------------------- statistics

// A number as the statistics show it: five significant digits without
// trailing zeros, whole numbers above 100,000, tiny ones in exponent form;
// "—" for no value.
export function formatNumber(value) {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  if (value === 0) return "0";
  const a = Math.abs(value);
  if (a >= 1e5) return value.toFixed(0);
  if (a < 1e-3) return value.toExponential(2);
  return String(Number(value.toPrecision(5)));
}

// {count, mean, min, max} texts of a statistic (null: not known yet).
export function formatStats(stat) {
  if (!stat) return { count: "—", mean: "—", min: "—", max: "—" };
  return {
    count: Number.isInteger(stat.count) ? String(stat.count) : "—",
    mean: formatNumber(stat.mean), min: formatNumber(stat.min), max: formatNumber(stat.max),
  };
}

// ---------------------------------------------------------------- kept settings

export const KEPT_KEYS = ["groups", "reaper", "correction", "recursive", "showBoth", "showSpectrogram", "panelWidths"];

export function defaultSettings() {
  return { groups: defaultGroups(), reaper: false, correction: true, recursive: false, showBoth: false, showSpectrogram: false,
    panelWidths: {} };
}

export function keptValues(settings) {
  return Object.fromEntries(KEPT_KEYS.map((k) => [k, k === "groups" ? settings.groups.map((g) => ({ ...g, parameters: [...g.parameters] }))
    : k === "panelWidths" ? { ...settings.panelWidths } : settings[k]]));
}

// Settings from kept values: each key of the right type is taken, any other
// keeps its default.
export function restoreSettings(values) {
  const out = defaultSettings();
  if (!values || typeof values !== "object") return out;
  const groups = normalizeGroups(values.groups);
  if (groups) out.groups = groups;
  for (const k of ["reaper", "correction", "recursive", "showBoth", "showSpectrogram"]) {
    if (typeof values[k] === "boolean") out[k] = values[k];
  }
  const widths = values.panelWidths;
  if (widths && typeof widths === "object" && !Array.isArray(widths)) {
    for (const [k, v] of Object.entries(widths)) if (Number.isFinite(v) && v > 0 && v < 10000) out.panelWidths[k] = v;
  }
  return out;
}

// ---------------------------------------------------------------- the list's width

// The list of recordings beside the curves is as wide as the user drags it,
// kept under `panelWidths.side` (CSS pixels); the curves keep at least
// MIN_MAIN_WIDTH of the page, so a width kept on a wide screen is narrowed
// on a small one without being forgotten.
export const SIDE_WIDTH = 220;
export const MIN_SIDE_WIDTH = 140;
export const MAX_SIDE_WIDTH = 640;
export const MIN_MAIN_WIDTH = 360;
// One arrow key's move of the divider.
export const SIDE_STEP = 16;

function fitSide(px, available) {
  const room = Number.isFinite(available) ? available - MIN_MAIN_WIDTH : MAX_SIDE_WIDTH;
  const most = Math.max(MIN_SIDE_WIDTH, Math.min(MAX_SIDE_WIDTH, room));
  return Math.round(Math.min(most, Math.max(MIN_SIDE_WIDTH, px)));
}

// The list's width on a page `available` pixels wide (unknown: any).
export function sideWidth(panelWidths, available = Infinity) {
  const kept = panelWidths && Number.isFinite(panelWidths.side) ? panelWidths.side : SIDE_WIDTH;
  return fitSide(kept, available);
}

// Widths with the list set to `px` (within its bounds); the other keys kept.
export function withSideWidth(panelWidths, px, available = Infinity) {
  return { ...panelWidths, side: fitSide(Number.isFinite(px) ? px : SIDE_WIDTH, available) };
}

// The width a key on the focused divider asks for, or null for other keys.
export function sideWidthForKey(key, width) {
  if (key === "ArrowLeft") return width - SIDE_STEP;
  if (key === "ArrowRight") return width + SIDE_STEP;
  if (key === "Home") return MIN_SIDE_WIDTH;
  if (key === "End") return MAX_SIDE_WIDTH;
  return null;
}

// The window's page settings file holds objects at most four levels deep:
// there each group is kept flat, as [id, title, ...parameters].
export function pageFileValue(kept) {
  return { ...kept, groups: kept.groups.map((g) => [g.id, g.title, ...g.parameters]) };
}

export function fromPageFile(value) {
  if (!value || typeof value !== "object" || !Array.isArray(value.groups)) return value;
  const groups = value.groups.map((g) => (Array.isArray(g)
    ? { id: g[0], title: typeof g[1] === "string" ? g[1] : "", parameters: g.slice(2) } : g));
  return { ...value, groups };
}

// A curve's value range: the robust range of its points (`fitted`),
// widened about its middle to at least 2 % of the middle's size (or 1e-6
// near zero), so a steady track (an F0 of 120 Hz ± 0.0001) is drawn as the
// flat line it is, not as noise magnified to fill the panel.
export const MIN_RELATIVE_SPAN = 0.02;

export function curveRange([lo, hi]) {
  const mid = (lo + hi) / 2;
  const least = Math.max(Math.abs(mid) * MIN_RELATIVE_SPAN, 1e-6);
  if (hi - lo >= least) return [lo, hi];
  return [mid - least / 2, mid + least / 2];
}

// The recording's panels above the curves: the waveform, or with
// `showSpectrogram` the spectrogram instead, or with `showBoth` the two.
export function signalPanels({ showSpectrogram = false, showBoth = false } = {}) {
  return { wave: showBoth || !showSpectrogram, spectrogram: showBoth || showSpectrogram };
}

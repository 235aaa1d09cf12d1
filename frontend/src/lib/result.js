// Acoustic results in the page: the versioned result document
// (result.zav.json), the parameter tables and the decimated windows of large
// bundles all become one shape that the result view draws from.
//
//   ResultData: {times: Float64Array, numeric: Map key -> {key, label, unit,
//   values: Float64Array}, text: Map key -> string[], order: [...],
//   metadata, duration}
//
// A source answers window(names, start, end, width) with the kept points of
// each named column (see decimate.js), stats(names) with the table rows and
// frames(names, start, end) with the rows of a range ({times, columns: key ->
// values, complete}) for export.

import { decimate, lowerBound, rangeStats, upperBound } from "./decimate.js";
import { keyOfColumn, labelOf, unitOf } from "./parameters.js";

export class ResultFormatError extends Error {
  constructor(reason) {
    super(reason);
    this.code = "result_format";
  }
}

function need(condition, reason) {
  if (!condition) throw new ResultFormatError(reason);
}

// Parses the text (or the already parsed object) of a result document.
export function parseResultDocument(input) {
  let doc = input;
  if (typeof input === "string") {
    try {
      doc = JSON.parse(input);
    } catch {
      throw new ResultFormatError("not JSON");
    }
  }
  need(doc && typeof doc === "object" && !Array.isArray(doc), "not an object");
  need(doc.schema_version === "m01/1", "unknown schema version");
  need(Array.isArray(doc.times_s), "no time axis");
  need(Array.isArray(doc.numeric) && Array.isArray(doc.text), "no columns");
  const n = doc.times_s.length;
  const times = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const t = doc.times_s[i];
    need(typeof t === "number" && Number.isFinite(t), "time is not a number");
    need(i === 0 || t > times[i - 1], "times do not increase");
    times[i] = t;
  }
  const numeric = new Map();
  for (const column of doc.numeric) {
    need(column && typeof column.key === "string", "numeric column without key");
    need(Array.isArray(column.values) && column.values.length === n, `column ${column.key} does not match the time axis`);
    const values = new Float64Array(n);
    const codes = Array.isArray(column.nonfinite) ? column.nonfinite : null;
    for (let i = 0; i < n; i++) {
      const v = column.values[i];
      if (v === null) {
        // 2 and 3 are +/- infinity: shown as gaps like NaN, counted apart
        values[i] = codes && codes[i] === 2 ? Infinity : codes && codes[i] === 3 ? -Infinity : NaN;
      } else {
        need(typeof v === "number", `column ${column.key} holds a non-number`);
        values[i] = v;
      }
    }
    numeric.set(column.key, {
      key: column.key,
      label: typeof column.label === "string" ? column.label : labelOf(column.key),
      unit: typeof column.unit === "string" ? column.unit : unitOf(column.key),
      values,
    });
  }
  const text = new Map();
  for (const column of doc.text) {
    need(column && typeof column.key === "string" && Array.isArray(column.values) && column.values.length === n,
      "text column does not match the time axis");
    text.set(column.key, column.values.map((v) => (typeof v === "string" ? v : "")));
  }
  const decoded = doc.metadata && doc.metadata.decoded;
  const duration = decoded && decoded.sample_rate_hz > 0 ? decoded.sample_count / decoded.sample_rate_hz : (n ? times[n - 1] : 0);
  return {
    times, numeric, text,
    order: Array.isArray(doc.column_order) ? doc.column_order : ["Time_s", ...numeric.keys(), ...text.keys()],
    metadata: doc.metadata ?? null,
    duration,
  };
}

// A parameter table ({schema_version "m02/1", columns, kinds, rows}) as
// ResultData. Columns are stored under their labels; they come back as keys.
export function parseParameterTable(table) {
  need(table && table.schema_version === "m02/1", "unknown table schema");
  need(Array.isArray(table.columns) && Array.isArray(table.kinds) && Array.isArray(table.rows), "table without columns");
  need(table.columns.length === table.kinds.length, "columns and kinds differ in length");
  const timeAt = table.columns.indexOf("Time_s");
  need(timeAt >= 0, "table without Time_s");
  const rows = table.rows;
  const n = rows.length;
  const times = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    need(Array.isArray(rows[i]) && rows[i].length === table.columns.length, "ragged table row");
    const t = cellNumber(rows[i][timeAt]);
    need(Number.isFinite(t) && (i === 0 || t > times[i - 1]), "table times do not increase");
    times[i] = t;
  }
  const numeric = new Map();
  const text = new Map();
  table.columns.forEach((name, c) => {
    if (c === timeAt) return;
    const key = keyOfColumn(name);
    if (table.kinds[c] === "text" || name.startsWith("text_")) {
      text.set(key, rows.map((r) => (typeof r[c] === "string" ? r[c] : "")));
    } else {
      const values = new Float64Array(n);
      for (let i = 0; i < n; i++) values[i] = cellNumber(rows[i][c]);
      numeric.set(key, { key, label: name, unit: unitOf(key), values });
    }
  });
  return { times, numeric, text, order: table.columns.map(keyOfColumn), metadata: null, duration: n ? times[n - 1] : 0 };
}

function cellNumber(cell) {
  if (typeof cell === "number") return cell;
  if (cell === "+Infinity") return Infinity;
  if (cell === "-Infinity") return -Infinity;
  return NaN;
}

// Intervals of a per-frame text column: runs of equal, non-empty labels,
// each from its first frame's time to the next run's first frame.
export function intervalsOfTextColumn(times, labels) {
  const out = [];
  let i = 0;
  const n = labels.length;
  while (i < n) {
    let j = i + 1;
    while (j < n && labels[j] === labels[i]) j++;
    if (labels[i] !== "") {
      const end = j < n ? times[j] : times[n - 1] + (n > 1 ? times[n - 1] - times[n - 2] : 0);
      out.push({ xmin: times[i], xmax: end, text: labels[i] });
    }
    i = j;
  }
  return out;
}

// A source over ResultData held in the page.
export class MemorySource {
  constructor(data) {
    this.data = data;
    this.duration = Math.max(data.duration, data.times.length ? data.times[data.times.length - 1] : 0);
  }

  columns() {
    return [...this.data.numeric.values()].map(({ key, label, unit }) => ({ key, label, unit }));
  }

  async window(names, start, end, width) {
    const tracks = {};
    for (const name of names) {
      const column = this.data.numeric.get(name);
      if (column) tracks[name] = decimate(this.data.times, column.values, start, end, width);
    }
    return tracks;
  }

  async stats(names, start, end) {
    const out = {};
    for (const name of names) {
      const column = this.data.numeric.get(name);
      if (column) out[name] = rangeStats(this.data.times, column.values, start, end);
    }
    return out;
  }

  async frames(names, start, end) {
    const i0 = lowerBound(this.data.times, start), i1 = upperBound(this.data.times, end);
    const columns = {};
    for (const name of names) {
      const column = this.data.numeric.get(name);
      if (column) columns[name] = column.values.subarray(i0, i1);
    }
    return { times: this.data.times.subarray(i0, i1), columns, complete: true };
  }

  textTiers() {
    return [...this.data.text.keys()].map((key) => ({
      name: key.replace(/^text_/, ""),
      intervals: intervalsOfTextColumn(this.data.times, this.data.text.get(key)),
    }));
  }
}

// The widest window the service draws, used for exports of a bundle.
const EXPORT_COLUMNS = 4000;
// The most tracks one window answers.
const WINDOW_MAX_PARAMETERS = 128;

// The service's window statistics carry the mean of absolute values; the
// signed mean follows from it only when every value has one sign. Otherwise
// the mean is unknown (null) rather than a number that contradicts the
// minimum and maximum.
export function signedStats(stat) {
  const { count, mean, min, max } = stat;
  let signed = null;
  if (count > 0 && Number.isFinite(mean)) {
    if (min >= 0) signed = mean;
    else if (max <= 0) signed = -mean;
  }
  return { count, mean: signed, min: min ?? null, max: max ?? null };
}

// A source over a large parameter bundle that the service reads: each window
// asks for the points of the visible range only. `fetchWindow(view)` sends
// the "parameters" task with the view and answers the window document.
export class WindowSource {
  constructor(fetchWindow, first) {
    need(first && first.streamed === true && Array.isArray(first.columns), "not a parameter window");
    this.fetchWindow = fetchWindow;
    this.duration = typeof first.duration_s === "number" ? first.duration_s : 0;
    this.metadata = first.metadata ?? null;
    this.names = new Map(); // key -> stored column name
    first.columns.forEach((name, c) => {
      if (name !== "Time_s" && first.kinds[c] !== "text") this.names.set(keyOfColumn(name), name);
    });
    this.lastStats = {};
  }

  columns() {
    return [...this.names].map(([key, name]) => ({ key, label: name, unit: unitOf(key) }));
  }

  async window(names, start, end, width) {
    const wanted = names.filter((k) => this.names.has(k));
    const doc = await this.fetchWindow({
      start: Math.max(0, start), end: Math.min(1800, end), width: Math.max(32, Math.min(4000, Math.round(width))),
      parameters: wanted.map((k) => this.names.get(k)),
    });
    const tracks = {};
    for (const key of wanted) {
      const points = (doc.tracks && doc.tracks[this.names.get(key)]) || [];
      const t = new Float64Array(points.length), v = new Float64Array(points.length);
      points.forEach(([time, value], i) => { t[i] = time; v[i] = cellNumber(value); });
      tracks[key] = { t, v };
      if (doc.stats && doc.stats[this.names.get(key)]) this.lastStats[key] = signedStats(doc.stats[this.names.get(key)]);
    }
    return tracks;
  }

  // The bundle is read in windows only: the rows of a range come as the
  // widest window's kept points, which are every row while the range holds
  // at most two rows per column of it (`complete` says whether none was left
  // out).
  async frames(names, start, end) {
    const tracks = {};
    for (let i = 0; i < names.length; i += WINDOW_MAX_PARAMETERS) {
      Object.assign(tracks, await this.window(names.slice(i, i + WINDOW_MAX_PARAMETERS), start, end, EXPORT_COLUMNS));
    }
    const wanted = Object.keys(tracks);
    const times = [...new Set(wanted.flatMap((k) => Array.from(tracks[k].t)))].sort((a, b) => a - b);
    const at = new Map(times.map((time, i) => [time, i]));
    const columns = {};
    let complete = true;
    for (const key of wanted) {
      const values = new Float64Array(times.length).fill(NaN);
      const { t, v } = tracks[key];
      let finite = 0;
      for (let i = 0; i < t.length; i++) {
        values[at.get(t[i])] = v[i];
        if (Number.isFinite(v[i])) finite++;
      }
      columns[key] = values;
      if (this.lastStats[key] && this.lastStats[key].count !== finite) complete = false;
    }
    return { times: Float64Array.from(times), columns, complete };
  }

  async stats(names) {
    return Object.fromEntries(names.filter((k) => this.lastStats[k]).map((k) => [k, this.lastStats[k]]));
  }

  textTiers() {
    return [];
  }
}

// UTF-8 text of Base64 bytes (a verified result read answers Base64).
export function textOfBase64(b64, decodeBytes) {
  return new TextDecoder("utf-8", { fatal: true }).decode(decodeBytes(b64));
}

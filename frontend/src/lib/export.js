// The result view's CSV downloads: the frames of the visible range (one row
// per frame, time and each measure) and the summary table of that range.
// Plain RFC 4180 text with CRLF line ends; a cell without a value is empty.

const quote = (s) => (/[",\r\n]/.test(String(s)) ? `"${String(s).replace(/"/g, '""')}"` : String(s));

// A number as the shortest text that reads back to it; NaN empty, the
// infinities spelled out.
function cell(v) {
  if (v === null || v === undefined || Number.isNaN(v)) return "";
  if (v === Infinity) return "+Infinity";
  if (v === -Infinity) return "-Infinity";
  return String(v);
}

const heading = (c) => (c.unit ? `${c.label} (${c.unit})` : c.label);

// frames: {times, columns: key -> values}; columns: [{key, label, unit}] in
// the order wanted (those without values in `frames` are left out).
export function framesCsv(frames, columns) {
  const shown = columns.filter((c) => frames.columns[c.key]);
  const lines = [["time_s", ...shown.map(heading)].map(quote).join(",")];
  const n = frames.times.length;
  for (let i = 0; i < n; i++) {
    const row = [cell(frames.times[i])];
    for (const c of shown) row.push(cell(frames.columns[c.key][i]));
    lines.push(row.join(","));
  }
  return `${lines.join("\r\n")}\r\n`;
}

// stats: key -> {count, mean, min, max}; range: [start, end] in seconds.
export function summaryCsv(stats, columns, range) {
  const lines = [["parameter", "unit", "count", "mean", "min", "max", "start_s", "end_s"].join(",")];
  for (const c of columns) {
    const s = stats[c.key];
    if (!s) continue;
    lines.push([quote(c.label), quote(c.unit), s.count, cell(s.mean), cell(s.min), cell(s.max), cell(range[0]), cell(range[1])].join(","));
  }
  return `${lines.join("\r\n")}\r\n`;
}

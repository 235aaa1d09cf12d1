import assert from "node:assert/strict";
import { test } from "node:test";
import { decimate, lowerBound, rangeStats, upperBound } from "../../src/lib/decimate.js";
import { intervalsOfTextColumn, MemorySource, parseParameterTable, parseResultDocument, ResultFormatError, WindowSource } from "../../src/lib/result.js";
import { niceTicks, panRange, robustRange, tickLabels, zoomRange } from "../../src/lib/plot.js";
import { framesCsv, summaryCsv } from "../../src/lib/export.js";
import { signedStats } from "../../src/lib/result.js";

function series(n, seed = 1) {
  let x = seed;
  const rnd = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
  const t = new Float64Array(n), v = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    t[i] = i * 0.005;
    v[i] = rnd() < 0.1 ? NaN : Math.sin(i / 50) * 100 + rnd() * 20;
  }
  return { t, v };
}

test("decimation keeps, per pixel, first, last, first gap, minimum and maximum in time order", () => {
  const { t, v } = series(100000);
  const [start, end, width] = [30, 420, 300];
  const out = decimate(t, v, start, end, width);
  assert.ok(out.t.length <= (width + 1) * 5);
  for (let i = 1; i < out.t.length; i++) assert.ok(out.t[i] > out.t[i - 1], "strictly increasing times");
  // brute force per pixel
  const buckets = new Map();
  for (let i = 0; i < t.length; i++) {
    if (t[i] < start || t[i] > end) continue;
    const p = Math.floor((t[i] - start) / (end - start) * width + 1e-9);
    if (!buckets.has(p)) buckets.set(p, []);
    buckets.get(p).push(i);
  }
  const kept = new Set(Array.from(out.t, (x) => Math.round(x / 0.005)));
  for (const [, idx] of buckets) {
    const finite = idx.filter((i) => !Number.isNaN(v[i]));
    const must = [idx[0], idx.at(-1)];
    const gap = idx.find((i) => Number.isNaN(v[i]));
    if (gap !== undefined) must.push(gap);
    if (finite.length) {
      must.push(finite.reduce((a, b) => (v[b] < v[a] ? b : a)), finite.reduce((a, b) => (v[b] > v[a] ? b : a)));
    }
    for (const i of must) assert.ok(kept.has(i), `row ${i} kept`);
  }
  assert.equal(kept.size, out.t.length);
});

test("decimation edges: inclusive range, few rows returned whole, empty range", () => {
  const t = Float64Array.from([0, 1, 2, 3]), v = Float64Array.from([5, NaN, 7, 8]);
  assert.deepEqual(Array.from(decimate(t, v, 1, 3, 100).t), [1, 2, 3], "a row at exactly end is included");
  assert.equal(decimate(t, v, 3.5, 9, 10).t.length, 0);
  assert.throws(() => decimate(t, v, 2, 2, 10), RangeError);
  assert.deepEqual([lowerBound(t, 1), upperBound(t, 1), lowerBound(t, 9), upperBound(t, -1)], [1, 2, 4, 0]);
  const stats = rangeStats(t, Float64Array.from([-4, NaN, Infinity, 2]));
  assert.deepEqual(stats, { count: 2, mean: -1, min: -4, max: 2 }, "the signed mean, between min and max; non-finite skipped");
  assert.deepEqual(rangeStats(t, v, 10, 20), { count: 0, mean: null, min: null, max: null });
});

const doc = {
  schema_version: "m01/1",
  metadata: { decoded: { sample_rate_hz: 16000, sample_count: 1000, channels: 1, sample_dtype: "int16" } },
  times_s: [0, 0.005, 0.01, 0.015],
  numeric: [{ key: "pF0", label: "F0 - Praat", unit: "Hz", values: [100, null, null, null], nonfinite: [0, 1, 2, 3], reason: [null, "x", "x", "x"] }],
  text: [{ key: "text_words", values: ["", "ba", "ba", ""] }],
  column_order: ["Time_s", "pF0", "text_words"],
};

test("the result document: nulls by their codes, shape checks", async () => {
  const data = parseResultDocument(JSON.stringify(doc));
  assert.deepEqual(Array.from(data.numeric.get("pF0").values), [100, NaN, Infinity, -Infinity]);
  assert.equal(data.duration, 1000 / 16000);
  const source = new MemorySource(data);
  assert.deepEqual((await source.stats(["pF0"])).pF0, { count: 1, mean: 100, min: 100, max: 100 });
  assert.deepEqual(source.textTiers(), [{ name: "words", intervals: [{ xmin: 0.005, xmax: 0.015, text: "ba" }] }]);
  const broken = [
    { ...doc, schema_version: "m01/2" },
    { ...doc, times_s: [0, 0.005, 0.005, 0.01] },
    { ...doc, numeric: [{ ...doc.numeric[0], values: [1, 2] }] },
    { ...doc, numeric: [{ ...doc.numeric[0], values: [1, "2", 3, 4] }] },
    { ...doc, text: [{ key: "text_x", values: ["a"] }] },
  ];
  for (const b of broken) assert.throws(() => parseResultDocument(b), ResultFormatError);
  assert.throws(() => parseResultDocument("{not json"), ResultFormatError);
});

test("parameter tables come back under keys; windows are asked for the visible range only", async () => {
  const table = { schema_version: "m02/1", sha256: "0", columns: ["Time_s", "H1*-A1* (pF0)", "text_words"], kinds: ["number", "number", "text"],
    rows: [[0, 1.5, "a"], [0.005, "+Infinity", "a"], [0.01, null, ""]] };
  const data = parseParameterTable(table);
  assert.deepEqual(Array.from(data.numeric.get("H1A1c_pF0").values), [1.5, Infinity, NaN]);
  assert.deepEqual(intervalsOfTextColumn(data.times, data.text.get("text_words")), [{ xmin: 0, xmax: 0.01, text: "a" }]);
  assert.throws(() => parseParameterTable({ ...table, rows: [[0, 1, "a"], [0, 2, "a"]] }), ResultFormatError);

  const asked = [];
  const first = { schema_version: "m02/1", columns: ["Time_s", "F0 - Praat", "text_x"], kinds: ["number", "number", "text"], rows: [], tracks: {}, stats: {}, streamed: true, duration_s: 1800, metadata: {} };
  const source = new WindowSource(async (view) => {
    asked.push(view);
    return { ...first, tracks: { "F0 - Praat": [[10, 100], [11, null]] }, stats: { "F0 - Praat": { count: 1, mean: 100, min: 100, max: 100 } } };
  }, first);
  assert.deepEqual(source.columns().map((c) => c.key), ["pF0"]);
  const tracks = await source.window(["pF0", "rF0"], -5, 2000, 9000.4);
  assert.deepEqual(asked, [{ start: 0, end: 1800, width: 4000, parameters: ["F0 - Praat"] }]);
  assert.deepEqual(Array.from(tracks.pF0.v), [100, NaN]);
  assert.equal((await source.stats(["pF0"])).pF0.count, 1);
});

test("zoom and pan stay inside the recording", () => {
  assert.deepEqual(zoomRange([0, 1800], 0.5, 900, 1800), [450, 1350]);
  assert.deepEqual(zoomRange([0, 100], 0.5, 0, 100), [0, 50], "zooming at the left edge keeps it");
  assert.deepEqual(zoomRange([40, 60], 4, 50, 100), [10, 90]);
  assert.deepEqual(zoomRange([0, 100], 10, 50, 100), [0, 100], "never wider than the recording");
  const [a, b] = zoomRange([10, 10.02], 0.1, 10.01, 100, 0.01);
  assert.ok(Math.abs(a - 10.005) < 1e-9 && Math.abs(b - 10.015) < 1e-9, "never narrower than the smallest span");
  assert.deepEqual(panRange([10, 20], -50, 100), [0, 10]);
  assert.deepEqual(panRange([10, 20], 500, 100), [90, 100]);
  assert.deepEqual(niceTicks(0, 1800, 5), [0, 500, 1000, 1500]);
  assert.deepEqual(niceTicks(95, 152, 3), [100, 120, 140]);
});

test("tick labels carry the decimals their step needs", () => {
  // a steady voice: Praat 120.00 Hz, REAPER 120.30 Hz
  const narrow = tickLabels(niceTicks(119.98, 120.32, 4));
  assert.equal(new Set(narrow).size, narrow.length, `labels differ: ${narrow}`);
  assert.deepEqual(narrow, ["120.0", "120.1", "120.2", "120.3"]);
  assert.deepEqual(tickLabels(niceTicks(0, 1800, 5)), ["0", "500", "1000", "1500"]);
  assert.deepEqual(tickLabels(niceTicks(0, 1, 4)), ["0.00", "0.25", "0.50", "0.75", "1.00"]);
  assert.deepEqual(tickLabels(niceTicks(-0.3, 0.3, 3)), ["-0.2", "0.0", "0.2"]);
  assert.deepEqual(tickLabels([42]), ["42"]);
});

test("the table's mean is the signed mean; a bundle's mean of absolute values is signed only where the sign is known", () => {
  // a signed measure around zero: the mean lies between min and max
  const t = Float64Array.from([0, 1, 2, 3]), v = Float64Array.from([10.03, -20, -30.5, NaN]);
  const s = rangeStats(t, v);
  assert.ok(s.min <= s.mean && s.mean <= s.max, JSON.stringify(s));
  assert.ok(Math.abs(s.mean - (10.03 - 20 - 30.5) / 3) < 1e-12);
  const cases = [
    [{ count: 3, mean: 5, min: 1, max: 9 }, 5],
    [{ count: 3, mean: 5, min: -9, max: -1 }, -5],
    [{ count: 3, mean: 12.94, min: -30, max: 10.03 }, null],
    [{ count: 0, mean: 0, min: null, max: null }, null],
  ];
  for (const [service, mean] of cases) assert.equal(signedStats(service).mean, mean, JSON.stringify(service));
});

test("CSV downloads: the frames of the visible range, and the summary on its own", async () => {
  const data = parseResultDocument({ ...doc, times_s: [0, 0.005, 0.01, 0.015],
    numeric: [{ key: "pF0", values: [100, null, 120.5, 130] }, { key: "CPP_pF0", label: "CPP (pF0)", unit: "dB", values: [-1.5, 2, 3, 4] }],
    text: [] });
  const source = new MemorySource(data);
  const frames = await source.frames(["pF0", "CPP_pF0"], 0.004, 0.012);
  const columns = [{ key: "pF0", label: "F0 - Praat", unit: "Hz" }, { key: "CPP_pF0", label: "CPP, smoothed", unit: "dB" }];
  assert.equal(framesCsv(frames, columns), 'time_s,F0 - Praat (Hz),"CPP, smoothed (dB)"\r\n0.005,,2\r\n0.01,120.5,3\r\n',
    "only frames inside the range, every measure, a missing value empty, a comma quoted");
  const summary = summaryCsv(await source.stats(["pF0", "CPP_pF0"], 0, 1), columns, [0, 1]).split("\r\n");
  assert.equal(summary[0], "parameter,unit,count,mean,min,max,start_s,end_s");
  assert.equal(summary[2], '"CPP, smoothed",dB,4,1.875,-1.5,4,0,1');
});

test("the F0 axis: one octave error does not set it; the analysis' range bounds it", () => {
  const v = new Float64Array(2000).map((_, i) => 110 + 20 * Math.sin(i / 50));
  v[700] = 479;
  const [lo, hi] = robustRange([{ v }]);
  assert.ok(lo > 80 && lo < 95 && hi > 130 && hi < 140, `${lo}..${hi}`);
  // many points (a long view): a sample of them sets the same axis
  const long = new Float64Array(50000).map((_, i) => 110 + 20 * Math.sin(i / 50));
  for (let i = 0; i < 50000; i += 997) long[i] = 479;
  const [llo, lhi] = robustRange([{ v: long }, { v: long.map((x) => x + 2) }]);
  assert.ok(llo > 80 && llo < 95 && lhi > 130 && lhi < 140, `${llo}..${lhi}`);
  assert.deepEqual(robustRange([{ v: Float64Array.from([NaN]) }], { bounds: [75, 600] }), [75, 600], "no data: the analysis' range");
  const [blo, bhi] = robustRange([{ v: Float64Array.from([20, 900, 100, 200]) }], { share: 0, bounds: [75, 600] });
  assert.deepEqual([blo, bhi], [75, 600], "never beyond what the analysis could find");
});

test("a bundle's frames for export: the widest windows, at most 128 tracks each, merged on time; thinned ones are flagged", async () => {
  const names = Array.from({ length: 130 }, (_, i) => `m${i}`);
  const first = { schema_version: "m02/1", columns: ["Time_s", ...names], kinds: ["number", ...names.map(() => "number")], rows: [], tracks: {}, stats: {}, streamed: true, duration_s: 10, metadata: {} };
  const asked = [];
  let thin = false;
  const source = new WindowSource(async (view) => {
    asked.push(view);
    const tracks = {}, stats = {};
    for (const name of view.parameters) {
      // m1 has no row at 2.0 s; thinned, a window keeps fewer rows than it counts
      tracks[name] = name === "m1" ? [[1, 5]] : [[1, 1], [2, -2]];
      stats[name] = { count: thin ? 3 : tracks[name].length, mean: 1, min: -2, max: 1 };
    }
    return { ...first, tracks, stats };
  }, first);
  const frames = await source.frames(names, 0.5, 2.5);
  assert.deepEqual(asked.map((v) => [v.parameters.length, v.width, v.start, v.end]), [[128, 4000, 0.5, 2.5], [2, 4000, 0.5, 2.5]]);
  assert.deepEqual(Array.from(frames.times), [1, 2]);
  assert.deepEqual(Array.from(frames.columns.m1), [5, NaN]);
  assert.deepEqual(Array.from(frames.columns.m129), [1, -2]);
  assert.equal(frames.complete, true);
  thin = true;
  assert.equal((await source.frames(["m0"], 0.5, 2.5)).complete, false);
  assert.equal((await source.stats(["m0"])).m0.mean, null, "mixed signs: the service's mean of absolute values is not shown as a mean");
});

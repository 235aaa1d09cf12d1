import assert from "node:assert/strict";
import { test } from "node:test";
import * as display from "../../src/lib/parameter_display.js";
import { PARAMETER_DISPLAY_TEXTS } from "../../src/lib/parameter_display_messages.js";
import { pageText, PAGE_LOCALES } from "../../src/lib/messages.js";
import { WindowSource } from "../../src/lib/result.js";

test("the view asked of a bundle stays inside the recording and the service's bounds", () => {
  const cases = [
    // [range, duration, width px, columns, expected {start, end, width, parameters}]
    [[0.5, 1.5], 3, 800.4, ["pF0"], { start: 0.5, end: 1.5, width: 800, parameters: ["pF0"] }],
    [[-1, 0.5], 3, 10, ["pF0"], { start: 0, end: 1.5, width: 32 }],              // before 0: shifted, keeps its span
    [[2.5, 4], 3, 9000, [], { start: 1.5, end: 3, width: 4000 }],                // past the end: shifted back
    [[1, 1], 3, 500, [], { start: 1, end: 1.01 }],                              // never narrower than 10 ms
    [[0, 10], 3, NaN, [], { start: 0, end: 3, width: 32 }],                      // never wider than the recording
    [[0.2, 0.3], 0.005, 500, [], { start: 0, end: 0.005 }],                     // a recording shorter than 10 ms
    [[0, 1], 2, 300, ["a", "b", "a"], { parameters: ["a", "b"] }],              // each column once
  ];
  for (const [range, duration, width, columns, expected] of cases) {
    const view = display.windowView(range, duration, width, columns);
    for (const [k, v] of Object.entries(expected)) {
      if (typeof v === "number") assert.ok(Math.abs(view[k] - v) < 1e-9, `${JSON.stringify(range)} ${k}: ${view[k]} != ${v}`);
      else assert.deepEqual(view[k], v, `${JSON.stringify(range)} ${k}`);
    }
  }
  const many = Array.from({ length: 200 }, (_, i) => `c${i}`);
  assert.equal(display.windowView([0, 1], 1, 100, many).parameters.length, 128);
});

test("a bundle's window is asked with the page's view and its tracks and signed statistics come back by key", async () => {
  const asked = [];
  const first = { schema_version: "m02/1", streamed: true, columns: ["Time_s", "F0 - Praat", "H1*-H2* (pF0)", "TextGrid"],
    kinds: ["number", "number", "number", "text"], rows: [], duration_s: 2, tracks: {}, stats: {} };
  const source = new WindowSource(async (view) => {
    asked.push(view);
    return { ...first, tracks: { "F0 - Praat": [[0.1, 120], [0.2, "NaN"]], "H1*-H2* (pF0)": [[0.1, -3]] },
      stats: { "F0 - Praat": { count: 1, mean: 120, min: 120, max: 120 }, "H1*-H2* (pF0)": { count: 2, mean: 3, min: -4, max: -2 } } };
  }, first);
  assert.deepEqual(source.columns().map((c) => c.key), ["pF0", "H1H2c_pF0"]);
  const view = display.windowView([0.25, 0.75], source.duration, 640, ["pF0", "H1H2c_pF0"]);
  const tracks = await source.window(view.parameters, view.start, view.end, view.width);
  assert.deepEqual(asked, [{ start: 0.25, end: 0.75, width: 640, parameters: ["F0 - Praat", "H1*-H2* (pF0)"] }]);
  assert.deepEqual([...tracks.pF0.t], [0.1, 0.2]);
  assert.ok(Number.isNaN(tracks.pF0.v[1]));
  const stats = await source.stats(view.parameters);
  // the service's mean is of absolute values: all-negative values give it back its sign
  assert.deepEqual(display.formatStats(stats.H1H2c_pF0), { count: "2", mean: "-3", min: "-4", max: "-2" });
  assert.deepEqual(display.formatStats(stats.pF0), { count: "1", mean: "120", min: "120", max: "120" });
});

test("groups are edited without touching the groups they came from", () => {
  const start = display.defaultGroups();
  const frozen = JSON.stringify(start);
  let g = display.addGroup(start, "  Voice   quality ");
  assert.equal(g.length, 3);
  const id = g[2].id;
  assert.equal(g[2].title, "Voice quality");
  assert.ok(!start.some((x) => x.id === id), "a new id");
  g = display.addParameter(g, id, "CPP_pF0");
  g = display.addParameter(g, id, "CPP_pF0"); // twice: once
  g = display.addParameter(g, id, "H1H2c_pF0");
  g = display.addParameter(g, "nope", "pF0"); // unknown group: nothing
  assert.deepEqual(g[2].parameters, ["CPP_pF0", "H1H2c_pF0"]);
  g = display.removeParameter(g, id, "CPP_pF0");
  g = display.renameGroup(g, id, "x".repeat(200));
  assert.deepEqual(g[2], { id, title: "x".repeat(display.MAX_TITLE), parameters: ["H1H2c_pF0"] });
  g = display.removeGroup(g, "f0");
  assert.deepEqual(g.map((x) => x.id), ["intensity", id]);
  assert.equal(JSON.stringify(start), frozen);
  // a group whose id was taken by an earlier one gets another
  const more = display.addGroup(display.addGroup([{ id: "g2", title: "", parameters: [] }]));
  assert.equal(new Set(more.map((x) => x.id)).size, 3);
  let full = [];
  for (let i = 0; i < display.MAX_GROUPS + 3; i++) full = display.addGroup(full);
  assert.equal(full.length, display.MAX_GROUPS);
});

test("each parameter reads the column the switches choose, where the table holds it", () => {
  const available = new Set(["pF0", "rF0", "H1H2c_pF0", "H1H2c_rF0", "H1H2u_pF0", "CPP_pF0", "Intensity"]);
  const cases = [
    // [key, options, column]
    ["H1H2c_pF0", {}, "H1H2c_pF0"],
    ["H1H2c_pF0", { reaper: true }, "H1H2c_rF0"],
    ["H1H2c_pF0", { correction: false }, "H1H2u_pF0"],
    ["H1H2c_pF0", { reaper: true, correction: false }, "H1H2c_rF0"], // no uncorrected REAPER twin: stays corrected
    ["CPP_pF0", { reaper: true }, "CPP_pF0"],                        // no REAPER twin: stays
    ["pF0", { reaper: true }, "pF0"],                                 // the F0 tracks themselves stay apart
    ["pF2", {}, null],
  ];
  for (const [key, options, column] of cases) assert.equal(display.resolveKey(key, available, options), column, `${key} ${JSON.stringify(options)}`);
  const groups = [{ id: "a", title: "", parameters: ["pF0", "rF0", "pF2"] }, { id: "b", title: "", parameters: ["H1H2c_pF0", "pF0"] }];
  const { curves, columns } = display.displayPlan(groups, available, {});
  assert.deepEqual(curves.map((c) => c.column), ["pF0", "rF0", null, "H1H2c_pF0", "pF0"]);
  assert.deepEqual(columns, ["pF0", "rF0", "H1H2c_pF0"]);
});

test("statistics read as numbers a person writes", () => {
  const cases = [[120.03456, "120.03"], [120, "120"], [-3.5, "-3.5"], [0, "0"], [123456.7, "123457"], [0.0000123, "1.23e-5"],
    [null, "—"], [NaN, "—"], [Infinity, "—"], [undefined, "—"]];
  for (const [value, text] of cases) assert.equal(display.formatNumber(value), text, String(value));
  assert.deepEqual(display.formatStats(null), { count: "—", mean: "—", min: "—", max: "—" });
  assert.deepEqual(display.formatStats({ count: 0, mean: null, min: null, max: null }), { count: "0", mean: "—", min: "—", max: "—" });
});

test("a steady curve keeps a range of at least 2 % of its size; a varying one keeps its own", () => {
  const cases = [
    // [fitted range, drawn range]
    [[119.9999, 120.0001], [118.8, 121.2]],
    [[80, 120], [80, 120]],
    [[-0.5, 0.5], [-0.5, 0.5]],
    [[0, 0], [-5e-7, 5e-7]],
    [[-84, -83.9], [-84.7895, -83.1105]],
  ];
  for (const [fitted, drawn] of cases) {
    const got = display.curveRange(fitted);
    assert.ok(Math.abs(got[0] - drawn[0]) < 1e-9 && Math.abs(got[1] - drawn[1]) < 1e-9, `${fitted}: ${got}`);
  }
});

test("the waveform shows unless the spectrogram replaces it; both show together on request", () => {
  assert.deepEqual(display.signalPanels({}), { wave: true, spectrogram: false });
  assert.deepEqual(display.signalPanels({ showSpectrogram: true }), { wave: false, spectrogram: true });
  assert.deepEqual(display.signalPanels({ showBoth: true }), { wave: true, spectrogram: true });
  assert.deepEqual(display.signalPanels({ showSpectrogram: true, showBoth: true }), { wave: true, spectrogram: true });
});

test("kept settings come back as they were kept; anything malformed keeps its default", () => {
  const settings = display.defaultSettings();
  settings.groups = display.addParameter(display.addGroup(settings.groups, "Q"), "g3", "CPP_pF0");
  Object.assign(settings, { reaper: true, correction: false, recursive: true, showBoth: true, panelWidths: { files: 260 } });
  const kept = JSON.parse(JSON.stringify(display.keptValues(settings)));
  assert.deepEqual(Object.keys(kept), ["groups", "reaper", "correction", "recursive", "showBoth", "showSpectrogram", "panelWidths"]);
  assert.deepEqual(display.restoreSettings(kept), settings);
  // the window's page settings file takes objects four levels deep at most
  const depth = (v) => (v && typeof v === "object" ? 1 + Math.max(0, ...Object.values(v).map(depth)) : 0);
  const filed = JSON.parse(JSON.stringify({ m02: display.pageFileValue(kept) }));
  assert.ok(depth(filed) <= 4, `depth ${depth(filed)}`);
  assert.deepEqual(display.restoreSettings(display.fromPageFile(filed.m02)), settings);
  const odd = display.restoreSettings({ groups: [{ id: "a", title: 5, parameters: ["pF0", 3, "pF0"] }, "junk", { id: "a", parameters: [] }],
    reaper: "yes", panelWidths: { files: -1, side: 300, x: "wide" } });
  assert.deepEqual(odd.groups.map((g) => g.parameters), [["pF0"], []]);
  assert.equal(new Set(odd.groups.map((g) => g.id)).size, 2);
  assert.equal(odd.groups[0].title, "");
  assert.equal(odd.reaper, false);
  assert.deepEqual(odd.panelWidths, { side: 300 });
  assert.deepEqual(display.restoreSettings({ groups: "x" }).groups, display.defaultGroups());
  assert.deepEqual(display.restoreSettings({ groups: [] }).groups, []);
});

test("the recordings list is as wide as kept, within its bounds and leaving the curves their room", () => {
  const { SIDE_WIDTH, MIN_SIDE_WIDTH, MAX_SIDE_WIDTH, MIN_MAIN_WIDTH } = display;
  // [kept widths, page width, width shown]
  const shown = [
    [{}, Infinity, SIDE_WIDTH],
    [{ side: 300 }, Infinity, 300],
    [{ side: 300.6 }, 1200, 301],
    [{ side: 20 }, 1200, MIN_SIDE_WIDTH],
    [{ side: 5000 }, Infinity, MAX_SIDE_WIDTH],
    [{ side: 500 }, 800, 800 - MIN_MAIN_WIDTH],
    [{ side: 500 }, 300, MIN_SIDE_WIDTH],
    [{ side: Number.NaN }, 1200, SIDE_WIDTH],
  ];
  for (const [widths, page, px] of shown) assert.equal(display.sideWidth(widths, page), px, `${JSON.stringify(widths)} on ${page}`);
  // Setting it keeps the other widths and never leaves the bounds.
  const before = { other: 90 };
  assert.deepEqual(display.withSideWidth(before, 333), { other: 90, side: 333 });
  assert.deepEqual(before, { other: 90 });
  assert.equal(display.withSideWidth({}, 2000, 1000).side, 1000 - MIN_MAIN_WIDTH);
  assert.equal(display.withSideWidth({}, -50).side, MIN_SIDE_WIDTH);
  // A width narrowed on a small page is still the kept one on a wide page.
  const settings = display.defaultSettings();
  settings.panelWidths = display.withSideWidth(settings.panelWidths, 600);
  const back = display.restoreSettings(display.fromPageFile(JSON.parse(JSON.stringify(display.pageFileValue(display.keptValues(settings))))));
  assert.deepEqual([display.sideWidth(back.panelWidths, 700), display.sideWidth(back.panelWidths)], [700 - MIN_MAIN_WIDTH, 600]);
  // The divider's keys.
  const keys = [["ArrowLeft", 200, 184], ["ArrowRight", 200, 216], ["Home", 400, MIN_SIDE_WIDTH], ["End", 200, MAX_SIDE_WIDTH], ["a", 200, null]];
  for (const [key, from, to] of keys) assert.equal(display.sideWidthForKey(key, from), to, key);
});

test("on the web a recording's table is that of its newest succeeded analysis in the workspace", () => {
  const item = (index, state, job) => ({ index, state, job_id: job });
  const batch = (created_at, names, items, operation = "acoustic_analysis") => ({ operation, created_at, audio_names: names, summary: { items } });
  const found = display.workspaceAnalyses([
    batch(300, ["a.wav", "b.wav"], [item(0, "succeeded", "j-a-new"), item(1, "failed", "j-b-failed")]),
    batch(100, ["a.wav", "b.wav", "c.wav"], [item(0, "succeeded", "j-a-old"), item(1, "succeeded", "j-b-old"), item(2, "running", "j-c")]),
    batch(400, ["a.wav"], [item(0, "succeeded", "j-a-segments")], "textgrid_segment"),
    batch(500, ["d.wav"], [item(3, "succeeded", "j-nameless")]),
    batch(200, ["e.wav"], [item(0, "succeeded", null)]),
    null, { operation: "acoustic_analysis" },
  ]);
  assert.deepEqual([...found].map(([name, v]) => [name, v.job]).sort(), [["a.wav", "j-a-new"], ["b.wav", "j-b-old"]]);
  assert.equal(display.workspaceAnalyses(undefined).size, 0);
});

test("every parameter display text exists in the three languages with the same placeholders", () => {
  for (const [key, row] of Object.entries(PARAMETER_DISPLAY_TEXTS)) {
    assert.equal(row.length, PAGE_LOCALES.length, key);
    const holes = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
    for (const text of row) assert.equal(holes(text), holes(row[0]), `${key}: ${text}`);
  }
  assert.equal(pageText("m02.chooseFolder", {}, "zh-CN"), "选择音频目录");
  assert.equal(pageText("m02.range", { start: "0.100", end: "0.200" }, "en"), "Showing 0.100–0.200 s");
});

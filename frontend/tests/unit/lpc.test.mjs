import assert from "node:assert/strict";
import { test } from "node:test";
import { decodeWavSamples, dragSelection, fittedRange, intervalAt, localPeaks, lpcErrorKey, lpcKit, nextTierName, rangeOverflow, readoutAt,
  resultSpectra, selectionFacts } from "../../src/lib/lpc.js";
import { LPC_TEXTS } from "../../src/lib/lpc_messages.js";
import { pageText } from "../../src/lib/messages.js";
import { SETTINGS_DATA } from "./settings_data.mjs";

const kit = lpcKit(SETTINGS_DATA.lpc);

test("the selection is cut as the analysis cuts it and held against the largest and the shortest selection", () => {
  assert.equal(kit.maxSamples, 48000, "the bound comes from the service's table");
  const rate = 16000, frames = 16000 * 10;
  const cases = [
    // [start, end, order, count, problem]
    [0, 3, 50, 48000, null],                       // exactly the largest selection
    // ends half a sample past a sample boundary, so that truncation is what counts
    [0, 3 + 1.5 / rate, 50, 48001, "too_long"],    // one sample more
    [1, 1 + 51.5 / rate, 50, 51, "too_short"],     // order + 1 samples
    [1, 1 + 52.5 / rate, 50, 52, null],            // order + 2 samples
    [1, 1 + 2.5 / rate, 1, 2, "too_short"],        // never fewer than three samples
    [1, 1 + 3.5 / rate, 1, 3, null],
    [0.10004, 0.25004, 16, 2400, null],            // both ends truncated toward zero: 1600 .. 4000
    [2, 2, 16, 0, "empty"],
    [9.9, 10.5, 16, 1600, "outside"],
    [-0.1, 0.2, 16, null, "outside"],
  ];
  for (const [start, end, order, count, problem] of cases) {
    const facts = selectionFacts({ start, end }, rate, frames, kit.maxSamples, order);
    if (count !== null) assert.equal(facts.count, count, `${start}-${end} count`);
    assert.equal(facts.problem, problem, `${start}-${end} problem`);
    assert.equal(facts.ok, problem === null);
  }
  assert.equal(selectionFacts({ start: 0.10004, end: 0.25004 }, rate, frames, 48000, 16).first, 1600);
  assert.equal(selectionFacts(null, rate, frames, 48000).problem, "empty");
  assert.deepEqual(dragSelection(2.5, 0.5, 2), { start: 0.5, end: 2, tier: null }, "ordered and clipped to the recording");
});

test("tiers cycle as the analysis cycles them, and a click finds the labelled interval under it", () => {
  const tiers = [{ name: "words", intervals: [] }, { name: "phones", intervals: [] }, { name: "tones", intervals: [] }];
  for (const [current, next] of [[null, "words"], ["", "words"], ["words", "phones"], ["tones", "words"], ["nope", "words"]]) {
    assert.equal(nextTierName(tiers, current), next, String(current));
  }
  assert.equal(nextTierName([], "words"), null);
  assert.equal(nextTierName([{ name: "only" }], "only"), "only");

  const tier = { name: "w", intervals: [{ xmin: 0, xmax: 0.3, text: "" }, { xmin: 0.3, xmax: 1, text: " ba " }, { xmin: 1, xmax: 2, text: "da" }] };
  for (const [time, text] of [[0.1, null], [0.3, " ba "], [0.999, " ba "], [1, "da"], [2, "da"], [2.01, null]]) {
    const found = intervalAt(tier, time);
    assert.equal(found ? found.text : null, text, `at ${time}`);
  }
});

test("local peaks: strongest first, shown in frequency order; the readout takes the nearest point", () => {
  //          0  1   2  3  4   5  6  7   8  9
  const m = [0, 5, 1, 1, 9, 9, 2, 3, 2, 10];
  assert.deepEqual(localPeaks(m), [1, 4, 7], "plateau counts at its first point; the ends are not peaks");
  assert.deepEqual(localPeaks(m, 2), [1, 4], "the two strongest");
  assert.deepEqual(localPeaks([3, 3, 3]), []);
  const f = [0, 10, 20, 30];
  assert.deepEqual(readoutAt(f, [1, 2, 3, 4], 14), { index: 1, hz: 10, db: 2 });
  assert.deepEqual(readoutAt(f, [1, 2, 3, 4], 16), { index: 2, hz: 20, db: 3 });
  assert.deepEqual(readoutAt(f, [1, 2, 3, 4], 99), { index: 3, hz: 30, db: 4 });
  assert.equal(readoutAt([], [], 5), null);
});

test("what of the envelope lies outside the amplitude axis is found, and the fitted axis is the analysis's own", () => {
  // a vowel's envelope on a 16 kHz grid: resonances near 700, 1220 and 2600 Hz
  // over a falling slope, lifted by `gain` dB
  const freqs = Array.from({ length: 1024 }, (_, k) => (k * 16000) / 2048);
  const vowel = (gain) => freqs.map((f) => gain + 10 + [[700, 90, 22], [1220, 110, 18], [2600, 160, 12]]
    .reduce((g, [fc, bw, a]) => g + a / (1 + ((f - fc) / bw) ** 2), 0) - f / 400);
  const spectra = (magnitudes, ampMin = -5, ampMax = 35, freqMax = 8000) => ({ frequencies: freqs, magnitudes, ampMin, ampMax, freqMax });
  const step = 16000 / 2048;
  const cases = [
    // [what, spectra, peaks above, peaks below (Hz, within two grid steps)]
    ["a vowel on the default axis: its tail under the floor hides no peak", spectra(vowel(0)), [], []],
    ["a loud vowel: F1 and F2 above the ceiling", spectra(vowel(15)), [700, 1220], []],
    ["louder still: F3 too", spectra(vowel(40)), [700, 1220, 2600], []],
    ["a peak beyond the frequency ceiling does not count", spectra(vowel(15), -5, 35, 1000), [700], []],
    ["a curve falling from 0 Hz without a peak over the ceiling", spectra(freqs.map((f) => 50 - f / 100)), [0], []],
    ["a quiet vowel: F3 under the floor", spectra(vowel(-25)), [], [2600]],
    ["a floor raised over every peak", spectra(vowel(0), 35, 60), [], [700, 1220, 2600]],
    // a high-order envelope's ripples in its tail are no resonances: under 3 dB of prominence
    ["ripples in the tail under the floor", spectra(vowel(0).map((db, k) => db + (freqs[k] > 4000 ? 0.7 * Math.sin((2 * Math.PI * freqs[k]) / 350) : 0))), [], []],
    ["a 6 dB bump in the tail under the floor", spectra(vowel(0).map((db, k) => db + 6 / (1 + ((freqs[k] - 7000) / 60) ** 2)), 0, 35), [], [7000]],
  ];
  const hz = (list) => list.map((p) => p.hz);
  for (const [what, s, above, below] of cases) {
    const over = rangeOverflow(s);
    if (!above.length && !below.length) { assert.equal(over, null, what); continue; }
    for (const [found, expected, side] of [[over.above, above, "above"], [over.below, below, "below"]]) {
      assert.equal(found.length, expected.length, `${what}: ${side} ${hz(found)}`);
      found.forEach((p, i) => assert.ok(Math.abs(p.hz - expected[i]) <= 2 * step, `${what}: ${p.hz} Hz for ${expected[i]} Hz`));
      for (const p of found) {
        assert.equal(p.db, s.magnitudes[p.index], what);
        assert.ok(side === "above" ? p.db > s.ampMax : p.db < s.ampMin, `${what}: ${p.hz} Hz at ${p.db} dB`);
      }
    }
    assert.deepEqual(over.fit, fittedRange(s), what);
  }
  // the fitted axis: 5 dB beyond the lowest and highest values up to the frequency ceiling
  const m = freqs.map((f) => (f === 1000 ? 60 : f === 3000 ? -40 : f === 5000 ? 90 : 0));
  assert.deepEqual(fittedRange(spectra(m)), [-45, 95]);
  assert.deepEqual(fittedRange(spectra(m, -5, 35, 4000)), [-45, 65], "a value beyond the ceiling is left out");
  assert.deepEqual(fittedRange(spectra(m, -5, 35, 100)), [-5, 5], "only 0 Hz and the points up to 100 Hz");
});

test("the request: settings from the form, the selection, the tier; the model's rules and bounds", () => {
  const sel = { start: 0.1, end: 0.25, tier: "words" };
  const { config, problems } = kit.read(kit.defaultForm(), sel, { hasTextGrid: true, channels: 1 });
  assert.deepEqual(problems, []);
  assert.deepEqual(Object.keys(config), Object.keys(SETTINGS_DATA.lpc.config.properties), "every field, in the schema's order");
  assert.equal(config.order, 50);
  assert.equal(config.analysis_channel, null, "the mean of the channels by default");
  assert.equal(config.roi_start, 0.1);
  assert.equal(config.tier_name, "words");
  const envelope = kit.envelope("F1", "F2", "k1", config);
  assert.deepEqual({ ...envelope, config: null }, { op: "lpc", id: "F1", textgrid: "F2", key: "k1", config: null });
  assert.deepEqual(kit.envelope("F1", null, "k", config).textgrid, null);

  const codes = (form, selection = sel, options = { hasTextGrid: true, channels: 2 }) =>
    kit.read({ ...kit.defaultForm(), ...form }, selection, options).problems.map((p) => (p.code === "rule" ? p.rule : `${p.field}:${p.code}`));
  const cases = [
    [{ order: "200" }, []],
    [{ order: "201" }, ["order:range"]],
    [{ order: "0" }, ["order:range"]],
    [{ order: "12.5" }, ["order:not_integer"]],
    [{ freq_max_hz: "99" }, ["freq_max_hz:range"]],
    [{ freq_max_hz: "5000,5" }, []],
    [{ amp_min_db: "40" }, ["ranges"]],
    [{ amp_min_db: "-201" }, ["amp_min_db:range"]],
    [{ analysis_channel: "1" }, []],
    [{ analysis_channel: "2" }, ["analysis_channel:range"], "a channel the recording lacks"],
    [{ analysis_channel: "8" }, ["analysis_channel:range"]],
  ];
  for (const [form, expected] of cases) assert.deepEqual(codes(form), expected, JSON.stringify(form));
  assert.deepEqual(codes({}, { ...sel, tier: "words" }, { hasTextGrid: false }), ["tier"]);
  assert.deepEqual(codes({}, null), ["roi_start:required", "roi_end:required"]);
  assert.deepEqual(codes({}, { start: 0, end: 1001, tier: null }), ["roi_end:range"]);
  assert.equal(pageText("lpc.rule.ranges", {}, "en"), SETTINGS_DATA.lpc.ranges_rule, "the model's own English texts");
  assert.equal(pageText("lpc.rule.tier", {}, "en"), SETTINGS_DATA.lpc.tier_rule);
  const portable = kit.read({ ...kit.defaultForm(), fallback_policy: "portable" }, sel, { hasTextGrid: true }).config.font;
  assert.equal(portable.fallback_policy, "portable");
  assert.equal(kit.read({ ...kit.defaultForm(), fallback_policy: "lenient" }, sel).config.font.fallback_policy,
    SETTINGS_DATA.lpc.config.properties.font.default.fallback_policy, "an unknown choice keeps the default");
});

test("the result's spectra are read strictly; the waveform is decoded as the analysis scales it", () => {
  const points = kit.points;
  const freqs = Array.from({ length: points }, (_, k) => (k * 16000) / 2048);
  const meta = { spectrum: { frequencies_hz: freqs, magnitude_db: freqs.map(() => 1), amp_min_db: -5, amp_max_db: 35 },
    reference_spectrum: { frequencies_hz: [0, 1], magnitude_db: [0, 0] }, selection: { start_s: 0.1, end_s: 0.25, start_sample: 1600, end_sample: 4000 },
    label: "a", tier_name: "words", export_names: { "lpc.zav.json": "LPC_x_a.zav.json" }, config: { freq_max_hz: 5000 } };
  const s = resultSpectra(meta, points);
  assert.equal(s.freqMax, 5000);
  assert.equal(s.label, "a");
  assert.deepEqual(s.selection, { start: 0.1, end: 0.25, first: 1600, last: 4000 });
  const spoil = (change) => { const m = structuredClone(meta); change(m.spectrum); return () => resultSpectra(m, points); };
  assert.throws(spoil((sp) => sp.magnitude_db.pop()), TypeError);
  assert.throws(spoil((sp) => { sp.frequencies_hz[0] = 1; }), TypeError);
  assert.throws(spoil((sp) => { sp.frequencies_hz[5] = sp.frequencies_hz[4]; }), TypeError);
  assert.throws(spoil((sp) => { sp.magnitude_db[3] = null; }), TypeError);

  const wav = (format, bits, channels, values) => {
    const width = bits / 8, data = values.length * width;
    const bytes = new Uint8Array(44 + data), v = new DataView(bytes.buffer);
    const tag = (at, s) => { for (let i = 0; i < 4; i++) bytes[at + i] = s.charCodeAt(i); };
    tag(0, "RIFF"); v.setUint32(4, 36 + data, true); tag(8, "WAVE"); tag(12, "fmt "); v.setUint32(16, 16, true);
    v.setUint16(20, format, true); v.setUint16(22, channels, true); v.setUint32(24, 8000, true);
    v.setUint32(28, 8000 * channels * width, true); v.setUint16(32, channels * width, true); v.setUint16(34, bits, true);
    tag(36, "data"); v.setUint32(40, data, true);
    values.forEach((x, i) => {
      const at = 44 + i * width;
      if (bits === 8) v.setUint8(at, x);
      else if (bits === 16) v.setInt16(at, x, true);
      else if (bits === 24) { v.setUint8(at, x & 255); v.setUint8(at + 1, (x >> 8) & 255); v.setInt8(at + 2, x >> 16); }
      else if (format === 3) v.setFloat32(at, x, true);
    });
    return bytes;
  };
  assert.deepEqual([...decodeWavSamples(wav(1, 16, 1, [16384, -32768])).samples], [0.5, -1]);
  assert.deepEqual([...decodeWavSamples(wav(1, 8, 1, [192, 0])).samples], [0.5, -1]);
  assert.deepEqual([...decodeWavSamples(wav(1, 24, 1, [-4194304])).samples], [-0.5], "24-bit left-justified in 32");
  assert.deepEqual([...decodeWavSamples(wav(3, 32, 1, [2.5])).samples], [2.5], "floats unscaled");
  const stereo = wav(1, 16, 2, [16384, 0, -16384, -16384]);
  assert.deepEqual([...decodeWavSamples(stereo).samples], [0.25, -0.5], "the mean of the channels");
  assert.deepEqual([...decodeWavSamples(stereo, { channel: 1 }).samples], [0, -0.5]);
  assert.throws(() => decodeWavSamples(stereo, { channel: 2 }), TypeError);
  assert.throws(() => decodeWavSamples(new TextEncoder().encode("not a wav file at all")), TypeError);
});

test("LPC error codes are worded, and every LPC text is written in the three languages", () => {
  for (const [code, key] of [["lpc_roi_budget", "job.limit"], ["lpc_sample_rate", "job.audio"], ["lpc_solver_failed", "lpc.error"],
    ["missing_or_invalid_tier", "job.textgrid"], ["input_unavailable", "job.input_unavailable"]]) {
    assert.equal(lpcErrorKey(code), key, code);
  }
  for (const [key, row] of Object.entries(LPC_TEXTS)) {
    assert.equal(row.length, 3, key);
    for (const text of row) assert.ok(typeof text === "string" && text.length > 0, key);
    const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
    assert.equal(placeholders(row[1]), placeholders(row[0]), `${key} en`);
    assert.equal(placeholders(row[2]), placeholders(row[0]), `${key} ja`);
  }
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { decodeWav, retentionPolicyOf, selectionOf, valuesAt, waveformColumns, waveformOverview } from "../../src/lib/research.js";
import { WavError } from "../../src/lib/wav.js";

// A canonical WAV of interleaved frames written by `put(view, at, value)`
// `width` bytes per sample, with an odd chunk before the data.
function wav({ rate, channels, bits, tag = 1, frames, put }) {
  const width = bits / 8;
  const data = frames.length * channels * width;
  const out = new Uint8Array(12 + 24 + 10 + 8 + data);
  const v = new DataView(out.buffer);
  const tagAt = (at, s) => { for (let i = 0; i < 4; i++) out[at + i] = s.charCodeAt(i); };
  tagAt(0, "RIFF"); v.setUint32(4, out.length - 8, true); tagAt(8, "WAVE");
  tagAt(12, "fmt "); v.setUint32(16, 16, true); v.setUint16(20, tag, true); v.setUint16(22, channels, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * channels * width, true); v.setUint16(32, channels * width, true); v.setUint16(34, bits, true);
  tagAt(36, "LIST"); v.setUint32(40, 1, true); // one byte, padded to two
  tagAt(46, "data"); v.setUint32(50, data, true);
  frames.forEach((frame, i) => frame.forEach((value, c) => put(v, 54 + (i * channels + c) * width, value)));
  return out;
}

test("every sample encoding the shell may send decodes to the same full-scale values per channel", () => {
  const frames = [[0.5, -0.25], [-1, 0], [0.75, 0.125]];
  const cases = [
    { bits: 16, put: (v, at, x) => v.setInt16(at, Math.max(-32768, Math.min(32767, Math.round(x * 32768))), true), tolerance: 1 / 32768 },
    { bits: 8, put: (v, at, x) => v.setUint8(at, Math.round(x * 128) + 128), tolerance: 1 / 128 },
    { bits: 24, put: (v, at, x) => { const n = Math.round(x * 8388608); v.setUint8(at, n & 255); v.setUint8(at + 1, (n >> 8) & 255); v.setUint8(at + 2, (n >> 16) & 255); }, tolerance: 1 / 8388608 },
    { bits: 32, put: (v, at, x) => v.setInt32(at, Math.round(x * 2147483647), true), tolerance: 1e-6 },
    { bits: 32, tag: 3, put: (v, at, x) => v.setFloat32(at, x, true), tolerance: 0 },
    { bits: 64, tag: 3, put: (v, at, x) => v.setFloat64(at, x, true), tolerance: 0 },
  ];
  for (const c of cases) {
    const decoded = decodeWav(wav({ rate: 8000, channels: 2, frames, ...c }));
    assert.equal(decoded.rate, 8000);
    assert.equal(decoded.frames, 3);
    assert.equal(decoded.duration, 3 / 8000);
    for (let ch = 0; ch < 2; ch++) {
      decoded.data[ch].forEach((x, i) => assert.ok(Math.abs(x - frames[i][ch]) <= c.tolerance + 1e-9, `${c.bits}/${c.tag ?? 1} ch${ch}[${i}] ${x}`));
    }
  }
  assert.throws(() => decodeWav(new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])), WavError);
});

test("16-bit and float samples decode the same wherever the bytes lie in their buffer", () => {
  const frames = Array.from({ length: 50 }, (_, i) => [Math.sin(i) * 0.9, ((i * 37) % 64) / 64 - 0.5, -0.25]);
  const cases = [
    { bits: 16, put: (v, at, x) => v.setInt16(at, Math.round(x * 32767), true) },
    { bits: 32, tag: 3, put: (v, at, x) => v.setFloat32(at, x, true) },
  ];
  for (const c of cases) {
    const file = wav({ rate: 16000, channels: 3, frames, ...c });
    const reference = decodeWav(file);
    frames.forEach((frame, i) => frame.forEach((x, ch) => {
      const want = c.bits === 16 ? Math.round(x * 32767) / 32768 : Math.fround(x);
      assert.equal(reference.data[ch][i], Math.fround(want), `${c.bits} ch${ch}[${i}]`);
    }));
    // The same file at every offset of a larger buffer: aligned views and
    // byte-by-byte reads agree sample for sample.
    for (let shift = 1; shift < 4; shift++) {
      const holder = new Uint8Array(file.length + 8);
      holder.set(file, shift);
      const moved = decodeWav(holder.subarray(shift, shift + file.length));
      for (let ch = 0; ch < 3; ch++) assert.deepEqual(moved.data[ch], reference.data[ch], `${c.bits} shifted by ${shift}`);
    }
  }
});

test("the waveform keeps each column's extremes, also a short click between columns' sample points", () => {
  const rate = 1000;
  const samples = new Float32Array(1000);
  samples[500] = 0.9; // one sample: must show at any zoom
  samples[501] = -0.4;
  const wide = waveformColumns(samples, rate, 0, 1, 10);
  assert.deepEqual(wide[5].map((x) => Number(x.toFixed(3))), [-0.4, 0.9]);
  assert.deepEqual(wide[4], [0, 0]);
  // zoomed in below one sample per column: the nearest sample
  const close = waveformColumns(samples, rate, 0.4995, 0.5015, 4);
  assert.deepEqual(close.map((c) => c[0] === c[1]), [true, true, true, true]);
  assert.ok(close.some((c) => Math.abs(c[0] - 0.9) < 1e-6));
  // beyond the recording's end there is nothing to draw
  const past = waveformColumns(samples, rate, 0.9, 1.1, 4);
  assert.equal(past[3], null);
  assert.notEqual(past[0], null);
});

test("an overview of blocks gives the same columns as every sample, at any zoom and offset", () => {
  const rate = 8000;
  const samples = new Float32Array(rate * 7 + 123);
  let seed = 7;
  for (let i = 0; i < samples.length; i++) { seed = (seed * 1103515245 + 12345) % 2147483648; samples[i] = seed / 1073741824 - 1; }
  samples[31337] = 1.5; // one spike inside a block
  const overview = waveformOverview(samples, 64);
  for (const [start, end, width] of [[0, 7.1, 300], [0.0137, 3.3, 97], [2, 2.05, 400], [-0.5, 8, 50], [3.9, 3.93, 20]]) {
    assert.deepEqual(waveformColumns(samples, rate, start, end, width, overview), waveformColumns(samples, rate, start, end, width), `${start}-${end}/${width}`);
  }
  assert.ok(waveformColumns(samples, rate, 0, 7.1, 300, overview).some((c) => c && c[1] === 1.5));
});

test("the cursor reads each track's nearest point within reach, and nothing across a gap", () => {
  const tracks = {
    pF0: { t: Float64Array.from([0.1, 0.11, 0.12, 0.5]), v: Float64Array.from([100, 110, NaN, 150]) },
    pF1: { t: Float64Array.from([0.105]), v: Float64Array.from([500]) },
  };
  assert.deepEqual(valuesAt(tracks, 0.104, 0.01), { pF0: 100, pF1: 500 });
  assert.deepEqual(valuesAt(tracks, 0.1069, 0.01), { pF0: 110, pF1: 500 });
  // nearest is unvoiced (NaN): no value, not the neighbour's
  assert.deepEqual(valuesAt(tracks, 0.121, 0.01), { pF0: null, pF1: null });
  assert.deepEqual(valuesAt(tracks, 0.3, 0.01), { pF0: null, pF1: null });
  assert.deepEqual(valuesAt(tracks, 0.505, 0.01), { pF0: 150, pF1: null });
});

test("a drag selects in either direction inside the recording; a click selects nothing", () => {
  assert.deepEqual(selectionOf(1.5, 0.5, 2), { start: 0.5, end: 1.5 });
  assert.deepEqual(selectionOf(-1, 3, 2), { start: 0, end: 2 });
  assert.equal(selectionOf(1, 1.0002, 2), null);
});

test("the retention policy takes whole days from 1 to 3650 and names each field that is not", () => {
  const form = { enabled: true, days: "30", exported_cache_days: " 1 ", clean_unused_inputs: false };
  assert.deepEqual(retentionPolicyOf(form), { policy: { enabled: true, days: 30, exported_cache_days: 1, clean_unused_inputs: false } });
  for (const [days, exported, problems] of [["0", "1", ["days"]], ["3651", "1", ["days"]], ["2.5", "1", ["days"]], ["7", "", ["exported_cache_days"]], ["x", "-1", ["days", "exported_cache_days"]]]) {
    assert.deepEqual(retentionPolicyOf({ ...form, days, exported_cache_days: exported }), { problems }, `${days}/${exported}`);
  }
  assert.equal(retentionPolicyOf({ ...form, days: "3650" }).policy.days, 3650);
});

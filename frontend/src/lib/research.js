// What a phonetician checks first in a recording, as page logic: its samples
// decoded from the WAV the shell sends ("research_audio": the file itself or
// a 16-bit preview), the waveform's extent per pixel column, the value of
// every track under the cursor, a selection's bounds, and the local result
// retention's policy form.

import { parseWavHeader, WavError } from "./wav.js";

// Samples of a WAV as Float32Array per channel (full scale ±1) with its
// rate. Integer PCM of 8 (unsigned), 16, 24 and 32 bits and 32- or 64-bit
// floats, plain or extensible; anything else is a WavError.
export function decodeWav(bytes) {
  const info = parseWavHeader(bytes, bytes.length);
  const start = dataOffset(bytes);
  const { channels, frames, dtype } = info;
  const data = Array.from({ length: channels }, () => new Float32Array(frames));
  const at = bytes.byteOffset + start;
  // 16-bit and 32-bit float samples, the shell's usual ones, are read
  // through a typed view where they lie aligned (a preview holds tens of
  // millions); the rest one by one.
  if (LITTLE_ENDIAN && dtype === "int16" && at % 2 === 0) {
    deinterleave(new Int16Array(bytes.buffer, at, frames * channels), channels, data, 1 / 32768);
  } else if (LITTLE_ENDIAN && dtype === "float32" && at % 4 === 0) {
    deinterleave(new Float32Array(bytes.buffer, at, frames * channels), channels, data, 1);
  } else {
    decodeEach(bytes, start, info, data);
  }
  return { rate: info.sampleRate, channels, frames, duration: frames / info.sampleRate, data };
}

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// Interleaved samples into one array per channel, each times `scale`.
function deinterleave(samples, channels, data, scale) {
  const frames = data[0].length;
  for (let c = 0; c < channels; c++) {
    const into = data[c];
    for (let i = 0, k = c; i < frames; i++, k += channels) into[i] = samples[k] * scale;
  }
}

function decodeEach(bytes, start, info, data) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const { channels, frames, dtype } = info;
  const width = info.bitsPerSample / 8;
  const read = {
    uint8: (at) => (view.getUint8(at) - 128) / 128,
    int16: (at) => view.getInt16(at, true) / 32768,
    int24: (at) => ((view.getUint8(at + 2) << 24) | (view.getUint8(at + 1) << 16) | (view.getUint8(at) << 8)) / 2147483648,
    int32: (at) => view.getInt32(at, true) / 2147483648,
    float32: (at) => view.getFloat32(at, true),
    float64: (at) => view.getFloat64(at, true),
  }[dtype];
  for (let i = 0; i < frames; i++) {
    const base = start + i * channels * width;
    for (let c = 0; c < channels; c++) data[c][i] = read(base + c * width);
  }
}

// Where the data chunk's samples begin.
function dataOffset(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
    const size = view.getUint32(at + 4, true);
    if (id === "data") return at + 8;
    at += 8 + size + (size & 1);
  }
  throw new WavError("no_data");
}

// Samples per block of a waveform overview.
export const OVERVIEW_BLOCK = 256;

// The lowest and highest sample of each block of `block` samples, so that a
// column covering many blocks reads their extremes instead of every sample
// (an hour of audio drawn whole stays one pass over the blocks).
export function waveformOverview(samples, block = OVERVIEW_BLOCK) {
  const n = Math.ceil(samples.length / block);
  const lo = new Float32Array(n), hi = new Float32Array(n);
  for (let b = 0; b < n; b++) {
    let a = Infinity, z = -Infinity;
    for (let i = b * block, end = Math.min(samples.length, i + block); i < end; i++) {
      const v = samples[i];
      if (v < a) a = v;
      if (v > z) z = v;
    }
    lo[b] = a;
    hi[b] = z;
  }
  return { block, lo, hi };
}

// The waveform of one channel over [start, end) drawn `width` columns wide:
// per column the lowest and highest sample, or null where the column lies
// outside the recording. Each column covers whole samples, so the outline
// does not shimmer as the view moves by less than a column. With an
// overview of the same samples, whole blocks inside a column are read from
// it; the answer is the same.
export function waveformColumns(samples, rate, start, end, width, overview = null) {
  const columns = new Array(width);
  const span = end - start;
  for (let x = 0; x < width; x++) {
    const t0 = start + (span * x) / width, t1 = start + (span * (x + 1)) / width;
    let i0 = Math.max(0, Math.floor(t0 * rate)), i1 = Math.min(samples.length, Math.ceil(t1 * rate));
    if (i1 <= i0) {
      // zoomed in past one sample per column: the nearest sample
      const i = Math.round(((t0 + t1) / 2) * rate);
      if (i < 0 || i >= samples.length) { columns[x] = null; continue; }
      i0 = i; i1 = i + 1;
    }
    let lo = Infinity, hi = -Infinity;
    const take = (from, to) => {
      for (let i = from; i < to; i++) {
        const v = samples[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    };
    const block = overview ? overview.block : 0;
    const b0 = block ? Math.ceil(i0 / block) : 0, b1 = block ? Math.floor(i1 / block) : 0;
    if (block && b1 - b0 >= 2) {
      take(i0, b0 * block);
      for (let b = b0; b < b1; b++) {
        if (overview.lo[b] < lo) lo = overview.lo[b];
        if (overview.hi[b] > hi) hi = overview.hi[b];
      }
      take(b1 * block, i1);
    } else {
      take(i0, i1);
    }
    columns[x] = [lo, hi];
  }
  return columns;
}

// The value of each track at `time`: the point nearest in time when it lies
// within `tolerance` seconds, else null (unvoiced, or no point near).
// tracks: {key: {t: Float64Array, v: Float64Array}}.
export function valuesAt(tracks, time, tolerance) {
  const out = {};
  for (const [key, track] of Object.entries(tracks)) {
    const { t, v } = track;
    let lo = 0, hi = t.length;
    while (lo < hi) {
      const m = (lo + hi) >> 1;
      if (t[m] < time) lo = m + 1; else hi = m;
    }
    let best = -1;
    for (const i of [lo - 1, lo]) {
      if (i >= 0 && i < t.length && (best < 0 || Math.abs(t[i] - time) < Math.abs(t[best] - time))) best = i;
    }
    out[key] = best >= 0 && Math.abs(t[best] - time) <= tolerance && Number.isFinite(v[best]) ? v[best] : null;
  }
  return out;
}

// A selection dragged from time a to time b, ordered and kept inside the
// recording; null when it is narrower than `minimum` seconds (a click).
export function selectionOf(a, b, duration, minimum = 0.001) {
  const start = Math.max(0, Math.min(a, b)), end = Math.min(duration, Math.max(a, b));
  return end - start >= minimum ? { start, end } : null;
}

// A time as the cursor shows it: milliseconds below a second, else seconds
// with three decimals.
export function timeText(seconds) {
  return Math.abs(seconds) < 1 ? `${(seconds * 1000).toFixed(1)} ms` : `${seconds.toFixed(3)} s`;
}

export const MIN_RETENTION_DAYS = 1;
export const MAX_RETENTION_DAYS = 3650;

// The retention policy from the panel's fields ({enabled, days,
// exported_cache_days, clean_unused_inputs}, days as typed text): the
// policy the service takes, or the names of the fields that are not whole
// numbers from 1 to 3,650.
export function retentionPolicyOf(form) {
  const problems = [];
  const day = (name) => {
    const text = String(form[name]).trim();
    const value = /^\d+$/.test(text) ? Number(text) : NaN;
    if (!(Number.isInteger(value) && value >= MIN_RETENTION_DAYS && value <= MAX_RETENTION_DAYS)) problems.push(name);
    return value;
  };
  const policy = { enabled: form.enabled === true, days: day("days"), exported_cache_days: day("exported_cache_days"),
    clean_unused_inputs: form.clean_unused_inputs === true };
  return problems.length ? { problems } : { policy };
}

// Bytes as the panel shows them (binary units, one decimal).
export function byteText(bytes) {
  if (!(bytes >= 0)) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// LPC spectrum analysis in the page: the settings from the service's own
// description of them (the build's settings-data.js, section "lpc": the
// schema of the task configuration, its rule texts, the largest selection
// in samples, the points of the envelope, the result names), the selection
// on the recording's time axis, the tier cycle, the envelope's local peaks
// and the cursor readout. Nothing here repeats a bound of the service.
//
//   const kit = lpcKit(SETTINGS_DATA.lpc);
//   const sel = selectionFacts({ start, end }, rate, frames, kit.maxSamples, order);
//   const { config, problems } = kit.read(form, { start, end, tier, hasTextGrid });
//   if (!problems.length && sel.ok) client.task(kit.envelope(audioId, textgridId, key, config));

import { boundProblem, parseNumber } from "./egg.js";
import { jobErrorKey } from "./messages.js";

export const METADATA_NAME = "lpc.zav.json";
export const FIGURE_NAME = "lpc_SPECTRUM.png";

// The settings the form shows, in order; roi_start, roi_end and tier_name
// come from the selection, the font keeps its defaults.
export const FORM_FIELDS = ["order", "freq_max_hz", "amp_min_db", "amp_max_db", "dynamic_y", "analysis_channel"];

// The samples [trunc(start·fs), trunc(end·fs)) a selection covers, as the
// analysis cuts them, checked against the largest selection and the
// shortest one an order needs (more than order + 1 samples, and more than
// 2). Returns {first, last, count, seconds, ok, problem}, problem one of
// null, "empty", "outside", "too_long", "too_short".
export function selectionFacts(selection, sampleRate, frames, maxSamples, order = null) {
  const none = { first: 0, last: 0, count: 0, seconds: 0 };
  if (!selection || !Number.isFinite(selection.start) || !Number.isFinite(selection.end) || !(sampleRate > 0)) {
    return { ...none, ok: false, problem: "empty" };
  }
  const { start, end } = selection;
  const first = Math.trunc(start * sampleRate);
  const last = Math.min(Math.trunc(end * sampleRate), frames);
  const facts = { first, last, count: Math.max(0, last - first), seconds: Math.max(0, end - start) };
  if (start < 0 || end > frames / sampleRate) return { ...facts, ok: false, problem: "outside" };
  if (!(end > start) || facts.count < 1) return { ...facts, ok: false, problem: "empty" };
  if (facts.count > maxSamples) return { ...facts, ok: false, problem: "too_long" };
  if (Number.isInteger(order) && facts.count <= Math.max(order + 1, 2)) return { ...facts, ok: false, problem: "too_short" };
  return { ...facts, ok: true, problem: null };
}

// A free selection from a drag between two times, ordered and clipped to
// the recording.
export function dragSelection(a, b, duration) {
  const clip = (x) => Math.min(duration, Math.max(0, x));
  const start = clip(Math.min(a, b));
  const end = clip(Math.max(a, b));
  return { start, end, tier: null };
}

// The tier after `current` (wrapping), the first one for an unknown or
// empty name, null without tiers: the analysis's own tier cycle.
export function nextTierName(tiers, current) {
  if (!Array.isArray(tiers) || tiers.length === 0) return null;
  if (current) {
    const at = tiers.findIndex((tier) => tier.name === current);
    if (at >= 0) return tiers[(at + 1) % tiers.length].name;
  }
  return tiers[0].name;
}

// The labelled interval of `tier` under time `t` (half-open, the last
// interval closed at its end), or null; an interval whose text is blank is
// not labelled.
export function intervalAt(tier, t) {
  if (!tier || !Array.isArray(tier.intervals)) return null;
  const list = tier.intervals;
  for (let i = 0; i < list.length; i++) {
    const it = list[i];
    const inside = t >= it.xmin && (t < it.xmax || (i === list.length - 1 && t === it.xmax));
    if (inside) return typeof it.text === "string" && it.text.trim() ? it : null;
  }
  return null;
}

// The local peaks of an envelope: indices k with m[k-1] < m[k] >= m[k+1],
// at most `max` of them, strongest first, then put back in frequency order.
export function localPeaks(magnitudes, max = 8) {
  const peaks = [];
  for (let k = 1; k < magnitudes.length - 1; k++) {
    const m = magnitudes[k];
    if (Number.isFinite(m) && m > magnitudes[k - 1] && m >= magnitudes[k + 1]) peaks.push(k);
  }
  peaks.sort((a, b) => magnitudes[b] - magnitudes[a] || a - b);
  return peaks.slice(0, max).sort((a, b) => a - b);
}

// The display range the analysis takes when it fits the amplitude axis to
// the curve: the lowest and highest envelope values up to the frequency
// ceiling, 5 dB beyond each. [min, max] in dB.
export const FIT_MARGIN_DB = 5;
export function fittedRange(spectra) {
  let lo = Infinity, hi = -Infinity;
  for (let k = 0; k < spectra.frequencies.length; k++) {
    if (spectra.frequencies[k] > spectra.freqMax) break;
    const m = spectra.magnitudes[k];
    if (!Number.isFinite(m)) continue;
    if (m < lo) lo = m;
    if (m > hi) hi = m;
  }
  return hi >= lo ? [lo - FIT_MARGIN_DB, hi + FIT_MARGIN_DB] : [spectra.ampMin, spectra.ampMax];
}

// A peak stands out of the curve by at least this much (its prominence:
// its height over the higher of the lowest points between it and a higher
// point on either side) to count as a resonance; the ripples of a high-order
// envelope in a low tail do not.
export const PROMINENT_DB = 3;

// The prominent peaks of the envelope (up to the frequency ceiling) that
// lie outside the display range [ampMin, ampMax]: null when none does, else
// {above, below: the peaks above the ceiling and under the floor, [{index,
// hz, db}] in frequency order, fit: fittedRange}. A curve that rises over
// the ceiling without a peak there (falling from 0 Hz) is stood for by its
// highest point.
export function rangeOverflow(spectra) {
  const f = spectra.frequencies, m = spectra.magnitudes;
  const { ampMin, ampMax } = spectra;
  let n = 0;
  while (n < f.length && f[n] <= spectra.freqMax) n++;
  const point = (k) => ({ index: k, hz: f[k], db: m[k] });
  // the lowest point between k and the next higher point towards `step`
  const side = (k, step) => {
    let low = m[k];
    for (let j = k + step; j >= 0 && j < n; j += step) {
      if (m[j] > m[k]) return low;
      if (m[j] < low) low = m[j];
    }
    return low;
  };
  let highest = -1;
  const above = [], below = [];
  for (let k = 0; k < n; k++) {
    if (!Number.isFinite(m[k])) continue;
    if (highest < 0 || m[k] > m[highest]) highest = k;
    const peak = k > 0 && k + 1 < f.length && m[k] > m[k - 1] && m[k] >= m[k + 1];
    if (!peak || (m[k] <= ampMax && m[k] >= ampMin)) continue;
    if (m[k] - Math.max(side(k, -1), side(k, 1)) < PROMINENT_DB) continue;
    (m[k] > ampMax ? above : below).push(point(k));
  }
  if (highest < 0) return null;
  if (!above.length && m[highest] > ampMax) above.push(point(highest));
  if (!above.length && !below.length) return null;
  return { above, below, fit: fittedRange(spectra) };
}

// The envelope point nearest to frequency `hz` on the rising axis
// `frequencies`: {index, hz, db}, or null for an empty axis.
export function readoutAt(frequencies, magnitudes, hz) {
  const n = frequencies.length;
  if (!n || !Number.isFinite(hz)) return null;
  let lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (frequencies[mid] <= hz) lo = mid; else hi = mid;
  }
  const index = Math.abs(frequencies[hi] - hz) < Math.abs(frequencies[lo] - hz) ? hi : lo;
  return { index, hz: frequencies[index], db: magnitudes[index] };
}

// The spectra of a result's metadata: {frequencies, magnitudes, ampMin,
// ampMax, reference: {frequencies, magnitudes} | null, selection, label,
// tierName, exportNames, sampleRate}. Throws TypeError for a metadata
// whose envelope is not `points` finite values on a rising axis from 0.
export function resultSpectra(meta, points) {
  if (!meta || typeof meta !== "object" || !meta.spectrum) throw new TypeError("LPC metadata without a spectrum");
  const s = meta.spectrum;
  const finite = (a) => Array.isArray(a) && a.length === points && a.every(Number.isFinite);
  if (!finite(s.frequencies_hz) || !finite(s.magnitude_db) || s.frequencies_hz[0] !== 0 ||
      s.frequencies_hz.some((f, i) => i > 0 && !(f > s.frequencies_hz[i - 1]))) {
    throw new TypeError("LPC metadata with a malformed spectrum");
  }
  const r = meta.reference_spectrum;
  const reference = r && Array.isArray(r.frequencies_hz) && Array.isArray(r.magnitude_db) &&
    r.frequencies_hz.length === r.magnitude_db.length && r.frequencies_hz.length > 1
    ? { frequencies: r.frequencies_hz, magnitudes: r.magnitude_db } : null;
  const sel = meta.selection && typeof meta.selection === "object" ? meta.selection : null;
  return {
    frequencies: s.frequencies_hz, magnitudes: s.magnitude_db, ampMin: s.amp_min_db, ampMax: s.amp_max_db, reference,
    selection: sel && Number.isFinite(sel.start_s) ? { start: sel.start_s, end: sel.end_s, first: sel.start_sample, last: sel.end_sample } : null,
    label: typeof meta.label === "string" ? meta.label : "",
    tierName: typeof meta.tier_name === "string" ? meta.tier_name : null,
    exportNames: meta.export_names && typeof meta.export_names === "object" ? { ...meta.export_names } : {},
    sampleRate: meta.sample_rate_hz ?? null,
    freqMax: meta.config && Number.isFinite(meta.config.freq_max_hz) ? meta.config.freq_max_hz : s.frequencies_hz[points - 1],
  };
}

// Mono samples of a WAV file's bytes: one channel (0-based) or the mean of
// all channels (channel null), scaled as the analysis scales them (u8
// (x − 128)/128, s16/32768, s24 and s32 /2³¹ left-justified, floats as
// stored). Returns {samples: Float32Array, sampleRate, channels, frames}.
// Reads at most `maxFrames` frames. Throws TypeError for what it cannot read.
export function decodeWavSamples(bytes, { channel = null, maxFrames = Infinity } = {}) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new TypeError("not a WAV file");
  let at = 12, fmt = null;
  while (at + 8 <= bytes.length) {
    const id = tag(at), size = view.getUint32(at + 4, true), body = at + 8;
    if (id === "fmt ") {
      let format = view.getUint16(body, true);
      if (format === 0xfffe) format = view.getUint16(body + 24, true);
      fmt = { format, channels: view.getUint16(body + 2, true), rate: view.getUint32(body + 4, true), bits: view.getUint16(body + 14, true) };
    } else if (id === "data") {
      if (!fmt) throw new TypeError("WAV data before its format");
      const width = fmt.bits / 8, block = width * fmt.channels;
      const frames = Math.min(Math.floor(Math.min(size, bytes.length - body) / block), maxFrames);
      const read = sampleReader(view, fmt.format, fmt.bits);
      const out = new Float32Array(frames);
      const only = channel === null ? -1 : channel;
      if (only >= fmt.channels) throw new TypeError("no such channel");
      for (let f = 0; f < frames; f++) {
        const base = body + f * block;
        if (only >= 0) { out[f] = read(base + only * width); continue; }
        let sum = 0;
        for (let c = 0; c < fmt.channels; c++) sum += read(base + c * width);
        out[f] = sum / fmt.channels;
      }
      return { samples: out, sampleRate: fmt.rate, channels: fmt.channels, frames };
    }
    at = body + size + (size & 1);
  }
  throw new TypeError("WAV without data");
}

function sampleReader(view, format, bits) {
  if (format === 3 && bits === 32) return (at) => view.getFloat32(at, true);
  if (format === 3 && bits === 64) return (at) => view.getFloat64(at, true);
  if (format !== 1) throw new TypeError("unsupported WAV sample format");
  if (bits === 8) return (at) => (view.getUint8(at) - 128) / 128;
  if (bits === 16) return (at) => view.getInt16(at, true) / 32768;
  if (bits === 24) return (at) => ((view.getUint8(at) << 8) | (view.getUint8(at + 1) << 16) | (view.getInt8(at + 2) << 24)) / 2147483648;
  if (bits === 32) return (at) => view.getInt32(at, true) / 2147483648;
  throw new TypeError("unsupported WAV sample width");
}

// The min/max pairs of `columns` equal spans of samples [first, last), for
// drawing a waveform one pixel column at a time.
export function waveformColumns(samples, first, last, columns) {
  const lo = new Float32Array(columns), hi = new Float32Array(columns);
  const span = Math.max(0, last - first);
  for (let c = 0; c < columns; c++) {
    const a = first + Math.floor((c * span) / columns);
    const b = Math.max(a + 1, first + Math.floor(((c + 1) * span) / columns));
    let mn = Infinity, mx = -Infinity;
    for (let i = Math.max(0, a); i < Math.min(b, samples.length); i++) {
      const v = samples[i];
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    lo[c] = mn === Infinity ? 0 : mn;
    hi[c] = mx === -Infinity ? 0 : mx;
  }
  return { lo, hi };
}

function fieldOfLpc(name, property) {
  let body = property, nullable = false;
  if (Array.isArray(property.anyOf)) {
    nullable = property.anyOf.some((p) => p.type === "null");
    body = property.anyOf.find((p) => p.type !== "null") || {};
  }
  const field = { name, def: property.default ?? null, nullable };
  if (body.type === "boolean") field.kind = "bool";
  else if (body.type === "integer" || body.type === "number") {
    field.kind = body.type === "integer" ? "int" : "number";
    if ("minimum" in body) field.min = body.minimum;
    if ("exclusiveMinimum" in body) { field.min = body.exclusiveMinimum; field.minExclusive = true; }
    if ("maximum" in body) field.max = body.maximum;
    if ("exclusiveMaximum" in body) { field.max = body.exclusiveMaximum; field.maxExclusive = true; }
  } else field.kind = "other";
  return field;
}

export function lpcKit(table) {
  if (!table || !table.config || !table.config.properties || !(table.max_roi_samples > 0) ||
      !(table.spectrum_points > 0) || !Array.isArray(table.result_names)) {
    throw new TypeError("settings table without a usable lpc section");
  }
  const props = table.config.properties;
  for (const name of [...FORM_FIELDS, "roi_start", "roi_end", "tier_name", "font"]) {
    if (!props[name]) throw new TypeError(`lpc settings without ${name}`);
  }
  const byName = new Map(FORM_FIELDS.map((name) => [name, fieldOfLpc(name, props[name])]));
  const roiStart = fieldOfLpc("roi_start", props.roi_start);
  const roiEnd = fieldOfLpc("roi_end", props.roi_end);
  const clone = (v) => JSON.parse(JSON.stringify(v));
  // The figure font: the schema's default, with the page's choice of what
  // happens when a family is missing (the choices come from the schema).
  const fontRef = (props.font.$ref || "").split("/").pop();
  const fontModel = (table.config.$defs || {})[fontRef];
  const fallbackChoices = fontModel && fontModel.properties.fallback_policy ? fontModel.properties.fallback_policy.enum.slice() : [];
  const defaultFont = () => clone(props.font.default ?? null);

  // The form of the defaults: numbers as text, dynamic_y as a truth value,
  // analysis_channel as "" (the mean) or a channel's number.
  function defaultForm() {
    const form = {};
    for (const f of byName.values()) form[f.name] = f.kind === "bool" ? f.def === true : f.def === null ? "" : String(f.def);
    return form;
  }

  // Reads the form and the selection ({start, end, tier}, tier the name of
  // the tier whose interval it is, or null). Returns {config, problems}:
  // problems of single fields ({field, code, ...}), then, when those are
  // sound, the broken rule ({field: null, code: "rule", rule: "ranges" |
  // "tier", text}), in the model's order.
  function read(form, selection, { hasTextGrid = false, channels = null } = {}) {
    const config = {};
    const problems = [];
    for (const field of byName.values()) {
      const raw = form[field.name];
      if (field.kind === "bool") { config[field.name] = raw === true; continue; }
      const parsed = parseNumber(field, raw);
      if (parsed.error) { problems.push({ field: field.name, code: parsed.error }); config[field.name] = null; continue; }
      let bound = boundProblem(field, parsed.value);
      // a channel the recording does not have is refused by the analysis
      if (!bound && field.name === "analysis_channel" && parsed.value !== null && Number.isInteger(channels) &&
          parsed.value >= channels) {
        bound = { field: field.name, code: "range", min: field.min ?? 0, max: channels - 1 };
      }
      if (bound) problems.push({ ...bound, field: field.name });
      config[field.name] = parsed.value;
    }
    config.roi_start = selection ? selection.start : null;
    config.roi_end = selection ? selection.end : null;
    for (const [field, value] of [[roiStart, config.roi_start], [roiEnd, config.roi_end]]) {
      const bound = value === null ? { code: "required" } : boundProblem(field, value);
      if (bound) problems.push({ ...bound, field: field.name });
    }
    config.tier_name = selection && selection.tier ? selection.tier : null;
    config.font = defaultFont();
    if (config.font && fallbackChoices.includes(form.fallback_policy)) config.font.fallback_policy = form.fallback_policy;
    if (!problems.length) {
      if (!(config.roi_start < config.roi_end) || !(config.amp_min_db < config.amp_max_db)) {
        problems.push({ field: null, code: "rule", rule: "ranges", text: table.ranges_rule });
      } else if (config.tier_name !== null && !hasTextGrid) {
        problems.push({ field: null, code: "rule", rule: "tier", text: table.tier_rule });
      }
    }
    // keys in the schema's order, as the service dumps them
    const ordered = {};
    for (const name of Object.keys(props)) if (name in config) ordered[name] = config[name];
    return { config: ordered, problems };
  }

  // The task envelope of an analysis of the granted recording `audioId`
  // and, optionally, its TextGrid `textgridId`.
  const envelope = (audioId, textgridId, key, config) =>
    ({ op: "lpc", id: audioId, textgrid: textgridId ?? null, key, config: clone(config) });

  return {
    fields: [...byName.values()], byName, defaultForm, defaultFont, fallbackChoices, read, envelope,
    maxSamples: table.max_roi_samples, points: table.spectrum_points, resultNames: table.result_names.slice(),
    rules: { ranges: table.ranges_rule, tier: table.tier_rule },
  };
}

// The page's wording of an LPC job's public error code (the code stays
// visible beside it).
export function lpcErrorKey(code) {
  if (/^lpc_(roi_budget|input_budget|label_budget)$/.test(code)) return "job.limit";
  if (/^lpc_(sample_rate|invalid_channel)$/.test(code)) return "job.audio";
  if (/^(lpc_[a-z_]+|font_unavailable)$/.test(code)) return "lpc.error";
  return jobErrorKey(code);
}

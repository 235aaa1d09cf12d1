// Forced alignment as page logic: the run settings and their limits, the
// job request, the stage a job has reached by its events, the interval
// tiers of a resulting TextGrid laid out for drawing over its time span,
// and the corpus recording a TextGrid was aligned from.

import { parseTextGrid } from "./annotation.js";

export const BEAM = { min: 1, max: 10000, default: 100 };
export const RETRY_BEAM = { min: 1, max: 40000, default: 400 };
export const TRANSCRIPT_SOURCES = ["auto", ".lab", ".txt", ".TextGrid"];
// The stages a run reports, in order, as job events.
export const STAGES = ["m11_runtime_checked", "m11_aligning", "m11_exporting", "m11_complete"];
export const PROVENANCE_NAME = "m11-provenance.json";

// The settings as the service takes them, or {problem} naming the field.
// A retry beam at or below the beam becomes four times the beam, as the
// service does it, so the page shows what will run.
export function alignmentConfig(beam, retryBeam) {
  const whole = (v, r) => Number.isInteger(v) && v >= r.min && v <= r.max;
  if (!whole(beam, BEAM)) return { problem: "beam" };
  if (!whole(retryBeam, RETRY_BEAM)) return { problem: "retry_beam" };
  return { beam, retry_beam: retryBeam <= beam ? 4 * beam : retryBeam };
}

export function alignmentBody({ project, key, runtimeId, modelId, corpus, config }) {
  return { project_id: project, idempotency_key: key, runtime_id: runtimeId, model_id: modelId, corpus, config };
}

// The last stage of the run among a job's events, or null before any.
export function lastStage(events) {
  let stage = null;
  for (const e of events || []) if (STAGES.includes(e.code)) stage = e.code;
  return stage;
}

// The models that were self-tested with the runtime `runtimeId`.
export function modelsFor(catalogue, runtimeId) {
  return ((catalogue && catalogue.models) || []).filter((m) => m.validated_runtime === runtimeId);
}

// A TextGrid text laid out for drawing: its time span (the axis a waveform
// under the tiers is drawn on) and its interval tiers with each interval's
// place as a fraction of the span:
// {start, end, tiers: [{name, items: [{text, xmin, xmax, left, width}]}]}.
export function alignedGrid(text) {
  const doc = parseTextGrid(text);
  const span = doc.xmax - doc.xmin;
  if (!(span > 0)) return { start: doc.xmin, end: doc.xmax, tiers: [] };
  const tiers = doc.tiers.filter((tier) => tier.kind === "interval").map((tier) => ({
    name: tier.name,
    items: tier.items.map((it) => ({ text: it.text, xmin: it.xmin, xmax: it.xmax,
      left: (it.xmin - doc.xmin) / span, width: (it.xmax - it.xmin) / span })),
  }));
  return { start: doc.xmin, end: doc.xmax, tiers };
}

// The corpus input a published TextGrid was aligned from, by the job's
// provenance (each input names its TextGrid), or null.
export function resultInput(provenance, name) {
  const inputs = provenance && Array.isArray(provenance.inputs) ? provenance.inputs : [];
  return inputs.find((input) => input && input.result === name) ?? null;
}

// The local-storage key of the applied resource pair, per runtime.
export const CHOICE_KEY = "zav.v3.m11:resources";
// The list values of the resource form besides registered records.
export const IMPORT_VALUE = "import";
export const PENDING_VALUE = "pending";

// The resource form's two lists from the models self-tested with the
// runtime (`records`, registry order), the applied record's id and the
// files picked but not yet checked (`pending`: {model, dictionary}, each a
// grant {id, label} or null).
// The model list offers each model file once; the dictionary list offers
// the dictionaries checked with the applied model. A record is applied by
// choosing it in either list. A pending file takes its list's place until
// it is checked or discarded. Each list ends with the import entry.
// Answers {applied, model: {options, value}, dictionary: {options, value}}
// with options [{value, text, pending?}] (text null for the import entry
// and the empty entry, which the view words).
export function resourceLists(records, appliedId, pending) {
  const list = Array.isArray(records) ? records : [];
  const applied = list.find((r) => r.id === appliedId) ?? list[0] ?? null;
  const models = [];
  const seen = new Set();
  for (const r of list) {
    if (seen.has(r.model_sha256)) continue;
    seen.add(r.model_sha256);
    const chosen = applied && applied.model_sha256 === r.model_sha256 ? applied : r;
    models.push({ value: chosen.id, text: r.name });
  }
  const dictionaries = applied ? list.filter((r) => r.model_sha256 === applied.model_sha256)
    .map((r) => ({ value: r.id, text: r.dictionary_name })) : [];
  const shape = (options, picked) => {
    const out = [...options];
    if (picked) out.push({ value: PENDING_VALUE, text: picked.label, pending: true });
    if (!out.length) out.push({ value: "", text: null });
    out.push({ value: IMPORT_VALUE, text: null });
    return { options: out, value: picked ? PENDING_VALUE : applied ? applied.id : "" };
  };
  return { applied, model: shape(models, pending && pending.model), dictionary: shape(dictionaries, pending && pending.dictionary) };
}

// Whether an alignment may start: a record applied, nothing waiting for its
// check, a corpus read, valid settings and nothing under way.
export function canAlign({ busy, applied, pending, corpus, config }) {
  const waiting = Boolean(pending && (pending.model || pending.dictionary));
  return !busy && Boolean(applied) && !waiting && Array.isArray(corpus) && corpus.length > 0 && !config.problem;
}

// The applied record's id kept for `runtimeId`, or null.
export function keptChoice(storage, runtimeId) {
  try {
    const value = JSON.parse(storage.getItem(CHOICE_KEY) || "null");
    return value && value.runtime === runtimeId && typeof value.model === "string" ? value.model : null;
  } catch {
    return null;
  }
}

export function keepChoice(storage, runtimeId, modelId) {
  storage.setItem(CHOICE_KEY, JSON.stringify({ runtime: runtimeId, model: modelId }));
}

// The text key for a count: the key's ".one" form for exactly one (the
// languages without a plural word both forms alike).
export function countKey(key, count) {
  return count === 1 ? `${key}.one` : key;
}

// At most this many files left out are listed; the rest are counted.
export const LEFT_OUT_SHOWN = 100;

const LEFT_OUT_REASONS = new Set(["no_transcript", "several_transcripts", "empty_transcript", "too_large", "no_recording"]);

// The files a corpus folder's pairing leaves out, as rows to word: each
// {name, key, values} with the reason's text key (a reason under a chosen
// transcript format names that format). `recordings` counts the recordings
// among them, whose absence of a pair keeps the whole folder from being read.
export function leftOutRows(pairing, source) {
  const rows = [];
  let recordings = 0;
  for (const entry of (pairing && Array.isArray(pairing.left_out) ? pairing.left_out : [])) {
    if (!entry || typeof entry.name !== "string") continue;
    const names = Array.isArray(entry.transcripts) ? entry.transcripts.join(", ") : "";
    if (entry.reason !== "no_recording") recordings += 1;
    const chosen = entry.reason === "no_transcript" && source && source !== "auto";
    const reason = chosen ? "no_transcript_format" : LEFT_OUT_REASONS.has(entry.reason) ? entry.reason : "other";
    rows.push({ name: entry.name, key: `aligner.reason.${reason}`, values: { names, format: source } });
  }
  return { rows, recordings };
}

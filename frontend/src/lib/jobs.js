// Batch progress as the job list shows it, from the service's batch views.

export const ACTIVE_STATES = new Set(["queued", "running", "cancel_requested"]);
export const ENDED_STATES = new Set(["succeeded", "failed", "cancelled", "interrupted"]);
export const RETRYABLE_STATES = new Set(["failed", "cancelled", "interrupted"]);

// view: a batch view ({id, operation, audio_names, cancel_requested,
// summary: {total, closed, complete, counts, items}}).
// Returns {total, done, fraction, state, items}, where state is
// "waiting" | "running" | "cancelling" | "succeeded" | "failed" |
// "cancelled" | "partial", and each item carries name, state, progress,
// error code and whether it can be retried now.
export function batchProgress(view) {
  const summary = view && view.summary;
  if (!summary || !Array.isArray(summary.items)) throw new TypeError("batch view without summary");
  const names = Array.isArray(view.audio_names) ? view.audio_names : [];
  const items = summary.items.map((item) => ({
    index: item.index,
    name: names[item.index] ?? `Audio ${item.index + 1}`,
    jobId: item.job_id,
    state: item.state,
    progress: clamp01(item.progress),
    errorCode: item.error_code ?? null,
    // the service says false for a failure of the input itself, which a retry cannot change
    retryChanges: item.retryable !== false,
  }));
  const anyActive = items.some((i) => ACTIVE_STATES.has(i.state));
  for (const item of items) item.retryable = RETRYABLE_STATES.has(item.state) && !anyActive && !!item.jobId && item.retryChanges;
  let sum = 0;
  let done = 0;
  for (const item of items) {
    if (ENDED_STATES.has(item.state)) {
      sum += 1;
      done += 1;
    } else if (item.state === "running" || item.state === "cancel_requested") {
      sum += item.progress;
    }
  }
  const total = items.length || 1;
  return { total: items.length, done, fraction: sum / total, state: overallState(view, summary, items, anyActive), items };
}

function overallState(view, summary, items, anyActive) {
  if (!summary.closed) {
    if (view.cancel_requested) return "cancelling";
    return items.some((i) => i.state === "running" || i.state === "cancel_requested") ? "running" : (anyActive ? "waiting" : "running");
  }
  if (summary.complete) return "succeeded";
  const succeeded = items.filter((i) => i.state === "succeeded").length;
  if (succeeded > 0) return "partial";
  if (items.some((i) => i.state === "failed" || i.state === "interrupted")) return "failed";
  return "cancelled";
}

function clamp01(x) {
  return typeof x === "number" && Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : 0;
}

// Poll interval for a set of batches: fast while something moves, slower
// when nothing changed, slower still while the service does not answer.
export class PollPacer {
  constructor({ fastMs = 1000, slowMs = 3000, failMaxMs = 15000 } = {}) {
    Object.assign(this, { fastMs, slowMs, failMaxMs });
    this.failures = 0;
    this.quiet = 0;
  }

  next({ changed, failed }) {
    if (failed) {
      this.failures += 1;
      return Math.min(this.failMaxMs, this.fastMs * 2 ** Math.min(this.failures, 4));
    }
    this.failures = 0;
    this.quiet = changed ? 0 : this.quiet + 1;
    return this.quiet >= 5 ? this.slowMs : this.fastMs;
  }
}

// A fresh idempotency key (8 to 80 letters, digits, "_" or "-").
export function newKey(prefix = "web") {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return `${prefix}-${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

// What a window keeps of its analysis cards between sessions (beside the
// analysis form in its page settings, under `m01Jobs`): for each batch, the
// card it belongs to (`group`; its oldest batch with the card's title
// facts: the number of recordings and the first name), its path and tier, and how many files
// its save wrote into which folder. The job list the service answers after
// a restart knows only the batches, so without this a card of three
// batches would come back as three cards and none would know it was saved.
// Every batch the service still lists is kept (it lists its KEPT_BATCHES
// newest), as far as the shell's page settings hold them: one file of at
// most PAGE_SETTINGS_BYTES with everything else the page keeps, four
// levels deep. So each entry is one short flat array, names and tiers are
// cut short, and when long names would overflow the file, the oldest batches
// are the ones left out (keptJobs' `budget`, from keptJobsBudget).
export const KEPT_BATCHES = 100;
export const PAGE_SETTINGS_BYTES = 16384;
// The file's frame around the settings, and room for numbers the shell
// writes in a longer form than the page.
const PAGE_SETTINGS_MARGIN = 512;
const KEPT_NAME_CHARS = 24;
const shortName = (name) => { const chars = [...String(name)]; return chars.length > KEPT_NAME_CHARS ? `${chars.slice(0, KEPT_NAME_CHARS - 1).join("")}…` : chars.join(""); };

// The bytes of a value as the shell writes it into its page settings:
// UTF-8, ", " between items and ": " after keys.
const utf8 = new TextEncoder();
export function spacedBytes(value) {
  if (Array.isArray(value)) return 2 + value.reduce((n, x, i) => n + (i ? 2 : 0) + spacedBytes(x), 0);
  if (value && typeof value === "object") {
    const entries = Object.entries(value).filter(([, x]) => x !== undefined);
    return 2 + entries.reduce((n, [k, x], i) => n + (i ? 2 : 0) + utf8.encode(JSON.stringify(k)).length + 2 + spacedBytes(x), 0);
  }
  return utf8.encode(JSON.stringify(value) ?? "null").length;
}

// The bytes the cards may take beside `others` (everything else the page
// settings hold).
export function keptJobsBudget(others) {
  return PAGE_SETTINGS_BYTES - PAGE_SETTINGS_MARGIN - spacedBytes({ ...others, m01Jobs: {} });
}

// A card's key: unique among the batches the service lists, and short, as
// every batch of the card keeps it.
export function newCardKey() {
  const bytes = new Uint8Array(6);
  globalThis.crypto.getRandomValues(bytes);
  return `click-${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

// The places of a kept batch's array: its card, the card's title facts,
// its tier, whether it is the long-recording path (1), and its save.
const KEPT_FIELDS = ["group", "count", "name", "layer", "extended", "saved", "savedIn"];

export function keptJobs(batches, budget = Infinity) {
  const listed = batches.slice(0, KEPT_BATCHES);
  // A card's title is its oldest batch's (views/jobs.js renderCard): only
  // that one keeps the title facts.
  const titled = new Map();
  for (const batch of listed) if (batch.group) titled.set(String(batch.group), batch.id);
  const kept = {};
  let bytes = spacedBytes(kept);
  for (const batch of listed) {
    // one array per batch, its places those of KEPT_FIELDS, trailing empty ones left off
    const entry = new Array(KEPT_FIELDS.length).fill(null);
    if (batch.group) entry[0] = String(batch.group);
    if (batch.click && (!batch.group || titled.get(String(batch.group)) === batch.id)) {
      entry[1] = batch.click.count;
      if (batch.click.names.length) entry[2] = shortName(batch.click.names[0]);
    }
    if (batch.layer) entry[3] = shortName(batch.layer);
    if (batch.extended) entry[4] = 1;
    if (batch.saved && Number.isInteger(batch.saved.count)) {
      entry[5] = batch.saved.count;
      if (typeof batch.saved.where === "string" && batch.saved.where) entry[6] = shortName(batch.saved.where);
    }
    while (entry.length && entry[entry.length - 1] === null) entry.pop();
    if (!entry.length) continue;
    // newest first: once one does not fit, the older ones are left out
    const size = spacedBytes({ [batch.id]: entry }) - 2 + (bytes > 2 ? 2 : 0);
    if (bytes + size > budget) break;
    kept[batch.id] = entry;
    bytes += size;
  }
  return kept;
}

// The extras of addBatch for a batch listed again after a restart: what
// the window kept of it, checked field by field (a hand-edited or foreign
// file gives nothing it cannot use).
export function keptBatchExtras(kept, id) {
  let entry = kept && typeof kept === "object" && !Array.isArray(kept) && Object.hasOwn(kept, id) ? kept[id] : null;
  // an array of KEPT_FIELDS, or (as an earlier version kept it) an object of them
  if (Array.isArray(entry)) {
    entry = Object.fromEntries(KEPT_FIELDS.map((name, i) => [name, name === "extended" ? entry[i] === 1 : entry[i]]));
  }
  if (!entry || typeof entry !== "object") return {};
  const extras = {};
  if (typeof entry.group === "string" && entry.group) extras.group = entry.group;
  if (Number.isInteger(entry.count) && entry.count > 0) {
    extras.click = { count: entry.count, names: typeof entry.name === "string" ? [entry.name] : [], layer: "", unsegmented: [] };
  }
  if (typeof entry.layer === "string" && entry.layer) extras.layer = entry.layer;
  if (entry.extended === true) extras.extended = true;
  if (Number.isInteger(entry.saved) && entry.saved >= 0) {
    extras.saved = { count: entry.saved };
    if (typeof entry.savedIn === "string" && entry.savedIn) extras.saved.where = entry.savedIn;
  }
  return extras;
}

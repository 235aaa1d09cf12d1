// TextGrid editing as page logic: reading a TextGrid's bytes (UTF-8 or
// UTF-16 with its mark, long or short text form) into a document, writing a
// document back as the long text form, and the edits a phonetician makes
// (boundaries, labels, tiers) with undo and redo.
//
// A document is {xmin, xmax, tiers: [{name, xmin, xmax, kind, items}]} with
// kind "interval" (items {xmin, xmax, text}) or "point" (items {time, mark}).
// The shell checks every saved text with its own strict reader; this one
// reads what praat writes and what the shell would accept.

export class TextGridError extends Error {}

// The suffix a new TextGrid's name takes by default: a.wav is saved as
// a_自动保存.TextGrid ("autosaved") whatever the page's language, so that
// every window finds the same file. The page says what it means in its
// own words beside the field.
export const DEFAULT_SAVE_SUFFIX = "_自动保存";

// What the shell takes as a save suffix: at most 60 characters (code
// points), no control character, none of / \ : * ? " < > |, and no dot or
// space at its end (a name that ends so is not kept as written on every
// system). The empty suffix is allowed.
export const MAX_SAVE_SUFFIX_CHARS = 60;
const REFUSED_IN_SUFFIX = /[\u0000-\u001f/\\:*?"<>|]/u;

export function saveSuffixValid(suffix) {
  if (typeof suffix !== "string" || [...suffix].length > MAX_SAVE_SUFFIX_CHARS) return false;
  return !REFUSED_IN_SUFFIX.test(suffix) && !/[. ]$/u.test(suffix);
}

// The catalogue key of the shell's refusal of a suffix, which the page
// shows beside the field before anything is saved.
export const SUFFIX_INVALID_KEY = "errors.annotation.suffixInvalid";

// The save suffix the window keeps (its page settings' `m12`), which comes
// back only when the shell would take it (else the default).
export function restoredSaveSuffix(kept) {
  const suffix = kept && typeof kept === "object" && !Array.isArray(kept) ? kept.suffix : undefined;
  return saveSuffixValid(suffix) ? suffix : DEFAULT_SAVE_SUFFIX;
}

// The name a new TextGrid for `wavName` is saved under with `suffix`.
export function savedGridName(wavName, suffix) {
  const dot = wavName.lastIndexOf(".");
  return `${dot > 0 ? wavName.slice(0, dot) : wavName}${suffix}.TextGrid`;
}

// The file's bytes as text: UTF-16 told by its byte-order mark, else UTF-8.
export function decodeTextGridBytes(bytes) {
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder("utf-16be", { fatal: true }).decode(bytes.subarray(2));
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder("utf-16le", { fatal: true }).decode(bytes.subarray(2));
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

// Strings, numbers and the "<exists>" mark; field names, "[n]" indices,
// blanks and punctuation are dropped.
function tokens(text) {
  const out = [];
  const re = /"((?:[^"]|"")*)"|<exists>|([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)|[\p{L}_][\p{L}\p{Nd}_?]*|[\s\S]/gu;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m[1] !== undefined) out.push({ s: m[1].replaceAll('""', '"') });
    else if (m[0] === "<exists>") out.push({ exists: true });
    else if (m[2] !== undefined) {
      if (m.index > 0 && text[m.index - 1] === "[") continue;
      out.push({ n: Number(m[2]) });
    } else if (m[0] === '"') throw new TextGridError("Unterminated TextGrid string");
  }
  return out;
}

export function parseTextGrid(text) {
  const tk = tokens(text);
  let i = 0;
  const take = (kind) => {
    const t = tk[i++];
    if (!t || !(kind in t)) throw new TextGridError("Malformed TextGrid structure");
    return t[kind];
  };
  const head = take("s");
  if ((head !== "ooTextFile" && head !== "ooTextFile short") || take("s") !== "TextGrid") throw new TextGridError("Invalid TextGrid header");
  const doc = { xmin: take("n"), xmax: take("n"), tiers: [] };
  take("exists");
  const count = take("n");
  for (let k = 0; k < count; k++) {
    const cls = take("s");
    const tier = { name: take("s"), xmin: take("n"), xmax: take("n"), kind: cls === "TextTier" ? "point" : "interval", items: [] };
    if (cls !== "IntervalTier" && cls !== "TextTier") throw new TextGridError("Unsupported TextGrid tier");
    const n = take("n");
    for (let j = 0; j < n; j++) {
      if (tier.kind === "interval") tier.items.push({ xmin: take("n"), xmax: take("n"), text: take("s") });
      else tier.items.push({ time: take("n"), mark: take("s") });
    }
    doc.tiers.push(tier);
  }
  if (i !== tk.length) throw new TextGridError("Trailing TextGrid data");
  return doc;
}

// A number as praat writes it: the shortest of 15, 16 and 17 significant
// digits that reads back to the same value.
export function praatNumber(x) {
  for (const p of [15, 16, 17]) {
    const text = formatG(x, p);
    if (Number(text) === x || p === 17) return text;
  }
  return String(x);
}

// C's %.{p}g.
function formatG(x, p) {
  if (x === 0) return "0";
  const exp = Math.floor(Math.log10(Math.abs(x)));
  let e = Number(x.toExponential(p - 1).split("e")[1]);
  if (!Number.isFinite(e)) e = exp;
  if (e < -4 || e >= p) {
    let [mant, ex] = x.toExponential(p - 1).split("e");
    if (mant.includes(".")) mant = mant.replace(/0+$/, "").replace(/\.$/, "");
    const n = Number(ex);
    return `${mant}e${n < 0 ? "-" : "+"}${String(Math.abs(n)).padStart(2, "0")}`;
  }
  let fixed = x.toFixed(Math.max(0, p - 1 - e));
  if (fixed.includes(".")) fixed = fixed.replace(/0+$/, "").replace(/\.$/, "");
  return fixed;
}

const quote = (s) => `"${s.replaceAll('"', '""')}"`;

// The long text form, laid out as praat writes it.
export function writeTextGrid(doc) {
  const lines = ['File type = "ooTextFile"', 'Object class = "TextGrid"', "",
    `xmin = ${praatNumber(doc.xmin)} `, `xmax = ${praatNumber(doc.xmax)} `, "tiers? <exists> ", `size = ${doc.tiers.length} `, "item []: "];
  doc.tiers.forEach((tier, k) => {
    lines.push(`    item [${k + 1}]:`, `        class = ${quote(tier.kind === "point" ? "TextTier" : "IntervalTier")} `,
      `        name = ${quote(tier.name)} `, `        xmin = ${praatNumber(tier.xmin)} `, `        xmax = ${praatNumber(tier.xmax)} `);
    if (tier.kind === "point") {
      lines.push(`        points: size = ${tier.items.length} `);
      tier.items.forEach((p, j) => lines.push(`        points [${j + 1}]:`, `            number = ${praatNumber(p.time)} `, `            mark = ${quote(p.mark)} `));
    } else {
      lines.push(`        intervals: size = ${tier.items.length} `);
      tier.items.forEach((iv, j) => lines.push(`        intervals [${j + 1}]:`, `            xmin = ${praatNumber(iv.xmin)} `,
        `            xmax = ${praatNumber(iv.xmax)} `, `            text = ${quote(iv.text)} `));
    }
  });
  return lines.join("\n") + "\n";
}

// A document for a recording without a TextGrid: one empty interval tier.
export function newDocument(duration, tierName = "words") {
  return { xmin: 0, xmax: duration, tiers: [emptyTier(tierName, "interval", 0, duration)] };
}

function emptyTier(name, kind, xmin, xmax) {
  return { name, xmin, xmax, kind, items: kind === "interval" ? [{ xmin, xmax, text: "" }] : [] };
}

// The times of a tier's boundaries: the inner interval edges, or the points.
export function boundaries(tier) {
  if (tier.kind === "point") return tier.items.map((p) => p.time);
  const out = [];
  for (let j = 1; j < tier.items.length; j++) out.push(tier.items[j].xmin);
  return out;
}

// The index of the interval holding `time` (its start inclusive), or -1.
export function intervalAt(tier, time) {
  if (tier.kind !== "interval") return -1;
  return tier.items.findIndex((iv, j) => time >= iv.xmin && (time < iv.xmax || (j === tier.items.length - 1 && time <= iv.xmax)));
}

// The boundary of a tier nearest `time` within `tolerance` seconds, as its
// item index (an interval whose start it is, or a point), or -1.
export function boundaryNear(tier, time, tolerance) {
  let best = -1, distance = tolerance;
  tier.items.forEach((item, j) => {
    const at = tier.kind === "point" ? item.time : j > 0 ? item.xmin : null;
    if (at !== null && Math.abs(at - time) <= distance) { best = j; distance = Math.abs(at - time); }
  });
  return best;
}

const clone = (doc) => structuredClone(doc);

// Edits with undo and redo: every change keeps the document before it.
export class AnnotationEditor {
  constructor(doc) {
    this.doc = doc;
    this.undoStack = [];
    this.redoStack = [];
    this.dirty = false;
  }

  change(edit) {
    const before = clone(this.doc);
    const result = edit(this.doc);
    if (result === false) return false;
    this.undoStack.push(before);
    this.redoStack = [];
    this.dirty = true;
    return true;
  }

  undo() {
    if (!this.undoStack.length) return false;
    this.redoStack.push(this.doc);
    this.doc = this.undoStack.pop();
    this.dirty = true;
    return true;
  }

  redo() {
    if (!this.redoStack.length) return false;
    this.undoStack.push(this.doc);
    this.doc = this.redoStack.pop();
    this.dirty = true;
    return true;
  }

  // A boundary at `time` on tier `k`: an interval is split (the left part
  // keeps the label), a point tier gets an empty point. Nothing at a time
  // where a boundary already stands or outside the tier.
  addBoundary(k, time) {
    return this.change((doc) => {
      const tier = doc.tiers[k];
      if (!tier || !(time > tier.xmin && time < tier.xmax)) return false;
      if (tier.kind === "point") {
        if (tier.items.some((p) => p.time === time)) return false;
        const at = tier.items.findIndex((p) => p.time > time);
        tier.items.splice(at < 0 ? tier.items.length : at, 0, { time, mark: "" });
        return true;
      }
      const j = intervalAt(tier, time);
      if (j < 0 || time === tier.items[j].xmin) return false;
      const iv = tier.items[j];
      tier.items.splice(j, 1, { xmin: iv.xmin, xmax: time, text: iv.text }, { xmin: time, xmax: iv.xmax, text: "" });
      return true;
    });
  }

  // Removes boundary `j` of tier `k` (the start of interval j, which merges
  // with the one before, their labels joined; or point j).
  removeBoundary(k, j) {
    return this.change((doc) => {
      const tier = doc.tiers[k];
      if (!tier || !tier.items[j]) return false;
      if (tier.kind === "point") { tier.items.splice(j, 1); return true; }
      if (j < 1) return false;
      const a = tier.items[j - 1], b = tier.items[j];
      if (a.xmax !== b.xmin) return false;
      tier.items.splice(j - 1, 2, { xmin: a.xmin, xmax: b.xmax, text: a.text + b.text });
      return true;
    });
  }

  // Moves boundary `j` of tier `k` to `time`, kept strictly between its
  // neighbours. Answers the time it took.
  moveBoundary(k, j, time, { record = true } = {}) {
    let placed = null;
    const move = (doc) => {
      const tier = doc.tiers[k];
      if (!tier || !tier.items[j]) return false;
      if (tier.kind === "point") {
        const lo = j > 0 ? tier.items[j - 1].time : tier.xmin, hi = j + 1 < tier.items.length ? tier.items[j + 1].time : tier.xmax;
        placed = Math.min(hi, Math.max(lo, time));
        tier.items[j].time = placed;
        return true;
      }
      if (j < 1) return false;
      const a = tier.items[j - 1], b = tier.items[j];
      if (a.xmax !== b.xmin) return false;
      const eps = 1e-9 * Math.max(1, tier.xmax);
      placed = Math.min(b.xmax - eps, Math.max(a.xmin + eps, time));
      a.xmax = placed;
      b.xmin = placed;
      return true;
    };
    if (record) this.change(move); else { move(this.doc); this.dirty = true; }
    return placed;
  }

  setLabel(k, j, text) {
    return this.change((doc) => {
      const item = doc.tiers[k]?.items[j];
      if (!item) return false;
      if (doc.tiers[k].kind === "point") { if (item.mark === text) return false; item.mark = text; } else { if (item.text === text) return false; item.text = text; }
      return true;
    });
  }

  addTier(name, kind, at = this.doc.tiers.length) {
    return this.change((doc) => {
      if (!name || doc.tiers.some((t) => t.name === name)) return false;
      doc.tiers.splice(at, 0, emptyTier(name, kind, doc.xmin, doc.xmax));
      return true;
    });
  }

  renameTier(k, name) {
    return this.change((doc) => {
      if (!doc.tiers[k] || !name || doc.tiers.some((t, i) => i !== k && t.name === name)) return false;
      doc.tiers[k].name = name;
      return true;
    });
  }

  removeTier(k) {
    return this.change((doc) => {
      if (!doc.tiers[k] || doc.tiers.length < 2) return false;
      doc.tiers.splice(k, 1);
      return true;
    });
  }

  moveTier(k, to) {
    return this.change((doc) => {
      if (!doc.tiers[k] || to < 0 || to >= doc.tiers.length || to === k) return false;
      const [tier] = doc.tiers.splice(k, 1);
      doc.tiers.splice(to, 0, tier);
      return true;
    });
  }
}

// The time a dragged boundary takes: with `snap`, the nearest boundary of
// another tier within `tolerance` seconds, else the time itself.
export function snapTime(doc, k, time, tolerance, snap) {
  if (!snap) return time;
  let best = time, distance = tolerance;
  doc.tiers.forEach((tier, i) => {
    if (i === k) return;
    for (const b of boundaries(tier)) if (Math.abs(b - time) <= distance) { best = b; distance = Math.abs(b - time); }
  });
  return best;
}

// The recordings of a corpus scan with the TextGrid beside each (same folder,
// same name up to the extension, any letter case).
export function corpusRecordings(items) {
  const grids = new Map();
  const lips = new Map();
  const stem = (name, ending) => name.replace(ending, "").toLocaleLowerCase();
  for (const item of items) {
    if (item.kind === "textgrid") grids.set(stem(item.name, /\.textgrid$/i), item);
  }
  // A lip record beside the recording: "<stem>.lip.json" before "<stem>.pkl"
  // (never a "_timestamps.pkl" companion).
  for (const item of items) if (item.kind === "lip" && /\.lip\.json$/i.test(item.name)) lips.set(stem(item.name, /\.lip\.json$/i), item);
  for (const item of items) {
    if (item.kind !== "lip_pickle" || /_timestamps\.pkl$/i.test(item.name)) continue;
    const key = stem(item.name, /\.pkl$/i);
    if (!lips.has(key)) lips.set(key, item);
  }
  return items.filter((item) => item.kind === "audio" && /\.wav$/i.test(item.name))
    .map((audio) => {
      const key = stem(audio.name, /\.wav$/i);
      return { audio, textgrid: grids.get(key) ?? null, lip: lips.get(key) ?? null };
    });
}

// The lip offset bounds a save takes (seconds either way).
export const MAX_LIP_OFFSET_S = 3600;

// The manual lip offset a lip record's wire form carries (0 when it has none).
export function lipOffsetOf(wire) {
  const offset = wire?.data?.metadata?.lip_manual_offset;
  return typeof offset === "number" && Number.isFinite(offset) ? offset : 0;
}

// An offset moved by a step, kept to the microsecond and within the bounds.
export function nudgedOffset(offset, step) {
  const moved = Math.round((offset + step) * 1e6) / 1e6;
  return Math.min(MAX_LIP_OFFSET_S, Math.max(-MAX_LIP_OFFSET_S, moved));
}

// Whether saving a TextGrid to a prepared target replaces a file this page
// did not open: the target already holds a file (its digest is known) that
// is not the source the editor was loaded from. Such a file came from
// another window or an earlier save, and is replaced only with the user's
// consent.
export function replacesUnopenedFile(prepared, source) {
  return Boolean(prepared && typeof prepared.sha256 === "string" && prepared.sha256 !== "" &&
    prepared.sha256 !== (source && source.sha256));
}

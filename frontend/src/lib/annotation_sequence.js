// Marking a recording syllable by syllable from a word list: the pinyin
// split of a syllable into initial and final, the placing of a syllable on
// a word tier with its phones on a phone tier, the moving of the split
// between the two phones, and the 1 ms nudge of a syllable's start.
//
// Every function here edits a document tier in place (the caller wraps it
// in one undo step) and answers what it did, or null when it did nothing.

// Pinyin initials, the two-letter ones first. y and w count as initials, as
// in the phone sets of Mandarin corpora.
const INITIALS = ["zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x", "r", "z", "c", "s", "y", "w"];
// After these the letter i is the apical vowel, written "ii".
const APICAL = new Set(["zh", "ch", "sh", "r", "z", "c", "s"]);

// A word list as pasted: syllables separated by blanks, commas or the
// Chinese list marks.
export function parseWordList(text) {
  return String(text ?? "").split(/[\s,，、;；]+/u).filter(Boolean);
}

// [initial, final] of a pinyin syllable (the tone digit stays on the
// final); a syllable without an initial, or not pinyin at all, is one phone.
export function splitPinyin(syllable) {
  const text = String(syllable ?? "").trim();
  const lower = text.toLowerCase();
  const initial = INITIALS.find((i) => lower.startsWith(i) && lower.length > i.length && /^[a-zü]/u.test(lower.slice(i.length)));
  if (!initial || !/^[a-zü:v]+[1-5]?$/u.test(lower)) return [text];
  let final = text.slice(initial.length);
  if (APICAL.has(initial) && /^i[1-5]?$/u.test(final.toLowerCase())) final = `i${final}`;
  return [text.slice(0, initial.length), final];
}

const EPS = 1e-9;
const micro = (x) => Math.round(x * 1e6) / 1e6;

// Makes [start, end] one interval of an interval tier with `text`: the
// intervals it covers are replaced; the parts of the first and last outside
// it keep their labels. Answers the new interval's index.
export function setSpan(tier, start, end, text) {
  if (tier?.kind !== "interval" || !(end - start > EPS) || start < tier.xmin - EPS || end > tier.xmax + EPS) return null;
  const first = tier.items.findIndex((iv) => iv.xmax > start + EPS);
  let last = first;
  while (last + 1 < tier.items.length && tier.items[last + 1].xmin < end - EPS) last += 1;
  if (first < 0) return null;
  const a = tier.items[first], b = tier.items[last];
  const parts = [];
  if (start - a.xmin > EPS) parts.push({ xmin: a.xmin, xmax: start, text: a.text });
  parts.push({ xmin: start, xmax: end, text });
  if (b.xmax - end > EPS) parts.push({ xmin: end, xmax: b.xmax, text: first === last ? "" : b.text });
  tier.items.splice(first, last - first + 1, ...parts);
  return first + (start - a.xmin > EPS ? 1 : 0);
}

// Places syllable `text` over [start, end] on the word tier and its phones
// on the phone tier (if any): split into initial and final at `split` (a
// time inside the span), or one phone for the whole syllable when `split`
// is null or the syllable has no initial.
export function markSyllable(doc, wordTier, phoneTier, start, end, text, split) {
  const words = doc.tiers[wordTier];
  const at = setSpan(words, start, end, text);
  if (at === null) return null;
  const phones = doc.tiers[phoneTier];
  if (phones && phoneTier !== wordTier) {
    const parts = splitPinyin(text);
    if (split !== null && split !== undefined && parts.length === 2 && split > start + EPS && split < end - EPS) {
      setSpan(phones, start, split, parts[0]);
      setSpan(phones, split, end, parts[1]);
    } else {
      setSpan(phones, start, end, text);
    }
  }
  return at;
}

// The marked syllable (a labelled interval of the word tier) holding `time`.
export function syllableAt(doc, wordTier, time) {
  const tier = doc.tiers[wordTier];
  if (tier?.kind !== "interval") return -1;
  return tier.items.findIndex((iv) => iv.text !== "" && time > iv.xmin + EPS && time < iv.xmax - EPS);
}

// Splits the phones of syllable `j` of the word tier at `time`: the phone
// tier's span of the syllable becomes its initial and its final. `mode`
// "equal" splits at the syllable's mid-point instead. Answers the split
// time, or null when the syllable has no initial to split off.
export function splitSyllablePhones(doc, wordTier, phoneTier, j, time, mode = "click") {
  const word = doc.tiers[wordTier]?.items[j];
  const phones = doc.tiers[phoneTier];
  if (!word || !phones || phoneTier === wordTier) return null;
  const parts = splitPinyin(word.text);
  if (parts.length !== 2) return null;
  const at = mode === "equal" ? micro((word.xmin + word.xmax) / 2) : time;
  if (!(at > word.xmin + EPS && at < word.xmax - EPS)) return null;
  setSpan(phones, word.xmin, at, parts[0]);
  setSpan(phones, at, word.xmax, parts[1]);
  return at;
}

// Moves the start of interval `j` by `step` seconds on `tier`. Later: a
// labelled neighbour keeps its end and a pause opens between them; an
// empty neighbour grows. Earlier: only into an empty neighbour. Answers
// the interval's new index and start, or null.
export function nudgeStart(tier, j, step) {
  const iv = tier?.items[j];
  if (tier?.kind !== "interval" || !iv || j < 1) return null;
  const prev = tier.items[j - 1];
  const at = micro(iv.xmin + step);
  if (!(at < iv.xmax - EPS)) return null;
  if (step > 0 && prev.text !== "" && Math.abs(prev.xmax - iv.xmin) < EPS) {
    tier.items.splice(j, 0, { xmin: iv.xmin, xmax: at, text: "" });
    iv.xmin = at;
    return { index: j + 1, start: at };
  }
  if (prev.text !== "" || !(at > prev.xmin + EPS)) return null;
  prev.xmax = at;
  iv.xmin = at;
  return { index: j, start: at };
}

// Moves syllable `j`'s start on the word tier and the start of its first
// phone on the phone tier alike.
export function nudgeSyllableStart(doc, wordTier, phoneTier, j, step) {
  const words = doc.tiers[wordTier];
  const start = words?.items[j]?.xmin;
  if (start === undefined) return null;
  const phones = doc.tiers[phoneTier];
  const k = phones && phoneTier !== wordTier ? phones.items.findIndex((iv) => Math.abs(iv.xmin - start) < EPS) : -1;
  if (k >= 1) {
    // the phone must be movable too, else neither moves
    const trial = structuredClone(phones);
    if (!nudgeStart(trial, k, step)) return null;
  }
  const moved = nudgeStart(words, j, step);
  if (!moved) return null;
  if (k >= 1) nudgeStart(phones, k, step);
  return moved;
}

// One double-click at `time` while marking in sequence. `seq` is
// {words, next, pending}: the word list, the index of the next syllable and
// a start waiting for its end (or null). Answers what happened:
//   {kind: "split", index, at}       inside a marked syllable: its phones split there
//   {kind: "start", at}              the next syllable's start, waiting for its end
//   {kind: "marked", index, text}    a syllable placed (its phones split at the mid-point)
//   {kind: "continued", index, text} with Ctrl: the next syllable from the end of the
//                                    last one up to `time`, as one phone
//   {kind: "done"} / {kind: "refused"}
export function sequenceDoubleClick(doc, seq, { time, ctrl = false, wordTier = 0, phoneTier = 1, mode = "click" }) {
  const inside = syllableAt(doc, wordTier, time);
  if (inside >= 0 && seq.pending === null && !ctrl) {
    const at = splitSyllablePhones(doc, wordTier, phoneTier, inside, time, mode);
    return at === null ? { kind: "refused" } : { kind: "split", index: inside, at };
  }
  if (seq.next >= seq.words.length) return { kind: "done" };
  const text = seq.words[seq.next];
  const words = doc.tiers[wordTier];
  if (ctrl) {
    const before = words?.kind === "interval" ? words.items.filter((iv) => iv.text !== "" && iv.xmax <= time + EPS) : [];
    const start = seq.pending ?? (before.length ? before[before.length - 1].xmax : doc.xmin);
    // never over a syllable already marked
    const covered = words?.kind === "interval" && words.items.some((iv) => iv.text !== "" && iv.xmin < time - EPS && iv.xmax > start + EPS);
    const index = start < time && !covered ? markSyllable(doc, wordTier, phoneTier, start, time, text, null) : null;
    if (index === null) return { kind: "refused" };
    seq.pending = null;
    seq.next += 1;
    return { kind: "continued", index, text };
  }
  if (seq.pending === null) {
    seq.pending = time;
    return { kind: "start", at: time };
  }
  const [start, end] = seq.pending < time ? [seq.pending, time] : [time, seq.pending];
  seq.pending = null;
  if (words?.kind === "interval" && words.items.some((iv) => iv.text !== "" && iv.xmin < end - EPS && iv.xmax > start + EPS)) {
    return { kind: "refused" };
  }
  const index = markSyllable(doc, wordTier, phoneTier, start, end, text, micro((start + end) / 2));
  if (index === null) return { kind: "refused" };
  seq.pending = null;
  seq.next += 1;
  return { kind: "marked", index, text };
}

// An unlabelled interval over [start, end] on the word tier and the same
// span as one phone, for a syllable marked by hand; refused over a labelled
// syllable. Answers the word interval's index, or null.
export function markInterval(doc, wordTier, phoneTier, start, end) {
  const words = doc.tiers[wordTier];
  if (words?.kind !== "interval" || words.items.some((iv) => iv.text !== "" && iv.xmin < end - EPS && iv.xmax > start + EPS)) return null;
  return markSyllable(doc, wordTier, phoneTier, start, end, "", null);
}

// A syllable held as one phone (the phone tier has an interval with its
// very bounds) passes its label on to that phone, in lower case as phones
// are written. Answers whether it did.
export function mirrorPhone(doc, wordTier, phoneTier, j) {
  const word = doc.tiers[wordTier]?.items[j];
  const phones = doc.tiers[phoneTier];
  if (!word || doc.tiers[wordTier].kind !== "interval" || !phones || phoneTier === wordTier || phones.kind !== "interval") return false;
  const phone = phones.items.find((iv) => iv.xmin === word.xmin && iv.xmax === word.xmax);
  if (!phone) return false;
  phone.text = word.text.toLowerCase();
  return true;
}

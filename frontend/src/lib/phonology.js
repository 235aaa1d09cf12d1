// The phonology view's logic: the job requests, the table sample, the
// rejected rows and the initials × finals matrix of a preview.

import { jobErrorKey } from "./messages.js";

export const PHONOLOGY_PROJECT = "00000000-0000-4000-8000-000000000001";
export const PHONOLOGY_OPERATION = "phonology_induction";
export const PHONOLOGY_REVISION = "m14/2";
export const MAX_TABLE_BYTES = 2_000_000;
export const TABLE_EXTENSIONS = [".xlsx", ".xls", ".csv", ".tsv", ".txt", ".docx"];
// The fonts of the exported documents: IPA in Doulos SIL, Chinese in a CJK face.
export const EXPORT_FONT = Object.freeze({ zh: "Noto Serif CJK SC", latin: "DejaVu Sans", ipa: "Doulos SIL" });

// The public codes of phonology jobs that have a text of their own; any
// other code takes the shared job wording.
export const PHONOLOGY_CODES = new Set(["m14_unknown_revision", "m14_unknown_symbol", "m14_cyclic_merge", "m14_order_mismatch", "m14_tone_mismatch", "m14_invalid_tone_name", "m14_output_budget", "m14_output_shape_budget", "m14_cell_output_budget", "m14_ipa_font", "m14_cancelled", "m14_empty_input", "m14_input_budget", "m14_unsupported_format", "m14_encoding", "m14_decode_failed", "m14_delimiter", "m14_start_row", "m14_start_inside_record", "m14_table_index", "m14_column_budget", "m14_column_selection", "m14_missing_columns", "m14_invalid_cell", "m14_row_budget", "m14_no_valid_rows", "m14_formula_input", "m14_expanded_budget", "m14_export_config_required", "m14_invalid_bundle", "m14_output_hash", "m14_incomplete_output", "m14_timeout", "m14_runtime_unavailable", "m14_execution_failed", "m14_input_changed"]);

export function phonologyErrorKey(code) {
  return PHONOLOGY_CODES.has(code) ? `phonology.code.${code}` : jobErrorKey(code);
}

// The table form: which sheet, from which row, which columns (1-based;
// notes may be none).
export function defaultTableForm() {
  return { table_index: 0, start_row: 2, character_column: 1, ipa_column: 2, note_column: 3 };
}

export function tableExtensionOk(name) {
  const lower = String(name || "").toLowerCase();
  return TABLE_EXTENSIONS.some((ext) => lower.endsWith(ext));
}

// The column problem of a form against a table `width` columns wide, or null.
export function columnProblem(form, width) {
  const chosen = [form.character_column, form.ipa_column];
  if (form.note_column !== null) chosen.push(form.note_column);
  if (chosen.some((c) => !Number.isInteger(c) || c < 1 || (width > 0 && c > width))) return "outside";
  if (new Set(chosen).size !== chosen.length) return "repeated";
  return null;
}

// Which columns of an inspected table hold the characters and which the
// syllables, read from its sample rows from `start_row` on: the characters
// column is the one whose cells are mostly Han characters, the syllables
// column the one whose cells are mostly Latin or IPA letters without any.
// Answers {character_column, ipa_column} (1-based), or null when the sample
// does not tell them apart.
const HAN = /\p{Script=Han}/u;
const LETTER = /[\p{Script=Latin}\p{Script=Greek}\u0250-\u02AF\u1D00-\u1DBF]/u;
const GUESS_SHARE = 0.6;

export function guessColumns(inspection, startRow = 1) {
  const width = inspection?.column_count || 0;
  const rows = (inspection?.sample || []).filter((r) => r.row >= startRow);
  if (width < 2 || rows.length === 0) return null;
  const shares = Array.from({ length: width }, (_, c) => {
    const cells = rows.map((r) => String(r.cells[c] ?? "").trim()).filter(Boolean);
    // A column filled on fewer than half the rows (notes, say) is no guess.
    if (!cells.length || cells.length * 2 < rows.length) return { han: 0, letters: 0 };
    return { han: cells.filter((x) => HAN.test(x)).length / cells.length,
      letters: cells.filter((x) => !HAN.test(x) && LETTER.test(x)).length / cells.length };
  });
  const best = (key, skip) => shares.reduce((at, share, c) => (c !== skip && share[key] >= GUESS_SHARE &&
    (at < 0 || share[key] > shares[at][key]) ? c : at), -1);
  const characters = best("han", -1);
  const syllables = best("letters", characters);
  if (characters < 0 || syllables < 0) return null;
  return { character_column: characters + 1, ipa_column: syllables + 1 };
}

// The form with a column guess taken: the notes column moves off a column
// the guess took, to the first one left, or to none.
export function withGuessedColumns(form, guess, width) {
  if (!guess) return form;
  const next = { ...form, ...guess };
  const taken = new Set([guess.character_column, guess.ipa_column]);
  if (next.note_column !== null && (taken.has(next.note_column) || next.note_column > width)) {
    const free = Array.from({ length: width }, (_, i) => i + 1).find((c) => !taken.has(c));
    next.note_column = free ?? null;
  }
  return next;
}

// The config of a phonology job for `action` ("inspect", "preview", "export").
export function phonologyConfig(action, form, extra = {}) {
  const config = {
    action,
    computation_revision: PHONOLOGY_REVISION,
    table_index: form.table_index,
    start_row: form.start_row,
    character_column: form.character_column,
    ipa_column: form.ipa_column,
    note_column: form.note_column,
  };
  // A preview with the user's settings shows the merged table under them.
  if (action === "preview" && extra.settings) config.settings = extra.settings;
  if (action === "export") {
    config.settings = extra.settings;
    config.font = { ...EXPORT_FONT, ...(extra.font || {}) };
  }
  return config;
}

export function phonologyBody(table, config, key) {
  return { project_id: PHONOLOGY_PROJECT, idempotency_key: key,
    table: { asset_id: table.asset_id, sha256: table.sha256 }, config };
}

// The sample rows of an inspection: [{row, cells}] with cells padded to the
// table's width, the head and tail apart where rows were left out between.
export function sampleRows(inspection) {
  const width = inspection.column_count || 0;
  const rows = (inspection.sample || []).map((r) => ({ row: r.row, cells: Array.from({ length: width }, (_, i) => r.cells[i] ?? "") }));
  const out = [];
  for (let i = 0; i < rows.length; i += 1) {
    if (i > 0 && rows[i].row > rows[i - 1].row + 1) out.push({ gap: true });
    out.push(rows[i]);
  }
  return out;
}

// ---------------------------------------------------------------- settings
// Merges and orders are edited as text: symbols apart by spaces (or
// commas), merges written from→to ("->", ">" and "=" also do), the empty
// final as its label.

export const EMPTY_FINAL_LABEL = "空韵";
const SEPARATORS = /[\s,，、;；]+/u;
const ARROW = /\s*(?:→|->|>|=)\s*/gu;

const shownSymbol = (s) => (s === "" ? EMPTY_FINAL_LABEL : s);
const typedSymbol = (s) => (s === EMPTY_FINAL_LABEL ? "" : s);

export function orderText(list) {
  return (list || []).map(shownSymbol).join(" ");
}

export function parseOrder(text) {
  return String(text ?? "").split(SEPARATORS).filter(Boolean).map(typedSymbol);
}

export function mergeText(map) {
  return Object.entries(map || {}).map(([from, to]) => `${shownSymbol(from)}→${shownSymbol(to)}`).join(" ");
}

// {map} of the typed merges, or {bad: the first pair that is not from→to
// or merges a symbol a second time}.
export function parseMerges(text) {
  const map = {};
  for (const pair of String(text ?? "").replace(ARROW, "→").split(SEPARATORS).filter(Boolean)) {
    const parts = pair.split("→");
    if (parts.length !== 2 || !parts[0] || !parts[1]) return { bad: pair };
    const from = typedSymbol(parts[0]);
    if (Object.hasOwn(map, from)) return { bad: pair };
    map[from] = typedSymbol(parts[1]);
  }
  return { map };
}

// The order after the merges changed from `before` to `after`: a symbol
// newly merged away leaves it, a symbol no longer merged comes back right
// after the symbol it had been merged into (at the end when that is gone).
export function followMerges(order, before, after) {
  const out = order.filter((s) => !(Object.hasOwn(after, s) && !Object.hasOwn(before, s)));
  for (const symbol of Object.keys(before)) {
    if (Object.hasOwn(after, symbol) || out.includes(symbol)) continue;
    let target = before[symbol];
    const seen = new Set([symbol]);
    while (Object.hasOwn(before, target) && !seen.has(target)) { seen.add(target); target = before[target]; }
    const at = out.indexOf(target);
    if (at < 0) out.push(symbol);
    else out.splice(at + 1, 0, symbol);
  }
  return out;
}

// A copy of a preview's settings for the editor.
export function editableSettings(config) {
  return {
    tone_map: { ...config.tone_map },
    tone_order: [...config.tone_order],
    initial_order: [...config.initial_order],
    final_order: [...config.final_order],
    initial_map: { ...(config.initial_map || {}) },
    final_map: { ...(config.final_map || {}) },
  };
}

// The rejected rows of a preview's diagnostics: [{row, reason}] in row order.
export function rejectedRows(diagnostics) {
  const skipped = diagnostics && Array.isArray(diagnostics.skipped) ? diagnostics.skipped : [];
  return skipped.map((s) => ({ row: s.row, reason: String(s.reason ?? "") })).sort((a, b) => a.row - b.row);
}

// The initials × finals matrix of a preview's rows in the given orders:
// {initials, finals, cells[i][f] = [{tone, characters}]} with tones in
// `toneOrder`, then any other tone in order of appearance; counts per
// initial and final.
export function phonologyMatrix(rows, initialOrder, finalOrder, toneOrder = []) {
  const initials = [...initialOrder];
  const finals = [...finalOrder];
  for (const r of rows) {
    if (!initials.includes(r.initial)) initials.push(r.initial);
    if (!finals.includes(r.final)) finals.push(r.final);
  }
  const iIndex = new Map(initials.map((v, i) => [v, i]));
  const fIndex = new Map(finals.map((v, i) => [v, i]));
  const cells = initials.map(() => finals.map(() => new Map()));
  const initialCounts = initials.map(() => 0);
  const finalCounts = finals.map(() => 0);
  for (const r of rows) {
    const i = iIndex.get(r.initial), f = fIndex.get(r.final);
    const byTone = cells[i][f];
    if (!byTone.has(r.tone_value)) byTone.set(r.tone_value, []);
    if (!byTone.get(r.tone_value).includes(r.character)) byTone.get(r.tone_value).push(r.character);
    initialCounts[i] += 1;
    finalCounts[f] += 1;
  }
  const rank = (tone) => { const k = toneOrder.indexOf(tone); return k < 0 ? toneOrder.length : k; };
  return {
    initials, finals, initialCounts, finalCounts,
    cells: cells.map((row) => row.map((byTone) => [...byTone.entries()]
      .sort((a, b) => rank(a[0]) - rank(b[0]))
      .map(([tone, characters]) => ({ tone, characters: characters.join("") })))),
  };
}

export function bytesToBase64(bytes) {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

export const MAX_TONE_NAME = 100;

// The problem of a tone name the user typed, or null: blank names and
// names longer than MAX_TONE_NAME characters are refused.
export function toneNameProblem(name) {
  const text = String(name ?? "");
  if (!text.trim()) return "blank";
  if ([...text].length > MAX_TONE_NAME) return "long";
  return null;
}

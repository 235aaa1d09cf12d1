import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { test } from "node:test";
import { bytesToBase64, columnProblem, defaultTableForm, followMerges, mergeText, orderText, parseMerges, parseOrder,
  PHONOLOGY_CODES, phonologyBody, phonologyConfig, phonologyErrorKey, phonologyMatrix, rejectedRows, sampleRows, tableExtensionOk,
  toneNameProblem } from "../../src/lib/phonology.js";
import { PHONOLOGY_TEXTS } from "../../src/lib/phonology_messages.js";
import { pageText } from "../../src/lib/messages.js";

test("the matrix follows the given orders, keeps unlisted symbols after them and groups characters by tone", () => {
  const rows = [
    { character: "八", initial: "p", final: "a", tone_value: "55" },
    { character: "拔", initial: "p", final: "a", tone_value: "35" },
    { character: "巴", initial: "p", final: "a", tone_value: "55" },
    { character: "巴", initial: "p", final: "a", tone_value: "55" },  // a duplicate shows once
    { character: "他", initial: "tʰ", final: "a", tone_value: "55" },
    { character: "爸", initial: "p", final: "a", tone_value: "51" },
    { character: "衣", initial: "Ø", final: "i", tone_value: "55" },
    { character: "资", initial: "ts", final: "ɿ", tone_value: "55" },
  ];
  const m = phonologyMatrix(rows, ["p", "tʰ", "Ø"], ["i", "a"], ["55", "35", "214", "51"]);
  assert.deepEqual(m.initials, ["p", "tʰ", "Ø", "ts"]);
  assert.deepEqual(m.finals, ["i", "a", "ɿ"]);
  assert.deepEqual(m.cells[0][1], [{ tone: "55", characters: "八巴" }, { tone: "35", characters: "拔" }, { tone: "51", characters: "爸" }]);
  assert.deepEqual(m.cells[0][0], []);
  assert.deepEqual(m.cells[2][0], [{ tone: "55", characters: "衣" }]);
  assert.deepEqual(m.cells[3][2], [{ tone: "55", characters: "资" }]);
  assert.deepEqual(m.initialCounts, [5, 1, 1, 1]);
  assert.deepEqual(m.finalCounts, [1, 6, 1]);
});

test("the sample is padded to the table's width and marks the rows left out; rejected rows come in row order", () => {
  const shown = sampleRows({ column_count: 3, sample: [{ row: 1, cells: ["字", "音"] }, { row: 2, cells: ["八", "pa55", "注"] },
    { row: 40, cells: ["衣"] }] });
  assert.deepEqual(shown, [{ row: 1, cells: ["字", "音", ""] }, { row: 2, cells: ["八", "pa55", "注"] }, { gap: true },
    { row: 40, cells: ["衣", "", ""] }]);
  assert.deepEqual(rejectedRows({ skipped: [{ row: 9, reason: "b" }, { row: 3, reason: "a" }] }), [{ row: 3, reason: "a" }, { row: 9, reason: "b" }]);
  assert.deepEqual(rejectedRows({}), []);
});

test("columns are checked against the table and against each other", () => {
  const cases = [
    // [character, ipa, note, width, problem]
    [1, 2, 3, 3, null],
    [1, 2, null, 2, null],
    [1, 2, 3, 2, "outside"],
    [0, 2, null, 5, "outside"],
    [2, 2, null, 5, "repeated"],
    [1, 2, 1, 5, "repeated"],
  ];
  for (const [character_column, ipa_column, note_column, width, problem] of cases) {
    assert.equal(columnProblem({ character_column, ipa_column, note_column }, width), problem, `${character_column}/${ipa_column}/${note_column} of ${width}`);
  }
});

test("the job requests carry the table form, and an export its settings and the IPA font", () => {
  const form = { ...defaultTableForm(), table_index: 1, start_row: 3, note_column: null };
  const inspect = phonologyConfig("inspect", form);
  assert.equal(inspect.settings, undefined);
  assert.deepEqual([inspect.table_index, inspect.start_row, inspect.note_column, inspect.computation_revision], [1, 3, null, "m14/2"]);
  const settings = { tone_map: { 55: "阴平" }, tone_order: ["55"], initial_order: ["p"], final_order: ["a"] };
  assert.equal(phonologyConfig("preview", form).settings, undefined);
  assert.equal(phonologyConfig("preview", form, { settings }).settings, settings);
  const exported = phonologyConfig("export", form, { settings });
  assert.equal(exported.settings, settings);
  assert.equal(exported.font.ipa, "Doulos SIL");
  const body = phonologyBody({ asset_id: "a1", sha256: "f".repeat(64), name: "表.xlsx" }, inspect, "m14-key");
  assert.deepEqual(Object.keys(body.table), ["asset_id", "sha256"]);
  assert.equal(body.project_id, "00000000-0000-4000-8000-000000000001");
  assert.ok(tableExtensionOk("表.XLSX") && tableExtensionOk("a.tsv") && !tableExtensionOk("a.pdf") && !tableExtensionOk("xlsx"));
});

test("Base64 of a table round-trips across chunk borders", () => {
  const bytes = new Uint8Array(70_000).map((_, i) => (i * 131) % 256);
  assert.deepEqual(new Uint8Array(Buffer.from(bytesToBase64(bytes), "base64")), bytes);
});

test("every phonology text exists in the three languages", () => {
  for (const [key, texts] of Object.entries(PHONOLOGY_TEXTS)) {
    assert.equal(texts.length, 3, key);
    for (const locale of ["zh-CN", "en", "ja"]) assert.notEqual(pageText(key, {}, locale), key, `${key} ${locale}`);
  }
});

test("tone names: blank or longer than 100 characters is refused, counted in code points", () => {
  const cases = [["阴平", null], ["", "blank"], ["  ", "blank"], [null, "blank"], ["调".repeat(100), null], ["调".repeat(101), "long"],
    ["𠀀".repeat(100), null], ["a".repeat(101), "long"]];
  for (const [name, problem] of cases) assert.equal(toneNameProblem(name), problem, JSON.stringify(name));
});

test("every code the phonology back end can report has a text of its own", () => {
  // The codes as the handler, the table reader, the child and the executor write them.
  const root = new URL("../../../", import.meta.url);
  const sources = ["backend/src/zav_worker", "packages/phonetic_core/src/phonetic_core/transcription/phonology"]
    .flatMap((dir) => readdirSync(new URL(dir, root)).filter((f) => /\.(h|cpp)$/.test(f) && (dir.includes("phonology") || f.startsWith("m14")))
      .map((f) => readFileSync(new URL(`${dir}/${f}`, root), "utf8")));
  const codes = new Set(sources.flatMap((text) => [...text.matchAll(/"(m14_[a-z_]+)"/g)].map((m) => m[1]))
    .filter((code) => !["m14_create", "m14_import", "m14_save"].includes(code)));
  assert.ok(codes.size >= 30, `only ${codes.size} codes found`);
  for (const code of codes) assert.ok(PHONOLOGY_CODES.has(code), code);
  for (const code of PHONOLOGY_CODES) {
    assert.equal(phonologyErrorKey(code), `phonology.code.${code}`);
    for (const locale of ["zh-CN", "en", "ja"]) assert.notEqual(pageText(phonologyErrorKey(code), {}, locale), phonologyErrorKey(code));
  }
  // Shared codes keep the jobs' wording.
  assert.equal(phonologyErrorKey("cancelled"), "job.cancelled");
  assert.equal(phonologyErrorKey("execution_failed"), "job.error");
});

test("merges and orders typed as text read back as the settings, and the orders follow the merges", () => {
  const merges = [
    // [typed, map or null when refused]
    ["", {}],
    ["tʂ→ts  tʂʰ -> tʂ", { "tʂ": "ts", "tʂʰ": "tʂ" }],
    ["a>ɑ，ɑ = ɐ、空韵→ə", { a: "ɑ", "ɑ": "ɐ", "": "ə" }],
    ["a", null],
    ["a→", null],
    ["a→b→c", null],
    ["a→ɑ a→ɐ", null],
  ];
  for (const [typed, map] of merges) {
    const read = parseMerges(typed);
    assert.deepEqual(read.map ?? null, map, typed);
    if (map) assert.deepEqual(parseMerges(mergeText(map)).map, map, typed);
    else assert.ok(read.bad, typed);
  }
  assert.deepEqual(parseOrder(" p  tʰ,ts、空韵 "), ["p", "tʰ", "ts", ""]);
  assert.equal(orderText(["a", "", "i"]), "a 空韵 i");

  const order = ["p", "ts", "tʂ", "tʂʰ", "Ø"];
  const follows = [
    // [before, after, order after]
    [{}, { "tʂ": "ts" }, ["p", "ts", "tʂʰ", "Ø"]],
    [{}, { "tʂ": "ts", "tʂʰ": "tʂ" }, ["p", "ts", "Ø"]],
    [{ "tʂʰ": "tʂ", "tʂ": "ts" }, { "tʂ": "ts" }, ["p", "ts", "tʂʰ", "Ø"]],  // back after its chain's end
    [{ "x": "y" }, {}, ["p", "ts", "tʂ", "tʂʰ", "Ø", "x"]],
    [{}, { "p": "p" }, ["ts", "tʂ", "tʂʰ", "Ø"]],
  ];
  for (const [before, after, expected] of follows) {
    const start = Object.keys(before).length ? order.filter((s) => !Object.hasOwn(before, s)) : order;
    assert.deepEqual(followMerges(start, before, after), expected, JSON.stringify([before, after]));
  }
});

test("the table's columns are guessed from its sample, and a guess can be taken the other way round", async () => {
  const { guessColumns, withGuessedColumns } = await import("../../src/lib/phonology.js");
  const sample = (rows) => ({ column_count: rows[0].length, sample: rows.map((cells, i) => ({ row: i + 1, cells })) });
  const cases = [
    // syllables first, characters second: the table
    { rows: [["音节", "汉字", "注"], ["pa1", "巴", ""], ["pʰa2", "爬", "又"], ["ma3", "马", ""]], guess: { character_column: 2, ipa_column: 1 } },
    { rows: [["字", "读音"], ["巴", "pa˥"], ["爬", "pʰa˧˥"]], guess: { character_column: 1, ipa_column: 2 } },
    // a notes column of Chinese words beside: the first Han column is taken
    { rows: [["tsi", "字", "注释"], ["ʂɿ", "是", "文读"], ["", "", "白读"]], start: 1, guess: { character_column: 2, ipa_column: 1 } },
    // nothing Latin: no guess
    { rows: [["甲", "乙"], ["巴", "爬"]], guess: null },
    { rows: [["pa"]], guess: null },
  ];
  for (const c of cases) assert.deepEqual(guessColumns(sample(c.rows), c.start ?? 2), c.guess, JSON.stringify(c.rows[1]));
  const form = { table_index: 0, start_row: 2, character_column: 1, ipa_column: 2, note_column: 3 };
  assert.deepEqual(withGuessedColumns(form, { character_column: 2, ipa_column: 1 }, 3), { ...form, character_column: 2, ipa_column: 1, note_column: 3 });
  assert.deepEqual(withGuessedColumns(form, { character_column: 3, ipa_column: 1 }, 3), { ...form, character_column: 3, ipa_column: 1, note_column: 2 },
    "the notes move off a column the guess took");
  assert.deepEqual(withGuessedColumns(form, { character_column: 2, ipa_column: 1 }, 2), { ...form, character_column: 2, ipa_column: 1, note_column: null });
  assert.equal(withGuessedColumns(form, null, 3), form);
});

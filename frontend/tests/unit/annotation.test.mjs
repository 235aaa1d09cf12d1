import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { AnnotationEditor, boundaryNear, corpusRecordings, decodeTextGridBytes, DEFAULT_SAVE_SUFFIX, intervalAt, lipOffsetOf, newDocument,
  nudgedOffset, parseTextGrid, praatNumber, restoredSaveSuffix, savedGridName, saveSuffixValid, snapTime, TextGridError, writeTextGrid } from "../../src/lib/annotation.js";
import { pageText as wordedIn } from "../../src/lib/messages.js";

// Written by praat 6.3: the long form in UTF-8 and the short form in UTF-16
// (big-endian with its mark, as praat writes text outside ASCII).
const data = (name) => new Uint8Array(readFileSync(new URL(`./data/${name}`, import.meta.url)));
const LONG = data("praat_long_utf8.TextGrid");
const SHORT16 = data("praat_short_utf16.TextGrid");

test("praat's long and short forms read alike, and the long form is written back byte for byte", () => {
  const long = parseTextGrid(decodeTextGridBytes(LONG));
  const short = parseTextGrid(decodeTextGridBytes(SHORT16));
  assert.deepEqual(short, long);
  assert.equal(long.tiers.length, 3);
  assert.equal(long.tiers[0].items[1].text, "say \"hi\"");
  assert.equal(long.tiers[0].items[2].text, "ʃə line\ntwo 你好");
  assert.equal(long.tiers[0].items[1].xmax, 0.30000000000000004);
  assert.deepEqual(long.tiers[2].items, [{ time: 0.7, mark: "H*" }, { time: 1.9, mark: "" }]);
  assert.equal(long.tiers[2].kind, "point");
  assert.equal(writeTextGrid(long), new TextDecoder().decode(LONG));
});

test("numbers as praat writes them", () => {
  for (const [x, text] of [[0, "0"], [2.5, "2.5"], [1e-5, "1e-05"], [1e14, "100000000000000"], [1e15, "1e+15"], [0.1 + 0.2, "0.30000000000000004"],
    [12345678901234.559, "12345678901234.559"], [1 / 3, "0.3333333333333333"]]) {
    assert.equal(praatNumber(x), text, String(x));
    assert.equal(Number(praatNumber(x)), x);
  }
});

test("refusals", () => {
  assert.throws(() => parseTextGrid('"ooTextFile" "TextGrid" 0 1 <exists> 1 "IntervalTier" "w'), TextGridError);
  assert.throws(() => parseTextGrid('"ooTextFile" "Pitch" 0 1'), /header/);
  assert.throws(() => parseTextGrid('"ooTextFile" "TextGrid" 0 1 <exists> 1 "PitchTier" "p" 0 1 0'), /Unsupported/);
  assert.throws(() => parseTextGrid('"ooTextFile" "TextGrid" 0 1 <exists> 1 "IntervalTier" "w" 0 1 1 0 1 "" 5'), /Trailing/);
  assert.throws(() => decodeTextGridBytes(new Uint8Array([0xfe, 0xff, 0xd8, 0x00])));
});

test("boundaries: add, move with snapping, remove, and undo and redo of each", () => {
  const ed = new AnnotationEditor(newDocument(2));
  assert.ok(ed.addTier("tones", "point"));
  assert.ok(!ed.addTier("tones", "interval"), "names stay unique");
  assert.ok(ed.addBoundary(0, 0.5));
  assert.ok(ed.addBoundary(0, 1.5));
  assert.ok(!ed.addBoundary(0, 1.5), "no second boundary at the same time");
  assert.ok(!ed.addBoundary(0, 2), "not at the tier's end");
  ed.setLabel(0, 1, "ma");
  assert.deepEqual(ed.doc.tiers[0].items.map((iv) => [iv.xmin, iv.xmax, iv.text]), [[0, 0.5, ""], [0.5, 1.5, "ma"], [1.5, 2, ""]]);
  assert.ok(ed.addBoundary(1, 1.0));
  assert.equal(intervalAt(ed.doc.tiers[0], 0.5), 1);
  assert.equal(boundaryNear(ed.doc.tiers[0], 1.49, 0.02), 2);
  assert.equal(boundaryNear(ed.doc.tiers[0], 1.4, 0.02), -1);
  // Dragged with Shift near the point at 1.0 of the other tier: snaps there.
  const snapped = snapTime(ed.doc, 0, 1.03, 0.05, true);
  assert.equal(snapped, 1.0);
  assert.equal(snapTime(ed.doc, 0, 1.03, 0.05, false), 1.03);
  assert.equal(ed.moveBoundary(0, 2, snapped), 1.0);
  assert.equal(ed.doc.tiers[0].items[1].xmax, 1.0);
  // Kept between its neighbours.
  assert.ok(ed.moveBoundary(0, 2, -5) > 0.5);
  ed.undo();
  assert.ok(ed.removeBoundary(0, 1));
  assert.deepEqual(ed.doc.tiers[0].items.map((iv) => [iv.xmin, iv.xmax, iv.text]), [[0, 1.0, "ma"], [1.0, 2, ""]]);
  ed.undo();
  ed.undo();
  assert.equal(ed.doc.tiers[0].items[1].xmax, 1.5);
  ed.redo();
  assert.equal(ed.doc.tiers[0].items[1].xmax, 1.0);
  // The written text reads back to the same document.
  assert.deepEqual(parseTextGrid(writeTextGrid(ed.doc)), ed.doc);
});

test("tiers: rename, reorder, remove (never the last)", () => {
  const ed = new AnnotationEditor(newDocument(1, "a"));
  ed.addTier("b", "interval");
  ed.addTier("c", "point");
  assert.ok(!ed.renameTier(0, "b"));
  assert.ok(ed.renameTier(0, "words"));
  assert.ok(ed.moveTier(2, 0));
  assert.deepEqual(ed.doc.tiers.map((t) => t.name), ["c", "words", "b"]);
  assert.ok(ed.removeTier(1));
  assert.ok(ed.removeTier(0));
  assert.ok(!ed.removeTier(0));
  assert.deepEqual(ed.doc.tiers.map((t) => t.name), ["b"]);
});

test("a corpus scan pairs each WAV with the TextGrid beside it", () => {
  const pairs = corpusRecordings([
    { id: "1", name: "s1/A.wav", kind: "audio" }, { id: "2", name: "s1/a.TextGrid", kind: "textgrid" },
    { id: "3", name: "b.wav", kind: "audio" }, { id: "4", name: "s2/b.TextGrid", kind: "textgrid" }, { id: "5", name: "c.lab", kind: "lab" },
  ]);
  assert.deepEqual(pairs.map((p) => [p.audio.id, p.textgrid?.id ?? null]), [["1", "2"], ["3", null]]);
  // Lip records pair by stem in the same way; a JSON record wins over a
  // pickle, and a timestamps companion is never the record.
  const lips = corpusRecordings([
    { id: "1", name: "A.wav", kind: "audio" }, { id: "2", name: "a.pkl", kind: "lip_pickle" }, { id: "3", name: "A.lip.json", kind: "lip" },
    { id: "4", name: "b.wav", kind: "audio" }, { id: "5", name: "B.PKL", kind: "lip_pickle" },
    { id: "6", name: "c.wav", kind: "audio" }, { id: "7", name: "c_timestamps.pkl", kind: "lip_pickle" },
    { id: "8", name: "c_timestamps.wav", kind: "audio" },
  ]);
  assert.deepEqual(lips.map((p) => [p.audio.id, p.lip?.id ?? null]), [["1", "3"], ["4", "5"], ["6", null], ["8", null]]);
});

test("lip offsets read from the wire form and nudge within an hour either way", () => {
  assert.equal(lipOffsetOf({ data: { metadata: { lip_manual_offset: -0.021 } } }), -0.021);
  assert.equal(lipOffsetOf({ data: { metadata: {} } }), 0);
  assert.equal(lipOffsetOf({ data: { metadata: { lip_manual_offset: "0.5" } } }), 0);
  assert.equal(nudgedOffset(0.1, 0.01), 0.11);
  assert.equal(nudgedOffset(0.001, -0.001), 0);
  assert.equal(nudgedOffset(3599.995, 0.01), 3600);
  assert.equal(nudgedOffset(-3599.995, -0.01), -3600);
});

test("a first save asks before replacing a file this page did not open, and a scan says what it left out", async () => {
  const { replacesUnopenedFile, corpusRecordings: pairs } = await import("../../src/lib/annotation.js");
  const { pageText } = await import("../../src/lib/messages.js");
  const opened = { id: "T1", sha256: "a".repeat(64) };
  const cases = [
    [{ sha256: null }, opened, false, "nothing there yet"],
    [{ sha256: "a".repeat(64) }, opened, false, "the very file the editor opened (saving over its own TextGrid)"],
    [{ sha256: "b".repeat(64) }, opened, true, "another window's save under the target's name"],
    [{ sha256: "b".repeat(64) }, null, true, "a recording opened without a TextGrid"],
    [{ sha256: "" }, null, false, "no digest, no file"],
  ];
  for (const [prepared, source, asks, why] of cases) assert.equal(replacesUnopenedFile(prepared, source), asks, why);
  // Left-out items are no recordings, and each reason is worded in every language.
  const items = [{ id: "A", name: "a.wav", kind: "audio" }, { name: "b.wav", kind: "left_out", of: "audio", reason: "hard_link" }];
  assert.deepEqual(pairs(items).map((p) => p.audio.name), ["a.wav"]);
  for (const reason of ["hard_link", "symbolic_link", "not_a_file"]) {
    for (const locale of ["zh-CN", "en", "ja"]) {
      const line = pageText("annotation.leftOut", { name: "b.wav", reason: pageText(`annotation.leftOut.${reason}`, {}, locale) }, locale);
      assert.ok(line.includes("b.wav") && !line.includes("annotation.") && !line.includes("{"), `${reason} ${locale}: ${line}`);
    }
  }
});

test("the default save suffix is the one the shell writes, and the page explains it in its own words", () => {
  const header = readFileSync(new URL("../../../desktop/src/zav_desktop/annotation.h", import.meta.url), "utf8");
  assert.match(header, new RegExp(`DEFAULT_ANNOTATION_SUFFIX = "${DEFAULT_SAVE_SUFFIX}"`));
  assert.equal(savedGridName("a.wav", DEFAULT_SAVE_SUFFIX), "a_自动保存.TextGrid");
  assert.equal(savedGridName("take.2.WAV", "_v2"), "take.2_v2.TextGrid");
  const han = /[\u3400-\u9fff]/;
  const english = [wordedIn("annotation.suffixDefault", {}, "en"), wordedIn("annotation.suffixHint", { wav: "a.wav", name: "a.TextGrid" }, "en")];
  for (const text of english) assert.ok(!han.test(text) && /autosaved|suffix/.test(text), text);
  // The Japanese page words the suffix itself; the file name stays as written.
  const japanese = wordedIn("annotation.suffixHint", { wav: "a.wav", name: savedGridName("a.wav", DEFAULT_SAVE_SUFFIX) }, "ja");
  assert.ok(japanese.includes("a_自动保存.TextGrid") && japanese.includes("接尾辞"), japanese);
});

test("the save suffix: what the shell takes, and what a kept one comes back as", () => {
  const cases = [
    // suffix, the shell takes it
    ["_自动保存", true],
    ["", true],
    ["_v2-checked", true],
    ["x".repeat(60), true],
    ["x".repeat(61), false],
    ["字".repeat(60), true], // characters, not bytes
    ["😀".repeat(60), true], // code points, not UTF-16 units
    ["_a.", false],
    ["_a ", false],
    ["_a.b", true],
    ...[..."/\\:*?\"<>|"].map((c) => [`_a${c}b`, false]),
    ["_a\tb", false],
    ["_a\u001fb", false],
  ];
  for (const [suffix, valid] of cases) assert.equal(saveSuffixValid(suffix), valid, JSON.stringify(suffix));
  assert.equal(saveSuffixValid(null), false);
  // Kept in the window's settings file and read back after a restart.
  const through = (kept) => restoredSaveSuffix(JSON.parse(JSON.stringify(kept)));
  assert.equal(through({ suffix: "_checked" }), "_checked");
  assert.equal(through({ suffix: "" }), "");
  for (const kept of [{ suffix: "_a?" }, { suffix: 7 }, {}, null, ["_x"]]) assert.equal(through(kept), DEFAULT_SAVE_SUFFIX, JSON.stringify(kept));
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { markInterval, mirrorPhone, nudgeStart, nudgeSyllableStart, parseWordList, sequenceDoubleClick, setSpan, splitPinyin,
  splitSyllablePhones } from "../../src/lib/annotation_sequence.js";
import { writeTextGrid, parseTextGrid } from "../../src/lib/annotation.js";

const blank = (names = ["音节", "音素"]) => ({ xmin: 0, xmax: 2,
  tiers: names.map((name) => ({ name, xmin: 0, xmax: 2, kind: "interval", items: [{ xmin: 0, xmax: 2, text: "" }] })) });
const labelled = (tier) => tier.items.filter((iv) => iv.text !== "").map((iv) => [iv.xmin, iv.xmax, iv.text]);

test("pinyin syllables split into initial and final, the apical i written ii", () => {
  for (const [syllable, parts] of [["zhe4", ["zh", "e4"]], ["shi4", ["sh", "ii4"]], ["zi3", ["z", "ii3"]], ["ri4", ["r", "ii4"]],
    ["ji1", ["j", "i1"]], ["shang4", ["sh", "ang4"]], ["chuang1", ["ch", "uang1"]], ["nü3", ["n", "ü3"]], ["yi1", ["y", "i1"]],
    ["a1", ["a1"]], ["er2", ["er2"]], ["M12", ["M12"]], ["Qt 中文", ["Qt 中文"]], ["", [""]]]) {
    assert.deepEqual(splitPinyin(syllable), parts, syllable);
  }
  assert.deepEqual(parseWordList(" zhe4 shi4,shang4，ma5、 \n ni3 "), ["zhe4", "shi4", "shang4", "ma5", "ni3"]);
});

test("a span replaces what it covers and leaves the labels outside it", () => {
  const tier = blank(["w"]).tiers[0];
  assert.equal(setSpan(tier, 0.2, 0.7, "a"), 1);
  assert.equal(setSpan(tier, 1, 1.5, "b"), 3);
  // over the end of "a", the pause and the start of "b"
  assert.equal(setSpan(tier, 0.5, 1.2, "c"), 2);
  assert.deepEqual(tier.items.map((iv) => [iv.xmin, iv.xmax, iv.text]),
    [[0, 0.2, ""], [0.2, 0.5, "a"], [0.5, 1.2, "c"], [1.2, 1.5, "b"], [1.5, 2, ""]]);
  assert.equal(setSpan(tier, 1.8, 2.5, "x"), null);
  assert.equal(setSpan(tier, 0.3, 0.3, "x"), null);
});

test("marking in sequence: two double-clicks, a split inside, Ctrl from the last end, then a 1 ms nudge", () => {
  const doc = blank();
  const seq = { words: ["zhe4", "shi4", "shang4"], next: 0, pending: null };
  const click = (time, ctrl = false, mode) => sequenceDoubleClick(doc, seq, { time, ctrl, wordTier: 0, phoneTier: 1, mode });
  assert.deepEqual(click(0.2), { kind: "start", at: 0.2 });
  assert.equal(seq.next, 0);
  assert.equal(click(0.7).kind, "marked");
  assert.equal(seq.next, 1);
  assert.deepEqual(labelled(doc.tiers[1]), [[0.2, 0.45, "zh"], [0.45, 0.7, "e4"]]);
  // inside the marked syllable the phones split where it was clicked
  assert.deepEqual(click(0.35), { kind: "split", index: 1, at: 0.35 });
  assert.deepEqual(labelled(doc.tiers[1]), [[0.2, 0.35, "zh"], [0.35, 0.7, "e4"]]);
  assert.equal(seq.next, 1);
  assert.deepEqual(click(1.1, true), { kind: "continued", index: 2, text: "shi4" });
  assert.deepEqual(labelled(doc.tiers[0]), [[0.2, 0.7, "zhe4"], [0.7, 1.1, "shi4"]]);
  assert.deepEqual(labelled(doc.tiers[1]), [[0.2, 0.35, "zh"], [0.35, 0.7, "e4"], [0.7, 1.1, "shi4"]]);
  // the start of shi4 moves 1 ms later on both tiers; zhe4 and e4 keep their ends
  assert.deepEqual(nudgeSyllableStart(doc, 0, 1, 2, 0.001), { index: 3, start: 0.701 });
  assert.deepEqual(labelled(doc.tiers[0]), [[0.2, 0.7, "zhe4"], [0.701, 1.1, "shi4"]]);
  assert.deepEqual(labelled(doc.tiers[1]), [[0.2, 0.35, "zh"], [0.35, 0.7, "e4"], [0.701, 1.1, "shi4"]]);
  // a second step widens the pause; moving back twice closes it to the labelled end, not over it
  assert.deepEqual(nudgeSyllableStart(doc, 0, 1, 3, 0.001), { index: 3, start: 0.702 });
  assert.deepEqual(nudgeSyllableStart(doc, 0, 1, 3, -0.001), { index: 3, start: 0.701 });
  assert.equal(nudgeSyllableStart(doc, 0, 1, 3, -0.001), null);
  // equal mode splits the unsplit syllable at its mid-point
  assert.deepEqual(click(0.8, false, "equal"), { kind: "split", index: 3, at: 0.9005 });
  assert.deepEqual(labelled(doc.tiers[1]).slice(2), [[0.701, 0.9005, "sh"], [0.9005, 1.1, "ii4"]]);
  // the saved form reads back alike
  assert.deepEqual(parseTextGrid(writeTextGrid(doc)), doc);
});

test("the end of the list, a Ctrl double-click before the last syllable and a syllable without initial change nothing", () => {
  const doc = blank();
  const seq = { words: ["a1"], next: 0, pending: null };
  const click = (time, ctrl = false) => sequenceDoubleClick(doc, seq, { time, ctrl, wordTier: 0, phoneTier: 1 });
  assert.equal(click(0.5, true).kind, "continued");
  assert.deepEqual(labelled(doc.tiers[1]), [[0, 0.5, "a1"]]);
  const before = structuredClone(doc);
  assert.equal(click(1).kind, "done");
  seq.words.push("ba2");
  assert.equal(click(0.4, true).kind, "refused");
  assert.equal(click(0.3).kind, "refused");
  // a span over the marked syllable is refused and its start forgotten
  assert.equal(click(1.2).kind, "start");
  assert.equal(click(0.2).kind, "refused");
  assert.equal(seq.pending, null);
  assert.deepEqual(doc, before);
  assert.equal(seq.next, 1);
});

test("a start moves only into an empty neighbour or away from a labelled one", () => {
  const tier = { name: "w", xmin: 0, xmax: 1, kind: "interval",
    items: [{ xmin: 0, xmax: 0.3, text: "" }, { xmin: 0.3, xmax: 0.6, text: "a" }, { xmin: 0.6, xmax: 1, text: "b" }] };
  assert.deepEqual(nudgeStart(tier, 1, -0.001), { index: 1, start: 0.299 });
  assert.equal(nudgeStart(tier, 2, -0.001), null);
  assert.equal(nudgeStart(tier, 0, 0.001), null);
  assert.equal(nudgeStart({ ...tier, items: [{ xmin: 0, xmax: 0.5, text: "" }, { xmin: 0.5, xmax: 0.5005, text: "x" }] }, 1, 0.001), null);
});

test("an interval marked by hand is one phone that follows the syllable's label in lower case", () => {
  const doc = blank();
  setSpan(doc.tiers[0], 0.2, 0.7, "zhe4");
  assert.equal(markInterval(doc, 0, 1, 0.5, 0.9), null);
  const j = markInterval(doc, 0, 1, 1.3, 1.5);
  assert.equal(j, 3);
  assert.deepEqual(doc.tiers[1].items.map((iv) => [iv.xmin, iv.xmax]), [[0, 1.3], [1.3, 1.5], [1.5, 2]]);
  doc.tiers[0].items[j].text = "R3 新增";
  assert.equal(mirrorPhone(doc, 0, 1, j), true);
  assert.deepEqual(labelled(doc.tiers[1]), [[1.3, 1.5, "r3 新增"]]);
  // a syllable whose phones are split keeps them
  splitSyllablePhones(doc, 0, 1, 1, 0.4);
  doc.tiers[0].items[1].text = "ZHE4";
  assert.equal(mirrorPhone(doc, 0, 1, 1), false);
  assert.deepEqual(labelled(doc.tiers[1]).slice(0, 2), [[0.2, 0.4, "zh"], [0.4, 0.7, "e4"]]);
});

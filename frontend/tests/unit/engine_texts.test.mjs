// The vocal-tract engine names its tract parameters, its speaker models and
// the first configuration set in Chinese, as data of its metadata record and
// library; the phonology induction gives its reasons for the rows it did not
// use in Chinese. The page shows each of them in its language: every text
// the sources can report has the page's own name in English and Japanese,
// the Chinese page shows the reported text unchanged, and a name the user
// gave (or one the page does not know) is shown as it came.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { engineText } from "../../src/lib/messages.js";
import { SKIP_REASONS } from "../../src/lib/phonology_messages.js";

const core = join(import.meta.dirname, "../../../packages/phonetic_core/src/phonetic_core/vocal_tract");
const source = (name) => readFileSync(join(core, name), "utf8");
const CJK = /[\u3400-\u9fff]/;

// What the engine reports, read from its sources: key of the page's name,
// the reported text.
function reportedNames() {
  const names = [];
  const labels = source("engine.cpp").match(/LABELS = \{\{([\s\S]*?)\}\};/);
  assert.ok(labels, "the engine's label table");
  for (const [, name, label] of labels[1].matchAll(/\{"([A-Z0-9]+)", "([^"]+)"\}/g)) names.push([`vocal.tract.${name}`, label]);
  const speakers = source("session.cpp").match(/"speaker_options"\] = ojson::array\((.*)\);/);
  assert.ok(speakers, "the engine's speaker models");
  for (const [, id, label] of speakers[1].matchAll(/\{"id", "([^"]+)"\}, \{"label", "([^"]+)"\}/g)) names.push([`vocal.speakerModel.${id}`, label]);
  const set = source("preset_library.h").match(/DEFAULT_SET_NAME = "([^"]+)"/);
  assert.ok(set, "the first set's name");
  names.push(["vocal.set.default", set[1]]);
  return names;
}

test("every name the engine reports is shown in the page's language", () => {
  const names = reportedNames();
  assert.equal(names.length, 19 + 2 + 1);
  for (const [key, reported] of names) {
    assert.equal(engineText(key, reported, "zh-CN"), reported, key);
    const english = engineText(key, reported, "en");
    assert.ok(english && !CJK.test(english), `${key}: ${english}`);
    const japanese = engineText(key, reported, "ja");
    assert.ok(japanese && japanese !== english, `${key}: ${japanese}`);
  }
  // No two parameters share an English name.
  const english = names.filter(([key]) => key.startsWith("vocal.tract.")).map(([key, reported]) => engineText(key, reported, "en"));
  assert.equal(new Set(english).size, english.length);
});

test("every reason the induction gives for a row not used is shown in the page's language", () => {
  const table = readFileSync(join(import.meta.dirname, "../../../backend/src/zav_worker/m14_table.cpp"), "utf8");
  const reasons = [...table.matchAll(/reason\((?:record\.row|number), "([^"]+)"\)/g)].map((m) => m[1]);
  assert.ok(reasons.length >= 7, `reasons read: ${reasons}`);
  for (const reason of reasons) {
    const key = SKIP_REASONS[reason];
    assert.ok(key, `no page text for ${reason}`);
    assert.equal(engineText(key, reason, "zh-CN"), reason);
    const english = engineText(key, reason, "en");
    assert.ok(!CJK.test(english) && english !== reason, `${reason}: ${english}`);
  }
});

test("a name the page does not stand for is shown as it came", () => {
  const cases = [
    ["vocal.set.default", "我的构型", "en"], // the user renamed the first set
    ["vocal.tract.QX", "新参数", "en"], // a parameter the page has no name for
    ["vocal.tract.HX", "舌骨", "en"], // a label other than the one the name stands for
  ];
  for (const [key, reported, locale] of cases) assert.equal(engineText(key, reported, locale), reported, `${key} ${reported}`);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { isCleanName, visibleName } from "../../src/lib/names.js";

test("the name rule, character by character", () => {
  const refused = ["\0", "\t", "\n", "\x7f", "\u0085", "\u00ad", "\u034f", "\u061c", "\u3164", "\u200b", "\u200c",
    "\u200d", "\u200f", "\u2028", "\u2029", "\u202e", "\u2068", "\u2060", "\ufe0f", "\ufeff", "\ufff9",
    "\u{e0001}", "\u{e0061}", "\u{e0100}", "\ud800"];
  const accepted = ["e", "\u00e9", "e\u0301", "\u00a0", "\u3000", "名前", "مرحبا", "क्ष", "\u{1f600}"];
  for (const c of refused) assert.equal(isCleanName(`take ${c} one.wav`), false, `U+${c.codePointAt(0).toString(16)}`);
  for (const c of accepted) assert.equal(isCleanName(`take ${c} one.wav`), true, c);
  assert.equal(isCleanName(null), false);
  assert.equal(visibleName("evil\u202ewav.txt"), "evilU+202Ewav.txt");
  assert.equal(visibleName("a\u{e0001}b"), "aU+E0001b");
});

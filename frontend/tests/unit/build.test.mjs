import assert from "node:assert/strict";
import { test } from "node:test";
import { catalogueModule } from "../../build.mjs";

test("the catalogue module is generated from the shell's catalogue and refuses a malformed one", async () => {
  const good = JSON.stringify({ locales: ["zh-CN", "en", "ja"], messages: [["a.b", "甲", "A", null], ["c.d", "乙", "C", "シ"]] });
  const source = catalogueModule(good);
  const module = await import(`data:text/javascript,${encodeURIComponent(source)}`);
  assert.deepEqual(module.CATALOGUE_DATA.messages[0], ["a.b", "甲", "A", null]);
  const bad = [
    { locales: ["zh-CN", "en"], messages: [["a.b", "甲"]] },
    { locales: ["zh-CN"], messages: [["a.b", "甲"], ["a.b", "乙"]] },
    { locales: ["zh-CN"], messages: [["a.b", 3]] },
    { locales: "zh-CN", messages: [] },
  ];
  for (const data of bad) assert.throws(() => catalogueModule(JSON.stringify(data)));
});

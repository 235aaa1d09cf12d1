// A module is called by one name: the title over its page is the name the
// module list on the left gives it (without the module's code), in every
// language of the page.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { PAGE_LOCALES, pageText } from "../../src/lib/messages.js";

// The shell's table of page titles, read from its source.
function moduleTitles() {
  const source = readFileSync(new URL("../../src/views/shell.js", import.meta.url), "utf8");
  const table = source.match(/const MODULE_TITLES = \{([^}]*)\}/);
  assert.ok(table, "the shell names each module's title key");
  return [...table[1].matchAll(/(M\d\d): "([\w.]+)"/g)].map((m) => [m[1], m[2]]);
}

test("each module's page title is its name in the module list", () => {
  const titles = moduleTitles();
  assert.ok(titles.some(([code]) => code === "M16") && titles.length >= 10, JSON.stringify(titles));
  for (const [code, key] of titles) {
    for (const locale of PAGE_LOCALES) {
      const listed = pageText(`module.${code}`, {}, locale).replace(` (${code})`, "");
      assert.equal(pageText(key, {}, locale), listed, `${code} in ${locale}`);
    }
  }
});

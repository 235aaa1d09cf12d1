import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { pageText } from "../../src/lib/messages.js";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
const GENERATOR = join(ROOT, "tools/verification_labels/generate.mjs");
const MESSAGES = join(ROOT, "frontend/src/lib/messages.js");

function generate(labels) {
  const dir = mkdtempSync(join(tmpdir(), "labels-"));
  try {
    const table = join(dir, "labels.json");
    const out = join(dir, "labels.h");
    writeFileSync(table, JSON.stringify({ labels }));
    const run = spawnSync(process.execPath, [GENERATOR, "--table", table, "--messages", MESSAGES, "--out", out], { encoding: "utf8" });
    let header = null;
    try { header = readFileSync(out, "utf8"); } catch { /* not written */ }
    return { status: run.status, errors: run.stderr, header };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("the checks' labels are the page's zh-CN wording, and a label the page lost stops the build", () => {
  const ok = generate([
    { id: "a", key: "module.M04", element: "#view-lpc", page: "M04 LPC page" },
    { id: "b", element: ".m02-page", page: "M02 parameter display page" },
  ]);
  assert.equal(ok.status, 0, ok.errors);
  assert.ok(ok.header.includes(`{"a", ${JSON.stringify(pageText("module.M04", {}, "zh-CN"))}, "#view-lpc", "M04 LPC page", true},`));
  assert.ok(ok.header.includes(`{"b", "", ".m02-page", "M02 parameter display page", false},`));

  const renamed = generate([{ id: "save", key: "lpc.saveRenamedAway", element: ".x", page: "p" }]);
  assert.equal(renamed.status, 1);
  assert.match(renamed.errors, /save: the front end has no text "lpc\.saveRenamedAway"/);
  assert.equal(renamed.header, null);

  const twice = generate([{ id: "a", element: ".x", page: "p" }, { id: "a", element: ".y", page: "q" }]);
  assert.equal(twice.status, 1);
  assert.match(twice.errors, /a: listed twice/);
});

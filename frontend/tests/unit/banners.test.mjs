import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { BannerBoard, SHELL, ownerOfStack } from "../../src/lib/banners.js";

const frame = (file) => `    at run (zav://app/views/${file}:12:7)`;
const stack = (...files) => ["Error", ...files.map(frame)].join("\n");

test("a banner's owner is the first view on the call's stack", () => {
  const cases = [
    { stack: stack("dom.js", "lpc.js", "shell.js"), open: "M01", owner: "M04", why: "dom.js is passed over" },
    { stack: stack("dom.js", "jobs.js"), open: "M03", owner: "M03", why: "the jobs list serves the open EGG module" },
    { stack: stack("dom.js", "jobs.js"), open: "M05", owner: "M01", why: "else the jobs list is the acoustic analysis'" },
    { stack: stack("vocal_panels.js", "vocal.js"), open: "M01", owner: "M10", why: "an M10 panel raised while M01 is open" },
    { stack: stack("dom.js", "settings_dialog.js", "egg.js"), open: "M03", owner: SHELL, why: "the shell's own dialog" },
    { stack: stack("dom.js", "caches.js"), open: "M04", owner: "M01", why: "a panel of the acoustic analysis' settings tab" },
    { stack: "Error\n    at start (zav://app/app.js:140:5)", open: "M02", owner: SHELL, why: "no view at all" },
    { stack: undefined, open: null, owner: SHELL, why: "no stack" },
  ];
  for (const c of cases) assert.equal(ownerOfStack(c.stack, c.open), c.owner, c.why);
});

test("the owner is read from a real stack of a view module", async () => {
  const root = mkdtempSync(join(tmpdir(), "zav-banners-"));
  mkdirSync(join(root, "views"));
  const lib = pathToFileURL(join(process.cwd(), "src/lib/banners.js")).href;
  writeFileSync(join(root, "views", "dom.js"), `import { ownerOfStack } from ${JSON.stringify(lib)};\n` +
    "export function owner(open) { return ownerOfStack(new Error().stack, open); }\n");
  writeFileSync(join(root, "views", "aligner.js"), 'import { owner } from "./dom.js";\n' +
    "export async function fail(open) { await null; return owner(open); }\n");
  const { fail } = await import(pathToFileURL(join(root, "views", "aligner.js")).href);
  assert.equal(await fail("M01"), "M11");
});

test("each module shows only its own banner; the shell's shows everywhere", () => {
  const board = new BannerBoard();
  board.show("M04", "LPC figure failed");
  assert.equal(board.visible("M04").text, "LPC figure failed");
  assert.equal(board.visible("M01"), null, "another module shows nothing");
  assert.equal(board.visible(null), null, "nor does the home page");
  board.show(SHELL, "not connected", "error");
  assert.equal(board.visible("M01").text, "not connected");
  assert.equal(board.visible("M04").text, "not connected", "the later of the two shows");
  board.show("M04", "LPC saved", "info");
  assert.deepEqual(board.visible("M04"), { text: "LPC saved", kind: "info", order: 3, owner: "M04" });
  board.dismiss("M04");
  assert.equal(board.visible("M04").text, "not connected", "dismissing takes only what showed");
  board.clear(SHELL);
  assert.equal(board.visible("M04"), null);
  assert.equal(board.visible("M01"), null);
});

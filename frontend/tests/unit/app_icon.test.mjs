// The icon and colour requests the page sends through `files`, and what
// the icon panel makes of the shell's state.
import assert from "node:assert/strict";
import { test } from "node:test";

import { builtinEntries, iconChoices, iconRequest, pickColor, squareCrop } from "../../src/lib/app_icon.js";

function filesAnswering(replies) {
  const sent = [];
  return {
    sent,
    applicationIcon(text, done) { sent.push(["icon", text]); done(JSON.stringify(replies.shift())); },
    pickColor(initial, done) { sent.push(["color", initial]); done(JSON.stringify(replies.shift())); },
  };
}

test("icon requests pass the shell's state or its refusal text", async () => {
  const state = { version: 1, selected: "default", custom: [] };
  const files = filesAnswering([{ ok: true, value: state }, { ok: false, error: "所选图标不存在。" }]);
  assert.deepEqual(await iconRequest(files, { action: "status" }), state);
  await assert.rejects(iconRequest(files, { action: "select", id: "x" }), { message: "所选图标不存在。", kind: "refused" });
  assert.deepEqual(files.sent.map((s) => JSON.parse(s[1])), [{ action: "status" }, { action: "select", id: "x" }]);
  // Too long to send: refused in the page with the shell's own text.
  await assert.rejects(iconRequest(files, { action: "import", dataUrl: "x".repeat(600000) }), { message: "图标请求过大。" });
  assert.equal(files.sent.length, 2);
  await assert.rejects(iconRequest({}, { action: "status" }), { kind: "transport" });
});

test("the colour picker answers lower-case colours, null, or the refusal", async () => {
  const files = filesAnswering([{ ok: true, color: "#1A2B3C" }, { ok: true, color: null },
    { ok: false, error: "屏幕取色暂不可用，请使用色盘或 HEX 代码。" }]);
  assert.equal(await pickColor(files, "#ffffff"), "#1a2b3c");
  assert.equal(await pickColor(files, "red"), null);
  await assert.rejects(pickColor(files, "#000000"), { message: "屏幕取色暂不可用，请使用色盘或 HEX 代码。" });
  // Only a hexadecimal colour is passed on as the start.
  assert.deepEqual(files.sent.map((s) => s[1]), ["#ffffff", "", "#000000"]);
});

test("an imported picture keeps its centred square", () => {
  assert.deepEqual(squareCrop(300, 200), { sx: 50, sy: 0, side: 200 });
  assert.deepEqual(squareCrop(201, 300), { sx: 0, sy: 49, side: 201 });
  assert.deepEqual(squareCrop(256, 256), { sx: 0, sy: 0, side: 256 });
});

test("choices: built-ins first, default always there, custom pictures removable", () => {
  const catalog = { schema: "zav-app-icons/1", icons: [{ id: "builtin-003", sheet: "s.png", rect: [0, 0, 1, 1] }, { id: "bad" }] };
  assert.deepEqual(builtinEntries({ schema: "other", icons: [] }), []);
  const builtins = builtinEntries(catalog);
  assert.deepEqual(builtins.map((e) => e.id), ["builtin-003"]);
  const choices = iconChoices({ selected: "custom-1", custom: [{ id: "custom-1", name: "a.png", dataUrl: "data:" }] }, builtins);
  assert.deepEqual(choices.map((c) => [c.id, c.kind, c.selected, c.removable]),
    [["default", "builtin", false, false], ["builtin-003", "builtin", false, false], ["custom-1", "custom", true, true]]);
});

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { Catalogue } from "../../src/lib/catalogue.js";

const data = JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8"));
const catalogue = new Catalogue(data);
const row = (key) => data.messages.find((m) => m[0] === key);

test("texts in each locale with placeholders filled once, missing ones kept", () => {
  const [, zh, en, ja] = row("errors.audio.durationLimit");
  assert.equal(catalogue.text("errors.audio.durationLimit", { name: "a.wav" }, "en"), en.replace("{name}", "a.wav"));
  assert.equal(catalogue.text("errors.audio.durationLimit", { name: "{name}" }, "ja"), ja.replace("{name}", "{name}"));
  assert.equal(catalogue.text("errors.audio.durationLimit", {}, "zh-CN"), zh, "a placeholder without value stays");
  assert.equal(catalogue.text("no.such.key", {}, "en"), "no.such.key");
  assert.equal(catalogue.text("errors.audio.durationLimit", { name: "x" }, "fr"), zh.replace("{name}", "x"), "unknown locale speaks zh-CN");
});

test("a text not written yet falls back to zh-CN, then to the key", () => {
  const [key, zh, en] = data.messages.find((m) => m[1] === null);
  assert.equal(catalogue.text(key, {}, "en"), en);
  assert.equal(catalogue.text(key, {}, "zh-CN"), key);
  const present = data.messages.find((m) => m[1] !== null && m[2] !== null)[0];
  assert.equal(typeof catalogue.text(present, {}, "ja"), "string");
});

test("error texts of any locale map to their key; shared texts go to the first key", () => {
  const [, zh, en, ja] = row("errors.files.fileGrantExpired");
  for (const text of [zh, en, ja]) assert.equal(catalogue.keyOfErrorText(text), "errors.files.fileGrantExpired");
  const shared = row("errors.host.recordingRequestInvalid")[2];
  assert.equal(row("errors.recording.requestFormatInvalid")[2], shared, "the catalogue shares this English text");
  assert.equal(catalogue.keyOfErrorText(shared), "errors.host.recordingRequestInvalid");
  assert.equal(catalogue.keyOfErrorText("not a catalogue text"), null);
  assert.equal(catalogue.keyOfErrorText(row("clipboard.tooLong")[1]), null, "only errors.* keys are indexed");
});

test("failure replies: display descriptor, then error text, then a bare key", () => {
  const reply = { ok: false, error: "a.wav：最长支持 30 分钟，请先切分音频。", display: { key: "native.errors.audio.durationLimit", values: { name: "a.wav" } } };
  assert.equal(catalogue.replyText(reply, "ja"), row("errors.audio.durationLimit")[3].replace("{name}", "a.wav"));
  const badDisplay = { ok: false, error: row("errors.tasks.analysisUnavailable")[1], display: { key: "errors.audio.durationLimit", values: {} } };
  assert.equal(catalogue.replyText(badDisplay, "en"), row("errors.tasks.analysisUnavailable")[2], "a descriptor without the prefix is ignored");
  assert.equal(catalogue.replyText({ ok: false, error: "native.cache.qaExitCleanupUnavailable" }, "en"), row("cache.qaExitCleanupUnavailable")[2]);
  assert.equal(catalogue.replyText({ ok: false, error: "preview_busy" }, "en"), null, "a code without text is left to the caller");
});

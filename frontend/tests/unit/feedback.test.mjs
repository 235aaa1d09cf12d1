// The page's side of the `feedback` object: answers by id, refusals as
// FeedbackFailure, notifications to listeners; the checks made before a
// message is sent; failure texts in the page's language.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { Catalogue } from "../../src/lib/catalogue.js";
import { FeedbackChannel, FeedbackFailure, feedbackErrorText, imageProblem, messageProblem, unreadFigures } from "../../src/lib/feedback.js";
import { FEEDBACK_CODE_TEXTS, FEEDBACK_TEXTS } from "../../src/lib/feedback_messages.js";

function signal() {
  const listeners = [];
  return { connect: (f) => listeners.push(f), emit: (...a) => listeners.forEach((f) => f(...a)) };
}

test("answers reach the request that asked; notifications reach every listener", async () => {
  const sent = [];
  const object = { ready: signal(), notification: signal(), request: (id, text) => sent.push([id, JSON.parse(text)]) };
  const channel = new FeedbackChannel(object);
  const events = [];
  channel.onNotification((e) => events.push(e));
  const unread = channel.request("unread");
  const send = channel.request("send", { text: "x", images: [], requestId: "m-1" });
  assert.deepEqual(sent.map((s) => s[1]), [{ operation: "unread", args: {} }, { operation: "send", args: { text: "x", images: [], requestId: "m-1" } }]);
  object.ready.emit(sent[1][0], JSON.stringify({ ok: false, error: "会话已移入回收站，请恢复后再回复。" }));
  object.ready.emit(sent[0][0], JSON.stringify({ ok: true, value: { unread: 2 } }));
  object.ready.emit("someone-else", JSON.stringify({ ok: true, value: 1 }));
  assert.deepEqual(await unread, { unread: 2 });
  await assert.rejects(send, (e) => e instanceof FeedbackFailure && e.message === "会话已移入回收站，请恢复后再回复。");
  object.notification.emit("not json");
  object.notification.emit(JSON.stringify({ kind: "new_feedback", count: 3 }));
  assert.deepEqual(events, [{ kind: "new_feedback", count: 3 }]);
});

test("pictures and text are checked before sending", () => {
  const png = (size) => ({ type: "image/png", size });
  const cases = [
    [[], "", "feedback.message.empty"],
    [[], "  \n", "feedback.message.empty"],
    [[], "x".repeat(12000), null],
    [[], "字".repeat(12001), "feedback.message.tooLong"],
    [[png(2000000)], "", null],
    [[png(2000001)], "", "feedback.image.tooLarge"],
    [[{ type: "image/gif", size: 10 }], "x", "feedback.image.type"],
    [[png(1), png(1), png(1), png(1), png(1)], "x", "feedback.image.tooMany"],
    [[png(2000000), png(2000000), png(2000000)], "", null],
    [[png(2000000), png(2000000), png(1999999), png(2)], "", "feedback.image.totalTooLarge"],
  ];
  for (const [images, text, expected] of cases) {
    assert.equal(messageProblem(text, images), expected, `${images.length} images, ${text.length} characters`);
    if (expected) assert.ok(FEEDBACK_TEXTS[expected], expected);
  }
  assert.equal(imageProblem([png(1)], 4), "feedback.image.tooMany");
});

test("failure texts follow the page's language", () => {
  const catalogue = new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url))));
  // The client's own failures come from the catalogue.
  assert.equal(feedbackErrorText("反馈请求无效。", catalogue, "en"), "The feedback request is invalid.");
  // The service's codes from the page's table, in every language.
  for (const [code, texts] of Object.entries(FEEDBACK_CODE_TEXTS)) {
    assert.equal(texts.length, 3, code);
    assert.equal(feedbackErrorText(texts[0], catalogue, "ja"), texts[2], code);
    assert.equal(feedbackErrorText(texts[0], catalogue, "zh-CN"), texts[0], code);
  }
  assert.equal(feedbackErrorText("something else", catalogue, "en"), "something else");
  for (const [key, texts] of Object.entries(FEEDBACK_TEXTS)) assert.equal(texts.length, 3, key);
});

test("unread figures leave trashed conversations out", () => {
  assert.deepEqual(unreadFigures([{ unread: 3 }, { unread: 5, trashed: true }, { unread: 0 }, { unread: 1 }]), { unread: 4, conversations: 2 });
  assert.deepEqual(unreadFigures(undefined), { unread: 0, conversations: 0 });
});

// The page's side of the `feedback` object: answers by id, refusals as
// FeedbackFailure, notifications to listeners; the checks made before a
// message is sent; failure texts in the page's language; the same requests
// on the multi-user server's feedback route.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { Catalogue } from "../../src/lib/catalogue.js";
import { FeedbackChannel, FeedbackFailure, WebFeedbackClient, feedbackErrorText, imageProblem, messageProblem, unreadFigures } from "../../src/lib/feedback.js";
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

const nativeCatalogue = () => new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url))));

// A scripted server route: each call answers the next [status, body] (a body
// that is a string goes out as it is; a thrown error is a network failure).
function webRoute(answers) {
  const seen = [];
  const fetch = async (url, init) => {
    seen.push({ url, method: init.method, headers: init.headers, body: JSON.parse(init.body), credentials: init.credentials });
    const answer = answers.shift();
    if (answer instanceof Error) throw answer;
    const [status, body] = answer;
    return { ok: status >= 200 && status < 300, status, text: async () => (typeof body === "string" ? body : JSON.stringify(body)) };
  };
  return { fetch, seen };
}

test("on the web every operation is one POST to the server's route with the session's token", async () => {
  let csrf = "token-1";
  const route = webRoute([
    [200, { connected: true, verified: true, owner: "owner-0001", email: "dana@example.org", platform: "web" }],
    [200, { id: 7 }],
  ]);
  const client = new WebFeedbackClient({ csrf: () => csrf, catalogue: nativeCatalogue(), fetch: route.fetch });
  assert.equal(client.web, true);
  assert.equal((await client.request("status")).platform, "web");
  csrf = "token-2"; // a renewed session: the token is read for every request
  const args = { text: "x", images: [{ data: "AAAA" }], requestId: "m-0001" };
  assert.deepEqual(await client.request("send", args), { id: 7 });
  assert.deepEqual(route.seen.map((r) => [r.url, r.method, r.headers["X-CSRF-Token"], r.credentials]),
    [["/api/v1/web-feedback", "POST", "token-1", "same-origin"], ["/api/v1/web-feedback", "POST", "token-2", "same-origin"]]);
  assert.deepEqual(route.seen.map((r) => r.body), [{ operation: "status", args: {} }, { operation: "send", args }]);
  assert.ok(!("email" in route.seen[1].body.args), "the page never names an address");
});

test("on the web refusals become the shell's texts in the page's language; desktop-only operations never leave the page", async () => {
  const catalogue = nativeCatalogue();
  const cases = [
    [[403, { detail: "verified_email_required" }], "verified_email_required", FEEDBACK_CODE_TEXTS.verified_email_required],
    [[422, { detail: "invalid_request" }], "invalid_request", ["反馈服务拒绝了这次请求的内容，请刷新后重试。", "The feedback service refused the content of this request. Refresh and try again."]],
    [[422, { detail: "invalid_client" }], "invalid_client", [catalogue.text("errors.feedback.clientRejected"), catalogue.text("errors.feedback.clientRejected", {}, "en")]],
    [[413, { detail: "request_too_large" }], "request_too_large", ["本次图片总大小超过限制。", "The total size of the images exceeds the limit."]],
    [[429, { detail: "message_rate_limited" }], "message_rate_limited", FEEDBACK_CODE_TEXTS.message_rate_limited],
    [[422, { detail: "invalid_image" }], "invalid_image", FEEDBACK_CODE_TEXTS.invalid_image],
    [[403, { detail: "csrf_rejected" }], "csrf_rejected", FEEDBACK_CODE_TEXTS.csrf_rejected],
    [[503, { detail: "feedback_service_unavailable" }], "feedback_service_unavailable", FEEDBACK_CODE_TEXTS.unavailable],
    [[500, "<html>gateway</html>"], "http_500", FEEDBACK_CODE_TEXTS.unavailable],
    [[422, { detail: [{ loc: ["body"] }] }], "http_422", FEEDBACK_CODE_TEXTS.unavailable],
    [[200, "not json"], null, [catalogue.text("errors.feedback.responseInvalidOrLarge"), catalogue.text("errors.feedback.responseInvalidOrLarge", {}, "en")]],
    [new Error("offline"), null, [catalogue.text("errors.feedback.connectionFailedRetained"), catalogue.text("errors.feedback.connectionFailedRetained", {}, "en")]],
  ];
  const route = webRoute(cases.map((c) => c[0]));
  const client = new WebFeedbackClient({ csrf: () => "t", catalogue, fetch: route.fetch });
  for (const [answer, code, [zh, en]] of cases) {
    const what = JSON.stringify(answer instanceof Error ? "network" : answer);
    await assert.rejects(client.request("messages", { after: 0 }), (e) => {
      assert.ok(e instanceof FeedbackFailure, what);
      assert.equal(e.code, code, what);
      assert.equal(e.message, zh, what);
      assert.equal(feedbackErrorText(e.message, catalogue, "en"), en, what);
      return true;
    });
  }
  assert.equal(route.seen.length, cases.length);
  // What only a desktop device does is refused before any request.
  for (const operation of ["openDevice", "verifyStart", "verifyFinish", "resetIdentity", "conversations", "windowAction"]) {
    await assert.rejects(client.request(operation, {}), (e) => e.message === "反馈操作无效。" && e.code === null);
  }
  assert.equal(route.seen.length, cases.length);
});

test("on the web a request the server no longer knows the session of signs the page out", async () => {
  let signedOut = 0;
  const route = webRoute([[401, { detail: "authentication_required" }], [401, null]]);
  const client = new WebFeedbackClient({ csrf: () => null, fetch: route.fetch, onSignedOut: () => { signedOut += 1; } });
  await assert.rejects(client.request("unread"), (e) => e.code === "authentication_required" && e.message === FEEDBACK_CODE_TEXTS.authentication_required[0]);
  await assert.rejects(client.request("unread"), (e) => e.code === "authentication_required");
  assert.equal(signedOut, 2);
  assert.equal(route.seen[0].headers["X-CSRF-Token"], "");
  // Without a catalogue a catalogue row's refusal carries its key, which the panel still shows.
  const bare = new WebFeedbackClient({ csrf: () => "t", fetch: webRoute([[422, { detail: "invalid_request" }]]).fetch });
  const failure = await bare.request("read", { through: 1 }).catch((e) => e);
  assert.equal(failure.message, "errors.feedback.requestRejected");
  assert.equal(feedbackErrorText(failure.message, nativeCatalogue(), "ja"), "フィードバックサービスがこのリクエストの内容を拒否しました。更新してから再試行してください。");
});

// The page's side of the `updates` object: answers by id, progress to the
// request that asked, refusals as UpdateFailure, and error texts from the
// catalogue in the page's language.
import assert from "node:assert/strict";
import { test } from "node:test";

import { readFileSync } from "node:fs";

import { Catalogue } from "../../src/lib/catalogue.js";
import { UpdateFailure, UpdatesClient, updateErrorText } from "../../src/lib/updates.js";

function signal() {
  const listeners = [];
  return { connect: (f) => listeners.push(f), emit: (...a) => listeners.forEach((f) => f(...a)) };
}

test("answers and progress reach the request that asked, in any order", async () => {
  const sent = [];
  const updates = { ready: signal(), progress: signal(), request: (id, text) => sent.push([id, JSON.parse(text)]), cancel: (id) => sent.push(["cancel", id]) };
  const client = new UpdatesClient(updates);
  const events = [];
  const check = client.request("check", { manual: true });
  const download = client.request("download", { releaseId: "r", confirmed: true }, (e) => events.push(e));
  assert.deepEqual(sent.map((s) => s[1]), [{ operation: "check", args: { manual: true } },
    { operation: "download", args: { releaseId: "r", confirmed: true } }]);
  updates.progress.emit(download.id, JSON.stringify({ phase: "downloading", received: 5, total: 10 }));
  updates.progress.emit(check.id, JSON.stringify({ phase: "downloading", received: 1, total: 1 }));
  updates.ready.emit(download.id, JSON.stringify({ ok: false, error: { code: "CANCELLED", message: "更新操作已取消。", display: { key: "native.errors.updates.cancelled" } } }));
  updates.ready.emit(check.id, JSON.stringify({ ok: true, value: { status: "up-to-date" } }));
  updates.ready.emit("someone-else", JSON.stringify({ ok: true, value: 1 }));
  assert.deepEqual(await check, { status: "up-to-date" });
  await assert.rejects(download, (e) => e instanceof UpdateFailure && e.error.code === "CANCELLED");
  assert.deepEqual(events, [{ phase: "downloading", received: 5, total: 10 }]);
  client.cancel(download.id);
  assert.deepEqual(sent[2], ["cancel", download.id]);
});

test("error texts follow the catalogue key, then the message, in the page's language", () => {
  const catalogue = new Catalogue(JSON.parse(readFileSync(
    new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8")));
  assert.equal(updateErrorText({ code: "HTTP_ERROR", message: "发布来源返回 HTTP 503。",
    display: { key: "native.errors.updates.sourceHttp", values: { status: 503 } } }, catalogue, "en"),
  "The release source returned HTTP 503.");
  assert.equal(updateErrorText({ code: "NETWORK_ERROR", message: "连接失败或超时，请稍后重试。" }, catalogue, "ja"),
    catalogue.text("errors.updates.networkFailure", {}, "ja"));
  // A text the catalogue does not hold is shown as it is.
  const long = "下载或校验失败。server: 更新包未完整下载。";
  assert.equal(updateErrorText({ code: "DOWNLOAD_FAILED", message: long }, catalogue, "en"), long);
});

// The studio's hosted session, page side: the calls against a stand-in of
// the server's routes (opening, failures with their display map, a session
// the server forgot), and one playback pulled, scheduled on a stand-in audio
// clock, acknowledged and confirmed.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { ReplyError } from "../../src/lib/bridge.js";
import { Catalogue } from "../../src/lib/catalogue.js";
import { describeFailure } from "../../src/lib/errors.js";
import { HostedVocal, hostedVocalFor, MANAGER_TEXTS, PcmPuller, pcmOfBase64 } from "../../src/lib/vocal_hosted.js";

const PROJECT = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The routes as the server answers them: sessions by id, a forgettable one.
function standInServer({ capacity = Infinity } = {}) {
  const server = { sessions: new Set(), calls: [], next: 1 };
  server.fetch = async (url, init) => {
    const { pathname, searchParams } = new URL(url, "https://zav.example");
    server.calls.push({ method: init.method, pathname, project: searchParams.get("project_id"),
      csrf: init.headers["X-CSRF-Token"], keepalive: init.keepalive === true, body: init.body ? JSON.parse(init.body) : undefined });
    const answer = (status, value) => ({ ok: status === 200, status, text: async () => JSON.stringify(value) });
    if (pathname === "/api/v1/vocal/sessions" && init.method === "POST") {
      if (server.sessions.size >= capacity) return answer(429, { detail: "vocal_capacity_full" });
      const id = `s${server.next++}`;
      server.sessions.add(id);
      return answer(200, { id, idle_seconds: 1800 });
    }
    const id = pathname.split("/").pop();
    if (!server.sessions.has(id)) return answer(404, { detail: "vocal_session_not_found" });
    if (init.method === "DELETE") { server.sessions.delete(id); return answer(200, { closed: true }); }
    const { op, body } = JSON.parse(init.body);
    if (op === "video/begin") {
      return answer(422, { detail: "单次视频导出最多 60 秒，请缩短序列。",
        display: { key: "native.errors.vocalWeb.videoLimit", values: { duration: "60" } } });
    }
    return answer(200, { op, body, session: id });
  };
  return server;
}

test("calls open one session, keep the project and the token, and reopen once when the server forgot it", async () => {
  const server = standInServer();
  const vocal = new HostedVocal({ fetch: server.fetch, csrf: () => "tok", project: async () => PROJECT });
  const [a, b] = await Promise.all([vocal.call("meta"), vocal.call("status")]);
  assert.equal(a.session, "s1");
  assert.equal(b.session, "s1", "two first calls share one opening");
  assert.equal(server.calls.filter((c) => c.pathname === "/api/v1/vocal/sessions").length, 1);
  assert.ok(server.calls.every((c) => c.project === PROJECT && c.csrf === "tok"));

  server.sessions.clear(); // idle expiry on the server
  const again = await vocal.call("pose", { revision: 2 });
  assert.deepEqual([again.session, again.op, again.body], ["s2", "pose", { revision: 2 }]);

  await assert.rejects(vocal.call("video/begin", { duration: 61 }), (error) => {
    assert.ok(error instanceof ReplyError);
    assert.equal(error.reply.status, 422);
    assert.deepEqual(error.reply.display, { key: "native.errors.vocalWeb.videoLimit", values: { duration: "60" } });
    return true;
  });
  await vocal.close();
  assert.deepEqual(server.calls.at(-1).method, "DELETE");
  assert.equal(server.sessions.size, 0);
});

test("a page that goes away releases its session at once, and a full server is not asked again for a while", async () => {
  const server = standInServer({ capacity: 1 });
  let clock = 0;
  const first = new HostedVocal({ fetch: server.fetch, csrf: () => "tok", project: async () => PROJECT, now: () => clock });
  await first.call("meta");
  const second = new HostedVocal({ fetch: server.fetch, csrf: () => "tok", project: async () => PROJECT, now: () => clock });
  const full = (error) => error instanceof ReplyError && error.reply.error === "vocal_capacity_full";
  await assert.rejects(second.call("meta"), full);
  const asked = server.calls.length;
  await assert.rejects(second.call("audio/monitor"), full);
  assert.equal(server.calls.length, asked, "polls within the pause do not reach the server");

  first.leave(); // pagehide: synchronous, the request outlives the page
  const release = server.calls.at(-1);
  assert.deepEqual([release.method, release.pathname, release.project, release.csrf, release.keepalive],
    ["DELETE", "/api/v1/vocal/sessions/s1", PROJECT, "tok", true]);
  await new Promise((r) => setImmediate(r));
  assert.equal(server.sessions.size, 0);
  first.leave();
  assert.equal(server.calls.at(-1), release, "a second leave sends nothing");

  clock += 5000;
  assert.equal((await second.call("meta")).session, "s2");
});

test("a playback is pulled ahead of the clock, acknowledged as played and confirmed at its end", async () => {
  const rate = 1000;
  const total = 1500;
  const wave = Float32Array.from({ length: total }, (_, i) => Math.sin(i / 7));
  const generated = { offset: 0 };
  const requests = [];
  const call = async (op, body) => {
    requests.push({ op, body });
    if (op === "status") return { playback_generation: 3 };
    const n = Math.min(600, total - generated.offset);
    const pcm = wave.subarray(generated.offset, generated.offset + n);
    generated.offset += n;
    return { sample_rate: rate, samples: n, base64: Buffer.from(pcm.buffer, pcm.byteOffset, n * 4).toString("base64"),
      eof: generated.offset === total, playback_generation: 3 };
  };
  const scheduled = [];
  const context = {
    currentTime: 0,
    destination: {},
    createBuffer: (_channels, length, r) => ({ length, rate: r, data: null, copyToChannel(pcm) { this.data = Float32Array.from(pcm); } }),
    createBufferSource() {
      return { connect() {}, start(at) { scheduled.push({ at, data: this.buffer.data }); }, stop() {} };
    },
  };
  // Each pause moves the audio clock on by that much.
  const sleep = async (ms) => { context.currentTime += ms / 1000; };
  const puller = new PcmPuller({ call, context, generation: 3, sleep });
  assert.equal(await puller.run(), total);

  const joined = Float32Array.from(scheduled.flatMap((s) => [...s.data]));
  assert.deepEqual(joined, wave, "every sample once, in order");
  for (let i = 1; i < scheduled.length; i++) {
    assert.ok(Math.abs(scheduled[i].at - (scheduled[i - 1].at + scheduled[i - 1].data.length / rate)) < 1e-9, "gapless");
  }
  const pulls = requests.filter((r) => r.op === "audio/pull");
  const positions = pulls.map((r) => r.body.position);
  assert.deepEqual(positions, [...positions].sort((x, y) => x - y), "acknowledged positions never move back");
  for (const [i, p] of positions.entries()) assert.ok(p <= (i * 600) / rate + 1e-9, "never past what was received");
  assert.deepEqual(requests.at(-1), { op: "status", body: { playback_generation: 3, position: 1.5, completed: true } });
});

test("Base64 floats decode little-endian", () => {
  const pcm = Float32Array.from([0.5, -0.25, 1]);
  assert.deepEqual(pcmOfBase64(Buffer.from(pcm.buffer).toString("base64")), pcm);
});

test("the hosted child's video texts read in each language", async () => {
  const { readFileSync } = await import("node:fs");
  const { Catalogue } = await import("../../src/lib/catalogue.js");
  const { describeFailure } = await import("../../src/lib/errors.js");
  const catalogue = new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8")));
  const refused = (reply) => new ReplyError("refused", reply);
  const cases = [
    // The child's texts, found in the catalogue by their Chinese.
    [{ error: "无效的 Base64 数据" }, "Invalid Base64 data"],
    [{ error: "视频超过下载容量" }, "The video exceeds the download capacity"],
    [{ error: "已取消导出" }, "Export cancelled"],
    [{ error: "视频时长应为 0.05–60 秒", display: { key: "native.errors.vocalWeb.videoDurationRange", values: { maximum: "60" } } },
      "Video duration must be 0.05–60 seconds."],
  ];
  for (const [reply, en] of cases) {
    assert.equal(describeFailure(refused(reply), catalogue, "en"), en, reply.error);
    for (const locale of ["zh-CN", "ja"]) {
      const text = describeFailure(refused(reply), catalogue, locale);
      assert.ok(text && text !== en && !/^vocal_/.test(text) && !text.includes("{"), `${reply.error} in ${locale}: ${text}`);
    }
  }
});

test("the hosted studio exists only where the server's capabilities say it hosts sessions", () => {
  const options = { fetch: async () => { throw new Error("unused"); }, project: async () => PROJECT };
  assert.ok(hostedVocalFor({ task_operations: [], vocal_sessions: true }, options) instanceof HostedVocal);
  for (const capabilities of [null, undefined, {}, { vocal_sessions: false }, { vocal_sessions: "true" }]) {
    assert.equal(hostedVocalFor(capabilities, options), null, JSON.stringify(capabilities));
  }
});

test("every failure code of the session manager is worded by its catalogue row in each language", async () => {
  const catalogue = new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url))));
  const codes = ["vocal_busy", "vocal_capacity_full", "vocal_session_expired", "vocal_session_not_found",
    "vocal_request_too_large", "vocal_cancelled", "vocal_timeout", "vocal_runtime_unavailable", "vocal_unavailable",
    "vocal_operation_rejected"];
  assert.deepEqual(Object.keys(MANAGER_TEXTS).sort(), [...codes].sort());
  const seen = new Set();
  for (const code of codes) {
    // Opening succeeds; the call answers the code (twice for the codes after
    // which the page opens a fresh session once).
    const fetcher = async (url, init) => {
      const opening = new URL(url, "https://zav.example").pathname === "/api/v1/vocal/sessions";
      const [status, value] = opening ? [200, { id: "s1", idle_seconds: 1800 }] : [429, { detail: code }];
      return { ok: status === 200, status, text: async () => JSON.stringify(value) };
    };
    const vocal = new HostedVocal({ fetch: fetcher, project: async () => PROJECT });
    const error = await vocal.call("meta").then(() => null, (e) => e);
    assert.ok(error instanceof ReplyError, code);
    assert.equal(error.reply.error, code, "the code stays the error");
    const texts = ["zh-CN", "en", "ja"].map((locale) => describeFailure(error, catalogue, locale));
    for (const text of texts) {
      assert.ok(!text.includes(code) && !text.includes("vocalWeb"), `${code}: ${text}`);
      assert.ok(!seen.has(text), `${code}: one wording per code: ${text}`);
      seen.add(text);
    }
    assert.equal(texts[0], catalogue.text(`errors.vocalWeb.${MANAGER_TEXTS[code]}`, {}, "zh-CN"));
  }
  // A child's own failure keeps its display.
  const fetcher = async (url) => {
    const opening = new URL(url, "https://zav.example").pathname === "/api/v1/vocal/sessions";
    return opening
      ? { ok: true, status: 200, text: async () => JSON.stringify({ id: "s1", idle_seconds: 1800 }) }
      : { ok: false, status: 422, text: async () => JSON.stringify({ detail: "单次视频导出最多 60 秒，请缩短序列。",
        display: { key: "native.errors.vocalWeb.videoLimit", values: { duration: "60" } } }) };
  };
  const error = await new HostedVocal({ fetch: fetcher, project: async () => PROJECT }).call("video/begin").then(() => null, (e) => e);
  assert.equal(describeFailure(error, catalogue, "en"), "Video export is limited to 60 seconds per export. Shorten the sequence.");
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { AccountClient, AccountError, HEARTBEAT_SECONDS, WorkspaceKeeper, accountErrorKey, formatBytes, linkFromFragment,
  passwordProblem, registrationProblem, stripFacts } from "../../src/lib/account.js";
import { ACCOUNT_TEXTS } from "../../src/lib/account_messages.js";
import { pageText } from "../../src/lib/messages.js";

const TOKEN = "A".repeat(20) + "b_-" + "9".repeat(20); // 43 URL-safe characters, as the server issues

// A scripted server: each route answers from a queue (or a function) and
// every request is recorded with its headers and body.
function fakeServer(routes) {
  const seen = [];
  const fetch = async (url, init) => {
    const key = `${init.method} ${url}`;
    seen.push({ key, headers: init.headers, body: init.body === undefined ? undefined : JSON.parse(init.body) });
    const route = routes[key];
    if (!route) throw new Error(`unexpected ${key}`);
    const answer = typeof route === "function" ? route(seen.at(-1)) : route.length > 1 ? route.shift() : route[0];
    const [status, body, headers = {}] = answer;
    const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
    return { ok: status >= 200 && status < 300, status, headers: { get: (n) => lower[n.toLowerCase()] ?? null },
      text: async () => (body === null ? "" : JSON.stringify(body)) };
  };
  return { fetch, seen };
}

test("the e-mailed links are read from the fragment, and a cut token is known before it is sent", () => {
  const cases = [
    [`#verify=${TOKEN}`, { kind: "verify", token: TOKEN, usable: true }],
    [`#reset=${TOKEN}`, { kind: "reset", token: TOKEN, usable: true }],
    [`#reset=${TOKEN.slice(0, 30)}`, { kind: "reset", token: TOKEN.slice(0, 30), usable: false }],
    [`#verify=${TOKEN}x`, { kind: "verify", token: `${TOKEN}x`, usable: false }],
    ["#verify=", { kind: "verify", token: "", usable: false }],
    ["#lpc", null],
    ["", null],
    [`#verifyx=${TOKEN}`, null],
  ];
  for (const [hash, want] of cases) assert.deepEqual(linkFromFragment(hash), want, hash);
});

test("the registration form holds the server's rules: username, address, password length in characters, repeat", () => {
  const good = { username: "ana.li", email: "ana@example.org", password: "correct horse", confirm: "correct horse" };
  const cases = [
    [{}, null],
    [{ username: "ab" }, "account.problem.username"],
    [{ username: "_ana" }, "account.problem.username"],
    [{ username: "a".repeat(64) }, null],
    [{ username: "a".repeat(65) }, "account.problem.username"],
    [{ email: "ana@" }, "account.problem.email"],
    [{ email: "ana@example.org\r\nBcc: x@y.z" }, "account.problem.email"],
    [{ password: "x".repeat(11), confirm: "x".repeat(11) }, "account.problem.passwordLength"],
    [{ password: "x".repeat(128), confirm: "x".repeat(128) }, null],
    [{ password: "x".repeat(129), confirm: "x".repeat(129) }, "account.problem.passwordLength"],
    // six astral characters are twelve UTF-16 units but six characters
    [{ password: "😀".repeat(6), confirm: "😀".repeat(6) }, "account.problem.passwordLength"],
    [{ password: "😀".repeat(12), confirm: "😀".repeat(12) }, null],
    [{ confirm: "correct horsE" }, "account.problem.passwordMismatch"],
  ];
  for (const [change, want] of cases) assert.equal(registrationProblem({ ...good, ...change }), want, JSON.stringify(change));
  assert.equal(passwordProblem("a".repeat(12), "a".repeat(12)), null);
});

test("sign-in and the forms before it carry a fresh challenge; afterwards the session's own token", async () => {
  let challenges = 0;
  const server = fakeServer({
    "GET /api/v1/auth/challenge": () => [200, { csrf_token: `challenge-${++challenges}` }],
    "POST /api/v1/auth/register": [[202, null]],
    "POST /api/v1/auth/login": [[200, { user: { id: "u1", username: "ana" }, csrf_token: "session-token", expires_at: "2026-12-17T00:00:00Z" }]],
    "POST /api/v1/workspaces/open": [[200, { id: "w1", generation: 1 }, { "X-ZAV-Web-Use": "1" }],
      [200, { id: "w1", generation: 1 }, { "X-ZAV-Web-Use": "0" }]],
    "POST /api/v1/auth/logout": [[204, null]],
  });
  const client = new AccountClient(server.fetch);
  await client.register("ana", "ana@example.org", "correct horse");
  const user = await client.login("ana", "correct horse");
  assert.deepEqual(user, { id: "u1", username: "ana" });
  assert.equal(client.csrf, "session-token");
  const first = await client.open();
  const second = await client.open();
  assert.deepEqual([first.created, second.created], [true, false], "only the first opening made the workspace");
  await client.logout();

  const sent = server.seen.map((r) => [r.key, r.headers["X-CSRF-Token"] ?? null]);
  assert.deepEqual(sent, [
    ["GET /api/v1/auth/challenge", null],
    ["POST /api/v1/auth/register", "challenge-1"],
    ["GET /api/v1/auth/challenge", null],
    ["POST /api/v1/auth/login", "challenge-2"],
    ["POST /api/v1/workspaces/open", "session-token"],
    ["POST /api/v1/workspaces/open", "session-token"],
    ["POST /api/v1/auth/logout", "session-token"],
  ]);
  assert.deepEqual(server.seen[1].body, { username: "ana", email: "ana@example.org", password: "correct horse" });
  assert.deepEqual(server.seen[4].body, { fresh: false });
  assert.equal(client.csrf, null, "signing out forgets the session's token");
});

test("a refusal carries the server's code and Retry-After, and is worded in all three languages", async () => {
  const server = fakeServer({
    "GET /api/v1/auth/challenge": [[200, { csrf_token: "c" }]],
    "POST /api/v1/auth/login": [[429, { detail: "login_rate_limited" }, { "Retry-After": "900" }]],
    "POST /api/v1/auth/verify-email": [[400, { detail: "email_link_invalid" }]],
    "POST /api/v1/auth/forgot-password": [[502, null]],
  });
  const client = new AccountClient(server.fetch);
  const refusal = async (promise) => { try { await promise; } catch (e) { return e; } assert.fail("no refusal"); };
  const limited = await refusal(client.login("ana", "wrong password"));
  assert.ok(limited instanceof AccountError);
  assert.deepEqual([limited.status, limited.code, limited.retryAfter], [429, "login_rate_limited", 900]);
  const link = await refusal(client.verify(TOKEN));
  assert.deepEqual([link.status, link.code, link.retryAfter], [400, "email_link_invalid", null]);
  const gateway = await refusal(client.forgot("ana@example.org"));
  assert.equal(gateway.code, "http_502");

  assert.equal(accountErrorKey(limited), "account.error.login_rate_limited");
  assert.equal(accountErrorKey(new AccountError(422, "invalid_request")), "account.error.invalid_request");
  assert.equal(accountErrorKey(gateway), "account.error.other");
  for (const [key, row] of Object.entries(ACCOUNT_TEXTS)) {
    assert.equal(row.length, 3, key);
    const names = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
    assert.ok(row.every((s) => s && names(s) === names(row[0])), `${key}: the same placeholders in every language`);
  }
  assert.equal(pageText("account.error.login_rate_limited", { wait: 900 }, "en"), "Too many attempts; try again in 900 s.");
  assert.equal(pageText("account.create", {}, "zh-CN"), "创建账户");
});

// Timers under the test's hand: `fire()` runs the one pending beat.
function handTimers() {
  const timers = { pending: [], cleared: 0 };
  // a browser's setTimeout refuses to be called as a method of anything else
  timers.set = function (fn, ms) {
    assert.equal(this, undefined, "the timer is called unbound");
    const id = { fn, ms };
    timers.pending.push(id);
    return id;
  };
  timers.clear = (id) => { timers.pending = timers.pending.filter((x) => x !== id); timers.cleared += 1; };
  timers.fire = async () => {
    assert.equal(timers.pending.length, 1, "exactly one beat is pending");
    const { fn } = timers.pending.shift();
    fn();
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
    await new Promise((r) => setImmediate(r));
  };
  return timers;
}

test("the workspace beats every 30 s, reopens a lapsed lease fresh, takes a changed one back, and stops when signed out", async () => {
  const server = fakeServer({
    "POST /api/v1/workspaces/open": [
      [200, { id: "w1", generation: 1 }, { "X-ZAV-Web-Use": "1" }],
      [200, { id: "w2", generation: 1 }, { "X-ZAV-Web-Use": "1" }],
      [200, { id: "w2", generation: 3 }, { "X-ZAV-Web-Use": "0" }],
    ],
    "POST /api/v1/workspaces/heartbeat": [
      [200, { id: "w1", generation: 2 }],
      [410, { detail: "workspace_expired" }],
      [409, { detail: "workspace_changed" }],
      [503, null],
      [200, { id: "w2", generation: 3 }],
      [401, { detail: "not_authenticated" }],
    ],
  });
  const client = new AccountClient(server.fetch);
  client.csrf = "s";
  const timers = handTimers();
  const changes = [], troubles = [];
  const keeper = new WorkspaceKeeper(client, { setTimer: timers.set, clearTimer: timers.clear,
    onChange: (w, how) => changes.push([w.id, w.generation, how]), onTrouble: (e) => troubles.push(e.status) });
  await keeper.start();
  assert.equal(timers.pending[0].ms, HEARTBEAT_SECONDS * 1000);

  for (let i = 0; i < 5; i += 1) await timers.fire();
  const calls = server.seen.map((r) => [r.key.split("/").at(-1), r.body]);
  assert.deepEqual(calls, [
    ["open", { fresh: false }],
    ["heartbeat", { id: "w1", generation: 1 }],
    ["heartbeat", { id: "w1", generation: 2 }], // the beat carries the generation the last one returned
    ["open", { fresh: true }], // 410: the lease ended, a new workspace
    ["heartbeat", { id: "w2", generation: 1 }],
    ["open", { fresh: false }], // 409: the live workspace again
    ["heartbeat", { id: "w2", generation: 3 }],
    ["heartbeat", { id: "w2", generation: 3 }],
  ]);
  assert.deepEqual(changes, [["w1", 1, "created"], ["w2", 1, "renewed"], ["w2", 3, "resumed"]]);
  assert.deepEqual(troubles, [503], "a failed beat is reported and tried again");
  assert.equal(timers.pending.length, 1);

  await timers.fire(); // 401: the session ended elsewhere
  assert.deepEqual(troubles, [503, 401]);
  assert.equal(timers.pending.length, 0, "no beat after the session ended");
  assert.equal(keeper.stopped, true);
});

test("a page opened after its session's lease ended asks for a new workspace at once; other refusals reach the page", async () => {
  const server = fakeServer({
    "POST /api/v1/workspaces/open": [
      [410, { detail: "workspace_expired" }],
      [200, { id: "w2", generation: 1 }, { "X-ZAV-Web-Use": "1" }],
      [503, { detail: "workspace_service_unavailable" }],
    ],
  });
  const client = new AccountClient(server.fetch);
  client.csrf = "s";
  const timers = handTimers();
  const changes = [];
  const keeper = new WorkspaceKeeper(client, { setTimer: timers.set, clearTimer: timers.clear, onChange: (w, how) => changes.push([w.id, how]) });
  await keeper.start();
  assert.deepEqual(server.seen.map((r) => r.body), [{ fresh: false }, { fresh: true }]);
  assert.deepEqual(changes, [["w2", "renewed"]]);
  assert.equal(timers.pending.length, 1);
  keeper.stop();
  await assert.rejects(keeper.start(), (e) => e.status === 503 && e.code === "workspace_service_unavailable");
  assert.equal(server.seen.length, 3, "only a lapsed lease is opened fresh");
});

test("stopping the keeper cancels the pending beat, and a beat in flight does not schedule another", async () => {
  let release;
  const server = fakeServer({ "POST /api/v1/workspaces/open": [[200, { id: "w1", generation: 1 }]] });
  // The heartbeat answers only when the test releases it.
  const client = new AccountClient(async (url, init) => {
    if (!url.endsWith("/heartbeat")) return server.fetch(url, init);
    await new Promise((r) => { release = r; });
    return { ok: true, status: 200, headers: { get: () => null }, text: async () => JSON.stringify({ id: "w1", generation: 2 }) };
  });
  const timers = handTimers();
  const keeper = new WorkspaceKeeper(client, { setTimer: timers.set, clearTimer: timers.clear });
  await keeper.start();
  keeper.stop();
  assert.equal(timers.pending.length, 0, "the pending beat is cancelled");

  await keeper.start();
  const { fn } = timers.pending.shift();
  fn(); // the beat is now waiting for the server
  keeper.stop();
  release();
  await new Promise((r) => setImmediate(r));
  assert.equal(timers.pending.length, 0, "an answer arriving after stop schedules nothing");
});

test("the header strip shows use against the quota and the public load, whichever arrived", () => {
  assert.deepEqual([0, 999, 1000, 1500000, 5e9, 1e10, -1].map(formatBytes),
    ["0 B", "999 B", "1.0 KB", "1.5 MB", "5.0 GB", "10.0 GB", "–"]);
  const usage = { quota_bytes: 1e9, used_bytes: 2.5e8, available_bytes: 7.5e8, over_quota: false };
  const presence = { online_accounts: 7, window_seconds: 90,
    server: { running_tasks: 3, waiting_tasks: 1, task_slots: 8, cpu_percent: 41.6, memory_percent: null } };
  assert.deepEqual(stripFacts(usage, presence),
    { used: "250 MB", quota: "1.0 GB", percent: 25, full: false, online: 7, running: 3, waiting: 1, slots: 8, cpu: 42 });
  assert.deepEqual(stripFacts({ ...usage, used_bytes: 1.2e9, available_bytes: 0, over_quota: true }, null),
    { used: "1.2 GB", quota: "1.0 GB", percent: 100, full: true });
  assert.deepEqual(stripFacts(null, { online_accounts: 0, server: null }), { online: 0 });
  assert.deepEqual(stripFacts({ quota_bytes: 0, used_bytes: 0 }, null), {}, "no quota, no percentage");
});

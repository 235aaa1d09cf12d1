import assert from "node:assert/strict";
import { test } from "node:test";
import { AccountClient, AccountError, capacityOutcome, capacityRequestBody, capacityStatus, serverTime,
  stripFacts } from "../../src/lib/account.js";
import { PreferenceEditor, fieldErrorText, fieldText, fieldValue, keptLocale } from "../../src/lib/preferences.js";
import { pageText } from "../../src/lib/messages.js";

// A scripted server: each route answers from a queue (or a function of the
// request) and every request is recorded with its headers and body.
function fakeServer(routes) {
  const seen = [];
  const fetch = async (url, init) => {
    const key = `${init.method} ${url}`;
    seen.push({ key, headers: init.headers, body: init.body === undefined ? undefined : JSON.parse(init.body) });
    const route = routes[key];
    if (!route) throw new Error(`unexpected ${key}`);
    const answer = typeof route === "function" ? route(seen.at(-1)) : route.length > 1 ? route.shift() : route[0];
    const [status, body] = answer;
    return { ok: status >= 200 && status < 300, status, headers: { get: () => null },
      text: async () => (body === null ? "" : JSON.stringify(body)) };
  };
  return { fetch, seen };
}

const GB = 1e9;

test("the request form's amount is the whole quota in GB, checked against the present quota and the server's bounds", () => {
  const good = { gigabytes: "5", reason: "  corpus of 40 speakers  ", duration: "7d" };
  assert.deepEqual(capacityRequestBody(good, GB),
    { body: { requested_bytes: 5 * GB, reason: "corpus of 40 speakers", duration: "7d" } });
  const cases = [
    [{ gigabytes: "10" }, null],
    [{ gigabytes: "10.000000001" }, "capacity.problem.amount"], // one byte above 10^10
    [{ gigabytes: "0" }, "capacity.problem.amount"],
    [{ gigabytes: "-3" }, "capacity.problem.amount"],
    [{ gigabytes: "5 GB" }, "capacity.problem.amount"],
    [{ gigabytes: "1e3" }, "capacity.problem.amount"],
    [{ gigabytes: "" }, "capacity.problem.amount"],
    [{ gigabytes: "1" }, "capacity.problem.notIncrease"], // equal to the quota is no increase
    [{ gigabytes: "1.5" }, null],
    [{ reason: " \n\t " }, "capacity.problem.reason"],
    [{ reason: "语".repeat(500) }, null],
    [{ reason: "😀".repeat(501) }, "capacity.problem.reasonLong"], // characters, not UTF-16 units
    [{ reason: "😀".repeat(500) }, null],
    [{ duration: "forever" }, "capacity.problem.duration"],
  ];
  for (const [change, want] of cases) {
    const got = capacityRequestBody({ ...good, ...change }, GB);
    assert.equal(got.problem ?? null, want, JSON.stringify(change));
  }
  assert.equal(capacityRequestBody({ ...good, duration: undefined }, GB).body.duration, "today");
  assert.equal(capacityRequestBody({ ...good, gigabytes: "0.5" }, undefined).body.requested_bytes, 5e8,
    "without a known quota the server decides");
});

test("sending a request: a new one, the pending one answered again, and the server's refusals", async () => {
  const pending = { id: "r1", requested_bytes: 5 * GB, state: "pending", created_at: "2026-12-16T01:00:00Z",
    granted_bytes: null, decision_note: null, duration: "today", granted_duration: null, expires_at: null };
  const server = fakeServer({
    "GET /api/v1/workspaces/capacity-request": [[200, null]],
    "POST /api/v1/workspaces/capacity-request": [
      [202, pending], [200, pending],
      [429, { detail: "capacity_request_limited" }],
      [422, { detail: "capacity_not_increase" }],
      [409, { detail: "capacity_request_closed" }],
      [507, { detail: "disk_space_low" }],
      [422, { detail: [{ loc: ["body", "reason"] }] }],
      [500, null],
    ],
  });
  const client = new AccountClient(server.fetch);
  client.csrf = "session-token";
  assert.equal(await client.capacityRequest(), null, "no request yet");

  const body = { requested_bytes: 5 * GB, reason: "corpus", duration: "today" };
  let known = null;
  const sendOnce = async () => {
    try {
      const outcome = capacityOutcome(known, await client.requestCapacity(body));
      known = outcome.request;
      return outcome;
    } catch (error) {
      assert.ok(error instanceof AccountError);
      const outcome = capacityOutcome(known, null, error);
      known = outcome.request;
      return { ...outcome, status: error.status };
    }
  };
  const first = await sendOnce();
  assert.deepEqual([first.key, first.kind, first.request.id], ["capacity.sent", "info", "r1"]);
  const again = await sendOnce();
  assert.deepEqual([again.key, again.request.id], ["capacity.alreadyPending", "r1"]);
  const outcomes = [];
  for (let i = 0; i < 6; i += 1) outcomes.push(await sendOnce());
  assert.deepEqual(outcomes.map((o) => [o.status, o.key, o.kind]), [
    [429, "capacity.error.capacity_request_limited", "error"],
    [422, "capacity.error.capacity_not_increase", "error"],
    [409, "capacity.error.conflict", "error"],
    [507, "capacity.error.disk_space_low", "error"],
    [422, "account.error.invalid_request", "error"], // a body refused field by field has no single code
    [500, "account.error.other", "error"],
  ]);
  assert.ok(outcomes.every((o) => o.request === again.request), "a refusal keeps the request last shown");
  await assert.rejects(client.requestCapacity(body), (e) => e.code === "http_500");

  const posts = server.seen.filter((r) => r.key.startsWith("POST"));
  assert.ok(posts.every((r) => r.headers["X-CSRF-Token"] === "session-token"), "a mutation carries the session's token");
  assert.deepEqual(posts[0].body, body);

  for (const lang of ["zh-CN", "en", "ja"]) {
    for (const o of [first, again, ...outcomes]) {
      const text = pageText(o.key, {}, lang);
      assert.ok(text && text !== o.key, `${o.key} is worded in ${lang}`);
    }
  }
  assert.equal(pageText("capacity.error.capacity_request_limited", {}, "en"),
    "Three requests were already sent within a day; try again tomorrow.");
});

test("the newest request reads in the server's day (UTC+8), and an approval raises the quota the strip shows", () => {
  assert.equal(serverTime("2026-12-16T15:30:00Z"), "2026-12-16 23:30");
  assert.equal(serverTime("2026-12-16T16:00:00+00:00"), "2026-12-17 00:00");
  assert.equal(serverTime(null), "–");
  const base = { id: "r1", requested_bytes: 5 * GB, created_at: "2026-12-16T15:30:00Z", duration: "today" };
  assert.deepEqual(capacityStatus({ ...base, state: "pending", decision_note: null }),
    { key: "capacity.state.pending", values: { amount: "5.0 GB", sent: "2026-12-16 23:30", duration: "today", note: "" } });
  const approved = capacityStatus({ ...base, state: "approved", granted_bytes: 3 * GB, decision_note: "granted in part",
    expires_at: "2026-12-16T16:00:00Z" });
  assert.equal(pageText(approved.key, approved.values, "en"),
    "The request of 2026-12-16 23:30 is approved: a 3.0 GB quota until 2026-12-17 00:00 (UTC+8). granted in part");
  const declined = capacityStatus({ ...base, state: "declined", decision_note: null });
  assert.equal(declined.key, "capacity.state.declined");
  assert.equal(capacityStatus(null), null);

  const before = stripFacts({ quota_bytes: GB, used_bytes: 9e8, available_bytes: 1e8, over_quota: false }, null);
  const after = stripFacts({ quota_bytes: 3 * GB, used_bytes: 9e8, available_bytes: 2.1e9, over_quota: false }, null);
  assert.deepEqual([before.quota, before.percent, after.quota, after.percent], ["1.0 GB", 90, "3.0 GB", 30]);
});

test("settings fields read JSON, else text; an empty field is null", () => {
  const cases = [["", null], ["  ", null], ["true", true], ["0.75", 0.75], ['"dark"', "dark"], ["dark", "dark"],
    ['{"a": 1}', { a: 1 }], ["[1, 2]", [1, 2]], ["{broken", "{broken"], ["null", null]];
  for (const [text, want] of cases) assert.deepEqual(fieldValue(text), want, text);
  for (const v of ["dark", "true", 3, false, { a: [1, "x"] }, null]) assert.deepEqual(fieldValue(fieldText(v)), v, "round trip");
  assert.equal(fieldText(undefined), "");
  const t = (key) => pageText(key, {}, "en");
  assert.equal(fieldErrorText("settings_too_large", t), "Too large or nested too deep.");
  assert.equal(fieldErrorText("声源抖动强度应为 0–100", t), "声源抖动强度应为 0–100", "the server's own wording passes");
});

// A stand-in of the preferences routes holding one account's rows with
// revisions as the server keeps them, so that two editors (two tabs) meet.
function preferencesServer() {
  const rows = new Map();
  const allowed = { APP: ["theme", "uiLocale", "panelWidths"], M15: ["title", "playbackVolume"] };
  let clock = 0;
  const routes = {
    "GET /api/v1/preferences": () => [200, { modules: [...rows.values()].sort((a, b) => a.module.localeCompare(b.module)),
      allowed_fields: allowed }],
  };
  for (const module of Object.keys(allowed)) {
    routes[`PATCH /api/v1/preferences/${module}`] = ({ body }) => {
      const row = rows.get(module);
      if ((row ? row.revision : 0) !== body.expected_revision) return [409, { detail: "settings_revision_conflict" }];
      if ("playbackVolume" in body.changes && !(body.changes.playbackVolume >= 0 && body.changes.playbackVolume <= 1)) {
        return [422, { detail: "invalid_settings_field" }];
      }
      const values = { ...(row ? row.values : {}) };
      for (const [k, v] of Object.entries(body.changes)) {
        values[k] = v && typeof v === "object" && !Array.isArray(v) && values[k] && typeof values[k] === "object"
          ? { ...values[k], ...v } : v;
      }
      const next = { module, revision: (row ? row.revision : 0) + 1, values, updated_at: `2026-12-16T00:00:0${++clock}Z` };
      rows.set(module, next);
      return [200, next];
    };
  }
  return { ...fakeServer(routes), rows };
}

test("module settings: written at the revision read; a stale revision keeps the edits and asks for a reload", async () => {
  const server = preferencesServer();
  const tabA = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  const tabB = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  await tabA.load();
  await tabB.load();
  assert.deepEqual(tabA.modules(), ["APP", "M15"]);
  assert.equal(tabA.revision("APP"), 0, "a module never written is at revision 0");
  assert.equal(await tabA.save("APP"), "unchanged");
  assert.throws(() => tabA.edit("APP", "__proto__", 1), /keeps no/);

  tabA.edit("APP", "theme", "dark");
  tabA.edit("APP", "panelWidths", { left: 240 });
  assert.equal(await tabA.save("APP"), "saved");
  assert.equal(tabA.revision("APP"), 1);
  assert.equal(tabA.hasEdits("APP"), false);

  // The other tab read revision 0: its write is refused and its edit stays.
  tabB.edit("APP", "uiLocale", "ja");
  assert.equal(await tabB.save("APP"), "stale");
  assert.equal(tabB.isStale("APP"), true);
  assert.deepEqual(tabB.edited("APP"), { uiLocale: "ja" });
  await tabB.load();
  assert.equal(tabB.isStale("APP"), false);
  assert.equal(tabB.revision("APP"), 1);
  assert.equal(tabB.value("APP", "theme"), "dark", "the reload shows the other tab's value");
  assert.equal(tabB.value("APP", "uiLocale"), "ja", "and keeps this tab's edit over it");
  tabB.edit("APP", "panelWidths", { right: 300 });
  assert.equal(await tabB.save("APP"), "saved");
  assert.deepEqual(server.rows.get("APP").values, { theme: "dark", panelWidths: { left: 240, right: 300 }, uiLocale: "ja" },
    "nested values merge key by key on the server");

  const patches = server.seen.filter((r) => r.key.startsWith("PATCH")).map((r) => [r.body.expected_revision, r.headers["X-CSRF-Token"]]);
  assert.deepEqual(patches, [[0, "s"], [0, "s"], [1, "s"]]);

  // Editing a field back to its stored value is no edit.
  tabB.edit("APP", "theme", "light");
  tabB.edit("APP", "theme", "dark");
  assert.equal(tabB.hasEdits("APP"), false);
});

test("module settings: a refused value is named beside every field of the write, and cleared when edited", async () => {
  const server = preferencesServer();
  const editor = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  await editor.load();
  editor.edit("M15", "title", "Listening test");
  editor.edit("M15", "playbackVolume", 1.5);
  assert.equal(await editor.save("M15"), "invalid");
  assert.deepEqual(editor.errorsOf("M15"), { title: "invalid_settings_field", playbackVolume: "invalid_settings_field" });
  assert.equal(editor.revision("M15"), 0, "a refused write changes nothing");
  assert.equal(editor.value("M15", "playbackVolume"), 1.5, "the edit stays to be mended");
  editor.edit("M15", "playbackVolume", 0.8);
  assert.deepEqual(editor.errorsOf("M15"), { title: "invalid_settings_field" });
  assert.equal(await editor.save("M15"), "saved");
  assert.deepEqual(editor.errorsOf("M15"), {});
  assert.deepEqual(server.rows.get("M15").values, { title: "Listening test", playbackVolume: 0.8 });

  const failing = new PreferenceEditor(Object.assign(new AccountClient(fakeServer({
    "GET /api/v1/preferences": [[200, { modules: [], allowed_fields: { APP: ["theme"] } }]],
    "PATCH /api/v1/preferences/APP": [[503, { detail: "settings_service_unavailable" }]],
  }).fetch), { csrf: "s" }));
  await failing.load();
  failing.edit("APP", "theme", "dark");
  await assert.rejects(failing.save("APP"), (e) => e.status === 503 && e.code === "settings_service_unavailable");
  assert.deepEqual(failing.edited("APP"), { theme: "dark" }, "an unavailable service loses no edit");
});

test("the language kept with the account: written by itself past a stale revision, the fields' edits untouched", async () => {
  const server = preferencesServer();
  const here = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  const elsewhere = new PreferenceEditor(Object.assign(new AccountClient(server.fetch), { csrf: "s" }));
  await here.load();
  await elsewhere.load();
  const locales = ["zh-CN", "en", "ja"];
  assert.equal(keptLocale(here, locales), null, "nothing kept yet");
  assert.equal(keptLocale(null, locales), null);

  elsewhere.edit("APP", "theme", "dark");
  assert.equal(await elsewhere.save("APP"), "saved");
  here.edit("APP", "theme", "light"); // an unsaved edit in this tab's panel
  const row = await here.write("APP", { uiLocale: "ja" });
  assert.equal(row.revision, 2, "the stale revision was read again and the write repeated once");
  assert.deepEqual(server.rows.get("APP").values, { theme: "dark", uiLocale: "ja" }, "only the language was written");
  assert.deepEqual(here.edited("APP"), { theme: "light" }, "the panel's edit stays unsaved");
  assert.equal(keptLocale(here, locales), "ja");
  await elsewhere.load();
  assert.equal(keptLocale(elsewhere, locales), "ja", "another browser reads it back");

  server.rows.set("APP", { ...server.rows.get("APP"), values: { uiLocale: "fr" } });
  await elsewhere.load();
  assert.equal(keptLocale(elsewhere, locales), null, "a language the page does not speak is ignored");

  // Two stale answers in a row: the second is the caller's to report.
  const conflicts = new PreferenceEditor(Object.assign(new AccountClient(fakeServer({
    "GET /api/v1/preferences": [[200, { modules: [], allowed_fields: { APP: ["uiLocale"] } }]],
    "PATCH /api/v1/preferences/APP": [[409, { detail: "settings_revision_conflict" }]],
  }).fetch), { csrf: "s" }));
  await conflicts.load();
  await assert.rejects(conflicts.write("APP", { uiLocale: "en" }), (e) => e.status === 409);
});

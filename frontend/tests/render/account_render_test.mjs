// Render test of the web account page in headless Chromium, the page served
// as the multi-user server serves it (no desktop channel), its account and
// workspace routes answered by a small stand-in server inside the page that
// keeps accounts, one-time links, sessions and workspaces as the real one
// does: create an account, open the e-mailed link, sign in, the workspace
// opens and the header strip shows usage and load; a cut reset link; the
// signed-in panels: "Request more space", the module settings and the
// "Feedback" panel over the account's verified address.
//
//   node --test tests/render/account_render_test.mjs   (after the page is built)

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { dropFeedbackPicture } from "./account_server.mjs";
import { Browser, serveFolder } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.ZAV_FRONTEND_DIST || join(here, "../../dist"));
const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-frontend-")));
mkdirSync(artifacts, { recursive: true });

// The stand-in server, installed before the page's scripts. State lives in
// sessionStorage so that it survives the navigations to the link fragments.
// The browser keeps every script given to a navigation, so the stand-in
// installs itself once.
const STAND_IN = String.raw`(() => {
  if (window.__standin) return;
  const load = () => JSON.parse(sessionStorage.getItem("standin") || '{"pending":{},"users":{},"mails":[],"calls":[],"session":null,"workspaces":0}');
  const save = (s) => sessionStorage.setItem("standin", JSON.stringify(s));
  const token = () => Array.from(crypto.getRandomValues(new Uint8Array(43)), (b) => "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[b & 63]).join("");
  const reply = (status, body, headers = {}) => new Response(body === null ? null : JSON.stringify(body), { status, headers: { "Content-Type": "application/json", ...headers } });
  const real = window.fetch.bind(window);
  window.fetch = async (url, init = {}) => {
    const path = new URL(url, location.href).pathname;
    if (!path.startsWith("/api/v1/")) return real(url, init);
    const s = load();
    const method = init.method || "GET";
    const body = typeof init.body === "string" && init.body ? JSON.parse(init.body) : null;
    const csrf = (init.headers || {})["X-CSRF-Token"] || null;
    s.calls.push({ method, path, csrf });
    const out = (() => {
      const key = method + " " + path;
      if (key === "GET /api/v1/auth/options") return reply(200, { registration: true, password_recovery: true, ephemeral_workspaces: true });
      if (key === "GET /api/v1/auth/challenge") { s.challenge = token(); return reply(200, { csrf_token: s.challenge }); }
      const challenged = ["POST /api/v1/auth/register", "POST /api/v1/auth/login", "POST /api/v1/auth/verify-email", "POST /api/v1/auth/reset-password", "POST /api/v1/auth/forgot-password"];
      if (challenged.includes(key)) {
        if (!csrf || csrf !== s.challenge) return reply(403, { detail: "csrf_rejected" });
        s.challenge = null;
      }
      if (key === "POST /api/v1/auth/register") {
        if (!s.users[body.username]) { const t = token(); s.pending[t] = body; s.mails.push({ to: body.email, link: "#verify=" + t }); }
        return reply(202, { accepted: true });
      }
      if (key === "POST /api/v1/auth/verify-email") {
        const p = s.pending[body.token];
        if (!p) return reply(400, { detail: "email_link_invalid" });
        delete s.pending[body.token];
        s.users[p.username] = p;
        return reply(204, null);
      }
      if (key === "POST /api/v1/auth/forgot-password") {
        const user = Object.values(s.users).find((u) => u.email === body.email);
        if (user) { const t = token(); s.resets = { ...(s.resets || {}), [t]: user.username }; s.mails.push({ to: body.email, link: "#reset=" + t }); }
        return reply(202, { accepted: true });
      }
      if (key === "POST /api/v1/auth/reset-password") {
        const name = (s.resets || {})[body.token];
        if (!name) return reply(400, { detail: "email_link_invalid" });
        delete s.resets[body.token];
        s.users[name].password = body.password;
        s.session = null; // a reset ends every session
        return reply(204, null);
      }
      if (key === "POST /api/v1/auth/login") {
        const u = s.users[body.username];
        if (!u || u.password !== body.password) return reply(401, { detail: "invalid_credentials" });
        s.session = { user: { id: "u-" + body.username, username: body.username }, csrf_token: token(), expires_at: "2026-12-17T00:00:00.000000Z" };
        return reply(200, s.session);
      }
      if (!s.session) return reply(401, { detail: "not_authenticated" });
      if (key === "GET /api/v1/auth/me") return reply(200, s.session);
      if (method === "POST" && csrf !== s.session.csrf_token) return reply(403, { detail: "csrf_rejected" });
      if (key === "POST /api/v1/workspaces/open") {
        const created = !s.workspace;
        if (created) { s.workspaces += 1; s.workspace = { id: "00000000-0000-4000-8000-00000000000" + s.workspaces, generation: 1, grace_seconds: 1800 }; }
        return reply(200, s.workspace, { "X-ZAV-Web-Use": created ? "1" : "0" });
      }
      const quota = s.quota || 1e9;
      if (key === "GET /api/v1/storage/usage") return reply(200, { quota_bytes: quota, used_bytes: 3.2e8, reserved_bytes: 0, available_bytes: quota - 3.2e8, over_quota: false, frozen: false, ready: true });
      const requests = (s.requests = s.requests || []);
      if (key === "GET /api/v1/workspaces/capacity-request") return reply(200, requests.at(-1) || null);
      if (key === "POST /api/v1/workspaces/capacity-request") {
        const open = requests.find((r) => r.state === "pending");
        if (open) return reply(200, open);
        if (!body.reason.trim()) return reply(422, { detail: "capacity_reason_required" });
        if (body.requested_bytes <= quota) return reply(422, { detail: "capacity_not_increase" });
        if (requests.length >= 3) return reply(429, { detail: "capacity_request_limited" });
        const made = { id: "r" + (requests.length + 1), requested_bytes: body.requested_bytes, state: "pending", created_at: "2026-12-16T07:05:00Z", granted_bytes: null, decision_note: null, duration: body.duration, granted_duration: null, expires_at: null };
        requests.push(made);
        return reply(200, made);
      }
      const prefs = (s.prefs = s.prefs || {});
      const allowed = { APP: ["theme", "palette", "pageScale", "uiLocale", "automaticAudioGain", "panelWidths"], M15: ["title", "isi", "playbackVolume", "useBeep"] };
      if (key === "GET /api/v1/preferences") return reply(200, { modules: Object.values(prefs), allowed_fields: allowed });
      if (method === "PATCH" && path.startsWith("/api/v1/preferences/")) {
        const module = path.split("/").at(-1);
        if (!allowed[module]) return reply(422, { detail: "invalid_request" });
        const row = prefs[module];
        if ((row ? row.revision : 0) !== body.expected_revision) return reply(409, { detail: "settings_revision_conflict" });
        const c = body.changes;
        if (Object.keys(c).some((k) => !allowed[module].includes(k))) return reply(422, { detail: "invalid_settings_field" });
        if ("playbackVolume" in c && !(typeof c.playbackVolume === "number" && c.playbackVolume >= 0 && c.playbackVolume <= 1)) return reply(422, { detail: "invalid_settings_field" });
        if ("uiLocale" in c && !["zh-CN", "en", "ja"].includes(c.uiLocale)) return reply(422, { detail: "invalid_settings_field" });
        prefs[module] = { module, revision: (row ? row.revision : 0) + 1, values: { ...(row ? row.values : {}), ...c }, updated_at: "2026-12-16T07:10:00Z" };
        return reply(200, prefs[module]);
      }
      // The feedback route: the account's verified address names the
      // conversation; the staff's side is played by the test (s.feedback).
      if (key === "POST /api/v1/web-feedback") {
        const user = Object.values(s.users).find((u) => "u-" + u.username === s.session.user.id);
        if (!user || !user.verified) return reply(403, { detail: "verified_email_required" });
        const allowedArgs = { status: [], health: [], unread: [], messages: ["after"], send: ["text", "images", "requestId"], read: ["through"], setMailNotifications: ["mailNotifications"] };
        const args = body.args || {};
        if (!allowedArgs[body.operation] || Object.keys(args).some((k) => !allowedArgs[body.operation].includes(k))) return reply(422, { detail: "invalid_request" });
        const all = (s.feedback = s.feedback || {});
        const c = (all[user.email] = all[user.email] || { owner: "owner-" + user.username, messages: [], mail: true, sends: {} });
        s.feedbackCalls = (s.feedbackCalls || 0) + 1;
        if (body.operation === "status") return reply(200, { connected: true, verified: true, owner: c.owner, email: user.email, baseUrl: "/api/v1/web-feedback", admin: false, platform: "web" });
        if (body.operation === "unread") return reply(200, { unread: c.messages.filter((m) => m.role === "admin" && !m.seen).length });
        if (body.operation === "messages") return reply(200, { owner: c.owner, email: user.email, emailVerified: true, mailConfigured: true, mailNotifications: c.mail, status: "open", trashed: false, messages: c.messages.filter((m) => m.id > (args.after || 0)), cursor: c.messages.length, hasMore: false });
        if (body.operation === "read") { for (const m of c.messages) if (m.role === "admin" && m.id <= args.through) m.seen = true; return reply(200, { ok: true }); }
        if (body.operation === "setMailNotifications") {
          if (typeof args.mailNotifications !== "boolean") return reply(422, { detail: "invalid_request" });
          c.mail = args.mailNotifications;
          return reply(200, { mailNotifications: c.mail });
        }
        if (body.operation === "send") {
          if (c.sends[args.requestId]) return reply(200, { id: c.sends[args.requestId], duplicate: true });
          if ((s.feedbackSends = (s.feedbackSends || 0) + 1) > 1) return reply(429, { detail: "message_rate_limited" });
          const id = Object.values(all).reduce((n, x) => n + x.messages.length, 0) + 1;
          c.messages.push({ id, role: "user", text: args.text || "", created: 0, images: (args.images || []).map((im, i) => ({ id: "img" + id + i, mime: "image/png", data: im.data })), client: { source: "web" }, mailState: null, mailError: null });
          c.sends[args.requestId] = id;
          return reply(200, { id, duplicate: false });
        }
        return reply(200, { schema: "zav-feedback/2" });
      }
      if (key === "GET /api/v1/workspaces/presence") return reply(200, { online_accounts: 4, window_seconds: 90, measured_at: 0, server: { running_tasks: 2, waiting_tasks: 1, task_slots: 8, cpu_percent: 37.5, memory_percent: 51.0, measured_at: 0 } });
      if (key === "POST /api/v1/auth/logout") { s.session = null; s.workspace = null; return reply(204, null); }
      // The workspace's project with its uploads and paper library.
      const project = "11111111-1111-4111-8111-111111111111";
      if (key === "POST /api/v1/workspaces/default-project") return reply(200, { id: project, name: "默认项目" });
      // The workbench lists the workspace's recordings and batches on entry.
      if (key === "GET /api/v1/assets") return reply(200, { assets: [] });
      if (key === "GET /api/v1/jobs/batches/list") return reply(200, { batches: [] });
      const uploads = (s.uploads = s.uploads || {});
      if (key === "POST /api/v1/uploads") {
        const id = "a" + (Object.keys(uploads).length + 1);
        uploads[id] = { name: body.name, project: body.project_id, expected: body.expected_bytes, received: 0, blocks: 0, ready: false };
        return reply(201, { id, state: "uploading" });
      }
      const block = path.match(/^\/api\/v1\/uploads\/([^/]+)\/blocks$/);
      if (method === "PUT" && block) {
        const u = uploads[block[1]];
        const offset = Number(new URL(url, location.href).searchParams.get("offset"));
        if (!u || csrf !== s.session.csrf_token || !(init.body instanceof Blob) || offset !== u.received || init.body.size > 262144) return reply(409, { detail: "invalid_chunk" });
        u.received += init.body.size;
        u.blocks += 1;
        return reply(200, { id: block[1], state: "uploading" });
      }
      const done = path.match(/^\/api\/v1\/uploads\/([^/]+)\/finalize$/);
      if (method === "POST" && done) {
        const u = uploads[done[1]];
        if (!u || u.received !== u.expected) return reply(409, { detail: "upload_incomplete" });
        u.ready = true;
        return reply(200, { id: done[1], state: "ready" });
      }
      const paper = path.match(/^\/api\/v1\/papers\/([^/]+)\/request$/);
      if (method === "POST" && paper) {
        const library = (s.library = s.library || { root: "我的 PDF", folders: [], documents: [] });
        const line = (value) => new Response(JSON.stringify({ ok: true, value }) + "\n", { status: 200, headers: { "Content-Type": "application/x-ndjson" } });
        if (paper[1] !== project) return reply(404, { detail: "project_not_found" });
        if (body.operation === "status") return line({ firstLaunch: "2026-12-16", warning: "", autoReceive: true, checkIntervalHours: 6, folders: [], collections: {}, notice: null, papers: [] });
        if (body.operation === "library") return line(library);
        if (body.operation === "trash") return line([]);
        if (body.operation === "importLocal") {
          const imported = [];
          const failures = [];
          for (const item of body.args.files) {
            const u = uploads[item.asset_id];
            if (!u || !u.ready || u.project !== project) { failures.push(item.relative + "：文件不是有效 PDF。"); continue; }
            const doc = { id: "local_" + (library.documents.length + 1), folder: body.args.folder, title: item.relative.replace(/\.pdf$/i, ""), relative: item.relative, size: u.expected };
            library.documents.push(doc);
            imported.push(doc.id);
          }
          return line({ ...library, imported, failures });
        }
        return reply(422, { detail: "invalid_request" });
      }
      return reply(404, { detail: "not_found" });
    })();
    save(s);
    return out;
  };
  window.__standin = load;
})();`;

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch({ width: 1200, height: 760 });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)}); if (!el) throw new Error('no ' + ${js(selector)}); el.click(); return true; })()`);
// Presses a button once it is there and enabled (the panel disables its
// buttons while a request runs).
const press = async (selector) => {
  await browser.waitFor(`(() => { const el = document.querySelector(${js(selector)}); return !!el && !el.disabled; })()`, { what: `${selector} enabled`, timeoutMs: 30000 });
  return click(selector);
};
const fill = (values) => browser.evaluate(`(() => { for (const [id, v] of Object.entries(${js(values)})) document.getElementById(id).value = v; return true; })()`);
const submit = (form) => browser.evaluate(`(() => { document.getElementById(${js(form)}).requestSubmit(); return true; })()`);
const standIn = () => browser.evaluate("window.__standin()");
// Changes the stand-in's state as another tab or the operator would.
const meddle = (fn) => browser.evaluate(`(() => { const s = window.__standin(); (${fn})(s); sessionStorage.setItem("standin", JSON.stringify(s)); return true; })()`);
const shoot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());

let opened = 0;
async function open(fragment = "", lang = "en") {
  await browser.navigate(`${base}index.html?page=${++opened}${fragment}`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => ${js(lang)}, configurable: true });\n${STAND_IN}` });
  await browser.waitFor(`location.search === "?page=${opened}" && document.querySelector('#view-account') && !document.querySelector('#view-account').hidden && document.querySelector('.account-form')`, { what: "account view" });
}

test("create an account, open the e-mailed link, sign in: the workspace opens and the strip shows usage and load", async () => {
  await open();
  assert.ok(await browser.evaluate("!!document.getElementById('account-signin')"));
  assert.equal(await browser.evaluate("document.getElementById('nav').hidden"), true, "no workbench tabs before sign-in");
  assert.match(await textOf("#account-signin"), /Create account.*Forgot password/s);
  await shoot("account_signin.png");

  await click("[data-form=register]");
  await fill({ "account-new-username": "ana", "account-email": "ana@example.org", "account-new-password": "short", "account-confirm": "short" });
  await submit("account-register");
  assert.match(await textOf("#account-note"), /12–128 characters/, "checked before anything is sent");
  assert.equal((await standIn()).calls.filter((c) => c.path.endsWith("/register")).length, 0);
  await fill({ "account-new-password": "correct horse battery", "account-confirm": "correct horse battery" });
  await submit("account-register");
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('ana@example.org')", { what: "link sent" });
  const { mails } = await standIn();
  assert.equal(mails.length, 1);

  await open(mails[0].link);
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('confirmed')", { what: "verified" });
  assert.equal(await browser.evaluate("location.hash"), "", "the used token leaves the address bar");
  await open(mails[0].link); // the same link again
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('already used')", { what: "replayed link refused" });
  assert.match(await textOf("#account-note"), /email_link_invalid/);

  await fill({ "account-username": "ana", "account-password": "wrong password!" });
  await submit("account-signin");
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('wrong')", { what: "bad password" });
  await fill({ "account-username": "ana", "account-password": "correct horse battery" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-online') && document.getElementById('view-account').hidden", { what: "workspace strip" });
  assert.equal(await textOf("#strip-user"), "ana");
  assert.equal(await textOf("#strip-usage"), "320 MB of 1.0 GB used (32%)");
  assert.equal(await textOf("#strip-online"), "4 online");
  assert.equal(await textOf("#strip-load"), "running 2/8 · waiting 1");
  assert.match(await textOf("#banner-text"), /new workspace/);
  assert.equal(await browser.evaluate("document.getElementById('nav').hidden"), false, "the workbench's tabs show");
  const calls = (await standIn()).calls.map((c) => `${c.method} ${c.path}`);
  assert.equal(calls.filter((c) => c === "POST /api/v1/workspaces/open").length, 1);
  await shoot("account_workspace.png");

  // A reload with the session still valid resumes the same workspace.
  await browser.navigate(`${base}index.html?page=${++opened}`, { beforeLoad: STAND_IN });
  await browser.waitFor("document.querySelector('#strip-online')", { what: "resumed" });
  await browser.waitFor("document.querySelector('#banner-text').textContent.includes('Back in your workspace')", { what: "resumed banner" });

  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });
  assert.equal(await browser.evaluate("document.getElementById('workspace-strip').hidden"), true);
});

// Continues with the account the test above created (the stand-in keeps it).
test("forgot password: the reset link sets a new password, the old one stops working", async () => {
  await open("", "ja");
  await click("[data-form=forgot]");
  await fill({ "account-email": "ana@example.org" });
  await submit("account-forgot");
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('ana@example.org')", { what: "reset link sent" });
  assert.match(await textOf("#account-note"), /再設定リンク/);
  const link = (await standIn()).mails.at(-1).link;
  assert.match(link, /^#reset=/);

  await open(link, "en");
  assert.ok(await browser.evaluate("!!document.getElementById('account-reset')"));
  await fill({ "account-new-password": "a new long password", "account-confirm": "a new long password" });
  await submit("account-reset");
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('every signed-in session')", { what: "reset done" });
  assert.equal(await browser.evaluate("location.hash"), "");
  await fill({ "account-username": "ana", "account-password": "correct horse battery" });
  await submit("account-signin");
  await browser.waitFor("(document.querySelector('#account-note') || {}).textContent?.includes('invalid_credentials')", { what: "old password refused" });
  await fill({ "account-username": "ana", "account-password": "a new long password" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-online') && document.getElementById('view-account').hidden", { what: "signed in again" });
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });
});

test("a reset link cut short is named at once, in the page's language", async () => {
  await open("#reset=abc", "zh-CN");
  assert.ok(await browser.evaluate("!!document.getElementById('account-reset')"));
  assert.equal(await textOf("#account-note"), "此链接不完整，请从邮件中完整复制。");
  assert.equal(await browser.evaluate("document.querySelector('#account-reset button[type=submit]').disabled"), true);
  await shoot("account_reset_broken.png");
});

test("signed in: request more space and see the operator's answer; module settings saved with their revision", async () => {
  await open("", "en");
  await meddle(`(s) => { s.users.bo = { username: "bo", email: "bo@example.org", password: "a long password here" }; }`);
  await fill({ "account-username": "bo", "account-password": "a long password here" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-panels') && document.querySelector('#strip-usage')", { what: "signed in" });
  await click("#strip-panels");
  await browser.waitFor("document.querySelector('#capacity-panel') && document.querySelector('#prefs-module')", { what: "panels" });
  assert.equal(await textOf("#capacity-usage"), "320 MB used of a 1.0 GB quota (32%)");
  assert.equal(await browser.evaluate("!!document.querySelector('#capacity-status')"), false, "no request yet");

  // Checked in the page first: no more than the present quota.
  await fill({ "capacity-amount": "1", "capacity-reason": "forty speakers" });
  await submit("capacity-form");
  assert.equal(await textOf("#capacity-note"), "The quota asked for must be above the present quota.");
  assert.equal((await standIn()).calls.filter((c) => c.method === "POST" && c.path.endsWith("/capacity-request")).length, 0);
  await fill({ "capacity-amount": "5", "capacity-reason": "forty speakers, two sessions each" });
  await browser.evaluate("document.getElementById('capacity-duration').value = '7d', true");
  await submit("capacity-form");
  await browser.waitFor("(document.querySelector('#capacity-note') || {}).textContent === 'The request is sent and waits for review.'", { what: "request sent" });
  assert.equal(await textOf("#capacity-status"), "Asked 2026-12-16 15:05 for 5.0 GB (7 days); waiting for review.");
  const sent = (await standIn()).requests;
  assert.deepEqual([sent.length, sent[0].requested_bytes, sent[0].duration], [1, 5e9, "7d"]);
  await shoot("account_capacity.png");

  // Sending again answers the pending request; the server's 429 is worded.
  await fill({ "capacity-amount": "6", "capacity-reason": "more" });
  await submit("capacity-form");
  await browser.waitFor("(document.querySelector('#capacity-note') || {}).textContent.includes('already waiting')", { what: "pending again" });
  await meddle(`(s) => { s.requests[0].state = "declined"; s.requests.push({ ...s.requests[0], id: "r2" }, { ...s.requests[0], id: "r3" }); }`);
  await submit("capacity-form");
  await browser.waitFor("(document.querySelector('#capacity-note') || {}).textContent.includes('Three requests')", { what: "429" });

  // The operator grants: the panel and the strip follow the new quota.
  await meddle(`(s) => { Object.assign(s.requests.at(-1), { state: "approved", granted_bytes: 3e9, expires_at: "2026-12-16T16:00:00Z", decision_note: "for this week" }); s.quota = 3e9; }`);
  await click("#strip-panels");
  await browser.waitFor("document.querySelector('#strip-usage').textContent === '320 MB of 3.0 GB used (11%)'", { what: "strip follows the grant" });
  assert.match(await textOf("#capacity-status"), /approved: a 3\.0 GB quota until 2026-12-17 00:00 \(UTC\+8\)\. for this week/);

  // Module settings: a first write at revision 0, then another tab writes.
  await browser.evaluate("document.querySelector('#prefs-panel').scrollIntoView(), true");
  const type = (id, text) => browser.evaluate(`(() => { const el = document.getElementById(${js(id)}); el.value = ${js(text)}; el.dispatchEvent(new Event("input")); return true; })()`);
  await type("pref-APP-theme", "dark");
  await type("pref-APP-pageScale", "1.25");
  await click("#prefs-save");
  await browser.waitFor("(document.querySelector('#prefs-note') || {}).textContent === 'Saved (revision 1).'", { what: "saved" });
  assert.deepEqual((await standIn()).prefs.APP.values, { theme: "dark", pageScale: 1.25 });
  await meddle(`(s) => { s.prefs.APP = { ...s.prefs.APP, revision: 2, values: { ...s.prefs.APP.values, palette: "ocean" } }; }`);
  await type("pref-APP-uiLocale", "ja");
  await click("#prefs-save");
  await browser.waitFor("document.querySelector('#prefs-stale')", { what: "stale notice" });
  assert.equal(await browser.evaluate("document.getElementById('pref-APP-uiLocale').value"), '"ja"', "the edit stays");
  await click("#prefs-reload");
  await browser.waitFor("(document.querySelector('#prefs-note') || {}).textContent.includes('revision 2')", { what: "reloaded" });
  assert.equal(await browser.evaluate("document.getElementById('pref-APP-palette').value"), '"ocean"', "the other tab's value shows");
  assert.equal(await browser.evaluate("document.getElementById('pref-APP-uiLocale').value"), '"ja"', "the edit survives the reload");
  await click("#prefs-save");
  await browser.waitFor("(document.querySelector('#prefs-note') || {}).textContent === 'Saved (revision 3).'", { what: "saved after reload" });

  // A refused value: the reason beside the field, the revision unchanged.
  await browser.evaluate("(() => { const el = document.getElementById('prefs-module'); el.value = 'M15'; el.dispatchEvent(new Event('change')); return true; })()");
  await type("pref-M15-playbackVolume", "1.5");
  await click("#prefs-save");
  await browser.waitFor("(document.querySelector('#pref-error-playbackVolume') || {}).textContent", { what: "422 beside the field" });
  assert.equal(await textOf("#pref-error-playbackVolume"), "Not accepted here (wrong type or key).");
  assert.equal(await textOf("#prefs-revision"), "revision 0");
  await shoot("account_prefs.png");
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });

  // Another browser: the language kept with the account comes back at sign-in,
  // and a language chosen there is kept in turn.
  await open("", "en");
  await fill({ "account-username": "bo", "account-password": "a long password here" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-online') && document.documentElement.lang === 'ja'", { what: "kept language" });
  assert.equal(await textOf("#strip-online"), "オンライン 4 人");
  await browser.evaluate("(() => { const el = document.getElementById('lang'); el.value = 'zh-CN'; el.dispatchEvent(new Event('change')); return true; })()");
  await browser.waitFor("window.__standin().prefs.APP.values.uiLocale === 'zh-CN'", { what: "language kept" });
  assert.equal((await standIn()).prefs.APP.revision, 4);
  // The page zoom kept with the account (1.25, written in the panel above)
  // is the document's at sign-in, at its nearest step; one step up from the
  // settings dialog is kept in turn.
  assert.equal(await browser.evaluate("document.documentElement.style.zoom"), "1.2");
  await click("#settings-open");
  await browser.waitFor("document.querySelector('[role=dialog] output').textContent === '120 %'", { what: "the dialog at 120 %" });
  await click("#settings-dialog .zoom-in");
  await browser.waitFor("window.__standin().prefs.APP.values.pageScale === 1.3", { what: "zoom kept" });
  assert.equal(await browser.evaluate("document.documentElement.style.zoom"), "1.3");
  assert.equal((await standIn()).prefs.APP.revision, 5);
  await click("#settings-dialog .dialog-close");
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });
});

test("signed in: PDFs picked in My library are uploaded to the project in blocks and imported", async () => {
  await open("", "en");
  await meddle(`(s) => { s.users.cy = { username: "cy", email: "cy@example.org", password: "a long password here" }; }`);
  await fill({ "account-username": "cy", "account-password": "a long password here" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-online') && document.querySelector('#module option[value=M18]')", { what: "signed in with the paper library" });
  // The page keeps the language the browser chose last; this test reads English.
  await browser.evaluate("(() => { const el = document.getElementById('lang'); el.value = 'en'; el.dispatchEvent(new Event('change')); return true; })()");
  await browser.evaluate("(() => { const s = document.querySelector('#module'); s.value = 'M18'; s.dispatchEvent(new Event('change')); return true; })()");
  await browser.waitFor("document.querySelector('#papers-import-picker') && document.querySelector('#papers-root')", { what: "my library" });
  assert.equal(await textOf("#papers-root"), "Folder: 我的 PDF");

  // Two PDFs (one over a block long) and a text file, picked as a user would.
  const picked = mkdtempSync(join(tmpdir(), "zav-papers-pick-"));
  const long = Buffer.concat([Buffer.from("%PDF-1.4\n"), Buffer.alloc(300000, 0x20)]);
  writeFileSync(join(picked, "Vowel space.pdf"), long);
  const short = "%PDF-1.4\n% tones\n";
  writeFileSync(join(picked, "tones.PDF"), short);
  writeFileSync(join(picked, "notes.txt"), "not a paper");
  const { root } = await browser.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await browser.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#papers-import-picker" });
  await browser.send("DOM.setFileInputFiles", { nodeId, files: ["Vowel space.pdf", "tones.PDF", "notes.txt"].map((name) => join(picked, name)) });
  await browser.waitFor("document.querySelectorAll('#papers-tree [data-doc]').length === 2", { what: "imported documents in the tree", timeoutMs: 30000 });
  assert.equal(await textOf("#papers-message"), "2 PDFs imported.");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#papers-tree .papers-doc-title')].map((e) => e.textContent)"), ["Vowel space", "tones"]);

  const { uploads, calls } = await standIn();
  assert.deepEqual(Object.values(uploads).map((u) => [u.name, u.expected, u.received, u.blocks, u.ready]),
    [["Vowel space.pdf", long.length, long.length, 2, true], ["tones.PDF", short.length, short.length, 1, true]]);
  // The import is asked for once every upload is whole.
  const order = calls.map((c) => `${c.method} ${c.path}`);
  const imported = order.lastIndexOf("POST /api/v1/papers/11111111-1111-4111-8111-111111111111/request");
  assert.ok(imported > order.lastIndexOf("POST /api/v1/uploads/a2/finalize"), order.join("\n"));
  await browser.evaluate("document.querySelector('#papers-tree').scrollIntoView(), true");
  await shoot("papers_web_import.png");
  rmSync(picked, { recursive: true, force: true });
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });
});

test("signed in: the Feedback panel talks under the account's verified address, and an unverified account is told why not", async () => {
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  await open("", "en");
  // (The settings kept by the test above would switch the page to Chinese.)
  await meddle(`(s) => {
    s.prefs = {};
    s.users.cy = { username: "cy", email: "cy@example.org", password: "a long password here" };
    s.users.di = { username: "di", email: "di@example.org", password: "a long password here", verified: true };
  }`);
  // Without a verified address: the server's refusal, in the page's words.
  await fill({ "account-username": "cy", "account-password": "a long password here" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-panels') && document.querySelector('#strip-usage')", { what: "signed in" });
  await click("#strip-panels");
  await browser.waitFor("document.querySelector('#feedback-panel #feedback-error')", { what: "feedback refusal" });
  assert.equal(await textOf("#feedback-error"), "Your account has no verified e-mail address yet. Verify your account's address first, then use feedback.");
  assert.equal(await browser.evaluate("!!document.querySelector('#feedback-email, #feedback-connect, #feedback-draft')"), false, "nothing to type an address into");
  await browser.evaluate("document.querySelector('#feedback-panel').scrollIntoView(), true");
  await shoot("account_feedback_unverified.png");
  // Once the address is verified, asking again opens the conversation.
  await meddle(`(s) => { s.users.cy.verified = true; }`);
  await press("#feedback-retry");
  await browser.waitFor("document.querySelector('#feedback-draft')", { what: "conversation" });
  assert.equal(await textOf("#feedback-who"), "Signed in as cy@example.org");
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });

  // A verified account: a message with a picture, the staff's answer counted
  // unread on the strip's button, then read when shown.
  await fill({ "account-username": "di", "account-password": "a long password here" });
  await submit("account-signin");
  await browser.waitFor("document.querySelector('#strip-panels') && document.querySelector('#strip-usage')", { what: "signed in again" });
  await click("#strip-panels");
  await browser.waitFor("document.querySelector('#feedback-draft') && document.querySelector('#feedback-empty')", { what: "an empty conversation" });
  assert.equal(await textOf("#feedback-who"), "Signed in as di@example.org", "the other account's conversation is gone");
  assert.equal(await browser.evaluate("!!document.querySelector('#feedback-disconnect')"), false, "no device to disconnect on the web");
  await dropFeedbackPicture(browser, png, "dot.png", "The formant view is empty");
  await browser.waitFor("document.querySelectorAll('.feedback-chip').length === 1", { what: "picture chosen" });
  await press("#feedback-send");
  await browser.waitFor("document.querySelectorAll('#feedback-messages .feedback-message.mine').length === 1", { what: "message shown" });
  assert.equal(await textOf("#feedback-messages .feedback-text"), "The formant view is empty");
  assert.equal(await browser.evaluate("document.querySelector('#feedback-messages img.feedback-image').naturalWidth"), 1, "the picture went and came back");
  const sent = (await standIn()).feedback["di@example.org"].messages[0];
  assert.deepEqual([sent.images.length, sent.images[0].data], [1, png]);
  assert.equal(await browser.evaluate("document.getElementById('feedback-draft').value"), "", "the draft is cleared");

  // Staff answer; the next count shows on the strip's button.
  await meddle(`(s) => { s.feedback["di@example.org"].messages.push({ id: 2, role: "admin", text: "Fixed in the next build", created: 0, images: [], client: null, mailState: "sent", mailError: null }); }`);
  await browser.evaluate("(async () => { const m = await import('./views/feedback.js'); return m.checkFeedbackUnread(); })()");
  await browser.waitFor("(document.querySelector('#strip-panels #feedback-nav-badge') || {}).textContent === '1'", { what: "unread badge" });
  await browser.evaluate("document.querySelector('#feedback-panel').scrollIntoView(), true");
  await shoot("account_feedback_unread.png");
  await press("#feedback-refresh");
  await browser.waitFor("document.querySelectorAll('#feedback-messages .feedback-message.theirs').length === 1 && !document.querySelector('#feedback-nav-badge')", { what: "answer read" });
  assert.equal((await standIn()).feedback["di@example.org"].messages[1].seen, true);

  // Mail reminders off; a second message within the minute is refused, in Japanese.
  await press("#feedback-mail");
  await browser.waitFor("window.__standin().feedback['di@example.org'].mail === false", { what: "reminders off" });
  await browser.evaluate("(() => { const el = document.getElementById('lang'); el.value = 'ja'; el.dispatchEvent(new Event('change')); return true; })()");
  await click("#strip-panels");
  await browser.waitFor("document.querySelector('#feedback-draft')", { what: "panel in Japanese" });
  await browser.evaluate(`(() => { const area = document.getElementById("feedback-draft"); area.value = "もう一つ"; area.dispatchEvent(new Event("input")); return true; })()`);
  await press("#feedback-send");
  await browser.waitFor("(document.querySelector('#feedback-error') || {}).textContent", { what: "429 worded" });
  assert.equal(await textOf("#feedback-error"), "メッセージの送信が多すぎます。後で再試行してください。");
  assert.equal(await browser.evaluate("document.getElementById('feedback-draft').value"), "もう一つ", "the draft stays for a retry");
  await browser.evaluate("document.querySelector('#feedback-panel').scrollIntoView(), true");
  await shoot("account_feedback.png");
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });
});

test("another account signing in finds the forms as the page started, never the last account's values or edits", async () => {
  await open("", "en");
  const password = "a long password here";
  await meddle(`(s) => { s.prefs = {}; for (const name of ["ann", "cy"]) s.users[name] = { username: name, email: name + "@example.org", password: ${js(password)} }; }`);
  const signIn = async (name) => {
    await fill({ "account-username": name, "account-password": password });
    await submit("account-signin");
    await browser.waitFor(`(document.querySelector('#strip-user') || {}).textContent && document.querySelector('#strip-user').textContent.includes(${js(name)})`, { what: `${name} signed in` });
  };
  const MIN_F0 = "document.querySelector('#view-settings input[name=min_f0]')";
  const minF0 = async () => {
    await click("nav button[data-view=settings]");
    await browser.waitFor(MIN_F0, { what: "the analysis form" });
    return browser.evaluate(`${MIN_F0}.value`);
  };
  const type = (text) => browser.evaluate(`(() => { const i = ${MIN_F0}; i.value = ${js(text)}; i.dispatchEvent(new Event('input')); return true; })()`);
  // Signed out for the page: its strip gone and the sign-in form shown.
  const SIGNED_OUT = "document.getElementById('workspace-strip').hidden && !!document.getElementById('account-signin')";
  const m01Writes = async () => (await standIn()).calls.filter((c) => c.method === "PATCH" && c.path.endsWith("/preferences/M01")).length;

  // Signed out: the next account sees the form as the page started.
  await signIn("ann");
  const fresh = await minF0();
  await type("93");
  await click("#strip-signout");
  await browser.waitFor(SIGNED_OUT, { what: "signed out" });
  await signIn("cy");
  assert.equal(await minF0(), fresh, "cy sees none of ann's analysis form");

  // A session ending under the page keeps what was typed for its own
  // account only: another account signing in gets neither the value nor
  // its write.
  await type("97");
  await meddle("(s) => { s.session = null; }");
  await type("98");
  await browser.waitFor(SIGNED_OUT, { what: "session ended" });
  const writes = await m01Writes();
  await signIn("ann");
  assert.equal(await minF0(), fresh, "ann sees none of cy's typing");
  assert.equal(await m01Writes(), writes, "cy's waiting edit is not written for ann");
  await click("#strip-signout");
  await browser.waitFor(SIGNED_OUT, { what: "signed out" });
});

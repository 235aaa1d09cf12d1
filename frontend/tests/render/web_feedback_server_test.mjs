// The built page against the real multi-user server in headless Chromium:
// the account server on a throw-away PostgreSQL serving frontend/dist, and
// the real feedback program on loopback behind it. An account without a
// verified address is told so in the Feedback panel; an account with one
// writes with a picture through the server's feedback route, the staff
// answer on the feedback program, and the answer shows as unread and then
// read.
//
//   ZAV_BINARY=build/zav node --test tests/render/web_feedback_server_test.mjs   (after the page is built)

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { dist, dropFeedbackPicture, endManaged, freePort, SIGNING_KEY, startPostgres, stopPostgres, submitSignIn, writePrivate } from "./account_server.mjs";
import { Browser } from "./cdp.mjs";

const zav = process.env.ZAV_BINARY;
const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-frontend-")));
mkdirSync(artifacts, { recursive: true });

const ADMIN = "A".repeat(48);
const BRIDGE_KEY = "b".repeat(48);
const PASSWORD = "dana's long password";
// Where the server serves the page (its default entry path).
const ENTRY = "/server/";
// A 2×2 PNG.
const PICTURE = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGM4IScHRAwQCgAfJgQRoo8irwAAAABJRU5ErkJggg==";

const work = mkdtempSync(join(tmpdir(), "zav-web-feedback-"));
const running = [];
let pg = null;
let browser = null;
let server = 0;
let feedback = 0;

// A managed program of ours: it ends when its standard input closes.
function startProgram(args) {
  const child = spawn(zav, args, { stdio: ["pipe", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => { errors += chunk; });
  const lines = createInterface({ input: child.stdout });
  const firstLine = new Promise((done, fail) => {
    lines.once("line", done);
    child.once("exit", (code) => fail(new Error(`${args[0]} ended (${code}): ${errors}`)));
  });
  firstLine.catch(() => {}); // a program that prints nothing is awaited otherwise
  const program = { child, firstLine, errors: () => errors };
  running.push(program);
  return program;
}

function run(command, args, input = "") {
  const result = spawnSync(command, args, { input, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command} ${args.join(" ")} failed: ${result.stderr}`);
  return result.stdout;
}

async function waitUntil(check, what, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The staff's side, straight on the feedback program.
async function staff(method, path, body) {
  const reply = await fetch(`http://127.0.0.1:${feedback}/api/v1/feedback${path}`, {
    method, headers: { Authorization: `Feedback ${ADMIN}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(reply.ok, `${method} ${path}: ${reply.status}`);
  return reply.json();
}

before(async () => {
  assert.ok(zav, "ZAV_BINARY names the program");
  pg = startPostgres();

  mkdirSync(join(work, "feedback"));
  writePrivate(join(work, "feedback.json"), { database: join(work, "feedback", "feedback.sqlite3"), secret: "s".repeat(48),
    admin_token: ADMIN, port: 0, internal_port: 0, web_feedback_key: BRIDGE_KEY });
  const program = startProgram(["--zav-feedback", "--config", join(work, "feedback.json"), "--managed"]);
  const ready = JSON.parse(await program.firstLine);
  feedback = Number(new URL(ready.url).port);
  const internal = Number(new URL(ready.internal).port);

  writePrivate(join(work, "server.json"), { dsn: pg.dsn, signing_key: SIGNING_KEY,
    web_feedback_key: BRIDGE_KEY, feedback_internal_port: internal });
  for (const name of ["dana", "erin"]) {
    run(zav, ["--account-server", "--setup-database", "--config", join(work, "server.json"), "--create-user", name], `${PASSWORD}\n`);
  }
  run("psql", [pg.dsn, "-v", "ON_ERROR_STOP=1", "-c",
    "INSERT INTO zav_web.emails (user_id, email) SELECT id, 'dana@example.org' FROM zav_accounts.users WHERE username = 'dana'"]);

  server = await freePort();
  startProgram(["--account-server", "--frontend", dist, "--port", String(server), "--config", join(work, "server.json"), "--managed"]);
  await waitUntil(async () => (await fetch(`http://127.0.0.1:${server}/api/v1/health`)).ok, "the server");
  browser = await Browser.launch({ width: 1200, height: 900 });
});

after(async () => {
  if (browser) await browser.close();
  for (const program of running) await endManaged(program.child, 20000);
  stopPostgres(pg);
  rmSync(work, { recursive: true, force: true });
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
const shoot = async (name) => {
  await browser.evaluate("(document.querySelector('#feedback-panel') || document.body).scrollIntoView(), true");
  writeFileSync(join(artifacts, name), await browser.screenshot());
};

async function signIn(name) {
  await browser.navigate(`http://127.0.0.1:${server}${ENTRY}?as=${name}`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await browser.waitFor("document.getElementById('account-signin')", { what: "sign-in form" }).catch(async (e) => {
    console.log("the page shows:", await browser.evaluate("location.href + ' | ' + document.body.innerText.slice(0, 500)"));
    throw e;
  });
  await submitSignIn(browser, name, PASSWORD);
  await browser.waitFor("document.querySelector('#strip-panels')", { what: `${name} signed in`, timeoutMs: 30000 });
  await click("#strip-panels");
}

test("the Feedback panel on the real server: refused without a verified address, a message with a picture and the staff's answer with one", async () => {
  await signIn("erin");
  await browser.waitFor("document.querySelector('#feedback-panel #feedback-error')", { what: "refusal", timeoutMs: 30000 }).catch(async (e) => {
    console.log("the page shows:", await browser.evaluate("(document.querySelector('#feedback-panel') || {}).innerText + ' | ' + (document.querySelector('#account-note') || {}).textContent"));
    throw e;
  });
  assert.equal(await textOf("#feedback-error"), "Your account has no verified e-mail address yet. Verify your account's address first, then use feedback.");
  await shoot("web_feedback_unverified.png");
  await click("#strip-signout");
  await browser.waitFor("document.getElementById('account-signin')", { what: "signed out" });

  await signIn("dana");
  await browser.waitFor("document.querySelector('#feedback-draft') && document.querySelector('#feedback-empty')", { what: "conversation", timeoutMs: 30000 });
  assert.equal(await textOf("#feedback-who"), "Signed in as dana@example.org");
  await dropFeedbackPicture(browser, PICTURE, "two.png", "The formant view is empty");
  await press("#feedback-send");
  await browser.waitFor("document.querySelectorAll('#feedback-messages .feedback-message.mine').length === 1", { what: "message shown", timeoutMs: 30000 }).catch(async (e) => {
    console.log("the page shows:", await browser.evaluate("(document.querySelector('#feedback-panel') || {}).innerText"));
    throw e;
  });
  assert.equal(await browser.evaluate("document.querySelector('#feedback-messages img.feedback-image').naturalWidth"), 2, "the picture came back re-encoded");

  // The staff see it with its picture and the web as its source, and answer.
  const { conversations } = await staff("GET", "/admin/conversations");
  assert.deepEqual(conversations.map((c) => [c.email, c.email_verified]), [["dana@example.org", 1]]);
  const owner = conversations[0].id;
  const page = await staff("GET", `/admin/conversations/${owner}`);
  assert.equal(page.email, "dana@example.org");
  assert.deepEqual([page.messages[0].text, page.messages[0].images.length, page.messages[0].client], ["The formant view is empty", 1, { source: "web" }]);
  await staff("POST", `/admin/conversations/${owner}/messages`, { text: "Fixed in the next build", requestId: "staff-reply-0001" });

  await browser.evaluate("(async () => { const m = await import('./views/feedback.js'); return m.checkFeedbackUnread(); })()");
  await browser.waitFor("(document.querySelector('#strip-panels #feedback-nav-badge') || {}).textContent === '1'", { what: "unread badge" });
  await press("#feedback-refresh");
  await browser.waitFor("document.querySelectorAll('#feedback-messages .feedback-message.theirs').length === 1 && !document.querySelector('#feedback-nav-badge')", { what: "answer shown" });
  assert.equal(await textOf("#feedback-messages .theirs .feedback-text"), "Fixed in the next build");
  const unread = await browser.evaluate("(async () => { const m = await import('./views/state.js'); return m.state.feedback.request('unread'); })()");
  assert.deepEqual(unread, { unread: 0 }, "shown means read");
  await shoot("web_feedback.png");
});

// Render test of the recording view on the multi-user server, in headless
// Chromium with its fake microphone: the page signed in to a workspace
// makes a server project, records through the browser's capture with the
// live spectrogram from the server's live preview, uploads the take and
// commits the project snapshot, shows the take's server display, deletes a
// selection through a server job and commits again. The server's routes
// are answered by the stand-in of the page-logic tests
// (tests/unit/recording_stand_in.mjs) behind the page's own origin.
//
//   node --test tests/render/recording_web_render_test.mjs   (after the page is built)

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { decodeWav } from "../../src/lib/recording_web.js";
import { StandInServer } from "../unit/recording_stand_in.mjs";
import { Browser, serveFolder } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.ZAV_FRONTEND_DIST || join(here, "../../dist"));
const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-frontend-")));
mkdirSync(artifacts, { recursive: true });

const stand = new StandInServer();
stand.csrf = "session-token";
const WORKSPACE = { id: "00000000-0000-4000-8000-000000000001", generation: 1, grace_seconds: 1800 };

// The account routes of a signed-in session, then the recording routes.
async function api(req, res) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const raw = Buffer.concat(chunks);
  const path = new URL(req.url, "http://x").pathname;
  const send = (status, body) => {
    res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
    res.end(body === null ? "" : JSON.stringify(body));
  };
  const key = `${req.method} ${path}`;
  if (key === "GET /api/v1/auth/options") return send(200, { registration: false, password_recovery: false, ephemeral_workspaces: true });
  if (key === "GET /api/v1/auth/me") return send(200, { user: { id: "u-ana", username: "ana" }, csrf_token: stand.csrf, expires_at: "2026-12-17T00:00:00Z" });
  if (key === "POST /api/v1/workspaces/open") { res.setHeader("X-ZAV-Web-Use", "0"); return send(200, WORKSPACE); }
  if (key === "POST /api/v1/workspaces/heartbeat") return send(200, WORKSPACE);
  if (key === "GET /api/v1/storage/usage") return send(200, { quota_bytes: 1e9, used_bytes: 1e7, reserved_bytes: 0, available_bytes: 9.9e8, over_quota: false });
  if (key === "GET /api/v1/workspaces/presence") return send(200, { online_accounts: 1 });
  if (key === "GET /api/v1/workspaces/capacity-request") return send(200, null);
  if (key === "GET /api/v1/preferences") return send(200, { modules: [], allowed_fields: {} });
  const type = req.headers["content-type"] || "";
  const headers = { "Content-Type": type, "X-CSRF-Token": req.headers["x-csrf-token"] };
  const body = raw.length === 0 ? undefined : type === "application/json" ? raw.toString() : new Uint8Array(raw);
  const reply = await stand.fetch(`http://x${req.url}`, { method: req.method, headers, body });
  res.writeHead(reply.status, { "content-type": "application/json", "cache-control": "no-store" });
  res.end(Buffer.from(await reply.arrayBuffer()));
}

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist, { api: (req, res) => { api(req, res).catch((e) => { res.writeHead(500).end(String(e)); }); } }));
  browser = await Browser.launch({ width: 1200, height: 1000, args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    "--autoplay-policy=no-user-gesture-required"] });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
// The buttons under `scope` without the styles the modules share.
const unstyledButtons = (scope) => browser.evaluate(
  `[...document.querySelectorAll(${js(`${scope} button:not(.primary):not(.secondary)`)})].map((b) => b.id || b.textContent)`);
const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)}); if (!el) throw new Error('no ' + ${js(selector)}); if (el.disabled) throw new Error('disabled ' + ${js(selector)}); el.click(); return true; })()`);
const setValue = (id, value) => browser.evaluate(`(() => { const el = document.getElementById(${js(id)}); el.value = ${js(value)}; el.dispatchEvent(new Event(el.tagName === 'INPUT' && el.type === 'text' ? 'input' : 'change')); return true; })()`);
const shoot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
const banner = () => browser.evaluate("document.getElementById('banner').hidden ? '' : document.getElementById('banner-text').textContent");
// Waits for `expression`; a timeout leaves a screenshot and names the page's banner.
async function waitFor(expression, { what, timeoutMs = 15000 }) {
  try {
    await browser.waitFor(expression, { what, timeoutMs });
  } catch (error) {
    await shoot("recording_web_failure.png");
    throw new Error(`${error.message}; banner: ${await banner()}`);
  }
}

test("record in the browser, upload the take, commit the snapshot, show the server's display and delete a selection by a job", async () => {
  await browser.navigate(`${base}index.html`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await waitFor("document.querySelector('#module option[value=M16]')", { what: "the recording module offered", timeoutMs: 30000 });
  await setValue("module", "M16");
  await waitFor("document.getElementById('rec-web-name')", { what: "server project row" });
  await setValue("rec-web-name", "Session A");
  await click("#rec-new");
  await waitFor("document.getElementById('rec-project').dataset.revision === '0'", { what: "project opened" });
  assert.equal(stand.projects[0].name, "Session A");
  assert.match(await browser.evaluate("document.getElementById('rec-project').textContent"), /Session A/);

  await setValue("rec-channels", "1");
  await setValue("rec-rate", "48000");
  await click("#rec-record");
  await waitFor("document.getElementById('rec-captured') && Number(document.getElementById('rec-captured').textContent.match(/[0-9.]+/)) >= 2", { what: "two seconds captured", timeoutMs: 30000 });
  await waitFor("document.getElementById('rec-live-spectrum')", { what: "live spectrogram" });
  assert.ok(stand.live > 0, "the live spectrogram came from the server's live preview");
  await shoot("recording_web_live.png");
  await click("#rec-stop");
  await waitFor("document.querySelector('tr.rec-take') && document.getElementById('rec-project').dataset.revision === '1'", { what: "take committed", timeoutMs: 30000 });
  assert.equal(await banner(), "");

  const project = stand.projects[0].id;
  let doc = stand.snapshotDoc(project);
  const take = doc.project.takes[0];
  assert.deepEqual([take.config.sample_rate, take.config.channels, take.config.hostapi], [48000, 1, "browser"]);
  const audio = decodeWav(stand.assets.get(doc.assets[take.versions[0].id].id).bytes);
  assert.equal(audio.rate, 48000);
  assert.ok(audio.frames >= 96000, `${audio.frames} frames`);
  assert.equal(audio.frames, take.versions[0].frames);
  assert.ok(audio.data[0].some((v) => Math.abs(v) > 0.01), "the fake microphone's tone was recorded");
  await waitFor("document.getElementById('rec-spectrum')", { what: "take display" });
  assert.equal(stand.previews.at(-1).end, String(audio.frames));
  // The view's buttons wear the styles every module's buttons share, and the
  // page's title is the module's name in the module list.
  assert.deepEqual(await unstyledButtons("#view-recording"), []);
  assert.deepEqual(await browser.evaluate(`[document.getElementById('title').textContent,
    document.querySelector('#module option[value=M16]').textContent]`), ["Recording projects", "Recording projects"]);

  await setValue("rec-sel-start", "0.5");
  await setValue("rec-sel-end", "1");
  await click("#rec-delete");
  await waitFor("document.getElementById('rec-project').dataset.revision === '2'", { what: "edit committed", timeoutMs: 30000 });
  assert.equal(await banner(), "");
  doc = stand.snapshotDoc(project);
  const edited = doc.project.takes[0].versions[1];
  assert.deepEqual([edited.kind, edited.frames, edited.metadata.range], ["edited", audio.frames - 24000, [24000, 48000]]);
  assert.equal(await browser.evaluate("document.querySelector('.rec-version.current').dataset.index"), "1");
  await browser.evaluate("new Promise((r) => setTimeout(r, 300))");
  await shoot("recording_web_take.png");
});

test("closing the module's tab while recording asks first: cancel keeps recording, stop-save-close keeps the take", async () => {
  const project = stand.projects[0].id;
  const takes = () => stand.snapshotDoc(project).project.takes.length;
  const before = takes();
  const closeButton = "#module-nav .nav-close[aria-label='Close Recording projects']";
  const guardShown = "document.getElementById('rec-close-guard') !== null";
  await click("#rec-record");
  await waitFor("document.getElementById('rec-captured') && Number(document.getElementById('rec-captured').textContent.match(/[0-9.]+/)) >= 1", { what: "a second captured", timeoutMs: 30000 });
  // The recording goes on behind the home page; the tab is closed from there.
  await click("#tab-home");
  await waitFor("document.querySelector('#tab-home[aria-selected=true]') && document.getElementById('view-recording').hidden", { what: "the home page open" });
  await click(closeButton);
  await waitFor(guardShown, { what: "the close question" });
  assert.equal(await browser.evaluate("document.querySelector('#rec-close-guard').getAttribute('aria-labelledby')"), "tab-M16");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#rec-close-guard button')].map((b) => b.textContent)"),
    ["Stop, save to the project and close", "Keep recording"]);
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#rec-close-guard button')].map((b) => b.className)"),
    ["primary", "secondary"]);
  await shoot("recording_web_close_question.png");
  await click("#rec-close-cancel");
  await waitFor("document.getElementById('rec-close-guard') === null", { what: "the question gone" });
  assert.ok(await browser.evaluate("document.getElementById('tab-M16') !== null"), "cancelling keeps the tab");
  assert.equal(takes(), before, "cancelling keeps recording: no take yet");

  await click(closeButton);
  await waitFor(guardShown, { what: "the close question again" });
  await click("#rec-close-save");
  await waitFor("document.getElementById('tab-M16') === null && document.getElementById('rec-close-guard') === null", { what: "the tab closed", timeoutMs: 30000 });
  assert.equal(takes(), before + 1, "the take was stopped and kept in the project");
  assert.equal(await banner(), "");
  assert.ok(await browser.evaluate("document.querySelector('#module option[value=M16]') !== null"), "the module can be opened again");

  // Opened again: its tab is back with both takes; closed while idle it goes at once.
  await setValue("module", "M16");
  await setValue("module", "M16");
  await waitFor(`document.getElementById('tab-M16') !== null && document.querySelectorAll('tr.rec-take').length === ${before + 1}`, { what: "the module open again" });
  await click(closeButton);
  await waitFor("document.getElementById('tab-M16') === null", { what: "closed without a question" });
  assert.ok(await browser.evaluate(guardShown.replace("!==", "===")), "nothing to ask when nothing records");
  await setValue("module", "M16");
  await waitFor("document.getElementById('tab-M16') !== null", { what: "opened once more" });
});

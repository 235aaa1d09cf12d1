// The acoustic workbench on the web, end to end: the built page in headless
// Chromium reaches the real account server (PostgreSQL, file store, web
// workspaces, acoustic batches and the server's own worker) through nginx
// over HTTPS at the server's public origin. A signed-in user finds the
// analysis form the account keeps, uploads a WAV into the workspace, runs
// the analysis and opens its result, and its table in the parameter
// display; a change made in another tab is
// announced; a save refused because the session ended is kept and written
// after signing in again.
//
//   ZAV_BUILD_DIR=<build folder> node --test tests/render/web_workbench_server_test.mjs

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { AccountServer, HOST, submitSignIn } from "./account_server.mjs";
import { Browser } from "./cdp.mjs";

const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-web-workbench-")));
mkdirSync(artifacts, { recursive: true });

// A 1.5 s vowel-like 16-bit mono WAV at 16 kHz: a 120 Hz pulse train's
// harmonics shaped by three formants.
function vowel(seconds = 1.5, rate = 16000) {
  const frames = Math.round(seconds * rate);
  const bytes = Buffer.alloc(44 + frames * 2);
  bytes.write("RIFF", 0); bytes.writeUInt32LE(36 + frames * 2, 4); bytes.write("WAVE", 8);
  bytes.write("fmt ", 12); bytes.writeUInt32LE(16, 16); bytes.writeUInt16LE(1, 20); bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24); bytes.writeUInt32LE(rate * 2, 28); bytes.writeUInt16LE(2, 32); bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36); bytes.writeUInt32LE(frames * 2, 40);
  const formants = [[700, 80], [1200, 90], [2600, 120]];
  const gain = (f) => formants.reduce((g, [c, bw]) => g + 1 / (1 + ((f - c) / bw) ** 2), 0.02);
  const f0 = 120;
  const harmonics = [];
  for (let k = 1; k * f0 < 4000; k++) harmonics.push([k * f0, gain(k * f0) / k]);
  const peak = harmonics.reduce((s, [, a]) => s + a, 0);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    let v = 0;
    for (const [f, a] of harmonics) v += a * Math.sin(2 * Math.PI * f * t);
    bytes.writeInt16LE(Math.round((v / peak) * 20000), 44 + i * 2);
  }
  return bytes;
}

// nginx in front, over HTTPS: the browser reaches the public origin
// https://zav.example.test:<proxy port>, resolved to loopback.
const server = new AccountServer({ prefix: "zav-web-workbench-", tls: true, runtimeDir: true,
  config: { enable_file_jobs: true, enable_acoustic_batches: true, enable_worker: true } });
let browser, base, folder;
before(async () => {
  await server.start();
  ({ base, folder } = server);
  browser = await Browser.launch({ width: 1280, height: 900,
    args: [`--host-resolver-rules=MAP ${HOST} 127.0.0.1`, "--ignore-certificate-errors"] });
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const shoot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
// A call of the page's own session, as another tab of the same browser
// makes it.
const sameSession = (method, path, body) => browser.evaluate(`(async () => {
  const me = await (await fetch('/api/v1/auth/me')).json();
  const reply = await fetch(${js(path)}, { method: ${js(method)}, credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf_token }, body: ${body === undefined ? "undefined" : js(JSON.stringify(body))} });
  return { status: reply.status, body: await reply.text() };
})()`);
const storedM01 = async () => {
  const reply = JSON.parse(await browser.evaluate("fetch('/api/v1/preferences').then((r) => r.text())"));
  return reply.modules.find((m) => m.module === "M01") || null;
};
const setField = (name, value) => browser.evaluate(`(() => { const el = document.querySelector('#view-settings input[name=${name}]');
  el.value = ${js(value)}; el.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
const signIn = () => submitSignIn(browser, "ana");
const showView = (view) => browser.evaluate(`(() => { document.querySelector('#nav [data-view=${view}]').click(); return true; })()`);

async function step(what, work) {
  try {
    return await work();
  } catch (error) {
    await shoot(`web_workbench_failure_${what}.png`);
    const banner = await textOf("#banner-text");
    throw new Error(`${what}: ${error.message}\nbanner: ${banner}\n${server.log.slice(-3000)}`);
  }
}

test("signed in on the web page: kept settings, a WAV uploaded and analysed by the server's worker, the result opened", async () => {
  await browser.navigate(`${base}/server/`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await browser.waitFor("document.getElementById('account-username')", { what: "sign-in form", timeoutMs: 30000 });
  await signIn();
  await step("workspace", () => browser.waitFor("document.querySelector('#strip-online') && document.querySelector('#web-upload-picker')",
    { what: "the workspace's recordings view", timeoutMs: 30000 }));
  assert.equal(await textOf("#choose-folder"), "Upload recordings…");
  assert.match(await textOf("#view-files"), /No recordings in the workspace yet/);

  // The analysis form is kept with the account as it is typed.
  await showView("settings");
  await setField("min_f0", "90");
  await step("kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) =>
    (v.modules.find((m) => m.module === 'M01') || { values: {} }).values.settings?.min_f0 === '90')`, { what: "M01 kept", timeoutMs: 10000 }));
  const kept = await storedM01();
  assert.equal(kept.revision, 1);
  assert.ok(Array.isArray(kept.values.parameters) && kept.values.parameters.includes("pF0"), JSON.stringify(kept.values));

  // Another tab writes M01 meanwhile; this page's next change meets the
  // newer revision, says so and is laid over it.
  const other = await sameSession("PATCH", "/api/v1/preferences/M01", { expected_revision: 1, changes: { settings: { max_f0: 450 } } });
  assert.equal(other.status, 200, other.body);
  await setField("min_f0", "80");
  await step("conflict", () => browser.waitFor("document.getElementById('banner-text').textContent.includes('changed in another tab')",
    { what: "the conflict notice", timeoutMs: 10000 }));
  assert.equal(await textOf("#banner-text"), "The M01 settings were changed in another tab or browser: their values are loaded and this change is saved over them.");
  const merged = await storedM01();
  assert.equal(merged.revision, 3);
  assert.equal(merged.values.settings.min_f0, "80");
  assert.equal(merged.values.settings.max_f0, 450, "the other tab's value survives: the form had kept its own max_f0 as typed");

  // A WAV picked in the page goes into the workspace and is listed there.
  const picked = join(folder, "picked");
  mkdirSync(picked);
  writeFileSync(join(picked, "vowel a.wav"), vowel());
  await showView("files");
  const { root } = await browser.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await browser.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#web-upload-picker" });
  await browser.send("DOM.setFileInputFiles", { nodeId, files: [join(picked, "vowel a.wav")] });
  await step("upload", () => browser.waitFor("[...document.querySelectorAll('#filerows .filerow')].some((r) => r.textContent.includes('vowel a.wav') && r.textContent.includes('16000 Hz'))",
    { what: "the uploaded recording with its header", timeoutMs: 30000 }));
  assert.match(await textOf("#filerows"), /0:01\.5|1\.5/);

  await browser.evaluate("(() => { document.querySelector('#filerows input[type=checkbox]').click(); return true; })()");
  await showView("settings");
  await browser.evaluate("(() => { document.getElementById('submit').click(); return true; })()");
  await step("analysis", () => browser.waitFor("document.querySelector('#view-jobs [data-state=succeeded] [data-action=view]') || document.querySelector('#view-jobs [data-state=failed]')",
    { what: "the finished analysis", timeoutMs: 180000 }));
  assert.equal(await browser.evaluate("!!document.querySelector('#view-jobs [data-state=failed]')"), false, await textOf("#view-jobs"));
  await shoot("web_workbench_jobs.png");

  await browser.evaluate("(() => { document.querySelector('#view-jobs [data-action=view]').click(); return true; })()");
  await step("result", () => browser.waitFor("document.querySelector('#chart') && document.querySelector('#param-table tr[data-key=pF0] td:nth-child(3)')?.textContent",
    { what: "the result's chart and table", timeoutMs: 60000 }));
  // The Praat F0 of the 120 Hz vowel, over the visible range: parameter,
  // unit, count, mean, min, max.
  const [count, mean] = await browser.evaluate(`[...document.querySelectorAll('#param-table tr[data-key=pF0] td')].slice(2, 4).map((c) => Number(c.textContent))`);
  assert.ok(count > 100, `pF0 frames: ${count}`);
  assert.ok(Math.abs(mean - 120) < 3, `mean pF0 ${mean}`);
  await shoot("web_workbench_result.png");

  // The parameter display reads the same analysis's table through the
  // server: the Praat F0 curve of the whole recording counts the frames the
  // result counts, at its mean; the waveform and spectrogram come from the
  // stored recording, and the switches are kept with the account.
  const chooseModule = (code) => browser.evaluate(`(() => { const s = document.querySelector('#module');
    s.value = ${js(code)}; s.dispatchEvent(new Event('change')); return true; })()`);
  await chooseModule("M02");
  await step("M02 list", () => browser.waitFor("[...document.querySelectorAll('.m02-files button')].some((b) => b.textContent === 'vowel a.wav')",
    { what: "the workspace's recordings in the parameter display", timeoutMs: 30000 }));
  await browser.evaluate("(() => { [...document.querySelectorAll('.m02-files button')].find((b) => b.textContent === 'vowel a.wav').click(); return true; })()");
  await step("M02 curves", () => browser.waitFor(`(() => { const c = document.querySelector('.m02-curve[data-column=pF0] [data-stat=count]');
    const w = document.querySelector('canvas.m02-wave'); return c && Number(c.textContent) > 0 && w && w.dataset.wave === 'ready:1x16000'; })()`,
    { what: "the Praat F0 curve and the waveform", timeoutMs: 60000 }));
  const m02Count = Number(await textOf(".m02-curve[data-column=pF0] [data-stat=count]"));
  const m02Mean = Number(await browser.evaluate("document.querySelector('.m02-curve[data-column=pF0]').dataset.mean"));
  assert.equal(m02Count, count, "the parameter display counts the result's frames");
  assert.ok(Math.abs(m02Mean - mean) < 0.01, `mean pF0 ${m02Mean} in the parameter display, ${mean} in the result`);
  await browser.evaluate("(() => { document.getElementById('m02-showSpectrogram').click(); return true; })()");
  await step("M02 spectrogram", () => browser.waitFor("(() => { const c = document.querySelector('canvas.m02-spectrogram'); return c && c.dataset.shown; })()",
    { what: "the recording's spectrogram from the server", timeoutMs: 60000 }));
  await step("M02 kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) =>
    (v.modules.find((m) => m.module === 'M02') || { values: {} }).values.showSpectrogram === true)`, { what: "M02 kept with the account", timeoutMs: 10000 }));
  await shoot("web_workbench_m02.png");
  await chooseModule("M01");

  // A save refused because the session ended elsewhere: the page says so,
  // offers the sign-in, and writes the edit once the user is back.
  await browser.evaluate("(() => { document.getElementById('strip-panels').click(); return true; })()");
  await browser.waitFor("document.querySelector('#prefs-module')", { what: "the settings panel" });
  await browser.evaluate(`(() => { const s = document.getElementById('prefs-module'); s.value = 'APP'; s.dispatchEvent(new Event('change')); return true; })()`);
  await browser.waitFor("document.getElementById('pref-APP-theme')", { what: "APP fields" });
  await browser.evaluate(`(() => { const el = document.getElementById('pref-APP-theme'); el.value = '"dark"'; el.dispatchEvent(new Event('input')); return true; })()`);
  const ended = await sameSession("POST", "/api/v1/auth/logout");
  assert.equal(ended.status, 204, ended.body);
  await browser.evaluate("(() => { document.getElementById('prefs-save').click(); return true; })()");
  await step("ended", () => browser.waitFor("document.getElementById('account-signin') && document.getElementById('account-note')",
    { what: "the sign-in offered", timeoutMs: 10000 }));
  assert.equal(await textOf("#account-note"), "Your session has ended. Sign in again: the settings not yet saved are kept and are saved once you are back.");
  await signIn();
  await step("saved again", () => browser.waitFor("document.getElementById('banner-text').textContent === 'Signed in again; the kept settings are saved.'",
    { what: "the kept edit written", timeoutMs: 30000 }));
  const app = JSON.parse(await browser.evaluate("fetch('/api/v1/preferences').then((r) => r.text())")).modules.find((m) => m.module === "APP");
  assert.equal(app && app.values.theme, "dark");

  // A new page load reads the kept analysis form back.
  await browser.navigate(`${base}/server/`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await browser.waitFor("document.querySelector('#web-upload-picker')", { what: "the workspace after a reload", timeoutMs: 30000 });
  await showView("settings");
  assert.equal(await browser.evaluate("document.querySelector('#view-settings input[name=min_f0]').value"), "80");
  assert.equal(await browser.evaluate("document.querySelector('#view-settings input[name=max_f0]').value"), "450");
});

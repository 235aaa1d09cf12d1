// The vocal-tract studio on the server end to end: the built page served by
// the real account server (PostgreSQL, web workspaces, vocal-tract
// resources) in headless Chromium, the studio over a hosted session whose
// child is the built program. The web limits show before they are hit, a
// pose moves the drawn tract, and a 0.5 s test phonation is pulled and
// played to its end. A prepared sequence is exported as MP4 with the page's
// WebCodecs encoders and the session's transcoder, downloaded by the
// browser, and read back with ffprobe; a cancelled export leaves the way
// open for the next, a WebM.
// A server without the vocal-tract resources gets no hosted session from
// the page.
//
//   ZAV_BUILD_DIR=<build folder> node --test tests/render/vocal_server_test.mjs

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { AccountServer, build, dist, submitSignIn } from "./account_server.mjs";
import { Browser } from "./cdp.mjs";

const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-vocal-server-")));
mkdirSync(artifacts, { recursive: true });

const server = new AccountServer({ prefix: "zav-vocal-server-",
  config: { vocal_resources: join(build, "resources/vocal_tract/native") } });
let browser, base;
before(async () => {
  await server.start();
  base = server.base;
  // The page plays through Web Audio; headless Chromium has no sound card
  // and plays to a silent sink whose clock runs.
  browser = await Browser.launch({ width: 1200, height: 900, args: ["--autoplay-policy=no-user-gesture-required"] });
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
// The shell's notices (a new workspace, back in the workspace) stay up in
// every module until the user dismisses them, as they would; any banner
// after that is the studio's.
const dismissWorkspaceNotice = () => browser.evaluate(`(() => {
  const banner = document.getElementById('banner');
  if (!banner.hidden && banner.className === 'banner info') document.getElementById('banner-close').click();
  return true;
})()`);
const shoot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());

test("the studio runs over a hosted session: limits shown first, a pose drawn, a test phonation played out", async () => {
  await browser.navigate(`${base}/server/`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await browser.waitFor("document.getElementById('account-username')", { what: "sign-in form", timeoutMs: 30000 });
  await submitSignIn(browser, "ana");
  await browser.waitFor("document.querySelector('#strip-online') && document.querySelector('#module option[value=M10]')", { what: "workspace with the studio", timeoutMs: 30000 });
  await browser.evaluate("(() => { const s = document.querySelector('#module'); s.value = 'M10'; s.dispatchEvent(new Event('change')); return true; })()");
  try {
    await browser.waitFor("document.querySelector('#vt-live-limit') && document.querySelector('#vt-formants').textContent.includes('F2')", { what: "studio", timeoutMs: 60000 });
  } catch (error) {
    await shoot("vocal_server_failure.png");
    throw new Error(`${error.message}: ${await textOf("#view-vocal")} ${await textOf("#banner-text")}\n${server.log.slice(-3000)}`);
  }
  await dismissWorkspaceNotice();
  // The server's limits, in the catalogue's words, before anything is tried.
  assert.match(await textOf("#vt-live-limit"), /does not support continuous phonation/);
  assert.equal(await browser.evaluate("document.querySelector('#liveButton')"), null);
  assert.equal(await browser.evaluate("document.querySelector('#exportFrames')"), null, "no desktop file dialogs");
  const f2 = Number(await browser.evaluate("document.querySelector('#vt-formants').dataset.f2"));
  assert.ok(f2 > 600 && f2 < 2000, `F2 of /a/: ${f2}`);

  // A new preset is drawn from the session's answer.
  await browser.evaluate("(() => { const s = document.querySelector('#vt-preset'); s.value = 'i'; s.dispatchEvent(new Event('change')); return true; })()");
  await browser.waitFor(`Number(document.querySelector('#vt-formants').dataset.f2) > ${f2 + 500}`, { what: "the /i/ pose drawn", timeoutMs: 30000 });

  // Five seconds of keyframes at most: a longer sequence cannot be prepared.
  await browser.evaluate("(() => { for (let i = 0; i < 26; i++) document.querySelector('#captureFrame').click(); return true; })()");
  await browser.waitFor("document.querySelector('#vt-sequence-limit')", { what: "the sequence limit", timeoutMs: 10000 });
  assert.equal(await browser.evaluate("document.querySelector('#vt-prepare').disabled"), true);

  // The test phonation is pulled in packets and played to its end.
  // A real click, as a user starts sound.
  const box = await browser.evaluate("(() => { const b = document.querySelector('#vt-preview'); b.scrollIntoView(); const r = b.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()");
  for (const type of ["mousePressed", "mouseReleased"]) {
    await browser.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
  }
  await browser.waitFor("document.querySelector('#vt-preview') && document.querySelector('#vt-preview').disabled", { what: "playing", timeoutMs: 20000 });
  await browser.waitFor("document.querySelector('#vt-preview') && !document.querySelector('#vt-preview').disabled", { what: "played out", timeoutMs: 30000 });
  assert.equal(await browser.evaluate("document.getElementById('banner').hidden"), true, await textOf("#banner-text"));
  await shoot("vocal_server_studio.png");
});

test("a prepared sequence is exported as MP4 over the hosted session and downloaded", async () => {
  // A fresh page: the studio opens another hosted session of the workspace.
  await browser.navigate(`${base}/server/`);
  await browser.waitFor("document.querySelector('#module option[value=M10]')", { what: "workspace with the studio", timeoutMs: 30000 });
  await browser.evaluate("(() => { const s = document.querySelector('#module'); s.value = 'M10'; s.dispatchEvent(new Event('change')); return true; })()");
  try {
    await browser.waitFor("document.querySelector('#vt-formants') && document.querySelector('#vt-formants').textContent.includes('F2')", { what: "studio", timeoutMs: 60000 });
  } catch (error) {
    await shoot("vocal_server_studio_failure.png");
    const calls = await browser.evaluate("JSON.stringify(performance.getEntriesByType('resource').map((e) => `${e.name.replace(location.origin, '')} ${e.responseStatus}`))");
    throw new Error(`${error.message}: module ${await browser.evaluate("document.querySelector('#module').value")}, banner ${await textOf("#banner-text")}\n${calls}\n${server.log.slice(-3000)}`);
  }
  await dismissWorkspaceNotice();
  const downloads = mkdtempSync(join(tmpdir(), "zav-vocal-download-"));
  await browser.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
  let finished = null;
  browser.onEvent((m) => {
    if (m.method === "Browser.downloadProgress" && m.params.state !== "inProgress") finished = m.params.state;
  });

  // Three keyframes, prepared; the video buttons wait for the animation.
  await browser.evaluate("(() => { for (let i = 0; i < 3; i++) document.querySelector('#captureFrame').click(); return true; })()");
  assert.equal(await browser.evaluate("document.querySelector('#vt-video').disabled"), true, "nothing prepared yet");
  await browser.evaluate("document.querySelector('#vt-prepare').click()");
  await browser.waitFor("!document.querySelector('#vt-video').disabled", { what: "the prepared animation", timeoutMs: 60000 });
  const seconds = await browser.evaluate("Number(document.querySelector('#vt-frame-count').textContent.match(/([0-9.]+)\\s*s/)[1])");
  assert.ok(seconds > 0 && seconds <= 5, `sequence of ${seconds} s`);

  await browser.evaluate("document.querySelector('#vt-video').click()");
  await browser.waitFor("document.querySelector('#vt-video-progress') && !document.querySelector('#vt-video-progress').hidden && document.querySelector('#vt-video-progress').value > 0",
    { what: "export under way", timeoutMs: 30000 });
  assert.equal(await browser.evaluate("document.querySelector('#vt-video-cancel').hidden"), false, "cancel offered while exporting");
  await browser.evaluate("(() => { document.querySelector('#vt-video-progress').scrollIntoView({ block: 'center' }); return true; })()");
  await shoot("vocal_server_video_progress.png");
  try {
    await browser.waitFor("document.getElementById('banner').className === 'banner info' && !document.getElementById('banner').hidden && document.getElementById('banner-text').textContent.startsWith('Video downloaded')",
      { what: "the download announced", timeoutMs: 120000 });
  } catch (error) {
    await shoot("vocal_server_video_failure.png");
    throw new Error(`${error.message}: ${await textOf("#banner-text")}\n${server.log.slice(-3000)}`);
  }
  assert.match(await textOf("#banner-text"), /Video downloaded: 声道动作\.mp4/);
  assert.equal(await browser.evaluate("document.querySelector('#vt-video-progress').hidden"), true);
  await browser.evaluate("(() => { document.querySelector('#vt-video').scrollIntoView({ block: 'center' }); return true; })()");
  await shoot("vocal_server_video_done.png");

  const until = Date.now() + 30000;
  while (finished === null && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  assert.equal(finished, "completed");
  const file = join(downloads, "声道动作.mp4");
  assert.ok(existsSync(file), `downloaded: ${readdirSync(downloads)}`);
  const probe = (args) => execFileSync("ffprobe", ["-v", "error", ...args, file], { encoding: "utf8" });
  assert.equal(probe(["-show_entries", "stream=codec_name", "-of", "csv=p=0"]), "h264\naac\n");
  const frames = Math.ceil(Math.round(seconds * 48000) * 30 / 48000);
  assert.equal(Number(probe(["-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"])), frames);
  for (const stream of ["v:0", "a:0"]) {
    const duration = Number(probe(["-select_streams", stream, "-show_entries", "stream=duration", "-of", "csv=p=0"]));
    assert.ok(Math.abs(duration - seconds) <= 1 / 48000, `${stream} lasts ${duration} s, not ${seconds}`);
  }
  assert.equal(probe(["-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0"]), "480,480\n");

  // A cancelled export leaves nothing open: the next one, as WebM, runs.
  await browser.evaluate("document.querySelector('#vt-video').click()");
  await browser.waitFor("document.querySelector('#vt-video-cancel') && !document.querySelector('#vt-video-cancel').hidden", { what: "export started", timeoutMs: 30000 });
  await browser.evaluate("document.querySelector('#vt-video-cancel').click()");
  await browser.waitFor("document.querySelector('#vt-video-cancel').hidden && !document.querySelector('#vt-video').disabled", { what: "export cancelled", timeoutMs: 60000 });
  assert.equal(await browser.evaluate("document.getElementById('banner').hidden"), true, await textOf("#banner-text"));
  finished = null;
  await browser.evaluate("document.querySelector('#vt-video-webm').click()");
  await browser.waitFor("document.getElementById('banner').className === 'banner info' && !document.getElementById('banner').hidden && document.getElementById('banner-text').textContent.startsWith('Video downloaded')",
    { what: "the WebM download announced", timeoutMs: 120000 });
  assert.match(await textOf("#banner-text"), /Video downloaded: 声道动作\.webm/);
  const webmUntil = Date.now() + 30000;
  while (finished === null && Date.now() < webmUntil) await new Promise((r) => setTimeout(r, 100));
  assert.equal(finished, "completed");
  assert.deepEqual(readdirSync(downloads).sort(), ["声道动作.mp4", "声道动作.webm"], "the cancelled export downloaded nothing");
  const webm = join(downloads, "声道动作.webm");
  assert.equal(execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", webm], { encoding: "utf8" }), "vp8\nopus\n");
  assert.equal(Number(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", webm], { encoding: "utf8" })), frames);
  rmSync(downloads, { recursive: true, force: true });
});

test("a server without vocal-tract resources: the page opens no hosted session", async () => {
  const plain = new AccountServer({ prefix: "zav-vocal-plain-" });
  await plain.start();
  try {
    await browser.navigate(`${plain.base}/server/`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
    await browser.waitFor("document.getElementById('account-username')", { what: "sign-in form", timeoutMs: 30000 });
    await submitSignIn(browser, "ana");
    await browser.waitFor("document.querySelector('#strip-online') && document.querySelector('#module option')", { what: "workspace", timeoutMs: 30000 });
    const fetched = (part) => browser.evaluate(`performance.getEntriesByType('resource').some((e) => e.name.includes(${js(part)}))`);
    assert.equal(await fetched("/api/v1/capabilities"), true, "the page asked what the server runs");
    // The studio stays offered only where the page carries the in-browser
    // runtime, which needs no server.
    const inBrowser = !readFileSync(join(dist, "lib/compute_pins.js"), "utf8").includes('"browserSha256":null');
    assert.equal(await browser.evaluate("Boolean(document.querySelector('#module option[value=M10]'))"), inBrowser);
    if (inBrowser) {
      await browser.evaluate("(() => { const s = document.querySelector('#module'); s.value = 'M10'; s.dispatchEvent(new Event('change')); return true; })()");
      await browser.waitFor("document.querySelector('#view-vocal')", { what: "studio", timeoutMs: 30000 });
    }
    assert.equal(await fetched("/api/v1/vocal/"), false, "no call that would answer vocal_unavailable");
  } catch (error) {
    await shoot("vocal_server_plain_failure.png");
    throw error;
  } finally {
    await plain.stop();
  }
});

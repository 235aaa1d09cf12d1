// Render test of the channel choice for multi-channel recordings in
// headless Chromium against the stand-in `files` object: the analysis form
// shows it whenever a selected recording has more than one channel, and a
// chosen channel goes to the service with the recordings that have it.
//
//   node --test tests/render/channel_render_test.mjs   (after the page is built)
// Environment as render_test.mjs.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Browser, serveFolder } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.ZAV_FRONTEND_DIST || join(here, "../../dist"));
const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-frontend-")));
const fakeSource = readFileSync(join(here, "fake_files.js"), "utf8");
mkdirSync(artifacts, { recursive: true });

const wav = (seconds, rate = 16000, channels = 1) => ({ rate, channels, bits: 16, frames: Math.round(seconds * rate) });

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch();
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

const js = (value) => JSON.stringify(value);
const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)}); if (!el) throw new Error('no ' + ${js(selector)}); el.click(); return true; })()`);
const calls = (op) => browser.evaluate(`window.__fake.calls.filter((c) => c.op === ${js(op)}).map((c) => c.request)`);

async function open(files) {
  await browser.navigate(`${base}index.html`, { beforeLoad: `window.__fakeScenario = ${js({ files })};\n${fakeSource}` });
  await browser.waitFor("document.querySelector('.app-shell') && !!window.qt", { what: "page contract" });
  await browser.waitFor("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled", { what: "channel" });
  await click("#choose-folder");
  await browser.waitFor(`document.querySelectorAll('#filerows .filerow').length === ${files.length} &&
    window.__fake.calls.filter((c) => c.op === 'file_probe').length >= ${files.length}`, { what: "listing and headers" });
}

test("multi-channel recordings: the form names the channel analysed and sends the chosen one", async () => {
  await open([{ name: "mono.wav", kind: "audio", wav: wav(2) }]);
  await browser.evaluate("document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => b.click()); true");
  await click("nav button[data-view=settings]");
  assert.equal(await browser.evaluate("!!document.querySelector('#audio-channel')"), false, "one channel: nothing to choose");

  await open([{ name: "mono.wav", kind: "audio", wav: wav(2) }, { name: "stereo.wav", kind: "audio", wav: wav(2, 16000, 2) },
    { name: "four.wav", kind: "audio", wav: wav(2, 16000, 4) }]);
  await browser.evaluate("document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => b.click()); true");
  await click("nav button[data-view=settings]");
  await browser.waitFor("document.querySelector('#audio-channel')", { what: "channel choice" });
  const options = await browser.evaluate("[...document.querySelectorAll('#audio-channel option')].map((o) => [o.value, o.textContent, o.selected])");
  assert.deepEqual(options, [["", "Mean of the channels", true], ["0", "Channel 1", false], ["1", "Channel 2", false],
    ["2", "Channel 3", false], ["3", "Channel 4", false]], "the mean is shown as a choice, never taken silently");
  assert.equal(await browser.evaluate("document.getElementById('banner').hidden"), true, "no failure on opening the form");
  writeFileSync(join(artifacts, "channel-choice.png"), await browser.screenshot());

  await browser.evaluate("(() => { const s = document.querySelector('#audio-channel'); s.value = '2'; s.dispatchEvent(new Event('change')); return true; })()");
  await click("#submit");
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'submit') && document.querySelector('.banner, #banner')", { what: "submitted" });
  const submits = await calls("submit");
  const ids = await browser.evaluate("Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))");
  const sent = submits.flatMap((s) => s.inputs.map((i) => [i.audio, s.config.extended ? s.config.extended.audio_channel : "one_file"]));
  assert.deepEqual(sent.sort(), [[ids["four.wav"], 2], [ids["mono.wav"], "one_file"]].sort(),
    "channel 3 of the four-channel file; the mono file as it is; the stereo file, which has no channel 3, is not sent");
  assert.match(await browser.evaluate("document.body.textContent"), /stereo\.wav: has no channel 3, not submitted/);
});

// Render tests of listening and looking before any analysis, in headless
// Chromium against the stand-in `files` object: a recording opened from the
// files view (waveform, spectrogram, TextGrid tiers), the cursor, a dragged
// selection and its playback, Play with a preview's note, subfolders listed
// through the scan, and the local results panel of the settings.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync, mkdtempSync } from "node:fs";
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

const wav = (seconds, rate = 16000, channels = 1, bits = 16) => ({ rate, channels, bits, frames: Math.round(seconds * rate) });
const FILES = [
  { name: "a.wav", kind: "audio", wav: wav(2) },
  { name: "a.TextGrid", kind: "textgrid", size: 900 },
  { name: "c.wav", kind: "audio", wav: wav(3, 96000, 2) },
];

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch();
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function open(scenario) {
  await browser.navigate(`${base}index.html`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify(scenario)};\n${fakeSource}` });
  await browser.waitFor("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled", { what: "channel" });
  await browser.evaluate("document.querySelector('#choose-folder').click()");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length > 0", { what: "listing" });
}

const evaluate = (expression) => browser.evaluate(expression);
const shot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
const mouse = (type, x, y) => browser.send("Input.dispatchMouseEvent", { type, x, y, button: "left", buttons: type === "mouseReleased" ? 0 : 1, clickCount: 1 });
// Client x of a time on the waveform lane (the chart's time axis).
const xOf = (time) => evaluate(`(() => {
  const c = document.querySelector('#wave'), r = c.getBoundingClientRect();
  const p = JSON.parse(document.querySelector('#chart').dataset.spectrogramPanel);
  const [s, e] = document.querySelector('#chart').dataset.range.split('-').map(Number);
  return r.left + p.left + (${time} - s) / (e - s) * p.width;
})()`);

test("a recording opens before any analysis: waveform above its spectrogram and tiers; cursor, selection and playback", async () => {
  await open({ files: FILES });
  await evaluate("document.querySelector('#filerows [data-open=F0]').click()");
  await browser.waitFor("document.querySelector('#wave') && document.querySelector('#wave').dataset.wave === 'ready:1x16000'", { what: "waveform" });
  await browser.waitFor("document.querySelector('#chart').dataset.tiers === 'words|phones' && document.querySelector('#chart').dataset.spectrogram !== ''", { what: "tiers and spectrogram" });
  // the lane shows the recording's samples: dark pixels in its middle row
  const inked = await evaluate(`(() => {
    const c = document.querySelector('#wave'), g = c.getContext('2d');
    const row = g.getImageData(0, Math.floor(c.height / 4), c.width, 1).data;
    let dark = 0;
    for (let i = 0; i < row.length; i += 4) if (row[i] < 100) dark++;
    return dark;
  })()`);
  assert.ok(inked > 50, `waveform drawn (${inked} dark pixels a quarter down)`);

  // a drag across the lane from 0.5 s to 1.25 s selects 0.75 s
  const top = await evaluate("document.querySelector('#wave').getBoundingClientRect().top + 40");
  const [x0, x1] = [await xOf(0.5), await xOf(1.25)];
  await mouse("mousePressed", x0, top);
  await mouse("mouseMoved", (x0 + x1) / 2, top);
  await mouse("mouseMoved", x1, top);
  await mouse("mouseReleased", x1, top);
  const [s, e] = (await evaluate("document.querySelector('#wave').dataset.selection")).split("-").map(Number);
  assert.ok(Math.abs(s - 0.5) < 0.01 && Math.abs(e - 1.25) < 0.01, `selection ${s}-${e}`);
  assert.match(await evaluate("document.querySelector('#readout').textContent"), /Selection 500\.0 ms – 1\.250 s \(duration 750\.0 ms\)/);
  await shot("research-recording.png");

  // zoom to the selection, then back to the whole recording
  await evaluate("document.querySelector('#zoom-selection').click()");
  await browser.waitFor("document.querySelector('#chart').dataset.range.startsWith('0.5')", { what: "zoomed to the selection" });
  const [z0, z1] = (await evaluate("document.querySelector('#chart').dataset.range")).split("-").map(Number);
  assert.ok(Math.abs(z0 - s) < 1e-3 && Math.abs(z1 - e) < 1e-3, `zoomed to ${z0}-${z1}`);
  await evaluate("document.querySelector('#zoom-all').click()");
  await browser.waitFor("document.querySelector('#chart').dataset.range === '0.000-2.000'", { what: "whole again" });

  await evaluate("document.querySelector('#play-selection').click()");
  await browser.waitFor("document.body.dataset.playing", { what: "playing" });
  assert.match(await evaluate("document.body.dataset.playing"), /^F0:0\.5\d\d-1\.2\d\d$/);
  await evaluate("document.querySelector('#play-visible').click()");
  await browser.waitFor("document.body.dataset.playing === 'F0:0.000-2.000'", { what: "the visible range plays" });
  // one fetch of the audio serves the lane and both plays
  assert.equal(await evaluate("window.__fake.calls.filter((c) => c.op === 'research_audio').length"), 1);
});

test("the cursor over an analysed result reads every track's value at its time", async () => {
  await open({ files: FILES.slice(0, 2) });
  await evaluate("document.querySelector('#filerows input[type=checkbox]').click()");
  await evaluate("document.querySelector('nav button[data-view=settings]').click()");
  await evaluate("document.querySelector('#submit').click()");
  await browser.waitFor("[...document.querySelectorAll('#view-jobs button')].some((b) => b.dataset.action === 'view')", { what: "analysed", timeoutMs: 30000 });
  await evaluate("[...document.querySelectorAll('#view-jobs button')].find((b) => b.dataset.action === 'view').click()");
  await browser.waitFor("document.querySelector('#wave') && document.querySelector('#wave').dataset.wave === 'ready:1x16000'", { what: "waveform" });
  // at 0.2 s the stand-in's F0 (Praat) is 120 + 30 sin(0.6) Hz, F1 500 + 80 sin(1) Hz
  const x = await xOf(0.2);
  const y = await evaluate("document.querySelector('#chart').getBoundingClientRect().top + 30");
  await browser.send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
  const text = await browser.waitFor("(document.querySelector('#readout').dataset.cursor && document.querySelector('#readout').textContent)", { what: "readout" });
  const time = Number(await evaluate("document.querySelector('#readout').dataset.cursor"));
  assert.ok(Math.abs(time - 0.2) < 0.01, `cursor at ${time}`);
  const f0 = Number(/F0 - Praat: ([\d.]+) Hz/.exec(text)[1]);
  const f1 = Number(/F1 - Praat: ([\d.]+) Hz/.exec(text)[1]);
  assert.ok(Math.abs(f0 - (120 + 30 * Math.sin(3 * time))) < 1.5, `F0 ${f0} at ${time}`);
  assert.ok(Math.abs(f1 - (500 + 80 * Math.sin(5 * time))) < 5, `F1 ${f1} at ${time}`);
  await shot("research-cursor.png");
});

test("Play says when a preview stands in for the file; subfolders come from the scan", async () => {
  await open({ files: FILES, subfolder: [{ name: "day 2/x.wav", kind: "audio", size: 5000 }] });
  await evaluate("document.querySelector('#filerows [data-play=F2]').click()");
  await browser.waitFor("document.body.dataset.playing === 'F2:0.000-3.000'", { what: "playing c.wav" });
  assert.match(await evaluate("document.querySelector('#banner').textContent"), /Light preview: 16 kHz \/ 16-bit \/ 2 channels/);
  // a file sent as it is has no note
  await evaluate("document.querySelector('#banner-close').click()");
  await evaluate("document.querySelector('#filerows [data-play=F0]').click()");
  await browser.waitFor("document.body.dataset.playing === 'F0:0.000-2.000'", { what: "playing a.wav" });
  assert.equal(await evaluate("document.querySelector('#banner').hidden"), true);

  assert.equal(await evaluate("[...document.querySelectorAll('#filerows .filerow')].some((r) => r.textContent.includes('day 2/x.wav'))"), false);
  await evaluate("document.querySelector('#include-subfolders').click()");
  await browser.waitFor("[...document.querySelectorAll('#filerows .filerow')].some((r) => r.textContent.includes('day 2/x.wav'))", { what: "scanned" });
  assert.equal(await evaluate("window.__fake.calls.filter((c) => c.op === 'research_scan').length"), 1);
});

test("the local results panel shows the store, saves a checked policy and cleans now", async () => {
  await open({ files: FILES, locale: "en" });
  await evaluate("document.querySelector('nav button[data-view=settings]').click()");
  await browser.waitFor("document.querySelector('#storage-facts')", { what: "status" });
  assert.match(await evaluate("document.querySelector('#storage-facts').textContent"), /3 · 3\.0 MB/);
  // a day count out of range is named and nothing is sent
  await evaluate(`(() => { const i = document.querySelector('#local-results input[name=days]'); i.value = '4000'; i.dispatchEvent(new Event('input')); })()`);
  await evaluate("document.querySelector('#storage-save').click()");
  assert.match(await evaluate("document.querySelector('#local-results .problems').textContent"), /Days to keep: a whole number from 1 to 3650/);
  assert.equal(await evaluate("window.__fake.calls.filter((c) => c.op === 'local_storage_policy').length"), 0);
  await evaluate(`(() => { const i = document.querySelector('#local-results input[name=days]'); i.value = '14'; i.dispatchEvent(new Event('input')); })()`);
  await evaluate("document.querySelector('#storage-save').click()");
  await browser.waitFor("document.querySelector('#storage-message').textContent.includes('saved')", { what: "policy saved" });
  assert.deepEqual(await evaluate("window.__fake.calls.filter((c) => c.op === 'local_storage_policy').map((c) => c.request.policy)"),
    [{ enabled: true, days: 14, exported_cache_days: 1, clean_unused_inputs: false }]);
  await evaluate("document.querySelector('#storage-clean').click()");
  await browser.waitFor("document.querySelector('#storage-message').textContent.startsWith('Cleaned 3 items')", { what: "cleaned" });
  assert.match(await evaluate("document.querySelector('#storage-facts').textContent"), /0 · 0 B/);
  await shot("research-storage.png");
});

// Render tests of the spectrogram-to-audio module in headless Chromium
// against the stand-in `files` object: the road from the start fragment
// through a picture, its corners (real mouse events), the straightened
// preview and the calibration checks to the reconstruction, its player,
// waveform and saved files; the service's refusals in the catalogue's
// words; and a service without the module.
//
//   node --test tests/render/spectrogram_audio_render_test.mjs   (after the page is built)
// Environment as render_test.mjs.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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
const catalogue = JSON.parse(readFileSync(join(here, "../../../desktop/src/zav_desktop/native_messages.json"), "utf8"));
mkdirSync(artifacts, { recursive: true });

const CORPUS = [
  { name: "sweep.png", kind: "image", picture: { width: 400, height: 200 } },
  { name: "notes.wav", kind: "audio", wav: { rate: 16000, channels: 1, bits: 16, frames: 16000, vowel: true } },
];
const WITH_S2W = ["acoustic_analysis", "textgrid_segment", "spectrogram_to_audio"];
const [, , EN_BUDGET, JA_BUDGET] = catalogue.messages.find((m) => m[0] === "errors.reconstruction.inputBudget");
const [, ZH_BUSY, EN_BUSY] = catalogue.messages.find((m) => m[0] === "errors.reconstruction.previewBusy");

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch({ width: 1400, height: 1600 });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

let opened = 0;
async function open(scenario, fragment = "") {
  await browser.navigate(`${base}index.html?page=${++opened}${fragment}`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify(scenario)};\n${fakeSource}` });
  await browser.waitFor("document.querySelector('.app-shell') && !!window.qt && window.__fake.calls.some((c) => c.op === 'capabilities')", { what: "page contract" });
}

const js = (value) => JSON.stringify(value);
const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)}); if (!el) throw new Error('no ' + ${js(selector)}); el.click(); return true; })()`);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const calls = (op) => browser.evaluate(`window.__fake.calls.filter((c) => c.op === ${js(op)}).map((c) => c.request)`);
const choose = (selector, value) => browser.evaluate(`(() => { const s = document.querySelector(${js(selector)});
  s.value = ${js(value)}; s.dispatchEvent(new Event('change')); return true; })()`);
const type = (field, value) => browser.evaluate(`(() => { const i = document.querySelector('#s2w-' + ${js(field)});
  i.value = ${js(value)}; i.dispatchEvent(new Event('input')); return true; })()`);
const mouse = (type, x, y) => browser.send("Input.dispatchMouseEvent", { type, x, y, button: "left", buttons: type === "mouseReleased" ? 0 : 1, clickCount: 1 });
const disabled = () => browser.evaluate("document.querySelector('#s2w-reconstruct').disabled");

async function clickCorners(points) {
  const r = await browser.evaluate("(() => { const r = document.querySelector('#s2w-original').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
  for (const [fx, fy] of points) {
    await mouse("mousePressed", r[0] + fx * r[2], r[1] + fy * r[3]);
    await mouse("mouseReleased", r[0] + fx * r[2], r[1] + fy * r[3]);
  }
}

async function openPicture(scenario) {
  await open({ files: CORPUS, capabilities: WITH_S2W, ...scenario }, "#M09");
  await browser.waitFor("document.querySelector('#view-spectrogramAudio') && !document.querySelector('#view-spectrogramAudio').hidden", { what: "the view" });
  await click("#s2w-choose-folder");
  // Pictures and WAV recordings (drawn on through their own spectrogram).
  await browser.waitFor("document.querySelectorAll('#s2w-picture option').length === 3", { what: "the picture and the recording" });
  // The recording is not offered among the pictures.
  const groups = await browser.evaluate(`JSON.stringify([...document.querySelectorAll('#s2w-picture optgroup')]
    .map((g) => [g.dataset.kind, [...g.querySelectorAll('option')].map((o) => o.textContent)]))`);
  assert.deepEqual(JSON.parse(groups).map(([kind, names]) => [kind, names.every((n) => kind === "audio" ? /\.wav$/i.test(n) : !/\.wav$/i.test(n))]),
    [["image", true], ["audio", true]]);
  await choose("#s2w-picture", "F0");
  await browser.waitFor("(() => { const i = document.querySelector('#s2w-original'); return i && i.complete && i.naturalWidth === 400; })()", { what: "the picture" });
}

test("the road: picture, corners, straightened preview, calibration checks, reconstruction, player, waveform, save", async () => {
  await openPicture({});
  assert.equal(await textOf("#title"), "Spectrogram to audio", "#M09 opens the module");
  await browser.waitFor("document.querySelector('#s2w-preview-size') && document.querySelector('#s2w-preview-size').dataset.width === '400'", { what: "whole preview" });
  const [first] = await calls("reconstruction_preview");
  assert.equal(first.id, "F0");
  assert.equal("corners" in first.config, false, "the whole picture without marks");

  // counter-clockwise corners are named at once, nothing is sent, Reconstruct waits
  await clickCorners([[0.1, 0.1], [0.1, 0.9], [0.9, 0.9], [0.9, 0.1]]);
  assert.match(await textOf("#s2w-corner-problem"), /non-crossing region in the order top left, top right/);
  assert.equal((await calls("reconstruction_preview")).length, 1);
  assert.equal(await disabled(), true);
  // a fifth click starts again; four in order ask for the marked region
  await clickCorners([[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]);
  await browser.waitFor("document.querySelector('#s2w-preview-size') && document.querySelector('#s2w-preview-size').dataset.width === '320'", { what: "marked preview" });
  const marked = (await calls("reconstruction_preview")).at(-1);
  assert.equal(marked.config.corners.length, 4);
  for (const [p, [x, y]] of marked.config.corners.map((p, i) => [p, [[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]][i]])) {
    assert.ok(Math.abs(p.x - x) < 0.01 && Math.abs(p.y - y) < 0.01, JSON.stringify(marked.config.corners));
  }
  assert.equal(await textOf("#s2w-corner-count"), "4 of 4 corners marked");

  // a range beyond 30 s and a log axis from 0 Hz are named; the button waits
  await type("time_start", "100");
  await type("time_end", "131");
  await choose("#s2w-frequency_axis", "log");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#s2w-problems li')].map((li) => li.dataset.field)"), ["time_end", "freq_start"]);
  assert.match(await textOf("#s2w-problems"), /Time end \(s\): The end must come after the start, at most 30 s later\./);
  assert.equal(await disabled(), true);
  await type("time_start", "0");
  await type("time_end", "0.5");
  await type("freq_start", "50");
  await type("freq_end", "4000");
  await type("n_iter", "8");
  await type("seed", "7");
  await choose("#s2w-target_sr", "16000");
  assert.equal(await browser.evaluate("document.querySelector('#s2w-problems').hidden"), true);
  assert.equal(await disabled(), false);

  await click("#s2w-reconstruct");
  await browser.waitFor("(document.querySelector('#s2w-job [data-state]') || { dataset: {} }).dataset.state === 'succeeded' && !!document.querySelector('#s2w-facts')", { what: "result" });
  const [sent] = await calls("reconstruct");
  assert.equal(sent.id, "F0");
  assert.match(sent.key, /^s2w-[0-9a-f]{32}$/);
  assert.deepEqual({ ...sent.config, corners: sent.config.corners.length }, {
    mode: "image", algorithm: "griffin_lim", vocoder: "none", reconstruction_profile: "calibrated", frequency_axis: "log",
    invert_image: false, target_sr: 16000, time_start: 0, time_end: 0.5, freq_start: 50, freq_end: 4000, min_db: -30, max_db: 0,
    win_length_ms: 10, n_iter: 8, seed: 7, corners: 4 });
  assert.equal(await textOf("#s2w-facts"), "0.500 s · 16000 Hz · 8000 samples · seed 7");
  const duration = await browser.waitFor("(() => { const a = document.querySelector('#s2w-audio'); return a.readyState >= 1 && a.duration; })()", { what: "the player" });
  assert.ok(Math.abs(duration - 0.5) < 0.01, `player duration ${duration}`);
  const inked = await browser.evaluate(`(() => { const c = document.querySelector('#s2w-wave'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 80) n++; return n; })()`);
  assert.ok(inked > 1000, `waveform pixels: ${inked}`);
  await browser.waitFor("document.querySelector('#s2w-comparison').complete && document.querySelector('#s2w-comparison').naturalWidth === 400", { what: "comparison" });
  writeFileSync(join(artifacts, "spectrogram-audio-render.png"), await browser.screenshot());
  await click("#s2w-save");
  await browser.waitFor("!!document.querySelector('#s2w-saved')", { what: "saved" });
  assert.deepEqual((await calls("save_job")).map((c) => c.directory), ["G1"]);
  for (const [locale, title] of [["zh-CN", "频谱图转音频"], ["ja", "スペクトログラムから音声"]]) {
    await choose("#lang", locale);
    assert.equal(await textOf("#title"), title);
  }
});

test("the picture list waits while a folder is chosen; a cancelled dialog keeps the picture, a new folder starts afresh", async () => {
  await openPicture({});
  const picture = () => browser.evaluate("(() => { const s = document.querySelector('#s2w-picture'); return [s.value, s.disabled]; })()");
  await browser.evaluate("window.__fake.scenario.chooseHeld = true");
  for (const [answer, after] of [[null, ["F0", false]], [{ id: "G2", label: "again" }, ["", false]]]) {
    await click("#s2w-choose-folder");
    await browser.waitFor("typeof window.__fake.answerChoose === 'function'", { what: "the open dialog" });
    assert.deepEqual(await picture(), ["F0", true], "the earlier folder's list waits behind the dialog");
    await browser.evaluate(`window.__fake.answerChoose(${js(answer)})`);
    await browser.waitFor(`(() => { const s = document.querySelector('#s2w-picture'); return !s.disabled; })()`, { what: "the list back" });
    assert.deepEqual(await picture(), after, JSON.stringify(answer));
  }
  assert.equal(await browser.evaluate("document.querySelector('#s2w-original')"), null, "no picture after a new folder");
});

test("refusals and failed jobs speak the catalogue's reconstruction texts in the page's language", async () => {
  await openPicture({ spectrogramAudioPreviewRefusal: ZH_BUSY, spectrogramAudioFailCode: "spectrogram_budget" });
  // the desktop answers in zh-CN; the page shows the same text in its own language
  await browser.waitFor(`document.querySelector('#banner-text').textContent === ${js(EN_BUSY)}`, { what: "busy preview in the banner" });
  await click("#s2w-reconstruct");
  await browser.waitFor("(document.querySelector('#s2w-job [data-state]') || { dataset: {} }).dataset.state === 'failed'", { what: "failed job" });
  assert.equal((await textOf("#s2w-job")).trim().endsWith(EN_BUDGET), true, await textOf("#s2w-job"));
  assert.equal(await browser.evaluate("!!document.querySelector('#s2w-result')"), false);
  await choose("#lang", "ja");
  assert.equal((await textOf("#s2w-job")).trim().endsWith(JA_BUDGET), true, await textOf("#s2w-job"));
});

test("a service without the reconstruction offers no module, and #M09 stays on the acoustic analysis", async () => {
  await open({ files: CORPUS, capabilities: ["acoustic_analysis", "textgrid_segment"] }, "#M09");
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'capabilities')", { what: "capabilities" });
  assert.equal(await browser.evaluate("[...document.querySelectorAll('#module option')].some((o) => o.value === 'M09')"), false);
  assert.equal(await browser.evaluate("document.querySelector('#view-spectrogramAudio').hidden"), true);
});

test("a region above a million pixels is named with its size and the scale that fits, and is not sent", async () => {
  const big = [{ name: "photo.png", kind: "image", picture: { width: 2400, height: 1600 } }];
  await open({ files: big, capabilities: WITH_S2W }, "#M09");
  await browser.waitFor("document.querySelector('#view-spectrogramAudio') && !document.querySelector('#view-spectrogramAudio').hidden", { what: "the view" });
  await click("#s2w-choose-folder");
  await browser.waitFor("document.querySelectorAll('#s2w-picture option').length === 2", { what: "the picture" });
  await choose("#s2w-picture", "F0");
  await browser.waitFor("(() => { const i = document.querySelector('#s2w-original'); return i && i.complete && i.naturalWidth === 2400; })()", { what: "the picture shown" });
  // The whole picture: 3,840,000 pixels, named before anything is sent.
  await browser.waitFor("!!document.querySelector('#s2w-corner-problem')", { what: "the size named" });
  assert.match(await textOf("#s2w-corner-problem"), /2400 × 1600 = 3,840,000 pixels, above the bound of 1,000,000 pixels\..*51%/u);
  assert.equal(await disabled(), true);
  assert.equal((await calls("reconstruction_preview")).length, 0, "no preview of a picture above the bound");
  assert.equal(await textOf("#s2w-scale-copy"), "Use a copy scaled to 51%");
  // A region that fits is previewed.
  const before = (await calls("reconstruction_preview")).length;
  await clickCorners([[0.1, 0.1], [0.5, 0.1], [0.5, 0.5], [0.1, 0.5]]);
  await browser.waitFor(`window.__fake.calls.filter((c) => c.op === 'reconstruction_preview').length > ${before}`, { what: "the fitting region previewed" });
  // (the preview's answer clears the whole picture's banner above the view)
  await browser.waitFor("!!document.querySelector('#s2w-preview-size')", { what: "the preview shown" });
  assert.equal(await textOf("#s2w-corner-problem"), "");
  assert.equal(await disabled(), false);
  // One that does not is named and neither previewed nor reconstructable.
  const sent = (await calls("reconstruction_preview")).length;
  await clickCorners([[0.05, 0.05], [0.95, 0.05], [0.95, 0.95], [0.05, 0.95]]);
  // (clicks land on whole screen pixels, so the size is about 2160 × 1440)
  await browser.waitFor("/straightens to/.test((document.querySelector('#s2w-corner-problem') || {}).textContent || '')", { what: "the region named" });
  const named = (await textOf("#s2w-corner-problem")).match(/straightens to (\d+) × (\d+) = ([\d,]+) pixels.*scale the picture down to (\d+)%/u);
  assert.ok(named, await textOf("#s2w-corner-problem"));
  const [w, h, pixels, percent] = [Number(named[1]), Number(named[2]), Number(named[3].replaceAll(",", "")), Number(named[4])];
  assert.ok(Math.abs(w - 2160) < 10 && Math.abs(h - 1440) < 10 && pixels === w * h, named[0]);
  assert.equal(percent, Math.floor(100 * Math.sqrt(1e6 / pixels)));
  assert.equal(await disabled(), true);
  assert.equal((await calls("reconstruction_preview")).length, sent);
  writeFileSync(join(artifacts, "spectrogram-audio-region-too-large.png"), await browser.screenshot());
});

async function openOne(file) {
  await open({ files: [file], capabilities: WITH_S2W }, "#M09");
  await browser.waitFor("document.querySelector('#view-spectrogramAudio') && !document.querySelector('#view-spectrogramAudio').hidden", { what: "the view" });
  await click("#s2w-choose-folder");
  await browser.waitFor("document.querySelectorAll('#s2w-picture option').length === 2", { what: "the picture" });
  await choose("#s2w-picture", "F0");
}

test("a figure's frame is found: its inside is marked, so the margins and labels are not sent as sound", async () => {
  const frame = { left: 60, top: 40, right: 860, bottom: 540 };
  await openOne({ name: "figure.png", kind: "image", picture: { width: 900, height: 600, frame } });
  await browser.waitFor("!!document.querySelector('#s2w-frame-found')", { what: "the frame named" });
  assert.equal(await textOf("#s2w-corner-count"), "4 of 4 corners marked");
  assert.match(await textOf("#s2w-frame-found"), /frame was found: the corners mark its inside \(796 × 496 pixels\)/);
  assert.match(await textOf("#s2w-frame-found"), /White in the plot is the minimum dB level, not silence/);
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'reconstruction_preview')", { what: "the preview" });
  const [first, ...others] = await calls("reconstruction_preview");
  assert.equal(others.length, 0, "only the marked plot is previewed");
  // Inside the 2-pixel lines: columns 62 to 858, rows 42 to 538.
  assert.deepEqual(first.config.corners, [[62, 42], [858, 42], [858, 538], [62, 538]].map(([x, y]) => ({ x: x / 899, y: y / 599 })));
  // Cleared, the whole picture is used and the note goes.
  await click("#s2w-clear-corners");
  await browser.waitFor("window.__fake.calls.filter((c) => c.op === 'reconstruction_preview').length === 2", { what: "whole preview" });
  assert.equal("corners" in (await calls("reconstruction_preview"))[1].config, false);
  assert.equal(await browser.evaluate("!!document.querySelector('#s2w-frame-found')"), false);
});

// Praat's picture of a spectrogram, 6 by 4 inches at 300 dpi, made by the
// praat program (the test is skipped without it).
function praatPicture() {
  const dir = mkdtempSync(join(tmpdir(), "zav-s2w-render-praat-"));
  const script = join(dir, "picture.praat");
  writeFileSync(script, `form picture
  sentence out
endform
Create Sound from formula: "syllables", 1, 0, 1.5, 16000, "if (x mod 0.5) < 0.3 then 0.5 * sin(2*pi*(150 + 200*(x mod 0.5))*x) * (1 + sin(2*pi*700*x)) else 0 fi"
To Spectrogram: 0.005, 5000, 0.002, 20, "Gaussian"
Select outer viewport: 0, 6, 0, 4
Paint: 0, 0, 0, 0, 100, "yes", 50, 6, 0, "yes"
Save as 300-dpi PNG file: out$
`);
  const run = spawnSync("praat", ["--run", script, join(dir, "picture.png")], { env: { ...process.env, HOME: dir } });
  return run.error || run.status !== 0 ? null : readFileSync(join(dir, "picture.png")).toString("base64");
}

test("a Praat picture at 300 dpi: its plot is marked, its size named, and a copy scaled to fit is reconstructed and says so", async (t) => {
  const base64 = praatPicture();
  if (!base64) { t.skip("the praat program is not installed"); return; }
  await openOne({ name: "praat.png", kind: "image", picture: { width: 1800, height: 1200, base64 } });
  await browser.waitFor("!!document.querySelector('#s2w-frame-found') && !!document.querySelector('#s2w-corner-problem')", { what: "frame and size named" });
  const named = (await textOf("#s2w-corner-problem")).match(/straightens to (\d+) × (\d+) = ([\d,]+) pixels, above the bound of 1,000,000 pixels.*to (\d+)% of its size/u);
  assert.ok(named, await textOf("#s2w-corner-problem"));
  const [w, h] = [Number(named[1]), Number(named[2])];
  assert.ok(w > 1400 && w < 1500 && h > 900 && h < 1000, named[0]);
  assert.equal((await calls("reconstruction_preview")).length, 0, "nothing sent above the bound");
  assert.equal(await disabled(), true);
  await click("#s2w-scale-copy");
  await browser.waitFor("!!document.querySelector('#s2w-copy-note') && window.__fake.calls.some((c) => c.op === 'reconstruction_preview')", { what: "the copy previewed" });
  const [copied] = await calls("picture_copy");
  assert.equal(copied.id, "F0");
  const png = Buffer.from(copied.base64, "base64");
  const [cw, ch] = [png.readUInt32BE(16), png.readUInt32BE(20)];
  assert.deepEqual([cw, ch], [Math.round(1800 * copied.percent / 100), Math.round(1200 * copied.percent / 100)]);
  const [preview] = await calls("reconstruction_preview");
  assert.match(preview.id, /^C/, "the copy is the source");
  // The same plot, marked on the copy, is within the bound.
  const px = preview.config.corners.map((p) => [p.x * (cw - 1), p.y * (ch - 1)]);
  const region = Math.trunc(px[1][0] - px[0][0]) * Math.trunc(px[3][1] - px[0][1]);
  assert.ok(region <= 1e6 && region > 0.97e6, `copy's region ${region}`);
  assert.match(await textOf("#s2w-copy-note"), new RegExp(`copy of praat\\.png scaled to ${copied.percent}% \\(${cw} × ${ch} pixels\\)`));
  assert.equal(await textOf("#s2w-corner-problem"), "");
  await type("time_end", "1.5");
  await type("freq_end", "5000");
  assert.equal(await disabled(), false);
  await click("#s2w-reconstruct");
  await browser.waitFor("!!document.querySelector('#s2w-result-copy')", { what: "the result" });
  assert.equal((await calls("reconstruct"))[0].id, preview.id);
  assert.match(await textOf("#s2w-result-copy"), new RegExp(`scaled to ${copied.percent}%`));
  writeFileSync(join(artifacts, "spectrogram-audio-praat-copy.png"), await browser.screenshot());
});

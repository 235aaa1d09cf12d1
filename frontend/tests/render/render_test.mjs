// Render tests of the page in headless Chromium against a stand-in `files`
// object: the acoustic road from folder choice to saved results, with the
// bad inputs the page must survive. Screenshots are kept as artifacts.
//
//   node --test tests/render/render_test.mjs   (after the page is built)
// Environment: ZAV_FRONTEND_DIST (built page, default ../../dist),
// ZAV_ARTIFACTS (where screenshots go, default a temporary folder).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { keptBatchExtras } from "../../src/lib/jobs.js";
import { defaultConfig as defaultKlattConfig } from "../../src/lib/klatt.js";
import { Browser, serveFolder } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.ZAV_FRONTEND_DIST || join(here, "../../dist"));
const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-frontend-")));
const fakeSource = readFileSync(join(here, "fake_files.js"), "utf8");
mkdirSync(artifacts, { recursive: true });

const wav = (seconds, rate = 16000, channels = 1, bits = 16) => ({ rate, channels, bits, frames: Math.round(seconds * rate) });
const CORPUS = [
  { name: "a.wav", kind: "audio", wav: wav(2) },
  { name: "a.TextGrid", kind: "textgrid", size: 900 },
  { name: "b.wav", kind: "audio", wav: wav(20 * 60) },
  { name: "bad.wav", kind: "audio", wav: "garbage" },
  { name: "c.wav", kind: "audio", wav: wav(12, 96000, 2) },
  { name: "d.wav", kind: "audio", wav: wav(13.5) },
  { name: "e.wav", kind: "audio", wav: wav(12.5, 44100, 2) },
  { name: "gone.wav", kind: "audio", wav: wav(1), removed: true },
  { name: "short.wav", kind: "audio", wav: { ...wav(4.12), truncated: true } },
  { name: "long.zav.sqlite", kind: "parameter", size: 90000000 },
];

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch();
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

async function open(scenario) {
  await browser.navigate(`${base}index.html`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify(scenario)};\n${fakeSource}` });
  await browser.waitFor("document.querySelector('.app-shell') && document.fonts.status === 'loaded' && !!window.qt", { what: "page contract" });
  await browser.waitFor("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled", { what: "channel" });
}

const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el) throw new Error('no ${selector.replace(/'/g, "")}'); el.click(); return true; })()`);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${JSON.stringify(selector)}) || {}).textContent || ''`);
const shot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
const calls = (op) => browser.evaluate(`window.__fake.calls.filter((c) => c.op === ${JSON.stringify(op)}).map((c) => c.request)`);
// Mean grey (0 black .. 255 white) of the chart between two frequencies of
// the spectrogram panel at time t, read back from the canvas.
const spectrogramGrey = (t, lowHz, highHz) => browser.evaluate(`(() => {
  const c = document.querySelector('#chart');
  const p = JSON.parse(c.dataset.spectrogramPanel);
  const [s, e] = c.dataset.range.split('-').map(Number);
  const dpr = c.width / c.clientWidth;
  const x = Math.round((p.left + (${t} - s) / (e - s) * p.width) * dpr);
  const y = (f) => (p.top + p.height - f / p.topHz * p.height) * dpr;
  const column = c.getContext('2d').getImageData(x, Math.ceil(y(${highHz})), 1, Math.floor(y(${lowHz})) - Math.ceil(y(${highHz}))).data;
  let sum = 0;
  for (let i = 0; i < column.length; i += 4) sum += (column[i] + column[i + 1] + column[i + 2]) / 3;
  return sum / (column.length / 4);
})()`);
const rowText = (name) => browser.evaluate(`[...document.querySelectorAll('#filerows .filerow')].map((r) => r.textContent).find((t) => t.includes(${JSON.stringify(name)})) || ''`);

test("the acoustic road: list, check settings, route by length, follow, retry, save, view", async () => {
  await open({ files: CORPUS, failFirst: { "e.wav": "analysis_cpp_failed" } });
  assert.equal(await textOf("#title"), "Acoustic analysis", "the window's locale comes from hello");
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 6", { what: "listing" });
  await browser.waitFor(`window.__fake.calls.filter((c) => c.op === 'file_probe').length >= 8 &&
    [...document.querySelectorAll('#filerows .filerow')].every((r) => !r.textContent.includes('reading'))`, { what: "headers read" });
  assert.match(await rowText("a.wav"), /2\.00 s.*16000 Hz.*1/);
  assert.match(await rowText("a.wav"), /a\.TextGrid/, "the TextGrid of the same name is paired");
  assert.match(await rowText("b.wav"), /20:00\.0/);
  assert.match(await rowText("bad.wav"), /not a readable WAV recording/);
  assert.match(await rowText("short.wav"), /shorter than its header declares/, "a file that will not decode says so in its row");
  // and offers neither play nor open, which would only fail on it: its buttons give the row's reason
  const shortButtons = await browser.evaluate(`[...[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes('short.wav'))
    .querySelectorAll('.actions button')].map((b) => ({ disabled: b.disabled, title: b.title }))`);
  assert.equal(shortButtons.length, 2);
  for (const b of shortButtons) assert.ok(b.disabled && /shorter than its header declares/.test(b.title), JSON.stringify(b));
  assert.match(await rowText("gone.wav"), /The file permission has expired\. Refresh the list\./, "catalogue text, in English");
  await shot("files.png");

  // settings: an F0 range in the wrong order is caught before anything is sent
  await browser.evaluate(`document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => { if (!b.checked) b.click(); }); true`);
  await click("nav button[data-view=settings]");
  await browser.evaluate(`(() => { const i = document.querySelector('input[name=min_f0]'); i.value = '900'; i.dispatchEvent(new Event('input')); })()`);
  await click("#submit");
  await browser.waitFor("document.querySelector('#problems')", { what: "problems" });
  assert.match(await textOf("#problems"), /lowest F0 must be below the highest F0/);
  await shot("settings-invalid.png");
  assert.equal((await calls("submit")).length, 0, "nothing submitted with invalid settings");
  await browser.evaluate(`(() => { const i = document.querySelector('input[name=min_f0]'); i.value = '60'; i.dispatchEvent(new Event('input')); })()`);
  await browser.waitFor(`[...document.querySelectorAll('#tier option')].some((o) => o.value === 'words')`, { what: "tiers of the paired TextGrid" });
  await browser.evaluate(`(() => { const s = document.querySelector('#tier'); s.value = 'words'; s.dispatchEvent(new Event('change')); })()`);
  await click("#submit");
  await browser.waitFor("document.querySelectorAll('.job').length >= 2", { what: "jobs" });
  // what was left out says why, in its row's words
  assert.match(await textOf("#banner-text"), /short\.wav: The recording is shorter than its header declares/);

  const submits = await calls("submit");
  const names = (s) => s.inputs.map((i) => i.audio);
  const extended = submits.filter((s) => s.config.extended);
  const oneFile = submits.filter((s) => !s.config.extended);
  const ids = await browser.evaluate(`Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))`);
  // one-file results hold at most 200,000 cells and 2,000,000 decoded samples
  assert.deepEqual(oneFile.flatMap(names).sort(), [ids["a.wav"], ids["e.wav"]].sort(), "2 s, and 12.5 s of stereo at 44.1 kHz, fit one file");
  assert.deepEqual(extended.flatMap(names).sort(), [ids["b.wav"], ids["c.wav"], ids["d.wav"]].sort(),
    "20 min, 12 s of stereo at 96 kHz (samples) and 13.5 s with every measure (cells) take the extended path");
  assert.equal(oneFile[0].inputs[0].textgrid, ids["a.TextGrid"]);
  assert.equal(oneFile[0].config.settings.min_f0, 60);
  assert.ok(!submits.flatMap(names).includes(ids["bad.wav"]), "an unreadable WAV is not submitted");

  // follow the jobs; the failing item shows its error in words and retries
  await browser.waitFor(`[...document.querySelectorAll('.job')].every((j) => ['succeeded', 'partial', 'failed'].includes(j.dataset.state))`, { what: "jobs ended", timeoutMs: 30000 });
  const jobsText = await textOf("#view-jobs");
  assert.match(jobsText, /An analysis step failed \(analysis_cpp_failed\)/);
  await shot("jobs-failed.png");
  await browser.evaluate(`[...document.querySelectorAll('#view-jobs button')].find((b) => b.textContent === 'Retry').click()`);
  await browser.waitFor(`[...document.querySelectorAll('.job')].every((j) => j.dataset.state === 'succeeded')`, { what: "retry succeeded", timeoutMs: 30000 });
  assert.equal((await calls("retry")).length, 1);

  // closing the window asks first while finished results are not saved
  const closeAsks = () => browser.evaluate("(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e); return e.defaultPrevented; })()");
  assert.equal(await closeAsks(), true);
  await browser.evaluate("window.confirm = () => false; window.__fake.askClose('t1'); true");
  await browser.waitFor("window.__fake.closeReplies.length === 1", { what: "close answer" });
  const refusedClose = await browser.evaluate("window.__fake.closeReplies[0]");
  assert.equal(refusedClose.token, "t1");
  assert.equal(refusedClose.allowed, false);
  assert.match(refusedClose.message, /not saved/);

  // segmentation along the chosen tier follows once the analyses have ended
  await browser.waitFor(`window.__fake.calls.some((c) => c.op === 'submit' && c.request.operation === 'textgrid_segment')`, { what: "segmentation" });
  const segment = (await calls("submit")).find((s) => s.operation === "textgrid_segment");
  assert.equal(segment.layer, "words");
  assert.equal(segment.config, null);
  assert.deepEqual(segment.inputs, [{ audio: ids["a.wav"], textgrid: ids["a.TextGrid"], parent_result: null }], "only the recording with that tier");
  await browser.waitFor(`[...document.querySelectorAll('.job')].length === 3 && [...document.querySelectorAll('.job')].every((j) => j.dataset.state === 'succeeded')`, { what: "segmented", timeoutMs: 30000 });
  // one click, one card: both analysis paths and the segmentation are its parts
  assert.equal(await browser.evaluate("document.querySelectorAll('.job-card').length"), 1);
  assert.equal(await browser.evaluate("document.querySelectorAll('.job-card .job').length"), 3);
  assert.match(await textOf(".job-card .card-title"), /Analysis of 5 recordings/);
  // the recordings without that tier are named in the card, not in a red banner
  assert.match(await textOf(".job-card .note"), /Not segmented .*“words”.*: .*d\.wav/);
  assert.doesNotMatch(await textOf("#banner-text"), /no TextGrid/);

  // save beside the recordings
  await browser.evaluate(`[...document.querySelectorAll('#view-jobs button')].filter((b) => b.textContent === 'Save beside recordings').forEach((b) => b.click())`);
  // first the list of what each save will write, and nothing written yet
  await browser.waitFor("document.querySelectorAll('.save-plan').length === 3", { what: "save plans" });
  assert.equal((await calls("save")).length, 0, "nothing is written before the user confirms");
  const plans = await browser.evaluate("[...document.querySelectorAll('.save-plan p, .save-plan li')].map((p) => p.textContent).join('\\n')");
  assert.match(plans, /^a\/a_words_ba_0001\.wav$/m, "the segments of a.wav go into its own folder");
  assert.match(plans, /^New folder: a$/m);
  assert.match(plans, /e\.zav\.sqlite/);
  await shot("save-plan.png");
  await browser.evaluate(`[...document.querySelectorAll('.save-plan button[data-action=confirm-save]')].forEach((b) => b.click())`);
  await browser.waitFor(`document.querySelector('#view-jobs').textContent.includes('Saved 6 files') && document.querySelector('#view-jobs').textContent.includes('Saved 4 files')`, { what: "saved" });
  assert.equal(await browser.evaluate("document.querySelectorAll('.save-plan').length"), 0, "the lists close once saved");
  assert.equal(await closeAsks(), false, "nothing left to lose once saved");
  await browser.evaluate("window.__fake.askClose('t2'); true");
  assert.deepEqual(await browser.evaluate("window.__fake.closeReplies[1]"), { token: "t2", allowed: true, message: "" });
  const saves = await calls("save");
  assert.ok(saves.length >= 1 && saves.every((s) => s.beside_sources === true && s.directory === "G1"));

  // the result view of the short recording
  await browser.evaluate(`[...document.querySelectorAll('#view-jobs tr')].filter((r) => r.cells[0].textContent === 'a.wav').map((r) => [...r.querySelectorAll('button')].find((b) => b.textContent === 'View')).find(Boolean).click()`);
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs", { what: "chart" });
  await browser.waitFor("/F0 - Praat.*Hz/.test(document.querySelector('#param-table').textContent)", { what: "the table of the visible range" });
  // the table's mean is the signed mean: never outside min and max
  const rows = await browser.evaluate(`[...document.querySelectorAll('#param-table tr[data-key]')].filter((r) => !r.hidden).map((r) => [...r.cells].map((c) => c.textContent))`);
  assert.ok(rows.length >= 7);
  for (const [name, , , mean, min, max] of rows) assert.ok(Number(min) <= Number(mean) && Number(mean) <= Number(max), `${name}: ${mean} in ${min}..${max}`);
  assert.match(await textOf("#param-table th:nth-child(4)"), /^Mean$/);
  await browser.waitFor(`document.querySelector('#chart').dataset.tiers === 'words|phones'`, { what: "the paired TextGrid's tiers join the result's own, each in its lane" });
  // the spectrogram of the recording under the formant tracks, for the visible window
  await browser.waitFor("document.querySelector('#chart').dataset.spectrogram === '0.000-2.000'", { what: "spectrogram" });
  const before = await browser.evaluate("document.querySelector('#chart').dataset.range");
  await click("#zoom-in");
  await browser.waitFor(`document.querySelector('#chart').dataset.range !== ${JSON.stringify(before)}`, { what: "zoom" });
  await browser.waitFor("document.querySelector('#chart').dataset.spectrogram === '0.500-1.500'", { what: "the zoomed window's spectrogram" });
  const previews = await calls("preview");
  const canvasColumns = await browser.evaluate("Math.min(1000, Math.round(JSON.parse(document.querySelector('#chart').dataset.spectrogramPanel).width * (window.devicePixelRatio || 1)))");
  assert.deepEqual(previews.at(-1), { id: ids["a.wav"], start: 0.5, end: 1.5, width: canvasColumns, channel: 0 }, "the first channel, at the plot's pixel width");
  assert.ok(previews.length <= 3, `one request per window (${previews.length})`);
  // in place: the voice bar dark in voiced frames, white in the pause after 0.55 s; the top of the band white
  assert.ok(await spectrogramGrey(0.53, 100, 280) < 100, "voiced frames are dark at the bottom");
  assert.ok(await spectrogramGrey(0.57, 100, 280) > 220, "the pause is white, at its time");
  assert.ok(await spectrogramGrey(1.2, 100, 280) < 100);
  assert.ok(await spectrogramGrey(0.53, 4500, 4900) > 200, "rows from the lowest frequency: the top is empty");
  assert.equal(await textOf("#spectrogram-status"), "");
  await shot("result.png");
  // "Download CSV": every frame of the visible range, time and each measure; the summary is its own file
  await browser.evaluate(`(() => {
    window.__downloads = [];
    HTMLAnchorElement.prototype.click = function () { const name = this.download; fetch(this.href).then((r) => r.text()).then((text) => window.__downloads.push({ name, text })); };
    document.querySelector('#download-frames').click();
    document.querySelector('#download-summary').click();
    return true;
  })()`);
  await browser.waitFor("window.__downloads.length === 2", { what: "downloads" });
  const downloads = await browser.evaluate("window.__downloads.slice().sort((a, b) => a.name.localeCompare(b.name))");
  const [framesFile, summaryFile] = downloads;
  assert.equal(framesFile.name, "a frames 0.500-1.500s.csv");
  const lines = framesFile.text.trim().split("\r\n");
  assert.match(lines[0], /^time_s,F0 - Praat \(Hz\),F0 - REAPER \(Hz\),F1 - Praat \(Hz\)/);
  assert.equal(lines.length - 1, 201, "the frames from 0.5 s to 1.5 s at 5 ms");
  assert.deepEqual([lines[1].split(",")[0], lines.at(-1).split(",")[0]], ["0.5", "1.5"]);
  assert.equal(summaryFile.name, "a summary 0.500-1.500s.csv");
  assert.match(summaryFile.text, /^parameter,unit,count,mean,min,max,start_s,end_s\r\nF0 - Praat,Hz,/);
  assert.equal(await browser.evaluate("window.__fake.busy"), 0, "the page never sent two general task operations at once");
});

test("View opens a finished analysis where the store keeps it, before any save; a long one window by window", async () => {
  await open({ files: [...CORPUS] });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 6", { what: "listing" });
  await browser.evaluate(`[...document.querySelectorAll('#filerows .filerow')].filter((r) => ['a.wav', 'b.wav'].some((n) => r.textContent.includes(n))).forEach((r) => r.querySelector('input').click()); true`);
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor(`document.querySelectorAll('.job').length === 2 && [...document.querySelectorAll('.job')].every((j) => j.dataset.state === 'succeeded')`, { what: "analysed", timeoutMs: 30000 });
  const viewOf = (name) => browser.evaluate(`[...document.querySelectorAll('#view-jobs tr')].filter((r) => r.cells[0].textContent === ${JSON.stringify(name)}).map((r) => [...r.querySelectorAll('button')].find((b) => b.textContent === 'View')).find(Boolean).click()`);

  await viewOf("a.wav");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs", { what: "chart of the stored result", timeoutMs: 30000 });
  // The table follows once the view rests.
  await browser.waitFor("document.querySelector('#param-table').textContent.includes('F0 - Praat')", { what: "table of the stored result" });
  assert.match(await textOf("#param-table"), /F0 - Praat.*Hz/);
  assert.equal(await browser.evaluate("document.querySelector('#chart').dataset.range"), "0.000-2.000", "the whole recording");
  const stored = await calls("job_parameters");
  assert.equal(stored.length, 1);
  assert.match(stored[0].job, /^00000000-0000-4000-8000-/);
  assert.equal((await calls("save")).length, 0, "nothing was saved to view it");
  assert.equal((await calls("parameters")).length, 0, "no saved file was read");
  await shot("view-before-save.png");

  await click("nav button[data-view=jobs]");
  await viewOf("b.wav");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.range === '0.000-1800.000' && document.querySelector('#chart').dataset.drawMs", { what: "long result", timeoutMs: 30000 });
  const windows = (await calls("job_parameters")).slice(1);
  assert.ok(windows.some((w) => w.view && w.view.width <= 4000 && w.view.parameters.length >= 1), "later views ask for windows");
  assert.equal((await calls("save")).length, 0);
});

test("a View the shell refuses for another reason says that reason, not that the result is gone", async () => {
  await open({ files: [...CORPUS], resultOp: "busy" });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 6", { what: "listing" });
  await browser.evaluate(`[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes('a.wav')).querySelector('input').click()`);
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor(`document.querySelector('.job') && document.querySelector('.job').dataset.state === 'succeeded'`, { what: "analysed", timeoutMs: 30000 });
  await click("#view-jobs [data-action=view]");
  await browser.waitFor("document.querySelector('#view-result .problems')", { what: "the refusal", timeoutMs: 30000 });
  const message = await textOf("#view-result .problems");
  assert.match(message, /A preview is already being read/);
  assert.doesNotMatch(message, /no longer kept/);
});

test("a result the store no longer holds falls back to the saved pair; a large bundle is read in windows", async () => {
  await open({ files: [...CORPUS], resultOp: "refuse" });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 6", { what: "listing" });
  await browser.evaluate(`[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes('a.wav')).querySelector('input').click()`);
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor(`document.querySelector('.job') && document.querySelector('.job').dataset.state === 'succeeded'`, { what: "analysed", timeoutMs: 30000 });
  await browser.evaluate(`[...document.querySelectorAll('#view-jobs button')].find((b) => b.textContent === 'Save beside recordings').click()`);
  await browser.waitFor("document.querySelector('.save-plan button[data-action=confirm-save]')", { what: "save plan" });
  await click(".save-plan button[data-action=confirm-save]");
  await browser.waitFor(`document.querySelector('#view-jobs').textContent.includes('Saved 2 files')`, { what: "saved" });
  await browser.evaluate(`[...document.querySelectorAll('#view-jobs button')].find((b) => b.textContent === 'View').click()`);
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs", { what: "chart of the saved pair", timeoutMs: 30000 });
  const savedId = await browser.evaluate("window.__fake.scenario.files.length") + 1; // the save adds a.xlsx, then a.zav.sqlite
  assert.equal((await calls("job_parameters")).length, 1, "the stored result was asked for once");
  assert.ok((await calls("parameters")).every((p) => p.id === `F${savedId}`), "then the saved a.zav.sqlite is read");

  // open the 30-minute bundle directly from the listing
  await click("nav button[data-view=files]");
  await browser.evaluate("window.__fake.calls.length = 0");
  await browser.evaluate(`[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes('long.zav.sqlite')).querySelector('button').click()`);
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs && document.querySelector('b').textContent", { what: "bundle chart", timeoutMs: 30000 });
  await browser.waitFor("document.querySelector('#chart').dataset.range === '0.000-1800.000'", { what: "whole bundle" });
  const windows = await calls("parameters");
  const sized = windows.filter((w) => w.view);
  assert.ok(sized.length >= 1);
  assert.ok(sized.every((w) => w.view.width <= 4000 && w.view.parameters.length <= 128 && w.view.end <= 1800));
  await click("#zoom-in");
  await click("#zoom-in");
  await browser.waitFor("document.querySelector('#chart').dataset.range === '675.000-1125.000'", { what: "two zoom steps" });
  const last = (await calls("parameters")).pop();
  assert.deepEqual([last.view.start, last.view.end], [675, 1125], "only the visible range is asked for");
  await shot("bundle.png");
});

test("bad input keeps the page working: 10,000 files, a restarting service", async () => {
  const many = Array.from({ length: 10000 }, (_, i) => ({ name: `rec${String(i).padStart(5, "0")}.wav`, kind: "audio", wav: wav(1 + (i % 7)) }));
  await open({ files: many, failGets: 3 });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length > 0", { what: "listing" });
  const rendered = await browser.evaluate("document.querySelectorAll('#filerows .filerow').length");
  assert.ok(rendered < 120, `only the rows in view exist (${rendered})`);
  assert.match(await textOf("#view-files"), /10000 audio/);
  await browser.evaluate(`(() => { const l = document.querySelector('#filelist'); l.scrollTop = 28 * 9990; l.dispatchEvent(new Event('scroll')); })()`);
  await browser.waitFor(`document.querySelector('#filerows').textContent.includes('rec09999.wav')`, { what: "scrolled to the end" });
  // submit two; the service does not answer the first polls
  await browser.evaluate(`[...document.querySelectorAll('#filerows input[type=checkbox]')].slice(-2).forEach((b) => b.click()); true`);
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor("!document.querySelector('#banner').hidden && document.querySelector('#banner-text').textContent.includes('not answering')", { what: "service banner" });
  await shot("service-restart.png");
  await browser.waitFor(`[...document.querySelectorAll('.job')].length > 0 && [...document.querySelectorAll('.job')].every((j) => j.dataset.state === 'succeeded')`, { what: "recovered", timeoutMs: 40000 });
  assert.ok(await browser.evaluate("document.querySelector('#banner').hidden"), "the banner goes once the service answers");
});

test("the language follows the chooser and the window is told", async () => {
  await open({ files: CORPUS, locale: "zh-CN" });
  assert.equal(await textOf("#title"), "声学分析");
  await browser.evaluate(`(() => { const s = document.querySelector('#lang'); s.value = 'ja'; s.dispatchEvent(new Event('change')); })()`);
  await browser.waitFor("document.querySelector('#title').textContent === '音響分析'", { what: "ja" });
  await click("#choose-folder");
  const catalogue = JSON.parse(readFileSync(join(here, "../../../desktop/src/zav_desktop/native_messages.json"), "utf8"));
  const expired = catalogue.messages.find((m) => m[0] === "errors.files.fileGrantExpired")[3];
  await browser.waitFor(`[...document.querySelectorAll('#filerows .filerow')].some((r) => r.textContent.includes(${JSON.stringify(expired)}))`, { what: "ja catalogue text" });
  const locales = (await browser.evaluate("window.__fake.calls.filter((c) => c.op === 'locale').map((c) => c.request.purpose)"));
  assert.deepEqual(locales, ["ja"]);
  await shot("ja.png");

  // A language chosen while the shell's greeting is on its way stands.
  await browser.navigate(`${base}index.html`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify({ files: CORPUS, locale: "zh-CN", helloDelayMs: 400 })};\n${fakeSource}` });
  await browser.waitFor("!!window.__fake && window.__fake.calls.some((c) => c.op === 'hello') && !!document.querySelector('#lang')", { what: "greeting asked" });
  await browser.evaluate(`(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); })()`);
  await browser.waitFor("performance.getEntriesByName('zav-interactive').length > 0", { what: "greeting answered" });
  assert.equal(await textOf("#title"), "Acoustic analysis");
  assert.equal(await browser.evaluate("document.documentElement.lang"), "en");
});

test("cancel stops a batch: the running recording ends, the rest never start", async () => {
  const files = ["x1.wav", "x2.wav", "x3.wav"].map((name) => ({ name, kind: "audio", wav: wav(1) }));
  await open({ files, delayMs: 20 });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length === 3", { what: "listing" });
  await browser.evaluate(`document.querySelectorAll('#filerows input[type=checkbox]').forEach((b) => b.click()); true`);
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor(`[...document.querySelectorAll('#view-jobs button')].some((b) => b.textContent === 'Cancel')`, { what: "cancel button" });
  await browser.evaluate(`[...document.querySelectorAll('#view-jobs button')].find((b) => b.textContent === 'Cancel').click()`);
  await browser.waitFor(`document.querySelector('.job') && ['cancelled', 'partial'].includes(document.querySelector('.job').dataset.state)`, { what: "cancelled", timeoutMs: 20000 });
  assert.equal((await calls("cancel")).length, 1);
  const states = await browser.evaluate(`[...document.querySelectorAll('.job tr')].map((r) => r.cells[1].textContent)`);
  assert.deepEqual(states.slice(1), ["waiting", "waiting"], "the later recordings never started");
  const hints = await browser.evaluate(`[...document.querySelectorAll('.job tr')].map((r) => r.cells[1].title)`);
  assert.match(hints[1], /not handed to the analysis worker yet/i, "waiting says what it waits for");
  assert.equal(await browser.evaluate(`[...document.querySelectorAll('#view-jobs button')].some((b) => b.textContent === 'Cancel')`), false);
});

test("the spectrogram: a busy slot is retried, failures are worded, the tracks are always drawn", async () => {
  const files = [
    { name: "a.wav", kind: "audio", wav: wav(2) },
    { name: "a.zav.sqlite", kind: "parameter", size: 90000 },
    { name: "big.wav", kind: "audio", wav: wav(40 * 60), size: 76800044 },
    { name: "big.zav.sqlite", kind: "parameter", size: 90000 },
    { name: "orphan.zav.sqlite", kind: "parameter", size: 90000 },
    // 200 s of six 32-bit channels at 96 kHz: over 64 MB, with a listening copy
    { name: "wide.wav", kind: "audio", wav: wav(200, 96000, 6, 32), size: 460800044 },
    { name: "wide.zav.sqlite", kind: "parameter", size: 90000 },
  ];
  const openBundle = async (name) => {
    await click("nav button[data-view=files]");
    await browser.evaluate(`[...document.querySelectorAll('#filerows .filerow')].find((r) => r.textContent.includes(${JSON.stringify(name)})).querySelector('button').click()`);
    await browser.waitFor(`document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs && document.querySelector('#view-result b').textContent === ${JSON.stringify(name)}`, { what: name, timeoutMs: 30000 });
  };
  const panels = () => browser.evaluate("document.querySelector('#chart').dataset.spectrogramPanel");

  await open({ files, previewBusyFirst: 2, longRows: 24000 });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length === 7", { what: "listing" });
  await openBundle("a.zav.sqlite");
  await browser.waitFor("document.querySelector('#chart').dataset.spectrogram === '0.000-2.000'", { what: "spectrogram after busy answers" });
  assert.equal(await browser.evaluate("window.__fake.previewBusy"), 2);
  const asked = await calls("preview");
  assert.equal(asked.length, 3, "the same window asked again after each busy answer");
  assert.ok(asked.every((p) => p.end === 2), "never past the recording's end (the result runs to 120 s)");
  assert.equal(await textOf("#spectrogram-status"), "", "busy is not shown");

  await openBundle("big.zav.sqlite");
  await browser.waitFor("document.querySelector('#spectrogram-status').textContent !== ''", { what: "too large" });
  assert.equal(await textOf("#spectrogram-status"), "The file exceeds the current preview size limit.");
  assert.equal((await calls("preview")).length, 3, "nothing asked for a recording over the limit");
  assert.equal(await panels(), "", "the formants keep their own panel");

  // Over 64 MB with a listening copy: the spectrogram comes from the copy,
  // asked for only once the shell has made it.
  await openBundle("wide.zav.sqlite");
  await browser.waitFor("/^0\\.000-/.test(document.querySelector('#chart').dataset.spectrogram || '') && document.querySelector('#spectrogram-status').textContent === ''",
    { what: "spectrogram from the listening copy", timeoutMs: 30000 });
  const wideId = await browser.evaluate("window.__fake.scenario.files.findIndex((f) => f.name === 'wide.wav')");
  const order = await browser.evaluate(`window.__fake.calls.filter((c) => (c.op === 'research_audio' || c.op === 'preview') && c.request.id === 'F${wideId}').map((c) => c.op)`);
  assert.equal(order[0], "research_audio", `the copy first: ${order}`);
  assert.ok(order.includes("preview"), `then the spectrogram: ${order}`);
  await shot("spectrogram-listening-copy.png");

  await openBundle("orphan.zav.sqlite");
  assert.match(await textOf("#spectrogram-status"), /no recording named orphan\.wav/);

  await open({ files, previewFail: "preview_timeout", longRows: 24000 });
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length === 7", { what: "listing" });
  await openBundle("a.zav.sqlite");
  await browser.waitFor("document.querySelector('#spectrogram-status').textContent !== '' && !document.querySelector('#spectrogram-status').textContent.includes('Computing')", { what: "timeout message" });
  assert.equal(await textOf("#spectrogram-status"), "The spectrogram preview timed out. Reduce the input and try again.");
  assert.notEqual(await panels(), "", "the panel stays, empty");
  await click("#zoom-in");
  await browser.waitFor("document.querySelector('#chart').dataset.range === '30.000-90.000'", { what: "the tracks still zoom" });
  await shot("spectrogram-failed.png");
});

test("settings come back from the last session and are kept as they change; lip measures start unticked and read in English", async () => {
  const files = [{ name: "a.wav", kind: "audio", wav: wav(2) }];
  await open({ files });
  await click("nav button[data-view=settings]");
  const lip = await browser.evaluate(`[...document.querySelectorAll('input[data-key^=Lip]')].map((b) => [b.checked, b.parentElement.textContent.trim()])`);
  assert.deepEqual(lip, [[false, "Lip area"], [false, "Lip width"], [false, "Lip opening"], [false, "Lip roundness"]], "plain audio has no lip data");
  assert.equal(await browser.evaluate("document.querySelectorAll('input[data-key]:checked').length"), 76);

  await open({ files, pageSettings: { form: { min_f0: "75,5", max_f0: "400" }, keys: ["pF0", "CPP_pF0"] } });
  await click("nav button[data-view=settings]");
  assert.equal(await browser.evaluate("document.querySelector('input[name=min_f0]').value"), "75,5");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('input[data-key]:checked')].map((b) => b.dataset.key)"), ["pF0", "CPP_pF0"]);
  await browser.evaluate(`(() => { const i = document.querySelector('input[name=max_f0]'); i.value = '350'; i.dispatchEvent(new Event('input')); })()`);
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'page_settings')", { what: "settings kept" });
  const kept = (await calls("page_settings")).at(-1).value;
  assert.deepEqual([kept.form.min_f0, kept.form.max_f0, kept.keys], ["75,5", "350", ["pF0", "CPP_pF0"]]);
  // the decimal comma goes to the service as a number
  await click("nav button[data-view=files]");
  await click("#choose-folder");
  await browser.waitFor("document.querySelector('#filerows input[type=checkbox]')", { what: "listing" });
  await browser.evaluate("document.querySelector('#filerows input[type=checkbox]').click()");
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'submit')", { what: "submitted" });
  const config = (await calls("submit"))[0].config;
  assert.deepEqual([config.settings.min_f0, config.settings.max_f0, config.selection.keys], [75.5, 350, ["pF0", "CPP_pF0"]]);
});

test("the result view: one octave error leaves the F0 axis to the contour; every tier has a lane; a burst of wheel notches is one draw per frame", async () => {
  await open({ files: [{ name: "a.wav", kind: "audio", wav: wav(2) }, { name: "a.TextGrid", kind: "textgrid", size: 900 }], octaveError: true });
  await click("#choose-folder");
  await browser.waitFor("document.querySelector('#filerows input[type=checkbox]')", { what: "listing" });
  await browser.evaluate("document.querySelector('#filerows input[type=checkbox]').click()");
  await click("nav button[data-view=settings]");
  await click("#submit");
  await browser.waitFor("[...document.querySelectorAll('#view-jobs button')].some((b) => b.dataset.action === 'view')", { what: "analysed", timeoutMs: 30000 });
  await browser.evaluate("[...document.querySelectorAll('#view-jobs button')].find((b) => b.dataset.action === 'view').click()");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.tiers === 'words|phones'", { what: "every tier: the result's own and its TextGrid's" });
  const [lo, hi] = (await browser.evaluate("document.querySelector('#chart').dataset.f0Axis")).split("-").map(Number);
  assert.ok(lo >= 30 && lo < 95 && hi > 150 && hi < 200, `the F0 axis runs ${lo}..${hi} Hz for a contour of 90..150 Hz with one frame at 479 Hz`);
  // six notches within one frame: one draw
  const draws = await browser.evaluate(`(async () => {
    performance.clearMeasures('zav-plot');
    const c = document.querySelector('#chart'), r = c.getBoundingClientRect();
    for (let i = 0; i < 6; i++) c.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, clientX: r.left + r.width / 2, clientY: r.top + 50, cancelable: true }));
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return performance.getEntriesByName('zav-plot').length;
  })()`);
  assert.equal(draws, 1);
  const [start, end] = (await browser.evaluate("document.querySelector('#chart').dataset.range")).split("-").map(Number);
  assert.ok(Math.abs((end - start) - 2 / 64) < 2e-3, `six notches zoomed 64 times (${start}..${end})`);
  await shot("result-tiers.png");
});

test("a verified update the shell can install asks first, is refused in words while work runs, then hands over", async () => {
  const busy = "请先停止录音、录前检测和后台处理，再更新。";
  await open({ files: CORPUS.slice(0, 1), updates: {
    preferences: [{ ok: true, value: { currentVersion: "1.3.0", source: "auto", channel: "stable", autoCheck: false } }],
    check: [{ ok: true, value: { status: "available", candidate: { id: "r1", version: "1.4.0", notes: "Faster LPC." }, sources: {} } }],
    download: [{ ok: true, value: { downloadId: "d1", name: "Corvane-1.4.0-portable.zip", verified: true, applyAvailable: true } }],
    apply: [{ ok: false, error: { code: "APPLY_BUSY", message: busy, display: { key: "native.errors.updates.busyRecording" } } },
      { ok: true, value: { started: true } }],
  } });
  await click("nav button[data-view=settings]");
  await browser.waitFor("document.querySelector('#updates-check')", { what: "updates panel" });
  await click("#updates-check");
  await browser.waitFor("document.querySelector('#updates-download')", { what: "candidate" });
  await click("#updates-download");
  await browser.waitFor("document.querySelector('#updates-apply')", { what: "install offered" });
  const applies = () => browser.evaluate("window.__fake.updateRequests.filter((r) => r.operation === 'apply').map((r) => r.args)");

  await browser.evaluate("window.confirm = () => false; true");
  await click("#updates-apply");
  assert.deepEqual(await applies(), [], "nothing is asked of the shell before the user confirms");

  await browser.evaluate("window.confirm = () => true; true");
  await click("#updates-apply");
  await browser.waitFor("document.querySelector('#updates-error')", { what: "busy refusal" });
  assert.equal(await textOf("#updates-error"), "Stop recording, the level check and background processing first, then update.");
  await browser.evaluate("document.querySelector('#updates-panel').scrollIntoView(); true");
  await shot("updates-busy.png");

  await click("#updates-apply");
  await browser.waitFor("/Closing the window/.test(document.querySelector('#updates-message').textContent)", { what: "handed over" });
  assert.deepEqual(await applies(), [{ downloadId: "d1", confirmed: true }, { downloadId: "d1", confirmed: true }]);
  assert.equal(await browser.evaluate("!!document.querySelector('#updates-error')"), false);
});


test("a banner stays with the module that raised it", async () => {
  const refusal = "目录授权已失效，请重新选择。";
  await open({ files: CORPUS, capabilities: ["acoustic_analysis", "textgrid_segment", "lpc_analysis"], failOps: { file_list: refusal } });
  const banner = () => browser.evaluate("document.querySelector('#banner').hidden ? null : document.querySelector('#banner-text').textContent");
  await click("#choose-folder");
  await browser.waitFor("!document.querySelector('#banner').hidden", { what: "listing refused" });
  const shown = await banner();
  assert.equal(shown, "The folder permission has expired. Select the folder again.");
  await browser.waitFor("document.querySelector('#tab-M04')", { what: "LPC module offered" });
  await click("#tab-M04");
  assert.equal(await banner(), null, "the recordings' banner does not follow into the LPC module");
  await click("#tab-M01");
  assert.equal(await banner(), shown, "back in the acoustic analysis its banner is there again");
  await click("#banner-close");
  assert.equal(await banner(), null);
  await click("#tab-M04");
  await click("#tab-M01");
  assert.equal(await banner(), null, "a dismissed banner stays dismissed");
});

test("on a system the update's packages are not for, the panel names the version and offers no download", async () => {
  await open({ files: CORPUS.slice(0, 1), updates: {
    preferences: [{ ok: true, value: { currentVersion: "1.3.0", source: "auto", channel: "stable", autoCheck: false, applyAvailable: false,
      systemPlatform: "linux-x64", packagePlatform: "windows-x64" } }],
    check: [{ ok: true, value: { status: "available", candidate: { id: "r1", version: "1.4.0", notes: "Faster LPC." }, sources: {} } }],
  } });
  await click("nav button[data-view=settings]");
  await browser.waitFor("document.querySelector('#updates-check')", { what: "updates panel" });
  await click("#updates-check");
  await browser.waitFor("document.querySelector('#updates-other-system')", { what: "the other-system note" });
  assert.equal(await textOf("#updates-other-system"),
    "Version 1.4.0 comes only as a Windows package, which this computer (linux-x64) cannot install, so it is not offered for download. Get a build for this system from the release page.");
  assert.equal(await browser.evaluate("!!document.querySelector('#updates-download')"), false);
  assert.deepEqual(await browser.evaluate("window.__fake.updateRequests.map((r) => r.operation)"), ["preferences", "check"]);
  await browser.evaluate("document.querySelector('#updates-panel').scrollIntoView(); true");
  await shot("updates-other-system.png");
});

test("after a restart the recordings folder of the last session is open again", async () => {
  await open({ files: CORPUS.slice(0, 2), reopen: { id: "G1", label: "corpus", purpose: "input" } });
  // the folder comes back without the dialog
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 1", { what: "the kept folder listed" });
  assert.equal((await calls("file_list")).length, 1);
  assert.equal(await browser.evaluate("window.__fake.calls.filter((c) => c.op === 'choose').length"), 0);
  assert.deepEqual(await browser.evaluate("window.__fake.calls.filter((c) => c.op === 'reopen').map((c) => c.request.purpose)"), ["input"]);
});

test("a Klatt parameter file: a non-number is refused with its code, rows edited apart from the snapshot are offered beside it", async () => {
  await open({ files: CORPUS, capabilities: ["acoustic_analysis", "textgrid_segment", "speech_synthesis"] });
  await browser.waitFor("document.querySelector('#tab-M06')", { what: "Klatt module offered" });
  await click("#tab-M06");
  await browser.waitFor("document.querySelector('#m06-open-file') && document.querySelector('#m06-sequence')", { what: "Klatt view" });
  const picked = mkdtempSync(join(tmpdir(), "zav-klatt-pick-"));
  const config = defaultKlattConfig();
  const field = (text) => (/[",\r\n]/u.test(text) ? `"${text.replaceAll('"', '""')}"` : text);
  const csv = (rows, snapshot = JSON.stringify(config)) => [["Parameter", "Time", "Value", "Global"], ["__DURATION__", "2.0", "0", "False"],
    ["__VOWEL_INPUT__", "0", rows.sequence, "False"], ["__ZAV_CONFIG__", "0", snapshot, "False"],
    ["F0", "0.0", "120.0", "False"], ["F0", "2.0", rows.f0, "False"]].map((r) => r.map(field).join(",")).join("\r\n") + "\r\n";
  const pick = async (name, text) => {
    writeFileSync(join(picked, name), text);
    const { root } = await browser.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await browser.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#m06-open-file" });
    await browser.send("DOM.setFileInputFiles", { nodeId, files: [join(picked, name)] });
  };
  const banner = () => browser.evaluate("document.querySelector('#banner').hidden ? '' : document.querySelector('#banner-text').textContent");

  // NaN where a number belongs: the configuration's code, not a reader's error.
  await pick("nan.json", JSON.stringify(config).replace('"duration":2', '"duration":NaN'));
  await browser.waitFor("!document.querySelector('#banner').hidden", { what: "refusal shown" });
  assert.match(await banner(), /m06_duration_range/u);
  assert.doesNotMatch(await banner(), /Unexpected token/u);

  // Rows edited in a spreadsheet: the page says where they part and lets the user choose.
  await pick("edited.csv", csv({ sequence: "a i", f0: "150.0" }));
  await browser.waitFor("!!document.querySelector('#m06-choice')", { what: "choice offered" });
  assert.match(await textOf("#m06-choice"), /sequence, F0/u);
  await shot("klatt_parameter_choice.png");
  await click("#m06-use-rows");
  await browser.waitFor("!document.querySelector('#m06-choice')", { what: "choice made" });
  assert.equal(await browser.evaluate("document.querySelector('#m06-sequence').value"), "a i");

  // Rows that make no valid configuration say why; the snapshot is still there to take.
  await pick("broken.csv", csv({ sequence: "", f0: "nan" }));
  await browser.waitFor("!!document.querySelector('#m06-choice')", { what: "choice offered again" });
  assert.equal(await browser.evaluate("document.querySelector('#m06-use-rows').disabled"), true);
  assert.match(await textOf("#m06-choice"), /m06_invalid_curve/u);
  await click("#m06-use-snapshot");
  await browser.waitFor("!document.querySelector('#m06-choice')", { what: "snapshot taken" });
  assert.equal(await browser.evaluate("document.querySelector('#m06-sequence').value"), "");
});

// Batches an earlier window made, as the service lists them after a restart.
const EARLIER = (n) => `00000000-0000-4000-8000-0000000009${String(n).padStart(2, "0")}`;

test("after a restart a click's batches are one card again, saves say where they went, an earlier batch saves into the chosen folder", async () => {
  const kept = { m01Jobs: {
    [EARLIER(1)]: { group: "click-1", count: 2, name: "a.wav", saved: 2, savedIn: "corpus" },
    [EARLIER(2)]: { group: "click-1", count: 2, name: "a.wav", extended: true },
  } };
  await open({ files: CORPUS.slice(0, 3), reopen: { id: "G1", label: "corpus", purpose: "input" }, pageSettings: kept,
    earlier: [{ id: EARLIER(3), names: ["a.wav"] }, { id: EARLIER(2), names: ["b.wav"], extended: true }, { id: EARLIER(1), names: ["a.wav"] }] });
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 1", { what: "the kept folder listed" });
  await click("nav button[data-view=jobs]");
  await browser.waitFor("document.querySelectorAll('#view-jobs .job').length === 3", { what: "the earlier batches" });
  const cards = await browser.evaluate(`[...document.querySelectorAll('.job-card')].map((c) => ({ key: c.dataset.card,
    batches: [...c.querySelectorAll('.job')].map((j) => j.dataset.batch), text: c.textContent }))`);
  assert.deepEqual(cards.map((c) => [c.key, c.batches]), [[EARLIER(3), [EARLIER(3)]], ["click-1", [EARLIER(1), EARLIER(2)]]],
    "the two batches of one click are one card, in the order they were made");
  assert.match(cards[1].text, /Analysis of 2 recordings/);
  assert.match(cards[1].text, /Long-recording analysis/);
  assert.equal(await textOf(`[data-saved="${EARLIER(1)}"]`), "Saved 2 files in corpus.");
  assert.doesNotMatch(cards[0].text, /Saved/);

  // the shell knows no source folders of an earlier window's batch: it goes into the chosen folder, said before and after
  const save = `#view-jobs [data-batch="${EARLIER(3)}"] [data-action=save]`;
  assert.equal(await textOf(save), "Save into the chosen folder");
  assert.equal(await textOf(`#view-jobs [data-batch="${EARLIER(1)}"] [data-action=save]`), "Save into the chosen folder");
  await click(save);
  await browser.waitFor("document.querySelector('.save-plan')", { what: "the save's plan" });
  await click(".save-plan [data-action=confirm-save]");
  await browser.waitFor(`document.querySelector('[data-saved="${EARLIER(3)}"]')`, { what: "saved" });
  assert.equal(await textOf(`[data-saved="${EARLIER(3)}"]`), "Saved 2 files in corpus.");
  for (const op of ["save_plan", "save"]) {
    assert.deepEqual((await calls(op)).map((s) => [s.id, s.directory, s.beside_sources]), [[EARLIER(3), "G1", false]], op);
  }
  // and the next session knows it
  await browser.waitFor(`(window.__fake.scenario.pageSettings.m01Jobs || {})[${JSON.stringify(EARLIER(3))}]`, { what: "kept" });
  const next = await browser.evaluate("window.__fake.scenario.pageSettings.m01Jobs");
  assert.deepEqual(keptBatchExtras(next, EARLIER(3)), { saved: { count: 2, where: "corpus" } });
  assert.deepEqual(keptBatchExtras(next, EARLIER(1)), keptBatchExtras(kept.m01Jobs, EARLIER(1)));
});

test("after a restart every batch the service lists keeps its save, also beyond the newest twenty", async () => {
  const count = 30;
  const ids = Array.from({ length: count }, (_, i) => EARLIER(count - i));  // newest first
  // as an earlier version of the page kept them
  const kept = { m01Jobs: Object.fromEntries(ids.map((id) => [id, { saved: 2, savedIn: "corpus" }])) };
  await open({ files: CORPUS.slice(0, 3), reopen: { id: "G1", label: "corpus", purpose: "input" }, pageSettings: kept,
    earlier: ids.map((id) => ({ id, names: ["a.wav"] })) });
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 1", { what: "the kept folder listed" });
  await click("nav button[data-view=jobs]");
  await browser.waitFor(`document.querySelectorAll('#view-jobs .job').length === ${count}`, { what: "the earlier batches" });
  assert.equal(await textOf(`[data-saved="${EARLIER(1)}"]`), "Saved 2 files in corpus.", "the oldest batch's save");
  // a save makes the window keep its batches again
  await click(`#view-jobs [data-batch="${EARLIER(count)}"] [data-action=save]`);
  await browser.waitFor("document.querySelector('.save-plan')", { what: "the save's plan" });
  await click(".save-plan [data-action=confirm-save]");
  await browser.waitFor(`document.querySelector('[data-saved="${EARLIER(count)}"]')`, { what: "saved" });
  await browser.waitFor(`Array.isArray((window.__fake.scenario.pageSettings.m01Jobs || {})[${JSON.stringify(EARLIER(count))}])`, { what: "kept" });
  const next = await browser.evaluate("window.__fake.scenario.pageSettings.m01Jobs");
  assert.deepEqual(Object.keys(next).sort(), [...ids].sort(), "every listed batch");
  for (const id of ids) assert.deepEqual(keptBatchExtras(next, id), { saved: { count: 2, where: "corpus" } }, id);
});

test("a result shown before its folder is listed takes up its waveform, spectrogram and tiers once the folder is", async () => {
  await open({ files: CORPUS.slice(0, 2), earlier: [{ id: EARLIER(1), names: ["a.wav"] }] });
  await click("nav button[data-view=jobs]");
  await browser.waitFor("document.querySelector('#view-jobs [data-action=view]')", { what: "the earlier result" });
  await click("#view-jobs [data-action=view]");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs", { what: "chart" });
  assert.equal(await browser.evaluate("document.querySelector('#chart').dataset.spectrogram"), "");
  assert.equal((await calls("research_audio")).length, 0, "no recording to draw");
  await click("nav button[data-view=files]");
  await click("#choose-folder");
  await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 1", { what: "listing" });
  await click("nav button[data-view=result]");
  await browser.waitFor("document.querySelector('#chart').dataset.spectrogram === '0.000-2.000'", { what: "the spectrogram" });
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'research_audio')", { what: "the waveform's audio" });
  await browser.waitFor("document.querySelector('#chart').dataset.tiers === 'words|phones'", { what: "the recording's TextGrid tiers" });
  assert.deepEqual((await calls("research_audio")).map((c) => c.id), ["F0"]);
});

test("a result whose name two subfolders hold takes up the recording of its content, and says so when neither is", async () => {
  const take = (name, digit) => ({ name, kind: "audio", wav: wav(2), sha: digit.repeat(64) });
  const files = [take("s1/a.wav", "1"), take("s2/a.wav", "2")];
  // the second take's content; then a content neither take holds
  for (const [digest, taken] of [["2".repeat(64), "F1"], ["3".repeat(64), null]]) {
    await open({ files, parents: true, earlier: [{ id: EARLIER(1), names: ["a.wav"], digests: [digest] }] });
    await click("nav button[data-view=jobs]");
    await browser.waitFor("document.querySelector('#view-jobs [data-action=view]')", { what: "the earlier result" });
    await click("#view-jobs [data-action=view]");
    await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs", { what: "chart" });
    await click("nav button[data-view=files]");
    await click("#choose-folder");
    await browser.waitFor("document.querySelectorAll('#filerows .filerow').length >= 2", { what: "listing" });
    await click("nav button[data-view=result]");
    if (taken) {
      await browser.waitFor("document.querySelector('#chart').dataset.spectrogram === '0.000-2.000'", { what: "the spectrogram" });
      await browser.waitFor("window.__fake.calls.some((c) => c.op === 'research_audio')", { what: "the waveform's audio" });
      assert.deepEqual((await calls("research_audio")).map((c) => c.id), [taken]);
      assert.equal(await textOf("#spectrogram-status"), "");
    } else {
      await browser.waitFor("/several recordings named a\\.wav/.test(document.querySelector('#spectrogram-status').textContent)",
        { what: "the note that no take is the result's recording" });
      assert.equal(await browser.evaluate("document.querySelector('#chart').dataset.spectrogram"), "");
      assert.equal((await calls("research_audio")).length, 0, "no other take is drawn in its place");
    }
    // each take's content was looked up by the shell, in the listing's order, and never more than once
    assert.deepEqual((await calls("parent")).map((c) => c.id), ["F0", "F1"]);
  }
});

test("the annotation editor's save suffix is kept with the window's settings; one the shell would refuse is named and not kept", async () => {
  const files = [{ name: "a.wav", kind: "audio", wav: wav(1) }];
  const openEditor = async (scenario) => {
    await open(scenario);
    await browser.waitFor("document.querySelector('#tab-M12')", { what: "annotation offered" });
    await click("#tab-M12");
    await click("#annotation-choose");
    await browser.waitFor("document.querySelector('#annotation-list button')", { what: "corpus" });
    await click("#annotation-list button");
    await browser.waitFor("document.querySelector('#annotation-suffix')", { what: "editor" });
  };
  const type = (text) => browser.evaluate(`(() => { const i = document.querySelector('#annotation-suffix'); i.value = ${JSON.stringify(text)}; i.dispatchEvent(new Event('input')); })()`);
  const keptSuffixes = () => browser.evaluate("window.__fake.calls.filter((c) => c.op === 'page_settings').map((c) => (c.request.value.m12 || {}).suffix)");

  await openEditor({ files });
  assert.equal(await browser.evaluate("document.querySelector('#annotation-suffix').value"), "_自动保存");
  await type("_take?");
  assert.equal(await textOf("#annotation-suffix-problem"), "The file name suffix is not valid.");
  assert.equal(await browser.evaluate("document.querySelector('#annotation-suffix').getAttribute('aria-invalid')"), "true");
  await type("_checked");
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'page_settings')", { what: "suffix kept" });
  assert.equal(await textOf("#annotation-suffix-problem"), "");
  assert.deepEqual(await keptSuffixes(), ["_checked"], "only the suffix the shell takes is kept");
  const kept = await browser.evaluate("window.__fake.scenario.pageSettings");

  // The next session starts with it, and the analysis form beside it stays.
  await openEditor({ files, pageSettings: kept });
  assert.equal(await browser.evaluate("document.querySelector('#annotation-suffix').value"), "_checked");
  assert.ok(kept.form && kept.keys, "the suffix is kept beside the analysis form");
  // A kept suffix the shell would refuse (a file edited by hand) gives way to the default.
  await openEditor({ files, pageSettings: { ...kept, m12: { suffix: "_a." } } });
  assert.equal(await browser.evaluate("document.querySelector('#annotation-suffix').value"), "_自动保存");
});

test("a refused job is named in the words of its code on the module's banner", async () => {
  const files = [{ name: "a.wav", kind: "audio", wav: wav(2) }];
  const cases = [
    ["analysis_sample_limit", "The recording exceeds an analysis limit (analysis_sample_limit)"],
    ["m06_platform_unverified", "Formant synthesis has not passed its runtime check on this computer. (m06_platform_unverified)"],
    ["font_unavailable", "A font the figures need is not available. (font_unavailable)"],
    ["m08_praat_error", "The operation failed: m08_praat_error"],
  ];
  for (const [code, shown] of cases) {
    await open({ files, failOps: { submit: code } });
    await click("#choose-folder");
    await browser.waitFor("document.querySelector('#filerows input[type=checkbox]')", { what: "listing" });
    await browser.evaluate("document.querySelector('#filerows input[type=checkbox]').click()");
    await click("nav button[data-view=settings]");
    await click("#submit");
    await browser.waitFor(`!document.querySelector('#banner').hidden && document.querySelector('#banner-text').textContent.includes(${JSON.stringify(code)})`,
      { what: `${code} refused` });
    assert.equal(await textOf("#banner-text"), shown, code);
  }
});

// Render tests of the LPC module in headless Chromium against the stand-in
// `files` object: the road from the start fragment through a free and an
// interval selection (real mouse and key events) to the envelope, the
// figure and the saved files; and a service without LPC.
//
//   node --test tests/render/lpc_render_test.mjs   (after the page is built)
// Environment as render_test.mjs; LPC_SCREENSHOT names an extra copy of the
// result's screenshot.

import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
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

const RATE = 48000;
const CORPUS = [
  { name: "vowel a.wav", kind: "audio", wav: { rate: RATE, channels: 1, bits: 16, frames: 2 * RATE, vowel: true } },
  { name: "vowel a.TextGrid", kind: "textgrid" },
  { name: "stereo.wav", kind: "audio", wav: { rate: 16000, channels: 2, bits: 16, frames: 16000, vowel: true } },
];
const WITH_LPC = ["acoustic_analysis", "textgrid_segment", "egg_analysis", "lpc_analysis"];
// The wave panel's geometry (views/lpc.js): plot margins, wave, spectrogram
// and lane heights.
const MARGIN_LEFT = 56, MARGIN_RIGHT = 12, WAVE_HEIGHT = 150, SPECTRO_HEIGHT = 120, LANE_HEIGHT = 30;

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  // tall enough that the whole view, waveform to figure, shows at once
  browser = await Browser.launch({ width: 1400, height: 1720 });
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
const type = (name, value) => browser.evaluate(`(() => { const i = document.querySelector('#lpc-settings [name=' + ${js(JSON.stringify(name))} + ']');
  i.value = ${js(value)}; i.dispatchEvent(new Event('input')); return true; })()`);
const rectOf = (selector) => browser.evaluate(`(() => { const r = document.querySelector(${js(selector)}).getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; })()`);
const mouse = (type, x, y, extra = {}) => browser.send("Input.dispatchMouseEvent", { type, x, y, button: "left", buttons: type === "mouseReleased" ? 0 : 1, clickCount: 1, ...extra });
const key = async (k) => {
  await browser.send("Input.dispatchKeyEvent", { type: "keyDown", key: k, text: k });
  await browser.send("Input.dispatchKeyEvent", { type: "keyUp", key: k });
};
const selectionCount = () => browser.evaluate("Number((document.querySelector('#lpc-selection-text') || { dataset: {} }).dataset.count)");
const computeDisabled = () => browser.evaluate("document.querySelector('#lpc-compute').disabled");

// Screen x of time `t` on the wave panel showing [0, seconds].
async function waveX(t, seconds) {
  const r = await rectOf("#lpc-wave");
  return r.left + MARGIN_LEFT + (t / seconds) * (r.width - MARGIN_LEFT - MARGIN_RIGHT);
}


// The vocal-tract studio is offered wherever the page carries the in-browser
// computation host (it runs there without a desktop worker): the module
// lists expected below gain it when this build of the page has one.
const withStudio = async (list, studio = "M10", before = "M11") => {
  const host = await browser.evaluate("!!document.querySelector('#compute-here') && !document.querySelector('#compute-here').parentElement.hidden");
  if (!host) return list;
  const at = list.indexOf(before);
  return [...list.slice(0, at), studio, ...list.slice(at)];
};

test("the LPC road: start fragment, recording and TextGrid, drag and interval selection, tiers, compute, envelope, figure, save", async () => {
  await open({ files: CORPUS, capabilities: WITH_LPC }, "#M04");
  await browser.waitFor("document.querySelector('#view-lpc') && !document.querySelector('#view-lpc').hidden", { what: "LPC view" });
  assert.equal(await textOf("#title"), "LPC spectrum", "#M04 opens the LPC module");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#module option')].map((o) => o.value)"), await withStudio(["M01", "M02", "M03", "M04", "M11", "M12"]));

  await click("#lpc-choose-folder");
  await browser.waitFor("document.querySelectorAll('#lpc-recording option').length === 3", { what: "recordings" });
  const ids = await browser.evaluate("Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))");
  await choose("#lpc-recording", ids["vowel a.wav"]);
  await browser.waitFor("document.querySelector('#lpc-wave') && !/Reading the waveform/.test(document.querySelector('#lpc-source').textContent) && document.querySelector('#lpc-tier')", { what: "waveform and tiers" });
  assert.equal(await browser.evaluate("document.querySelector('#lpc-textgrid').value"), ids["vowel a.TextGrid"], "the paired TextGrid is taken");
  assert.match(await textOf("#lpc-facts"), /48000 Hz · 1 channel/);
  assert.equal(await textOf("#lpc-tier"), "Tier: words");
  // the waveform is drawn: a column of the wave's colour in the middle of the panel
  const inked = await browser.evaluate(`(() => { const c = document.querySelector('#lpc-wave'); const g = c.getContext('2d');
    const d = g.getImageData(0, 0, c.width, Math.round(${WAVE_HEIGHT} * (window.devicePixelRatio || 1))).data; let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 80) n++; return n; })()`);
  assert.ok(inked > 1000, `waveform pixels: ${inked}`);
  assert.equal(await computeDisabled(), true, "nothing to compute before a selection");
  // the spectrogram preview of the visible window, painted under the waveform
  await browser.waitFor("window.__fake.calls.some((c) => c.op === 'preview')", { what: "spectrogram request" });
  const [preview] = await calls("preview");
  assert.deepEqual({ ...preview, width: null }, { id: ids["vowel a.wav"], start: 0, end: 2, channel: 0, width: null });
  await browser.waitFor(`(() => { const c = document.querySelector('#lpc-wave'); const k = window.devicePixelRatio || 1;
    const d = c.getContext('2d').getImageData(Math.round(${MARGIN_LEFT + 40} * k), Math.round(${WAVE_HEIGHT + 10} * k), 40, Math.round(${SPECTRO_HEIGHT - 20} * k)).data;
    let grey = 0; for (let i = 0; i < d.length; i += 4) if (d[i] === d[i + 1] && d[i] < 230) grey++; return grey > 200; })()`, { what: "spectrogram painted" });

  // a free drag: the count follows the pointer before the button is released
  const r = await rectOf("#lpc-wave");
  const waveY = r.top + WAVE_HEIGHT / 2;
  await mouse("mousePressed", await waveX(0.2, 2), waveY);
  await mouse("mouseMoved", await waveX(0.6, 2), waveY);
  const live = await selectionCount();
  assert.ok(Math.abs(live - 0.4 * RATE) < 200, `live count ${live}`);
  await mouse("mouseMoved", await waveX(1.4, 2), waveY);
  assert.ok(await selectionCount() > 48000);
  assert.match(await textOf("#lpc-selection"), /\/ 48000 samples.*more than 48000 samples; shorten it/);
  await mouse("mouseReleased", await waveX(1.4, 2), waveY);
  assert.equal(await browser.evaluate("document.querySelector('#lpc-selection-problem').dataset.problem"), "too_long");
  assert.equal(await computeDisabled(), true, "a selection beyond the bound cannot be computed");
  await mouse("mousePressed", await waveX(0.2, 2), waveY);
  await mouse("mouseMoved", await waveX(0.5, 2), waveY);
  await mouse("mouseReleased", await waveX(0.5, 2), waveY);
  assert.equal(await computeDisabled(), false);

  // a click on a labelled interval of a lane selects it; T cycles the tiers
  const laneY = (i) => r.top + WAVE_HEIGHT + SPECTRO_HEIGHT + i * LANE_HEIGHT + LANE_HEIGHT / 2;
  await mouse("mousePressed", await waveX(0.5, 2), laneY(0));
  await mouse("mouseReleased", await waveX(0.5, 2), laneY(0));
  assert.equal(await selectionCount(), 0.7 * RATE, "the interval 0.3–1.0 s of \"ba\"");
  assert.match(await textOf("#lpc-selection"), /Selection 0\.300–1\.000 s · 700\.0 ms · 33600 \/ 48000 samples · label “ba” \(tier words\)/);
  await key("t");
  assert.equal(await textOf("#lpc-tier"), "Tier: phones");
  await browser.evaluate("document.querySelector('#lpc-settings [name=order]').focus(); true");
  await key("t");
  assert.equal(await textOf("#lpc-tier"), "Tier: phones", "typing a T into a field does not change the tier");
  await browser.evaluate("document.activeElement.blur(); true");
  await key("T");
  assert.equal(await textOf("#lpc-tier"), "Tier: words", "the cycle wraps");
  // the wheel zooms about the pointer; the spectrogram follows the visible window
  const before = (await calls("preview")).length;
  await mouse("mouseWheel", await waveX(1, 2), waveY, { deltaX: 0, deltaY: -100, buttons: 0 });
  await browser.waitFor(`window.__fake.calls.filter((c) => c.op === 'preview').length > ${before}`, { what: "spectrogram of the zoomed window" });
  const zoomed = (await calls("preview")).at(-1);
  // four fifths of the span, the time under the pointer staying put
  assert.ok(Math.abs(zoomed.start - 0.2) < 0.005 && Math.abs(zoomed.end - 1.8) < 0.005, `zoomed window ${zoomed.start}-${zoomed.end}`);
  await mouse("mouseWheel", await waveX(1, 2), waveY, { deltaX: 0, deltaY: 100, buttons: 0 });
  await mouse("mousePressed", await waveX(1.2, 2), waveY);
  await mouse("mouseReleased", await waveX(1.2, 2), waveY);
  assert.match(await textOf("#lpc-selection"), /1\.000–1\.600 s .* label “da” \(tier words\)/, "a click on the wave takes the current tier's interval");

  // settings: the bounds of the service's schema, live
  await type("order", "201");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#lpc-problems li')].map((li) => li.dataset.field)"), ["order"]);
  assert.equal(await computeDisabled(), true);
  await type("order", "16");
  await type("amp_min_db", "40");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#lpc-problems li')].map((li) => li.textContent)"),
    ["ROI and display bounds must increase"]);
  await type("amp_min_db", "-5");
  assert.equal(await computeDisabled(), false);
  await shot("lpc-selection.png");

  await click("#lpc-compute");
  const [request] = await calls("lpc");
  assert.equal(request.id, ids["vowel a.wav"]);
  assert.equal(request.textgrid, ids["vowel a.TextGrid"]);
  assert.match(request.key, /^lpc-[0-9a-f]{32}$/);
  assert.deepEqual({ ...request.config, font: null }, { roi_start: 1, roi_end: 1.6, order: 16, freq_max_hz: 8000, amp_min_db: -5, amp_max_db: 35,
    dynamic_y: false, analysis_channel: null, tier_name: "words", font: null });
  assert.equal(request.config.font.fallback_policy, "portable");

  await browser.waitFor("document.querySelector('#lpc-spectrum') && document.querySelector('#lpc-figure') && document.querySelector('#lpc-figure').complete && document.querySelector('#lpc-figure').naturalWidth > 0", { what: "result", timeoutMs: 20000 });
  assert.equal(await browser.evaluate("document.querySelector('#lpc-figure').naturalWidth"), 2400);
  const peaks = await textOf("#lpc-peaks");
  for (const near of [700, 1220, 2600]) {
    const found = [...peaks.matchAll(/(\d+) Hz/g)].map((m) => Number(m[1]));
    assert.ok(found.some((f) => Math.abs(f - near) <= 48000 / 2048), `a peak near ${near} Hz in ${peaks}`);
  }
  // the cursor readout: the envelope point nearest to the pointer
  await browser.evaluate("document.querySelector('#lpc-spectrum').scrollIntoView({ block: 'center' }); true");
  const s = await rectOf("#lpc-spectrum");
  const x1000 = s.left + MARGIN_LEFT + (1000 / 8000) * (s.width - MARGIN_LEFT - MARGIN_RIGHT);
  await mouse("mouseMoved", x1000, s.top + 100, { buttons: 0 });
  const readout = await textOf("#lpc-readout");
  const hz = Number(readout.split(" Hz")[0]);
  const step = 48000 / 2048, pixelHz = 8000 / (s.width - MARGIN_LEFT - MARGIN_RIGHT);
  assert.ok(Math.abs(hz - 1000) <= step / 2 + pixelHz && Math.abs(hz / step - Math.round(hz / step)) < 0.01,
    `readout on the grid point nearest the pointer at 1000 Hz: ${readout}`);
  assert.match(readout, /^\d+\.\d Hz · -?\d+\.\d\d dB$/);

  const names = await browser.evaluate("window.__fake.calls.length && (() => { const n = document.querySelector('#lpc-names').textContent; return n.slice(n.indexOf(':') + 2).split(', '); })()");
  assert.deepEqual(names, ["LPC_vowel a_da_1.000000-1.600000s.zav.json", "LPC_vowel a_da_1.000000-1.600000s_SPECTRUM.png",
    "LPC_vowel a_da_1.000000-1.600000s_AUDIO.wav"]);
  const closeAsks = () => browser.evaluate("(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e); return e.defaultPrevented; })()");
  assert.equal(await closeAsks(), true, "closing asks while the LPC result is not saved");
  await click("#lpc-save");
  await browser.waitFor("document.querySelector('#lpc-saved')", { what: "saved" });
  const [save] = await calls("save_job");
  assert.deepEqual(save.directory, "G1");
  assert.equal(await textOf("#lpc-saved"), `Saved: ${names.join(", ")}`, "exactly the three export names");
  assert.equal(await closeAsks(), false);
  await browser.evaluate("window.scrollTo(0, 0); true");
  const spectrum = await rectOf("#lpc-spectrum");
  await mouse("mouseMoved", spectrum.left + MARGIN_LEFT + (700 / 8000) * (spectrum.width - MARGIN_LEFT - MARGIN_RIGHT), spectrum.top + 100, { buttons: 0 });
  await shot("lpc-view.png");
  if (process.env.LPC_SCREENSHOT) copyFileSync(join(artifacts, "lpc-view.png"), process.env.LPC_SCREENSHOT);
});

test("LPC shows only when the service lists lpc_analysis; channels, fonts and an earlier result", async () => {
  await open({ files: CORPUS, capabilities: ["acoustic_analysis", "egg_analysis"] }, "#M04");
  await browser.waitFor("performance.getEntriesByName('zav-modules').length === 1", { what: "modules known" });
  assert.equal(await textOf("#title"), "Acoustic analysis", "#M04 is not followed without the capability");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#module option')].map((o) => o.value)"), await withStudio(["M01", "M02", "M03", "M11", "M12"]));

  const earlierConfig = { roi_start: 0.3, roi_end: 0.9, order: 20, freq_max_hz: 5000, amp_min_db: -5, amp_max_db: 35, dynamic_y: true,
    analysis_channel: null, tier_name: "words", font: null };
  const big = [{ name: "big.wav", kind: "audio", size: 20_000_000, wav: { rate: 16000, channels: 1, bits: 16, frames: 64000 } },
    { name: "big.TextGrid", kind: "textgrid" }];
  await open({ files: [...CORPUS, ...big], capabilities: WITH_LPC, lpcEarlier: [{ name: "old take.wav", rate: 16000, config: earlierConfig }] });
  await browser.waitFor("performance.getEntriesByName('zav-modules').length === 1", { what: "modules known" });
  await choose("#module", "M04");
  await browser.waitFor("document.querySelector('#lpc-earlier')", { what: "earlier results" });
  await click("#lpc-open-earlier");
  await browser.waitFor("document.querySelector('#lpc-figure') && document.querySelector('#lpc-figure').complete", { what: "earlier result" });
  assert.equal(await textOf("#lpc-result h2"), "LPC result: old take.wav · ba", "the name from the result's metadata");
  assert.match(await textOf("#lpc-names"), /LPC_old take_ba_0\.300000-0\.900000s_SPECTRUM\.png/);
  assert.equal(await browser.evaluate("(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e); return e.defaultPrevented; })()"),
    false, "an earlier session's result does not hold the window open");
  assert.equal(await textOf("#title"), "LPC spectrum");
  await click("#lpc-choose-folder");
  await browser.waitFor("document.querySelectorAll('#lpc-recording option').length === 4", { what: "recordings" });
  const ids = await browser.evaluate("Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))");
  // a recording too large to read into the page (its size is what counts): no waveform, its intervals still selectable
  await choose("#lpc-recording", ids["big.wav"]);
  await browser.waitFor("document.querySelector('#lpc-wave') && document.querySelector('#lpc-tier')", { what: "tiers of big.wav" });
  assert.match(await textOf("#lpc-source"), /too large to show its waveform/);
  assert.equal((await calls("file_read")).length, 0, "the large recording is not read");
  await browser.evaluate("document.querySelector('#lpc-wave').scrollIntoView({ block: 'center' }); true");
  const laneX = await waveX(1.3, 4);
  const laneY = (await rectOf("#lpc-wave")).top + WAVE_HEIGHT + SPECTRO_HEIGHT + LANE_HEIGHT / 2;
  await mouse("mousePressed", laneX, laneY);
  await mouse("mouseReleased", laneX, laneY);
  assert.match(await textOf("#lpc-selection"), /1\.000–1\.600 s · 600\.0 ms · 9600 \/ 48000 samples · label “da”/);
  assert.equal(await computeDisabled(), false);
  await choose("#lpc-recording", ids["stereo.wav"]);
  await browser.waitFor("document.querySelector('#lpc-wave') && /2 channel/.test(document.querySelector('#lpc-facts').textContent)", { what: "stereo" });
  assert.equal(await browser.evaluate("document.querySelector('#lpc-textgrid').value"), "", "no TextGrid pairs with stereo.wav");
  assert.equal(await browser.evaluate("!!document.querySelector('#lpc-tier')"), false, "no tiers without a TextGrid");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#lpc-settings [name=analysis_channel] option')].map((o) => o.textContent)"),
    ["mean of all channels", "channel 1", "channel 2"]);
  await click("#lpc-check-fonts");
  await browser.waitFor("/All three fonts are available/.test(document.querySelector('#lpc-font-check').textContent)", { what: "font check" });
  const [fonts] = await calls("lpc_fonts");
  assert.equal(fonts.font.fallback_policy, "portable");
  assert.equal(fonts.font.ipa, "Doulos SIL");
  for (const [locale, title] of [["zh-CN", "LPC 频谱"], ["ja", "LPC スペクトル"]]) {
    await choose("#lang", locale);
    assert.equal(await textOf("#title"), title);
  }
});

async function shot(name) {
  writeFileSync(join(artifacts, name), await browser.screenshot());
}

// Red peak marks (#c0392b) in the band above the envelope's plot (its top
// 17 px), where a peak above the amplitude axis is marked; x within ±12 px
// of `hz`.
const marksAbove = (hz) => browser.evaluate(`(() => {
  const c = document.querySelector('#lpc-spectrum'), k = window.devicePixelRatio || 1;
  const x = ${MARGIN_LEFT} + (${hz} / 8000) * (c.clientWidth - ${MARGIN_LEFT + MARGIN_RIGHT});
  const d = c.getContext('2d').getImageData(Math.round((x - 12) * k), 0, Math.round(24 * k), Math.round(17 * k)).data;
  let n = 0; for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0xc0) + Math.abs(d[i + 1] - 0x39) + Math.abs(d[i + 2] - 0x2b) < 60) n++;
  return n; })()`);
const shownRange = () => browser.evaluate("document.querySelector('#lpc-spectrum').dataset.range.split(',').map(Number)");

test("a loud vowel: the peaks above the amplitude axis are named and marked, and one click fits the axis and computes again", async () => {
  await open({ files: CORPUS, capabilities: WITH_LPC, lpcGainDb: 15 }, "#M04");
  await browser.waitFor("document.querySelector('#lpc-choose-folder')", { what: "LPC view" });
  await click("#lpc-choose-folder");
  await browser.waitFor("document.querySelectorAll('#lpc-recording option').length === 3", { what: "recordings" });
  const ids = await browser.evaluate("Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))");
  await choose("#lpc-recording", ids["vowel a.wav"]);
  await browser.waitFor("document.querySelector('#lpc-wave') && !/Reading the waveform/.test(document.querySelector('#lpc-source').textContent) && document.querySelector('#lpc-tier')", { what: "waveform and tiers" });
  const r = await rectOf("#lpc-wave");
  const laneY = r.top + WAVE_HEIGHT + SPECTRO_HEIGHT + LANE_HEIGHT / 2;
  await mouse("mousePressed", await waveX(0.5, 2), laneY);
  await mouse("mouseReleased", await waveX(0.5, 2), laneY);
  assert.equal(await computeDisabled(), false);
  await click("#lpc-compute");
  await browser.waitFor("document.querySelector('#lpc-spectrum') && document.querySelector('#lpc-figure') && document.querySelector('#lpc-figure').complete", { what: "result", timeoutMs: 20000 });

  // the default axis, kept as the settings give it, hides F1 and F2: said in words and marked on the plot's top edge
  assert.deepEqual(await shownRange(), [-5, 35]);
  const above = (await browser.evaluate("document.querySelector('#lpc-range').dataset.above")).split(",").map(Number);
  assert.equal(above.length, 2, `peaks above: ${above}`);
  assert.ok(Math.abs(above[0] - 700) < 50 && Math.abs(above[1] - 1220) < 50, `peaks above: ${above}`);
  assert.match(await textOf("#lpc-range"), /^Part of the envelope lies outside the amplitude axis \(−5\.0 to 35\.0 dB\): peaks above it at \d+ Hz \(4\d\.\d dB\), \d+ Hz \(\d+\.\d dB\)\. The figure cuts these parts off/);
  for (const hz of [700, 1220]) assert.ok(await marksAbove(hz) > 10, `a mark above the plot at ${hz} Hz`);
  assert.equal(await marksAbove(2600), 0, "F3 lies on the axis: no mark above it");
  await browser.evaluate("document.querySelector('#lpc-result').scrollIntoView(); true");
  await shot("lpc-range-note.png");

  await click("#lpc-fit");
  await browser.waitFor("window.__fake.calls.filter((c) => c.op === 'lpc').length === 2", { what: "the analysis computed again" });
  const [, again] = await calls("lpc");
  assert.deepEqual([again.config.amp_min_db, again.config.amp_max_db, again.config.dynamic_y], [-5, 35, true],
    "the fitted axis asked of the analysis; the range fields keep their values");
  assert.equal(await browser.evaluate("document.querySelector('#lpc-settings [name=dynamic_y]').checked"), true);
  await browser.waitFor("document.querySelector('#lpc-spectrum') && !document.querySelector('#lpc-range') && document.querySelector('#lpc-figure') && document.querySelector('#lpc-figure').complete", { what: "the fitted result", timeoutMs: 20000 });
  const [lo, hi] = await shownRange();
  assert.ok(hi > 46 && hi < 52 && lo < 5, `fitted axis ${lo} to ${hi}`);
  assert.equal(await marksAbove(700), 0, "F1 drawn on the axis");
  await browser.evaluate("document.querySelector('#lpc-result').scrollIntoView(); true");
  await shot("lpc-range-fitted.png");
  await click("#lpc-save");
  await browser.waitFor("document.querySelector('#lpc-saved')", { what: "saved" });
});

test("an earlier loud result without its recording: one click fits the plot on the page and says the figure keeps its axis", async () => {
  const earlierConfig = { roi_start: 0.3, roi_end: 0.9, order: 20, freq_max_hz: 5000, amp_min_db: -5, amp_max_db: 35, dynamic_y: false,
    analysis_channel: null, tier_name: "words", font: null };
  await open({ files: CORPUS, capabilities: WITH_LPC, lpcGainDb: 15, lpcEarlier: [{ name: "old take.wav", rate: 16000, config: earlierConfig }] }, "#M04");
  await browser.waitFor("document.querySelector('#lpc-earlier')", { what: "earlier results" });
  await click("#lpc-open-earlier");
  await browser.waitFor("document.querySelector('#lpc-figure') && document.querySelector('#lpc-figure').complete && document.querySelector('#lpc-range')", { what: "earlier result" });
  assert.match(await textOf("#lpc-range"), /peaks above it at .*The figure cuts these parts off/);
  await click("#lpc-fit");
  assert.equal((await calls("lpc")).length, 0, "nothing to compute without the recording");
  const [lo, hi] = await shownRange();
  assert.ok(hi > 46 && hi < 52 && lo > -5, `fitted on the page: ${lo} to ${hi}`);
  assert.match(await textOf("#lpc-range-fitted"), /^Shown here on the fitted axis \(−?\d+\.\d to \d+\.\d dB\); the figure keeps −5\.0 to 35\.0 dB until the selection is computed again\.$/);
  assert.equal(await browser.evaluate("!!document.querySelector('#lpc-fit')"), false);
  assert.equal(await browser.evaluate("document.querySelector('#lpc-settings [name=dynamic_y]').checked"), true, "the next analysis fits its axis");
  // unticking shows the result's own axis again
  await browser.evaluate("(() => { const b = document.querySelector('#lpc-settings [name=dynamic_y]'); b.checked = false; b.dispatchEvent(new Event('change')); return true; })()");
  assert.deepEqual(await shownRange(), [-5, 35]);
  assert.equal(await browser.evaluate("!!document.querySelector('#lpc-fit')"), true);
});


test("a recording whose file is shorter than its header says so in the page's words, not the reader's", async () => {
  await open({ files: [...CORPUS, { name: "short.wav", kind: "audio", wav: { rate: 16000, channels: 1, bits: 16, frames: 16000, truncated: true } }],
    capabilities: WITH_LPC, locale: "en" }, "#M04");
  await browser.waitFor("document.querySelector('#lpc-choose-folder')", { what: "the view" });
  await click("#lpc-choose-folder");
  await browser.waitFor("document.querySelectorAll('#lpc-recording option').length === 4", { what: "recordings" });
  const ids = await browser.evaluate("Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))");
  await choose("#lpc-recording", ids["short.wav"]);
  await browser.waitFor("/shorter than its header/.test(document.querySelector('#lpc-source').textContent)", { what: "the problem in words" });
  assert.doesNotMatch(await textOf("#lpc-source"), /Truncated WAV payload/);
});

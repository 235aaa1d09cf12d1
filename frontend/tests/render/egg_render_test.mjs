// Render tests of the EGG module in headless Chromium against the stand-in
// `files` object: the road from the start fragment to saved results, the
// settings' checks as the user types, and a service without EGG.
//
//   node --test tests/render/egg_render_test.mjs   (after the page is built)
// Environment as render_test.mjs; EGG_SCREENSHOT names an extra copy of the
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

const wav = (seconds, rate = 44100, channels = 2) => ({ rate, channels, bits: 16, frames: Math.round(seconds * rate) });
const CORPUS = [
  { name: "take 1.wav", kind: "audio", wav: wav(3) },
  { name: "mono.wav", kind: "audio", wav: wav(3, 44100, 1) },
  { name: "long.wav", kind: "audio", wav: wav(150, 48000) },
];
const WITH_EGG = ["acoustic_analysis", "textgrid_segment", "egg_analysis"];

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch({ width: 1400, height: 1000 });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

let opened = 0;
async function open(scenario, fragment = "") {
  // a query of its own per page: a change of fragment alone would not reload it
  await browser.navigate(`${base}index.html?page=${++opened}${fragment}`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify(scenario)};\n${fakeSource}` });
  await browser.waitFor("document.querySelector('.app-shell') && !!window.qt && window.__fake.calls.some((c) => c.op === 'capabilities')", { what: "page contract" });
}

const js = (value) => JSON.stringify(value);
const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)}); if (!el) throw new Error('no ' + ${js(selector)}); el.click(); return true; })()`);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const calls = (op) => browser.evaluate(`window.__fake.calls.filter((c) => c.op === ${js(op)}).map((c) => c.request)`);
const shot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
// Types into a field of the EGG form as a user does: value, then an input event.
const type = (name, value) => browser.evaluate(`(() => { const i = document.querySelector('#view-egg [name=' + ${js(JSON.stringify(name))} + ']');
  i.value = ${js(value)}; i.dispatchEvent(new Event('input')); return true; })()`);
const choose = (selector, value) => browser.evaluate(`(() => { const s = document.querySelector(${js(selector)});
  s.value = ${js(value)}; s.dispatchEvent(new Event('change')); return true; })()`);
const problems = () => browser.evaluate("[...document.querySelectorAll('#egg-problems li')].map((li) => li.textContent)");
const pick = async (name) => {
  const id = await browser.evaluate(`[...document.querySelectorAll('#egg-recording option')].find((o) => o.textContent === ${js(name)}).value`);
  await choose("#egg-recording", id);
  await browser.waitFor("document.querySelector('#egg-facts')", { what: `facts of ${name}` });
};


// The vocal-tract studio is offered wherever the page carries the in-browser
// computation host (it runs there without a desktop worker): the module
// lists expected below gain it when this build of the page has one.
const withStudio = async (list, studio = "M10", before = "M11") => {
  const host = await browser.evaluate("!!document.querySelector('#compute-here') && !document.querySelector('#compute-here').parentElement.hidden");
  if (!host) return list;
  const at = list.indexOf(before);
  return [...list.slice(0, at), studio, ...list.slice(at)];
};

test("the EGG road: start fragment, recording and channels, live checks, fonts, submit, follow, figures, save", async () => {
  await open({ files: CORPUS, capabilities: WITH_EGG }, "#M03");
  await browser.waitFor("document.querySelector('#view-egg') && !document.querySelector('#view-egg').hidden", { what: "EGG view" });
  assert.equal(await textOf("#title"), "EGG analysis", "#M03 opens the EGG module");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#module option')].map((o) => o.value)"), await withStudio(["M01", "M02", "M03", "M11", "M12"]));
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#nav button')].map((b) => b.dataset.view)"), ["egg", "jobs"]);

  await click("#egg-choose-folder");
  await browser.waitFor("document.querySelectorAll('#egg-recording option').length === 4", { what: "recordings" });
  await pick("mono.wav");
  assert.match(await textOf("#egg-facts"), /mono\.wav has 1 channel\(s\); EGG analysis needs a two-channel recording/);
  await pick("long.wav");
  assert.match(await textOf("#egg-facts"), /2:30\.0 · 48000 Hz/);
  assert.match(await textOf("#egg-long"), /Long recording/);
  await pick("take 1.wav");
  assert.equal(await textOf("#egg-long"), "", "3 s is not a long recording");
  assert.match(await textOf("#egg-facts"), /Channel 1: EGG.*Channel 2: Audio/);
  await click("#egg-swap");
  assert.match(await textOf("#egg-facts"), /Channel 1: Audio.*Channel 2: EGG/);

  // the GCI F0's outlier filter is said beside the settings: global, not local
  assert.match(await textOf("#egg-gci-f0-note"), /within three median absolute deviations of the median of the whole analysis/);

  // the rules as the user types, in the catalogue's words
  await type("roi_start", "2");
  assert.deepEqual(await problems(), ["Specify a nonempty ROI or the whole file"]);
  await type("roi_end", "2");
  assert.deepEqual(await problems(), ["Specify a nonempty ROI or the whole file"]);
  await type("highpass_cutoff", "0");
  assert.deepEqual(await problems(), ["EGG high-pass cut-off (Hz): must be above 0 and below 48000."], "field bounds before the rules");
  assert.equal(await browser.evaluate("document.querySelector('#view-egg [name=highpass_cutoff]').classList.contains('invalid')"), true);
  await type("highpass_cutoff", "25");
  await type("roi_start", "0");
  await type("roi_end", "2.5");
  assert.deepEqual(await problems(), []);
  assert.equal(await browser.evaluate("!!document.querySelector('#view-egg [name=keep_reaper_f0]')"), false, "no REAPER under legacy/1");
  await choose("#view-egg [name=f0_policy]", "audio-f0/2");
  assert.equal(await browser.evaluate("!!document.querySelector('#view-egg [name=keep_reaper_f0]')"), true, "REAPER under audio-f0/2");
  await type("f0_min_hz", "700");
  assert.deepEqual(await problems(), [], "the floor of audio-f0/2 rises to 800 Hz");
  await choose("#view-egg [name=f0_policy]", "legacy/1");
  assert.deepEqual(await problems(), ["F0 floor must be lower than ceiling"]);
  await type("f0_min_hz", "");

  // fonts: checked where the figures are drawn
  await click("#egg-use-fonts");
  await type("font.zh", "Missing Font");
  await click("#egg-check-fonts");
  await browser.waitFor("/not available/.test(document.querySelector('#egg-font-check').textContent)", { what: "font check" });
  assert.match(await textOf("#egg-font-check"), /zh: Missing Font → not found/);
  await type("font.zh", "Noto Sans CJK SC");
  await click("#egg-check-fonts");
  await browser.waitFor("/All three fonts are available/.test(document.querySelector('#egg-font-check').textContent)", { what: "fonts ok" });
  assert.equal((await calls("egg_fonts"))[1].font.zh, "Noto Sans CJK SC");
  await shot("egg-settings.png");

  await click("#egg-submit");
  await browser.waitFor("document.querySelector('.job.egg')", { what: "EGG job card" });
  const [request] = await calls("egg");
  const ids = await browser.evaluate("Object.fromEntries(window.__fake.scenario.files.map((f, i) => [f.name, 'F' + i]))");
  assert.equal(request.id, ids["take 1.wav"]);
  assert.match(request.key, /^egg-[0-9a-f]{32}$/);
  assert.equal(request.config.roi_end, 2.5);
  assert.equal(request.config.flip_channels, true);
  assert.equal(request.config.font.zh, "Noto Sans CJK SC");
  assert.equal(request.config.mode, "single");

  await browser.waitFor("document.querySelector('.job.egg').dataset.state === 'succeeded'", { what: "job succeeded", timeoutMs: 20000 });
  await click(".job.egg button[data-action=view]");
  await browser.waitFor("document.querySelectorAll('#egg-result img.egg-figure').length === 3 && [...document.querySelectorAll('#egg-result img.egg-figure')].every((i) => i.complete && i.naturalWidth > 0)", { what: "figures" });
  // the figures open as wide as their panel (1500 px of their own in a narrower window) and follow its width
  const figureWidths = () => browser.evaluate(`[...document.querySelectorAll('#egg-result img.egg-figure')].map((i) =>
    [i.dataset.name, i.naturalWidth, Math.round(i.getBoundingClientRect().width), i.parentElement.clientWidth, document.querySelector('#egg-result').clientWidth])`);
  const fitted = async (what) => {
    const widths = await figureWidths();
    assert.deepEqual(widths.map(([name, natural]) => [name, natural]), [["egg_CQ_SQ.png", 1500], ["egg_SPEC_F0.png", 1500], ["egg_WAVEFORMS.png", 1500]]);
    for (const [name, , shown, wrap, panel] of widths) assert.ok(shown === wrap && shown <= panel && shown > 0, `${what}: ${name} ${shown} px in ${wrap}/${panel}`);
    return widths[0][2];
  };
  const opened = await fitted("opened");
  assert.ok(opened < 1500, `the panel is narrower than the figures: ${opened}`);
  await browser.evaluate("document.querySelector('#egg-result').scrollIntoView(); true");
  await shot("egg-figures-fit.png");
  await browser.send("Emulation.setDeviceMetricsOverride", { width: 900, height: 1000, deviceScaleFactor: 1, mobile: false });
  await browser.waitFor(`document.querySelector('#egg-result img.egg-figure').getBoundingClientRect().width < ${opened - 300}`, { what: "figures following a narrower window" });
  const narrow = await fitted("narrow window");
  assert.ok(await browser.evaluate("(() => { const m = document.querySelector('main'); return m.scrollWidth <= m.clientWidth; })()"),
    "nothing in the view is wider than the narrow window's panel");
  await shot("egg-figures-narrow.png");
  await browser.send("Emulation.clearDeviceMetricsOverride");
  await browser.waitFor(`Math.round(document.querySelector('#egg-result img.egg-figure').getBoundingClientRect().width) === ${opened}`, { what: "figures following the window back" });
  assert.ok(narrow < opened);
  await click("#egg-zoom-in");
  assert.equal(await browser.evaluate("Math.round(document.querySelector('#egg-result img.egg-figure').getBoundingClientRect().width)"), Math.round(opened * 1.5),
    "zooming starts from the size on show");
  assert.ok(await browser.evaluate("document.querySelector('.egg-figure-wrap').scrollWidth > document.querySelector('.egg-figure-wrap').clientWidth && document.querySelector('#egg-result').scrollWidth <= document.querySelector('#egg-result').clientWidth"),
    "a zoomed figure scrolls in its frame, the panel keeps its width");
  await click("#egg-zoom-full");
  assert.equal(await browser.evaluate("document.querySelector('#egg-result img.egg-figure').getBoundingClientRect().width"), 1500);
  await click("#egg-zoom-fit");
  await fitted("fit again");
  assert.match(await textOf("#egg-summary"), /egg-legacy\/1/);
  assert.match(await textOf("#egg-summary"), /Praat \(autocorrelation\): 75–600 Hz/);
  assert.match(await textOf("#egg-summary"), /take 1_0_00s_2_50s_DATA\.csv/);
  assert.equal(await browser.evaluate("document.querySelectorAll('#egg-table tbody tr').length"), 240);
  assert.equal(await browser.evaluate("[...document.querySelectorAll('#egg-table th')].map((th) => th.textContent).join('|')"),
    "Time (s)|CQ|SQ|F0_Praat (Hz)|F0_GCI (Hz)");
  // the file's missing values ("NaN" in the table's file) show as the page's sign for no value
  assert.equal(await browser.evaluate("[...document.querySelectorAll('#egg-table td')].filter((td) => /nan/i.test(td.textContent)).length"), 0);
  const praat = await browser.evaluate("[...document.querySelectorAll('#egg-table tbody tr')].slice(0, 4).map((tr) => tr.children[3].textContent)");
  assert.deepEqual(praat.slice(0, 3), ["—", "—", "—"]);
  assert.match(praat[3], /^12\d\.\d{6}$/);

  const closeAsks = () => browser.evaluate("(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e); return e.defaultPrevented; })()");
  assert.equal(await closeAsks(), true, "closing asks while the EGG result is not saved");
  await click("#egg-save");
  await browser.waitFor("document.querySelector('#egg-saved')", { what: "saved" });
  const jobId = await browser.evaluate("document.querySelector('.job.egg').dataset.job");
  assert.deepEqual(await calls("save_job"), [{ op: "save_job", id: jobId, directory: "G1" }], "saved into the recording's folder");
  assert.match(await textOf("#egg-saved"), /take 1_0_00s_2_50s\.zav\.json.*take 1_0_00s_2_50s_WAVEFORMS\.png/);
  assert.equal(await closeAsks(), false, "once saved, closing does not ask");
  await click("#egg-zoom-full");
  await browser.evaluate("document.querySelector('#egg-result').scrollIntoView(); true");
  const image = await browser.screenshot();
  writeFileSync(join(artifacts, "egg-view.png"), image);
  if (process.env.EGG_SCREENSHOT) copyFileSync(join(artifacts, "egg-view.png"), process.env.EGG_SCREENSHOT);
});

test("an inverse analysis shows the three spectra and the central excerpts of its comparison", async () => {
  await open({ files: CORPUS, capabilities: WITH_EGG }, "#M03");
  await browser.waitFor("document.querySelector('#view-egg') && !document.querySelector('#view-egg').hidden", { what: "EGG view" });
  await click("#egg-choose-folder");
  await browser.waitFor("document.querySelectorAll('#egg-recording option').length === 4", { what: "recordings" });
  await pick("take 1.wav");
  await choose("#view-egg [name=mode]", "inverse");
  await type("roi_start", "0.5");
  await type("roi_end", "1.5");
  assert.deepEqual(await problems(), []);
  await click("#egg-submit");
  await browser.waitFor("document.querySelector('.job.egg')", { what: "EGG job card" });
  assert.equal((await calls("egg"))[0].config.mode, "inverse");
  await browser.waitFor("document.querySelector('.job.egg').dataset.state === 'succeeded'", { what: "job succeeded", timeoutMs: 20000 });
  await click(".job.egg button[data-action=view]");
  await browser.waitFor("document.querySelectorAll('#egg-inverse canvas').length === 2", { what: "inverse view" });
  assert.equal(await browser.evaluate("document.querySelectorAll('#egg-result img.egg-figure').length"), 0, "no figures of an inverse job");
  assert.equal(await browser.evaluate("!!document.querySelector('#egg-zoom-in')"), false, "no zoom without figures");
  assert.equal(await textOf("#egg-inverse-legend"), "— audio— inverse filtered— EGG");
  assert.match(await textOf("#egg-inverse"), /LPC order 22, 118 closings/);
  assert.match(await textOf("#egg-summary"), /take 1_0_50s_1_50s_ORIG\.wav, take 1_0_50s_1_50s_IF\.wav/);
  // Every series is drawn: each colour of the three has pixels on both plots.
  const drawn = await browser.evaluate(`["#egg-inverse-spectra", "#egg-inverse-excerpts"].map((id) => {
    const c = document.querySelector(id);
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const colours = [[0x1f, 0x4e, 0x8c], [0xc0, 0x39, 0x2b], [0x2b, 0x93, 0x48]];
    return colours.map(([r, g, b]) => {
      let n = 0;
      for (let i = 0; i < data.length; i += 4) n += Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) < 40;
      return n;
    });
  })`);
  for (const counts of drawn) for (const n of counts) assert.ok(n > 40, `a series with ${n} pixels: ${JSON.stringify(drawn)}`);
  // both plots as wide as their panel, drawn again at a new width when the window changes
  const plotWidths = () => browser.evaluate(`["#egg-inverse-spectra", "#egg-inverse-excerpts"].map((id) => {
    const c = document.querySelector(id);
    return [Math.round(c.getBoundingClientRect().width), c.width / (window.devicePixelRatio || 1), document.querySelector('#egg-inverse').clientWidth];
  })`);
  for (const [shown, drawnAt, panel] of await plotWidths()) assert.ok(shown === panel && Math.abs(drawnAt - shown) <= 1, `plot ${shown} px drawn at ${drawnAt} in ${panel}`);
  await browser.send("Emulation.setDeviceMetricsOverride", { width: 800, height: 1000, deviceScaleFactor: 1, mobile: false });
  await browser.waitFor("document.querySelector('#egg-inverse-spectra').width < 700", { what: "plots drawn again for a narrower window" });
  assert.ok(await browser.evaluate("(() => { const m = document.querySelector('main'); return m.scrollWidth <= m.clientWidth; })()"),
    "nothing in the view is wider than the narrow window's panel");
  for (const [shown, drawnAt, panel] of await plotWidths()) assert.ok(shown === panel && Math.abs(drawnAt - shown) <= 1, `narrow: plot ${shown} px drawn at ${drawnAt} in ${panel}`);
  await browser.evaluate("document.querySelector('#egg-inverse').scrollIntoView(); true");
  await shot("egg-inverse-narrow.png");
  await browser.send("Emulation.clearDeviceMetricsOverride");
  await browser.evaluate("document.querySelector('#egg-inverse').scrollIntoView(); true");
  await shot("egg-inverse.png");
});

test("the module switcher offers EGG only when the service lists egg_analysis; #M03 is followed only then", async () => {
  await open({ files: CORPUS, capabilities: WITH_EGG });
  await browser.waitFor("performance.getEntriesByName('zav-modules').length === 1", { what: "modules known" });
  assert.equal(await textOf("#title"), "Acoustic analysis", "the page opens on M01 without a fragment");
  assert.equal(await browser.evaluate("getComputedStyle(document.querySelector('#module-wrap')).display"), "flex");
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#module option')].map((o) => o.textContent)"),
    await withStudio(["Acoustic analysis (M01)", "Parameter display (M02)", "EGG analysis (M03)", "Forced alignment", "Annotation"], "Vocal-tract studio", "Forced alignment"));
  await choose("#module", "M03");
  assert.equal(await textOf("#title"), "EGG analysis");
  assert.equal(await browser.evaluate("document.querySelector('#view-egg').hidden"), false);


  await open({ files: CORPUS }, "#M03");
  await browser.waitFor("document.querySelector('#choose-folder')", { what: "recordings view" });
  assert.equal(await textOf("#title"), "Acoustic analysis");
  // Without EGG in the service only the desktop's annotation editor joins M01.
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#module option')].map((o) => o.value)"), await withStudio(["M01", "M02", "M11", "M12"]));
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#nav button')].map((b) => b.dataset.view)"), ["files", "settings", "jobs", "result"]);
  assert.equal((await calls("egg_jobs")).length, 0);
});

// Render tests of the home page and the in-app manual in headless Chromium
// against the stand-in `files` object: the home page from the side
// navigation, every module's chapter opened from its one help button and
// the way back to the module's own view, and an installed manual language
// pack standing in for the Chinese chapter in its language.
//
//   node --test tests/render/manual_render_test.mjs   (after the page is built)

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

const manual = join(dist, "manual");
const project = JSON.parse(readFileSync(join(manual, "project.json"), "utf8"));
const chapterFile = (chapter) => JSON.parse(readFileSync(join(manual, chapter.path), "utf8"));
const level2 = (node) => (node.type === "heading" && node.attrs?.level === 2 ? 1 : 0) +
  (node.content ?? []).reduce((n, c) => n + level2(c), 0);

// Every task operation a module needs, so that every module the stand-in
// can carry is offered.
const OPERATIONS = ["acoustic_analysis", "textgrid_segment", "egg_analysis", "lpc_analysis", "lip_analysis", "speech_synthesis",
  "phonation_synthesis", "pitch_manipulation", "spectrogram_to_audio", "phonology_induction"];

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch({ width: 1400, height: 900 });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

let opened = 0;
async function open(scenario) {
  await browser.navigate(`${base}index.html?page=${++opened}`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify(scenario)};\n${fakeSource}` });
  await browser.waitFor(`document.documentElement.lang === ${JSON.stringify(scenario.locale)} && document.querySelector('#tab-M03')`, { what: "modules offered" });
}

const js = (value) => JSON.stringify(value);
const evaluate = (script) => browser.evaluate(script);
const shot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
// Buttons a user can press: laid out and enabled.
const pressable = (scope, text) => `[...document.querySelectorAll(${js(`${scope} button`)})].filter((b) => b.offsetParent !== null && !b.disabled && b.textContent.trim() === ${js(text)})`;
const tabSelected = (code) => `document.getElementById(${js(`tab-${code}`)})?.getAttribute('aria-selected') === 'true'`;

test("the home page is reached from the side navigation and lists the offered modules", async () => {
  await open({ locale: "zh-CN", capabilities: OPERATIONS });
  const offered = await evaluate("[...document.querySelectorAll('.nav-item')].map((b) => b.id)");
  assert.equal(offered[0], "tab-home");
  await evaluate("document.getElementById('tab-home').click(), true");
  await browser.waitFor("document.querySelector('.home-page').getBoundingClientRect().height > 100", { what: "home page" });
  const page = JSON.parse(await evaluate(`JSON.stringify({
    pane: document.getElementById('main-content').className,
    home: document.getElementById('tab-home').getAttribute('aria-selected'),
    views: [...document.querySelectorAll('.view')].filter((v) => v.offsetParent !== null).length,
    help: document.getElementById('sharedHelp').offsetParent !== null,
    cards: [...document.querySelectorAll('.home-module')].map((c) => c.dataset.module) })`));
  assert.match(page.pane, /\bpane-home\b/);
  assert.equal(page.home, "true");
  assert.equal(page.views, 0, "no module view shows beside the home page");
  assert.equal(page.help, false);
  assert.deepEqual(page.cards.map((c) => `tab-${c}`), offered.slice(1));
  await shot("home.png");
  // A card opens its module.
  await evaluate(`document.querySelector('.home-module[data-module="M04"] .home-module-actions button').click(), true`);
  await browser.waitFor(`${tabSelected("M04")} && document.getElementById('view-lpc').offsetParent !== null`, { what: "M04 from its card" });
});

test("every module's help opens its own chapter and returns to the module's view", async () => {
  await open({ locale: "zh-CN", capabilities: OPERATIONS });
  const offered = await evaluate("[...document.querySelectorAll('.nav-item')].map((b) => b.id.slice(4)).filter((c) => c !== 'home')");
  const chapters = project.chapters.filter((c) => offered.includes(c.moduleId));
  assert.equal(chapters.length, offered.length, "a chapter for every module offered");
  for (const chapter of chapters) {
    await evaluate(`[...document.querySelectorAll('.nav-item')].find((b) => b.title === ${js(chapter.title)}).click(), true`);
    await browser.waitFor(tabSelected(chapter.moduleId), { what: `tab of ${chapter.moduleId}` });
    // The second view of a module with several is where the way back must lead.
    const views = await evaluate("[...document.querySelectorAll('#nav [data-view]')].map((b) => b.dataset.view)");
    if (views.length > 1) await evaluate(`document.querySelector('#nav [data-view=${js(views[1])}]').click(), true`);
    const before = await evaluate("[...document.querySelectorAll('.view')].find((v) => v.offsetParent !== null)?.id ?? ''");
    assert.equal(await evaluate(`${pressable("main", "帮助")}.length`), 1, `${chapter.moduleId}: one help button`);
    const started = performance.now();
    await evaluate(`${pressable("main", "帮助")}[0].click(), true`);
    await browser.waitFor(`document.querySelector('.manual-document')?.dataset.manualChapter === ${js(chapter.id)}`, { what: `chapter ${chapter.id}` });
    const shown = JSON.parse(await evaluate(`JSON.stringify({
      h2: document.querySelectorAll('.manual-document h2').length,
      pane: document.getElementById('main-content').className,
      text: document.querySelector('.manual-document').textContent,
      views: [...document.querySelectorAll('.view')].filter((v) => v.offsetParent !== null).length })`));
    assert.equal(shown.h2, level2(chapterFile(chapter).body), `${chapter.id}: second-level headings`);
    assert.match(shown.pane, /\bpane-manual\b/);
    assert.equal(shown.views, 0);
    assert.ok(!shown.text.includes("素材暂不可用"));
    if (chapter.moduleId === "M01") await shot("manual-m01.png");
    await evaluate(`${pressable(".manual-reading-toolbar", `返回 ${chapter.title}`)}[0].click(), true`);
    await browser.waitFor(`${tabSelected(chapter.moduleId)} && !document.querySelector('.manual-reader').offsetParent`, { what: `back to ${chapter.moduleId}` });
    console.log(`${chapter.id}: open and return ${(performance.now() - started).toFixed(0)} ms`);
    assert.equal(await evaluate("[...document.querySelectorAll('.view')].find((v) => v.offsetParent !== null)?.id ?? ''"), before,
      `${chapter.moduleId}: back on the view it was left from`);
  }
});

test("an installed language pack stands in for the chapter in its language, the Chinese one where it has none", async () => {
  const m01 = project.chapters.find((c) => c.moduleId === "M01");
  const packChapter = { id: "m01", title: "Acoustic analysis (M01)", moduleId: "M01", body: { type: "doc", content: [
    { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Acoustic analysis" }] },
    { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Choosing recordings" }] },
    { type: "paragraph", content: [{ type: "text", text: "From the pack" }] },
    { type: "image", attrs: { src: "assets/missing.png", alt: "" } }] } };
  await open({ locale: "zh-CN", capabilities: OPERATIONS, manualPacks: {
    packs: [{ locale: "en", version: "1.0", sourceDigest: "a".repeat(64), projectId: project.id, distribution: "public" }],
    files: { "en/project.json": { schemaVersion: "zav-manual/1", id: project.id, language: "en",
      chapters: [{ id: "m01", title: "Acoustic analysis (M01)", path: "chapters/m01.json", moduleId: "M01" }] },
    "en/chapters/m01.json": packChapter } } });
  // Read in Chinese, then the interface turned to English while reading.
  await evaluate(`[...document.querySelectorAll('main button')].find((b) => b.offsetParent !== null && b.textContent.trim() === '帮助').click(), true`);
  await browser.waitFor(`document.querySelector('.manual-document h1')?.textContent === ${js(m01.title)}`, { what: "the Chinese chapter" });
  await evaluate("(() => { const s = document.getElementById('lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()");
  await browser.waitFor("document.querySelector('.manual-document')?.textContent.includes('From the pack')", { what: "the pack's chapter" });
  // The missing picture is named once its load has failed.
  await browser.waitFor("!!document.querySelector('.manual-media-error')", { what: "the missing picture named" });
  const shown = JSON.parse(await evaluate(`JSON.stringify({ id: document.querySelector('.manual-document').dataset.manualChapter,
    h2: document.querySelectorAll('.manual-document h2').length,
    back: document.querySelector('.manual-reading-toolbar button').textContent,
    media: document.querySelector('.manual-media-error')?.textContent ?? '' })`));
  assert.deepEqual(shown, { id: m01.id, h2: 1, back: "Back to Acoustic analysis (M01)", media: "Material unavailable" });
  // M04 has no chapter in the pack: the Chinese one.
  await evaluate("document.querySelector('.manual-reading-toolbar button').click(), true");
  await evaluate("document.getElementById('tab-M04').click(), true");
  await browser.waitFor(tabSelected("M04"), { what: "M04" });
  await evaluate(`[...document.querySelectorAll('main button')].find((b) => b.offsetParent !== null && b.textContent.trim() === 'Help').click(), true`);
  const m04 = project.chapters.find((c) => c.moduleId === "M04");
  await browser.waitFor(`document.querySelector('.manual-document')?.dataset.manualChapter === ${js(m04.id)}`, { what: "M04's chapter" });
  assert.equal(await evaluate("document.querySelectorAll('.manual-document h2').length"), level2(chapterFile(m04).body));
  assert.ok((await evaluate("document.querySelector('.manual-document h1').textContent")).includes("LPC"));
  assert.match(await evaluate("document.querySelector('.manual-base-note')?.textContent ?? ''"), /^This chapter is not installed in English/,
    "the Chinese chapter in an English window says why");
});

test("without a language pack the English window's help says it shows the Chinese manual", async () => {
  await open({ locale: "en", capabilities: OPERATIONS });
  await evaluate(`[...document.querySelectorAll('main button')].find((b) => b.offsetParent !== null && b.textContent.trim() === 'Help').click(), true`);
  await browser.waitFor("!!document.querySelector('.manual-document')", { what: "the chapter" });
  assert.equal(await evaluate("document.querySelector('.manual-base-note')?.textContent ?? ''"),
    "This chapter is not installed in English, so it is shown from the Chinese manual. Manual languages are installed under Settings → Manual languages.");
  await shot("manual-en-chinese.png");
  await evaluate("(() => { const s = document.getElementById('lang'); s.value = 'zh-CN'; s.dispatchEvent(new Event('change')); return true; })()");
  await browser.waitFor("document.documentElement.lang === 'zh-CN' && !!document.querySelector('.manual-document')", { what: "Chinese window" });
  assert.equal(await evaluate("document.querySelector('.manual-base-note')"), null, "no note in the manual's own language");
});

// Render tests of the page's frame in headless Chromium at the desktop
// window's first size (1440 × 900), against the stand-in `files` object
// with every module's way in present: each module opened by its start
// fragment, the module switcher while the home page is open, and every
// module's name whole in the side list in each language.
//
//   node --test tests/render/shell_render_test.mjs   (after the page is built)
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

// The desktop window's size on a first start (a screen with room for it).
const WINDOW = { width: 1440, height: 900 };
// Every task operation a module waits for.
const ALL_OPERATIONS = ["acoustic_analysis", "textgrid_segment", "egg_analysis", "lpc_analysis", "lip_analysis",
  "speech_synthesis", "phonation_synthesis", "pitch_manipulation", "spectrogram_to_audio", "phonology_induction"];

// The channel's other ways in, beside the stand-in's `files`: the window's
// vocal-tract and recording slots and its `papers` object. They refuse
// every request, saying they are this test's stand-ins: only the frame is
// looked at here.
const OTHER_OBJECTS = `(function () {
  const refusal = (what) => JSON.stringify({ ok: false, error: what + " is a stand-in of the shell's render test" });
  const signal = () => { const listeners = []; return { connect(cb) { listeners.push(cb); }, emit(...a) { listeners.forEach((cb) => cb(...a)); } }; };
  const plain = window.QWebChannel;
  window.QWebChannel = function (transport, ready) {
    plain(transport, (channel) => {
      const files = channel.objects.files;
      files.vocalReady = signal();
      window.__vocalAsked = [];
      files.vocal = (id, text) => { window.__vocalAsked.push(JSON.parse(text).op); setTimeout(() => files.vocalReady.emit(id, refusal("vocal")), 0); };
      files.recordingReady = signal();
      files.recording = (id) => setTimeout(() => files.recordingReady.emit(id, refusal("recording")), 0);
      const papersReady = signal();
      const papers = { ready: papersReady, progress: signal(), statusChanged: signal(), cancel() {},
        request(id) { setTimeout(() => papersReady.emit(id, refusal("papers")), 0); } };
      ready({ objects: { ...channel.objects, papers } });
    });
  };
})();`;

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch(WINDOW);
  // the page's viewport exactly the window's size
  await browser.send("Emulation.setDeviceMetricsOverride", { ...WINDOW, deviceScaleFactor: 1, mobile: false });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
let opened = 0;
async function open(fragment = "", scenario = {}) {
  // a query of its own per page: a change of fragment alone would not reload it
  await browser.navigate(`${base}index.html?page=${++opened}${fragment}`, {
    beforeLoad: `window.__fakeScenario = ${js({ capabilities: ALL_OPERATIONS, ...scenario })};\n${fakeSource}\n${OTHER_OBJECTS}`,
  });
  await browser.waitFor("document.querySelector('.app-shell') && !!window.qt && performance.getEntriesByName('zav-modules').length === 1",
    { what: "modules known" });
}
const shot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
// The page's own table of modules and their views.
const moduleViews = () => browser.evaluate("import('./views/shell.js').then((m) => m.MODULE_VIEWS)");
// Which module the frame shows: the selected tab of the side list, the view
// on screen and the switcher's choice.
const shown = () => browser.evaluate(`(() => {
  const tab = document.querySelector('#module-nav [aria-selected="true"]');
  const view = [...document.querySelectorAll('main .view')].find((s) => !s.hidden);
  return { tab: tab ? tab.id : null, view: view ? view.dataset.view : null, switcher: document.querySelector('#module').value,
    home: !document.querySelector('#view-home').hidden };
})()`);
const choose = (selector, value) => browser.evaluate(`(() => { const s = document.querySelector(${js(selector)});
  s.value = ${js(value)}; s.dispatchEvent(new Event('change')); return true; })()`);

test("every module opens from its start fragment, in any letter case, and from a later change of fragment", async () => {
  await open();
  const views = await moduleViews();
  const codes = Object.keys(views);
  for (const code of ["M01", "M02", "M12", "M18"]) assert.ok(codes.includes(code), `${code} is one of the page's modules`);
  const offered = await browser.evaluate("[...document.querySelectorAll('#module-nav [id^=tab-M]')].map((b) => b.id.slice(4))");
  assert.deepEqual(offered, codes, "with every way in present, the side list offers every module");

  const missed = [];
  for (const [i, code] of codes.entries()) {
    const fragment = i % 2 ? `#${code.toLowerCase()}` : `#${code}`;
    await open(fragment);
    const want = { tab: `tab-${code}`, view: views[code][0], switcher: code, home: false };
    try {
      await browser.waitFor(`(() => { const t = document.querySelector('#tab-${code}'); return t && t.getAttribute('aria-selected') === 'true'; })()`,
        { what: `${fragment} opened`, timeoutMs: 5000 });
    } catch { /* told below with what the frame shows */ }
    const got = await shown();
    if (JSON.stringify(got) !== JSON.stringify(want)) missed.push(`${fragment}: ${JSON.stringify(got)}`);
  }
  assert.deepEqual(missed, [], "each start fragment opens its module");

  // a fragment changed while the page is open
  for (const code of ["M18", "M02", "M12", "M03"]) {
    await browser.evaluate(`location.hash = ${js(code)}; true`);
    await browser.waitFor(`document.querySelector('#tab-${code}').getAttribute('aria-selected') === 'true'`, { what: `#${code} followed` });
    assert.equal((await shown()).view, views[code][0]);
  }
  // a fragment that names no module of this page leaves the page where it is
  await browser.evaluate("location.hash = 'M19'; true");
  await browser.evaluate("new Promise((ok) => setTimeout(ok, 200))");
  assert.equal((await shown()).tab, "tab-M03");
});

test("the studio opened by its fragment asks the window's worker, not the page's computation", async () => {
  // A page that carries the in-browser host could run the studio before the
  // window's channel is there; opened that early it would ask the user to
  // compute in the page although the window has a worker.
  await open("#M10");
  await browser.waitFor("document.querySelector('#tab-M10').getAttribute('aria-selected') === 'true'", { what: "#M10 opened" });
  await browser.waitFor("window.__vocalAsked.length > 0", { what: "the window's vocal-tract slot asked" });
  assert.doesNotMatch(await browser.evaluate("document.querySelector('#banner-text').textContent"), /compute in this window/i);
});

test("the module switcher names no module while the home page is open", async () => {
  await open("#M04");
  await browser.waitFor("document.querySelector('#tab-M04').getAttribute('aria-selected') === 'true'", { what: "LPC open" });
  await browser.evaluate("document.querySelector('#tab-home').click(); true");
  let now = await shown();
  assert.equal(now.home, true);
  assert.equal(now.switcher, "", "the switcher no longer names the module left");
  assert.equal(await browser.evaluate("document.querySelector('#module').selectedIndex"), -1);
  await shot("shell-home-switcher.png");

  // a module chosen there opens, the one left behind too
  for (const code of ["M02", "M04"]) {
    await browser.evaluate("document.querySelector('#tab-home').click(); true");
    await choose("#module", code);
    now = await shown();
    assert.deepEqual([now.tab, now.switcher, now.home], [`tab-${code}`, code, false]);
  }
  // the home page's cards lead on, and the switcher follows
  await browser.evaluate("document.querySelector('#tab-home').click(); true");
  assert.equal((await shown()).switcher, "");
  await browser.evaluate("document.querySelector('.home-module[data-module=M03] .home-module-open').click(); true");
  assert.deepEqual(await shown(), { tab: "tab-M03", view: "egg", switcher: "M03", home: false });
});

test("every module's name is whole in the side list, in each language", async () => {
  await open();
  const cut = [];
  for (const locale of ["en", "zh-CN", "ja"]) {
    await choose("#lang", locale);
    await browser.waitFor(`document.documentElement.lang === ${js(locale)}`, { what: `the page in ${locale}` });
    // Each entry's text, line by line, must lie inside its button's box.
    const entries = await browser.evaluate(`[...document.querySelectorAll('#module-nav .nav-item')].map((b) => {
      const box = b.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(b);
      const lines = [...range.getClientRects()];
      const inside = lines.every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5);
      return { id: b.id, text: b.textContent, inside, scroll: b.scrollWidth > b.clientWidth || b.scrollHeight > b.clientHeight };
    })`);
    assert.ok(entries.length >= 16, `home and every module listed: ${entries.length}`);
    for (const e of entries) if (!e.inside || e.scroll) cut.push(`${locale} ${e.id} "${e.text}"`);
    // the list itself needs no sideways scrolling
    assert.equal(await browser.evaluate("(() => { const n = document.querySelector('#module-nav'); return n.scrollWidth <= n.clientWidth; })()"), true);
    await shot(`shell-side-list-${locale}.png`);
  }
  assert.deepEqual(cut, [], "names cut off in the side list");
});

// The vocal-tract studio's control column at the desktop window's first
// size (1440 × 900), in headless Chromium on the in-browser runtime: in both
// layouts and on each of its tabs, with a keyframe sequence built, nothing
// in the column reaches past its right edge and nothing scrolls sideways;
// the column scrolls only vertically.
//
//   ZAV_WASM_DIST=<build>/wasm/dist ZAV_SETTINGS_TABLE=<build>/frontend/settings_table.json \
//     node --test tests/render/vocal_columns_render_test.mjs
// The page is built here, with the in-browser host, into a folder of its
// own; screenshots go to ZAV_ARTIFACTS (default beside that folder).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Browser, serveFolder } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const wasm = process.env.ZAV_WASM_DIST;
const settings = process.env.ZAV_SETTINGS_TABLE;
assert.ok(wasm && existsSync(join(wasm, "zav_browser.wasm")), "ZAV_WASM_DIST must name the built in-browser host");
assert.ok(settings && existsSync(settings), "ZAV_SETTINGS_TABLE must name the settings table");
const work = mkdtempSync(join(tmpdir(), "zav-vocal-columns-"));
const dist = join(work, "dist");
execFileSync(process.execPath, [resolve(here, "../../build.mjs"), "--catalogue",
  resolve(here, "../../../desktop/src/zav_desktop/native_messages.json"), "--settings", settings, "--out", dist, "--wasm", wasm]);
const artifacts = resolve(process.env.ZAV_ARTIFACTS || work);
mkdirSync(artifacts, { recursive: true });
const fakeSource = readFileSync(join(here, "fake_files.js"), "utf8");

// The desktop window's size on a first start (a screen with room for it).
const WINDOW = { width: 1440, height: 900 };

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch(WINDOW);
  await browser.send("Emulation.setDeviceMetricsOverride", { ...WINDOW, deviceScaleFactor: 1, mobile: false });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  console.log(`screenshots in ${artifacts}`);
});

const settle = () => browser.evaluate("new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 200)))");
// What sticks out sideways: the elements of the control column whose box
// passes its right edge, those scrolling sideways inside it, and whether
// the column or the page's main area scroll sideways.
const sideways = () => browser.evaluate(`(() => {
  const column = document.querySelector('#view-vocal .inspector');
  const edge = column.getBoundingClientRect().right;
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\\s+/).join('.') : '');
  const inside = [...column.querySelectorAll('*')];
  const main = document.querySelector('main');
  return {
    past: inside.filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.right > edge + 0.5; }).map(name).slice(0, 8),
    scrolling: inside.filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1).map(name),
    column: column.scrollWidth > column.clientWidth + 1,
    main: main.scrollWidth > main.clientWidth + 1,
    width: Math.round(column.clientWidth),
  };
})()`);

test("the studio's control column fits its width in both layouts, on every tab", async () => {
  await browser.navigate(`${base}index.html#M10`, {
    beforeLoad: `localStorage.setItem("zav.computeHere", "on"); window.__fakeScenario = {};\n${fakeSource}`,
  });
  await browser.waitFor("/F1 \\d+ Hz/.test((document.querySelector('#vt-formants') || {}).textContent || '')",
    { what: "the first pose drawn from the in-browser runtime", timeoutMs: 120000 });
  // a sequence, so that the keyframe table, the stop gesture and the curves show
  await browser.evaluate(`(() => { const i = document.querySelector('#vt-ipa'); i.value = 'pʰai';
    i.dispatchEvent(new Event('input')); document.querySelector('#vt-build').click(); return true; })()`);
  await browser.waitFor("Number(document.querySelector('#vt-frame-count').dataset.count) >= 3", { what: "keyframes built", timeoutMs: 30000 });
  await browser.evaluate("document.querySelector('.vt-frames tbody tr').click(); true");

  const found = [];
  for (const layout of ["two", "three"]) {
    await browser.evaluate(`(() => { const s = document.querySelector('#columnLayout'); s.value = ${JSON.stringify(layout)};
      s.dispatchEvent(new Event('change')); return true; })()`);
    for (const tab of ["organs", "motion", "sound"]) {
      await browser.evaluate(`document.querySelector('#tab-${tab}').click(); true`);
      await settle();
      const seen = await sideways();
      // a column too narrow for its sliders' labels counts as not fitting
      if (seen.width < 300 || seen.past.length || seen.scrolling.length || seen.column || seen.main) found.push({ layout, tab, ...seen });
      await browser.evaluate("(() => { const c = document.querySelector('#view-vocal .inspector'); return c.scrollHeight > c.clientHeight; })()")
        .then((scrolls) => assert.ok(scrolls, `${layout}/${tab}: the column scrolls vertically`));
      writeFileSync(join(artifacts, `vocal-columns-${layout}-${tab}.png`), await browser.screenshot());
    }
  }
  assert.deepEqual(found, [], "nothing of the control column sticks out sideways");
});

// The vocal-tract studio in a page without the desktop worker, in headless
// Chromium: with "compute in this window" on, the studio runs on the
// in-browser runtime of the compute Worker, draws the first pose with its
// formants, and live phonation pulls sound, plays it with Web Audio and
// acknowledges it (the runtime's monitor then holds what was heard).
//
//   ZAV_WASM_DIST=<build>/wasm/dist ZAV_SETTINGS_TABLE=<build>/frontend/settings_table.json \
//     node --test tests/render/vocal_browser_render_test.mjs
// The page is built here, with the in-browser host, into a folder of its own.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Browser, serveFolder } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const wasm = process.env.ZAV_WASM_DIST;
const settings = process.env.ZAV_SETTINGS_TABLE;
assert.ok(wasm && existsSync(join(wasm, "zav_browser.wasm")), "ZAV_WASM_DIST must name the built in-browser host");
assert.ok(settings && existsSync(settings), "ZAV_SETTINGS_TABLE must name the settings table");
const dist = join(mkdtempSync(join(tmpdir(), "zav-vocal-page-")), "dist");
execFileSync(process.execPath, [resolve(here, "../../build.mjs"), "--catalogue",
  resolve(here, "../../../desktop/src/zav_desktop/native_messages.json"), "--settings", settings, "--out", dist, "--wasm", wasm]);
const fakeSource = readFileSync(join(here, "fake_files.js"), "utf8");

let browser, server, base;
before(async () => {
  ({ server, url: base } = await serveFolder(dist));
  browser = await Browser.launch({ width: 1300, height: 1000, args: ["--autoplay-policy=no-user-gesture-required"] });
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

test("the studio runs on the in-browser runtime and plays live phonation", async () => {
  await browser.navigate(`${base}index.html#M10`, {
    beforeLoad: `localStorage.setItem("zav.computeHere", "on"); window.__fakeScenario = {};\n${fakeSource}`,
  });
  await browser.waitFor("document.querySelector('.app-shell') && !!window.qt", { what: "page contract" });
  await browser.waitFor("/F1 \\d+ Hz/.test((document.querySelector('#vt-formants') || {}).textContent || '')",
    { what: "the first pose drawn from the in-browser runtime", timeoutMs: 60000 });
  const formants = await browser.evaluate("document.querySelector('#vt-formants').textContent");
  const f1 = Number(/F1 (\d+) Hz/.exec(formants)[1]);
  assert.ok(f1 > 500 && f1 < 1100, `an open vowel's F1: ${formants}`);
  // Live phonation from the page's own module.
  // The page's own compute host (the module the app imported).
  await browser.evaluate(`(async () => {
    const { readyCompute } = await import('./views/compute.js');
    window.__vocalHost = readyCompute();
    return Boolean(window.__vocalHost);
  })()`);
  await browser.evaluate("(() => { document.querySelector('#liveButton').click(); return true; })()");
  await browser.waitFor(`(async () => { const a = await window.__vocalHost.call('vocal_tract', null, { op: 'status', body: {} });
    return a.value.mode === 'live' && a.value.audio.generated_samples > 48000 && a.value.audio.rms > 0; })()`,
    { what: "a second of sound pulled and acknowledged", timeoutMs: 30000 });
  writeFileSync(join(dist, "..", "vocal-browser.png"), await browser.screenshot());
});

// Frame time of the result view's zoom and pan, in headless Chromium against
// the render tests' stand-in files object, run by hand:
//
//   make build && node bench/frontend/zoom_frame_bench.mjs [--steps 8] [--dist frontend/dist]
//
// Two results: a 60 s one-file result held in the page (80 columns at 5 ms,
// opened from a finished job, with the recording's spectrogram under the
// formants) and a 30-minute parameter bundle read in windows (with its
// recording's spectrogram). For each, a step is one wheel notch (zoom in or
// out around the pointer) or one pointer move of a drag (pan), sent as a
// real input event; its time runs from the event to the first frame after
// the chart shows the new range. A burst is six notches sent at once,
// timed until the chart shows where they end. Long tasks (over 50 ms) seen
// by the page during the run are reported too: work left for later that
// would delay the next frame.

import { dirname, join, resolve } from "node:path";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { Browser, serveFolder } from "../../frontend/tests/render/cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const steps = Number(option("--steps", 8));
const dist = resolve(option("--dist", join(root, "frontend/dist")));
const fake = readFileSync(join(root, "frontend/tests/render/fake_files.js"), "utf8");

// The catalogue's keys beyond the seven the stand-in result always has.
const { PARAMETER_KEYS } = await import(join(dist, "lib/parameters.js"));
const extraKeys = PARAMETER_KEYS.filter((k) => !["pF0", "rF0", "pF1", "pF2", "pF3", "pF4", "CPP_pF0"].includes(k));

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { n: s.length, median: s[Math.floor(s.length / 2)], p90: s[Math.min(s.length - 1, Math.floor(s.length * 0.9))], max: s.at(-1) };
};
const fmt = (o) => `median ${o.median.toFixed(1)} ms, p90 ${o.p90.toFixed(1)} ms, max ${o.max.toFixed(1)} ms (${o.n} steps)`;

// In the page: helpers that time one input against the painted range.
const PAGE_HELPERS = `
window.__bench = {
  longTasks: [],
  frame: () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))),
  // [the first frame showing the new range, the first frame showing it
  // drawn from the data of that range]
  async settle(before, timeoutMs = 10000) {
    const c = document.querySelector('#chart');
    const until = performance.now() + timeoutMs;
    while (c.dataset.range === before) {
      if (performance.now() > until) throw new Error('the chart did not move');
      await new Promise((r) => requestAnimationFrame(r));
    }
    await window.__bench.frame();
    const moved = performance.now();
    // (a page that does not say when it is refined draws only from the new range's data)
    while (c.dataset.refined !== undefined && c.dataset.refined !== c.dataset.range) {
      if (performance.now() > until) throw new Error('the chart was not refined');
      await new Promise((r) => requestAnimationFrame(r));
    }
    if (performance.now() > moved) await window.__bench.frame();
    return [moved, performance.now()];
  },
};
new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__bench.longTasks.push(e.duration); }).observe({ entryTypes: ['longtask'] });
`;

async function chartBox(browser) {
  return browser.evaluate("(() => { const r = document.querySelector('#chart').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 3, w: r.width }; })()");
}

// One input event through DevTools, timed in the page from just before it
// is sent to the frame after the chart shows the new range; the time until
// it shows that range's own data is kept in `refined`.
const refined = [];
async function timed(browser, send) {
  const before = await browser.evaluate("[document.querySelector('#chart').dataset.range, performance.now()]");
  await send();
  const [moved, done] = await browser.evaluate(`window.__bench.settle(${JSON.stringify(before[0])})`);
  refined.push(done - before[1]);
  return moved - before[1];
}

async function run(browser, label) {
  const box = await chartBox(browser);
  refined.length = 0;
  const wheel = (deltaY) => browser.send("Input.dispatchMouseEvent", { type: "mouseWheel", x: box.x, y: box.y, deltaX: 0, deltaY });
  const rest = () => new Promise((r) => setTimeout(r, 150));
  await browser.evaluate("window.__bench.longTasks.length = 0; performance.clearMeasures(); window.__fake.serviceMs.length = 0");
  const zoom = [];
  for (let i = 0; i < steps; i++) { zoom.push(await timed(browser, () => wheel(-100))); await rest(); }
  const pan = [];
  await browser.send("Input.dispatchMouseEvent", { type: "mousePressed", x: box.x, y: box.y, button: "left", clickCount: 1 });
  for (let i = 1; i <= steps; i++) {
    pan.push(await timed(browser, () => browser.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: box.x - i * 25, y: box.y, button: "left", buttons: 1 })));
    await rest();
  }
  await browser.send("Input.dispatchMouseEvent", { type: "mouseReleased", x: box.x - steps * 25, y: box.y, button: "left", clickCount: 1 });
  for (let i = 0; i < steps; i++) { zoom.push(await timed(browser, () => wheel(100))); await rest(); }
  // a burst: six notches in, sent back to back
  const burst = await timed(browser, async () => { for (let i = 0; i < 6; i++) await wheel(-100); });
  await new Promise((r) => setTimeout(r, 300));
  const longTasks = await browser.evaluate("window.__bench.longTasks.slice()");
  const decode = await browser.evaluate("performance.getEntriesByName('zav-spectrogram-decode').map((e) => e.duration)");
  const drawn = await browser.evaluate("performance.getEntriesByName('zav-plot').map((e) => e.duration)");
  // the stand-in reads the bundle's windows in the page, which the service does in its own process
  const service = await browser.evaluate("window.__fake.serviceMs.slice()");
  console.log(`${label}`);
  console.log(`  zoom (wheel notch): ${fmt(stats(zoom))}`);
  console.log(`  pan (drag move):    ${fmt(stats(pan))}`);
  console.log(`  burst of six notches: ${burst.toFixed(1)} ms`);
  console.log(`  until drawn from the new range's own data: ${fmt(stats(refined))}`);
  console.log(`  of which the page's own draw (data and canvas): ${fmt(stats(drawn))}`);
  if (service.length) console.log(`  the stand-in's own window reading, in the page: ${fmt(stats(service))} (${service.length} windows)`);
  if (decode.length) console.log(`  spectrogram answers decoded (between steps, off the draw): ${fmt(stats(decode))}`);
  console.log(`  long tasks during the run: ${longTasks.length}${longTasks.length ? `, longest ${Math.max(...longTasks).toFixed(1)} ms` : ""}`);
}

// A browser of its own per result: the page asks before it is left with
// results unsaved.
const { server, url } = await serveFolder(dist);
let browser = await Browser.launch({ width: 1440, height: 900 });
try {
  // 60 s, from a finished job
  const minute = { rate: 44100, channels: 1, bits: 16, frames: 60 * 44100 };
  await browser.navigate(`${url}index.html`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify({
    files: [{ name: "minute.wav", kind: "audio", wav: minute }], resultExtraKeys: extraKeys, delayMs: 0, previewDelayMs: 150, previewPlain: true })};\n${fake}\n${PAGE_HELPERS}` });
  await browser.waitFor("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled");
  await browser.evaluate("document.querySelector('#choose-folder').click()");
  await browser.waitFor("document.querySelector('#filerows input[type=checkbox]')");
  await browser.evaluate("document.querySelector('#filerows input[type=checkbox]').click(); document.querySelector('nav button[data-view=settings]').click()");
  await browser.evaluate("document.querySelectorAll('input[data-key]').forEach((b) => { if (!b.checked && !b.dataset.key.startsWith('Lip')) b.click(); }); document.querySelector('#submit').click()");
  await browser.waitFor("[...document.querySelectorAll('#view-jobs button')].some((b) => b.dataset.action === 'view')", { timeoutMs: 30000 });
  await browser.evaluate("[...document.querySelectorAll('#view-jobs button')].find((b) => b.dataset.action === 'view').click()");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.spectrogram === '0.000-60.000'", { timeoutMs: 30000 });
  const columns = await browser.evaluate("document.querySelectorAll('#param-table tr').length - 1");
  await run(browser, `60 s one-file result in the page (${columns} columns, 12,000 frames, spectrogram shown)`);

  // 30 minutes, a bundle read in windows, with its recording
  await browser.close();
  browser = await Browser.launch({ width: 1440, height: 900 });
  const half = { rate: 16000, channels: 1, bits: 16, frames: 1800 * 16000 };
  await browser.navigate(`${url}index.html`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify({
    files: [{ name: "long.wav", kind: "audio", wav: half }, { name: "long.zav.sqlite", kind: "parameter", size: 90000000 }],
    longRows: 360000, delayMs: 0, previewDelayMs: 150, previewPlain: true, windowsApart: true })};\n${fake}\n${PAGE_HELPERS}` });
  await browser.waitFor("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled");
  await browser.evaluate("document.querySelector('#choose-folder').click()");
  await browser.waitFor("document.querySelector('#filerows button')");
  await browser.evaluate("document.querySelector('#filerows button').click()");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.spectrogram === '0.000-1800.000'", { timeoutMs: 60000 });
  await run(browser, "30-minute bundle read in windows (360,000 frames, 7 columns, spectrogram shown)");
} finally {
  await browser.close();
  server.close();
}

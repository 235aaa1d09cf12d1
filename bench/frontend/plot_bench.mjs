// Timing of the web front end in headless Chromium, run by hand:
//
//   make build && node bench/frontend/plot_bench.mjs [--rows 360000] [--steps 10]
//
// Reports the page's first paint and time until the channel is connected,
// and the time of each zoom step of the result view (data request plus
// drawing, measured by the page's own "zav-plot" performance entries) for a
// 30-minute result of 360,000 rows: once read in windows through the
// `parameters` task (the stand-in files object decimates like the service's
// bundle reader), once held in the page and decimated there.

import { dirname, join, resolve } from "node:path";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { Browser, serveFolder } from "../../frontend/tests/render/cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const rows = arg("--rows", 360000);
const steps = arg("--steps", 10);
const fake = readFileSync(join(root, "frontend/tests/render/fake_files.js"), "utf8");

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { n: s.length, median: s[Math.floor(s.length / 2)], p90: s[Math.floor(s.length * 0.9)], max: s.at(-1) };
};
const fmt = (o) => `median ${o.median.toFixed(1)} ms, p90 ${o.p90.toFixed(1)} ms, max ${o.max.toFixed(1)} ms (${o.n} draws)`;

const { server, url } = await serveFolder(join(root, "frontend/dist"));
const browser = await Browser.launch({ width: 1440, height: 900 });
try {
  const scenario = { files: [{ name: "long.zav.sqlite", kind: "parameter", size: 90000000 }], longRows: rows, delayMs: 0 };
  await browser.navigate(`${url}index.html`, { beforeLoad: `window.__fakeScenario = ${JSON.stringify(scenario)};\n${fake}` });
  await browser.waitFor("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled");
  const paint = await browser.evaluate(`(() => {
    const p = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
    const nav = performance.getEntriesByType('navigation')[0];
    return { fp: p['first-paint'], fcp: p['first-contentful-paint'], domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd };
  })()`);
  console.log(`first paint ${paint.fp?.toFixed(1)} ms, first contentful paint ${paint.fcp?.toFixed(1)} ms, DOMContentLoaded ${paint.domContentLoaded.toFixed(1)} ms, load ${paint.load.toFixed(1)} ms`);

  // windowed: open the bundle, then zoom in and out around the middle
  await browser.evaluate("document.querySelector('#choose-folder').click()");
  await browser.waitFor("document.querySelector('#filerows button')");
  await browser.evaluate("window.__fake.calls.length = 0; document.querySelector('#filerows button').click()");
  await browser.waitFor("document.querySelector('#chart') && document.querySelector('#chart').dataset.drawMs", { timeoutMs: 60000 });
  const zoomRun = async () => {
    await browser.evaluate("performance.clearMeasures('zav-plot'); performance.clearMeasures('zav-plot-paint'); window.__fake.serviceMs.length = 0");
    for (const id of [...Array(steps).fill("#zoom-in"), ...Array(steps).fill("#zoom-out")]) {
      const before = await browser.evaluate("performance.getEntriesByName('zav-plot').length");
      await browser.evaluate(`document.querySelector('${id}').click()`);
      await browser.waitFor(`performance.getEntriesByName('zav-plot').length > ${before}`, { timeoutMs: 30000 });
    }
    return browser.evaluate("[performance.getEntriesByName('zav-plot').map((e) => e.duration), performance.getEntriesByName('zav-plot-paint').map((e) => e.duration), window.__fake.serviceMs.slice()]");
  };
  const [windowed, painted, service] = await zoomRun();
  const asked = await browser.evaluate("window.__fake.calls.filter((c) => c.op === 'parameters' && c.request.view).length");
  console.log(`windowed source, ${rows} rows, ${steps} zoom steps in and out (${asked} window requests): ${fmt(stats(windowed))}`);
  if (service.length === windowed.length) {
    console.log(`  without the stand-in service's own window reading (${fmt(stats(service))}): ${fmt(stats(windowed.map((w, i) => w - service[i])))}`);
  }
  console.log(`  of which drawing on the canvas: ${fmt(stats(painted))}`);

  // in the page: the same rows held as columns, decimated by the page per draw
  const built = await browser.evaluate(`(async () => {
    const { MemorySource } = await import('./lib/result.js');
    const n = ${rows};
    const times = new Float64Array(n);
    for (let i = 0; i < n; i++) times[i] = i * 0.005;
    const numeric = new Map();
    const defs = [['pF0', 'F0 - Praat', 'Hz'], ['rF0', 'F0 - REAPER', 'Hz'], ['pF1', 'F1 - Praat', 'Hz'], ['pF2', 'F2 - Praat', 'Hz'],
      ['pF3', 'F3 - Praat', 'Hz'], ['pF4', 'F4 - Praat', 'Hz'], ['CPP_pF0', 'CPP (pF0)', 'dB']];
    defs.forEach(([key, label, unit], k) => {
      const v = new Float64Array(n);
      for (let i = 0; i < n; i++) v[i] = (i % 160) < 110 ? 100 * (k + 1) + 20 * Math.sin(i / (40 + k)) : NaN;
      numeric.set(key, { key, label, unit, values: v });
    });
    window.__benchSource = new MemorySource({ times, numeric, text: new Map(), order: [], metadata: null, duration: n * 0.005 });
    return n;
  })()`);
  console.log(`(built ${built} rows in the page)`);
  const inPage = await browser.evaluate(`(async () => {
    const { drawChart } = await import('./lib/plot.js');
    const { zoomRange } = await import('./lib/plot.js');
    const source = window.__benchSource;
    const canvas = document.querySelector('#chart');
    const ctx = canvas.getContext('2d');
    const w = canvas.clientWidth, h = canvas.clientHeight;
    let range = [0, source.duration];
    const out = [];
    const step = async (factor) => {
      const t0 = performance.now();
      range = zoomRange(range, factor, (range[0] + range[1]) / 2, source.duration);
      const tr = await source.window(['pF0', 'rF0', 'pF1', 'pF2', 'pF3', 'pF4', 'CPP_pF0'], range[0], range[1], w - 76);
      const t1 = performance.now();
      const s = (keys) => keys.map((k) => ({ label: k, ...tr[k] }));
      drawChart(ctx, w, h, { start: range[0], end: range[1], panels: [
        { title: 'F0', unit: 'Hz', series: s(['pF0', 'rF0']) }, { title: 'F', unit: 'Hz', series: s(['pF1', 'pF2', 'pF3', 'pF4']) },
        { title: 'CPP', unit: 'dB', series: s(['CPP_pF0']) }], intervals: [] });
      const t2 = performance.now();
      await new Promise((r) => requestAnimationFrame(() => r()));
      out.push([performance.now() - t0, t1 - t0, t2 - t1]);
    };
    await step(1);
    for (let i = 0; i < ${steps}; i++) await step(0.5);
    for (let i = 0; i < ${steps}; i++) await step(2);
    return out;
  })()`);
  console.log(`in-page source, ${rows} rows, whole view then ${steps} steps in and out (including the next frame): ${fmt(stats(inPage.map((x) => x[0])))}`);
  console.log(`  decimation ${fmt(stats(inPage.map((x) => x[1])))}; canvas drawing ${fmt(stats(inPage.map((x) => x[2])))}`);
  console.log(`  first (whole-range) step: ${inPage[0].map((x) => x.toFixed(1)).join(" / ")} ms (total / decimation / drawing)`);
} finally {
  await browser.close();
  server.close();
}

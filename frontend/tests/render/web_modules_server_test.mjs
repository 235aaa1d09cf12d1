// The EGG (M03) and LPC (M04) modules on the web, end to end: the built
// page in headless Chromium reaches the real account server (PostgreSQL,
// file store, web workspaces and the server's own worker) through nginx
// over HTTPS. A signed-in user finds the two modules offered (and the
// desktop-only ones not), uploads a recording into the workspace from each
// module's view, runs the job on the server, sees the result with its
// numbers and saves its files as downloads; each module's form is kept with
// the account and comes back after a reload.
//
//   ZAV_BUILD_DIR=<build folder> node --test tests/render/web_modules_server_test.mjs

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { deflateSync } from "node:zlib";
import { after, before, test } from "node:test";
import { AccountServer, HOST, submitSignIn } from "./account_server.mjs";
import { Browser } from "./cdp.mjs";

const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-web-modules-")));
mkdirSync(artifacts, { recursive: true });

const F0 = 120;
const RESONANCES = [700, 1200, 2600];

function wavHeader(frames, rate, channels) {
  const bytes = Buffer.alloc(44 + frames * 2 * channels);
  bytes.write("RIFF", 0); bytes.writeUInt32LE(36 + frames * 2 * channels, 4); bytes.write("WAVE", 8);
  bytes.write("fmt ", 12); bytes.writeUInt32LE(16, 16); bytes.writeUInt16LE(1, 20); bytes.writeUInt16LE(channels, 22);
  bytes.writeUInt32LE(rate, 24); bytes.writeUInt32LE(rate * 2 * channels, 28); bytes.writeUInt16LE(2 * channels, 32);
  bytes.writeUInt16LE(16, 34); bytes.write("data", 36); bytes.writeUInt32LE(frames * 2 * channels, 40);
  return bytes;
}

// Two channels at 44.1 kHz for 3 s: channel 1 an EGG-like contact wave (a
// rounded pulse per period of 120 Hz), channel 2 a voiced sound at the same
// F0.
function eggRecording(seconds = 3, rate = 44100) {
  const frames = Math.round(seconds * rate);
  const bytes = wavHeader(frames, rate, 2);
  for (let i = 0; i < frames; i++) {
    const phase = (F0 * i / rate) % 1;
    const contact = phase < 0.45 ? Math.sin(Math.PI * phase / 0.45) : 0;
    let voice = 0;
    for (let h = 1; h <= 10; h++) voice += Math.sin(2 * Math.PI * F0 * h * i / rate) / h;
    bytes.writeInt16LE(Math.round(contact * 12000), 44 + i * 4);
    bytes.writeInt16LE(Math.round(voice * 5000), 46 + i * 4);
  }
  return bytes;
}

// Half a second of a steady vowel at 16 kHz: harmonics of 120 Hz shaped by
// peaks at the resonances; and its TextGrid with the interval "a".
const VOWEL_SECONDS = 0.5;
const INTERVAL = [0.1, 0.25];
function vowelRecording(rate = 16000) {
  const frames = Math.round(VOWEL_SECONDS * rate);
  const x = new Float64Array(frames);
  for (let k = 1; k * F0 < 4000; k++) {
    const f = k * F0;
    const gain = 0.05 + RESONANCES.reduce((g, c) => g + 1 / (1 + ((f - c) / 120) ** 2), 0);
    for (let i = 0; i < frames; i++) x[i] += (gain / k) * Math.sin((2 * Math.PI * f * i) / rate);
  }
  const peak = x.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
  const bytes = wavHeader(frames, rate, 1);
  for (let i = 0; i < frames; i++) bytes.writeInt16LE(Math.round((x[i] / peak) * 16000), 44 + i * 2);
  return bytes;
}
const GRID = `File type = "ooTextFile"\nObject class = "TextGrid"\n\n0\n${VOWEL_SECONDS}\n<exists>\n1\n"IntervalTier"\n"vowel"\n` +
  `0\n${VOWEL_SECONDS}\n3\n0\n${INTERVAL[0]}\n""\n${INTERVAL[0]}\n${INTERVAL[1]}\n"a"\n${INTERVAL[1]}\n${VOWEL_SECONDS}\n""\n`;

// An /a/ at 16 kHz from raised-cosine glottal flow pulses open for `openQ`
// of each period through three formant resonators, as a 16-bit mono WAV
// (no noise: the pair differs in F0 and open quotient).
function glottalVowel(f0, openQ, seconds = 0.8, rate = 16000) {
  const n = Math.round(seconds * rate);
  let out = new Float64Array(n);
  let previous = 0;
  for (let i = 0; i < n; i++) {
    const phase = ((i / rate) * f0) % 1;
    const flow = phase < openQ ? 0.5 * (1 - Math.cos((2 * Math.PI * phase) / openQ)) : 0;
    out[i] = flow - previous;
    previous = flow;
  }
  for (const [freq, bw] of [[700, 90], [1220, 100], [2600, 140]]) {
    const r = Math.exp((-Math.PI * bw) / rate);
    const a1 = 2 * r * Math.cos((2 * Math.PI * freq) / rate), a2 = -r * r;
    const y = new Float64Array(n);
    for (let i = 0; i < n; i++) y[i] = out[i] + a1 * (i ? y[i - 1] : 0) + a2 * (i > 1 ? y[i - 2] : 0);
    out = y;
  }
  const ramp = Math.round(0.02 * rate);
  for (let i = 0; i < ramp; i++) { out[i] *= i / (ramp - 1); out[n - 1 - i] *= i / (ramp - 1); }
  const peak = out.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
  const bytes = wavHeader(n, rate, 1);
  for (let i = 0; i < n; i++) bytes.writeInt16LE(Math.round((out[i] / peak) * 0.7 * 32767), 44 + i * 2);
  return bytes;
}

// A grey PNG of a spectrogram: dark rows (energy) at the harmonics of
// 200 Hz over 0-4000 Hz, white elsewhere, `width` by `height` pixels.
function spectrogramPng(width = 400, height = 200) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0); header.writeUInt32BE(height, 4);
  header[8] = 8; header[9] = 0; // 8-bit grey
  const rows = Buffer.alloc(height * (width + 1), 255);
  for (let y = 0; y < height; y++) {
    rows[y * (width + 1)] = 0;
    const hz = (1 - y / (height - 1)) * 4000;
    const dark = Math.abs(hz / 200 - Math.round(hz / 200)) * 200 < 25 && hz > 100;
    if (dark) rows.fill(40, y * (width + 1) + 1, (y + 1) * (width + 1));
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// The LPC wave panel's geometry (views/lpc.js), in CSS pixels.
const MARGIN_LEFT = 56, MARGIN_RIGHT = 12, WAVE_HEIGHT = 150, SPECTRO_HEIGHT = 120, LANE_HEIGHT = 30;

const server = new AccountServer({ prefix: "zav-web-modules-", tls: true, runtimeDir: true,
  config: { enable_file_jobs: true, enable_acoustic_batches: true, enable_worker: true } });
let browser, base, folder;
before(async () => {
  await server.start();
  ({ base, folder } = server);
  browser = await Browser.launch({ width: 1280, height: 1000,
    args: [`--host-resolver-rules=MAP ${HOST} 127.0.0.1`, "--ignore-certificate-errors"] });
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const shoot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());
const signIn = () => submitSignIn(browser, "ana");
const stored = async (module) => {
  const reply = JSON.parse(await browser.evaluate("fetch('/api/v1/preferences').then((r) => r.text())"));
  return reply.modules.find((m) => m.module === module) || null;
};
const choose = (selector, value) => browser.evaluate(`(() => { const s = document.querySelector(${js(selector)});
  s.value = ${js(value)}; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
const chooseByText = (selector, text) => browser.evaluate(`(() => { const s = document.querySelector(${js(selector)});
  s.value = [...s.options].find((o) => o.textContent === ${js(text)}).value; s.dispatchEvent(new Event('change')); return true; })()`);
const setNumber = (selector, value) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)});
  el.value = ${js(String(value))}; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
const type = (selector, value) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)});
  el.value = ${js(value)}; el.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
const click = (selector) => browser.evaluate(`(() => { document.querySelector(${js(selector)}).click(); return true; })()`);
// The page may draw its views again between finding the picker and handing
// it the files (a poll's answer arriving): the picker is then found anew.
async function upload(selector, paths) {
  for (let attempt = 1; ; attempt++) {
    try {
      const { root } = await browser.send("DOM.getDocument", { depth: 0 });
      const { nodeId } = await browser.send("DOM.querySelector", { nodeId: root.nodeId, selector });
      await browser.send("DOM.setFileInputFiles", { nodeId, files: paths });
      return;
    } catch (error) {
      if (attempt >= 5 || !/Could not find node/.test(String(error.message))) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}
// Downloads the page hands the browser, recorded with their first bytes.
const RECORD_DOWNLOADS = `window.__downloads = [];
  const click = HTMLAnchorElement.prototype.click;
  HTMLAnchorElement.prototype.click = function () {
    if (!this.download) return click.call(this);
    const name = this.download;
    fetch(this.href).then((r) => r.arrayBuffer()).then((b) => window.__downloads.push({ name, size: b.byteLength,
      head: [...new Uint8Array(b.slice(0, 44))], text: name.endsWith('.json') ? new TextDecoder().decode(b) : null }));
  };`;
// A failed job's view and events, for the failure message.
const jobDetail = (selector, attribute) => browser.evaluate(`(async () => {
  const id = document.querySelector(${js(selector)}).dataset.${attribute};
  const view = await (await fetch('/api/v1/jobs/' + id)).text();
  const events = await (await fetch('/api/v1/jobs/' + id + '/events')).text();
  return view + '\\n' + events; })()`);
const load = () => browser.navigate(`${base}/server/`, {
  beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true }); ${RECORD_DOWNLOADS}` });

async function step(what, work) {
  try {
    return await work();
  } catch (error) {
    await shoot(`web_modules_failure_${what}.png`);
    const banner = await textOf("#banner-text");
    throw new Error(`${what}: ${error.message}\nbanner: ${banner}\n${server.log.slice(-3000)}`);
  }
}

test("EGG and LPC on the web page: uploaded, run by the server's worker, shown, saved as downloads, their forms kept", async () => {
  const picked = join(folder, "picked");
  mkdirSync(picked);
  writeFileSync(join(picked, "take.wav"), eggRecording());
  writeFileSync(join(picked, "vowel a.wav"), vowelRecording());
  writeFileSync(join(picked, "vowel a.TextGrid"), GRID);
  writeFileSync(join(picked, "harmonics.png"), spectrogramPng());
  writeFileSync(join(picked, "modal.wav"), glottalVowel(120, 0.5));
  writeFileSync(join(picked, "breathy.wav"), glottalVowel(180, 0.8));
  writeFileSync(join(picked, "syllables.csv"), "字,音,注\n巴,pa33,\n爸,pa55,\n怕,pʰa35,\n帕,pʰa55,\n妈,ma55,\n麻,ma35,\n");

  await load();
  await browser.waitFor("document.getElementById('account-username')", { what: "sign-in form", timeoutMs: 30000 });
  await signIn();
  await step("workspace", () => browser.waitFor("[...document.querySelectorAll('#module option')].some((o) => o.value === 'M04')",
    { what: "the modules the server runs", timeoutMs: 30000 }));
  const offered = await browser.evaluate("[...document.querySelectorAll('#module option')].map((o) => o.value)");
  for (const code of ["M01", "M03", "M04"]) assert.ok(offered.includes(code), `${code} offered: ${offered}`);
  for (const code of ["M05", "M11"]) assert.ok(!offered.includes(code), `${code} stays with the desktop: ${offered}`);

  // ---------------------------------------------------------------- EGG
  await choose("#module", "M03");
  await browser.waitFor("document.querySelector('#title').textContent === 'EGG analysis' && document.querySelector('#egg-choose-folder-picker')",
    { what: "the EGG view with its upload control" });
  await upload("#egg-choose-folder-picker", [join(picked, "take.wav")]);
  await step("egg upload", () => browser.waitFor("[...document.querySelectorAll('#egg-recording option')].some((o) => o.textContent === 'take.wav')",
    { what: "the uploaded recording in the EGG list", timeoutMs: 30000 }));
  await chooseByText("#egg-recording", "take.wav");
  const facts = await step("egg facts", () => browser.waitFor(
    "(() => { const f = document.querySelector('#egg-facts'); return f && /Channel 1/.test(f.textContent) ? f.textContent : null; })()",
    { what: "the recording's channels", timeoutMs: 20000 }));
  assert.match(facts, /44100 Hz/);

  // The form is kept with the account as it is typed.
  await type("#view-egg input[name=highpass_cutoff]", "30");
  await step("egg kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) =>
    (v.modules.find((m) => m.module === 'M03') || { values: {} }).values.batchConfig?.highpass_cutoff === '30')`, { what: "M03 kept", timeoutMs: 10000 }));
  const keptEgg = await stored("M03");
  assert.equal(keptEgg.values.batchConfig.mode, "single", JSON.stringify(keptEgg.values));
  assert.ok(!("font" in keptEgg.values.batchConfig), "the figure fonts are the window's own");

  await click("#egg-submit");
  const eggState = await step("egg job", () => browser.waitFor(`(() => { const j = document.querySelector('.job.egg');
    return j && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(j.dataset.state) ? j.dataset.state : null; })()`,
  { what: "the EGG job to end", timeoutMs: 180000 }));
  assert.equal(eggState, "succeeded", `${await textOf(".job.egg")}\n${await jobDetail(".job.egg", "job")}\n${server.log.slice(-3000)}`);
  await click(".job.egg button[data-action=view]");
  await step("egg result", () => browser.waitFor(`(() => { const i = [...document.querySelectorAll('#egg-result img.egg-figure')];
    return i.length === 3 && i.every((x) => x.complete && x.naturalWidth > 0) && document.querySelector('#egg-table'); })()`,
  { what: "the three figures and the table", timeoutMs: 60000 }));
  assert.match(await textOf("#egg-summary"), /egg-legacy\/1/);
  // The EGG's F0 of every cycle (the table's F0 column) is the 120 Hz of
  // the recording.
  const table = await browser.evaluate(`(() => { const head = [...document.querySelectorAll('#egg-table thead th')].map((c) => c.textContent);
    return { head, rows: [...document.querySelectorAll('#egg-table tbody tr')].map((r) => [...r.children].map((c) => c.textContent)) }; })()`);
  const f0Column = table.head.findIndex((name) => /^f0/i.test(name) || /F0.*Hz/i.test(name));
  assert.ok(f0Column >= 0, `an F0 column in ${table.head}`);
  const f0 = table.rows.map((r) => Number(r[f0Column])).filter((v) => Number.isFinite(v) && v > 0);
  assert.ok(f0.length > 100, `F0 values: ${f0.length}`);
  const meanF0 = f0.reduce((s, v) => s + v, 0) / f0.length;
  assert.ok(Math.abs(meanF0 - F0) < 1, `mean EGG F0 ${meanF0}`);
  await browser.evaluate("document.querySelector('#egg-result').scrollIntoView({ block: 'start' }); true");
  await shoot("web_egg_result.png");

  await click("#egg-save");
  await step("egg save", () => browser.waitFor("!!document.querySelector('#egg-saved')", { what: "the save", timeoutMs: 30000 }));
  const eggSaved = await browser.waitFor("window.__downloads.length >= 5 ? window.__downloads : null", { what: "the EGG downloads" });
  const eggNames = eggSaved.map((d) => d.name).sort();
  assert.deepEqual(eggNames, [".zav.json", "_CQ_SQ.png", "_DATA.csv", "_SPEC_F0.png", "_WAVEFORMS.png"].map((e) => `take_0_00s_3_00s${e}`));
  for (const png of eggSaved.filter((d) => d.name.endsWith(".png"))) assert.deepEqual(png.head.slice(0, 4), [0x89, 0x50, 0x4e, 0x47], png.name);

  // The figure fonts are checked by the server's font preflight.
  await click("#egg-use-fonts");
  await click("#egg-check-fonts");
  const fontCheck = await step("egg fonts", () => browser.waitFor(`(() => { const b = document.querySelector('#egg-font-check b');
    return b ? b.className : null; })()`, { what: "the font check", timeoutMs: 60000 }));
  assert.match(fontCheck, /^state-(succeeded|failed)$/);
  assert.ok((await browser.evaluate("document.querySelectorAll('#egg-font-check li').length")) >= 2, await textOf("#egg-font-check"));
  await click("#egg-use-fonts");

  // The interactive preview: a session of the server's preview host over
  // the stored recording, redrawn when a setting changes.
  await click("#egg-preview-open");
  await step("egg preview", () => browser.waitFor("(() => { const i = document.querySelector('#egg-preview-psd'); return i && i.complete && i.naturalWidth > 0; })()",
    { what: "the preview's picture", timeoutMs: 60000 }));
  const firstPsd = await browser.evaluate("document.querySelector('#egg-preview-psd').src");
  await browser.evaluate(`(() => { const s = document.querySelector('#egg-preview-vmin');
    s.value = String(Number(s.value) - 20); s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change')); return true; })()`);
  await step("egg preview update", () => browser.waitFor(`(() => { const i = document.querySelector('#egg-preview-psd'); return i && i.src !== ${js(firstPsd)}; })()`,
    { what: "the redrawn preview", timeoutMs: 60000 }));
  await browser.evaluate("document.querySelector('#egg-preview').scrollIntoView({ block: 'start' }); true");
  await shoot("web_egg_preview.png");
  await click("#egg-preview-close");
  await browser.waitFor("!document.querySelector('#egg-preview-micro')", { what: "the preview closed" });

  // ---------------------------------------------------------------- LPC
  await browser.evaluate("window.__downloads.length = 0; true");
  await choose("#module", "M04");
  await browser.waitFor("document.querySelector('#title').textContent === 'LPC spectrum' && document.querySelector('#lpc-choose-folder-picker')",
    { what: "the LPC view with its upload control" });
  await upload("#lpc-choose-folder-picker", [join(picked, "vowel a.wav"), join(picked, "vowel a.TextGrid")]);
  await step("lpc upload", () => browser.waitFor("[...document.querySelectorAll('#lpc-recording option')].some((o) => o.textContent === 'vowel a.wav')",
    { what: "the uploaded recording in the LPC list", timeoutMs: 30000 }));
  await chooseByText("#lpc-recording", "vowel a.wav");
  await step("lpc waveform", () => browser.waitFor("document.querySelector('#lpc-wave') && document.querySelector('#lpc-tier') && " +
    "!/Reading the waveform/.test(document.querySelector('#lpc-source').textContent)", { what: "the waveform and the tiers", timeoutMs: 20000 }));
  assert.equal(await browser.evaluate("document.querySelector('#lpc-textgrid').selectedOptions[0].textContent"), "vowel a.TextGrid");

  await type("#lpc-settings input[name=order]", "14");
  await step("lpc kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) =>
    (v.modules.find((m) => m.module === 'M04') || { values: {} }).values.draft?.order === '14')`, { what: "M04 kept", timeoutMs: 10000 }));

  // A real click on the interval "a" of the tier lane.
  await browser.evaluate("document.querySelector('#lpc-wave').scrollIntoView({ block: 'start' }); true");
  const [left, top, width] = await browser.evaluate("(() => { const r = document.querySelector('#lpc-wave').getBoundingClientRect(); return [r.left, r.top, r.width]; })()");
  const x = left + MARGIN_LEFT + ((INTERVAL[0] + INTERVAL[1]) / 2 / VOWEL_SECONDS) * (width - MARGIN_LEFT - MARGIN_RIGHT);
  const y = top + WAVE_HEIGHT + SPECTRO_HEIGHT + LANE_HEIGHT / 2;
  for (const [kind, buttons] of [["mousePressed", 1], ["mouseReleased", 0]]) {
    await browser.send("Input.dispatchMouseEvent", { type: kind, x, y, button: "left", buttons, clickCount: 1 });
  }
  const count = await step("lpc selection", () => browser.waitFor(
    "Number((document.querySelector('#lpc-selection-text') || { dataset: {} }).dataset.count) || null", { what: "the selection" }));
  assert.equal(count, Math.round(INTERVAL[1] * 16000) - Math.round(INTERVAL[0] * 16000));

  await click("#lpc-compute");
  const lpcState = await step("lpc job", () => browser.waitFor(`(() => { const s = document.querySelector('#lpc-job [data-state]');
    return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) ? s.dataset.state : null; })()`,
  { what: "the LPC job to end", timeoutMs: 180000 }));
  assert.equal(lpcState, "succeeded", `${await textOf("#lpc-job")}\n${server.log.slice(-4000)}`);
  await step("lpc result", () => browser.waitFor(`(() => { const f = document.querySelector('#lpc-figure');
    return f && f.complete && f.naturalWidth > 0 && document.querySelector('#lpc-spectrum') && document.querySelector('#lpc-peaks'); })()`,
  { what: "the envelope and the figure", timeoutMs: 60000 }));
  // The envelope's peaks lie at the vowel's first two resonances.
  const peaks = await browser.evaluate("[...document.querySelector('#lpc-peaks').textContent.matchAll(/([\\d.]+) Hz/g)].map((m) => Number(m[1]))");
  const step16k = 16000 / 2048;
  for (const near of RESONANCES.slice(0, 2)) {
    assert.ok(peaks.some((p) => Math.abs(p - near) <= 3 * step16k), `no envelope peak near ${near} Hz in ${peaks}`);
  }
  await browser.evaluate("document.querySelector('#lpc-spectrum').scrollIntoView({ block: 'start' }); true");
  await shoot("web_lpc_result.png");

  await click("#lpc-save");
  await step("lpc save", () => browser.waitFor("!!document.querySelector('#lpc-saved')", { what: "the save", timeoutMs: 30000 }));
  const lpcSaved = await browser.waitFor("window.__downloads.length >= 3 ? window.__downloads : null", { what: "the LPC downloads" });
  const stem = "LPC_vowel a_a_0.100000-0.250000s";
  assert.deepEqual(lpcSaved.map((d) => d.name).sort(), [`${stem}.zav.json`, `${stem}_AUDIO.wav`, `${stem}_SPECTRUM.png`]);
  const metadata = JSON.parse(lpcSaved.find((d) => d.name.endsWith(".zav.json")).text);
  assert.equal(metadata.label, "a");
  assert.equal(metadata.input_name, "vowel a.wav");
  assert.equal(lpcSaved.find((d) => d.name.endsWith("_AUDIO.wav")).size, 44 + (count * 8), "the selection as 64-bit floats");

  // ---------------------------------------------------------------- M06
  // The formant synthesizer: its settings kept as they change, "Play" run
  // as the server's synthesis job, its files saved as downloads.
  await browser.evaluate("window.__downloads.length = 0; true");
  assert.ok(offered.includes("M06"), `M06 offered: ${offered}`);
  await choose("#module", "M06");
  await browser.waitFor("document.querySelector('#m06-play') && document.querySelector('#m06-recordings-picker')",
    { what: "the synthesizer with the workspace's recordings" });
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#m06-recording option')].map((o) => o.textContent)"),
    ["take.wav", "vowel a.wav"], "the workspace's recordings are offered for extraction");
  await setNumber("#m06-duration", 0.8);
  await choose("#m06-rate", "22050");
  await step("m06 kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) => {
    const m = v.modules.find((row) => row.module === 'M06'); return m && m.values.duration === 0.8 && m.values.sample_rate === 22050; })`,
  { what: "M06 kept", timeoutMs: 10000 }));
  await click("#m06-play");
  await step("m06 play", () => browser.waitFor("document.querySelector('#m06-audio') || document.querySelector('#m06-failure')",
    { what: "the synthesis", timeoutMs: 180000 }));
  assert.equal(await textOf("#m06-failure"), "");
  await click("#m06-save");
  await step("m06 save", () => browser.waitFor("!!document.querySelector('#m06-saved')", { what: "the save", timeoutMs: 30000 }));
  const m06Saved = await browser.waitFor("window.__downloads.some((d) => d.name.endsWith('.wav')) ? window.__downloads : null",
    { what: "the synthesis downloads" });
  const wavFile = m06Saved.find((d) => d.name.endsWith(".wav"));
  const header = Buffer.from(wavFile.head);
  assert.equal(header.toString("latin1", 0, 4), "RIFF");
  const rate = header.readUInt32LE(24);
  const frames = (wavFile.size - 44) / (header.readUInt16LE(22) * header.readUInt16LE(34) / 8);
  assert.equal(rate, 22050, "the kept rate was synthesized");
  assert.ok(Math.abs(frames / rate - 0.8) < 0.01, `the synthesis lasts ${frames / rate} s`);
  await shoot("web_m06_result.png");

  // ---------------------------------------------------------------- M07
  // Phonation continua: two recordings uploaded from the view, analysed and
  // generated by the server's jobs, the continuum's F0 fan drawn by the
  // server from the job's document, the group downloaded.
  await browser.evaluate("window.__downloads.length = 0; true");
  assert.ok(offered.includes("M07"), `M07 offered: ${offered}`);
  await choose("#module", "M07");
  await browser.waitFor("document.querySelector('#m07-choose-picker')", { what: "the phonation view's upload" });
  await upload("#m07-choose-picker", [join(picked, "modal.wav"), join(picked, "breathy.wav")]);
  await step("m07 upload", () => browser.waitFor("[...document.querySelectorAll('#m07-source option')].some((o) => o.textContent === 'breathy.wav')",
    { what: "the two recordings", timeoutMs: 30000 }));
  for (const [role, name] of [["source", "modal.wav"], ["target", "breathy.wav"]]) {
    await chooseByText(`#m07-${role}`, name);
    await step(`m07 ${role}`, () => browser.waitFor(`document.querySelector('#m07-wave-${role}') && document.querySelector('#m07-wave-${role}').dataset.spectrogram === 'ok'`,
      { what: `the ${role}'s waveform and spectrogram`, timeoutMs: 60000 }));
  }
  await setNumber("#m07-max-f0-hz", 400);
  await step("m07 kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) => {
    const m = v.modules.find((row) => row.module === 'M07'); return m && m.values.max_f0_hz === 400; })`,
  { what: "M07 kept", timeoutMs: 10000 }));
  await step("m07 ready", () => browser.waitFor("!document.querySelector('#m07-analyse').disabled", { what: "both recordings registered", timeoutMs: 30000 }));
  await click("#m07-analyse");
  await step("m07 analyse", () => browser.waitFor("document.querySelectorAll('#m07-contours circle').length > 0 || document.querySelector('#m07-failure')",
    { what: "the analysed contours", timeoutMs: 180000 }));
  assert.equal(await textOf("#m07-failure"), "");
  await setNumber("#m07-steps", 3);
  await click("#m07-generate");
  await step("m07 generate", () => browser.waitFor("document.querySelectorAll('#m07-fan path.m07-step').length === 3 || document.querySelector('#m07-failure')",
    { what: "the continuum's F0 fan", timeoutMs: 180000 }));
  assert.equal(await textOf("#m07-failure"), "");
  // The fan the server drew from the job's document: the steps' F0 run from
  // the source's 120 Hz through 150 Hz to the target's 180 Hz.
  const fan = JSON.parse(await browser.evaluate(`(async () => {
    const me = await (await fetch('/api/v1/auth/me')).json();
    const project = await (await fetch('/api/v1/workspaces/default-project', { method: 'POST', credentials: 'same-origin',
      headers: { 'X-CSRF-Token': me.csrf_token } })).json();
    const jobs = (await (await fetch('/api/v1/jobs?project_id=' + project.id)).json()).jobs
      .filter((j) => j.operation === 'phonation_synthesis' && j.state === 'succeeded');
    for (const job of jobs) {
      const view = await (await fetch('/api/v1/jobs/' + job.id)).json();
      const doc = view.result_manifest.files.find((f) => f.name === 'm07.zav.json');
      const reply = await fetch('/api/v1/assets/' + doc.id + '/phonation-f0');
      if (reply.status === 200) return reply.text();
    }
    return 'null'; })()`));
  assert.ok(fan && fan.kind === "synthesis-control-f0", JSON.stringify(fan));
  const medianOf = (values) => { const v = values.filter((x) => x > 0).sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
  assert.deepEqual(fan.curves.map((c) => c.name), ["step01", "step02", "step03"]);
  fan.curves.forEach((curve, i) => {
    const median = medianOf(curve.values);
    assert.ok(Math.abs(median - [120, 150, 180][i]) < 3, `${curve.name}: median F0 ${median}`);
  });
  await browser.evaluate("document.querySelector('#m07-fan').scrollIntoView({ block: 'center' }); true");
  await shoot("web_m07_result.png");
  await type("#m07-name", "pair");
  await click("#m07-save");
  await step("m07 save", () => browser.waitFor("!!document.querySelector('#m07-saved')", { what: "the save", timeoutMs: 30000 }));
  const m07Saved = await browser.waitFor("window.__downloads.length >= 4 ? window.__downloads : null", { what: "the group's downloads" });
  assert.ok(m07Saved.every((d) => d.name.startsWith("pair_")), m07Saved.map((d) => d.name).join(", "));
  assert.ok(m07Saved.filter((d) => d.name.endsWith(".wav")).length >= 3, m07Saved.map((d) => d.name).join(", "));

  // ---------------------------------------------------------------- M08
  // Pitch manipulation: the workspace's vowel tracked by the server's
  // preview job, transformed by a ratio, the result downloaded.
  await browser.evaluate("window.__downloads.length = 0; true");
  assert.ok(offered.includes("M08"), `M08 offered: ${offered}`);
  await choose("#module", "M08");
  await browser.waitFor("document.querySelector('#m08-recording')", { what: "the workspace's recordings in M08" });
  await chooseByText("#m08-recording", "vowel a.wav");
  await step("m08 track", () => browser.waitFor("document.querySelector('#m08-run-transform') && !document.querySelector('#m08-run-transform').disabled",
    { what: "the recording registered", timeoutMs: 60000 }));
  await type("#m08-transform-ratio", "1.5");
  await step("m08 kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) => {
    const m = v.modules.find((row) => row.module === 'M08'); return m && m.values.pitch_ratio === '1.5'; })`,
  { what: "M08 kept", timeoutMs: 10000 }));
  await click("#m08-run-transform");
  await step("m08 job", () => browser.waitFor("[...document.querySelectorAll('.m08-job')].some((j) => ['succeeded', 'failed'].includes(j.dataset.state)) && document.querySelector('.m08-result .m08-export')",
    { what: "the transform's result", timeoutMs: 180000 }));
  assert.equal(await browser.evaluate("document.querySelector('.m08-job').dataset.state"), "succeeded", await textOf("#m08-result-list"));
  await click(".m08-result .m08-export");
  const m08Saved = await step("m08 export", () => browser.waitFor("window.__downloads.length === 1 ? window.__downloads : null",
    { what: "the exported result", timeoutMs: 30000 }));
  const m08Wav = Buffer.from(m08Saved[0].head);
  assert.equal(m08Wav.toString("latin1", 0, 4), "RIFF");
  assert.match(m08Saved[0].name, /\.wav$/);
  // The speed stays 1: the result lasts as long as the vowel.
  const m08Frames = (m08Saved[0].size - 44) / (m08Wav.readUInt16LE(22) * m08Wav.readUInt16LE(34) / 8);
  assert.ok(Math.abs(m08Frames / m08Wav.readUInt32LE(24) - VOWEL_SECONDS) < 0.02, `the result lasts ${m08Frames / m08Wav.readUInt32LE(24)} s`);
  await shoot("web_m08_result.png");

  // ---------------------------------------------------------------- M09
  // Spectrogram to audio: a picture uploaded from the view, its preview and
  // its reconstruction by the server; the kept settings.
  await browser.evaluate("window.__downloads.length = 0; true");
  assert.ok(offered.includes("M09"), `M09 offered: ${offered}`);
  await choose("#module", "M09");
  await browser.waitFor("document.querySelector('#s2w-choose-folder-picker')", { what: "the picture upload" });
  assert.equal(await browser.evaluate("!!document.querySelector('#s2w-capture')"), false, "the screen capture is the desktop's");
  await upload("#s2w-choose-folder-picker", [join(picked, "harmonics.png")]);
  await step("s2w upload", () => browser.waitFor("[...document.querySelectorAll('#s2w-picture option')].some((o) => o.textContent === 'harmonics.png')",
    { what: "the uploaded picture", timeoutMs: 30000 }));
  await chooseByText("#s2w-picture", "harmonics.png");
  await step("s2w picture", () => browser.waitFor("(() => { const i = document.querySelector('#s2w-original'); return i && i.complete && i.naturalWidth === 400; })()",
    { what: "the picture", timeoutMs: 30000 }));
  const s2wType = (field, value) => type(`#s2w-${field}`, value);
  await s2wType("time_start", "0");
  await s2wType("time_end", "0.5");
  await s2wType("freq_start", "0");
  await s2wType("freq_end", "4000");
  await s2wType("n_iter", "8");
  await s2wType("seed", "7");
  await choose("#s2w-target_sr", "16000");
  await step("s2w kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) => {
    const m = v.modules.find((row) => row.module === 'M09'); return m && m.values.seed === '7' && m.values.target_sr === '16000'; })`,
  { what: "M09 kept", timeoutMs: 10000 }));
  await step("s2w ready", () => browser.waitFor("!document.querySelector('#s2w-reconstruct').disabled", { what: "Reconstruct enabled", timeoutMs: 60000 }));
  await click("#s2w-reconstruct");
  await step("s2w job", () => browser.waitFor(`(() => { const s = document.querySelector('#s2w-job [data-state]');
    return s && ['succeeded', 'failed', 'cancelled', 'interrupted'].includes(s.dataset.state) && (s.dataset.state !== 'succeeded' || document.querySelector('#s2w-facts')) ? s.dataset.state : null; })()`,
  { what: "the reconstruction", timeoutMs: 180000 }));
  assert.equal(await browser.evaluate("document.querySelector('#s2w-job [data-state]').dataset.state"), "succeeded", await textOf("#s2w-job"));
  assert.equal(await textOf("#s2w-facts"), "0.500 s · 16000 Hz · 8000 samples · seed 7");
  await shoot("web_m09_result.png");
  await click("#s2w-save");
  await step("s2w saved", () => browser.waitFor("!!document.querySelector('#s2w-saved')", { what: "the save", timeoutMs: 30000 }));
  const s2wNames = (await textOf("#s2w-saved")).split(": ").pop().split(", ");
  const s2wSaved = await step("s2w save", () => browser.waitFor(`window.__downloads.length === ${s2wNames.length} ? window.__downloads : null`,
    { what: "the reconstruction's downloads", timeoutMs: 30000 }));
  assert.deepEqual(s2wSaved.map((d) => d.name).sort(), [...s2wNames].sort());
  const s2wWav = Buffer.from(s2wSaved.find((d) => d.name.endsWith(".wav")).head);
  assert.equal(s2wWav.readUInt32LE(24), 16000);

  // ---------------------------------------------------------------- M14
  // Phonology induction: a syllabary read in the page, stored in the
  // workspace, induced by the server's jobs; its table form kept.
  await browser.evaluate("window.__downloads.length = 0; true");
  assert.ok(offered.includes("M14"), `M14 offered: ${offered}`);
  await choose("#module", "M14");
  await browser.waitFor("document.querySelector('#m14-file')", { what: "the phonology view" });
  await upload("#m14-file", [join(picked, "syllables.csv")]);
  await step("m14 sample", () => browser.waitFor("document.querySelector('#m14-sample') || document.querySelector('#m14-failure')",
    { what: "the table's sample", timeoutMs: 180000 }));
  assert.equal(await textOf("#m14-failure"), "");
  await choose("#m14-start-row", "2");
  await step("m14 kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) => {
    const m = v.modules.find((row) => row.module === 'M14'); return m && m.values.options.start_row === 2 && m.values.options.ipa_column === 2; })`,
  { what: "M14 kept", timeoutMs: 10000 }));
  await click("#m14-preview");
  await step("m14 preview", () => browser.waitFor("!document.querySelector('#m14-busy') && (document.querySelector('#m14-matrix') || document.querySelector('#m14-failure'))",
    { what: "the induction", timeoutMs: 180000 }));
  assert.equal(await textOf("#m14-failure"), "");
  assert.equal(await browser.evaluate("document.querySelector('#m14-counts').dataset.source"), "service");
  // Six syllables: three initials (p, pʰ, m) over one final in three tones.
  const counts = await textOf("#m14-counts");
  assert.match(counts, /^6 of \d+ rows accepted · 3 initials · 1 finals · 3 tones$/, counts);
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#m14-matrix tbody th')].map((c) => c.textContent).sort()"),
    ["m", "p", "pʰ"]);
  await click("#m14-export");
  await step("m14 export", () => browser.waitFor("!document.querySelector('#m14-busy') && (document.querySelector('#m14-exported') || document.querySelector('#m14-failure'))",
    { what: "the export", timeoutMs: 180000 }));
  await click("#m14-save");
  await step("m14 save", () => browser.waitFor("!!document.querySelector('#m14-saved')", { what: "the save", timeoutMs: 30000 }));
  const m14Saved = await browser.waitFor("window.__downloads.length >= 3 ? window.__downloads : null", { what: "the three documents" });
  assert.deepEqual(m14Saved.map((d) => d.name).sort(), ["同音字表_二维表.xlsx", "同音字表_声母到韵母.docx", "同音字表_韵母到声母.docx"]);
  for (const file of m14Saved) assert.deepEqual(file.head.slice(0, 2), [0x50, 0x4b], `${file.name} is a ZIP package`);
  await shoot("web_m14_result.png");

  // ---------------------------------------------------------------- reload
  // Another tab changes the LPC form meanwhile; a new page load brings
  // back both modules' forms as the account keeps them.
  const m04 = await stored("M04");
  const other = await browser.evaluate(`(async () => {
    const me = await (await fetch('/api/v1/auth/me')).json();
    const reply = await fetch('/api/v1/preferences/M04', { method: 'PATCH', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf_token },
      body: JSON.stringify({ expected_revision: ${m04.revision}, changes: { draft: { freq_max_hz: '4500' } } }) });
    return reply.status; })()`);
  assert.equal(other, 200);
  // This page's next change meets the newer revision: it is laid over the
  // other tab's values, the form takes them and the page says so.
  await choose("#module", "M04");
  await type("#lpc-settings input[name=order]", "16");
  await step("m04 conflict", () => browser.waitFor("document.getElementById('banner-text').textContent.includes('changed in another tab')",
    { what: "the conflict notice", timeoutMs: 10000 }));
  assert.equal(await textOf("#banner-text"), "The M04 settings were changed in another tab or browser: their values are loaded and this change is saved over them.");
  const merged = await stored("M04");
  assert.equal(merged.revision, m04.revision + 2);
  assert.equal(merged.values.draft.order, "16");
  assert.equal(merged.values.draft.freq_max_hz, "4500", "the other tab's value survives");
  assert.equal(await browser.evaluate("document.querySelector('#lpc-settings input[name=freq_max_hz]').value"), "4500");
  await load();
  await step("reload", () => browser.waitFor("[...document.querySelectorAll('#module option')].some((o) => o.value === 'M04')",
    { what: "the workspace after a reload", timeoutMs: 30000 }));
  await choose("#module", "M03");
  assert.equal(await browser.evaluate("document.querySelector('#view-egg input[name=highpass_cutoff]').value"), "30");
  await choose("#module", "M04");
  assert.equal(await browser.evaluate("document.querySelector('#lpc-settings input[name=order]').value"), "16");
  assert.equal(await browser.evaluate("document.querySelector('#lpc-settings input[name=freq_max_hz]').value"), "4500");
  await choose("#module", "M06");
  assert.equal(await browser.evaluate("document.querySelector('#m06-duration').value"), "0.8");
  assert.equal(await browser.evaluate("document.querySelector('#m06-rate').value"), "22050");
  await choose("#module", "M07");
  assert.equal(await browser.evaluate("document.querySelector('#m07-max-f0-hz').value"), "400");
  await choose("#module", "M08");
  assert.equal(await browser.evaluate("document.querySelector('#m08-transform-ratio').value"), "1.5");
  await choose("#module", "M09");
  assert.equal(await browser.evaluate("document.querySelector('#s2w-seed').value"), "7");
  assert.equal(await browser.evaluate("document.querySelector('#s2w-target_sr').value"), "16000");
  await choose("#module", "M14");
  await upload("#m14-file", [join(picked, "syllables.csv")]);
  await step("m14 again", () => browser.waitFor("document.querySelector('#m14-sample')", { what: "the table again", timeoutMs: 180000 }));
  assert.equal(await browser.evaluate("document.querySelector('#m14-start-row').value"), "2");
  await choose("#module", "M04");
  // The earlier LPC job of this workspace is offered again.
  await step("earlier", () => browser.waitFor("document.querySelectorAll('#lpc-earlier option').length === 1", { what: "the earlier LPC job" }));
  await shoot("web_lpc_reloaded.png");

  // In Chinese the module's controls speak Chinese, and the language is
  // kept with the account.
  await choose("#lang", "zh-CN");
  await choose("#module", "M03");
  await step("zh-CN", () => browser.waitFor("document.querySelector('#egg-choose-folder') && document.querySelector('#egg-choose-folder').textContent === '上传录音…'",
    { what: "the EGG view in Chinese" }));
  assert.match(await textOf("#egg-source"), /工作区中的录音/, "the workspace is named in the page's language of the moment");
  await step("locale kept", () => browser.waitFor(`fetch('/api/v1/preferences').then((r) => r.json()).then((v) =>
    (v.modules.find((m) => m.module === 'APP') || { values: {} }).values.uiLocale === 'zh-CN')`, { what: "the language kept", timeoutMs: 10000 }));
  await shoot("web_egg_zh.png");
});

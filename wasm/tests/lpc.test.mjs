// The in-browser LPC: the same files as the native child's preparation on
// the same bytes (numbers, selection and audio exactly as the native code
// gives them; the figure drawn by the browser's own rasteriser), the font
// check over the fonts the page writes into the module, and the TextGrid
// bounds through dispatch.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {basename, join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {createRequire} from 'node:module';
import {decodePng} from './png.mjs';

const dist = process.env.ZAV_WASM_DIST;
const reference = process.env.ZAV_BROWSER_REFERENCE;
assert.ok(dist && reference, 'ZAV_WASM_DIST and ZAV_BROWSER_REFERENCE must be set (scripts/wasm-node-test.sh)');

globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const {createCompute} = await import(pathToFileURL(join(dist, 'zav_compute.js')));
const createBrowser = (await import(pathToFileURL(join(dist, 'zav_browser.js')))).default;
const browserWasm = readFileSync(join(dist, 'zav_browser.wasm'));
const pinned = createHash('sha256').update(browserWasm).digest('hex');

const work = mkdtempSync(join(tmpdir(), 'zav-wasm-lpc-'));
process.on('exit', () => rmSync(work, {recursive: true, force: true}));

// Debian's font packages (the settings' defaults name Windows fonts).
const FONT = {zh: 'Noto Sans CJK SC', latin: 'DejaVu Sans'};

function native(op, path, args) {
  return JSON.parse(execFileSync(reference, [op, path, JSON.stringify(args)], {maxBuffer: 1 << 28}).toString());
}

// The font files the native lookup serves for a snapshot, written into the
// module's font folder as the page writes the ones it fetched.
function addFonts(compute, snapshot) {
  const files = native('font_files', '-', snapshot);
  for (const path of [files.zh, files.latin, files.ipa]) {
    assert.ok(path, `no native font for ${JSON.stringify(snapshot)}`);
    compute.addFont(basename(path), readFileSync(path));
  }
}

async function load() {
  return createCompute({createBrowser, browserWasm, pinnedSha256: pinned});
}

// A vowel-like recording: 16-bit PCM, `channels` channels (each its own mix).
function wav(rate, seconds, channels = 1) {
  const frames = Math.round(rate * seconds);
  const data = frames * channels * 2;
  const out = new Uint8Array(44 + data);
  const v = new DataView(out.buffer);
  const text = (at, s) => [...s].forEach((c, i) => { out[at + i] = c.charCodeAt(0); });
  text(0, 'RIFF'); v.setUint32(4, 36 + data, true); text(8, 'WAVE');
  text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, channels, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * channels * 2, true); v.setUint16(32, channels * 2, true);
  v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, data, true);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    for (let c = 0; c < channels; c++) {
      const s = 0.3 * Math.sin(2 * Math.PI * (700 + 90 * c) * t) * Math.exp(-(t % 0.008) * 300) +
        0.1 * Math.sin(2 * Math.PI * 1220 * t) + 0.05 * Math.sin(2 * Math.PI * 2600 * t + c);
      v.setInt16(44 + 2 * (i * channels + c), Math.round(s * 32767), true);
    }
  }
  return out;
}

function grid(xmax, label, from, to) {
  return 'File type = "ooTextFile"\nObject class = "TextGrid"\n\n0\n' + xmax +
    '\n<exists>\n1\n"IntervalTier"\n"vowel"\n0\n' + xmax + '\n3\n0\n' + from + '\n""\n' + from + '\n' + to +
    '\n"' + label + '"\n' + to + '\n' + xmax + '\n""\n';
}

// The plot area: inside the frame, the longest dark rows and columns.
function plotArea(image) {
  const dark = (x, y) => image.rgb[(y * image.width + x) * 3] < 96;
  const rows = [], columns = [];
  for (let y = 0; y < image.height; y++) {
    let n = 0;
    for (let x = 0; x < image.width; x++) n += dark(x, y);
    if (n > image.width * 0.5) rows.push(y);
  }
  for (let x = 0; x < image.width; x++) {
    let n = 0;
    for (let y = 0; y < image.height; y++) n += dark(x, y);
    if (n > image.height * 0.5) columns.push(x);
  }
  assert.ok(rows.length >= 2 && columns.length >= 2, 'the frame is found');
  return {x0: columns[0], x1: columns[columns.length - 1] + 1, y0: rows[0], y1: rows[rows.length - 1] + 1};
}

function agreement(a, b, area, levels) {
  let same = 0, total = 0;
  for (let y = area.y0; y < area.y1; y++) {
    for (let x = area.x0; x < area.x1; x++) {
      const i = (y * a.width + x) * 3;
      total++;
      if (Math.abs(a.rgb[i] - b.rgb[i]) <= levels && Math.abs(a.rgb[i + 1] - b.rgb[i + 1]) <= levels &&
          Math.abs(a.rgb[i + 2] - b.rgb[i + 2]) <= levels) same++;
    }
  }
  return same / total;
}

// Numbers of two builds (FFTW and glibc natively, our FFT and the
// browser's C library here) agree to the last few bits; everything else
// exactly. The FFT named among the sources is each build's own.
function assertSameMetadata(browser, nat, path = '') {
  if (typeof nat === 'number') {
    assert.equal(typeof browser, 'number', path);
    if (Number.isInteger(nat) && Number.isInteger(browser)) assert.equal(browser, nat, path);
    else assert.ok(Math.abs(browser - nat) <= 1e-11 * Math.max(1, Math.abs(nat)), `${path}: ${browser} vs ${nat}`);
    return;
  }
  if (nat === null || typeof nat !== 'object') {
    assert.equal(browser, nat, path);
    return;
  }
  assert.deepEqual(Object.keys(browser), Object.keys(nat), path);
  for (const key of Object.keys(nat)) assertSameMetadata(browser[key], nat[key], `${path}.${key}`);
}

test('lpc gives the native files over rates, orders, selections, channels, labels and font sizes', async () => {
  const compute = await load();
  const runtime = compute.runtime();
  const cases = [
    {rate: 16000, seconds: 0.5, channels: 1, config: {roi_start: 0.1, roi_end: 0.25, order: 16, font: FONT}},
    {rate: 8000, seconds: 0.4, channels: 2, config: {roi_start: 0, roi_end: 0.4, order: 10, analysis_channel: 1,
      freq_max_hz: 4000, font: {...FONT, size_px: 10}}},
    {rate: 44100, seconds: 1.2, channels: 2, config: {roi_start: 0.2, roi_end: 1.2, order: 50, dynamic_y: false,
      amp_min_db: -80, amp_max_db: 40, font: {...FONT, size_px: 18}}, label: 'ɑ'},
    {rate: 96000, seconds: 0.6, channels: 1, config: {roi_start: 0.05, roi_end: 0.55, order: 24, freq_max_hz: 8000,
      font: {...FONT, size_px: 24}}, label: '元音 a'},
  ];
  for (const c of cases) {
    addFonts(compute, c.config.font);
    const audio = wav(c.rate, c.seconds, c.channels);
    const path = join(work, `lpc-${c.rate}.wav`);
    writeFileSync(path, audio);
    const textgrid = c.label === undefined ? null
      : Buffer.from(grid(c.seconds, c.label, c.config.roi_start, c.config.roi_end)).toString('base64');
    if (c.label !== undefined) c.config.tier_name = 'vowel';
    const args = {config: c.config, name: 'vowel a.wav', textgrid};
    const browser = compute.dispatch('lpc', audio, args);
    const nat = native('lpc', path, {...args, runtime});
    assert.deepEqual(browser.files.map((f) => f.name), ['lpc.zav.json', 'lpc_SPECTRUM.png', 'lpc_AUDIO.wav']);
    assert.deepEqual(nat.files.map((f) => f.name), browser.files.map((f) => f.name));
    const [bj, bp, bw] = browser.files.map((f) => Buffer.from(f.data, 'base64'));
    const [nj, np, nw] = nat.files.map((f) => Buffer.from(f.data, 'base64'));
    assert.ok(bw.equals(nw), `${c.rate} Hz: the analysed audio is byte-identical`);

    const bm = JSON.parse(bj.toString()), nm = JSON.parse(nj.toString());
    assert.match(bm.source_ids[1], /portable FFT/);
    assert.match(nm.source_ids[1], /FFTW/);
    bm.source_ids[1] = nm.source_ids[1];
    assertSameMetadata(bm, nm);
    assert.deepEqual(bm.runtime, runtime);
    assert.equal(bm.label, c.label ?? '');

    const bi = decodePng(bp), ni = decodePng(np);
    assert.deepEqual([bi.width, bi.height], [2400, 1350]);
    assert.deepEqual([ni.width, ni.height], [2400, 1350]);
    const area = plotArea(ni);
    assert.deepEqual(plotArea(bi), area, 'the same plot area');
    const share = agreement(bi, ni, area, 8);
    console.log(`lpc ${c.rate} Hz order ${c.config.order}: plot area ${(share * 100).toFixed(2)} % within 8 levels`);
    assert.ok(share >= 0.99, `${c.rate} Hz: plot area agreement ${share}`);
  }
});

test('lpc_fonts answers the native font check over the fonts the page wrote', async () => {
  const compute = await load();
  const none = compute.dispatch('lpc_fonts', null, FONT);
  assert.equal(none.available, false, 'no fonts written yet');
  assert.deepEqual(none.fonts.map((f) => [f.role, f.available]), [['zh', false], ['latin', false], ['ipa', false]]);
  addFonts(compute, FONT);
  for (const snapshot of [FONT, {zh: 'No Such Family Zq', latin: 'DejaVu Sans'},
    {zh: 'No Such Family Zq', latin: 'dejavu sans', fallback_policy: 'portable', size_px: 20}]) {
    assert.deepEqual(compute.dispatch('lpc_fonts', null, snapshot), native('lpc_fonts', '-', snapshot),
      JSON.stringify(snapshot));
  }
  assert.throws(() => compute.dispatch('lpc_fonts', null, {zh: 'a"b'}), /./, 'an invalid family is refused');
});

test('lpc refusals: the TextGrid bounds, strict Base64 and the preparation\'s own codes', async () => {
  const compute = await load();
  addFonts(compute, FONT);
  const audio = wav(16000, 0.5);
  const config = {roi_start: 0.1, roi_end: 0.25, order: 16, tier_name: 'vowel', font: FONT};
  const text = grid(0.5, 'a', 0.1, 0.25);
  const padded = (size) => Buffer.concat([Buffer.from(text), Buffer.alloc(size - text.length, 0x20)]);
  const exact = compute.dispatch('lpc', audio, {config, name: 'x.wav', textgrid: padded(2000000).toString('base64')});
  assert.equal(JSON.parse(Buffer.from(exact.files[0].data, 'base64').toString()).label, 'a',
    'a TextGrid of exactly 2,000,000 bytes is decoded');
  const cases = [
    [{config, textgrid: padded(2000001).toString('base64')}, 'invalid_textgrid'],
    [{config, textgrid: Buffer.from(text).toString('base64').replace(/^./, '*')}, 'invalid_textgrid'],
    [{config, textgrid: Buffer.from(text).toString('base64').slice(0, -1)}, 'invalid_textgrid'],
    [{config, textgrid: 12}, 'invalid_textgrid'],
    [{config: {...config, tier_name: 'nope'}, textgrid: Buffer.from(text).toString('base64')}, 'missing_or_invalid_tier'],
    [{config: {...config, tier_name: null}}, null],
    [{config: {...config, tier_name: null, roi_end: 0.6}}, 'lpc_invalid_roi'],
    [{config: {...config, tier_name: null, font: {zh: 'No Such Family Zq', latin: 'DejaVu Sans'}}}, 'font_unavailable'],
  ];
  for (const [args, expected] of cases) {
    if (expected === null) {
      assert.equal(compute.dispatch('lpc', audio, args).files.length, 3);
    } else {
      assert.throws(() => compute.dispatch('lpc', audio, args), {message: expected}, JSON.stringify(args).slice(0, 120));
    }
  }
  assert.throws(() => compute.dispatch('lpc', wav(7000, 0.5), {config: {...config, tier_name: null}}),
    {message: 'lpc_sample_rate'});
  // The host still answers after the refusals.
  assert.equal(compute.dispatch('lpc', audio, {config: {...config, tier_name: null}}).files.length, 3);
});

test('the live envelope is the spectrum of the job\'s files for the same selection, and refuses as it does', async () => {
  const compute = await load();
  addFonts(compute, FONT);
  const audio = wav(48000, 1.2, 2);
  for (const config of [{roi_start: 0.1, roi_end: 1.1, order: 50, font: FONT},
    {roi_start: 0.25, roi_end: 0.3, order: 12, analysis_channel: 1, freq_max_hz: 3000, dynamic_y: false, font: FONT}]) {
    const files = compute.dispatch('lpc', audio, {config, name: 'x.wav'});
    const spectrum = JSON.parse(Buffer.from(files.files[0].data, 'base64').toString()).spectrum;
    const times = [];
    let live;
    for (let i = 0; i < 5; i++) {
      const began = performance.now();
      live = compute.lpcEnvelope(audio, config);
      times.push(performance.now() - began);
    }
    assert.deepEqual(live, spectrum, 'the same numbers as the job\'s lpc.zav.json');
    console.log(`live envelope, ${Math.round((config.roi_end - config.roi_start) * 48000)} samples order ${config.order}: ` +
      `${times.sort((a, b) => a - b)[2].toFixed(1)} ms (median of 5, 1.2 s stereo at 48 kHz)`);
  }
  assert.throws(() => compute.lpcEnvelope(audio, {roi_start: 0, roi_end: 1.19, order: 16}), {message: 'lpc_roi_budget'});
  assert.throws(() => compute.lpcEnvelope(audio, {roi_start: 0.5, roi_end: 0.4, order: 16}), /./);
  assert.throws(() => compute.lpcEnvelope(audio, {roi_start: 0, roi_end: 0.1, analysis_channel: 2}),
    {message: 'lpc_invalid_channel'});
});

// The in-browser host in Node: its results against the native code on the
// same bytes (the reference program runs the service's own functions), and
// its refusals with their exact texts.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {createRequire} from 'node:module';

const dist = process.env.ZAV_WASM_DIST;
const reference = process.env.ZAV_BROWSER_REFERENCE;
assert.ok(dist && reference, 'ZAV_WASM_DIST and ZAV_BROWSER_REFERENCE must be set (scripts/wasm-node-test.sh)');

// Emscripten 3.1.6's ES6 glue takes Node's CommonJS globals on its Node
// road; an ES module has none, so they are given here.
globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const {createCompute} = await import(pathToFileURL(join(dist, 'zav_compute.js')));
const createBrowser = (await import(pathToFileURL(join(dist, 'zav_browser.js')))).default;
const createPraat = (await import(pathToFileURL(join(dist, 'zav_praat.js')))).default;
const browserWasm = readFileSync(join(dist, 'zav_browser.wasm'));
const praatWasm = readFileSync(join(dist, 'zav_praat.wasm'));
const pinned = createHash('sha256').update(browserWasm).digest('hex');

const work = mkdtempSync(join(tmpdir(), 'zav-wasm-'));
process.on('exit', () => rmSync(work, {recursive: true, force: true}));

function fixture(seconds, rate, channels) {
  const path = join(work, `rec-${seconds}-${rate}-${channels}.wav`);
  execFileSync(reference, ['fixture', String(seconds), String(rate), String(channels), path]);
  return {path, bytes: readFileSync(path)};
}

function native(op, path, args) {
  return JSON.parse(execFileSync(reference, [op, path, JSON.stringify(args)], {maxBuffer: 1 << 28}).toString());
}

async function load(options = {}) {
  return createCompute({createBrowser, browserWasm, pinnedSha256: pinned, createPraat, praatWasm, ...options});
}

// A WAV header for `channels` x `frames` of 16-bit PCM, with a payload of
// `bytes` zero bytes after it (declared sizes as given).
function wav16(channels, rate, frames, extra = 0) {
  const data = channels * frames * 2;
  const out = new Uint8Array(44 + data + extra);
  const v = new DataView(out.buffer);
  const text = (at, s) => [...s].forEach((c, i) => { out[at + i] = c.charCodeAt(0); });
  text(0, 'RIFF'); v.setUint32(4, 36 + data + extra, true); text(8, 'WAVE');
  text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, channels, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * channels * 2, true); v.setUint16(32, channels * 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data'); v.setUint32(40, data + extra, true);
  for (let i = 0; i < channels * frames; i++) v.setInt16(44 + 2 * i, Math.round(8000 * Math.sin(i * 0.05)), true);
  return out;
}

test('the runtime names our build and holds the wire values; a wrong pin fails every identity check', async () => {
  const compute = await load();
  const identity = compute.runtime();
  assert.equal(identity.platform, 'browser');
  assert.deepEqual(Object.keys(identity.versions), ['vadadiro-viru', 'array_library', 'science_library']);
  assert.equal(identity.versions.array_library, '2.2.5');
  assert.equal(identity.versions.science_library, '1.14.1');
  assert.match(identity.runtime, /emscripten 3\.1\.6/);
  assert.ok(identity.runtime.includes(pinned), 'the runtime text carries the .wasm digest');
  assert.equal(compute.wasmSha256, pinned, 'our SHA-256 agrees with Node\'s');

  const forged = await load({pinnedSha256: '0'.repeat(64)});
  assert.throws(() => forged.runtime(), {message: 'Browser runtime identity mismatch'});
  const {bytes} = fixture(0.5, 16000, 2);
  assert.throws(() => forged.dispatch('egg_open', bytes, {id: 'a'}), {message: 'Browser runtime identity mismatch'});
});

test('spectrogram pixels equal the native preview\'s over rates, widths and windows', async () => {
  const compute = await load();
  const cases = [
    {rate: 8000, seconds: 1.0, args: {channel: 0, start: 0.0, end: 1.0, width: 100}},
    {rate: 16000, seconds: 2.0, args: {channel: 0, start: 0.25, end: 1.75, width: 400}},
    {rate: 22050, seconds: 1.0, args: {channel: 1, start: 0.5, end: 0.52, width: 1000}},
    {rate: 44100, seconds: 3.0, args: {channel: 0, start: 0.1, end: 2.9, width: 1000}},
    {rate: 48000, seconds: 0.5, args: {channel: 1, start: 0.0, end: 0.5}},
  ];
  for (const c of cases) {
    const {path, bytes} = fixture(c.seconds, c.rate, 2);
    const mine = compute.dispatch('spectrogram', bytes, c.args);
    const theirs = native('spectrogram', path, c.args);
    const label = JSON.stringify(c);
    assert.equal(mine.pixels_base64, theirs.pixels_base64, `pixels ${label}`);
    for (const key of Object.keys(theirs)) {
      if (key === 'binding_version' || key === 'praat_version') continue;
      assert.deepEqual(mine[key], theirs[key], `${key} ${label}`);
    }
    assert.match(mine.binding_version, /bridge 0\.4\.7/);
    assert.match(mine.praat_version, /emulated by phonetic_core/, 'the stand-in names itself');
    assert.equal(mine.sha256, createHash('sha256').update(bytes).digest('hex'));
  }
});

test('egg_update series and PSD figure equal the native preview child\'s', async () => {
  const compute = await load();
  const {path, bytes} = fixture(2.0, 16000, 2);
  const opened = compute.dispatch('egg_open', bytes, {id: 'one'});
  let worst = 0;
  assert.equal(opened.session_id, 'one');
  assert.equal(opened.sample_rate_hz, 16000);
  assert.equal(opened.sample_count, 32000);
  assert.equal(opened.sha256, createHash('sha256').update(bytes).digest('hex'));
  for (const [config, autoDb] of [
    [{mode: 'preview', roi_start: 0.5, roi_end: 1.5}, false],
    [{mode: 'preview', roi_start: 0.2, roi_end: 1.9, micro_width_ms: 40.0}, true],
  ]) {
    const mine = compute.dispatch('egg_update', null, {id: 'one', config, needAudio: true, autoDb});
    const theirs = native('egg_update', path, {config, autoDb});
    assert.equal(mine.psd_base64, theirs.psd_base64, 'PSD PNG bytes');
    assert.equal(mine.audio_base64, theirs.audio_base64, 'audio bytes');
    worst = Math.max(worst, largestDeviation(mine, theirs));
  }
  // Our FFT and the browser's C library round differently from FFTW and
  // glibc, and the EGG filters' poles near the unit circle carry those last
  // bits forward: the figure and audio above are byte-identical, the series
  // agree to this bound relative to each series' largest magnitude.
  console.log(`egg_update: largest relative deviation from the native series ${worst.toExponential(2)}`);
  assert.ok(worst <= EGG_SERIES_TOLERANCE, `largest relative deviation ${worst}`);
});

const EGG_SERIES_TOLERANCE = 1e-7;

// The largest difference between the numbers of two values that must have
// the same shape and the same non-numbers, relative to the largest
// magnitude of the array it lies in (of the number itself outside arrays).
function largestDeviation(a, b, at = 'reply', scale = null) {
  if (typeof b === 'number') {
    assert.equal(typeof a, 'number', at);
    if (a === b) return 0;
    return Math.abs(a - b) / Math.max(scale ?? Math.max(Math.abs(a), Math.abs(b)), 1e-300);
  }
  if (b === null || typeof b !== 'object') {
    assert.deepEqual(a, b, at);
    return 0;
  }
  assert.equal(Array.isArray(a), Array.isArray(b), at);
  assert.deepEqual(Object.keys(a), Object.keys(b), at);
  const numbers = Array.isArray(b) ? b.filter((v) => typeof v === 'number') : [];
  const own = numbers.length ? Math.max(...numbers.map(Math.abs)) : null;
  let worst = 0;
  for (const k of Object.keys(b)) worst = Math.max(worst, largestDeviation(a[k], b[k], `${at}.${k}`, own));
  return worst;
}

test('the cases of the host, one table', async () => {
  const compute = await load();
  const {bytes: stereo} = fixture(0.5, 16000, 2);
  const noPraat = await createCompute({createBrowser, browserWasm, pinnedSha256: pinned});
  const config = {mode: 'preview', roi_start: 0.1, roi_end: 0.4};
  const rows = [
    ['egg_open twice, update of the first', () => {
      compute.dispatch('egg_open', stereo, {id: 'first'});
      compute.dispatch('egg_open', stereo, {id: 'second'});
      compute.dispatch('egg_update', null, {id: 'first', config});
    }, 'egg_preview_expired'],
    ['the second session still answers', () => compute.dispatch('egg_update', null, {id: 'second', config}).sample_count,
      8000],
    ['egg_close of an unknown id', () => compute.dispatch('egg_close', null, {id: 'never'}), {closed: true}],
    ['keep_reaper_f0 true', () => compute.dispatch('egg_update', null, {id: 'second', config: {...config, keep_reaper_f0: true}}),
      'Browser REAPER is unavailable'],
    ['call before the slot is filled', () => noPraat.dispatch('spectrogram', stereo, {channel: 0, start: 0, end: 0.5}),
      'Praat WASM is not initialized'],
    ['op "nope"', () => compute.dispatch('nope', null, {}), 'Unsupported browser operation'],
    ['phonology without a table name', () => compute.dispatch('phonology', null, {config: {action: 'inspect'}}),
      'Invalid browser arguments'],
    ['phonology export', () => compute.dispatch('phonology', new Uint8Array([97]), {name: 'a.csv', config: {action: 'export',
      settings: {tone_map: {}, tone_order: [], initial_order: [], final_order: []}, font: {schema_version: 'font/1',
        zh: 'Noto Serif CJK SC', latin: 'Noto Sans', ipa: 'Doulos SIL', size_px: 12, fallback_policy: 'strict'}}}),
      'Unsupported browser operation'],
    ['parameters without a file name', () => compute.dispatch('parameters', null, {}), 'Invalid browser arguments'],
    ['recording_spectrum with a float start', () => compute.dispatch('recording_spectrum', stereo,
      '{"start": 0.0, "end": 100}'), 'Invalid recording viewport'],
    ['recording_spectrum past the last frame', () => compute.dispatch('recording_spectrum', stereo,
      {start: 0, end: 8001}), 'Invalid recording viewport'],
    ['recording_compute on a WAV of 9 channels', () => compute.dispatch('recording_compute', wav16(9, 16000, 100),
      {config: recordingConfig('keep', ['other'])}), '录音格式或采样预算不支持'],
    ['recording_compute at 7,999 Hz', () => compute.dispatch('recording_compute', wav16(1, 7999, 100),
      {config: recordingConfig('keep', ['other'])}), '录音格式或采样预算不支持'],
    ['args that are not JSON', () => compute.dispatch('egg_close', null, '{"id": '), 'Invalid browser arguments'],
    ['args with a NaN', () => compute.dispatch('egg_close', null, '{"id": NaN}'), 'Invalid browser arguments'],
    ['args with an infinity', () => compute.dispatch('egg_close', null, '{"id": "a", "x": 1e999}'), 'Invalid browser arguments'],
    ['args not an object', () => compute.dispatch('egg_close', null, '[1]'), 'Invalid browser arguments'],
    ['a WAV of 33 channels', () => compute.dispatch('spectrogram', wav16(33, 8000, 800), {channel: 0, start: 0, end: 0.1}),
      'channel_limit_exceeded'],
    ['a 64,000,001-byte WAV', () => compute.dispatch('spectrogram', wav16(1, 8000, 800, 64000001 - 44 - 1600),
      {channel: 0, start: 0, end: 0.1}), 'input_bytes_exceeded'],
  ];
  for (const [name, run, expected] of rows) {
    if (typeof expected === 'string') {
      assert.throws(run, (e) => { assert.equal(e.message, expected, name); return true; }, name);
    } else {
      assert.deepEqual(run(), expected, name);
    }
  }
});

const RECORDING_A = '11111111-1111-4111-8111-111111111111';
const RECORDING_B = '22222222-2222-4222-8222-222222222222';

// Recording settings on input A (and B for a paste's clip).
function recordingConfig(action, roles, fields = {}) {
  const inputs = action === 'paste' ? [RECORDING_A, RECORDING_B] : [RECORDING_A];
  return {inputs, hashes: Object.fromEntries(inputs.map((id) => [id, 'a'.repeat(64)])), action, roles, ...fields};
}

// A WAV's layout and samples at their stored scale (integers for PCM).
function wavContent(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  assert.equal(tag(0), 'RIFF');
  assert.equal(tag(8), 'WAVE');
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = v.getUint32(at + 4, true);
    if (tag(at) === 'fmt ') {
      format = {code: v.getUint16(at + 8, true), channels: v.getUint16(at + 10, true), rate: v.getUint32(at + 12, true),
        bits: v.getUint16(at + 22, true)};
      if (format.code === 0xFFFE) format.code = v.getUint16(at + 32, true);
    } else if (tag(at) === 'data') {
      const width = format.bits / 8;
      const samples = [];
      for (let i = at + 8; i + width <= at + 8 + size; i += width) {
        if (format.code === 3) samples.push(v.getFloat32(i, true));
        else if (width === 2) samples.push(v.getInt16(i, true));
        else samples.push((v.getUint8(i) | (v.getUint8(i + 1) << 8) | (v.getInt8(i + 2) << 16)));
      }
      return {format, samples};
    }
    at += 8 + size + (size & 1);
  }
  assert.fail('no data chunk');
}

test('recording display pixels equal the native child\'s over rates, ranges, channels and widths', async () => {
  const compute = await load();
  const cases = [
    {rate: 8000, seconds: 1.0, args: {start: 0, end: 8000, channel: 0, width: 100}},
    {rate: 16000, seconds: 2.0, args: {start: 4000, end: 28000, channel: 1}},
    {rate: 22050, seconds: 0.5, args: {start: 1000, end: 1300, channel: 0, width: 32}},
    {rate: 48000, seconds: 1.0, args: {start: 0, end: 48000, channel: 1, width: 500}},
    {rate: 96000, seconds: 0.5, args: {start: 17, end: 40000, channel: 0, width: 1000}},
  ];
  for (const c of cases) {
    const {path, bytes} = fixture(c.seconds, c.rate, 2);
    const mine = compute.dispatch('recording_spectrum', bytes, c.args);
    const theirs = native('recording_spectrum', path, c.args);
    const label = JSON.stringify(c);
    assert.equal(mine.pixels_base64, theirs.pixels_base64, `pixels ${label}`);
    assert.deepEqual(mine, theirs, label);
    const columns = Math.min(Math.max(1, c.args.width ?? 640), 640, Math.ceil((c.args.end - c.args.start) / 256));
    assert.equal(mine.columns, columns, label);
    assert.equal(Buffer.from(mine.pixels_base64, 'base64').length % columns, 0, label);
    assert.ok(!('rows' in mine) && !('pixels' in mine), label);
  }
});

test('recording actions give the native child\'s audio and metadata', async () => {
  const compute = await load();
  const roles = ['egg', 'microphone'];
  const rows = [
    {rate: 16000, config: recordingConfig('noise', roles, {start: 0, end: 4000, channel: 1}), close: true},
    {rate: 16000, config: recordingConfig('denoise', roles, {channels: [1], channel: 1, reference_end: 4000}), close: true},
    {rate: 48000, config: recordingConfig('denoise', roles,
      {channels: [1], channel: 1, reference_start: 2000, reference_end: 12000, strength: 1.7}), close: true},
    {rate: 22050, config: recordingConfig('gain', roles, {channels: [1], gain_db: -7.5}), close: true},
    {rate: 8000, config: recordingConfig('delete', roles, {start: 1000, end: 2500})},
    {rate: 8000, config: recordingConfig('keep', roles, {start: 100, end: 3000})},
    {rate: 16000, config: recordingConfig('paste', roles, {start: 3000, reference_start: 10, reference_end: 2500}),
      extra: true},
    {rate: 44100, config: recordingConfig('export', roles, {start: 0, end: 20000, subtype: 'PCM_16'})},
    {rate: 44100, config: recordingConfig('export', roles, {start: 5, end: 22050, subtype: 'PCM_24'})},
    {rate: 96000, config: recordingConfig('export', roles, {start: 1, subtype: 'FLOAT'})},
  ];
  let worst = 0;
  for (const row of rows) {
    const {path, bytes} = fixture(0.5, row.rate, 2);
    const args = {config: row.config, extra: row.extra ? [bytes.toString('base64')] : []};
    const mine = compute.dispatch('recording_compute', bytes, args);
    const theirs = native('recording_compute', path, args);
    const label = `${row.config.action} ${JSON.stringify(row.config)}`;
    if (theirs.audio_base64 === null) {
      assert.equal(mine.audio_base64, null, label);
    } else {
      const a = wavContent(Buffer.from(mine.audio_base64, 'base64'));
      const b = wavContent(Buffer.from(theirs.audio_base64, 'base64'));
      assert.deepEqual(a.format, b.format, label);
      assert.equal(a.samples.length, b.samples.length, label);
      if (row.close) {
        worst = Math.max(worst, largestDeviation(a.samples, b.samples, label));
      } else {
        assert.deepEqual(a.samples, b.samples, label);
      }
    }
    if (row.close) {
      worst = Math.max(worst, largestDeviation(mine.metadata, theirs.metadata, label));
    } else {
      assert.deepEqual(mine.metadata, theirs.metadata, label);
    }
  }
  // Our FFT and the browser's C library against FFTW and glibc: the last
  // bits of the noise measures and of the denoised and scaled samples.
  console.log(`recording_compute: largest relative deviation from the native child ${worst.toExponential(2)}`);
  assert.ok(worst <= RECORDING_TOLERANCE, `largest relative deviation ${worst}`);
});

const RECORDING_TOLERANCE = 1e-9;

test('a failing Praat call passes its text on and frees the samples every time', async () => {
  const compute = await load();
  const praat = compute.praat;
  let outstanding = 0;
  const malloc = praat._malloc, free = praat._free, analyse = praat._zav_spectrogram;
  praat._malloc = (n) => { outstanding++; return malloc(n); };
  praat._free = (p) => { outstanding--; return free(p); };
  // The module itself refuses the call (a window length it cannot take), so
  // the text is its own.
  praat._zav_spectrogram = (p, n, rate, start, length, top, dt, df) => analyse(p, n, rate, start, -length, top, dt, df);
  const {bytes} = fixture(0.5, 8000, 1);
  const args = {channel: 0, start: 0, end: 0.5, width: 100};
  let text = null;
  try {
    compute.dispatch('spectrogram', bytes, args);
  } catch (e) {
    text = e.message;
  }
  assert.ok(text && !/initialized|display budget/.test(text), `the module's own text: ${text}`);
  const before = praat.HEAPU8.length;
  for (let i = 0; i < 1000; i++) assert.throws(() => compute.dispatch('spectrogram', bytes, args), {message: text});
  assert.equal(outstanding, 0, 'every reserved block was freed');
  assert.equal(praat.HEAPU8.length, before, 'the module\'s memory did not grow');
  praat._zav_spectrogram = analyse;
  assert.equal(compute.dispatch('spectrogram', bytes, args).width > 0, true, 'the next call succeeds');
});

test('a memory grow past 4 GB fails with a clean text and the host serves the next call', async () => {
  const compute = await load();
  const host = compute.host;
  const {bytes} = fixture(20, 44100, 2);
  // The page's memory already taken up to the 4 GB bound, but for a few MB.
  const blocks = [];
  for (const mb of [256, 64, 16, 4, 1]) {
    for (;;) {
      const address = host._malloc(mb * 1048576) >>> 0;
      if (!address) break;
      blocks.push([address, mb]);
    }
  }
  assert.ok(host.HEAPU8.length > 4294000000, `memory grown to ${host.HEAPU8.length}`);
  let freed = 0;
  while (freed < 8) {
    const [address, mb] = blocks.pop();
    host._free(address);
    freed += mb;
  }
  assert.throws(() => compute.dispatch('egg_open', bytes, {id: 'big'}), {message: 'Browser memory exhausted'});
  for (const [address] of blocks) host._free(address);
  assert.equal(compute.dispatch('egg_open', bytes, {id: 'big'}).sample_count, 882000);
});

// The in-browser spectrogram-to-audio rows: `reconstruction` (Griffin-Lim,
// no vocoder) and `prediction` (the source preview) against the service's
// own code on the same picture bytes: OpenCV decoding and FFTW natively,
// stb_image and our portable FFT here.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {createRequire} from 'node:module';
import {decodePng, encodeRgbPng} from './png.mjs';

const dist = process.env.ZAV_WASM_DIST;
const reference = process.env.ZAV_BROWSER_REFERENCE;
assert.ok(dist && reference, 'ZAV_WASM_DIST and ZAV_BROWSER_REFERENCE must be set (scripts/wasm-node-test.sh)');

globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const {createCompute} = await import(pathToFileURL(join(dist, 'zav_compute.js')));
const createBrowser = (await import(pathToFileURL(join(dist, 'zav_browser.js')))).default;
const browserWasm = readFileSync(join(dist, 'zav_browser.wasm'));
const pinned = createHash('sha256').update(browserWasm).digest('hex');

const work = mkdtempSync(join(tmpdir(), 'zav-wasm-spec2wav-'));
process.on('exit', () => rmSync(work, {recursive: true, force: true}));

function native(op, bytes, args) {
  const path = join(work, 'source.png');
  writeFileSync(path, bytes);
  try {
    return {value: JSON.parse(execFileSync(reference, [op, path, JSON.stringify(args)],
      {maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'pipe']}).toString())};
  } catch (e) {
    // The reference's own line; decoders may have written theirs before it.
    const line = String(e.stderr).split('\n').find((l) => l.startsWith('failed: '));
    return {error: line ? line.slice('failed: '.length).trim() : String(e.stderr)};
  }
}

function browserCall(compute, op, bytes, args) {
  try {
    return {value: compute.dispatch(op, bytes, args)};
  } catch (e) {
    return {error: e.message};
  }
}

// A coloured spectrogram-like picture: two rising harmonics over noise-free
// background, in colours whose grey value is not any one channel.
function picture(width, height) {
  return encodeRgbPng(width, height, (x, y) => {
    const f = height - 1 - y;
    const line = Math.abs(f - (10 + 0.4 * x)) < 2 || Math.abs(f - (25 + 0.8 * x)) < 2.5;
    const level = line ? 20 + (x % 7) : 230 - Math.round(60 * f / height);
    return [level, Math.min(255, level + 13), Math.max(0, level - 29)];
  });
}

function pcm16(wav) {
  const b = Buffer.from(wav);
  assert.equal(b.toString('latin1', 36, 40), 'data');
  const n = b.readUInt32LE(40) / 2;
  return Int16Array.from({length: n}, (_, i) => b.readInt16LE(44 + 2 * i));
}

// Numbers of the two builds' FFTs and maths libraries agree to `bound`
// relative; everything else exactly. The build's own sources are named.
function assertSameMetadata(browser, nat, bound, path = '') {
  if (typeof nat === 'number') {
    assert.equal(typeof browser, 'number', path);
    assert.ok(Math.abs(browser - nat) <= bound * Math.max(1, Math.abs(nat)), `${path}: ${browser} vs ${nat}`);
    return;
  }
  if (nat === null || typeof nat !== 'object') {
    assert.equal(browser, nat, path);
    return;
  }
  assert.deepEqual(Object.keys(browser), Object.keys(nat), path);
  for (const key of Object.keys(nat)) assertSameMetadata(browser[key], nat[key], bound, `${path}.${key}`);
}

test('reconstruction gives the native files over profiles, axes, rates, seeds and picture sizes', async () => {
  const compute = await createCompute({createBrowser, browserWasm, pinnedSha256: pinned});
  const cases = [
    {size: [160, 129], config: {n_iter: 4}},
    {size: [200, 96], config: {reconstruction_profile: 'calibrated', n_iter: 6, seed: 77, target_sr: 16000, min_db: -60}},
    {size: [120, 80], config: {reconstruction_profile: 'calibrated', frequency_axis: 'log', freq_start: 50,
      n_iter: 3, seed: 3, invert_image: true}},
    {size: [90, 200], config: {n_iter: 5, target_sr: 22050, time_end: 0.8, freq_end: 8000, win_length_ms: 20,
      mode: 'image_draw', strokes: [{points: [{x: 0.2, y: 0.5}, {x: 0.8, y: 0.4}], size: 6, opacity: 0.7}],
      corners: [{x: 0.05, y: 0.03}, {x: 0.95, y: 0.01}, {x: 0.92, y: 0.97}, {x: 0.06, y: 0.95}]}},
  ];
  for (const c of cases) {
    const png = picture(...c.size);
    const started = performance.now();
    const mine = browserCall(compute, 'reconstruction', png, c.config);
    const ms = performance.now() - started;
    const theirs = native('reconstruction', png, c.config);
    assert.ok(mine.value, `${JSON.stringify(c.config)}: ${mine.error}`);
    assert.ok(theirs.value, `${JSON.stringify(c.config)}: ${theirs.error}`);
    const names = mine.value.files.map((f) => f.name);
    assert.deepEqual(names, ['calibrated.png', 'reconstructed.png', 'reconstructed.wav', 'reconstruction.zav.json']);
    assert.deepEqual(theirs.value.files.map((f) => f.name), names);
    const [bc, br, bw, bj] = mine.value.files.map((f) => Buffer.from(f.data, 'base64'));
    const [nc, nr, nw, nj] = theirs.value.files.map((f) => Buffer.from(f.data, 'base64'));

    // The straightened picture: decoding, grey weights and warp agree exactly.
    const pc = decodePng(bc), qc = decodePng(nc);
    assert.deepEqual([pc.width, pc.height], [qc.width, qc.height]);
    assert.ok(Buffer.from(pc.rgb).equals(Buffer.from(qc.rgb)), 'the calibrated picture has the native pixels');

    // The audio: the same length, samples within one step of 16 bits.
    const a = pcm16(bw), b = pcm16(nw);
    assert.equal(a.length, b.length);
    let worstStep = 0;
    for (let i = 0; i < a.length; i++) worstStep = Math.max(worstStep, Math.abs(a[i] - b[i]));
    assert.ok(worstStep <= 1, `samples differ by ${worstStep} steps`);
    assert.ok(bw.subarray(0, 44).equals(nw.subarray(0, 44)), 'the same WAV header');

    // What the output holds on the picture's axes.
    const pr = decodePng(br), qr = decodePng(nr);
    assert.deepEqual([pr.width, pr.height], [qr.width, qr.height]);
    let worstLevel = 0;
    for (let i = 0; i < pr.rgb.length; i++) worstLevel = Math.max(worstLevel, Math.abs(pr.rgb[i] - qr.rgb[i]));
    assert.ok(worstLevel <= 1, `the comparison picture differs by ${worstLevel} levels`);

    const bm = JSON.parse(bj.toString()), nm = JSON.parse(nj.toString());
    assert.deepEqual(bm.source_ids.slice(2, 5), ['SRC-ZAV-PORTABLE-FFT', 'SRC-STB-IMAGE-2', 'SRC-ZAV-WAV-READER']);
    assert.deepEqual(nm.source_ids.slice(2, 5), ['SRC-FFTW-3.3', 'SRC-OPENCV-4.6', 'SRC-LIBSNDFILE-1.2']);
    bm.source_ids = nm.source_ids;
    assertSameMetadata(bm, nm, 1e-9);
    console.log(`reconstruction ${c.size.join('x')} ${c.config.reconstruction_profile ?? 'legacy'}: ${ms.toFixed(0)} ms,` +
      ` samples within ${worstStep} step, comparison picture within ${worstLevel} level`);
  }
});

test('prediction previews the straightened picture as the service does, and both refuse alike', async () => {
  const compute = await createCompute({createBrowser, browserWasm, pinnedSha256: pinned});
  const png = picture(150, 100);
  for (const config of [{}, {invert_image: true, corners: [{x: 0.02, y: 0.02}, {x: 0.93, y: 0}, {x: 0.99, y: 0.99}, {x: 0.01, y: 0.97}]}]) {
    const mine = browserCall(compute, 'prediction', png, config), theirs = native('prediction', png, config);
    assert.ok(mine.value && theirs.value, `${mine.error} ${theirs.error}`);
    assert.deepEqual([mine.value.width, mine.value.height, mine.value.source_sha256],
      [theirs.value.width, theirs.value.height, theirs.value.source_sha256]);
    const a = decodePng(Buffer.from(mine.value.image_base64, 'base64'));
    const b = decodePng(Buffer.from(theirs.value.image_base64, 'base64'));
    let differing = 0, worst = 0;
    for (let i = 0; i < a.rgb.length; i++) {
      if (a.rgb[i] !== b.rgb[i]) differing++;
      worst = Math.max(worst, Math.abs(a.rgb[i] - b.rgb[i]));
    }
    // The perspective warp's solve runs on each build's C maths library: a
    // pixel on a rounding edge may land one level apart.
    assert.ok(worst <= 1 && differing <= a.rgb.length / 1000,
      `${JSON.stringify(config)}: ${differing} values differ, by up to ${worst}`);
    console.log(`prediction preview ${JSON.stringify(config).slice(0, 40)}: ${differing / 3} pixels one level apart`);
  }
  const bomb = Buffer.from(png);
  bomb.writeUInt32BE(5001, 16);
  bomb.writeUInt32BE(5000, 20);
  const truncated = png.subarray(0, 60);
  const cases = [
    ['reconstruction', png, {algorithm: 'neural_pipeline'}, 'Browser reconstruction requires Griffin-Lim'],
    ['reconstruction', png, {vocoder: 'bigvgan'}, 'Browser reconstruction requires Griffin-Lim'],
    ['reconstruction', bomb, {}, 'spectrogram_budget'],
    ['prediction', bomb, {}, 'spectrogram_budget'],
    ['prediction', encodeRgbPng(30000, 1, () => [0, 0, 0]), {}, null],
    ['reconstruction', truncated, {}, 'invalid_spectrogram_image'],
    ['prediction', Buffer.from('not a picture'), {}, 'invalid_spectrogram_image'],
    ['reconstruction', png, {corners: [{x: 0.1, y: 0.1}, {x: 0.1, y: 0.9}, {x: 0.9, y: 0.9}, {x: 0.9, y: 0.1}]}, 'invalid_image_corners'],
    ['reconstruction', png, {n_iter: 'many'}, 'invalid_spectrogram_config'],
    // The regressor's weights ship with the native program, not yet with
    // the browser host: the browser refuses a prediction with the code of
    // absent weights, while the native program predicts.
    ['prediction', png, {auto_parameters: true}, 'm09_parameter_model_invalid'],
    ['reconstruction', png, {auto_parameters: true, n_iter: 2}, 'm09_parameter_model_invalid'],
  ];
  for (const [op, bytes, args, expected] of cases) {
    const mine = browserCall(compute, op, bytes, args), theirs = native(op, bytes, args);
    const label = `${op} ${JSON.stringify(args)}`;
    assert.ok(mine.error, `${label}: the browser took it`);
    if (expected !== null) assert.equal(mine.error, expected, label);
    if (expected === 'm09_parameter_model_invalid') {
      assert.ok(theirs.value, `${label}: the native program did not predict (${theirs.error})`);
      if (op === 'prediction') assert.ok(theirs.value.prediction && theirs.value.prediction.win_length_ms >= 1, label);
    } else if (!/Browser/.test(mine.error)) {
      assert.equal(mine.error, theirs.error, `${label}: the native text`);
    }
  }
});

// The page's Klatt synthesis: generate and synthesize of a 3 s configuration
// in the WebAssembly host give the native child's files: the sound and the
// parameters byte for byte, the metadata exactly but for the display
// rasters' dB range, whose numbers (FFTW and glibc natively, our FFT and the
// browser's C library here) agree to the last few bits, as the LPC files'
// do; a longer synthesis, an extraction and a bad seed are refused with
// their texts; and the 3 s synthesis is timed.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {createRequire} from 'node:module';

const dist = process.env.ZAV_WASM_DIST;
const reference = process.env.ZAV_BROWSER_REFERENCE;
assert.ok(dist && reference, 'ZAV_WASM_DIST and ZAV_BROWSER_REFERENCE must be set (scripts/wasm-node-test.sh)');

globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const {createCompute} = await import(pathToFileURL(join(dist, 'zav_compute.js')));
const createBrowser = (await import(pathToFileURL(join(dist, 'zav_browser.js')))).default;
const browserWasm = readFileSync(join(dist, 'zav_browser.wasm'));
const pinned = createHash('sha256').update(browserWasm).digest('hex');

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

function native(op, args) {
  const out = execFileSync(reference, [op, '-', JSON.stringify(args)], {maxBuffer: 1 << 28}).toString();
  return op === 'm06_parameters' ? out : JSON.parse(out);
}

test('generate and synthesize of 3 s give the native child\'s files', async () => {
  const compute = await createCompute({createBrowser, browserWasm, pinnedSha256: pinned});
  for (const rate of [16000, 44100]) {
    const parameters = native('m06_parameters', {duration: 3, sample_rate: rate, sequence: 'a i u'});
    const generate = {action: 'generate', parameters, seed: 7};
    const generated = compute.dispatch('speech_synthesis', null, generate);
    assert.deepEqual(generated, native('speech_synthesis', generate));
    assert.deepEqual(generated.files.map((f) => f.name), ['m06.zav.json', 'parameters.csv']);
    const csv = Buffer.from(generated.files[1].data, 'base64').toString('utf8');
    const synthesize = {action: 'synthesize', parameters: csv, seed: 4294967295};
    const began = performance.now();
    const synthesized = compute.dispatch('speech_synthesis', null, synthesize);
    const ms = performance.now() - began;
    console.log(`in-browser synthesis of 3 s at ${rate} Hz: ${ms.toFixed(1)} ms`);
    assert.deepEqual(synthesized.files.map((f) => f.name), ['synthesis.wav', 'm06.zav.json', 'parameters.csv']);
    const nat = native('speech_synthesis', synthesize);
    assert.deepEqual(nat.files.map((f) => f.name), synthesized.files.map((f) => f.name));
    const [bw, bj, bp] = synthesized.files.map((f) => Buffer.from(f.data, 'base64'));
    const [nw, nj, np] = nat.files.map((f) => Buffer.from(f.data, 'base64'));
    assert.ok(bw.equals(nw), `${rate} Hz: the sound is byte-identical`);
    assert.ok(bp.equals(np), `${rate} Hz: the parameters are byte-identical`);
    assert.equal(bw.length, 44 + 2 * 3 * rate);
    assertSameMetadata(JSON.parse(bj.toString()), JSON.parse(nj.toString()));
  }
});

test('refusals carry their texts', async () => {
  const compute = await createCompute({createBrowser, browserWasm, pinnedSha256: pinned});
  const longer = native('m06_parameters', {duration: 3.01, sample_rate: 16000, sequence: 'a'});
  const parameters = native('m06_parameters', {duration: 1, sample_rate: 16000, sequence: 'a'});
  const cases = [
    [{action: 'synthesize', parameters: longer, seed: 1}, 'Browser synthesis duration budget'],
    [{action: 'extract', parameters, seed: 1}, 'Browser extraction is unavailable'],
    [{action: 'generate', parameters, seed: true}, 'Invalid synthesis seed'],
    [{action: 'generate', parameters, seed: -1}, 'Invalid synthesis seed'],
    [{action: 'generate', parameters, seed: 4294967296}, 'Invalid synthesis seed'],
  ];
  for (const [args, text] of cases) {
    assert.throws(() => compute.dispatch('speech_synthesis', null, args), (e) => e.message === text, text);
  }
});

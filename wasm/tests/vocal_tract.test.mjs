// The page's vocal-tract runtime: the `vocal_tract` row's script meta → pose
// → keyframes → prepare, the checkpoint the page holds from the answers'
// pieces, a runtime restored from it in a fresh module that plays the same
// next audio sample for sample; the same script natively (our synthesizer
// loaded as shared libraries) against the module's linked images; and the
// answers of bad requests.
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
const fresh = () => createCompute({createBrowser, browserWasm, pinnedSha256: pinned});

const samplesOf = (packet) => {
  const bytes = Buffer.from(packet.base64, 'base64');
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
};

// The page's host: each answer's checkpoint pieces replace the held ones.
class Studio {
  constructor(compute) {
    this.compute = compute;
    this.held = {};
  }
  call(op, body = {}) {
    const answer = this.compute.dispatch('vocal_tract', null, {op, body});
    if (answer.checkpoint) Object.assign(this.held, answer.checkpoint);
    return answer;
  }
  value(op, body = {}) {
    const answer = this.call(op, body);
    assert.ok(!('error' in answer), `${op}: ${answer.error}`);
    return answer.value;
  }
  // Continuous phonation, `packets` pulls, each acknowledging what came before.
  live(packets) {
    const generation = this.value('live', {active: true}).playback_generation;
    const heard = [];
    for (let i = 0; i < packets; i++) {
      const packet = this.value('audio/pull', {playback_generation: generation, position: heard.length / 48000});
      assert.equal(packet.offset, heard.length);
      heard.push(...samplesOf(packet));
    }
    return Float32Array.from(heard);
  }
}

// The script of the test, as rows of the `vocal_tract` operation.
function script(meta) {
  const frames = [{params: meta.presets.a, duration: 0.25}, {params: meta.presets.u, duration: 0.25}];
  return [
    {op: 'pose', body: {params: meta.presets.i, revision: 2, f0: 140, lip_width: 1.1, larynx_height: 0.2}},
    {op: 'keyframes', body: {frames}},
    {op: 'audio/settings', body: {volume: 0.6, gain_db: 3}},
    {op: 'source/perturbation', body: {perturbation: {jitter: 15, shimmer: 4, seed: 11}}},
    {op: 'animation/prepare', body: {frames}},
  ];
}

test('a restored runtime in a fresh module sounds sample for sample like the first', async () => {
  const first = new Studio(await fresh());
  const meta = first.value('meta');
  assert.equal(meta.continuous_audio, true);
  assert.equal(meta.execution, 'browser-wasm');
  assert.equal(first.held.pose, null);
  assert.equal(first.held.speaker, 'JD2');
  for (const step of script(meta)) first.value(step.op, step.body);
  assert.equal(first.held.pose.revision, 2);
  assert.equal(first.held.pose.section_count, 65);
  assert.equal(first.held.audio.volume, 0.6);
  assert.equal(first.held.perturbation.seed, 11);
  assert.equal(first.held.sequence.frames.length, 2);
  const checkpoint = structuredClone(first.held);
  const heard = first.live(4);
  assert.equal(heard.length, 4 * 8 * 960);
  assert.ok(heard.some((x) => Math.abs(x) > 1e-3), 'the voice is audible');

  const second = new Studio(await fresh());
  const restored = second.compute.dispatch('vocal_tract', null, {op: 'open', checkpoint});
  assert.deepEqual(restored.value, {opened: true});
  assert.deepEqual(restored.checkpoint, checkpoint);
  const again = second.live(4);
  assert.equal(again.length, heard.length);
  for (let i = 0; i < heard.length; i++) assert.equal(again[i], heard[i], `sample ${i}`);
  assert.deepEqual(second.value('shutdown'), {closed: true});
});

test('the module\'s linked images compute what the native libraries compute', async () => {
  const studio = new Studio(await fresh());
  const meta = studio.value('meta');
  const steps = [{op: 'meta', body: {}}, ...script(meta), {op: 'live', body: {active: true}}];
  for (let i = 0; i < 4; i++) steps.push({op: 'audio/pull', body: {position: (i * 8 * 960) / 48000}});
  const nat = JSON.parse(execFileSync(reference, ['vocal_tract', '-', JSON.stringify({steps})], {maxBuffer: 1 << 28}));
  const studio2 = new Studio(await fresh());
  const browser = steps.map((s) => studio2.call(s.op, s.body));
  // The pose: geometry and acoustics within 1e-9 relative (the browser's C
  // library and glibc may round their functions differently in the last bit).
  const close = (a, b, path) => {
    if (typeof b === 'number') {
      assert.ok(Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b)), `${path}: ${a} vs ${b}`);
    } else if (b && typeof b === 'object') {
      assert.deepEqual(Object.keys(a), Object.keys(b), path);
      // compute_ms is the time the pose took, not a result.
      for (const k of Object.keys(b)) if (k !== 'compute_ms') close(a[k], b[k], `${path}.${k}`);
    } else {
      assert.equal(a, b, path);
    }
  };
  close(browser[1].value, nat[1].value, 'pose');
  assert.deepEqual(browser[1].value.resonances.map(Math.round), nat[1].value.resonances.map(Math.round));
  // The live voice: 4 pulls of 7,680 samples, bit for bit. Both sides run
  // the same source in IEEE doubles without fused multiply-adds (the x86-64
  // baseline natively, WebAssembly has none), and the synthesizer's own
  // arithmetic decides every sample.
  let worst = 0, n = 0;
  for (let k = steps.length - 4; k < steps.length; k++) {
    const a = samplesOf(browser[k].value), b = samplesOf(nat[k].value);
    assert.equal(a.length, b.length);
    for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
    n += a.length;
  }
  console.log(`wasm against native live audio: ${n} samples, largest difference ${worst.toExponential(2)}`);
  assert.equal(worst, 0, `largest sample difference ${worst}`);
});

test('bad requests answer an error alone; continuous phonation runs', async () => {
  const studio = new Studio(await fresh());
  const cases = [
    [{op: 'meta', body: [1]}, '无效的声道请求'],
    [{op: 'nothing', body: {}}, '不支持的声道操作'],
    [{op: 'audio/settings', body: {device: 'default'}}, '请在浏览器中选择输出设备'],
    [{op: 'pose', body: {params: [], revision: 1}}, null],
    [{op: 'speaker/select', body: {speaker: 'M01'}}, '请选择男性或女性声道模型'],
  ];
  for (const [args, text] of cases) {
    const answer = studio.compute.dispatch('vocal_tract', null, args);
    assert.deepEqual(Object.keys(answer), ['error'], args.op);
    if (text) assert.equal(answer.error, text);
  }
  assert.throws(() => studio.compute.dispatch('vocal_tract', null, {body: {}}), /Invalid browser arguments/);
  const w = studio.call('speaker/select', {speaker: 'W02'});
  assert.equal(w.checkpoint.speaker, 'W02');
  assert.equal(w.value.speaker, 'W02');
  const live = studio.value('live', {active: true});
  assert.equal(live.mode, 'live');
  assert.equal(studio.value('status').playback_generation, live.playback_generation);
});

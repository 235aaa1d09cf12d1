// The web recording page end to end: the built page served by the real
// account server (PostgreSQL, file store, web workspaces, the recording
// routes and their bounded children) in headless Chromium with its fake
// microphone. A signed-in user makes a server project, saves a prompt list,
// records a take of the first prompt (uploaded, committed in the project
// snapshot under that prompt), sees the server's display spectrogram of the
// whole take, zooms to a selection and out again (each window drawn by the
// server for exactly its frames), deletes the selection through a real
// recording job and imports a WAV file of another program as a take, then a
// FLAC decoded by the server, its digest taken without crypto.subtle.
//
//   ZAV_BUILD_DIR=<build folder> node --test tests/render/recording_server_test.mjs

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { AccountServer, submitSignIn } from "./account_server.mjs";
import { Browser } from "./cdp.mjs";

const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-recording-server-")));
mkdirSync(artifacts, { recursive: true });

const server = new AccountServer({ prefix: "zav-recording-server-",
  // Recording jobs run on the acoustic back end's job scratch, in the server's own worker.
  config: { enable_file_jobs: true, enable_acoustic_batches: true, enable_worker: true } });
let browser, base, folder;
before(async () => {
  await server.start();
  ({ base, folder } = server);
  browser = await Browser.launch({ width: 1200, height: 1000, args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    "--autoplay-policy=no-user-gesture-required"] });
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const dataOf = (selector, key) => browser.evaluate(`(document.querySelector(${js(selector)}) || { dataset: {} }).dataset[${js(key)}]`);
const click = (selector) => browser.evaluate(`(() => { const el = document.querySelector(${js(selector)}); if (!el) throw new Error('no ' + ${js(selector)}); if (el.disabled) throw new Error('disabled ' + ${js(selector)}); el.click(); return true; })()`);
const setValue = (id, value, event = "change") => browser.evaluate(`(() => { const el = document.getElementById(${js(id)}); el.value = ${js(value)}; el.dispatchEvent(new Event(${js(event)})); return true; })()`);
// The shell's notice of the account's new workspace stays up in every module
// until dismissed; any other banner is a failure of the step.
const WORKSPACE_NOTICE = "A new workspace is ready.";
const banner = async () => {
  const text = await browser.evaluate("document.getElementById('banner').hidden ? '' : document.getElementById('banner-text').textContent");
  return text === WORKSPACE_NOTICE ? "" : text;
};
const shoot = async (name, selector) => {
  if (selector) await browser.evaluate(`(document.querySelector(${js(selector)}) || document.body).scrollIntoView(), new Promise((r) => setTimeout(r, 200))`);
  writeFileSync(join(artifacts, name), await browser.screenshot());
};
async function waitFor(expression, { what, timeoutMs = 30000 }) {
  try {
    await browser.waitFor(expression, { what, timeoutMs });
  } catch (error) {
    await shoot("recording_server_failure.png");
    throw new Error(`${error.message}; banner: ${await banner()}\n${server.log.slice(-3000)}`);
  }
}
// The project's committed snapshot as the server keeps it, read with the page's session.
const snapshot = (name) => browser.evaluate(`(async () => {
  const projects = (await (await fetch('/api/v1/projects')).json()).projects;
  const project = projects.find((p) => p.name === ${js(name)});
  const current = (await (await fetch('/api/v1/jobs/m16/project?project_id=' + project.id)).json()).asset;
  return await (await fetch('/api/v1/assets/' + current.id + '/content')).json();
})()`);

test("a prompt list, a take of its first prompt, zoomed server displays and a delete job on the real server", async () => {
  await browser.navigate(`${base}/server/`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await waitFor("document.getElementById('account-username')", { what: "sign-in form" });
  await submitSignIn(browser, "ana");
  await waitFor("document.querySelector('#strip-online') && document.querySelector('#module option[value=M16]')", { what: "workspace with recording" });
  await setValue("module", "M16");
  await waitFor("document.getElementById('rec-web-name')", { what: "server project row" });
  await setValue("rec-web-name", "Session E2E", "input");
  await click("#rec-new");
  await waitFor("document.getElementById('rec-project').dataset.revision === '0'", { what: "project opened" });

  // The prompt list typed into its editor and saved: one snapshot commit.
  await browser.evaluate("document.getElementById('rec-task-editor').open = true, true");
  await setValue("rec-task-text", "w01\tba\nw02\tpa\nda", "input");
  await click("#rec-task-save");
  await waitFor("document.getElementById('rec-project').dataset.revision === '1'", { what: "prompt list committed" });
  assert.equal(await banner(), "");
  assert.equal(await textOf("#rec-prompt"), "ba");
  assert.equal(await textOf("#rec-task-progress"), "Prompt 1 of 3 · 0 with a chosen take · 0 takes of this one");
  await shoot("recording_server_prompts.png", "#rec-prompts");

  // A take of the first prompt; the list moves on to the next one.
  await setValue("rec-channels", "1");
  await setValue("rec-rate", "48000");
  await click("#rec-record");
  await waitFor("document.getElementById('rec-captured') && Number(document.getElementById('rec-captured').textContent.match(/[0-9.]+/)) >= 2.1",
    { what: "two seconds captured" });
  await click("#rec-stop");
  await waitFor("document.querySelector('tr.rec-take') && document.getElementById('rec-project').dataset.revision === '2'", { what: "take committed" });
  assert.equal(await banner(), "");
  assert.equal(await textOf("#rec-prompt"), "pa");
  assert.equal(await textOf("tr.rec-take .rec-take-prompt"), "ba");
  let doc = await snapshot("Session E2E");
  assert.equal(doc.schema, "m16-web-project/1");
  assert.deepEqual(doc.project.tasks.map((x) => [x.id, x.filename_stem || "", x.prompt]), [["task-1", "w01", "ba"], ["task-2", "w02", "pa"], ["task-3", "", "da"]]);
  const take = doc.project.takes[0];
  assert.equal(take.task_snapshot.id, "task-1");
  assert.deepEqual(doc.project.selected, { "task-1": take.id });
  const frames = take.versions[0].frames;
  assert.ok(frames >= 96000, `${frames} frames`);

  // The whole take drawn by the server: one column per 256 frames, at most
  // 640 and never more than the canvas is wide.
  await waitFor("document.getElementById('rec-wave')", { what: "the take's display" });
  const width = await browser.evaluate("document.getElementById('rec-wave').width");
  const columnsOf = (n) => Math.min(640, width, Math.ceil(n / 256));
  await waitFor(`document.getElementById('rec-window') && document.getElementById('rec-window').dataset.columns === '${columnsOf(frames)}'`,
    { what: "the whole take's display" });
  assert.deepEqual([await dataOf("#rec-window", "start"), await dataOf("#rec-window", "end")], ["0", String(frames)]);

  // Zoom to 0.5–1.0 s: the server draws exactly those 24,000 frames.
  await setValue("rec-sel-start", "0.5");
  await setValue("rec-sel-end", "1");
  await click("#rec-zoom-sel");
  await waitFor("document.getElementById('rec-window').dataset.start === '24000' && document.getElementById('rec-window').dataset.end === '48000'",
    { what: "the zoomed window" });
  assert.equal(await dataOf("#rec-window", "columns"), String(columnsOf(24000)));
  assert.equal(await textOf("#rec-window"), `Showing 0.500–1.000 s of ${(frames / 48000).toFixed(3)} s`);
  await shoot("recording_server_zoomed.png", "#rec-zoom");
  await click("#rec-zoom-out");
  await waitFor("document.getElementById('rec-window').dataset.start === '12000' && document.getElementById('rec-window').dataset.end === '60000'",
    { what: "zoomed out" });
  assert.equal(await dataOf("#rec-window", "columns"), String(columnsOf(48000)));

  // Delete the selection by a recording job: the zoomed window stays and the version is shorter.
  await click("#rec-delete");
  await waitFor("document.getElementById('rec-project').dataset.revision === '3'", { what: "edit committed", timeoutMs: 90000 });
  assert.equal(await banner(), "");
  doc = await snapshot("Session E2E");
  const edited = doc.project.takes[0].versions[1];
  assert.deepEqual([edited.kind, edited.frames, edited.metadata.range], ["edited", frames - 24000, [24000, 48000]]);
  await waitFor("document.getElementById('rec-window').dataset.end === '60000' && document.querySelector('.rec-version.current').dataset.index === '1'",
    { what: "the edited version's window" });

  // A WAV file of another program picked in the page: uploaded as a take of the current prompt.
  const source = join(folder, "other program.wav");
  writeFileSync(source, pcm16(16000, Int16Array.from({ length: 8000 }, (_v, i) => Math.round(8000 * Math.sin(i / 5)))));
  const { root } = await browser.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await browser.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#rec-import" });
  await browser.send("DOM.setFileInputFiles", { nodeId, files: [source] });
  await waitFor("document.querySelectorAll('tr.rec-take').length === 2 && document.getElementById('rec-project').dataset.revision === '4'",
    { what: "the imported take" });
  assert.equal(await banner(), "");
  doc = await snapshot("Session E2E");
  const imported = doc.project.takes[1];
  assert.deepEqual([imported.config.hostapi, imported.config.sample_rate, imported.frames, imported.task_snapshot.id,
    imported.versions[0].metadata.source_name], ["file", 16000, 8000, "task-2", "other program.wav"]);
  assert.equal(doc.project.selected["task-2"], imported.id);

  // A 24-bit stereo FLAC, a 16-bit AIFF and an Ogg Vorbis file picked in a
  // page without crypto.subtle (as on plain HTTP): each uploaded as it is,
  // decoded by the server's recording child and kept as its float WAV.
  // libsndfile reads an n-bit sample s as s / 2^(n-1), so a lossless take
  // must hold exactly the integers the file was made from, so scaled; the
  // record names the file and its SHA-256.
  const frames24 = 22050;
  const lanes = [Int32Array.from({ length: frames24 }, (_v, i) => Math.round(6_000_000 * Math.sin(i / 11)) + (i % 7)),
    Int32Array.from({ length: frames24 }, (_v, i) => ((i * 7919) % 16_777_216) - 8_388_608)];
  const lanes16 = lanes.map((lane) => lane.map((v) => v >> 8));
  writeFileSync(join(folder, "studio take.wav"), pcm(44100, lanes, 24));
  writeFileSync(join(folder, "studio take 16.wav"), pcm(44100, lanes16, 16));
  const made = [
    ["studio take.flac", "studio take.wav", "fLaC", lanes, 2 ** 23],
    ["studio take.aiff", "studio take 16.wav", "FORM", lanes16, 2 ** 15],
    ["studio take.ogg", "studio take 16.wav", "OggS", null, 0],
  ];
  await browser.evaluate("Object.defineProperty(Crypto.prototype, 'subtle', { get: () => undefined, configurable: true }), true");
  assert.equal(await browser.evaluate("globalThis.crypto.subtle === undefined"), true);
  for (const [index, [name, from, magic, exact, scale]] of made.entries()) {
    const path = join(folder, name);
    execFileSync("sox", [join(folder, from), path]);
    const bytes = readFileSync(path);
    assert.equal(bytes.toString("latin1", 0, 4), magic);
    // The view has been drawn anew since the last pick: the file input is another node.
    const { root: page } = await browser.send("DOM.getDocument", { depth: 0 });
    const input = await browser.send("DOM.querySelector", { nodeId: page.nodeId, selector: "#rec-import" });
    await browser.send("DOM.setFileInputFiles", { nodeId: input.nodeId, files: [path] });
    await waitFor(`document.querySelectorAll('tr.rec-take').length === ${3 + index} && document.getElementById('rec-project').dataset.revision === '${5 + index}'`,
      { what: `the imported ${name}`, timeoutMs: 90000 });
    assert.equal(await banner(), "");
    doc = await snapshot("Session E2E");
    const decoded = doc.project.takes[2 + index];
    const raw = decoded.versions[0];
    assert.deepEqual([decoded.config.hostapi, decoded.config.sample_rate, decoded.config.channels, decoded.frames, raw.frames,
      raw.metadata.source_name, raw.metadata.source_sha256],
    ["file", 44100, 2, frames24, frames24, name, createHash("sha256").update(bytes).digest("hex")], name);
    const stored = Buffer.from(await browser.evaluate(`(async () => Array.from(new Uint8Array(await (await fetch('/api/v1/assets/${doc.assets[raw.id].id}/content')).arrayBuffer())))()`));
    const samples = floatWav(stored);
    assert.deepEqual([samples.rate, samples.channels, samples.frames], [44100, 2, frames24]);
    for (let c = 0; c < 2; c++) {
      const differing = exact ? exact[c].findIndex((v, i) => samples.data[c][i] !== v / scale)
        : samples.data[c].findIndex((v) => !Number.isFinite(v));  // lossy: a full-scale ramp may overshoot ±1
      assert.equal(differing, -1, `${name}: channel ${c} differs at frame ${differing}`);
    }
    if (index === 0) {
      await waitFor("document.getElementById('rec-window')", { what: "the imported FLAC's display" });
      await shoot("recording_server_flac.png", "#rec-takes");
    }
  }
  // The uploaded files themselves are not kept among the project's assets.
  const listed = await browser.evaluate(`(async () => {
    const project = (await (await fetch('/api/v1/projects')).json()).projects.find((p) => p.name === 'Session E2E');
    return (await (await fetch('/api/v1/assets?project_id=' + project.id)).json());
  })()`);
  const names = listed.assets.map((a) => a.name);
  assert.equal(names.filter((n) => n === "录音-export.wav").length, 3, names.join(", "));
  assert.deepEqual(names.filter((n) => n.startsWith("录音-导入源-")), []);
});

// A 16- or 24-bit PCM WAV of per-channel integers.
function pcm(rate, lanes, bits) {
  const width = bits / 8, frames = lanes[0].length, channels = lanes.length, bytes = frames * channels * width;
  const out = Buffer.alloc(44 + bytes);
  out.write("RIFF", 0); out.writeUInt32LE(36 + bytes, 4); out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(channels, 22); out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * channels * width, 28); out.writeUInt16LE(channels * width, 32); out.writeUInt16LE(bits, 34);
  out.write("data", 36); out.writeUInt32LE(bytes, 40);
  for (let i = 0; i < frames; i++) lanes.forEach((lane, c) => out.writeIntLE(lane[i], 44 + (i * channels + c) * width, width));
  return out;
}

// The samples of a float32 WAV (format 3), per channel.
function floatWav(bytes) {
  assert.equal(bytes.toString("latin1", 0, 4), "RIFF");
  let rate = 0, channels = 0, data = null;
  for (let at = 12; at + 8 <= bytes.length; at += 8 + bytes.readUInt32LE(at + 4) + (bytes.readUInt32LE(at + 4) & 1)) {
    const id = bytes.toString("latin1", at, at + 4);
    if (id === "fmt ") {
      assert.equal(bytes.readUInt16LE(at + 8) === 3 || bytes.readUInt16LE(at + 8) === 0xfffe, true, "a float WAV");
      channels = bytes.readUInt16LE(at + 10);
      rate = bytes.readUInt32LE(at + 12);
      assert.equal(bytes.readUInt16LE(at + 22), 32);
    }
    if (id === "data") data = [at + 8, bytes.readUInt32LE(at + 4)];
  }
  const frames = data[1] / (4 * channels);
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  for (let i = 0; i < frames; i++) for (let c = 0; c < channels; c++) out[c][i] = bytes.readFloatLE(data[0] + 4 * (i * channels + c));
  return { rate, channels, frames, data: out };
}

// A mono 16-bit PCM WAV.
function pcm16(rate, samples) {
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write("RIFF", 0); out.writeUInt32LE(36 + samples.length * 2, 4); out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(1, 22); out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28); out.writeUInt16LE(2, 32); out.writeUInt16LE(16, 34);
  out.write("data", 36); out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((v, i) => out.writeInt16LE(v, 44 + 2 * i));
  return out;
}

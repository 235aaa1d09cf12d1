// The page's upload, draft and job requests for one 0.25 s stereo take at 16 kHz (a
// 440 Hz tone on the microphone, a square wave on the EGG channel), made by
// the page's own code against the stand-in server, with the take's ids,
// times and asset reference fixed so that the result is the same each time.

import { RecordingServer, WebRecordingService, encodeFloatWav } from "../../../src/lib/recording_web.js";
import { StandInServer } from "../recording_stand_in.mjs";

const RATE = 16000;
export const MIC = Float32Array.from({ length: 4000 }, (_v, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / RATE));
export const EGG = Float32Array.from({ length: 4000 }, (_v, i) => ((i >> 4) & 1 ? 0.6 : -0.6));

// Fixed values in place of the random and time-dependent ones.
const FIXED = { id: "0a1b2c3d4e5f40718293a4b5c6d7e8f9", take: "1f2e3d4c5b6a47988776655443322110",
  version: "2c3d4e5f60718293a4b5c6d7e8f90a1b", at: "2026-12-16T08:00:00+00:00" };

export async function pageFixtures() {
  const server = new StandInServer();
  const web = new WebRecordingService({
    server: new RecordingServer({ fetch: server.fetch, csrf: () => server.csrf }),
    capture: () => ({ start: async () => {}, snapshot: () => ({}), stop: async () => ({ frames: 4000, rate: RATE, error: "", data: [MIC, EGG] }) }),
    sleep: async () => {}, key: () => `fixture-${Math.random().toString(36).slice(2, 12)}`,
  });
  await web.call("open", { name: "Fixture" });
  await web.call("start", { config: { device: "default", sample_rate: RATE, channels: 2, roles: ["microphone", "egg"], gain_db: 0 } });
  const project = (await web.call("stop")).project;
  const doc = server.snapshotDoc(project.project_id);
  const take = doc.project.takes[0];
  const asset = doc.assets[take.versions[0].id];
  const wav = server.assets.get(asset.id).bytes;
  let text = JSON.stringify(doc);
  for (const [from, to] of [[doc.project.id, FIXED.id], [take.id, FIXED.take], [take.versions[0].id, FIXED.version],
    [doc.project.created_at, FIXED.at], [doc.project.updated_at, FIXED.at], [take.started_at, FIXED.at],
    [take.versions[0].created_at, FIXED.at], [asset.id, "@TAKE_ID@"], [asset.sha256, "@TAKE_SHA256@"]]) {
    text = text.split(from).join(to);
  }
  const fixedDraft = `${JSON.stringify(JSON.parse(text), null, 1)}\n`;

  // Each action of the view once, each on the raw take (the view returns to
  // it after each): the job requests the page sends.
  const id = take.id;
  const back = () => web.call("version", { id, index: 0 });
  await web.call("edit", { id, action: "delete", start: 1000, end: 2000 });
  await back();
  await web.call("edit", { id, action: "copy", start: 0, end: 500 });
  await web.call("edit", { id, action: "paste", start: 0, end: 0 });
  await back();
  await web.call("noise", { id, channel: 0, start: 0, end: 3200 });
  await web.call("process_start", { id, kind: "denoise", strength: 1.5 });
  await web.background;
  await back();
  await web.call("process_start", { id, kind: "gain", gain_db: -6 });
  await web.background;
  await back();
  await web.call("export_start", { mode: "selection", id, start: 100, end: 1100, subtype: "PCM_16", save: () => {} });
  let requests = JSON.stringify([...server.jobs.values()].map((job) => job.config));
  for (const [from, to] of [[asset.id, "@TAKE_ID@"], [asset.sha256, "@TAKE_SHA256@"]]) requests = requests.split(from).join(to);
  return { wav, draft: fixedDraft, jobs: `${JSON.stringify(JSON.parse(requests), null, 1)}\n`, encoded: encodeFloatWav([MIC, EGG], RATE) };
}

import assert from "node:assert/strict";
import { test } from "node:test";
import { catalogueModule, settingsModule } from "../../build.mjs";
import { SETTINGS_DATA } from "./settings_data.mjs";

test("the catalogue module is generated from the shell's catalogue and refuses a malformed one", async () => {
  const good = JSON.stringify({ locales: ["zh-CN", "en", "ja"], messages: [["a.b", "甲", "A", null], ["c.d", "乙", "C", "シ"]] });
  const source = catalogueModule(good);
  const module = await import(`data:text/javascript,${encodeURIComponent(source)}`);
  assert.deepEqual(module.CATALOGUE_DATA.messages[0], ["a.b", "甲", "A", null]);
  const bad = [
    { locales: ["zh-CN", "en"], messages: [["a.b", "甲"]] },
    { locales: ["zh-CN"], messages: [["a.b", "甲"], ["a.b", "乙"]] },
    { locales: ["zh-CN"], messages: [["a.b", 3]] },
    { locales: "zh-CN", messages: [] },
  ];
  for (const data of bad) assert.throws(() => catalogueModule(JSON.stringify(data)));
});

test("the settings module is generated from the service's table and refuses a malformed one", async () => {
  const source = settingsModule(JSON.stringify(SETTINGS_DATA));
  const module = await import(`data:text/javascript,${encodeURIComponent(source)}`);
  assert.deepEqual(module.SETTINGS_DATA, SETTINGS_DATA);
  const broken = (change) => { const data = structuredClone(SETTINGS_DATA); change(data); return JSON.stringify(data); };
  const row = (data, name) => data.acoustic_settings.find((r) => r.name === name);
  const bad = [
    (d) => { d.acoustic_settings = []; },
    (d) => { d.acoustic_settings.push({ ...d.acoustic_settings[0] }); },
    (d) => { row(d, "min_f0").kind = "float"; },
    (d) => { row(d, "min_f0").default = 5; },
    (d) => { row(d, "num_formants").max = 10.5; },
    (d) => { row(d, "only_voiced").default = 1; },
    (d) => { delete d.limits.max_batch_inputs; },
    (d) => { d.defaults.extended = null; },
    (d) => { delete d.egg; },
    (d) => { d.egg.range_rules.pop(); },
    (d) => { d.egg.long_recording.frames = 0; },
    (d) => { delete d.lpc; },
    (d) => { d.lpc.max_roi_samples = 0; },
    (d) => { d.lpc.result_names.pop(); },
  ];
  for (const change of bad) assert.throws(() => settingsModule(broken(change)), /settings table/, String(change));
});

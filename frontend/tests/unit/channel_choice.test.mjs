import assert from "node:assert/strict";
import { test } from "node:test";
import { channelUsed, choosePath } from "../../src/lib/routing.js";
import { settingsKit } from "../../src/lib/settings.js";
import { SETTINGS_DATA } from "./settings_data.mjs";

const { configSnapshot, defaultSettings, limits } = settingsKit(SETTINGS_DATA);

test("a chosen channel sends multi-channel recordings to the analysis that reads one channel", () => {
  const s = defaultSettings();
  const info = (channels) => ({ frames: 16000, sampleRate: 16000, channels, duration: 1 });
  const cases = [
    // [channels, chosen channel, path]
    [2, null, "one_file"],
    [2, 0, "extended"],
    [2, 1, "extended"],
    [2, 2, "no_channel"],
    [1, 1, "one_file"],
    [4, 3, "extended"],
  ];
  for (const [channels, channel, path] of cases) {
    assert.equal(choosePath(info(channels), s, ["pF0"], limits, { channel }), path, `${channels} channels, channel ${channel}`);
  }
  assert.equal(choosePath({ ...info(2), duration: 1801 }, s, ["pF0"], limits, { channel: 0 }), "too_long");
  const config = configSnapshot(s, ["pF0"], { extended: true, audioChannel: 1 });
  assert.equal(config.extended.audio_channel, 1);
  assert.equal(configSnapshot(s, ["pF0"], { extended: true }).extended.audio_channel, null, "the mean unless a channel is chosen");
});

test("the channel a result analysed, from a one-file result's facts or a bundle's manifest", () => {
  assert.deepEqual(channelUsed({ decoded: { channels: 2 } }), { channel: null, channels: 2 });
  assert.deepEqual(channelUsed({ channels: 2, audio_channel: 1 }), { channel: 2, channels: 2 });
  assert.deepEqual(channelUsed({ channels: 3, audio_channel: null }), { channel: null, channels: 3 });
  assert.equal(channelUsed({ decoded: { channels: 1 } }), null);
  assert.equal(channelUsed(null), null);
  assert.equal(channelUsed({}), null);
});

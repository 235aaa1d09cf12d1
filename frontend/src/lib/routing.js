// Which analysis path a recording takes. A one-file analysis keeps its whole
// result table in one document, bounded in cells and decoded samples; a
// recording whose table or samples would not fit goes to the extended
// (long-recording) analysis instead, which has no such bound up to its
// duration limit. The bounds are the service's (settingLimits of settings.js).

import { LIP_KEYS } from "./parameters.js";

// Upper bound of the frame count of a one-file analysis: the frame grid
// never holds more frames than whole frame shifts fit into the recording,
// plus one for the frame at time zero.
export function estimatedRows(frames, sampleRate, frameshiftMs) {
  const hop = (sampleRate * frameshiftMs) / 1000;
  return Math.floor(frames / hop) + 1;
}

// Columns of the result table: Time_s, one per selected numeric key that
// the recording can produce, one per TextGrid tier.
export function resultColumns(keys, { lip = false, tiers = 0 } = {}) {
  const numeric = keys.filter((k) => lip || !LIP_KEYS.has(k)).length;
  return 1 + numeric + tiers;
}

// info: the recording's header facts ({frames, sampleRate, channels,
// duration}) or null when unknown; limits: {oneFileMaxCells,
// oneFileMaxSamples, maxSeconds}. Returns "one_file", "extended" or
// "too_long". Unknown facts choose the extended path, which takes any
// admissible recording.
//
// channel: the audio channel the user chose for multi-channel recordings
// (from 0), or null for the mean of the channels. Only the extended
// analysis reads one channel, so a multi-channel recording with a chosen
// channel takes it; one with fewer channels than the choice gives
// "no_channel". A one-channel recording is analysed as it is.
export function choosePath(info, settings, keys, limits, { lip = false, tiers = 0, channel = null } = {}) {
  if (!info) return "extended";
  if (info.duration > limits.maxSeconds) return "too_long";
  if (channel !== null && info.channels > 1) return channel < info.channels ? "extended" : "no_channel";
  const rows = estimatedRows(info.frames, info.sampleRate, settings.frameshift_ms);
  const cells = (rows + 1) * resultColumns(keys, { lip, tiers });
  if (cells > limits.oneFileMaxCells) return "extended";
  if (info.frames * info.channels > limits.oneFileMaxSamples) return "extended";
  return "one_file";
}

// Splits a list into consecutive chunks of at most `size` items.
export function chunks(list, size) {
  const out = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

// Which channel of a recording a result analysed, from its metadata (a
// one-file result's `decoded` facts, a bundle's `channels` and
// `audio_channel`): {channel (from 1) or null for the mean, channels}, or
// null for a one-channel recording or unknown facts.
export function channelUsed(metadata) {
  if (!metadata || typeof metadata !== "object") return null;
  const channels = Number(metadata.decoded?.channels ?? metadata.channels);
  if (!Number.isInteger(channels) || channels < 2) return null;
  const chosen = metadata.audio_channel;
  return { channel: Number.isInteger(chosen) ? chosen + 1 : null, channels };
}

import assert from "node:assert/strict";
import { test } from "node:test";
import { PARAMETER_KEYS } from "../../src/lib/parameters.js";
import { choosePath as choosePathWithin, chunks, estimatedRows, resultColumns } from "../../src/lib/routing.js";
import { settingsKit } from "../../src/lib/settings.js";
import { base64Prefix, base64ToBytes, parseWavHeader, WavError } from "../../src/lib/wav.js";
import { SETTINGS_DATA } from "./settings_data.mjs";

const { defaultSettings, limits } = settingsKit(SETTINGS_DATA);
const choosePath = (info, settings, keys, options) => choosePathWithin(info, settings, keys, limits, options);

// A RIFF file from chunks [id, body bytes].
function riff(chunks) {
  const parts = [];
  for (const [id, body] of chunks) {
    const head = Buffer.alloc(8);
    head.write(id, 0, "latin1");
    head.writeUInt32LE(body.length, 4);
    parts.push(head, body, body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0));
  }
  const all = Buffer.concat(parts);
  const head = Buffer.alloc(12);
  head.write("RIFF", 0, "latin1");
  head.writeUInt32LE(all.length + 4, 4);
  head.write("WAVE", 8, "latin1");
  return new Uint8Array(Buffer.concat([head, all]));
}
function fmt({ tag = 1, channels = 1, rate = 16000, bits = 16, extensibleTag = null } = {}) {
  const b = Buffer.alloc(extensibleTag === null ? 16 : 40);
  b.writeUInt16LE(extensibleTag === null ? tag : 0xfffe, 0);
  b.writeUInt16LE(channels, 2);
  b.writeUInt32LE(rate, 4);
  b.writeUInt32LE(rate * channels * bits / 8, 8);
  b.writeUInt16LE(channels * bits / 8, 12);
  b.writeUInt16LE(bits, 14);
  if (extensibleTag !== null) b.writeUInt16LE(extensibleTag, 24);
  return b;
}

test("WAV headers: formats, chunk walking, lengths", () => {
  const pcm = parseWavHeader(riff([["fmt ", fmt()], ["data", Buffer.alloc(32000)]]));
  assert.deepEqual(pcm, { sampleRate: 16000, channels: 1, bitsPerSample: 16, dtype: "int16", frames: 16000, duration: 1, dataOffset: 44 });
  const float = parseWavHeader(riff([["LIST", Buffer.alloc(7)], ["fmt ", fmt({ channels: 2, rate: 48000, bits: 32, extensibleTag: 3 })], ["data", Buffer.alloc(48000 * 8)]]));
  assert.equal(float.dtype, "float32", "extensible float after an odd-sized chunk");
  assert.equal(float.frames, 48000);
  // only the header was read: the data chunk's size and the file's size decide
  const header = riff([["fmt ", fmt()], ["data", Buffer.alloc(0)]]);
  const view = new DataView(header.buffer);
  view.setUint32(40, 0xffffffff, true);
  assert.equal(parseWavHeader(header, 44 + 1600).frames, 800, "a data size beyond the file is cut to the file");
});

test("WAV headers: what is refused", () => {
  const cases = [
    [new Uint8Array(0), "not_wav"],
    [new TextEncoder().encode("this is not audio at all, just text"), "not_wav"],
    [riff([["fmt ", fmt()]]).subarray(0, 30), "truncated"],
    [riff([["data", Buffer.alloc(4)]]), "no_format"],
    [riff([["fmt ", fmt({ tag: 2 })], ["data", Buffer.alloc(4)]]), "unsupported_format"],
    [riff([["fmt ", fmt({ rate: 4000 })], ["data", Buffer.alloc(4)]]), "invalid_source"],
    [riff([["fmt ", fmt({ channels: 9 })], ["data", Buffer.alloc(18)]]), "invalid_source"],
    [riff([["fmt ", fmt()], ["data", Buffer.alloc(1)]]), "invalid_source"],
  ];
  for (const [bytes, code] of cases) {
    assert.throws(() => parseWavHeader(bytes), (e) => e instanceof WavError && e.code === code, code);
  }
});

test("Base64 decoding, whole and by prefix", () => {
  const bytes = new Uint8Array(200001).map((_, i) => (i * 7919) & 255);
  const text = Buffer.from(bytes).toString("base64");
  assert.deepEqual(base64ToBytes(text), bytes);
  const prefix = base64Prefix(text, 1000);
  assert.ok(prefix.length >= 1000 && prefix.length < 1003, "whole Base64 groups, at least the bytes asked for");
  assert.deepEqual(prefix, bytes.subarray(0, prefix.length));
  assert.deepEqual(base64ToBytes(Buffer.from("ab").toString("base64")), new Uint8Array([97, 98]));
  assert.throws(() => base64ToBytes("ab$d"), WavError);
  // Every length of tail after the whole groups.
  for (let n = 0; n < 12; n++) {
    const some = bytes.subarray(0, n);
    assert.deepEqual(base64ToBytes(Buffer.from(some).toString("base64")), some, `${n} bytes`);
  }
  // Characters outside the alphabet anywhere, also ones whose low byte is a
  // letter of it ("\u0141" ends in 0x41, "A").
  for (const bad of ["\u0141bcd", "abc\u0141efgh", "abcdefg\u0141", "ab=cdefg", "abcd\u00e9fg", "abcdef\n"]) {
    assert.throws(() => base64ToBytes(bad), WavError, JSON.stringify(bad));
  }
});

test("one-file or extended: the cell and sample budgets at their edges", () => {
  const s = defaultSettings();
  const all = PARAMETER_KEYS;
  assert.equal(resultColumns(all), 77, "Time_s and 76 numeric columns: lip columns need lip data");
  assert.equal(resultColumns(all, { lip: true, tiers: 2 }), 83);
  // 16 kHz, 5 ms: 80 samples a frame; (rows + 1) * 77 <= 200,000 holds up to 2596 rows
  assert.equal(estimatedRows(207679, 16000, 5), 2596);
  const at = (frames, extra = {}) => choosePath({ frames, sampleRate: 16000, channels: 1, duration: frames / 16000, ...extra }, s, all);
  assert.equal(at(207679), "one_file");
  assert.equal(at(207680), "extended");
  assert.equal(choosePath({ frames: 207679, sampleRate: 16000, channels: 1, duration: 13 }, s, all, { tiers: 1 }), "extended", "a TextGrid tier is one more column");
  const few = ["pF0"];
  const samples = (frames, channels) => choosePath({ frames, sampleRate: 192000, channels, duration: frames / 192000 }, s, few);
  assert.equal(samples(1000000, 2), "one_file");
  assert.equal(samples(1000001, 2), "extended");
  assert.equal(choosePath({ frames: 1800 * 8000, sampleRate: 8000, channels: 1, duration: 1800 }, s, few), "extended");
  assert.equal(choosePath({ frames: 1800 * 8000 + 1, sampleRate: 8000, channels: 1, duration: 1800 + 1 / 8000 }, s, few), "too_long");
  assert.equal(choosePath(null, s, few), "extended", "unknown facts take the path that accepts anything admissible");
  assert.deepEqual(chunks([1, 2, 3, 4, 5], 2), [[1, 2], [3, 4], [5]]);
});

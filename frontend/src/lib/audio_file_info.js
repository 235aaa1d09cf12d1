// What the header of an audio file says, read without decoding: the
// container, the channel count and, where the header states them, the
// sample rate and the number of frames. The page needs the channel count to
// give each channel a role before the server decodes the file.
//
//   audioFileInfo(bytes)   // {format: "flac", channels: 2, rate: 44100, frames: 22050}
//                          // null for a container it does not know;
//                          // throws AudioHeaderError for a damaged header
//
// Known: FLAC ("flac"), AIFF and AIFF-C ("aiff"), and Ogg ("ogg") with
// Vorbis, Opus or FLAC in it; a RIFF/RF64 WAV is only recognised ("wav",
// the rest null), its header left to the page's WAV reader. Ogg states no length in its
// first page, and Opus decodes at one of its own rates (the header's rate is
// only the original's), so those give `frames` (and for Opus `rate`) null.

export class AudioHeaderError extends Error {
  constructor(message) {
    super(message);
    this.name = "AudioHeaderError";
  }
}

const ascii = (bytes, at, n) => String.fromCharCode(...bytes.subarray(at, at + n));

function need(bytes, end) {
  if (bytes.length < end) throw new AudioHeaderError("truncated header");
}

// FLAC's STREAMINFO block body (34 bytes from `at`).
function streamInfo(bytes, at) {
  need(bytes, at + 18);
  const rate = (bytes[at + 10] << 12) | (bytes[at + 11] << 4) | (bytes[at + 12] >> 4);
  const channels = ((bytes[at + 12] >> 1) & 7) + 1;
  const bits = (((bytes[at + 12] & 1) << 4) | (bytes[at + 13] >> 4)) + 1;
  const frames = (bytes[at + 13] & 0x0f) * 2 ** 32 + ((bytes[at + 14] << 24) >>> 0) + (bytes[at + 15] << 16) +
    (bytes[at + 16] << 8) + bytes[at + 17];
  return { channels, rate, bits, frames: frames || null };
}

function flac(bytes) {
  need(bytes, 8);
  // The first metadata block must be STREAMINFO (type 0) of 34 bytes.
  if ((bytes[4] & 0x7f) !== 0) throw new AudioHeaderError("FLAC without STREAMINFO");
  return { format: "flac", ...streamInfo(bytes, 8) };
}

// An 80-bit IEEE extended number (AIFF's sample rate).
function extended(bytes, at) {
  const exponent = ((bytes[at] & 0x7f) << 8) | bytes[at + 1];
  let mantissa = 0;
  for (let i = 0; i < 8; i++) mantissa = mantissa * 256 + bytes[at + 2 + i];
  if (exponent === 0 && mantissa === 0) return 0;
  const value = mantissa * 2 ** (exponent - 16383 - 63);
  return bytes[at] & 0x80 ? -value : value;
}

function aiff(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = ascii(bytes, at, 4);
    const size = view.getUint32(at + 4);
    if (id === "COMM") {
      need(bytes, at + 8 + 18);
      const channels = view.getUint16(at + 8);
      const frames = view.getUint32(at + 10);
      const bits = view.getUint16(at + 14);
      const rate = extended(bytes, at + 16);
      return { format: "aiff", channels, rate: Number.isInteger(rate) ? rate : Math.round(rate), bits, frames };
    }
    at += 8 + size + (size & 1);
  }
  throw new AudioHeaderError("AIFF without COMM");
}

// The first packet of an Ogg stream: the codec's identification header.
function ogg(bytes) {
  need(bytes, 27);
  const segments = bytes[26];
  need(bytes, 27 + segments);
  let length = 0;
  for (let i = 0; i < segments; i++) {
    length += bytes[27 + i];
    if (bytes[27 + i] < 255) break;
  }
  const at = 27 + segments;
  need(bytes, at + Math.min(length, 51));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes[at] === 1 && ascii(bytes, at + 1, 6) === "vorbis") {
    need(bytes, at + 16);
    return { format: "ogg", codec: "vorbis", channels: bytes[at + 11], rate: view.getUint32(at + 12, true), frames: null };
  }
  if (ascii(bytes, at, 8) === "OpusHead") {
    need(bytes, at + 10);
    return { format: "ogg", codec: "opus", channels: bytes[at + 9], rate: null, frames: null };
  }
  if (bytes[at] === 0x7f && ascii(bytes, at + 1, 4) === "FLAC" && ascii(bytes, at + 9, 4) === "fLaC") {
    return { format: "ogg", codec: "flac", ...streamInfo(bytes, at + 17), frames: null };
  }
  throw new AudioHeaderError("Ogg stream of an unknown codec");
}

export function audioFileInfo(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes.length < 4) return null;
  const magic = ascii(bytes, 0, 4);
  if (magic === "fLaC") return flac(bytes);
  if (magic === "OggS") return ogg(bytes);
  if (bytes.length >= 12 && magic === "FORM" && ["AIFF", "AIFC"].includes(ascii(bytes, 8, 4))) return aiff(bytes);
  // A WAV is read by the page's own reader (wav.js), which checks its header.
  if (bytes.length >= 12 && (magic === "RIFF" || magic === "RF64") && ascii(bytes, 8, 4) === "WAVE") {
    return { format: "wav", channels: null, rate: null, frames: null };
  }
  return null;
}

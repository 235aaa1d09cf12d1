// WAV header reading in the page: enough of the RIFF structure to tell a
// recording's rate, channels, sample format and length without its samples.

export const HEADER_PROBE_BYTES = 65536;
export const MIN_RATE = 8000;
export const MAX_RATE = 192000;
export const MAX_CHANNELS = 8;

export class WavError extends Error {
  constructor(code) {
    super(code);
    this.code = code; // "not_wav", "truncated", "no_format", "no_data", "unsupported_format", "invalid_source"
  }
}

const FORMAT_PCM = 1;
const FORMAT_FLOAT = 3;
const FORMAT_EXTENSIBLE = 0xfffe;

function fourcc(view, at) {
  return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
}

// bytes: the start of the file (at least up to the data chunk's header);
// fileSize: the whole file's size, which bounds a data chunk that claims
// more than the file holds. Returns {sampleRate, channels, bitsPerSample,
// dtype, frames, duration, dataOffset}.
export function parseWavHeader(bytes, fileSize = bytes.length) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 12) throw new WavError(bytes.length === 0 ? "not_wav" : "truncated");
  if (fourcc(view, 0) !== "RIFF" || fourcc(view, 8) !== "WAVE") throw new WavError("not_wav");
  let at = 12;
  let fmt = null;
  while (at + 8 <= bytes.length) {
    const id = fourcc(view, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt ") {
      if (size < 16 || body + 16 > bytes.length) throw new WavError("truncated");
      let tag = view.getUint16(body, true);
      const channels = view.getUint16(body + 2, true);
      const sampleRate = view.getUint32(body + 4, true);
      const blockAlign = view.getUint16(body + 12, true);
      const bitsPerSample = view.getUint16(body + 14, true);
      if (tag === FORMAT_EXTENSIBLE) {
        if (size < 40 || body + 26 > bytes.length) throw new WavError("truncated");
        tag = view.getUint16(body + 24, true); // first two bytes of the sub-format GUID
      }
      fmt = { tag, channels, sampleRate, blockAlign, bitsPerSample };
    } else if (id === "data") {
      if (!fmt) throw new WavError("no_format");
      return { ...describe(fmt, Math.min(size, Math.max(0, fileSize - body))), dataOffset: body };
    }
    at = body + size + (size & 1);
  }
  throw new WavError(fmt ? (at >= fileSize ? "no_data" : "truncated") : (at >= fileSize ? "no_format" : "truncated"));
}

function describe(fmt, dataBytes) {
  const { tag, channels, sampleRate, blockAlign, bitsPerSample } = fmt;
  let dtype = null;
  if (tag === FORMAT_PCM) dtype = { 8: "uint8", 16: "int16", 24: "int24", 32: "int32" }[bitsPerSample] ?? null;
  else if (tag === FORMAT_FLOAT) dtype = { 32: "float32", 64: "float64" }[bitsPerSample] ?? null;
  if (!dtype || channels < 1 || blockAlign !== channels * (bitsPerSample / 8)) throw new WavError("unsupported_format");
  if (sampleRate < MIN_RATE || sampleRate > MAX_RATE || channels > MAX_CHANNELS) throw new WavError("invalid_source");
  const frames = Math.floor(dataBytes / blockAlign);
  if (frames < 1) throw new WavError("invalid_source");
  return { sampleRate, channels, bitsPerSample, dtype, frames, duration: frames / sampleRate };
}

// Decodes the first bytes of a standard Base64 text without decoding all of it.
export function base64Prefix(text, maxBytes = HEADER_PROBE_BYTES) {
  const chars = Math.min(text.length, Math.ceil(maxBytes / 3) * 4);
  return base64ToBytes(text.slice(0, chars - (chars % 4)));
}

const B64 = new Int16Array(256).fill(-1);
"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".split("").forEach((c, i) => { B64[c.charCodeAt(0)] = i; });

// Standard Base64 to bytes; refuses any character outside the alphabet.
// Four characters at a time (a preview is some 85 million of them), then
// the last few bit by bit.
export function base64ToBytes(text) {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 61) end--; // "="
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  const whole = end - (end % 4);
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const c0 = text.charCodeAt(i), c1 = text.charCodeAt(i + 1), c2 = text.charCodeAt(i + 2), c3 = text.charCodeAt(i + 3);
    const v0 = B64[c0 & 255], v1 = B64[c1 & 255], v2 = B64[c2 & 255], v3 = B64[c3 & 255];
    // a code above 255 or one outside the alphabet
    if ((c0 | c1 | c2 | c3) > 255 || (v0 | v1 | v2 | v3) < 0) throw new WavError("not_base64");
    const n = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    out[o] = n >> 16;
    out[o + 1] = (n >> 8) & 0xff;
    out[o + 2] = n & 0xff;
    o += 3;
  }
  let bits = 0, acc = 0;
  for (let i = whole; i < end; i++) {
    const c = text.charCodeAt(i);
    const v = c < 256 ? B64[c] : -1;
    if (v < 0) throw new WavError("not_base64");
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return o === out.length ? out : out.subarray(0, o);
}

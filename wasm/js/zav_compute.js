// The in-browser computation host, as the Web Worker and the Node tests use
// it: loads zav_browser (the host) and, when given, zav_praat (the module
// behind the Praat bridge), checks the host's identity against the pinned
// digest of its .wasm, and turns each call's envelope {ok, value | error}
// into a value or a thrown Error(text).
//
//   const compute = await createCompute({createBrowser, browserWasm, pinnedSha256, createPraat, praatWasm});
//   const view = compute.dispatch('spectrogram', wavBytes, {channel: 0, start: 0.1, end: 0.9, width: 400});

function bytesOf(input) {
  if (input == null) return new Uint8Array(0);
  if (input instanceof Uint8Array) return input;
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  throw new TypeError('input bytes must be a typed array or an ArrayBuffer');
}

// Copies bytes into the host's memory for one call; the block is freed
// after it, also when the call fails.
function withBytes(module, bytes, work) {
  const size = bytes.length;
  const address = module._malloc(Math.max(size, 1)) >>> 0;
  if (address === 0) throw new Error('Browser memory exhausted');
  try {
    module.HEAPU8.set(bytes, address);
    return work(address, size);
  } finally {
    module._free(address);
  }
}

function unwrap(text) {
  const envelope = JSON.parse(text);
  if (!envelope.ok) throw new Error(envelope.error);
  return envelope.value;
}

export class ZavCompute {
  constructor(host) {
    this.host = host;
    this.praat = null;
  }

  // The raw compact JSON text of one operation's result.
  dispatchText(operation, input, args) {
    const text = typeof args === 'string' ? args : JSON.stringify(args === undefined ? {} : args);
    const envelope = withBytes(this.host, bytesOf(input), (address, size) =>
      this.host.dispatch(String(operation), address, size, text));
    const parsed = JSON.parse(envelope);
    if (!parsed.ok) throw new Error(parsed.error);
    return JSON.stringify(parsed.value);
  }

  dispatch(operation, input, args) {
    const text = typeof args === 'string' ? args : JSON.stringify(args === undefined ? {} : args);
    return unwrap(withBytes(this.host, bytesOf(input), (address, size) =>
      this.host.dispatch(String(operation), address, size, text)));
  }

  // The LPC view's live envelope of a selection (the LPC settings with
  // roi_start and roi_end): {frequencies_hz, magnitude_db, amp_min_db, amp_max_db}.
  lpcEnvelope(input, settings) {
    const text = JSON.stringify(settings === undefined ? {} : settings);
    return unwrap(withBytes(this.host, bytesOf(input), (address, size) => this.host.lpc_envelope(address, size, text)));
  }

  execute(operation, input, args) { return this.dispatch(operation, input, args || {}); }

  runtime() { return unwrap(this.host.browser_runtime()); }

  // Stores a loaded Praat module in the bridge's slot.
  setPraat(praat) {
    this.praat = praat;
    this.host.zavPraat = praat;
    if (!this.host.attach_praat()) throw new Error('Praat WASM is not initialized');
  }

  // Writes a figure font the caller fetched (and checked against its pin)
  // into the host's font folder, where `lpc_fonts` and `lpc` find it by the
  // family names inside the file. `name` is a plain file name.
  addFont(name, bytes) {
    const file = String(name);
    if (!/^[A-Za-z0-9._-]{1,128}$/.test(file) || file.startsWith('.')) throw new Error('Invalid font file name');
    const fs = this.host.FS;
    try { fs.mkdir('/fonts'); } catch (e) { /* already there */ }
    fs.writeFile('/fonts/' + file, bytesOf(bytes));
  }

  // Bytes of the host's memory, for the status line.
  memoryBytes() { return this.host.HEAPU8.length; }

  digest(input) {
    return withBytes(this.host, bytesOf(input), (address, size) => this.host.sha256_hex(address, size));
  }
}

// The host from its factory and the bytes of its .wasm (loaded by the
// caller: XHR in the page, a file read in Node), instantiated synchronously
// from those bytes. `pinnedSha256` is the digest the front end expects; the
// identity check fails unless the bytes have it.
export async function createCompute({createBrowser, browserWasm, pinnedSha256, createPraat, praatWasm}) {
  const started = Date.now();
  const host = await createBrowser({wasmBinary: bytesOf(browserWasm)});
  const compute = new ZavCompute(host);
  compute.wasmSha256 = compute.digest(browserWasm);
  host.set_runtime_digests(compute.wasmSha256, String(pinnedSha256 || ''));
  if (createPraat) {
    const praat = await createPraat({wasmBinary: bytesOf(praatWasm)});
    compute.setPraat(praat);
  }
  compute.instantiateMs = Date.now() - started;
  return compute;
}

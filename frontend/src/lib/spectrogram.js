// The spectrogram of the result view: which window of the recording to ask
// the desktop for, when to ask, and where the answer's pixels go.
//
// The desktop computes a grey spectrogram of one channel between `start` and
// `end` at `width` columns (100 to 1,000): 0 is the strongest (black), 255
// the weakest (white), rows from the lowest frequency, columns centred at
// x1 + i·dx and rows at y1 + j·dy. It has one preview slot: a request that
// finds it taken is answered "preview_busy" at once. So the page keeps one
// request in flight; while it runs, the view may change many times and only
// the newest window is asked for once it has answered. A busy answer is
// asked again after a pause.
//
//   const scheduler = new PreviewScheduler({ send, deliver, fail });
//   scheduler.want(spectrogramWindow({...}).request);   // on every redraw

export const PREVIEW_BUSY = "preview_busy";
export const MIN_COLUMNS = 100;
export const MAX_COLUMNS = 1000;
// The shortest window the analysis takes (s).
export const MIN_SPAN_S = 0.01;
// The desktop reads an audio file whole up to this size, and the service
// takes no larger body.
export const MAX_SOURCE_BYTES = 64000000;
// The display child decodes at most this many sample values (frames times
// channels).
export const MAX_SOURCE_SAMPLES = 32000000;
// The top of the analysed band: 5 kHz, or half the rate below 10 kHz.
export const TOP_HZ = 5000;
// Window ends are sent to the microsecond, so that a redraw of the same view
// never asks again for a window that differs by rounding noise.
const TIME_QUANTUM = 1e6;

export function topFrequency(sampleRate) {
  return Number.isFinite(sampleRate) && sampleRate > 0 ? Math.min(TOP_HZ, sampleRate / 2) : TOP_HZ;
}

const quantize = (t) => Math.round(t * TIME_QUANTUM) / TIME_QUANTUM;

// The request for the visible window, or why there is none:
//   {request: {id, start, end, width, channel}}
//   {problem: "too_large"}  the recording is over what a preview can read
//   {problem: "range"}      the visible window holds less than 10 ms of it
// source: {id, size} of the granted recording; info: its header facts
// ({duration, frames, channels}) when known; pixelWidth: the plot's width in
// device pixels.
// listening: the shell holds a listening copy of the recording (a budgeted
// preview within both bounds), which it analyses in place of the file.
export function spectrogramWindow({ source, info = null, start, end, pixelWidth, channel = 0, listening = false }) {
  const problem = sourceProblem(source, info, listening);
  if (problem) return { problem };
  let s = quantize(Math.max(0, start));
  // The end never rounds past the one asked for: a recording's own end
  // (frames / rate, rarely a whole microsecond at 44.1 kHz) rounded up would
  // lie after its last sample, which the analysis refuses.
  let e = quantize(end);
  if (e > end) e = Math.floor(end * TIME_QUANTUM) / TIME_QUANTUM;
  if (info && Number.isFinite(info.duration)) e = Math.min(e, info.duration);
  if (!(e - s >= MIN_SPAN_S - 1e-9)) return { problem: "range" };
  const width = Math.min(MAX_COLUMNS, Math.max(MIN_COLUMNS, Math.round(pixelWidth)));
  return { request: { id: source.id, start: s, end: e, width, channel } };
}

// "too_large" when no window of the recording can be previewed, else null.
// A recording the shell holds a listening copy of is previewed from that copy.
export function sourceProblem(source, info = null, listening = false) {
  if (listening) return null;
  if (!(source.size <= MAX_SOURCE_BYTES)) return "too_large";
  if (info && Number.isFinite(info.frames) && Number.isFinite(info.channels) && info.frames * info.channels > MAX_SOURCE_SAMPLES) {
    return "too_large";
  }
  return null;
}

export function requestKey(request) {
  return request ? `${request.id}|${request.channel}|${request.width}|${request.start}|${request.end}` : null;
}

export class SpectrogramFormatError extends Error {}

// Checks a preview answer and decodes its pixels (standard Base64).
export function decodePreview(value, decodeBase64) {
  const numbers = ["start", "end", "frequency_max", "x1", "dx", "y1", "dy"];
  if (!value || typeof value !== "object" || numbers.some((k) => !Number.isFinite(value[k]))) {
    throw new SpectrogramFormatError("preview fields");
  }
  const { width, height } = value;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 || !(value.dx > 0) || !(value.dy > 0)) {
    throw new SpectrogramFormatError("preview grid");
  }
  const pixels = decodeBase64(String(value.pixels_base64 ?? ""));
  if (pixels.length !== width * height) throw new SpectrogramFormatError("preview pixels");
  return { ...value, pixels };
}

// The picture as RGBA rows from the top (the highest frequency) down: each
// grey byte becomes an opaque grey pixel of the same level. Written one
// 32-bit pixel at a time where the machine stores them little-endian.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
export function greyRgba(pixels, width, height) {
  const out = new Uint8ClampedArray(width * height * 4);
  if (LITTLE_ENDIAN) {
    const words = new Uint32Array(out.buffer);
    for (let row = 0; row < height; row++) {
      const from = (height - 1 - row) * width;
      const to = row * width;
      for (let c = 0; c < width; c++) words[to + c] = (0xff000000 | (pixels[from + c] * 0x010101)) >>> 0;
    }
    return out;
  }
  for (let row = 0; row < height; row++) {
    const from = (height - 1 - row) * width;
    let to = row * width * 4;
    for (let c = 0; c < width; c++, to += 4) {
      const v = pixels[from + c];
      out[to] = v;
      out[to + 1] = v;
      out[to + 2] = v;
      out[to + 3] = 255;
    }
  }
  return out;
}

// Where the picture goes in a panel whose time axis runs from `start` to
// `end` over [left, left + width] and whose frequency axis runs from 0 Hz at
// the bottom to `top_hz` at the top of [top, top + height]. Each column is a
// cell centred on its time, each row a cell centred on its frequency.
// Answers {x, y, w, h} in the panel's pixels (possibly outside the panel:
// the caller clips).
export function placement(preview, { start, end, left, width, top, height, topHz }) {
  const t0 = preview.x1 - preview.dx / 2;
  const t1 = preview.x1 + (preview.width - 0.5) * preview.dx;
  const f0 = preview.y1 - preview.dy / 2;
  const f1 = preview.y1 + (preview.height - 0.5) * preview.dy;
  const xOf = (t) => left + ((t - start) / (end - start)) * width;
  const yOf = (f) => top + height - (f / topHz) * height;
  return { x: xOf(t0), y: yOf(f1), w: xOf(t1) - xOf(t0), h: yOf(f0) - yOf(f1) };
}

// The part of a picture of `imageWidth` x `imageHeight` pixels placed at
// `at` ({x, y, w, h}) that falls inside `clip` ({left, top, width, height}):
// {sx, sy, sw, sh} in the picture and {dx, dy, dw, dh} on the canvas, or
// null when none of it shows.
export function visiblePart(at, clip, imageWidth, imageHeight) {
  if (!(at.w > 0 && at.h > 0)) return null;
  const x0 = Math.max(at.x, clip.left), x1 = Math.min(at.x + at.w, clip.left + clip.width);
  const y0 = Math.max(at.y, clip.top), y1 = Math.min(at.y + at.h, clip.top + clip.height);
  if (!(x1 > x0 && y1 > y0)) return null;
  const kx = imageWidth / at.w, ky = imageHeight / at.h;
  return { sx: (x0 - at.x) * kx, sy: (y0 - at.y) * ky, sw: (x1 - x0) * kx, sh: (y1 - y0) * ky, dx: x0, dy: y0, dw: x1 - x0, dh: y1 - y0 };
}

const isBusyDefault = (error) => !!(error && error.reply && error.reply.error === PREVIEW_BUSY);

// One request in flight, the newest window next.
//   send(request) -> Promise of the answer's value
//   deliver(request, value) and fail(request, error) report each answer
// A window that has been answered (or failed other than busy) is not asked
// for again until the view moves elsewhere; a busy answer is asked again
// after a growing pause, for at most `busyGiveUpMs`, then reported.
export class PreviewScheduler {
  constructor({ send, deliver, fail, timers = globalThis, debounceMs = 120, busyFirstMs = 250, busyMaxMs = 2000,
    busyGiveUpMs = 60000, isBusy = isBusyDefault }) {
    Object.assign(this, { send, deliver, fail, timers, debounceMs, busyFirstMs, busyMaxMs, busyGiveUpMs, isBusy });
    this.wanted = null;
    this.wantedKey = null;
    this.settledKey = null;
    this.flying = null;
    this.timer = null;
    this.generation = 0;
    this.sent = 0;
    this._resetBusy();
  }

  _resetBusy() {
    this.busyPause = this.busyFirstMs;
    this.busyWaited = 0;
  }

  _arm(ms) {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this._pump();
    }, ms);
  }

  // The window the view shows now (null: none). Unchanged windows cost
  // nothing; a changed one is asked for once the view has rested for
  // `debounceMs` and nothing else is in flight.
  want(request) {
    const key = requestKey(request);
    if (key === this.wantedKey) return;
    this.wanted = request;
    this.wantedKey = key;
    this._resetBusy();
    if (!request) {
      if (this.timer !== null) this.timers.clearTimeout(this.timer);
      this.timer = null;
      return;
    }
    this._arm(this.debounceMs);
  }

  // Forgets every window (another recording is shown). An answer still on
  // its way is dropped, but nothing new is sent before it arrives: the
  // desktop's slot is still taken by it.
  reset() {
    this.generation += 1;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.wanted = null;
    this.wantedKey = null;
    this.settledKey = null;
    this._resetBusy();
  }

  get busy() {
    return this.flying !== null;
  }

  _pump() {
    if (this.flying || !this.wanted || this.wantedKey === this.settledKey) return;
    const request = this.wanted;
    const key = this.wantedKey;
    const generation = this.generation;
    this.flying = request;
    this.sent += 1;
    Promise.resolve()
      .then(() => this.send(request))
      .then(
        (value) => {
          this.flying = null;
          if (generation === this.generation) {
            this.settledKey = key;
            this._resetBusy();
            this._report(this.deliver, request, value);
          }
          this._next();
        },
        (error) => {
          this.flying = null;
          if (generation !== this.generation) {
            this._next();
            return;
          }
          if (this.isBusy(error) && this.busyWaited < this.busyGiveUpMs) {
            const pause = this.busyPause;
            this.busyWaited += pause;
            this.busyPause = Math.min(this.busyPause * 2, this.busyMaxMs);
            this._arm(pause);
            return;
          }
          this.settledKey = key;
          this._resetBusy();
          this._report(this.fail, request, error);
          this._next();
        },
      );
  }

  // A failing report must not stop the next request.
  _report(callback, request, outcome) {
    try {
      callback(request, outcome);
    } catch (e) {
      console.error(e);
    }
  }

  // After an answer: the newest window at once, unless a pause is running
  // (the view is still moving), which sends it itself.
  _next() {
    if (this.timer === null) this._pump();
  }
}

// What the page shows for a spectrogram that cannot be had: a catalogue
// key where the catalogue words it, else a page text key; `quiet` when it
// is no failure (the view lies outside the recording).
export function problemMessage(problemOrError) {
  const code = typeof problemOrError === "string" ? problemOrError
    : problemOrError && problemOrError.kind === "timeout" ? "preview_timeout"
      : problemOrError && problemOrError.reply && typeof problemOrError.reply.error === "string" ? problemOrError.reply.error
        : "preview_failed";
  switch (code) {
    case "too_large": return { catalogue: "errors.files.previewSizeLimit" };
    case "range": return { catalogue: "errors.recording.previewRangeInvalid", quiet: true };
    case PREVIEW_BUSY: return { catalogue: "errors.reconstruction.previewBusy" };
    case "preview_timeout": return { catalogue: "errors.reconstruction.previewTimeout" };
    case "invalid_spectrogram_input": return { catalogue: "errors.reconstruction.invalidInput" };
    case "preview_runtime_unavailable": return { page: "spectrogram.runtimeUnavailable" };
    case "preview_memory_exceeded": return { page: "spectrogram.memoryExceeded" };
    default: return { page: "spectrogram.failed" };
  }
}

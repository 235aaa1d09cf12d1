// The interactive EGG preview's page logic, apart from any drawing:
//   PreviewRequests  debounced updates of one session: a burst of changes
//                    sends one request; while a request is in flight the
//                    newest change waits and replaces any older waiting one;
//                    an answer to a request that a newer one has superseded
//                    is dropped (the host serialises its work anyway, so the
//                    page never has two requests out).
//   microView        the zoom window around a centre (Praat's editor: zoom
//                    in and out about the centre, scroll by half a window),
//                    kept inside the recording and the width bounds.
//   marksIn          the GCI or GOI times of the window as fractions of its
//                    width, for drawing.
//   dbRange          the spectrogram's dB sliders, clamped and ordered.

export const MICRO_MIN_MS = 5;
export const MICRO_MAX_MS = 5000;
export const DB_MIN = -160;
export const DB_MAX = 20;
export const DEBOUNCE_MS = 120;

export class PreviewRequests {
  // send(config) -> Promise<result>; onResult(result, config); onError(error, config).
  constructor({ send, onResult, onError = () => {}, delayMs = DEBOUNCE_MS, timers = globalThis }) {
    this.send = send;
    this.onResult = onResult;
    this.onError = onError;
    this.delayMs = delayMs;
    this.timers = timers;
    this.timer = null;
    this.waiting = null; // the newest config not yet sent
    this.inFlight = false;
    this.sent = 0; // number of the latest request sent
  }

  // A changed view: sent after the debounce delay, or after the request in flight.
  schedule(config) {
    this.waiting = config;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.flush();
    }, this.delayMs);
  }

  flush() {
    if (this.inFlight || this.waiting === null) return;
    const config = this.waiting;
    this.waiting = null;
    this.inFlight = true;
    const number = ++this.sent;
    Promise.resolve()
      .then(() => this.send(config))
      .then(
        (result) => {
          // A newer change is waiting: this answer is already out of date.
          if (number === this.sent && this.waiting === null) this.onResult(result, config);
        },
        (error) => {
          if (number === this.sent) this.onError(error, config);
        },
      )
      .finally(() => {
        this.inFlight = false;
        if (this.waiting !== null && this.timer === null) this.flush();
      });
  }

  // Forget what waits (the session closes).
  cancel() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.waiting = null;
    this.sent += 1; // an answer still in flight is dropped
  }
}

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

// The micro window {centerS, widthMs} after an action: "in" / "out" zoom by
// `factor` about the centre, "left" / "right" scroll by half a window, "at"
// centres on `time`. The window stays within the bounds and its centre
// inside the recording.
export function microView(view, action, { durationS, factor = 2, time = 0 } = {}) {
  let { centerS, widthMs } = view;
  if (action === "in") widthMs /= factor;
  if (action === "out") widthMs *= factor;
  if (action === "left") centerS -= widthMs / 2000;
  if (action === "right") centerS += widthMs / 2000;
  if (action === "at") centerS = time;
  widthMs = clamp(widthMs, MICRO_MIN_MS, MICRO_MAX_MS);
  centerS = clamp(centerS, 0, durationS);
  return { centerS, widthMs };
}

// The times of `marks` inside the micro window as fractions 0..1 of its width.
export function marksIn(marks, { centerS, widthMs }) {
  const start = centerS - widthMs / 2000;
  const span = widthMs / 1000;
  return marks.filter((t) => t >= start && t < start + span).map((t) => (t - start) / span);
}

// The dB sliders after one moved: both inside the bounds, the lower one
// below the upper by at least a decibel (the moved one gives way).
export function dbRange({ vmin, vmax }, moved) {
  let lo = clamp(Number(vmin), DB_MIN, DB_MAX);
  let hi = clamp(Number(vmax), DB_MIN, DB_MAX);
  if (!(lo < hi)) {
    if (moved === "vmin") lo = Math.max(DB_MIN, hi - 1);
    else hi = Math.min(DB_MAX, lo + 1);
    if (!(lo < hi)) lo = hi - 1;
  }
  return { vmin: lo, vmax: hi };
}

// The visible window of a take in the recording view: a frame range
// [start, end) of the shown version that zooms around its centre, jumps to
// the selection, scrolls by half its length and maps canvas pixels to
// frames. Each new window is drawn afresh (wave bins and the display
// spectrogram of exactly that range).

// The narrowest window: 10 ms of audio, never fewer than 32 frames.
export function minimumWindow(rate) {
  return Math.max(32, Math.ceil(rate / 100));
}

// A window inside 0..total of at least the minimum length (or the whole take
// when it is shorter), keeping its centre where it can.
export function clampWindow(total, start, end, rate) {
  if (!(total > 0)) return [0, 0];
  const least = Math.min(total, minimumWindow(rate));
  let a = Math.round(Math.min(start, end));
  let b = Math.round(Math.max(start, end));
  if (b - a < least) {
    const centre = (a + b) / 2;
    a = Math.round(centre - least / 2);
    b = a + least;
  }
  if (b - a > total) return [0, total];
  if (a < 0) { b -= a; a = 0; }
  if (b > total) { a -= b - total; b = total; }
  return [a, b];
}

// The window after a zoom action: "all", "selection" (the selection
// [a, b] in frames when not empty), "in" and "out" (half or twice the
// length around the centre), "left" and "right" (half a window).
export function zoomWindow(total, window, action, { selection = [0, 0], rate }) {
  const [start, end] = window && window[1] > window[0] ? window : [0, total];
  const length = end - start;
  const centre = (start + end) / 2;
  switch (action) {
    case "all": return [0, total];
    case "selection": {
      const [a, b] = selection;
      return b > a ? clampWindow(total, a, b, rate) : [start, end];
    }
    case "in": return clampWindow(total, centre - length / 4, centre + length / 4, rate);
    case "out": return clampWindow(total, centre - length, centre + length, rate);
    case "left": return clampWindow(total, start - length / 2, end - length / 2, rate);
    case "right": return clampWindow(total, start + length / 2, end + length / 2, rate);
    default: throw new Error(`unknown zoom action ${action}`);
  }
}

// The frame under pixel x of a canvas `width` pixels wide showing the window.
export function frameAt(window, x, width) {
  const [start, end] = window;
  const at = start + Math.round((Math.max(0, Math.min(width, x)) / width) * (end - start));
  return Math.max(start, Math.min(end, at));
}

// The pixels [x0, x1) a frame range covers in the window, or null when it
// lies outside it.
export function rangePixels(window, a, b, width) {
  const [start, end] = window;
  const lo = Math.max(a, start);
  const hi = Math.min(b, end);
  if (!(hi > lo) || end <= start) return null;
  return [((lo - start) / (end - start)) * width, ((hi - start) / (end - start)) * width];
}

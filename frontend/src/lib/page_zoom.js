// The page's own zoom: a few fixed steps from 90 % to 150 %, kept with the
// page settings as `pageScale` and applied as the document's zoom style.
// It is the one zoom of the page: in the desktop window Ctrl+wheel and the
// engine's zoom keys are kept from scaling the view on top of it.
//
//   zoomStep(1, +1)          // 1.1
//   keptZoom({pageScale: 1.2})    // 1.2
//   zoomStyle(1.1)           // "1.1"

export const ZOOM_STEPS = Object.freeze([0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5]);
export const ZOOM_DEFAULT = 1;

// The step nearest to a scale (the lower one on a tie); anything that is not
// a finite positive number is the default.
export function nearestStep(scale) {
  if (typeof scale !== "number" || !Number.isFinite(scale) || scale <= 0) return ZOOM_DEFAULT;
  let best = ZOOM_STEPS[0];
  for (const step of ZOOM_STEPS) {
    if (Math.abs(step - scale) < Math.abs(best - scale) - 1e-9) best = step;
  }
  return best;
}

// One step up (direction +1) or down (−1) from a scale, held at the ends.
// A scale between steps moves to the next step in that direction.
export function zoomStep(scale, direction) {
  const current = typeof scale === "number" && Number.isFinite(scale) ? scale : ZOOM_DEFAULT;
  if (direction > 0) return ZOOM_STEPS.find((s) => s > current + 1e-9) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1];
  if (direction < 0) return [...ZOOM_STEPS].reverse().find((s) => s < current - 1e-9) ?? ZOOM_STEPS[0];
  return nearestStep(current);
}

export const canZoomIn = (scale) => scale < ZOOM_STEPS[ZOOM_STEPS.length - 1] - 1e-9;
export const canZoomOut = (scale) => scale > ZOOM_STEPS[0] + 1e-9;

// The scale kept in a page-settings object: only one of the steps is taken
// as it is; a value from another version is brought to its nearest step; a
// missing or broken one is the default.
export function keptZoom(kept) {
  if (!kept || typeof kept !== "object" || Array.isArray(kept)) return ZOOM_DEFAULT;
  return nearestStep(kept.pageScale);
}

// The document's zoom style for a scale ("1", "1.1", "1.2").
export function zoomStyle(scale) {
  return String(nearestStep(scale));
}

// The scale as the settings show it ("110 %").
export function zoomPercent(scale) {
  return `${Math.round(nearestStep(scale) * 100)} %`;
}

// Keys that make a browser engine zoom its view: Ctrl (or Cmd) with +, =,
// −, _ or 0, on the main row or the keypad. Returns +1, −1, 0 (back to
// 100 %) or null for any other key.
export function zoomKey(event) {
  if (!event || !(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key;
  const code = event.code || "";
  if (key === "+" || key === "=" || code === "NumpadAdd") return 1;
  if (key === "-" || key === "_" || code === "NumpadSubtract") return -1;
  if (key === "0" || code === "Numpad0" || code === "Digit0") return 0;
  return null;
}

// Under a zoom style on the document, some engines give element boxes in the
// page's own (zoomed) CSS pixels but a real pointer event's coordinates in
// the window's: a box of `cssWidth` CSS pixels then measures `measured`
// instead of cssWidth · scale. The factor that brings an event's
// coordinates into the boxes' space: 1 where the engine keeps both in one.
export function eventScale(measured, cssWidth, scale) {
  const factor = measured / (cssWidth * scale);
  if (!Number.isFinite(factor) || factor <= 0 || Math.abs(factor - 1) < 1e-3) return 1;
  return factor;
}

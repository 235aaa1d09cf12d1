// Building elements, and the banner every view reports through.

import { describeFailure } from "../lib/errors.js";
import { BannerBoard, ownerOfStack } from "../lib/banners.js";
import { $, catalogue, state } from "./state.js";

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}

// ---------------------------------------------------------------- banner

// Each module's last banner, and the shell's (lib/banners.js). The shell
// says which module is on screen (null on the home page and the manual).
const board = new BannerBoard();
let openModule = () => null;

export function setBannerScope(current) {
  openModule = current;
  renderBanner();
}

// The owner of a banner raised or cleared from the caller's code.
function callerOwner() {
  return ownerOfStack(new Error().stack, openModule());
}

export function showError(error, context) {
  board.show(callerOwner(), describeFailure(error, catalogue, state.locale, context), "error");
  renderBanner();
}

export function showBanner(text, kind = "error") {
  board.show(callerOwner(), text, kind);
  renderBanner();
}

// Clears the banner of the caller's module (a view's own success), or the
// shell's when the shell calls it.
export function clearBanner() {
  board.clear(callerOwner());
  renderBanner();
}

// The banner's close button: whatever shows goes.
export function dismissBanner() {
  board.dismiss(openModule());
  renderBanner();
}

// Shows the banner that belongs on screen now.
export function renderBanner() {
  const banner = $("banner");
  if (!banner) return;
  const shown = board.visible(openModule());
  banner.hidden = !shown;
  if (!shown) return;
  $("banner-text").textContent = shown.text;
  banner.className = shown.kind === "info" ? "banner info" : "banner";
  banner.dataset.owner = shown.owner;
}

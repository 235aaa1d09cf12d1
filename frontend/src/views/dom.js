// Building elements, and the banner every view reports through.

import { describeFailure } from "../lib/errors.js";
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

export function showError(error, context) {
  showBanner(describeFailure(error, catalogue, state.locale, context), "error");
}

export function showBanner(text, kind = "error") {
  const banner = $("banner");
  $("banner-text").textContent = text;
  banner.className = kind === "info" ? "banner info" : "banner";
  banner.hidden = false;
}

export function clearBanner() {
  $("banner").hidden = true;
}

// The application icon and colour picker of the desktop window, reached
// through the `files` object's synchronous slots `applicationIcon` and
// `pickColor`. Pure logic here (requests, replies, the square crop of an
// imported picture); the panel is views/app_icon.js.

import { parseReply, ReplyError } from "./bridge.js";

export const ICON_SIDE = 256;
export const PREVIEW_SIZES = Object.freeze([16, 32, 256]);
// The shell refuses requests longer than this before reading them.
export const MAX_ICON_REQUEST_CHARS = 600000;
export const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

// Calls a synchronous slot of `files` that answers through a callback.
function call(files, slot, ...args) {
  return new Promise((resolve, reject) => {
    if (!files || typeof files[slot] !== "function") {
      reject(new ReplyError("transport", null, `no ${slot} slot`));
      return;
    }
    try {
      files[slot](...args, (text) => {
        try {
          resolve(parseReply(text));
        } catch (e) {
          reject(e);
        }
      });
    } catch (e) {
      reject(new ReplyError("transport", null, String(e && e.message ? e.message : e)));
    }
  });
}

// One icon request ({action, id?, name?, dataUrl?}); resolves with the new
// state {version, selected, custom: [{id, name, dataUrl}], ...}.
export async function iconRequest(files, request) {
  const text = JSON.stringify(request);
  if (text.length > MAX_ICON_REQUEST_CHARS) throw new ReplyError("refused", { ok: false, error: "图标请求过大。" });
  const reply = await call(files, "applicationIcon", text);
  if (!reply.ok) throw new ReplyError("refused", reply);
  return reply.value;
}

// The colour the user picked ("#rrggbb"), or null when cancelled.
export async function pickColor(files, initial) {
  const reply = await call(files, "pickColor", HEX_COLOR.test(initial || "") ? initial : "");
  if (!reply.ok) throw new ReplyError("refused", reply);
  return reply.color === null ? null : String(reply.color).toLowerCase();
}

// The centred square of a width x height picture that an imported icon
// keeps: {sx, sy, side}.
export function squareCrop(width, height) {
  const side = Math.min(width, height);
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side };
}

// The built-in entries of app-icons/catalog.json, in catalogue order.
export function builtinEntries(catalog) {
  if (!catalog || catalog.schema !== "zav-app-icons/1" || !Array.isArray(catalog.icons)) return [];
  return catalog.icons.filter((e) => e && typeof e.id === "string" && Array.isArray(e.rect) && e.rect.length === 4);
}

// What the panel shows for a state: the choices, each {id, kind, name,
// selected, removable}, built-ins first.
export function iconChoices(state, builtins) {
  const selected = state && typeof state.selected === "string" ? state.selected : "default";
  const out = builtins.map((e) => ({ id: e.id, kind: "builtin", name: e.id, selected: e.id === selected, removable: false }));
  if (!builtins.some((e) => e.id === "default")) {
    out.unshift({ id: "default", kind: "builtin", name: "default", selected: selected === "default", removable: false });
  }
  for (const c of (state && Array.isArray(state.custom) ? state.custom : [])) {
    out.push({ id: c.id, kind: "custom", name: c.name, dataUrl: c.dataUrl, selected: c.id === selected, removable: true });
  }
  return out;
}

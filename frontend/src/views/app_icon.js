// The settings view's "Application icon" panel (built-in icons, importing
// a PNG, removing custom icons, a preview at 16, 32 and 256 pixels) and the
// page's colour fields, which open the window's colour picker.

import { APP_ICON_CATALOG } from "../app-icons-data.js";
import { builtinEntries, HEX_COLOR, ICON_SIDE, iconChoices, iconRequest, pickColor, PREVIEW_SIZES, squareCrop } from "../lib/app_icon.js";
import { h, showError } from "./dom.js";
import { state, t } from "./state.js";

const SHEETS = "app-icons/sheets/";
const SURFACE_KEY = "zav.surfaceColor";
const THUMB = 48;

const panel = { state: null, builtins: null, failed: false };

function files() {
  return state.client ? state.client.files : null;
}

function loadCatalog() {
  if (!panel.builtins) panel.builtins = builtinEntries(APP_ICON_CATALOG);
  return panel.builtins;
}

const sheets = new Map(); // sheet name -> Promise<HTMLImageElement>
function sheetImage(name) {
  if (!sheets.has(name)) {
    sheets.set(name, new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = reject;
      img.src = SHEETS + encodeURIComponent(name);
    }));
  }
  return sheets.get(name);
}

// Draws a choice into a square canvas of `size` pixels.
function iconCanvas(choice, size) {
  const canvas = h("canvas", { width: size, height: size, class: "icon-canvas", "data-size": size });
  const g = canvas.getContext("2d");
  const draw = (img, sx, sy, sw, sh) => {
    g.imageSmoothingQuality = "high";
    g.clearRect(0, 0, size, size);
    g.drawImage(img, sx, sy, sw, sh, 0, 0, size, size);
  };
  if (choice.kind === "custom") {
    const img = new Image();
    img.onload = () => draw(img, 0, 0, img.width, img.height);
    img.src = choice.dataUrl;
  } else {
    const entry = (panel.builtins || []).find((e) => e.id === choice.id);
    // The shell clips built-in artwork to the catalogue's corner radius.
    if (entry && typeof entry.radius === "number") canvas.style.borderRadius = `${Math.round(entry.radius * size)}px`;
    if (entry) sheetImage(entry.sheet).then((img) => draw(img, ...entry.rect), () => {});
    else {
      g.fillStyle = "#34404a";
      g.fillRect(0, 0, size, size);
    }
  }
  return canvas;
}

function choiceName(choice, index) {
  if (choice.kind === "custom") return choice.name;
  if (choice.id === "default") return t("icon.default");
  return t("icon.builtinName", { number: index });
}

async function send(request) {
  try {
    panel.state = await iconRequest(files(), request);
  } catch (e) {
    showError(e, { op: "applicationIcon" });
  }
  redraw();
}

// A chosen file, cut to its centred square and scaled to 256 pixels.
async function importFile(file) {
  if (!file) return;
  if (file.type && file.type !== "image/png") {
    showError(new Error(t("icon.notPng")));
    return;
  }
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch (e) {
    showError(e, { op: "applicationIcon" });
    return;
  }
  const { sx, sy, side } = squareCrop(bitmap.width, bitmap.height);
  const canvas = document.createElement("canvas");
  canvas.width = ICON_SIDE;
  canvas.height = ICON_SIDE;
  const g = canvas.getContext("2d");
  g.imageSmoothingQuality = "high";
  g.drawImage(bitmap, sx, sy, side, side, 0, 0, ICON_SIDE, ICON_SIDE);
  await send({ action: "import", name: file.name, dataUrl: canvas.toDataURL("image/png") });
}

function render(root) {
  if (panel.failed) {
    root.replaceChildren(h("legend", { text: t("icon.panel") }), h("p", { class: "muted", text: t("icon.unavailable") }));
    return;
  }
  const choices = iconChoices(panel.state, panel.builtins || []);
  const selected = choices.find((c) => c.selected) || choices[0];
  let builtinNumber = 0;
  const tile = (choice) => {
    const number = choice.kind === "builtin" && choice.id !== "default" ? ++builtinNumber : 0;
    return h("div", { class: choice.selected ? "icon-tile selected" : "icon-tile", "data-icon": choice.id },
      h("button", { type: "button", class: "icon-choice", title: choiceName(choice, number), "aria-pressed": choice.selected ? "true" : "false",
        onclick: () => send({ action: "select", id: choice.id }) }, iconCanvas(choice, THUMB)),
      choice.removable
        ? h("button", { type: "button", class: "secondary icon-remove", "data-remove": choice.id, onclick: () => send({ action: "remove", id: choice.id }) }, t("icon.remove"))
        : null);
  };
  const picker = h("input", { type: "file", accept: "image/png", id: "icon-file", hidden: true,
    onchange: (ev) => { const file = ev.target.files[0]; ev.target.value = ""; void importFile(file); } });
  root.replaceChildren(
    h("legend", { text: t("icon.panel") }),
    h("div", { class: "icon-row" },
      h("div", {}, h("h4", { text: t("icon.builtin") }), h("div", { class: "icon-tiles", id: "icon-builtins" }, choices.filter((c) => c.kind === "builtin").map(tile))),
      h("div", {}, h("h4", { text: t("icon.custom") }),
        h("div", { class: "icon-tiles", id: "icon-customs" }, choices.filter((c) => c.kind === "custom").map(tile)),
        h("div", { class: "toolbar" }, picker,
          h("button", { type: "button", class: "secondary", id: "icon-import", onclick: () => picker.click() }, t("icon.import")),
          h("span", { class: "muted", text: t("icon.importHint") })))),
    h("div", { class: "icon-preview", id: "icon-preview" },
      h("span", { class: "muted", text: `${t("icon.preview")} — ${selected ? choiceName(selected, 0) : ""}` }),
      selected ? PREVIEW_SIZES.map((size) => iconCanvas(selected, size)) : null));
}

let current = null;
function redraw() {
  if (current && current.isConnected) render(current);
}

// The panel; it fills itself once the shell has answered.
export function appIconPanel() {
  const root = h("fieldset", { id: "app-icon" }, h("legend", { text: t("icon.panel") }));
  current = root;
  if (!files() || typeof files().applicationIcon !== "function") {
    panel.failed = true;
    render(root);
    return h("div", {}, root, surfaceField());
  }
  panel.failed = false;
  if (panel.state) render(root);
  loadCatalog();
  void iconRequest(files(), { action: "status" })
    .then((value) => { panel.state = value; redraw(); })
    .catch((e) => { showError(e, { op: "applicationIcon" }); });
  return h("div", {}, root, surfaceField());
}

// ------------------------------------------------------------ colour fields

// A colour field: the hexadecimal text and a button that opens the
// window's colour picker; `onChange` gets "#rrggbb".
export function colorField({ id, label, value, onChange }) {
  const text = h("input", { type: "text", id, value, maxlength: 7, size: 8, class: "color-text",
    onchange: (ev) => {
      if (HEX_COLOR.test(ev.target.value)) { swatch.style.background = ev.target.value; onChange(ev.target.value.toLowerCase()); }
      else showError(new Error(t("color.invalid")));
    } });
  const swatch = h("span", { class: "color-swatch", style: `background:${value}` });
  const button = h("button", { type: "button", class: "secondary", "data-color-for": id,
    onclick: async () => {
      try {
        const chosen = await pickColor(files(), text.value);
        if (chosen) { text.value = chosen; swatch.style.background = chosen; onChange(chosen); }
      } catch (e) {
        showError(e, { op: "pickColor" });
      }
    } }, swatch, t("color.pick"));
  return h("label", { class: "color-field" }, label, text, button);
}

// The workbench's background: the page's surface and the window's.
export function applySurface(color) {
  document.documentElement.style.setProperty("--bg", color);
  const f = files();
  if (f && typeof f.setSurfaceColor === "function") f.setSurfaceColor(color);
}

export function restoreSurface() {
  const kept = globalThis.localStorage ? localStorage.getItem(SURFACE_KEY) : null;
  if (kept && HEX_COLOR.test(kept)) applySurface(kept);
}

function surfaceField() {
  const value = (globalThis.localStorage && localStorage.getItem(SURFACE_KEY)) || "#f9f9f9";
  return h("fieldset", { id: "appearance" }, h("legend", { text: t("color.surface") }),
    colorField({ id: "surface-color", label: "", value: HEX_COLOR.test(value) ? value : "#f9f9f9",
      onChange: (color) => { if (globalThis.localStorage) localStorage.setItem(SURFACE_KEY, color); applySurface(color); } }));
}

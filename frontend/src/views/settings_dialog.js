// The window's settings dialog, opened by the header's "Settings" button:
// the page zoom (shrink, enlarge, back to 100 %), kept with the page
// settings and applied as the document's zoom style. In the desktop window
// Ctrl+wheel and the engine's zoom keys never scale the view itself: the
// wheel reaches the page already default-prevented (a plot may still use it
// for its own time axis) and Ctrl + / − / 0 step this setting instead.

import { ZOOM_DEFAULT, canZoomIn, canZoomOut, eventScale, nearestStep, zoomKey, zoomPercent, zoomStep, zoomStyle } from "../lib/page_zoom.js";
import { h } from "./dom.js";
import { keepPageSettings } from "./settings.js";
import { $, state, t } from "./state.js";

const DIALOG_ID = "settings-dialog";
let scale = ZOOM_DEFAULT;
let returnFocus = null;

// The desktop window carries Qt's channel transport; a browser does not, and
// there its own zoom stays the user's.
const inDesktopWindow = () => Boolean(window.qt && window.qt.webChannelTransport);

// The factor a real pointer event's coordinates take under the zoom (see
// eventScale): the desktop window's engine measures boxes in the zoomed
// page's pixels but gives events in the window's, so every plot that takes
// `clientX - box.left` would miss by the zoom.
let eventFactor = 1;
const EVENT_COORDINATES = ["clientX", "clientY", "pageX", "pageY", "x", "y", "offsetX", "offsetY"];
let eventsScaled = false;

function scaleEventCoordinates() {
  if (eventsScaled || typeof MouseEvent === "undefined") return;
  eventsScaled = true;
  for (const name of EVENT_COORDINATES) {
    const own = Object.getOwnPropertyDescriptor(MouseEvent.prototype, name);
    if (!own || typeof own.get !== "function" || !own.configurable) continue;
    Object.defineProperty(MouseEvent.prototype, name, {
      configurable: true, enumerable: own.enumerable,
      // Events a script builds carry the coordinates it gave them.
      get() { const raw = own.get.call(this); return eventFactor !== 1 && this.isTrusted ? raw * eventFactor : raw; },
    });
  }
}

function measureEventFactor() {
  if (scale === ZOOM_DEFAULT || !document.body) {
    eventFactor = 1;
    return;
  }
  const probe = h("div", { "aria-hidden": "true", style: "position:absolute;left:0;top:0;width:100px;height:1px;visibility:hidden" });
  document.body.append(probe);
  eventFactor = eventScale(probe.getBoundingClientRect().width, 100, scale);
  probe.remove();
  if (eventFactor !== 1) scaleEventCoordinates();
}

// Shows a scale without keeping it (a kept setting read at start-up).
export function applyPageZoom(value) {
  const before = scale;
  scale = nearestStep(value);
  document.documentElement.style.zoom = zoomStyle(scale);
  measureEventFactor();
  if ($(DIALOG_ID)) renderDialog();
  // Plots that size themselves to the window draw again.
  if (scale !== before) window.dispatchEvent(new Event("resize"));
}

// The user's choice: shown and kept (the desktop's page settings, or the
// signed-in account's APP settings on the server's page).
export function setPageZoom(value) {
  const before = scale;
  applyPageZoom(value);
  if (scale === before) return;
  // The server's page keeps it with the account (set by its account view).
  if (typeof state.keepPageScale === "function") void state.keepPageScale(scale);
  else void keepPageSettings({ pageScale: scale });
}

export function openSettingsDialog() {
  if ($(DIALOG_ID)) return;
  returnFocus = document.activeElement;
  const backdrop = h("div", { class: "modal-backdrop", id: "settings-dialog-backdrop",
    onmousedown: (ev) => { if (ev.target === backdrop) closeSettingsDialog(); } });
  document.body.append(backdrop);
  renderDialog();
  const first = document.querySelector(`#${DIALOG_ID} .zoom-in`);
  if (first) first.focus();
}

export function closeSettingsDialog() {
  const backdrop = $("settings-dialog-backdrop");
  if (!backdrop) return;
  backdrop.remove();
  if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === "function") returnFocus.focus();
  returnFocus = null;
}

// Escape closes; Tab stays among the dialog's controls.
function dialogKey(ev) {
  if (ev.key === "Escape") {
    ev.preventDefault();
    closeSettingsDialog();
    return;
  }
  if (ev.key !== "Tab") return;
  const controls = [...ev.currentTarget.querySelectorAll("button:not([disabled])")];
  if (!controls.length) return;
  const at = controls.indexOf(document.activeElement);
  const next = ev.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at < 0 || at === controls.length - 1 ? 0 : at + 1);
  ev.preventDefault();
  controls[next].focus();
}

function renderDialog() {
  const backdrop = $("settings-dialog-backdrop");
  if (!backdrop) return;
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.control : null;
  const control = (name, attrs, ...children) => h("button", { type: "button", "data-control": name, ...attrs }, ...children);
  const dialog = h("div", { role: "dialog", "aria-modal": "true", "aria-labelledby": "settings-dialog-title", class: "settings-dialog",
    id: DIALOG_ID, onkeydown: dialogKey },
  h("div", { class: "dialog-head" },
    h("h2", { id: "settings-dialog-title", text: t("settingsDialog.title") }),
    control("close", { class: "dialog-close", "aria-label": t("settingsDialog.close"), title: t("settingsDialog.close"),
      onclick: closeSettingsDialog }, "×")),
  h("section", { class: "page-zoom", "aria-labelledby": "page-zoom-title" },
    h("h3", { id: "page-zoom-title", text: t("settingsDialog.zoom") }),
    h("div", { class: "zoom-row" },
      control("out", { class: "zoom-out", "aria-label": t("settingsDialog.zoomOut"), title: t("settingsDialog.zoomOut"),
        disabled: !canZoomOut(scale), onclick: () => setPageZoom(zoomStep(scale, -1)) }, "−"),
      h("output", { class: "zoom-value", "aria-live": "polite", text: zoomPercent(scale) }),
      control("in", { class: "zoom-in", "aria-label": t("settingsDialog.zoomIn"), title: t("settingsDialog.zoomIn"),
        disabled: !canZoomIn(scale), onclick: () => setPageZoom(zoomStep(scale, 1)) }, "+"),
      control("reset", { class: "zoom-reset", disabled: scale === ZOOM_DEFAULT, onclick: () => setPageZoom(ZOOM_DEFAULT) },
        t("settingsDialog.zoomReset"))),
    h("p", { class: "muted", text: t(inDesktopWindow() ? "settingsDialog.zoomHintDesktop" : "settingsDialog.zoomHint") })));
  backdrop.replaceChildren(dialog);
  // The control used keeps the focus while it can; a control that just
  // became disabled hands it to the dialog's close button.
  const again = focused && dialog.querySelector(`[data-control="${focused}"]`);
  if (again && !again.disabled) again.focus();
  else if (focused) dialog.querySelector(".dialog-close").focus();
}

// The header's button; its wording follows the page's language.
export function renderSettingsButton() {
  let button = $("settings-open");
  if (!button) {
    const header = document.querySelector("header.top");
    if (!header) return;
    button = h("button", { type: "button", id: "settings-open", class: "settings-open", "aria-haspopup": "dialog",
      onclick: openSettingsDialog });
    header.append(button);
  }
  button.textContent = t("settingsDialog.open");
  if ($(DIALOG_ID)) renderDialog();
}

// Installed once at start-up, before any other wheel listener of the page's
// window, so that every later listener sees a Ctrl+wheel already prevented.
export function guardViewZoom() {
  window.addEventListener("wheel", (ev) => {
    if (ev.ctrlKey && inDesktopWindow()) ev.preventDefault();
  }, { capture: true, passive: false });
  window.addEventListener("keydown", (ev) => {
    const step = zoomKey(ev);
    if (step === null || !inDesktopWindow()) return;
    ev.preventDefault();
    setPageZoom(step === 0 ? ZOOM_DEFAULT : zoomStep(scale, step));
  }, { capture: true });
}

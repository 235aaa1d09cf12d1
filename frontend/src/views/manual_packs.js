// The settings' "Manual languages" panel: the translated manual packs the
// desktop has installed, the install of a pack from a link, and the import
// of a pack file in 1 MiB chunks with its progress. Through the `files`
// object's manual_packs task operation (list, install, importBegin,
// importChunk, importFinish, importCancel); failures
// come back as "manual.pack.<code>" and are shown in the page's language.

import { bytesToBase64 } from "../lib/phonology.js";
import { h, showError } from "./dom.js";
import { $, state, t } from "./state.js";

const CHUNK = 1048576;
const LOCALES = ["en", "ja"];

// {packs (null until read), busy, progress (0..1 or null), message, form}
const panel = { packs: null, loaded: false, busy: false, progress: null, message: "",
  form: { locale: "en", version: "", sourceDigest: "", url: "", sha256: "" } };

export function manualPacksPanel() {
  const box = h("fieldset", { id: "manual-packs" }, h("legend", { text: t("manualPacks.title") }));
  if (!panel.loaded && state.client) void load();
  fill(box);
  return box;
}

function rerender() {
  const box = $("manual-packs");
  if (box) fill(box);
}

async function load() {
  panel.loaded = true;
  try {
    panel.packs = await state.client.task({ op: "manual_packs", action: "list" });
  } catch (e) {
    panel.packs = [];
    showError(e, { op: "manual_packs" });
  }
  rerender();
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function importFile(file) {
  const { locale, version, sourceDigest } = panel.form;
  if (!formReady(file)) {
    panel.message = t("manualPacks.incomplete");
    rerender();
    return;
  }
  panel.busy = true;
  panel.progress = 0;
  panel.message = "";
  rerender();
  let id = null;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const wanted = { locale, version: version.trim(), sha256: await sha256Hex(bytes), sourceDigest: sourceDigest.trim() };
    ({ id } = await state.client.task({ op: "manual_packs", action: "importBegin", spec: wanted, bytes: bytes.length }));
    for (let offset = 0; offset < bytes.length; offset += CHUNK) {
      const piece = bytes.subarray(offset, offset + CHUNK);
      const { written } = await state.client.task({ op: "manual_packs", action: "importChunk", id, offset,
        base64: bytesToBase64(piece) });
      panel.progress = written / bytes.length;
      rerender();
    }
    const done = await state.client.task({ op: "manual_packs", action: "importFinish", id });
    id = null;
    panel.message = t("manualPacks.done", { locale: done.locale, version: done.version });
    panel.packs = await state.client.task({ op: "manual_packs", action: "list" });
  } catch (e) {
    showError(e, { op: "manual_packs" });
    if (id) {
      try {
        await state.client.task({ op: "manual_packs", action: "importCancel", id });
      } catch {
        // The import is gone already.
      }
    }
  } finally {
    panel.busy = false;
    panel.progress = null;
  }
  rerender();
}

function formReady(extra) {
  const { version, sourceDigest } = panel.form;
  return extra && version.trim() && /^[0-9a-f]{64}$/.test(sourceDigest.trim());
}

async function installLink() {
  const { locale, version, sourceDigest, url, sha256 } = panel.form;
  if (!formReady(url.trim() && /^[0-9a-f]{64}$/.test(sha256.trim()))) {
    panel.message = t("manualPacks.incompleteLink");
    rerender();
    return;
  }
  panel.busy = true;
  panel.message = t("manualPacks.downloading");
  rerender();
  try {
    const done = await state.client.task({ op: "manual_packs", action: "install", locale, version: version.trim(),
      sha256: sha256.trim(), sourceDigest: sourceDigest.trim(), url: url.trim() });
    panel.message = t("manualPacks.done", { locale: done.locale, version: done.version });
    panel.packs = await state.client.task({ op: "manual_packs", action: "list" });
  } catch (e) {
    panel.message = "";
    showError(e, { op: "manual_packs" });
  } finally {
    panel.busy = false;
  }
  rerender();
}

function packRow(pack) {
  return h("li", { class: "manual-pack", "data-locale": pack.locale },
    t("manualPacks.installed", { locale: pack.locale, version: pack.version, date: String(pack.installedAt || "").slice(0, 10) }));
}

function fill(box) {
  const legend = box.querySelector("legend");
  if (!state.client) {
    box.replaceChildren(legend, h("p", { class: "muted", text: t("manualPacks.unavailable") }));
    return;
  }
  if (panel.packs === null) {
    box.replaceChildren(legend, h("p", { class: "muted", text: t("manualPacks.loading") }));
    return;
  }
  const installed = panel.packs.length
    ? h("ul", { id: "manual-packs-list" }, panel.packs.map(packRow))
    : h("p", { class: "muted", id: "manual-packs-list", text: t("manualPacks.none") });
  const field = (name, input) => h("label", {}, h("span", { class: "muted", text: `${t(`manualPacks.${name}`)} ` }), input);
  const locale = h("select", { id: "manual-packs-locale", disabled: panel.busy,
    onchange: (ev) => { panel.form.locale = ev.target.value; } },
  ...LOCALES.map((code) => h("option", { value: code, text: code, selected: code === panel.form.locale })));
  const version = h("input", { type: "text", id: "manual-packs-version", value: panel.form.version, disabled: panel.busy,
    oninput: (ev) => { panel.form.version = ev.target.value; } });
  const digest = h("input", { type: "text", id: "manual-packs-digest", size: 66, value: panel.form.sourceDigest,
    disabled: panel.busy, oninput: (ev) => { panel.form.sourceDigest = ev.target.value; } });
  const file = h("input", { type: "file", id: "manual-packs-file", accept: ".zip", disabled: panel.busy,
    onchange: (ev) => { void importFile(ev.target.files && ev.target.files[0]); } });
  const url = h("input", { type: "url", id: "manual-packs-url", size: 66, value: panel.form.url, disabled: panel.busy,
    oninput: (ev) => { panel.form.url = ev.target.value; } });
  const sha = h("input", { type: "text", id: "manual-packs-sha256", size: 66, value: panel.form.sha256, disabled: panel.busy,
    oninput: (ev) => { panel.form.sha256 = ev.target.value; } });
  const install = h("button", { class: "secondary", type: "button", id: "manual-packs-install", disabled: panel.busy,
    onclick: () => { void installLink(); } }, t("manualPacks.install"));
  const status = panel.progress !== null
    ? t("manualPacks.importing", { percent: Math.floor(panel.progress * 100) })
    : panel.message;
  box.replaceChildren(legend, installed,
    h("h4", { text: t("manualPacks.import") }),
    h("div", { class: "toolbar" }, field("locale", locale), field("version", version)),
    h("div", { class: "toolbar" }, field("sourceDigest", digest)),
    h("div", { class: "toolbar" }, field("file", file)),
    h("h4", { text: t("manualPacks.fromLink") }),
    h("div", { class: "toolbar" }, field("url", url)),
    h("div", { class: "toolbar" }, field("sha256", sha), install),
    h("p", { class: "muted", id: "manual-packs-message", text: status }));
}

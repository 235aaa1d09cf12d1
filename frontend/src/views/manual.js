// The in-app manual: one chapter per module, opened from the module's help
// entry and read in the main area with a way back to the module. The
// Chinese manual ships with the page (manual/project.json and its chapters,
// built into manual-data.js); in another interface language an installed
// manual language pack of that language stands in for it, read through the
// desktop's manual_packs task operation (every read verified there), and
// the Chinese manual is used when no pack is installed or it cannot be read.
//
// A chapter is a JSON document whose `body` is a tree of nodes: `type`,
// `attrs` (a heading's `level`, an image's `src` and `alt`, a link's `href`)
// and `content` (child nodes), text nodes with `text` and optional `marks`.

import { CHAPTER_PATH } from "../lib/manual.js";
import { h } from "./dom.js";
import { $, state, t } from "./state.js";

const BASE_LOCALE = "zh-CN";

// What the reader shows: {chapterId, from: {module, view}, document,
// source: {locale, version} | null, error}
export const reader = { chapter: null, chapterId: null, locale: null, from: null, document: null, source: null, error: "", loading: false };

let baseManual = null;
const packCache = new Map(); // locale -> Promise<{project, metadata} | null>

// The shipped manual: {project, chapters: {path: document}}.
export async function loadBaseManual() {
  if (!baseManual) baseManual = import("../manual-data.js").then((m) => m.MANUAL);
  return baseManual;
}

// ---------------------------------------------------------------- packs

async function packTask(action, body) {
  return state.client.task({ op: "manual_packs", action, ...body });
}

function installedPack(locale) {
  if (locale === BASE_LOCALE || !state.client || state.client.web || typeof state.client.task !== "function") {
    return Promise.resolve(null);
  }
  if (!packCache.has(locale)) {
    packCache.set(locale, (async () => {
      try {
        const packs = await packTask("list", {});
        const metadata = (Array.isArray(packs) ? packs : []).find((p) => p && p.locale === locale);
        if (!metadata) return null;
        const project = await packTask("readJson", { locale, path: "project.json" });
        return project && Array.isArray(project.chapters) ? { project, metadata } : null;
      } catch {
        return null;
      }
    })());
  }
  return packCache.get(locale);
}

// A pack installed or replaced later is read on the next opening.
export function forgetPacks() {
  packCache.clear();
}

// The document to show for a chapter of the shipped manual: the installed
// pack's chapter of the same id (or, failing that, of the same module) in
// the interface language, else the shipped one.
export async function chapterDocument(chapter, locale) {
  const pack = await installedPack(locale);
  if (pack) {
    const own = pack.project.chapters.find((c) => c.id === chapter.id) ??
      pack.project.chapters.find((c) => chapter.moduleId && c.moduleId === chapter.moduleId);
    if (own && typeof own.path === "string" && CHAPTER_PATH.test(own.path)) {
      try {
        const document = await packTask("readJson", { locale, path: own.path });
        if (document && typeof document === "object") {
          return { document, source: { locale, version: pack.metadata.version, pack: true } };
        }
      } catch {
        // The pack's chapter cannot be read: the shipped one is shown.
      }
    }
  }
  const manual = await loadBaseManual();
  const document = manual.chapters[chapter.path];
  if (!document) throw new Error(`${chapter.path} is not in the manual`);
  return { document, source: null };
}

async function assetUrl(src, source) {
  if (source && source.pack) {
    const asset = await packTask("readAsset", { locale: source.locale, path: src });
    return `data:${asset.mime};base64,${asset.base64}`;
  }
  return `manual/${src}`;
}

// ---------------------------------------------------------------- rendering

function inline(node) {
  if (node.type === "text") {
    let el = document.createTextNode(String(node.text ?? ""));
    for (const mark of node.marks ?? []) {
      const tag = { bold: "strong", strong: "strong", italic: "em", em: "em", code: "code" }[mark.type];
      if (tag) el = h(tag, {}, el);
      else if (mark.type === "link" && mark.attrs && /^https?:\/\//.test(mark.attrs.href ?? "")) {
        el = h("a", { href: mark.attrs.href, target: "_blank", rel: "noopener" }, el);
      }
    }
    return el;
  }
  if (node.type === "hardBreak") return h("br");
  return renderNode(node);
}

function children(node) {
  return (Array.isArray(node.content) ? node.content : []).map(inline);
}

function image(node, source) {
  const attrs = node.attrs ?? {};
  const figure = h("figure", { class: "manual-media" });
  const img = h("img", { class: "manual-media-image", alt: attrs.alt ?? "" });
  const missing = () => {
    img.remove();
    figure.prepend(h("p", { class: "manual-media-error", text: t("manual.mediaMissing") }));
  };
  img.addEventListener("error", missing);
  figure.append(img);
  if (attrs.title) figure.append(h("figcaption", { text: attrs.title }));
  const src = String(attrs.src ?? "");
  if (!/^assets\/[A-Za-z0-9._\/-]+\.(png|jpe?g|webp|svg)$/.test(src)) missing();
  else assetUrl(src, source).then((url) => { img.src = url; }, missing);
  return figure;
}

let renderSource = null;

export function renderNode(node) {
  switch (node.type) {
    case "doc": return h("div", { class: "manual-body" }, children(node));
    case "heading": {
      const level = Math.min(6, Math.max(1, Number(node.attrs?.level) || 2));
      return h(`h${level}`, {}, children(node));
    }
    case "paragraph": return h("p", {}, children(node));
    case "bulletList": return h("ul", {}, children(node));
    case "orderedList": return h("ol", {}, children(node));
    case "listItem": return h("li", {}, children(node));
    case "blockquote": return h("blockquote", {}, children(node));
    case "codeBlock": return h("pre", {}, h("code", {}, children(node)));
    case "table": return h("table", { class: "manual-table" }, h("tbody", {}, children(node)));
    case "tableRow": return h("tr", {}, children(node));
    case "tableHeader": return h("th", {}, children(node));
    case "tableCell": return h("td", {}, children(node));
    case "horizontalRule": return h("hr");
    case "image": return image(node, renderSource);
    default: return h("div", {}, children(node));
  }
}

export function renderDocument(chapterId, documentValue, source) {
  renderSource = source;
  try {
    return h("article", { class: "manual-document", "data-manual-chapter": chapterId },
      renderNode(documentValue.body ?? { type: "doc", content: [] }));
  } finally {
    renderSource = null;
  }
}

// ---------------------------------------------------------------- reader

// Opens a chapter; `from` is where the return button leads.
export async function openChapter(chapter, from, show) {
  reader.chapter = chapter;
  reader.locale = state.locale;
  reader.chapterId = chapter.id;
  reader.title = chapter.title;
  reader.from = from;
  reader.document = null;
  reader.error = "";
  reader.loading = true;
  show();
  const wanted = chapter.id;
  try {
    const { document: value, source } = await chapterDocument(chapter, state.locale);
    if (reader.chapterId !== wanted) return;
    reader.document = value;
    reader.source = source;
  } catch (e) {
    if (reader.chapterId !== wanted) return;
    reader.error = e && e.message ? e.message : String(e);
  }
  reader.loading = false;
  show();
}

// The reader in its section: toolbar with the way back, the chapters, the
// reading area.
export function renderManualReader({ backTitle, onBack, onChapter }) {
  const box = $("manual-reader");
  if (!box) return;
  // The interface language changed while reading: the chapter in the new one.
  if (reader.chapter && reader.locale !== state.locale && !reader.loading) {
    onChapter(reader.chapter);
    return;
  }
  const back = h("button", { type: "button", class: "manual-back", onclick: onBack }, t("manual.back", { title: backTitle }));
  const sourceNote = h("span", { class: "manual-source muted",
    text: reader.source ? t("manual.packSource", { locale: reader.source.locale, version: reader.source.version }) : "" });
  const toolbar = h("div", { class: "manual-reading-toolbar" }, back, sourceNote);
  // The shipped Chinese chapter shown in another interface language says so.
  const chinese = reader.document && !reader.source && reader.locale && reader.locale !== BASE_LOCALE;
  const contents = h("ol", { class: "manual-contents", "aria-label": t("manual.contents") });
  const scroll = h("div", { class: "manual-reading-scroll" });
  if (reader.error) scroll.append(h("p", { class: "manual-load-error", role: "alert", text: t("manual.loadError", { message: reader.error }) }));
  else if (!reader.document) scroll.append(h("p", { class: "muted", text: t("manual.loading") }));
  else {
    if (chinese) scroll.append(h("p", { class: "manual-base-note", role: "note", text: t("manual.chineseOnly") }));
    scroll.append(renderDocument(reader.chapterId, reader.document, reader.source));
  }
  box.replaceChildren(toolbar, h("div", { class: "manual-reading-layout" }, h("nav", { class: "manual-contents-nav" }, contents), scroll));
  void loadBaseManual().then((manual) => {
    contents.replaceChildren(...manual.project.chapters.map((c) => h("li", {},
      h("button", { type: "button", class: "manual-chapter-link", "aria-current": c.id === reader.chapterId ? "page" : false,
        onclick: () => onChapter(c) }, c.title))));
  });
}

// The paper library (M18): the lab's catalogue with "Receive new papers",
// downloads and dismissals, recommendation folders; "My library" over a
// folder of the user's own PDFs; and the reader (rendered pages with a
// selectable text layer, highlights in colour, notes, the annotated export).
// Through state.papers: the shell's `papers` object (lib/papers.js).

import { byteText } from "../lib/research.js";
import { annotationId, libraryTree, paperErrorText, paperLanguages, paperText, pdfChoice, selectionRects } from "../lib/papers.js";
import { ANNOTATION_STALE_TEXT } from "../lib/papers_messages.js";
import { h } from "./dom.js";
import { $, catalogue, state, t } from "./state.js";
import { openModuleManual } from "./shell.js";

const RENDER_WIDTH = 1000;
const COLORS = ["yellow", "green", "pink"];

const view = {
  loaded: false,
  status: null,
  library: null,
  trash: null,
  busy: "",
  progress: null,
  message: "",
  error: "",
  folderTarget: "",
  reader: null, // {id, language, title, page, result, annotations, conflict, error, color, note}
};

export function papersAvailable() {
  return Boolean(state.papers);
}

export function renderPapers() {
  const root = $("view-papers");
  if (!root) return;
  if (!state.papers) {
    root.replaceChildren(h("p", { class: "muted", text: t("papers.unavailable") }));
    return;
  }
  if (!view.loaded) {
    view.loaded = true;
    state.papers.onStatus = (status) => {
      view.status = status;
      if (status && status.warning) view.error = t("papers.checkWarning", { message: paperText(status.warning, state.locale) });
      renderPapers();
    };
    void load();
  }
  root.replaceChildren(
    h("div", { class: "papers-layout" },
      h("div", { class: "papers-side" },
        // The library's way into its chapter of the manual.
        h("button", { type: "button", class: "secondary papers-manual", title: t("manual.usage"), onclick: () => openModuleManual("M18") },
          t("manual.usage")),
        cataloguePanel(), libraryPanel()),
      readerPanel()));
}

function failureText(e) {
  return paperErrorText(e, catalogue, state.locale);
}

async function call(operation, args = {}, onProgress = null) {
  return state.papers.request(operation, args, onProgress);
}

async function load() {
  try {
    const [status, library] = await Promise.all([call("status"), call("library")]);
    view.status = status;
    view.library = library;
    if (state.papers.web) view.trash = await call("trash");
  } catch (e) {
    view.error = failureText(e);
  }
  renderPapers();
}

// Runs one operation with the view marked busy; `apply` takes its value.
async function run(operation, args, apply, onProgress = null) {
  view.busy = operation;
  view.error = "";
  view.message = "";
  renderPapers();
  try {
    const value = await call(operation, args, onProgress);
    if (value && value.cancelled === true) return;
    apply(value);
  } catch (e) {
    view.error = failureText(e);
  } finally {
    view.busy = "";
    view.progress = null;
    renderPapers();
  }
}

// On the web: uploads the PDFs of a file choice into the project, then runs
// `operation` with the staged items that `args(choice)` takes.
async function uploadThen(files, operation, args, apply) {
  const choice = pdfChoice(files);
  if (!choice.items.length) {
    view.error = t("papers.noPdfChosen");
    renderPapers();
    return;
  }
  view.busy = "upload";
  view.error = "";
  view.message = t("papers.uploading", { done: 0, count: choice.items.length });
  renderPapers();
  try {
    await state.papers.stage(choice.items, (done, count) => {
      view.message = t("papers.uploading", { done, count });
      renderPapers();
    });
  } catch (e) {
    view.busy = "";
    view.message = "";
    view.error = failureText(e);
    renderPapers();
    return;
  }
  await run(operation, args(choice), apply);
}

const setStatus = (value) => { view.status = value; };
const setLibrary = (value) => { view.library = value; };

async function receive() {
  view.busy = "receive";
  view.error = "";
  view.message = "";
  renderPapers();
  try {
    view.status = await call("refresh");
    renderPapers();
    const request = call("download", { since: view.status.firstLaunch }, (p) => { view.progress = p; renderPapers(); });
    view.progress = { received: 0, total: 0, id: request.id };
    view.status = await request;
  } catch (e) {
    view.error = failureText(e);
  } finally {
    view.busy = "";
    view.progress = null;
    renderPapers();
  }
}

// ---------------------------------------------------------------- catalogue

function cataloguePanel() {
  const s = view.status;
  const box = h("fieldset", { id: "papers-catalogue" }, h("legend", { text: t("papers.catalogue") }));
  if (!s) {
    box.append(h("p", { class: view.error ? "caches-reason" : "muted", text: view.error || t("papers.loading") }));
    return box;
  }
  const busy = Boolean(view.busy);
  box.append(h("div", { class: "toolbar" },
    h("button", { id: "papers-receive", type: "button", disabled: busy, onclick: receive }, t("papers.receive")),
    h("label", {}, h("input", { id: "papers-auto", type: "checkbox", checked: s.autoReceive,
      onchange: (ev) => run("autoReceive", { enabled: ev.target.checked }, setStatus) }), ` ${t("papers.autoReceive")}`),
    h("label", {}, `${t("papers.interval")} `, h("input", { id: "papers-interval", type: "number", min: "0.25", max: "720", step: "0.25",
      value: s.checkIntervalHours, style: "width:6em",
      onchange: (ev) => run("interval", { hours: Number(ev.target.value) }, setStatus) })),
    h("span", { class: "muted", text: t("papers.firstLaunch", { date: s.firstLaunch }) })));
  if (view.busy === "receive" || view.progress) {
    const p = view.progress || { received: 0, total: 0 };
    box.append(h("div", { class: "toolbar", id: "papers-progress" },
      h("progress", { max: p.total || 1, value: p.received }),
      h("span", { class: "muted", text: p.total ? t("papers.progress", { received: byteText(p.received), total: byteText(p.total) }) : t("papers.receiving") }),
      p.id ? h("button", { class: "secondary", type: "button", onclick: () => state.papers.cancel(p.id) }, t("papers.cancel")) : ""));
  }
  if (view.message) box.append(h("p", { id: "papers-message", class: "muted", text: view.message }));
  if (view.error) box.append(h("p", { id: "papers-error", class: "caches-reason", text: view.error }));
  box.append(foldersBlock(s));
  const records = (s.notice ? [s.notice] : []).concat(Array.isArray(s.papers) ? s.papers : []);
  if (!records.length) {
    box.append(h("p", { class: "muted", text: t("papers.empty") }));
    return box;
  }
  box.append(h("ul", { class: "papers-list", id: "papers-list" }, ...records.map((r) => paperRow(r, s))));
  return box;
}

function paperRow(record, s) {
  const busy = Boolean(view.busy);
  const flag = record.dismissed ? "dismissed" : record.downloaded ? "downloaded" : "notDownloaded";
  const license = record.license && record.license.id ? record.license : null;
  const folders = Array.isArray(s.folders) ? s.folders : [];
  const assigned = (s.collections && s.collections[record.id]) || "";
  const actions = [];
  if (record.downloaded) {
    for (const language of paperLanguages(record)) {
      actions.push(h("button", { type: "button", class: "secondary", "data-read": `${record.id}:${language}`, disabled: busy,
        onclick: () => openReader(record.id, language, record.titleZh || record.title) }, `${t("papers.read")}·${t(`papers.language.${language}`)}`));
    }
    actions.push(h("button", { type: "button", class: "secondary", "data-dismiss": record.id, disabled: busy,
      onclick: () => run("removeDownload", { id: record.id }, setStatus) }, t("papers.dismiss")));
  } else {
    actions.push(h("button", { type: "button", "data-download": record.id, disabled: busy,
      onclick: () => run("downloadSelected", { ids: [record.id] }, setStatus, (p) => { view.progress = p; renderPapers(); }) }, t("papers.download")));
  }
  if (folders.length && !record.notice) {
    actions.push(h("label", {}, `${t("papers.collect")} `,
      h("select", { "data-collect": record.id, disabled: busy, onchange: (ev) => run("collectRecommendation", { id: record.id, folder: ev.target.value }, setStatus) },
        h("option", { value: "", text: t("papers.noFolder"), selected: assigned === "" }),
        ...folders.map((f) => h("option", { value: f, text: f, selected: assigned === f })))));
  }
  return h("li", { class: "papers-item", "data-paper": record.id, "data-state": flag },
    h("div", { class: "papers-title" },
      record.notice ? h("span", { class: "papers-badge", text: t("papers.notice") }) : "",
      h("strong", { text: record.titleZh || record.title }),
      record.titleZh && record.title && record.titleZh !== record.title ? h("span", { class: "muted", text: ` ${record.title}` }) : ""),
    h("div", { class: "muted papers-meta" },
      record.authors ? h("span", { text: t("papers.authors", { authors: record.authors }) }) : "",
      record.publishedAt ? h("span", { text: t("papers.published", { date: record.publishedAt }) }) : "",
      license ? h("a", { href: license.url, target: "_blank", rel: "noopener", text: t("papers.license", { license: license.id }) }) : "",
      h("span", { class: `papers-flag papers-${flag}`, text: t(`papers.${flag}`) })),
    h("div", { class: "toolbar" }, ...actions));
}

function foldersBlock(s) {
  const folders = Array.isArray(s.folders) ? s.folders : [];
  const input = h("input", { id: "papers-folder-name", type: "text", maxlength: "80", placeholder: t("papers.folderName") });
  return h("div", { id: "papers-folders" },
    h("h4", { text: t("papers.folders") }),
    h("div", { class: "toolbar" }, input,
      h("button", { type: "button", class: "secondary", id: "papers-folder-create", disabled: Boolean(view.busy),
        onclick: () => run("createRecommendationFolder", { name: input.value }, setStatus) }, t("papers.newFolder"))),
    folders.length ? h("ul", { class: "papers-folder-list" }, ...folders.map((f) => h("li", { "data-folder": f },
      h("span", { text: f }), " ",
      h("button", { type: "button", class: "secondary", disabled: Boolean(view.busy),
        onclick: () => run("deleteRecommendationFolder", { folder: f }, setStatus) }, t("papers.deleteFolder"))))) : "");
}

// ---------------------------------------------------------------- my library

function libraryPanel() {
  const box = h("fieldset", { id: "papers-library" }, h("legend", { text: t("papers.myLibrary") }));
  const lib = view.library;
  const busy = Boolean(view.busy);
  const web = Boolean(state.papers.web);
  // The web page uploads what the user picks: a folder of PDFs for the
  // library, single PDFs for an import.
  const folderPicker = web ? h("input", { id: "papers-library-picker", type: "file", webkitdirectory: true, multiple: true, hidden: true,
    onchange: (ev) => {
      const files = [...ev.target.files];
      ev.target.value = "";
      void uploadThen(files, "chooseLibrary", (choice) => state.papers.chooseArgs(choice.library || undefined), setLibrary);
    } }) : "";
  const filePicker = web ? h("input", { id: "papers-import-picker", type: "file", accept: ".pdf,application/pdf", multiple: true, hidden: true,
    onchange: (ev) => {
      const files = [...ev.target.files];
      ev.target.value = "";
      void uploadThen(files, "importLocal", () => state.papers.importArgs(view.folderTarget), imported);
    } }) : "";
  box.append(h("div", { class: "toolbar" }, folderPicker, filePicker,
    h("button", { id: "papers-choose-library", type: "button", disabled: busy,
      onclick: () => (web ? folderPicker.click() : run("chooseLibrary", {}, setLibrary)) }, t("papers.chooseLibrary")),
    lib && lib.root ? h("span", { id: "papers-root", class: "muted", text: t("papers.root", { root: lib.root }) }) : ""));
  if (!lib || !lib.root) {
    box.append(h("p", { class: "muted", text: t("papers.noLibrary") }));
    return box;
  }
  const tree = libraryTree(lib);
  const nameInput = h("input", { id: "papers-library-folder-name", type: "text", maxlength: "80", placeholder: t("papers.folderName") });
  const target = h("select", { id: "papers-import-target", onchange: (ev) => { view.folderTarget = ev.target.value; } },
    ...tree.map((n) => h("option", { value: n.folder, text: n.folder || t("papers.rootFolder"), selected: n.folder === view.folderTarget })));
  box.append(h("div", { class: "toolbar" }, target,
    h("button", { id: "papers-import", type: "button", disabled: busy,
      onclick: () => (web ? filePicker.click() : run("importLocal", { folder: view.folderTarget }, imported)) }, t("papers.import"))),
  h("div", { class: "toolbar" }, nameInput,
    h("button", { id: "papers-library-folder-create", type: "button", class: "secondary", disabled: busy,
      onclick: () => run("createFolder", { name: nameInput.value }, setLibrary) }, t("papers.newLibraryFolder"))),
  h("p", { class: "muted", text: t("papers.moveHint") }));
  const list = h("ul", { class: "papers-tree", id: "papers-tree" });
  for (const node of tree) {
    const folderRow = h("li", { class: "papers-tree-folder", "data-tree-folder": node.folder, style: `padding-left:${node.depth * 1.2}em`,
      ondragover: (ev) => ev.preventDefault(),
      ondrop: (ev) => {
        ev.preventDefault();
        const id = ev.dataTransfer.getData("text/x-paper-id");
        if (id) void run("moveLocal", { id, folder: node.folder }, setLibrary);
      } },
    h("span", { class: "papers-folder-name", text: node.folder ? `${node.name}/` : t("papers.rootFolder") }),
    node.folder ? h("button", { type: "button", class: "secondary", "data-dissolve": node.folder, disabled: busy,
      onclick: () => run("deleteFolder", { folder: node.folder }, setLibrary) }, t("papers.dissolve")) : "");
    list.append(folderRow);
    for (const doc of node.documents) {
      list.append(h("li", { class: "papers-tree-doc", draggable: "true", "data-doc": doc.id, style: `padding-left:${(node.depth + 1) * 1.2}em`,
        ondragstart: (ev) => ev.dataTransfer.setData("text/x-paper-id", doc.id) },
      h("span", { class: "papers-doc-title", text: doc.title }), " ",
      h("span", { class: "muted", text: byteText(doc.size) }), " ",
      h("button", { type: "button", class: "secondary", "data-read-local": doc.id, disabled: busy,
        onclick: () => openReader(doc.id, "original", doc.title) }, t("papers.read")),
      h("select", { "data-move": doc.id, disabled: busy, onchange: (ev) => { if (ev.target.value !== doc.folder) void run("moveLocal", { id: doc.id, folder: ev.target.value }, setLibrary); } },
        ...tree.map((n) => h("option", { value: n.folder, text: `${t("papers.move")} ${n.folder || t("papers.rootFolder")}`, selected: n.folder === doc.folder }))),
      h("button", { type: "button", class: "secondary", "data-trash": doc.id, disabled: busy,
        onclick: () => run("removeLocal", { id: doc.id }, (value) => { setLibrary(value); if (web) void refreshTrash(); }) }, t("papers.trash"))));
    }
  }
  box.append(list);
  if (web && Array.isArray(view.trash) && view.trash.length) {
    box.append(h("h4", { text: t("papers.trashList") }),
      h("ul", { id: "papers-trash" }, ...view.trash.map((item) => h("li", {},
        h("span", { text: item.title }), " ",
        h("button", { type: "button", class: "secondary", "data-restore": item.id, disabled: busy,
          onclick: () => run("restoreLocal", { id: item.id }, (value) => { setLibrary(value); void refreshTrash(); }) }, t("papers.restore"))))));
  }
  return box;
}

function imported(value) {
  view.library = value;
  if (Array.isArray(value.imported)) view.message = t("papers.imported", { count: value.imported.length });
  if (Array.isArray(value.failures) && value.failures.length) view.error = t("papers.importFailures", { names: value.failures.map((f) => paperText(f, state.locale)).join("；") });
}

async function refreshTrash() {
  try {
    view.trash = await call("trash");
  } catch (e) {
    view.error = failureText(e);
  }
  renderPapers();
}

// ---------------------------------------------------------------- reader

async function openReader(id, language, title) {
  view.reader = { id, language, title, page: 1, result: null, annotations: null, conflict: false, error: "", color: "yellow", note: "" };
  renderPapers();
  await Promise.all([renderPage(1), loadAnnotations()]);
}

async function renderPage(page) {
  const r = view.reader;
  if (!r) return;
  try {
    const result = await call("render", { id: r.id, page, width: RENDER_WIDTH, language: r.language });
    if (view.reader !== r) return;
    r.result = result;
    r.page = result.page;
    r.error = "";
  } catch (e) {
    r.error = failureText(e);
  }
  renderPapers();
}

async function loadAnnotations() {
  const r = view.reader;
  if (!r) return;
  try {
    r.annotations = await call("annotations", { id: r.id, language: r.language });
    r.conflict = false;
  } catch (e) {
    r.error = failureText(e);
  }
  renderPapers();
}

async function saveItem(item, remove) {
  const r = view.reader;
  if (!r || !r.annotations) return;
  try {
    r.annotations = await call("saveAnnotation", { id: r.id, item, remove, language: r.language, revision: r.annotations.revision });
    r.conflict = false;
    r.error = "";
    if (!remove && item.kind === "note") r.note = "";
  } catch (e) {
    if (e && e.reply && e.reply.error === ANNOTATION_STALE_TEXT) r.conflict = true;
    else r.error = failureText(e);
  }
  renderPapers();
}

// The selection over the text layer as line ranges.
function selectedLines() {
  const selection = window.getSelection();
  const layer = $("papers-text-layer");
  if (!selection || selection.isCollapsed || !layer) return { ranges: [], quote: "" };
  const out = [];
  const spans = [...layer.querySelectorAll("span[data-line]")];
  for (let i = 0; i < selection.rangeCount; ++i) {
    const range = selection.getRangeAt(i);
    for (const span of spans) {
      if (!range.intersectsNode(span)) continue;
      const text = span.textContent;
      let start = 0;
      let end = text.length;
      if (span.contains(range.startContainer)) start = range.startOffset;
      if (span.contains(range.endContainer)) end = range.endOffset;
      if (end > start) out.push({ index: Number(span.dataset.line), start, end });
    }
  }
  return { ranges: out, quote: selection.toString().slice(0, 5000) };
}

function highlight(kind) {
  const r = view.reader;
  const { ranges, quote } = selectedLines();
  let rects = selectionRects(r.result ? r.result.lines : [], ranges);
  if (kind === "highlight" && !rects.length) {
    r.error = t("papers.selectFirst");
    renderPapers();
    return;
  }
  // A note without a selection sits at the page's top-left corner.
  if (!rects.length) rects = [[0.02, 0.02, 0.04, 0.03]];
  void saveItem({ id: annotationId(), kind, page: r.page, text: kind === "note" ? r.note.slice(0, 5000) : "", color: r.color, quote, rects }, false);
}

async function exportAnnotated() {
  const r = view.reader;
  await run("export", { id: r.id, language: r.language, annotated: true }, (value) => {
    if (value && value.name) view.message = t("papers.exported", { name: value.name });
    else if (value && value.path) view.message = t("papers.exported", { name: value.path });
    if (value && value.asset_id && state.papers.downloadAsset) state.papers.downloadAsset(value);
  });
}

function readerPanel() {
  const r = view.reader;
  const box = h("fieldset", { id: "papers-reader", class: "papers-reader" }, h("legend", { text: t("papers.reader") }));
  if (!r) return box;
  const result = r.result;
  const pages = result ? result.pages : 0;
  box.append(h("div", { class: "toolbar" },
    h("strong", { text: `${r.title} · ${t(`papers.language.${r.language}`)}` }),
    h("button", { type: "button", class: "secondary", id: "papers-previous", disabled: !result || r.page <= 1, onclick: () => renderPage(r.page - 1) }, t("papers.previous")),
    h("span", { id: "papers-page", text: result ? t("papers.page", { page: r.page, pages }) : t("papers.loading") }),
    h("button", { type: "button", class: "secondary", id: "papers-next", disabled: !result || r.page >= pages, onclick: () => renderPage(r.page + 1) }, t("papers.next")),
    h("button", { type: "button", id: "papers-export", disabled: Boolean(view.busy), onclick: exportAnnotated }, t("papers.export")),
    h("button", { type: "button", class: "secondary", onclick: () => { view.reader = null; renderPapers(); } }, t("papers.close"))));
  box.append(h("div", { class: "toolbar" },
    h("label", {}, `${t("papers.color")} `, h("select", { id: "papers-color", onchange: (ev) => { r.color = ev.target.value; } },
      ...COLORS.map((c) => h("option", { value: c, text: t(`papers.color.${c}`), selected: c === r.color })))),
    h("button", { type: "button", id: "papers-highlight", disabled: !r.annotations, onmousedown: (ev) => ev.preventDefault(), onclick: () => highlight("highlight") }, t("papers.highlight")),
    h("input", { type: "text", id: "papers-note", maxlength: "5000", placeholder: t("papers.note"), value: r.note, oninput: (ev) => { r.note = ev.target.value; } }),
    h("button", { type: "button", id: "papers-add-note", class: "secondary", disabled: !r.annotations, onmousedown: (ev) => ev.preventDefault(), onclick: () => highlight("note") }, t("papers.addNote"))));
  if (r.conflict) {
    box.append(h("div", { id: "papers-conflict", class: "banner-inline" },
      h("span", { text: t("papers.conflict") }), " ",
      h("button", { type: "button", class: "secondary", onclick: loadAnnotations }, t("papers.reload"))));
  }
  if (r.error) box.append(h("p", { id: "papers-reader-error", class: "caches-reason", text: r.error }));
  if (result) {
    const items = r.annotations && Array.isArray(r.annotations.items) ? r.annotations.items.filter((i) => i.page === r.page) : [];
    const marks = items.flatMap((item) => item.rects.map(([x, y, w, hh]) => h("div", {
      class: `papers-mark papers-mark-${item.color} papers-mark-${item.kind}`, "data-annotation": item.id,
      style: `left:${x * 100}%;top:${y * 100}%;width:${w * 100}%;height:${hh * 100}%` })));
    const lines = (result.lines || []).map((line, index) => h("span", { "data-line": index,
      style: `left:${line.x * 100}%;top:${line.y * 100}%;width:${line.w * 100}%;height:${line.h * 100}%;font-size:${Math.max(4, line.h * result.imageHeight * 0.9)}px` }, line.text));
    box.append(h("div", { class: "papers-page", id: "papers-page-view", style: `aspect-ratio:${result.imageWidth} / ${result.imageHeight}` },
      h("img", { src: result.image, alt: "", draggable: "false" }),
      h("div", { class: "papers-marks" }, ...marks),
      h("div", { class: "papers-text-layer", id: "papers-text-layer" }, ...lines)));
  }
  if (r.annotations) {
    const items = r.annotations.items || [];
    box.append(h("h4", { id: "papers-revision", "data-revision": r.annotations.revision, text: t("papers.annotations", { revision: r.annotations.revision }) }),
      items.length ? h("ul", { id: "papers-annotations" }, ...items.map((item) => h("li", { "data-annotation-item": item.id },
        h("span", { class: `papers-swatch papers-mark-${item.color}` }), " ",
        h("span", { text: `p.${item.page} ${item.kind === "note" ? item.text : item.quote}` }), " ",
        h("button", { type: "button", class: "secondary", onclick: () => saveItem(item, true) }, t("papers.remove")))))
        : h("p", { class: "muted", text: t("papers.noAnnotations") }));
  }
  return box;
}

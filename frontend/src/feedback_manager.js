// The feedback manager's page (feedback-manager.html): connect with the
// service address and the staff credential; the inbox with unread and
// status filters; a conversation with replies and pictures, status, trash
// and restore; devices and pairing codes; the web server's status and
// capacity requests with their decisions. Everything goes through the
// window's staff-side `feedback` object (lib/feedback.js).

import { CATALOGUE_DATA } from "./catalogue-data.js";
import { connectChannel } from "./lib/bridge.js";
import { Catalogue } from "./lib/catalogue.js";
import { encodeImages, FeedbackChannel, feedbackErrorText, imageProblem, messageProblem, newRequestId, unreadFigures } from "./lib/feedback.js";
import { pageText } from "./lib/messages.js";
import { h } from "./views/dom.js";

const catalogue = new Catalogue(CATALOGUE_DATA);
const nav = (navigator.language || "").toLowerCase();
const m = {
  locale: nav.startsWith("ja") ? "ja" : nav.startsWith("en") ? "en" : "zh-CN",
  feedback: null, connected: false, online: null, busy: false, error: null,
  baseUrl: "", token: "", conversations: [], filter: "all", owner: null, page: null,
  draft: "", files: [], requestId: null, devices: null, pairing: null, web: null, requests: null, requestState: "pending",
};
const t = (key, values) => pageText(key, values, m.locale);
const $ = (id) => document.getElementById(id);

// A kept failure ({key} of the page's texts or the shell's {raw} text) in
// the page's current language.
function errorText(error) {
  return error.key ? t(error.key) : feedbackErrorText(error.raw, catalogue, m.locale);
}

async function act(action) {
  m.busy = true;
  m.error = null;
  render();
  try {
    await action();
  } catch (e) {
    m.error = { raw: e && e.message ? e.message : String(e) };
  } finally {
    m.busy = false;
  }
  render();
}

async function loadConversations() {
  const list = await m.feedback.request("conversations");
  m.conversations = list.conversations || [];
  m.connected = true;
}

async function openConversation(owner) {
  m.owner = owner;
  m.page = await m.feedback.request("messages", { owner, after: 0 });
  const newest = m.page.messages.length ? m.page.messages[m.page.messages.length - 1].id : 0;
  const entry = m.conversations.find((c) => c.id === owner);
  if (entry && entry.unread > 0 && newest > 0) {
    await m.feedback.request("read", { owner, through: newest });
    await loadConversations();
  }
}

function connect() {
  return act(async () => {
    const list = await m.feedback.request("connect", { baseUrl: m.baseUrl.trim(), token: m.token });
    m.conversations = list.conversations || [];
    m.connected = true;
    m.token = "";
    await loadConversations();
  });
}

function visible() {
  return m.conversations.filter((c) => {
    if (m.filter === "trash") return c.trashed;
    if (c.trashed) return false;
    if (m.filter === "unread") return c.unread > 0;
    if (m.filter === "open" || m.filter === "resolved") return c.status === m.filter;
    return true;
  });
}

function send() {
  const problem = messageProblem(m.draft, m.files);
  if (problem) {
    m.error = { key: problem };
    render();
    return Promise.resolve();
  }
  if (!m.requestId) m.requestId = newRequestId();
  return act(async () => {
    const images = await encodeImages(m.files);
    await m.feedback.request("send", { owner: m.owner, text: m.draft, images, requestId: m.requestId });
    m.draft = "";
    m.files = [];
    m.requestId = null;
    await openConversation(m.owner);
    await loadConversations();
  });
}

function addFiles(list) {
  const files = Array.from(list || []);
  const problem = imageProblem([...m.files, ...files]);
  if (problem) m.error = { key: problem };
  else m.files = [...m.files, ...files];
  render();
}

function conversationTools() {
  const entry = m.conversations.find((c) => c.id === m.owner) || {};
  const last = m.page && m.page.messages.length ? m.page.messages[m.page.messages.length - 1].id : 0;
  return h("div", { class: "toolbar" },
    h("strong", { text: entry.email || m.owner }),
    h("span", { class: "spacer" }),
    entry.status === "resolved"
      ? h("button", { type: "button", class: "secondary", id: "manager-reopen", onclick: () => act(async () => { await m.feedback.request("resolve", { owner: m.owner, status: "open" }); await loadConversations(); }) }, t("feedback.manager.reopen"))
      : h("button", { type: "button", class: "secondary", id: "manager-resolve", onclick: () => act(async () => { await m.feedback.request("resolve", { owner: m.owner, status: "resolved" }); await loadConversations(); }) }, t("feedback.manager.resolve")),
    entry.trashed
      ? h("button", { type: "button", class: "secondary", id: "manager-restore", onclick: () => act(async () => { await m.feedback.request("restoreConversation", { owner: m.owner }); await loadConversations(); }) }, t("feedback.manager.restore"))
      : h("button", { type: "button", class: "secondary", id: "manager-trash", disabled: last < 1, onclick: () => act(async () => { await m.feedback.request("trashConversation", { owner: m.owner, through: last }); await loadConversations(); }) }, t("feedback.manager.trash")));
}

function messageItem(message) {
  const entry = m.conversations.find((c) => c.id === m.owner) || {};
  const mail = message.mailState ? h("span", { class: "muted", text: t("feedback.manager.mailState", { state: message.mailState }) }) : "";
  const retry = message.mailState === "failed"
    ? h("button", { type: "button", class: "secondary", onclick: () => act(async () => { await m.feedback.request("retryMail", { id: message.id }); await openConversation(m.owner); }) }, t("feedback.manager.retryMail"))
    : "";
  return h("li", { class: `feedback-message ${message.role === "admin" ? "mine" : "theirs"}`, "data-id": message.id },
    h("span", { class: "feedback-author", text: message.role === "admin" ? t("feedback.staff") : entry.email || m.owner }),
    message.text ? h("p", { class: "feedback-text", text: message.text }) : "",
    ...(message.images || []).map((image) => h("img", { class: "feedback-image", alt: "", src: `data:${image.mime};base64,${image.data}` })),
    mail, retry);
}

function conversationPane() {
  if (!m.owner || !m.page) return h("section", { class: "manager-conversation" }, h("p", { class: "muted", text: t("feedback.manager.noConversation") }));
  const text = h("textarea", { id: "manager-draft", rows: 3, placeholder: t("feedback.placeholder"),
    oninput: (ev) => { m.draft = ev.target.value; m.requestId = null; },
    onpaste: (ev) => { const files = Array.from(ev.clipboardData ? ev.clipboardData.files : []); if (files.length) { ev.preventDefault(); addFiles(files); } },
    ondragover: (ev) => ev.preventDefault(),
    ondrop: (ev) => { ev.preventDefault(); addFiles(ev.dataTransfer ? ev.dataTransfer.files : []); } });
  text.value = m.draft;
  const picker = h("input", { type: "file", accept: "image/png,image/jpeg,image/webp", multiple: true, hidden: true,
    onchange: (ev) => { addFiles(ev.target.files); ev.target.value = ""; } });
  return h("section", { class: "manager-conversation" },
    conversationTools(),
    h("ol", { id: "manager-messages", class: "feedback-messages" }, ...m.page.messages.map(messageItem)),
    text,
    h("div", { class: "feedback-chosen" }, ...m.files.map((f, i) => h("span", { class: "feedback-chip" }, f.name || `#${i + 1}`,
      h("button", { type: "button", class: "secondary", onclick: () => { m.files.splice(i, 1); render(); } }, t("feedback.removeImage"))))),
    h("div", { class: "toolbar" }, picker,
      h("button", { type: "button", class: "secondary", onclick: () => picker.click() }, t("feedback.addImages")),
      h("button", { type: "button", id: "manager-send", disabled: m.busy, onclick: send }, t("feedback.send"))));
}

function inbox() {
  const filters = ["all", "unread", "open", "resolved", "trash"];
  return h("section", { class: "manager-inbox" },
    h("div", { class: "toolbar" },
      h("select", { id: "manager-filter", onchange: (ev) => { m.filter = ev.target.value; render(); } },
        ...filters.map((f) => h("option", { value: f, selected: f === m.filter, text: t(`feedback.manager.filter.${f}`) }))),
      h("button", { type: "button", class: "secondary", onclick: () => act(loadConversations) }, t("feedback.refresh"))),
    h("ul", { id: "manager-conversations", class: "manager-list" },
      ...visible().map((c) => h("li", { class: c.id === m.owner ? "selected" : "", "data-owner": c.id,
        onclick: () => act(() => openConversation(c.id)) },
        h("span", { text: c.email || c.id }),
        c.unread > 0 ? h("span", { class: "badge", text: String(c.unread) }) : ""))));
}

function devicesPane() {
  const rows = (m.devices && m.devices.devices) || [];
  return h("details", { class: "manager-side", id: "manager-devices" },
    h("summary", { text: t("feedback.manager.devices") }),
    h("div", { class: "toolbar" },
      h("button", { type: "button", class: "secondary", onclick: () => act(async () => { m.devices = await m.feedback.request("listDevices"); }) }, t("feedback.refresh")),
      h("button", { type: "button", id: "manager-pair", onclick: () => act(async () => { m.pairing = await m.feedback.request("createPairing"); }) }, t("feedback.manager.pair"))),
    m.pairing ? h("p", { id: "manager-pairing", text: t("feedback.manager.pairingCode", { code: m.pairing.code, seconds: m.pairing.expiresIn ?? 300 }) }) : "",
    h("ul", { class: "manager-list" }, ...rows.map((d) => h("li", {}, h("span", { text: d.name || d.id }),
      h("button", { type: "button", class: "secondary", onclick: () => act(async () => { await m.feedback.request("revokeDevice", { deviceId: d.id }); m.devices = await m.feedback.request("listDevices"); }) }, t("feedback.manager.revoke"))))));
}

function webPane() {
  const requests = (m.requests && m.requests.requests) || [];
  const decide = (r, granted) => act(async () => {
    await m.feedback.request("webDecision", { note: "", duration: null, request_id: r.id, granted_bytes: granted });
    m.requests = await m.feedback.request("webRequests", { state: m.requestState, before: null });
  });
  return h("details", { class: "manager-side", id: "manager-web" },
    h("summary", { text: t("feedback.manager.web") }),
    h("div", { class: "toolbar" },
      h("select", { onchange: (ev) => { m.requestState = ev.target.value; } },
        ...["pending", "approved", "declined"].map((s) => h("option", { value: s, selected: s === m.requestState, text: t(`feedback.manager.state.${s}`) }))),
      h("button", { type: "button", class: "secondary", onclick: () => act(async () => {
        m.web = await m.feedback.request("webStatus");
        m.requests = await m.feedback.request("webRequests", { state: m.requestState, before: null });
      }) }, t("feedback.refresh"))),
    m.web ? h("pre", { class: "manager-web-status", text: JSON.stringify(m.web, null, 2) }) : "",
    h("p", { class: "muted", text: t("feedback.manager.requests") }),
    h("ul", { class: "manager-list" }, ...requests.map((r) => h("li", {}, h("span", { text: `${r.owner_email || r.owner_id || r.id} · ${r.requested_bytes ?? ""}` }),
      m.requestState === "pending" ? h("button", { type: "button", onclick: () => decide(r, r.requested_bytes) }, t("feedback.manager.approve")) : "",
      m.requestState === "pending" ? h("button", { type: "button", class: "secondary", onclick: () => decide(r, null) }, t("feedback.manager.decline")) : ""))));
}

function connectForm() {
  return h("section", { class: "manager-connect" },
    h("h2", { text: t("feedback.manager.connectTitle") }),
    h("div", { class: "storage-grid" },
      h("label", { for: "manager-base", text: t("feedback.manager.baseUrl") }),
      h("input", { id: "manager-base", value: m.baseUrl, placeholder: "https://…/api/v1/feedback", oninput: (ev) => { m.baseUrl = ev.target.value; } }),
      h("label", { for: "manager-token", text: t("feedback.manager.token") }),
      h("input", { id: "manager-token", type: "password", value: m.token, oninput: (ev) => { m.token = ev.target.value; } })),
    h("div", { class: "toolbar" }, h("button", { id: "manager-connect", type: "button", disabled: m.busy, onclick: connect }, t("feedback.manager.connect"))));
}

function render() {
  document.documentElement.lang = m.locale;
  const figures = unreadFigures(m.conversations);
  $("manager-title").textContent = t("feedback.manager.title") +
    (figures.unread > 0 ? ` · ${t("feedback.manager.unreadTitle", { conversations: figures.conversations, count: figures.unread })}` : "");
  $("manager-live").textContent = m.online === null ? "" : m.online ? t("feedback.manager.online") : t("feedback.manager.offline");
  const main = $("manager-main");
  if (!m.feedback) {
    main.replaceChildren(h("p", { class: "muted", text: t("feedback.unavailable") }));
    return;
  }
  const error = m.error ? h("p", { class: "caches-reason", id: "manager-error", text: errorText(m.error) }) : "";
  if (!m.connected) {
    main.replaceChildren(connectForm(), error);
    return;
  }
  main.replaceChildren(h("div", { class: "manager-layout" }, inbox(), conversationPane(),
    h("aside", { class: "manager-aside" }, devicesPane(), webPane())), error);
}

async function start() {
  $("manager-lang").value = m.locale;
  $("manager-lang").addEventListener("change", (ev) => { m.locale = ev.target.value; render(); });
  render();
  const objects = await connectChannel(window);
  if (objects && objects.feedback) {
    m.feedback = new FeedbackChannel(objects.feedback);
    m.feedback.onNotification((event) => {
      if (event.kind === "connection") m.online = !!event.online;
      else {
        void loadConversations().then(() => (m.owner && event.owner === m.owner ? openConversation(m.owner) : null)).then(render, render);
      }
      render();
    });
    try {
      const status = await m.feedback.request("status");
      m.baseUrl = status.baseUrl || "";
      if (status.connected) await loadConversations();
    } catch (e) {
      m.error = { raw: e && e.message ? e.message : String(e) };
    }
  }
  render();
}

void start();

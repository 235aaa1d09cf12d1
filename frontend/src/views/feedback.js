// The settings' "Feedback" panel: connect by e-mail (and a 6-digit code when
// the service asks for one), the conversation with pictures (picked, pasted
// or dropped; sizes checked before sending), the unread count, mail
// reminders on or off, and disconnecting this device. Through the shell's
// `feedback` object (lib/feedback.js); on the multi-user server, signed in,
// WebFeedbackClient answers alike. There the account's verified address is
// the conversation's: no address is typed and no device is disconnected,
// and an account without a verified address is told so.

import { encodeImages, feedbackErrorText, imageProblem, messageProblem, newRequestId } from "../lib/feedback.js";
import { FEEDBACK_CODE_TEXTS } from "../lib/feedback_messages.js";
import { h } from "./dom.js";
import { renderShell } from "./shell.js";
import { $, catalogue, state, t } from "./state.js";

// How often the window asks for unread feedback replies.
export const FEEDBACK_UNREAD_MS = 10 * 60 * 1000;

const VERIFICATION_REQUIRED = FEEDBACK_CODE_TEXTS.email_verification_required[0];

// status: the client's status; page: the last conversation page; draft: text
// and chosen files (kept across failures); challenge: a code was sent.
const fresh = () => ({
  loaded: false, busy: false, status: null, page: null, unread: 0, email: "", code: "",
  challenge: null, needsCode: false, draft: "", files: [], requestId: null, error: null, message: "",
});
const panel = fresh();

const onWeb = () => Boolean(state.feedback && state.feedback.web);

// Where else the unread count shows (the web page's header strip).
let unreadShown = null;
export function onFeedbackUnread(listener) {
  unreadShown = listener;
}

function showUnread() {
  renderShell();
  if (unreadShown) unreadShown();
}

// Signing out (or in as someone else) forgets the conversation shown.
export function resetFeedbackPanel() {
  Object.assign(panel, fresh());
  state.feedbackUnread = 0;
}

// Asks for the unread replies and shows a changed count; answers whether it
// changed.
export async function checkFeedbackUnread() {
  if (!state.feedback) return false;
  try {
    const reply = await state.feedback.request("unread");
    const unread = reply && Number.isInteger(reply.unread) ? reply.unread : 0;
    if (unread === state.feedbackUnread) return false;
    state.feedbackUnread = unread;
    showUnread();
    return true;
  } catch {
    return false; // offline or not connected: the badge stays as it was
  }
}

export function feedbackPanel() {
  const box = h("fieldset", { id: "feedback-panel" }, h("legend", { text: t("feedback.title") }));
  if (!panel.loaded && state.feedback) void load();
  fill(box);
  return box;
}

function rerender() {
  const box = $("feedback-panel");
  if (box) fill(box);
}

// A kept failure ({key} of the page's texts or the shell's {raw} text) in
// the page's current language.
function errorText(error) {
  return error.key ? t(error.key) : feedbackErrorText(error.raw, catalogue, state.locale);
}

async function act(action) {
  panel.busy = true;
  panel.error = null;
  rerender();
  try {
    await action();
  } catch (e) {
    if (e && e.message === VERIFICATION_REQUIRED) panel.needsCode = true;
    panel.error = { raw: e && e.message ? e.message : String(e) };
  } finally {
    panel.busy = false;
  }
  rerender();
}

async function load() {
  panel.loaded = true;
  await act(async () => {
    panel.status = await state.feedback.request("status");
    if (panel.status.connected) await refresh();
  });
}

async function refresh() {
  panel.page = await state.feedback.request("messages", { after: 0 });
  panel.unread = (await state.feedback.request("unread")).unread ?? 0;
  // Shown now, so read: the tab's badge goes.
  state.feedbackUnread = 0;
  showUnread();
  const newest = panel.page.messages && panel.page.messages.length ? panel.page.messages[panel.page.messages.length - 1].id : 0;
  if (panel.unread > 0 && newest > 0) {
    await state.feedback.request("read", { through: newest });
  }
}

function connect() {
  return act(async () => {
    panel.status = await state.feedback.request("openDevice", { email: panel.email });
    panel.needsCode = false;
    await refresh();
  });
}

function sendCode() {
  return act(async () => {
    const started = await state.feedback.request("verifyStart", { email: panel.email });
    panel.challenge = started.challenge;
    panel.message = t("feedback.codeSent", { email: panel.email.trim() });
  });
}

function verify() {
  return act(async () => {
    panel.status = await state.feedback.request("verifyFinish", { challenge: panel.challenge, code: panel.code.trim() });
    panel.challenge = null;
    panel.needsCode = false;
    panel.message = "";
    await refresh();
  });
}

function addFiles(list) {
  const files = Array.from(list || []).filter((f) => f && typeof f.size === "number");
  if (!files.length) return;
  const problem = imageProblem([...panel.files, ...files]);
  if (problem) {
    panel.error = { key: problem };
  } else {
    panel.files = [...panel.files, ...files];
    panel.error = null;
  }
  rerender();
}

function send() {
  const problem = messageProblem(panel.draft, panel.files);
  if (problem) {
    panel.error = { key: problem };
    rerender();
    return Promise.resolve();
  }
  // The id stays with the draft, so a retry after a lost answer is one message.
  if (!panel.requestId) panel.requestId = newRequestId();
  return act(async () => {
    const images = await encodeImages(panel.files);
    await state.feedback.request("send", { text: panel.draft, images, requestId: panel.requestId });
    panel.draft = "";
    panel.files = [];
    panel.requestId = null;
    await refresh();
  });
}

function setNotifications(on) {
  return act(async () => {
    await state.feedback.request("setMailNotifications", { mailNotifications: on });
    await refresh();
  });
}

function disconnect() {
  return act(async () => {
    panel.status = await state.feedback.request("resetIdentity");
    panel.page = null;
    panel.unread = 0;
  });
}

function connectForm() {
  const rows = [
    h("p", { class: "muted", text: t("feedback.intro") }),
    h("div", { class: "toolbar" },
      h("label", { for: "feedback-email", text: t("feedback.email") }),
      h("input", { id: "feedback-email", type: "email", value: panel.email, autocomplete: "email",
        oninput: (ev) => { panel.email = ev.target.value; } }),
      h("button", { id: "feedback-connect", type: "button", disabled: panel.busy, onclick: connect }, t("feedback.connect")),
      panel.needsCode ? h("button", { id: "feedback-send-code", type: "button", class: "secondary", disabled: panel.busy, onclick: sendCode }, t("feedback.sendCode")) : ""),
  ];
  if (panel.challenge) {
    rows.push(h("div", { class: "toolbar" },
      h("input", { id: "feedback-code", inputmode: "numeric", maxlength: 6, placeholder: t("feedback.code"), value: panel.code,
        oninput: (ev) => { panel.code = ev.target.value; } }),
      h("button", { id: "feedback-verify", type: "button", disabled: panel.busy, onclick: verify }, t("feedback.verify"))));
  }
  return rows;
}

function imageElement(image) {
  return h("img", { class: "feedback-image", alt: "", src: `data:${image.mime};base64,${image.data}` });
}

function conversation() {
  const page = panel.page || { messages: [] };
  const list = h("ol", { id: "feedback-messages", class: "feedback-messages" },
    ...page.messages.map((m) => h("li", { class: `feedback-message ${m.role === "user" ? "mine" : "theirs"}`, "data-id": m.id },
      h("span", { class: "feedback-author", text: m.role === "user" ? t("feedback.you") : t("feedback.staff") }),
      m.text ? h("p", { class: "feedback-text", text: m.text }) : "",
      ...(m.images || []).map(imageElement))));
  const chosen = h("div", { class: "feedback-chosen" },
    ...panel.files.map((file, index) => h("span", { class: "feedback-chip" }, file.name || `#${index + 1}`,
      h("button", { type: "button", class: "secondary", onclick: () => { panel.files.splice(index, 1); rerender(); } }, t("feedback.removeImage")))));
  const text = h("textarea", { id: "feedback-draft", rows: 3, placeholder: t("feedback.placeholder"),
    oninput: (ev) => { panel.draft = ev.target.value; panel.requestId = null; },
    onpaste: (ev) => {
      const files = Array.from(ev.clipboardData ? ev.clipboardData.files : []);
      if (files.length) { ev.preventDefault(); addFiles(files); }
    },
    ondragover: (ev) => ev.preventDefault(),
    ondrop: (ev) => { ev.preventDefault(); addFiles(ev.dataTransfer ? ev.dataTransfer.files : []); } });
  text.value = panel.draft;
  const picker = h("input", { id: "feedback-files", type: "file", accept: "image/png,image/jpeg,image/webp", multiple: true, hidden: true,
    onchange: (ev) => { addFiles(ev.target.files); ev.target.value = ""; } });
  const status = panel.status;
  return [
    h("div", { class: "toolbar" },
      h("span", { id: "feedback-who", text: t("feedback.connectedAs", { email: status.email }) + (status.verified ? "" : t("feedback.unverified")) }),
      panel.unread > 0 ? h("span", { id: "feedback-unread", class: "badge", text: t("feedback.unread", { count: panel.unread }) }) : "",
      h("button", { id: "feedback-refresh", type: "button", class: "secondary", disabled: panel.busy, onclick: () => act(refresh) }, t("feedback.refresh"))),
    page.trashed ? h("p", { id: "feedback-trashed", class: "muted", text: t("feedback.trashed") }) : "",
    page.messages.length ? list : h("p", { class: "muted", id: "feedback-empty", text: t("feedback.empty") }),
    text, chosen,
    h("div", { class: "toolbar" },
      picker,
      h("button", { id: "feedback-add-images", type: "button", class: "secondary", onclick: () => picker.click() }, t("feedback.addImages")),
      h("button", { id: "feedback-send", type: "button", disabled: panel.busy, onclick: send }, panel.busy ? t("feedback.sending") : t("feedback.send"))),
    h("div", { class: "toolbar" },
      h("label", {}, h("input", { id: "feedback-mail", type: "checkbox", checked: page.mailNotifications !== false,
        disabled: panel.busy || page.mailConfigured === false, onchange: (ev) => setNotifications(ev.target.checked) }), ` ${t("feedback.mailNotifications")}`),
      // The account's address is the web conversation's: nothing to disconnect.
      onWeb() ? "" : h("button", { id: "feedback-disconnect", type: "button", class: "secondary", disabled: panel.busy, onclick: disconnect }, t("feedback.disconnect"))),
  ];
}

// On the web nothing is typed to connect: the server's refusal (an account
// without a verified address) shows below, with a way to ask again.
function webIntro() {
  return [
    h("p", { class: "muted", text: t("feedback.webIntro") }),
    panel.loaded && !panel.busy
      ? h("div", { class: "toolbar" }, h("button", { id: "feedback-retry", type: "button", class: "secondary", onclick: () => void load() }, t("feedback.retry")))
      : "",
  ];
}

function fill(box) {
  const legend = box.querySelector("legend");
  if (!state.feedback) {
    box.replaceChildren(legend, h("p", { class: "muted", text: t("feedback.unavailable") }));
    return;
  }
  const body = panel.status && panel.status.connected ? conversation() : onWeb() ? webIntro() : connectForm();
  box.replaceChildren(legend, ...body,
    panel.message ? h("p", { class: "muted", id: "feedback-message", text: panel.message }) : "",
    panel.error ? h("p", { class: "caches-reason", id: "feedback-error", text: errorText(panel.error) }) : "");
}

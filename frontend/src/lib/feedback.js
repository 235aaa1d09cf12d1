// The page's side of the shell's `feedback` object: requests by id answered
// through its `ready` signal; staff events arrive through `notification`.
//
//   const feedback = new FeedbackChannel(objects.feedback);
//   await feedback.request("openDevice", { email });
//   await feedback.request("send", { text, images: await encodeImages(files), requestId: newRequestId() });
//
// A refused request rejects with a FeedbackFailure whose message is the
// shell's text (Chinese); feedbackErrorText shows it in the page's language.
// The page treats the desktop ("windows", "linux") and the web ("web") alike;
// on the multi-user server WebFeedbackClient stands in for the shell's object.

import { FEEDBACK_CODE_TEXTS } from "./feedback_messages.js";

export const MAX_TEXT_CHARACTERS = 12000;
export const MAX_IMAGES = 4;
export const MAX_IMAGE_BYTES = 2000000;
export const MAX_IMAGES_TOTAL_BYTES = 6000000;
export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"];

// A refused request: the shell's text (Chinese) as its message, and on the
// web the server's code.
export class FeedbackFailure extends Error {
  constructor(message, code = null) {
    super(message);
    this.code = code;
  }
}

export class FeedbackChannel {
  constructor(feedback) {
    this.feedback = feedback;
    this.pending = new Map(); // id -> {resolve, reject}
    this.counter = 0;
    this.session = Math.random().toString(36).slice(2, 10);
    this.listeners = new Set();
    feedback.ready.connect((id, text) => this._answer(id, text));
    if (feedback.notification && typeof feedback.notification.connect === "function") {
      feedback.notification.connect((text) => {
        let event;
        try {
          event = JSON.parse(text);
        } catch {
          return; // a malformed notification is dropped
        }
        for (const listener of this.listeners) listener(event);
      });
    }
  }

  onNotification(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  request(operation, args = {}) {
    const id = `f${this.session}-${++this.counter}`;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.feedback.request(id, JSON.stringify({ operation, args }));
    });
  }

  _answer(id, text) {
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      entry.reject(new FeedbackFailure(""));
      return;
    }
    if (reply && reply.ok === true) entry.resolve(reply.value);
    else entry.reject(new FeedbackFailure(reply && typeof reply.error === "string" ? reply.error : ""));
  }
}

// The operations of the multi-user server's feedback route.
export const WEB_FEEDBACK_OPERATIONS = ["status", "health", "unread", "messages", "send", "read", "setMailNotifications"];
export const WEB_FEEDBACK_PATH = "/api/v1/web-feedback";

// Refusals of the server whose texts are rows of the desktop's catalogue
// (the same texts the shell answers for them).
const WEB_CODE_KEYS = {
  invalid_request: "errors.feedback.requestRejected",
  invalid_client: "errors.feedback.clientRejected",
  request_too_large: "errors.feedback.imagesTooLarge",
};

// The same requests on the multi-user server, signed in: one POST to the
// server's feedback route with the session's anti-forgery token. The server
// supplies the account's verified address; the page never names one. What
// only a desktop device does (opening a device identity, codes by mail,
// disconnecting) is refused here as the shell refuses an unknown operation.
// Refusals reject with a FeedbackFailure whose message is the text the shell
// would answer, so the panel shows both alike; `code` keeps the server's code.
// `onSignedOut` is told when the server no longer knows the session.
//
//   const feedback = new WebFeedbackClient({ csrf: () => token, catalogue });
//   await feedback.request("status");  // {connected, verified, owner, email, platform: "web"}
export class WebFeedbackClient {
  constructor({ csrf, catalogue = null, fetch: fetcher = globalThis.fetch.bind(globalThis), onSignedOut = null }) {
    this.web = true;
    this.csrf = csrf;
    this.catalogue = catalogue;
    this.fetch = fetcher;
    this.onSignedOut = onSignedOut;
  }

  // The shell's text for a catalogue row (its key where no catalogue is given).
  _keyed(key, code) {
    return new FeedbackFailure(this.catalogue ? this.catalogue.text(key) : key, code);
  }

  _refusal(status, code) {
    if (code && WEB_CODE_KEYS[code]) return this._keyed(WEB_CODE_KEYS[code], code);
    if (code && FEEDBACK_CODE_TEXTS[code]) return new FeedbackFailure(FEEDBACK_CODE_TEXTS[code][0], code);
    if (status === 401) return new FeedbackFailure(FEEDBACK_CODE_TEXTS.authentication_required[0], code || "authentication_required");
    return new FeedbackFailure(FEEDBACK_CODE_TEXTS.unavailable[0], code || `http_${status}`);
  }

  async request(operation, args = {}) {
    if (!WEB_FEEDBACK_OPERATIONS.includes(operation)) throw this._keyed("errors.feedback.operationInvalid", null);
    let response;
    try {
      response = await this.fetch(WEB_FEEDBACK_PATH, {
        method: "POST",
        credentials: "same-origin",
        headers: { Accept: "application/json", "Content-Type": "application/json", "X-CSRF-Token": this.csrf() || "" },
        body: JSON.stringify({ operation, args }),
      });
    } catch {
      throw this._keyed("errors.feedback.connectionFailedRetained", null);
    }
    let text = "";
    try {
      text = await response.text();
    } catch {
      throw this._keyed("errors.feedback.connectionFailedRetained", null);
    }
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = undefined;
    }
    if (!response.ok) {
      const code = data && typeof data.detail === "string" && data.detail ? data.detail : null;
      if (response.status === 401 && this.onSignedOut) this.onSignedOut();
      throw this._refusal(response.status, code);
    }
    if (data === undefined || data === null || typeof data !== "object") {
      throw this._keyed("errors.feedback.responseInvalidOrLarge", null);
    }
    return data;
  }
}

// A fresh id for one message, kept while it is retried.
export function newRequestId() {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return "m-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Why these pictures cannot be sent (a key of the page's texts), or null.
// `files`: [{type, size}].
export function imageProblem(files, alreadyChosen = 0) {
  if (files.length + alreadyChosen > MAX_IMAGES) return "feedback.image.tooMany";
  let total = 0;
  for (const file of files) {
    if (!IMAGE_TYPES.includes(file.type)) return "feedback.image.type";
    if (file.size > MAX_IMAGE_BYTES) return "feedback.image.tooLarge";
    total += file.size;
  }
  if (total > MAX_IMAGES_TOTAL_BYTES) return "feedback.image.totalTooLarge";
  return null;
}

// Why this message cannot be sent (a key of the page's texts), or null.
export function messageProblem(text, images) {
  if (!text.trim() && images.length === 0) return "feedback.message.empty";
  if ([...text].length > MAX_TEXT_CHARACTERS) return "feedback.message.tooLong";
  return imageProblem(images);
}

// The images of a message as the service takes them: [{data: Base64}].
export async function encodeImages(files) {
  const out = [];
  for (const file of files) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    out.push({ data: btoa(binary) });
  }
  return out;
}

// The shell's failure text in the page's language: a catalogue text (the
// client's own failures), a text of the service's codes, else unchanged.
export function feedbackErrorText(message, catalogue, locale) {
  if (!message) return "";
  const known = catalogue ? catalogue.replyText({ error: message }, locale) : null;
  if (known) return known;
  for (const texts of Object.values(FEEDBACK_CODE_TEXTS)) {
    if (texts[0] === message) return texts[locale === "en" ? 1 : locale === "ja" ? 2 : 0];
  }
  return message;
}

// Unread figures of a staff conversation list, trashed ones left out.
export function unreadFigures(conversations) {
  let unread = 0;
  let withUnread = 0;
  for (const c of conversations || []) {
    if (c.trashed || !(c.unread > 0)) continue;
    unread += c.unread;
    withUnread += 1;
  }
  return { unread, conversations: withUnread };
}

export function isWebPlatform(status) {
  return !!status && status.platform === "web";
}

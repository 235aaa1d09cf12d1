// The page's side of the shell's `feedback` object: requests by id answered
// through its `ready` signal; staff events arrive through `notification`.
//
//   const feedback = new FeedbackChannel(objects.feedback);
//   await feedback.request("openDevice", { email });
//   await feedback.request("send", { text, images: await encodeImages(files), requestId: newRequestId() });
//
// A refused request rejects with a FeedbackFailure whose message is the
// shell's text (Chinese); feedbackErrorText shows it in the page's language.
// The page treats the desktop ("windows", "linux") and the web ("web") alike.

import { FEEDBACK_CODE_TEXTS } from "./feedback_messages.js";

export const MAX_TEXT_CHARACTERS = 12000;
export const MAX_IMAGES = 4;
export const MAX_IMAGE_BYTES = 2000000;
export const MAX_IMAGES_TOTAL_BYTES = 6000000;
export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"];

export class FeedbackFailure extends Error {}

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

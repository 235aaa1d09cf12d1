// One place that turns any failure into the text the user sees, in the
// window's language: catalogue texts for what the shell reports, the page's
// own wording for the rest, never a bare code.

import { ReplyError } from "./bridge.js";
import { codeText } from "./code_texts.js";
import { hasPageText, pageText, SLOT_TEXTS } from "./messages.js";
import { ResultFormatError } from "./result.js";
import { WavError } from "./wav.js";

const CODE = /^[a-z][a-z0-9_]*$/;

export function describeFailure(error, catalogue, locale, context = {}) {
  if (error instanceof ReplyError) {
    if (error.kind === "timeout") return pageText("error.timeout", { op: context.op ?? "task" }, locale);
    if (error.kind === "busy") return pageText("error.taskBusy", {}, locale);
    if (error.reply) {
      const fromCatalogue = catalogue ? catalogue.replyText(error.reply, locale) : null;
      if (fromCatalogue) return fromCatalogue;
      const text = error.reply.error;
      if (SLOT_TEXTS.has(text)) return pageText(SLOT_TEXTS.get(text), {}, locale);
      // The server's codes the web page names in words (lib/web_tasks.js).
      if (typeof text === "string" && CODE.test(text) && hasPageText(`web.error.${text}`)) return pageText(`web.error.${text}`, {}, locale);
      // A job's public code in the words of the module that knows it.
      const worded = codeText(text, locale, catalogue);
      if (worded) return worded;
      if (typeof text === "string" && text !== "") {
        return CODE.test(text) ? pageText("error.unknown", { message: text }, locale) : text;
      }
    }
    return pageText("error.unknown", { message: error.kind }, locale);
  }
  if (error instanceof ResultFormatError) return pageText("result.badFormat", {}, locale);
  if (error instanceof WavError) {
    return pageText(error.code === "unsupported_format" ? "files.unsupportedWav" : "files.notWav", {}, locale);
  }
  const message = error && error.message ? error.message : String(error);
  return pageText("error.unknown", { message }, locale);
}

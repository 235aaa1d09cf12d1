// What the page says for a public code the service refused a job with (or
// a job failed with): the wording the modules already have for their own
// codes, gathered in one place so that every module's banner finds it, the
// code beside the words so a user can report it. A code no module words
// gets null, and the caller keeps its general sentence.
//
//   codeText("egg_input_budget", "en")
//     → "The recording exceeds an analysis limit (egg_input_budget)"

import { eggErrorKey } from "./egg.js";
import { lpcErrorKey } from "./lpc.js";
import { hasPageText, jobErrorKey, pageText } from "./messages.js";
import { PHONOLOGY_CODES } from "./phonology.js";

// The spectrogram-to-audio codes whose words stand in the shell's catalogue
// (the module's banner shows those texts too).
const CATALOGUE_CODES = new Map([
  ["invalid_spectrogram_audio", "errors.reconstruction.invalidAudio"],
  ["invalid_image_corners", "errors.reconstruction.invalidCorners"],
  ["spectrogram_budget", "errors.reconstruction.inputBudget"],
  ["m09_parameter_model_invalid", "errors.reconstruction.predictionUnavailable"],
  ["m09_prediction_out_of_range", "errors.reconstruction.predictionOutOfRange"],
]);

// The page's key for a code: the module's own row first, then the wording
// of the code's family; null when only the general sentence fits.
function pageKeyOf(code) {
  for (const key of [`code.${code}`, `aligner.code.${code}`, `m07.error.${code}`]) if (hasPageText(key)) return key;
  if (PHONOLOGY_CODES.has(code)) return `phonology.code.${code}`;
  const family = code.startsWith("egg_") ? eggErrorKey(code) : code.startsWith("lpc_") ? lpcErrorKey(code) : jobErrorKey(code);
  return family === "job.error" ? null : family;
}

// The words for `code` in `locale`, with the code, or null. `catalogue`
// (the shell's, lib/catalogue.js) words the codes it holds; without it
// those codes get null too.
export function codeText(code, locale, catalogue = null) {
  if (typeof code !== "string" || !/^[a-z][a-z0-9_]*$/.test(code)) return null;
  let text = null;
  if (CATALOGUE_CODES.has(code)) {
    text = catalogue && catalogue.has(CATALOGUE_CODES.get(code)) ? catalogue.text(CATALOGUE_CODES.get(code), {}, locale) : null;
  } else {
    const key = pageKeyOf(code);
    text = key ? pageText(key, { code }, locale) : null;
  }
  if (text === null) return null;
  return text.includes(code) ? text : pageText("error.coded", { text, code }, locale);
}

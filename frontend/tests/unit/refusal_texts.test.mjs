import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { FilesClient } from "../../src/lib/bridge.js";
import { Catalogue } from "../../src/lib/catalogue.js";
import { codeText } from "../../src/lib/code_texts.js";
import { describeFailure } from "../../src/lib/errors.js";

const catalogue = new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8")));

// A files object whose every task is refused with the code named by the
// envelope, as the shell passes a service's refusal on.
function refusingFiles() {
  const listeners = [];
  return {
    taskReady: { connect: (cb) => listeners.push(cb) },
    invoke: () => {},
    task(id, text) {
      const { code } = JSON.parse(text);
      setTimeout(() => listeners.forEach((cb) => cb(id, JSON.stringify({ ok: false, error: code }))), 0);
    },
  };
}

async function refusalOf(client, code) {
  try {
    await client.task({ op: "create", code });
  } catch (error) {
    return error;
  }
  throw new Error(`${code} was not refused`);
}

test("a refused job is told in the words of the module that knows its code, the code beside them", async () => {
  const client = new FilesClient(refusingFiles());
  const cases = [
    // code, locale, the banner's text
    ["m06_platform_unverified", "en", "Formant synthesis has not passed its runtime check on this computer. (m06_platform_unverified)"],
    ["m06_platform_unverified", "zh-CN", "本机的共振峰合成尚未通过运行检查。（m06_platform_unverified）"],
    ["m07_platform_unverified", "ja", "このコンピューターでは発声タイプ連続体の合成が実行環境の確認をまだ通過していません。（m07_platform_unverified）"],
    ["m08_platform_unverified", "en", "Pitch manipulation has not passed its runtime check on this computer. (m08_platform_unverified)"],
    ["font_unavailable", "en", "A font the figures need is not available. (font_unavailable)"],
    ["egg_stereo_required", "en", "The audio cannot be decoded (egg_stereo_required)"],
    ["egg_inverse_budget", "zh-CN", "录音超出分析上限（egg_inverse_budget）"],
    ["lpc_solver_failed", "en", "The LPC analysis failed (lpc_solver_failed)"],
    ["analysis_sample_limit", "ja", "録音が分析の上限を超えています（analysis_sample_limit）"],
    ["m07_input_budget", "en", "A recording is longer or larger than the analysis accepts. (m07_input_budget)"],
    ["m11_oov_words", "en", "The transcripts hold words missing from the dictionary. (m11_oov_words)"],
    ["m14_input_budget", "zh-CN", "表格超过 2 MB。（m14_input_budget）"],
    ["invalid_image_corners", "en", `${catalogue.text("errors.reconstruction.invalidCorners", {}, "en")} (invalid_image_corners)`],
    // the server's own words for its refusals stay as they were
    ["egg_input_budget", "en", "This recording is too long or too large for analysis on the server; analyse it in the desktop program."],
    // codes nobody words keep the general sentence, which names them
    ["m08_praat_error", "en", "The operation failed: m08_praat_error"],
    ["preview_busy", "en", "The operation failed: preview_busy"],
  ];
  for (const [code, locale, shown] of cases) {
    assert.equal(describeFailure(await refusalOf(client, code), catalogue, locale), shown, `${locale} ${code}`);
  }
});

test("only a code is looked up: shell texts and odd values are not words of a code", () => {
  for (const value of ["目录授权已失效，请重新选择。", "", null, 7, "Font_Unavailable", "job.limit"]) {
    assert.equal(codeText(value, "en", catalogue), null, String(value));
  }
  assert.equal(codeText("invalid_image_corners", "en", null), null, "the shell's words need its catalogue");
});

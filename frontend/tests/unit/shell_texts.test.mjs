// Every Chinese text the desktop shell answers the page with is a row of
// the message catalogue, so that the page can show it in the chosen
// language (the catalogue's error-text index maps the Chinese text back to
// its key). A text built as a prefix and a value ("无法打开输入设备：" +
// reason) needs a row ending in that prefix's placeholder.
//
// Read from the shell's sources: each string literal holding Chinese or
// Japanese script. Files whose texts never reach the page as failures are
// left out (below, with the reason), and so are the literals that are not
// messages at all: file and folder names, native captions, fixtures.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";
import { SLOT_TEXTS } from "../../src/lib/messages.js";

const root = join(import.meta.dirname, "../../../desktop/src/zav_desktop");
const catalogue = JSON.parse(readFileSync(join(root, "native_messages.json"), "utf8"));

// Whole files: the page words these by their codes, or they never reach it.
const OTHER_ROADS = [
  /^update/, // the updater's failures carry codes the updates panel words itself
  /feedback/, // the feedback client's codes are worded by the feedback panel
  /^verification/, /^qt\/verification/, // the self-verification's fixtures and reports
  /^m12_ui_bridge/, // the annotation page check's fixture files
  /^qt\/m09_capture/, // the capture overlay's own lines, drawn natively
];

// Literals that are names, captions or fixed texts, not failures.
const NOT_MESSAGES = new Set([
  "_自动保存", // the default suffix of a saved TextGrid
  "屏幕截图.png", // the name of a captured screen picture
  "旧运行缓存", "旧更新下载缓存", "旧浏览器缓存", "浏览器图形缓存", // cache labels of the cleanup dialog
  "视频 ", // a video's fallback label
  "-原文", "-中文译文", "-论文解读", "-含批注", // paper export name parts
  "WebM 视频 (*.webm)", "声道动作.webm", "声道动作.mp4", "声道构型包.zav-poses.json", "声道关键帧.zav-vocal.json",
  "打开声道构型包", "保存声道构型包", "打开声道关键帧文件", "保存声道关键帧文件", // native dialog captions and names
  "自定义图标", // an imported icon's default name
  "正在打开工作台…", "正在调整窗口显示，可还原窗口后重试…", // the window's own cover texts
  "录音导出-", "自由录音", // export folder and take names
  "合成验证声卡（非真实硬件）", // the synthetic device's name
  "主应用已经退出\\n", // a worker's line on standard error
  // the annotation preview's note, built from parts with numbers between them
  "轻量预览：", " kHz / 16 位 / ", " 声道", "第一声道", "；原文件 ", " 声道，计算与切分仍使用原文件。",
]);

function* sources(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.(cpp|h)$/.test(entry.name)) yield path;
  }
}

const LITERAL = /"((?:[^"\\\n]|\\.)*)"/g;
const CJK = /[\u3040-\u30ff\u3400-\u9fff]/;

test("every Chinese failure text of the shell is a catalogue row", () => {
  // the task slot's own four texts are worded by the page (SLOT_TEXTS)
  const texts = new Set([...catalogue.messages.map((row) => row[1]), ...SLOT_TEXTS.keys()]);
  const prefixes = new Set(catalogue.messages.map((row) => row[1]?.match(/^([\s\S]*)\{[A-Za-z_]\w*\}$/)?.[1]).filter(Boolean));
  const missing = [];
  let checked = 0;
  for (const path of sources(root)) {
    const name = relative(root, path);
    if (OTHER_ROADS.some((rule) => rule.test(name))) continue;
    readFileSync(path, "utf8").split("\n").forEach((line, i) => {
      if (line.trim().startsWith("//")) return;
      for (const [, text] of line.matchAll(LITERAL)) {
        if (!CJK.test(text) || NOT_MESSAGES.has(text)) continue;
        checked++;
        if (!texts.has(text) && !prefixes.has(text)) missing.push(`${name}:${i + 1} ${text}`);
      }
    });
  }
  assert.ok(checked > 100, `the shell's sources were read (${checked} texts)`);
  assert.deepEqual(missing, []);
});

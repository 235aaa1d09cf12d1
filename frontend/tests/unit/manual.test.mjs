// The shipped manual as a manual project: what a language pack's project
// must be (so an installed pack can stand in for it), a chapter for every
// module page under the module's navigation title, and chapter bodies the
// reader can draw.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { test } from "node:test";
import { CHAPTER_PATH, MANUAL_NODE_TYPES, chapterOfModule, countHeadings } from "../../src/lib/manual.js";
import { hasPageText, pageText } from "../../src/lib/messages.js";

const folder = new URL("../../src/manual/", import.meta.url);
const project = JSON.parse(readFileSync(new URL("project.json", folder), "utf8"));
const chapter = (c) => JSON.parse(readFileSync(new URL(c.path, folder), "utf8"));

function walk(node, visit) {
  visit(node);
  for (const child of node.content ?? []) walk(child, visit);
}

test("the manual's project follows the manual-project rules", () => {
  assert.equal(project.schemaVersion, "zav-manual/1");
  assert.equal(project.language, "zh-CN");
  assert.ok(typeof project.id === "string" && project.id.length > 0);
  const ids = project.chapters.map((c) => c.id);
  assert.equal(new Set(ids).size, ids.length, "chapter ids are distinct");
  for (const c of project.chapters) assert.match(c.path, CHAPTER_PATH);
  // Every chapter file is listed, and only those.
  const files = readdirSync(new URL("chapters/", folder)).map((name) => `chapters/${name}`).sort();
  assert.deepEqual(files, project.chapters.map((c) => c.path).sort());
});

test("every module page has its chapter, titled as the navigation names the module", () => {
  const modules = Array.from({ length: 19 }, (_, i) => `M${String(i + 1).padStart(2, "0")}`).filter((m) => hasPageText(`module.${m}`));
  assert.deepEqual(project.chapters.map((c) => c.moduleId), modules);
  for (const module of modules) {
    const c = chapterOfModule(project, module);
    assert.equal(c.title, pageText(`module.${module}`, {}, "zh-CN"));
    const value = chapter(c);
    assert.equal(value.id, c.id);
    assert.equal(value.moduleId, module);
  }
});

test("each chapter is a tree the reader draws, opening with its title and in several sections", () => {
  for (const c of project.chapters) {
    const body = chapter(c).body;
    assert.equal(body.type, "doc", c.id);
    const first = body.content[0];
    assert.deepEqual([first.type, first.attrs.level, first.content.map((n) => n.text).join("")], ["heading", 1, c.title], c.id);
    assert.ok(countHeadings(body, 2) >= 3, `${c.id}: ${countHeadings(body, 2)} sections`);
    walk(body, (node) => {
      assert.ok(MANUAL_NODE_TYPES.includes(node.type), `${c.id}: node type ${node.type}`);
      if (node.type === "text") assert.ok(typeof node.text === "string" && node.text.length > 0, `${c.id}: empty text`);
    });
  }
});

test("headings are counted over the whole tree", () => {
  const h2 = { type: "heading", attrs: { level: 2 }, content: [] };
  const tree = { type: "doc", content: [h2, { type: "blockquote", content: [h2, { type: "heading", attrs: { level: 3 } }] },
    { type: "bulletList", content: [{ type: "listItem", content: [h2] }] }, { type: "heading", attrs: { level: "2" } }] };
  assert.equal(countHeadings(tree, 2), 3);
  assert.equal(countHeadings(tree, 3), 1);
  assert.equal(countHeadings(null), 0);
});

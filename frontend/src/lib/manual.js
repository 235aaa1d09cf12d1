// The manual's documents as data: the project's chapter table and the node
// trees of its chapters (shared by the reader and its tests).

// A chapter file's name inside a manual project, as language packs allow it.
export const CHAPTER_PATH = /^chapters\/[A-Za-z0-9._-]+\.json$/;

// The node types the reader draws; any other draws its children in a block.
export const MANUAL_NODE_TYPES = ["doc", "heading", "paragraph", "text", "hardBreak", "bulletList", "orderedList", "listItem",
  "blockquote", "codeBlock", "table", "tableRow", "tableHeader", "tableCell", "horizontalRule", "image"];

// The chapter of a module in a project's table (null when none).
export function chapterOfModule(project, module) {
  return (project?.chapters ?? []).find((c) => c && c.moduleId === module) ?? null;
}

// The headings of a level in a chapter's body, counted over the whole tree.
export function countHeadings(node, level = 2) {
  if (!node || typeof node !== "object") return 0;
  const own = node.type === "heading" && node.attrs && node.attrs.level === level ? 1 : 0;
  return own + (Array.isArray(node.content) ? node.content.reduce((n, c) => n + countHeadings(c, level), 0) : 0);
}

// Writes the verification modes' label table as a C++ header from the
// front end's zh-CN wording. Each row names the catalogue key of a label the
// checks click, choose or wait for; a key the front end no longer has stops
// the build here, so a renamed button is found when building, not when a
// check runs. Rows without a key are labels this front end does not carry:
// they are written with present = false, and the check that needs one fails
// at that step saying which page is missing. Rows marked element_only name
// an element without a label that the front end has.
//
//   node generate.mjs --table labels.json --messages frontend/src/lib/messages.js --out verification_labels.h
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const { hasPageText, pageText } = await import(pathToFileURL(resolve(args.messages)).href);
const table = JSON.parse(readFileSync(args.table, "utf8"));

const quote = (text) => JSON.stringify(text ?? "");
const problems = [];
const rows = [];
const seen = new Set();
for (const row of table.labels) {
  if (seen.has(row.id)) problems.push(`${row.id}: listed twice`);
  seen.add(row.id);
  let text = "";
  if (row.key) {
    if (!hasPageText(row.key)) problems.push(`${row.id}: the front end has no text "${row.key}" (renamed or removed?)`);
    else text = pageText(row.key, {}, "zh-CN");
  }
  const present = Boolean(row.key) || row.element_only === true;
  rows.push(`    {${quote(row.id)}, ${quote(text)}, ${quote(row.element)}, ${quote(row.page)}, ${present}},`);
}
if (problems.length) {
  console.error("verification labels:\n  " + problems.join("\n  "));
  process.exit(1);
}
const header = `#pragma once
// Generated from ${args.table.split("/").slice(-1)[0]} and the front end's zh-CN wording; do not edit.
#include <optional>
#include <string_view>

namespace zav_desktop::verification_labels {

struct Label {
    std::string_view id;
    std::string_view text;      // the zh-CN label; empty when not present
    std::string_view element;   // the element that proves the page or control is there
    std::string_view page;      // the page in words, for failure texts
    bool present;               // false: this front end has no such label
};

inline constexpr Label LABELS[] = {
${rows.join("\n")}
};

inline constexpr std::optional<Label> find(std::string_view id) {
    for (const Label& label : LABELS) {
        if (label.id == id) return label;
    }
    return std::nullopt;
}

}  // namespace zav_desktop::verification_labels
`;
mkdirSync(dirname(args.out), { recursive: true });
writeFileSync(args.out, header);

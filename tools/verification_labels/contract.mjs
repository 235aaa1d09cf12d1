// The front end's contract with the verification modes: every element a
// check waits for (its ids, classes and data attributes) must appear in the
// built front end for the rows the table keys (or marks element_only), and
// the rows it does not key must really be missing (else the table should
// key them). Prints, per page, what this
// front end lacks.
//
//   node contract.mjs --table labels.json --dist frontend/dist [--messages frontend/src/lib/messages.js]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const table = JSON.parse(readFileSync(args.table, "utf8"));

const texts = [];
const walk = (folder) => {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.(js|mjs|html|css)$/.test(name)) texts.push(readFileSync(path, "utf8"));
  }
};
walk(args.dist);
const all = texts.join("\n");

// The ids, class names and data attributes of a selector, each looked for
// as a whole word (a data attribute also as its dataset name).
const tokens = (selector) => [
  ...[...selector.matchAll(/[#.]([A-Za-z][\w-]*)/g)].map((m) => [m[1]]),
  ...[...selector.matchAll(/\[(data-[\w-]+)/g)].map((m) => [m[1], m[1].slice(5).replace(/-(\w)/g, (_, c) => c.toUpperCase())]),
];
const word = (token) => new RegExp(`(^|[^\\w-])${token.replace(/[-]/g, "\\-")}([^\\w-]|$)`).test(all);
const found = (names) => names.some(word);
const label = (text) => !text || all.includes(text) || all.includes(JSON.stringify(text).slice(1, -1));

const broken = [];
const missing = new Map();
for (const row of table.labels) {
  const absent = tokens(row.element).filter((names) => !found(names)).map((names) => names[0]);
  if (row.key || row.element_only) {
    if (absent.length) broken.push(`${row.id} (${row.page}): ${absent.join(", ")} not in the front end`);
    continue;
  }
  if (!label(row.quoted)) absent.push(`"${row.quoted}"`);
  if (!absent.length) {
    broken.push(`${row.id} (${row.page}): ${row.element} ${row.quoted ?? ""} is in the front end; key its label`);
    continue;
  }
  const check = row.check ?? "other";
  if (!missing.has(check)) missing.set(check, []);
  missing.get(check).push(`${row.id}: ${row.page} (lacks ${absent.join(", ")})`);
}
let count = 0;
for (const [check, rows] of missing) {
  count += rows.length;
  console.log(`${check} check — missing in this front end (${rows.length}):\n  ${rows.join("\n  ")}`);
}
console.log(`${count} quoted elements and labels are not in this front end`);
// Where the front end words a label otherwise than the checks' reference
// wording, the front end's own wording is the one the checks click.
if (args.messages) {
  const { pageText } = await import(pathToFileURL(resolve(args.messages)).href);
  const differing = table.labels.filter((row) => row.key && row.quoted && pageText(row.key, {}, "zh-CN") !== row.quoted)
    .map((row) => `${row.id}: "${row.quoted}" -> "${pageText(row.key, {}, "zh-CN")}" (${row.key})`);
  console.log(`Labels worded otherwise by this front end (${differing.length}), its wording chosen:\n  ${differing.join("\n  ")}`);
}
if (broken.length) {
  console.error(`Contract broken:\n  ${broken.join("\n  ")}`);
  process.exit(1);
}

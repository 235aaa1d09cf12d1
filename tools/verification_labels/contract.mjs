// The front end's contract with the verification modes: every element a
// check waits for (its ids and classes) must appear in the built front end
// for the labels the table keys, and the labels it does not key must really
// be missing (else the table should key them). Prints, per page, what this
// front end lacks.
//
//   node contract.mjs --table labels.json --dist frontend/dist
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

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

// The ids and class names of a selector, each looked for as a whole word.
const tokens = (selector) => [...selector.matchAll(/[#.]([A-Za-z][\w-]*)/g)].map((m) => m[1]);
const found = (token) => new RegExp(`(^|[^\\w-])${token.replace(/[-]/g, "\\-")}([^\\w-]|$)`).test(all);

const broken = [];
const missing = [];
for (const row of table.labels) {
  const absent = tokens(row.element).filter((t) => !found(t));
  if (row.key && absent.length) broken.push(`${row.id} (${row.page}): ${absent.join(", ")} not in the front end`);
  if (!row.key) {
    if (absent.length) missing.push(`${row.id}: ${row.page} — "${row.quoted}", ${row.element}`);
    else broken.push(`${row.id} (${row.page}): ${row.element} is in the front end; key its label`);
  }
}
console.log(`Missing in this front end (${missing.length}):\n  ${missing.join("\n  ")}`);
if (broken.length) {
  console.error(`Contract broken:\n  ${broken.join("\n  ")}`);
  process.exit(1);
}

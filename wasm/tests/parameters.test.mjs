// The parameter row in Node: the page's table of a parameter workbook
// against the service's (the reference program reads the same bytes with
// libzip, expat and SQLite; the page with its own ZIP and XML readers):
// workbooks other programs wrote, the table preview child's answer, and
// every refusal of the hardened reader with the same text.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {createRequire} from 'node:module';

const dist = process.env.ZAV_WASM_DIST;
const reference = process.env.ZAV_BROWSER_REFERENCE;
assert.ok(dist && reference, 'ZAV_WASM_DIST and ZAV_BROWSER_REFERENCE must be set (scripts/wasm-node-test.sh)');
globalThis.__dirname = dist;
globalThis.require = createRequire(import.meta.url);
const {createCompute} = await import(pathToFileURL(join(dist, 'zav_compute.js')));
const createBrowser = (await import(pathToFileURL(join(dist, 'zav_browser.js')))).default;
const browserWasm = readFileSync(join(dist, 'zav_browser.wasm'));
const pinned = createHash('sha256').update(browserWasm).digest('hex');
const compute = await createCompute({createBrowser, browserWasm, pinnedSha256: pinned});

const work = mkdtempSync(join(tmpdir(), 'zav-parameters-'));
process.on('exit', () => rmSync(work, {recursive: true, force: true}));
let files = 0;

function page(bytes, args) {
  try {
    return compute.dispatch('parameters', bytes, args);
  } catch (e) {
    return {failed: e.message};
  }
}
function native(operation, path, args) {
  try {
    return JSON.parse(execFileSync(reference, [operation, path, JSON.stringify(args)], {stdio: 'pipe'}).toString());
  } catch (e) {
    return {failed: String(e.stderr).trim().replace(/^failed: /, '')};
  }
}
// The page's answer equals the row run natively, and a table equals the
// preview child's.
function same(path, args, what) {
  const mine = page(readFileSync(path), args);
  assert.deepEqual(mine, native('parameters', path, args), what);
  if (!mine.failed) {
    const preview = native('parameter_preview', path, args);
    for (const key of ['columns', 'kinds', 'rows', 'sha256']) assert.deepEqual(mine[key], preview[key], `${what}: ${key}`);
  }
  return mine;
}

// A workbook package written by Python's zipfile from member texts;
// `encrypt` names members whose headers get the encryption flag, `badCrc`
// those whose CRC-32 (in both headers) is wrong.
function pack(members, {encrypt = [], badCrc = [], method = 'deflated'} = {}) {
  const path = join(work, `p${files++}.xlsx`);
  execFileSync('/usr/bin/python3', ['-c', `
import json, struct, sys, zipfile
plan = json.loads(sys.stdin.read())
kind = zipfile.ZIP_STORED if plan["method"] == "stored" else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(sys.argv[1], "w", kind) as z:
    for name, text in plan["members"].items():
        z.writestr(name, text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text))
data = bytearray(open(sys.argv[1], "rb").read())
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    if info.filename in plan["encrypt"]:
        data[info.header_offset + 6] |= 1
    if info.filename in plan["badCrc"]:
        data[info.header_offset + 14] ^= 0xFF
at = data.find(b"PK\\x01\\x02")
while at >= 0:
    n = struct.unpack_from("<H", data, at + 28)[0]
    name = data[at + 46:at + 46 + n].decode()
    if name in plan["encrypt"]:
        data[at + 8] |= 1
    if name in plan["badCrc"]:
        data[at + 16] ^= 0xFF
    at = data.find(b"PK\\x01\\x02", at + 46)
open(sys.argv[1], "wb").write(data)
`, path], {input: JSON.stringify({members, encrypt, badCrc, method})});
  return path;
}

const MAIN_NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL_NS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL_NS = 'http://schemas.openxmlformats.org/package/2006/relationships';
const GOOD_ROWS =
  '<row r="1"><c r="A1" t="inlineStr"><is><t>Time_s</t></is></c><c r="B1" t="s"><v>0</v></c></row>' +
  '<row r="2"><c r="A2"><v>0</v></c><c r="B2"><v>1.5</v></c></row>';
const GOOD_SHARED = '<si><t>F0</t></si>';

function members(rows = GOOD_ROWS, shared = GOOD_SHARED) {
  return {
    '[Content_Types].xml': '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    '_rels/.rels': `<Relationships xmlns="${PKG_REL_NS}"><Relationship Id="rId1" Type="${REL_NS}/officeDocument" ` +
      'Target="xl/workbook.xml"/></Relationships>',
    'xl/workbook.xml': `<workbook xmlns="${MAIN_NS}" xmlns:r="${REL_NS}"><sheets>` +
      '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
    'xl/_rels/workbook.xml.rels': `<Relationships xmlns="${PKG_REL_NS}">` +
      `<Relationship Id="rId1" Type="${REL_NS}/worksheet" Target="worksheets/sheet1.xml"/>` +
      `<Relationship Id="rId2" Type="${REL_NS}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`,
    'xl/sharedStrings.xml': `<sst xmlns="${MAIN_NS}">${shared}</sst>`,
    'xl/worksheets/sheet1.xml': `<worksheet xmlns="${MAIN_NS}"><sheetData>${rows}</sheetData></worksheet>`,
  };
}
const sheet = (rows) => (m) => {
  m['xl/worksheets/sheet1.xml'] = `<worksheet xmlns="${MAIN_NS}"><sheetData>${rows}</sheetData></worksheet>`;
};
const HEADER = '<row r="1"><c r="A1" t="inlineStr"><is><t>Time_s</t></is></c></row>';

test('workbooks other programs write read as the service reads them', () => {
  // openpyxl: inline strings, styles, its own layout, infinities, an empty
  // cell, text columns, a CJK label.
  const openpyxl = join(work, 'openpyxl.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook(); ws = wb.active
ws.append(['Time_s', 'F0 - Praat', 'textgrid_words', 'notes', '唇面积'])
ws.append([0, 120.5, 'ma', 'a&b <c>', 1e-300])
ws.append([0.01, '+Infinity', '妈', None, -2.5])
ws.append([0.02, None, '', 'line\\r\\nbreak', 3])
ws.append([0.03, 'NaN', 'x', 'tab\\there', 4])
wb.save(sys.argv[1])
`, openpyxl]);
  const table = same(openpyxl, {name: 'openpyxl.xlsx'}, 'openpyxl');
  assert.deepEqual(table.columns, ['Time_s', 'F0 - Praat', 'textgrid_words', 'notes', '唇面积']);
  assert.equal(table.rows.length, 4);

  // Prefixed element names, namespace declarations on cells, character
  // references, CRLF in shared text, stored (not deflated) members.
  const prefixed = members(
    `<x:row r="1" xmlns:x="${MAIN_NS}"><x:c r="A1" t="inlineStr"><x:is><x:t>Time_s</x:t></x:is></x:c>` +
    '<x:c xmlns:r="urn:other" r="B1" t="s"><x:v>0</x:v></x:c><x:c r="C1" t="s"><x:v>1</x:v></x:c></x:row>' +
    '<x:row r="2" xmlns:x="' + MAIN_NS + '"><x:c r="A2"><x:v> 0.5 </x:v></x:c><x:c r="B2"><x:v>+2</x:v></x:c>' +
    '<x:c r="C2" t="str"><x:v>&#x5988;&amp;_x0041_</x:v></x:c></x:row>',
    '<si><t>F0</t></si><si><r><t>note\r\n</t></r><rPh><t>ignored</t></rPh><r><t xml:space="preserve"> two</t></r></si>');
  prefixed['xl/workbook.xml'] = `<w:workbook xmlns:w="${MAIN_NS}" xmlns:rel="${REL_NS}"><w:sheets>` +
    '<w:sheet name="S" sheetId="1" rel:id="rId1"/></w:sheets></w:workbook>';
  for (const method of ['deflated', 'stored']) {
    const t = same(pack(prefixed, {method}), {name: 'P.XLSX'}, `prefixed names, ${method}`);
    assert.deepEqual(t.columns, ['Time_s', 'F0', 'note\n two']);
    assert.deepEqual(t.rows, [[0.5, 2, '妈&A']]);
  }
});

test('the reader\'s refusals have the service\'s texts', () => {
  const nested = '<a>'.repeat(33) + '</a>'.repeat(33);
  const cases = [
    ['second worksheet', (m) => {
      m['xl/workbook.xml'] = `<workbook xmlns="${MAIN_NS}" xmlns:r="${REL_NS}"><sheets><sheet name="S" sheetId="1" ` +
        'r:id="rId1"/><sheet name="T" sheetId="2" r:id="rId1"/></sheets></workbook>';
    }, 'Expected one parameter worksheet'],
    ['doctype', (m) => { m['xl/worksheets/sheet1.xml'] = '<!DOCTYPE x [<!ENTITY e "e">]>' + m['xl/worksheets/sheet1.xml']; },
      'XML entities are unsupported'],
    ['external link part', (m) => { m['xl/externalLinks/externalLink1.xml'] = '<externalLink/>'; },
      'External workbook links are unsupported'],
    ['external target', (m) => {
      m['xl/_rels/workbook.xml.rels'] = m['xl/_rels/workbook.xml.rels'].replace('</Relationships>',
        '<Relationship Id="rId9" Type="x" Target="http://e/" TargetMode = \'External\'/></Relationships>');
    }, 'External workbook links are unsupported'],
    ['NUL byte', (m) => { m['docProps/app.xml'] = '<a>\0</a>'; }, 'Unsupported XML encoding'],
    ['NUL past the first 64 KiB', (m) => { m['docProps/app.xml'] = `<a>${' '.repeat(70000)}\0</a>`; },
      'Unsupported XML encoding'],
    ['not UTF-8', (m) => { m['docProps/app.xml'] = [0x3c, 0x61, 0x3e, 0xff, 0x3c, 0x2f, 0x61, 0x3e]; },
      'Invalid legacy parameter table'],
    ['broken XML', (m) => { m['docProps/app.xml'] = '<a><b></a>'; }, 'Invalid legacy parameter table'],
    ['undeclared entity', (m) => { m['docProps/app.xml'] = '<a>&nope;</a>'; }, 'Invalid legacy parameter table'],
    ['empty part', (m) => { m['docProps/app.xml'] = ''; }, 'Invalid legacy parameter table'],
    ['missing sheet', (m) => { delete m['xl/worksheets/sheet1.xml']; }, 'Invalid legacy parameter table'],
    ['formula', sheet(`${HEADER}<row r="2"><c r="A2"><f>1-1</f><v>0</v></c></row>`),
      'Formula or error cell in legacy table'],
    ['error cell', sheet(`${HEADER}<row r="2"><c r="A2" t="e"><v>#DIV/0!</v></c></row>`),
      'Formula or error cell in legacy table'],
    ['cell without reference', sheet('<row r="1"><c t="inlineStr"><is><t>Time_s</t></is></c></row>'),
      'Invalid worksheet cell coordinate'],
    ['leading zero row', sheet('<row r="1"><c r="A01"><v>1</v></c></row>'), 'Invalid worksheet cell coordinate'],
    ['cells out of order', sheet('<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>1</v></c></row>'),
      'Invalid worksheet cell coordinate'],
    ['column IW', sheet('<row r="1"><c r="IW1"><v>1</v></c></row>'), 'legacy_worksheet_extent_budget'],
    ['row past cells', sheet('<row r="200001"/>'), 'legacy_worksheet_extent_budget'],
    ['row without index', sheet('<row><c r="A1"><v>1</v></c></row>'), 'legacy_worksheet_extent_budget'],
    ['deep nesting', (m) => { m['docProps/app.xml'] = nested; }, 'legacy_xml_structure_budget'],
    ['many members', (m) => { for (let i = 0; i < 130; i++) m[`extra/${i}.bin`] = 'x'; }, 'legacy_xml_budget'],
    ['empty sheet', sheet(''), 'Empty parameter worksheet'],
    ['unlabelled column', sheet(`${HEADER}<row r="2"><c r="A2"><v>0</v></c><c r="B2"><v>1</v></c></row>`),
      'Unlabelled parameter column'],
    ['numeric header', sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>Time_s</t></is></c><c r="B1"><v>3</v></c></row>'),
      'Parameter headers must be nonempty text'],
    ['shared string out of range', sheet('<row r="1"><c r="A1" t="s"><v>7</v></c></row>'), 'Invalid legacy parameter table'],
    ['no Time_s', sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>time</t></is></c></row><row r="2"><c r="A2"><v>0</v></c></row>'),
      'Unique columns and Time_s are required'],
  ];
  for (const [what, change, text] of cases) {
    const m = members();
    change(m);
    assert.deepEqual(same(pack(m), {name: 'old.xlsx'}, what), {failed: text}, what);
  }
  const encrypted = pack(members(), {encrypt: ['xl/worksheets/sheet1.xml']});
  assert.deepEqual(same(encrypted, {name: 'e.xlsx'}, 'encrypted member'), {failed: 'Encrypted workbook'});
  const text = join(work, 'hello.xlsx');
  writeFileSync(text, 'hello');
  assert.deepEqual(same(text, {name: 'hello.xlsx'}, 'not a package'), {failed: 'Invalid legacy parameter table'});
  // A member whose bytes do not match its CRC-32.
  const damaged = pack(members(), {badCrc: ['xl/worksheets/sheet1.xml']});
  assert.deepEqual(same(damaged, {name: 'd.xlsx'}, 'CRC mismatch'), {failed: 'Invalid legacy parameter table'});
});

test('names, bounds and SQLite files in the browser', () => {
  const good = pack(members());
  assert.deepEqual(same(good, {name: 'table.csv'}, 'other ending'), {failed: 'Unsupported parameter format'});
  assert.deepEqual(page(readFileSync(good), {}), {failed: 'Invalid browser arguments'});
  assert.deepEqual(page(Buffer.alloc(16_000_001), {name: 'a.xlsx'}), {failed: 'parameter_input_budget'});
  // The browser reads no SQLite file: one that passes the header check gets
  // the reader's format failure, and a bad header the same text natively.
  const db = join(work, 't.zav.sqlite');
  execFileSync('/usr/bin/python3', ['-c', `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1]); c.execute('CREATE TABLE params ("Time_s" REAL, "F0" REAL)')
c.execute('INSERT INTO params VALUES (0, 1.5)'); c.commit()
`, db]);
  assert.ok(native('parameters', db, {name: 't.zav.sqlite'}).rows.length === 1);
  assert.deepEqual(page(readFileSync(db), {name: 't.zav.sqlite'}), {failed: 'Invalid or excessive legacy SQLite'});
  assert.deepEqual(same(good, {name: 'a.zav.sqlite3'}, 'bad SQLite header'), {failed: 'Invalid SQLite header'});
});

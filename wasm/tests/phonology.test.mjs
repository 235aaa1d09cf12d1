// The phonology row in Node: the page's inspection and preview of a
// syllabary table against the service's (the reference program reads the
// same bytes with libzip, expat, FreeXL and ICU; the page with its own
// readers), for each format the page accepts, numbers under date formats,
// ZIP64 archives, and for hostile packages.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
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

const data = join(dirname(fileURLToPath(import.meta.url)), 'data');
const work = mkdtempSync(join(tmpdir(), 'zav-m14-'));
process.on('exit', () => rmSync(work, {recursive: true, force: true}));

// The row's answer or failure text, in the page and natively.
function page(bytes, args) {
  try {
    return compute.dispatch('phonology', bytes, args);
  } catch (e) {
    return {failed: e.message};
  }
}
function native(path, args) {
  try {
    return JSON.parse(execFileSync(reference, ['phonology', path, JSON.stringify(args)], {stdio: 'pipe'}).toString());
  } catch (e) {
    return {failed: String(e.stderr).trim().replace(/^failed: /, '')};
  }
}
function same(path, bytes, args, what) {
  const mine = page(bytes, args);
  assert.deepEqual(mine, native(path, args), what);
  return mine;
}

const SETTINGS_EDIT = (config) => ({
  ...config,
  final_map: {'ʅ': 'ɿ'},
  final_order: config.final_order.filter((f) => f !== 'ʅ').reverse(),
  tone_map: {...config.tone_map, 55: '阴平'},
});

test('the page inspects and previews each kind of table as the service does', () => {
  const tables = [
    // [file, table_index, encoding]
    ['同音字表.xlsx', 1, 'auto'],        // inline strings (openpyxl)
    ['同音字表-calc.xlsx', 1, 'auto'],   // shared strings (LibreOffice)
    ['同音字表.xls', 1, 'auto'],         // BIFF8: shared strings across CONTINUE records, RK and numbers
    ['同音字表-公式.xls', 1, 'auto'],    // syllables and notes as formulas, read as their stored results
    ['同音字表.docx', 0, 'auto'],
    ['同音字表.csv', 0, 'gb18030'],      // IPA and a supplementary character in four-byte form
  ];
  for (const [file, table_index, encoding] of tables) {
    const path = join(data, file);
    const bytes = readFileSync(path);
    const base = {computation_revision: 'm14/2', table_index, encoding, start_row: 2, character_column: 1, ipa_column: 2,
      note_column: 3};
    const inspected = same(path, bytes, {name: file, config: {...base, action: 'inspect'}}, `${file} inspected`);
    assert.ok(inspected.total_rows > 300, `${file}: ${JSON.stringify(inspected).slice(0, 200)}`);
    const preview = same(path, bytes, {name: file, config: {...base, action: 'preview'}}, `${file} previewed`);
    assert.ok(preview.analysis.unique_finals.includes('ʅ') && preview.analysis.rows.length > 300, file);
    const edited = same(path, bytes, {name: file, config: {...base, action: 'preview', settings: SETTINGS_EDIT(preview.config)}},
      `${file} previewed under edited settings`);
    assert.ok(!edited.analysis.unique_finals.includes('ʅ'), file);
    // Sheets, start rows and columns people change.
    for (const change of [{start_row: 40}, {note_column: null}, {ipa_column: 1, character_column: 2}, {table_index: 0}]) {
      same(path, bytes, {name: file, config: {...base, ...change, action: 'preview'}}, `${file} ${JSON.stringify(change)}`);
    }
  }
  const csv = readFileSync(join(data, '同音字表.csv'));
  const previewed = page(csv, {name: 't.csv', config: {action: 'preview', computation_revision: 'm14/2', encoding: 'gb18030'}});
  assert.ok(previewed.analysis.rows.some((r) => r.character === '𠀀' && r.ipa === 'ma55'), 'the supplementary character decoded');
});

// A BIFF8 cell format record's header: type 0x00E0, 20 bytes.
const XF_RECORD = Buffer.from([0xe0, 0x00, 0x14, 0x00]);

test('numbers under date and time formats in .xls read as the service\'s calendar text', () => {
  // Sheets of 24 rows (all of them in the inspection's sample): a number
  // under a format, the same number unformatted, the format's text.
  for (const [file, dates] of [['日期.xls', ['2024-03-15', '13:45:30', '1900-02-29', '2024-03-15 24:00:00']],
    ['日期-1904.xls', ['2024-03-15', '1904-01-02', '1908-01-02']]]) {
    const path = join(data, file);
    const bytes = readFileSync(path);
    const seen = new Set();
    const tables = page(bytes, {name: file, config: {action: 'inspect', computation_revision: 'm14/2', table_index: 0}}).tables;
    assert.equal(tables?.length, 6, file);
    tables.forEach((_, table_index) => {
      const args = {name: file, config: {action: 'inspect', computation_revision: 'm14/2', table_index}};
      for (const row of same(path, bytes, args, `${file} sheet ${table_index}`).sample) seen.add(row.cells[0]);
    });
    for (const text of dates) assert.ok(seen.has(text), `${file}: ${text}`);
    assert.ok(seen.has('45366.6'), `${file}: a number under a format that is no date`);
    // The built-in formats a workbook need not write out: each cell format
    // of the workbook's own number formats (ids from 164) turned to one.
    const builtin = Buffer.from(bytes);
    // (the locale's own built-in ids, 27-36 and 50-58, among them).
    const ids = [14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47, 1, 2, 10, 11, 49, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
      50, 51, 52, 53, 54, 55, 56, 57, 58];
    let turned = 0;
    for (let at = builtin.indexOf(XF_RECORD); at >= 0; at = builtin.indexOf(XF_RECORD, at + 4)) {
      if (builtin.readUInt16LE(at + 6) >= 164) builtin.writeUInt16LE(ids[turned++ % ids.length], at + 6);
    }
    assert.ok(turned > ids.length, `${file}: ${turned} cell formats`);
    const patched = join(work, `builtin-${file}`);
    writeFileSync(patched, builtin);
    tables.forEach((_, table_index) => {
      same(patched, builtin, {name: file, config: {action: 'inspect', computation_revision: 'm14/2', table_index}},
        `${file} sheet ${table_index} under built-in formats`);
    });
  }
});

// A BIFF8 workbook in a compound file, written record by record: the
// workbook globals (code page, date system, FORMAT and XF records, the
// sheets' BOUNDSHEET records), then each sheet (BOF, DIMENSIONS, the
// given cell records, EOF). The stream is padded to 4,096 bytes, so it
// lives in the file's ordinary sectors.
const le = (width, ...values) => {
  const b = Buffer.alloc(width * values.length);
  values.forEach((v, i) => (width === 2 ? b.writeUInt16LE(v, 2 * i) : b.writeUInt32LE(v, 4 * i)));
  return b;
};
function biff(type, ...parts) {
  const body = Buffer.concat(parts);
  return Buffer.concat([le(2, type, body.length), body]);
}
// A string's option byte and characters: one byte each when all fit in
// Latin-1, UTF-16LE otherwise; after a 16-bit or an 8-bit count.
function biffChars(s) {
  const narrow = [...s].every((c) => c.codePointAt(0) < 256);
  return {units: Buffer.from(s, 'utf16le').length / 2,
    bytes: Buffer.concat([Buffer.from([narrow ? 0 : 1]), Buffer.from(s, narrow ? 'latin1' : 'utf16le')])};
}
const biffString = (s) => Buffer.concat([le(2, biffChars(s).units), biffChars(s).bytes]);
const biffShortString = (s) => Buffer.concat([Buffer.from([biffChars(s).units]), biffChars(s).bytes]);
const f64 = (x) => {
  const b = Buffer.alloc(8);
  b.writeDoubleLE(x);
  return b;
};
const xlsCell = {
  number: (r, c, xf, x) => biff(0x0203, le(2, r, c, xf), f64(x)),
  rk: (r, c, xf, whole) => biff(0x027e, le(2, r, c, xf), le(4, ((whole << 2) | 2) >>> 0)),
  mulrk: (r, c, wholes) => biff(0x00bd, le(2, r, c), ...wholes.map((w) => Buffer.concat([le(2, 0), le(4, ((w << 2) | 2) >>> 0)])),
    le(2, c + wholes.length - 1)),
  label: (r, c, xf, s) => biff(0x0204, le(2, r, c, xf), biffString(s)),
  blank: (r, c) => biff(0x0201, le(2, r, c, 0)),
  dimensions: (rows, columns) => biff(0x0200, le(4, 0, rows), le(2, 0, columns, 0)),
  boolerr: (r, c, xf, value, isError) => biff(0x0205, le(2, r, c, xf), Buffer.from([value, isError ? 1 : 0])),
  // A formula (=1) and its cached result: a number, or {kind, value} in the
  // result's first and third bytes with 0xFFFF in its last two (kind 0 a
  // string, in the STRING record after it; 1 a boolean; 2 an error; 3 "").
  formula: (r, c, xf, result, text) => {
    const cached = typeof result === 'number' ? f64(result) : Buffer.alloc(8);
    if (typeof result !== 'number') {
      cached[0] = result.kind;
      cached[2] = result.value ?? 0;
      cached.writeUInt16LE(0xffff, 6);
    }
    const expression = Buffer.from([0x1e, 1, 0]);
    return Buffer.concat([biff(0x0006, le(2, r, c, xf), cached, le(2, 0), le(4, 0), le(2, expression.length), expression),
      ...(text === undefined ? [] : [biff(0x0207, biffString(text))])]);
  },
};
// sheets: [{name, rows, columns, cells: [record]}] (no DIMENSIONS record
// where rows is undefined); formats: [[id, text]];
// xfs: the number format id of each cell format, in order.
function xlsWorkbook({sheets, formats = [], xfs = [0]}) {
  const bof = (kind) => biff(0x0809, le(2, 0x0600, kind, 0x0dbb, 0x07cc), le(4, 0, 6));
  const globals = [bof(0x0005), biff(0x0042, le(2, 0x04b0)), biff(0x0022, le(2, 0)),
    ...formats.map(([id, text]) => biff(0x041e, le(2, id), biffString(text))),
    ...xfs.map((id) => biff(0x00e0, le(2, 0, id), Buffer.alloc(16)))];
  const bodies = sheets.map((s) => Buffer.concat([bof(0x0010), ...(s.rows === undefined ? [] : [xlsCell.dimensions(s.rows, s.columns)]),
    ...s.cells, biff(0x000a)]));
  const bound = (s, at) => biff(0x0085, le(4, at), Buffer.from([0, 0]), biffShortString(s.name));
  let at = Buffer.concat(globals).length + sheets.reduce((n, s) => n + bound(s, 0).length, 0) + 4;
  const sheetRecords = sheets.map((s, i) => {
    const record = bound(s, at);
    at += bodies[i].length;
    return record;
  });
  const records = Buffer.concat([...globals, ...sheetRecords, biff(0x000a), ...bodies]);
  const size = Math.max(records.length, 4096);
  const stream = Buffer.concat([records, Buffer.alloc(Math.ceil(size / 512) * 512 - records.length)]);
  // Sector 0 holds the allocation table, 1 the directory, 2 on the stream.
  const sectors = stream.length / 512;
  assert.ok(sectors + 2 <= 128, 'one allocation sector');
  const fat = Buffer.alloc(512, 0xff);
  fat.writeUInt32LE(0xfffffffd, 0);
  fat.writeUInt32LE(0xfffffffe, 4);
  for (let s = 0; s < sectors; s++) fat.writeUInt32LE(s + 1 < sectors ? s + 3 : 0xfffffffe, 4 * (s + 2));
  const entry = (name, type, child, start, length) => {
    const e = Buffer.alloc(128);
    if (name) Buffer.from(name + '\0', 'utf16le').copy(e);
    if (name) e.writeUInt16LE(2 * (name.length + 1), 64);
    e[66] = type;
    e[67] = 1;
    le(4, 0xffffffff, 0xffffffff, child).copy(e, 68);
    le(4, start, length).copy(e, 116);
    return e;
  };
  const header = Buffer.alloc(512, 0xff);
  Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]).copy(header);
  Buffer.alloc(68 - 8).copy(header, 8);
  le(2, 0x3e, 3, 0xfffe, 9, 6).copy(header, 24);
  le(4, 1, 1, 0, 4096, 0xfffffffe, 0, 0xfffffffe, 0, 0).copy(header, 44);  // one table sector, the directory at 1
  return Buffer.concat([header, fat, entry('Root Entry', 5, 1, 0xfffffffe, 0), entry('Workbook', 2, 0xffffffff, 2, size),
    entry('', 0, 0xffffffff, 0, 0), entry('', 0, 0xffffffff, 0, 0), stream]);
}

test('formula, boolean and error cells of .xls, the locale\'s built-in formats and sheets\' declared sizes read as the service reads them', () => {
  const file = join(work, 'cells.xls');
  const inspect = (bytes, what, table_index = 0) => {
    writeFileSync(file, bytes);
    return same(file, bytes, {name: 'cells.xls', config: {action: 'inspect', computation_revision: 'm14/2', table_index}}, what);
  };
  // Row 1: formulas' cached numbers (one under a date format), strings
  // (narrow and wide, in the STRING record), booleans, errors and "".
  // Row 2: booleans and errors in BOOLERR records, under no format and a
  // date format. Row 3: one number under each cell format: built-in date
  // and time ids, the locale's built-in ids (27-36, 50-58), with and
  // without FORMAT records of their own, and FORMAT records that give a
  // built-in date id another text.
  const ids = [14, 18, 22, 45, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 50, 51, 52, 53, 54, 55, 56, 57, 58, 0, 2, 176];
  const formats = [[14, '0.00'], [18, 'yyyy-mm-dd'], [31, 'yyyy"年"m"月"d"日"'], [50, '0.00'], [57, 'h:mm:ss'], [58, 'mm-dd'],
    [2, 'yyyy-mm-dd'], [176, 'General']];
  const xfs = [0, ...ids];
  const date = xfs.indexOf(14);
  const formulas = [42, 3.25, {kind: 1, value: 1}, {kind: 1, value: 0}, {kind: 2, value: 0x07}, {kind: 2, value: 0x2a}, {kind: 3}];
  const cells = [
    ...formulas.map((result, c) => xlsCell.formula(0, c, 0, result)),
    xlsCell.formula(0, formulas.length, date, 45366.5),
    xlsCell.formula(0, formulas.length + 1, 0, {kind: 0}, 'tsʰɿ²¹ 字'),
    xlsCell.formula(0, formulas.length + 2, 0, {kind: 0}, 'abc'),
    ...[[1, false], [0, false], [2, false], [0x00, true], [0x07, true], [0x2a, true], [0xff, true]].flatMap(([value, isError], c) =>
      [xlsCell.boolerr(1, 2 * c, 0, value, isError), xlsCell.boolerr(1, 2 * c + 1, date, value, isError)]),
    ...ids.map((_, c) => xlsCell.number(2, c, c + 1, 45366.75)),
    xlsCell.label(3, 0, 0, '字'), xlsCell.rk(3, 1, date, 45366), xlsCell.mulrk(3, 2, [5, 6]), xlsCell.blank(3, 4),
  ];
  const good = {name: 'S', rows: 4, columns: 30, cells};
  const read = inspect(xlsWorkbook({sheets: [good], formats, xfs}), 'formula, boolean and error cells');
  const row = (n) => read.sample.find((r) => r.row === n).cells;
  assert.deepEqual(row(1).slice(0, formulas.length + 3), ['42', '3.25', '1', '0', '', '', '', '2024-03-15', 'tsʰɿ²¹ 字', 'abc']);
  assert.deepEqual(row(4).slice(0, 4), ['字', '2024-03-15', '5', '6']);
  assert.ok(row(3).includes('2024-03-15') && row(3).includes('45366.75'), JSON.stringify(row(3)));
  assert.ok(row(2).includes('1') && row(2).includes('0'), JSON.stringify(row(2)));
  // A value outside the sheet's declared size damages the workbook (a
  // formula only in the chosen sheet); a blank cell there is passed over.
  // The same cell in another sheet than the chosen one changes nothing.
  const outside = [['number', (r, c) => xlsCell.number(r, c, 0, 1.5), true], ['rk', (r, c) => xlsCell.rk(r, c, 0, 7), true],
    ['boolean', (r, c) => xlsCell.boolerr(r, c, 0, 1, false), true], ['label', (r, c) => xlsCell.label(r, c, 0, 'x'), true],
    ['multiple rk', (r, c) => xlsCell.mulrk(r, c, [1, 2]), true], ['blank', (r, c) => xlsCell.blank(r, c), false],
    ['formula', (r, c) => xlsCell.formula(r, c, 0, 2), true]];
  for (const [what, record, refused] of outside) {
    for (const [r, c] of [[4, 0], [0, 30]]) {
      const sheet = {...good, cells: [...cells, record(r, c)]};
      const mine = inspect(xlsWorkbook({sheets: [sheet], formats, xfs}), `${what} at ${r},${c}`);
      assert.equal(mine.failed, refused ? 'm14_decode_failed' : undefined, `${what} at ${r},${c}`);
      if (c === 0) inspect(xlsWorkbook({sheets: [good, sheet], formats, xfs}), `${what} at ${r},${c} in another sheet`);
    }
  }
  // Sheets without a DIMENSIONS record (as large as their values reach,
  // formulas included, a MULRK record only as far as its first cell; blank
  // cells reach nowhere; only the last sheet may lack one), or with
  // several, or with one after their cells.
  const d = xlsCell.dimensions;
  const layouts = [
    ['no size', [xlsCell.number(0, 0, 0, 7), xlsCell.boolerr(5, 4, 0, 1, false), xlsCell.formula(9, 9, 0, 2), xlsCell.blank(8, 8)], null],
    ['no size, a MULRK past its reach', [xlsCell.number(0, 0, 0, 7), xlsCell.mulrk(3, 1, [5, 6])], 'm14_decode_failed'],
    ['no size, a MULRK within a label\'s reach', [xlsCell.mulrk(3, 1, [5, 6]), xlsCell.label(4, 2, 0, 'x')], null],
    ['no size, no values', [], null],
    ['two sizes, the later larger', [d(2, 2), xlsCell.number(0, 0, 0, 7), d(4, 4), xlsCell.number(3, 3, 0, 8)], null],
    ['two sizes, a value outside the later', [d(4, 4), xlsCell.number(3, 3, 0, 7), d(2, 2), xlsCell.number(3, 3, 0, 8)],
      'm14_decode_failed'],
    ['the size after the values', [xlsCell.number(0, 0, 0, 7), xlsCell.number(5, 5, 0, 9), d(2, 2)], null],
  ];
  for (const [what, layout, code] of layouts) {
    const mine = inspect(xlsWorkbook({sheets: [{name: 'S', rows: 1, columns: 1, cells: []}, {name: 'T', cells: layout}]}), what, 1);
    assert.equal(mine.failed, code ?? undefined, what);
    if (what === 'no size') assert.equal(mine.column_count, 10, 'a formula at J10 reaches');
  }
  const unsized = inspect(xlsWorkbook({sheets: [{name: 'S', cells: layouts[0][1]}, {name: 'T', rows: 1, columns: 1, cells: []}]}),
    'a sheet without a size before another', 1);
  assert.equal(unsized.failed, 'm14_decode_failed');
  // The same numbers in an .xlsx under the same cell formats (the locale's
  // built-in ids without, and some ids with, a numFmt of their own).
  const xlsxFile = join(work, 'formats.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
ids, formats = [int(i) for i in sys.argv[2].split(",")], dict(f.split("=", 1) for f in sys.argv[3].split(";"))
esc = lambda t: t.replace("&", "&amp;").replace('"', "&quot;")
parts = {
  "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>',
  "_rels/.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
  "xl/workbook.xml": '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
  "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>',
  "xl/styles.xml": '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="%d">%s</numFmts><cellXfs count="%d"><xf numFmtId="0"/>%s</cellXfs></styleSheet>' % (
    len(formats), "".join('<numFmt numFmtId="%s" formatCode="%s"/>' % (k, esc(v)) for k, v in formats.items()),
    len(ids) + 1, "".join('<xf numFmtId="%d" applyNumberFormat="1"/>' % i for i in ids)),
  "xl/worksheets/sheet1.xml": '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:B%d"/><sheetData>%s</sheetData></worksheet>' % (
    len(ids), "".join('<row r="%d"><c r="A%d" s="%d"><v>45366.75</v></c><c r="B%d" t="inlineStr"><is><t>%d</t></is></c></row>' % (k + 1, k + 1, k + 1, k + 1, i) for k, i in enumerate(ids))),
}
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as out:
    for name, text in parts.items():
        out.writestr(name, '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' + text)
`, xlsxFile, ids.join(','), formats.map(([id, text]) => `${id}=${text}`).join(';')]);
  const xlsx = readFileSync(xlsxFile);
  const fromXlsx = same(xlsxFile, xlsx, {name: 'formats.xlsx', config: {action: 'inspect', computation_revision: 'm14/2', table_index: 0}},
    'numbers under the locale\'s built-in formats in .xlsx');
  assert.equal(fromXlsx.sample.length, Math.min(ids.length, 24));
  assert.ok(fromXlsx.sample.every((r) => r.cells[0] !== ''), JSON.stringify(fromXlsx.sample[0]));
});

test('ZIP members stored or deflated in fixed or dynamic Huffman blocks, and ZIP64 archives, read alike', () => {
  // The LibreOffice workbook packed again by Python's zipfile: stored, and
  // deflated with zlib's fixed-code strategy and at its default; and as a
  // ZIP64 archive (force_zip64 for the local headers; zipfile's limits
  // lowered so that the central directory's sizes and offsets and the end
  // records take their ZIP64 forms too).
  for (const strategy of ['stored', 'Z_FIXED', 'Z_DEFAULT_STRATEGY', 'ZIP64']) {
    const path = join(work, `packed-${strategy}.xlsx`);
    execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile, zlib
strategy = sys.argv[3]
if strategy == "ZIP64":
    zipfile.ZIP64_LIMIT = 0
    zipfile.ZIP_FILECOUNT_LIMIT = 0
elif strategy != "stored":
    zipfile._get_compressor = lambda kind, level=None: zlib.compressobj(9, zlib.DEFLATED, -15, 8, getattr(zlib, strategy))
src = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED if strategy == "stored" else zipfile.ZIP_DEFLATED) as out:
    for item in src.infolist():
        with out.open(item.filename, "w", force_zip64=strategy == "ZIP64") as member:
            member.write(src.read(item.filename))
`, join(data, '同音字表-calc.xlsx'), path, strategy]);
    const bytes = readFileSync(path);
    if (strategy === 'ZIP64') assert.ok(bytes.includes(Buffer.from('PK\x06\x06', 'latin1')), 'a ZIP64 end record');
    const args = {name: 'a.xlsx', config: {action: 'preview', computation_revision: 'm14/2', table_index: 1}};
    const mine = same(path, bytes, args, strategy);
    assert.ok(mine.analysis.rows.length > 300, strategy);
    if (strategy !== 'ZIP64') continue;
    // A ZIP64 size past the expanded budget, and a locator pointing past
    // its end record, refused with the service's codes.
    const entry = [...bytes.keys()].find((at) => bytes.readUInt32LE(at) === 0x02014b50 &&
      bytes.subarray(at + 46, at + 46 + bytes.readUInt16LE(at + 28)).toString() === 'xl/sharedStrings.xml');
    assert.ok(entry > 0);
    const huge = Buffer.from(bytes);
    const extra = entry + 46 + huge.readUInt16LE(entry + 28);
    assert.equal(huge.readUInt16LE(extra), 1, 'a ZIP64 extra field');
    huge.writeUInt32LE(16, extra + 8);  // 64 GiB more than it holds
    const lost = Buffer.from(bytes);
    const locator = lost.lastIndexOf(Buffer.from('PK\x06\x07', 'latin1'));
    lost.writeUInt32LE(lost.length, locator + 8);
    for (const [what, hostile, code] of [['64 GiB declared', huge, 'm14_expanded_budget'], ['lost end record', lost, 'm14_decode_failed']]) {
      const file = join(work, `${what}.xlsx`);
      writeFileSync(file, hostile);
      assert.deepEqual(same(file, hostile, args, what), {failed: code}, what);
    }
    // Disks: the service's reader takes the ZIP64 locator's disk field as
    // two 16-bit numbers (0xFFFF standing for the ZIP64 end record's own),
    // and reads past the end record's disk fields beside a ZIP64 end
    // record, the locator's count of disks and the entries' disks. An
    // archive that spans disks, or whose directory is not all on this
    // one, is refused; one that merely says odd things there is read.
    const record = bytes.lastIndexOf(Buffer.from('PK\x06\x06', 'latin1'));
    const end = bytes.lastIndexOf(Buffer.from('PK\x05\x06', 'latin1'));
    const edited = (edit) => {
      const out = Buffer.from(bytes);
      edit(out);
      return out;
    };
    // An entry's disk in its ZIP64 field (the entry's own at 0xFFFF): the
    // directory grows by 4 bytes, and the ZIP64 end record moves with it.
    const diskField = (disk) => {
      const length = bytes.readUInt16LE(extra + 2);
      const out = Buffer.concat([bytes.subarray(0, extra + 4 + length), le(4, disk), bytes.subarray(extra + 4 + length)]);
      out.writeUInt16LE(length + 4, extra + 2);
      out.writeUInt16LE(bytes.readUInt16LE(entry + 30) + 4, entry + 30);
      out.writeUInt16LE(0xffff, entry + 34);
      out.writeBigUInt64LE(out.readBigUInt64LE(locator + 4 + 8) + 4n, locator + 4 + 8);
      out.writeBigUInt64LE(out.readBigUInt64LE(record + 4 + 40) + 4n, record + 4 + 40);
      return out;
    };
    const disks = [
      ['the locator names disk 1', (b) => b.writeUInt32LE(1, locator + 4), 'm14_decode_failed'],
      ['the locator\'s count standing for the end record\'s, 1', (b) => {
        b.writeUInt32LE(0x0000ffff, locator + 4);
        b.writeUInt32LE(1, record + 16);
      }, 'm14_decode_failed'],
      ['the locator\'s disk standing for the end record\'s, 2', (b) => {
        b.writeUInt32LE(0xffff0000, locator + 4);
        b.writeUInt32LE(2, record + 20);
      }, 'm14_decode_failed'],
      ['fewer entries on this disk than in all', (b) => b.writeBigUInt64LE(b.readBigUInt64LE(record + 32) - 1n, record + 24),
        'm14_decode_failed'],
      ['the locator\'s numbers standing for the end record\'s, 0', (b) => b.writeUInt32LE(0xffffffff, locator + 4), null],
      ['the locator counting 2 disks', (b) => b.writeUInt32LE(2, locator + 16), null],
      ['the end record\'s disks and counts', (b) => {
        b.writeUInt16LE(1, end + 4);
        b.writeUInt16LE(1, end + 6);
        b.writeUInt16LE(3, end + 10);
      }, null],
      ['the ZIP64 end record\'s disks', (b) => {
        b.writeUInt32LE(1, record + 16);
        b.writeUInt32LE(1, record + 20);
      }, null],
      ['an entry on disk 1', (b) => b.writeUInt16LE(1, entry + 34), null],
    ];
    for (const [what, edit, code] of [...disks.map(([w, e, c]) => [w, edited(e), c]),
      ['an entry\'s disk 1 in its ZIP64 field', diskField(1), null]]) {
      const file = join(work, 'disks.xlsx');
      writeFileSync(file, edit);
      const mine = same(file, edit, args, what);
      if (code) assert.deepEqual(mine, {failed: code}, what);
      else assert.ok(mine.analysis.rows.length > 300, what);
    }
    // Without ZIP64: the end record's disks and its count of entries on
    // this disk must be those of a one-disk archive; an entry's disk is
    // read past.
    const plain = readFileSync(join(data, '同音字表-calc.xlsx'));
    const plainEnd = plain.lastIndexOf(Buffer.from('PK\x05\x06', 'latin1'));
    const first = plain.indexOf(Buffer.from('PK\x01\x02', 'latin1'));
    for (const [what, at, value, code] of [['on disk 1', plainEnd + 4, 1, 'm14_decode_failed'],
      ['the directory on disk 1', plainEnd + 6, 1, 'm14_decode_failed'],
      ['fewer entries on this disk', plainEnd + 8, plain.readUInt16LE(plainEnd + 10) - 1, 'm14_decode_failed'],
      ['an entry on disk 2', first + 34, 2, null], ['an entry on disk 0xFFFF', first + 34, 0xffff, null]]) {
      const b = Buffer.from(plain);
      b.writeUInt16LE(value, at);
      const file = join(work, 'disks.xlsx');
      writeFileSync(file, b);
      const mine = same(file, b, args, `no ZIP64, ${what}`);
      if (code) assert.deepEqual(mine, {failed: code}, what);
      else assert.ok(mine.analysis.rows.length > 300, what);
    }
  }
});

test('refusals of damaged and hostile tables are the service\'s codes', () => {
  const xlsx = readFileSync(join(data, '同音字表-calc.xlsx'));
  const central = (bytes) => {
    const out = [];
    for (let at = 0; at + 4 <= bytes.length; at++) {
      if (bytes[at] === 0x50 && bytes[at + 1] === 0x4b && bytes[at + 2] === 1 && bytes[at + 3] === 2) out.push(at);
    }
    return out;
  };
  const memberAt = (bytes, name) => central(bytes).find((at) => {
    const n = bytes[at + 28] | (bytes[at + 29] << 8);
    return Buffer.from(bytes.subarray(at + 46, at + 46 + n)).toString() === name;
  });
  // A header that understates the expanded size, in the central directory
  // and the local header alike.
  const lying = Uint8Array.from(xlsx);
  const at = memberAt(lying, 'xl/sharedStrings.xml');
  const view = new DataView(lying.buffer);
  view.setUint32(at + 24, 64, true);
  view.setUint32(view.getUint32(at + 42, true) + 22, 64, true);
  // A damaged deflate stream, and a broken CRC.
  const damaged = Uint8Array.from(xlsx);
  damaged[view.getUint32(memberAt(damaged, 'xl/worksheets/sheet2.xml') + 42, true) + 80] ^= 0xff;
  const crc = Uint8Array.from(xlsx);
  crc[memberAt(crc, 'xl/worksheets/sheet2.xml') + 16] ^= 1;
  // A .xls whose records are cut short.
  const xls = readFileSync(join(data, '同音字表.xls'));
  const brokenXls = Uint8Array.from(xls);
  brokenXls.fill(0xff, 2048, 2600);
  // Entity expansion: a document type declaring nested entities in the
  // shared strings.
  const entities = join(work, 'entities.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
bomb = '<!DOCTYPE sst [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as out:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == "xl/sharedStrings.xml":
            data = data.replace(b"?>", b"?>" + bomb.encode(), 1).replace(b"<t", b"<t>&b;</t><t", 1)
        out.writestr(item.filename, data)
`, join(data, '同音字表-calc.xlsx'), entities]);
  const cases = [
    ['entity expansion', readFileSync(entities), 'a.xlsx', 'm14_decode_failed'],
    ['lying header', lying, 'a.xlsx', 'm14_expanded_budget'],
    ['damaged stream', damaged, 'a.xlsx', null],
    ['broken CRC', crc, 'a.xlsx', 'm14_decode_failed'],
    ['broken BIFF records', brokenXls, 'a.xls', null],
    ['not a ZIP', new TextEncoder().encode('PK\x03\x04 not really'), 'a.xlsx', 'm14_decode_failed'],
    ['GB18030 cut inside a character', Uint8Array.from([0x61, 0x2c, 0x81, 0x30, 0x81]), 'a.csv', 'm14_decode_failed'],
  ];
  for (const [what, bytes, name, code] of cases) {
    const path = join(work, name);
    writeFileSync(path, bytes);
    const args = {name, config: {action: 'inspect', computation_revision: 'm14/2', table_index: 1, encoding: 'gb18030'}};
    if (name.endsWith('.csv')) args.config.table_index = 0;
    // Damage the service's readers tell apart in their own way need only be
    // refused; the rest with the service's code.
    const mine = code ? same(path, bytes, args, what) : page(bytes, args);
    if (code) assert.deepEqual(mine, {failed: code}, what);
    else assert.ok(mine.failed && native(path, args).failed, `${what}: ${JSON.stringify(mine).slice(0, 120)}`);
  }
});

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
    const ids = [14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47, 1, 2, 10, 11, 49];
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

import assert from "node:assert/strict";
import { test } from "node:test";
import { alignedGrid, alignmentConfig, canAlign, CHOICE_KEY, countKey, keepChoice, keptChoice, lastStage, leftOutRows, modelsFor,
  resourceLists, resultInput } from "../../src/lib/aligner.js";
import { ALIGNER_TEXTS } from "../../src/lib/aligner_messages.js";
import { PAGE_LOCALES, pageText } from "../../src/lib/messages.js";

test("run settings: limits at their ends, and a retry beam at or below the beam becomes four beams", () => {
  const cases = [
    [[1, 40000], { beam: 1, retry_beam: 40000 }],
    [[10000, 40000], { beam: 10000, retry_beam: 40000 }],
    [[100, 400], { beam: 100, retry_beam: 400 }],
    [[100, 100], { beam: 100, retry_beam: 400 }],
    [[30, 12], { beam: 30, retry_beam: 120 }],
    [[0, 400], { problem: "beam" }],
    [[10001, 400], { problem: "beam" }],
    [[1.5, 400], { problem: "beam" }],
    [[100, 40001], { problem: "retry_beam" }],
    [[100, 0], { problem: "retry_beam" }],
  ];
  for (const [[beam, retry], expected] of cases) assert.deepEqual(alignmentConfig(beam, retry), expected, `${beam} ${retry}`);
});

test("the stage is the last run stage among the events; other events are passed over", () => {
  assert.equal(lastStage([]), null);
  assert.equal(lastStage([{ code: "queued" }, { code: "m11_waiting_verified_node" }]), null);
  assert.equal(lastStage([{ code: "m11_runtime_checked" }, { code: "m11_aligning" }, { code: "progress" }]), "m11_aligning");
});

test("models are offered only for the runtime they were self-tested with", () => {
  const catalogue = { models: [{ id: "a", validated_runtime: "r1" }, { id: "b", validated_runtime: "r2" }] };
  assert.deepEqual(modelsFor(catalogue, "r2").map((m) => m.id), ["b"]);
  assert.deepEqual(modelsFor(null, "r1"), []);
});

// Two dictionaries checked with one model, and a second model.
const RECORDS = [
  { id: "m-old-ipa", name: "old.zip", dictionary_name: "ipa.dict", model_sha256: "m1" },
  { id: "m-old-pin", name: "old.zip", dictionary_name: "pinyin.dict", model_sha256: "m1" },
  { id: "m-new", name: "mandarin.zip", dictionary_name: "pinyin.dict", model_sha256: "m2" },
];
const shown = (list) => list.options.find((o) => o.value === list.value);

test("resource lists: each model once, the applied model's dictionaries, then the import entry", () => {
  const lists = resourceLists(RECORDS, "m-old-pin", null);
  assert.equal(lists.applied.id, "m-old-pin");
  assert.deepEqual(lists.model.options, [{ value: "m-old-pin", text: "old.zip" }, { value: "m-new", text: "mandarin.zip" },
    { value: "import", text: null }]);
  assert.deepEqual(lists.dictionary.options.map((o) => [o.value, o.text]),
    [["m-old-ipa", "ipa.dict"], ["m-old-pin", "pinyin.dict"], ["import", null]]);
  assert.deepEqual([shown(lists.model).text, shown(lists.dictionary).text], ["old.zip", "pinyin.dict"]);
  // Nothing applied yet (or a record that is gone): the first record.
  for (const applied of [null, "m-gone"]) assert.equal(resourceLists(RECORDS, applied, null).applied.id, "m-old-ipa");
});

test("resource lists: a picked file shows in its own list until checked; the other list keeps the applied record", () => {
  const lists = resourceLists(RECORDS, "m-new", { model: { id: "g1", label: "x.zip" }, dictionary: null });
  assert.deepEqual(shown(lists.model), { value: "pending", text: "x.zip", pending: true });
  assert.equal(shown(lists.dictionary).text, "pinyin.dict");
  assert.equal(lists.applied.id, "m-new");
  // No record at all: an empty entry, the picked file, the import entry.
  const bare = resourceLists([], null, { model: null, dictionary: { id: "g2", label: "d.dict" } });
  assert.equal(bare.applied, null);
  assert.deepEqual(bare.model.options.map((o) => o.value), ["", "import"]);
  assert.deepEqual(bare.dictionary.options.map((o) => o.value), ["pending", "import"]);
});

test("an alignment starts only with an applied pair, nothing waiting, a corpus and valid settings", () => {
  const ok = { busy: null, applied: RECORDS[2], pending: { model: null, dictionary: null }, corpus: [{}], config: { beam: 10 } };
  assert.equal(canAlign(ok), true);
  const refused = [
    { busy: "working" }, { applied: null }, { pending: { model: { id: "g" }, dictionary: null } },
    { pending: { model: null, dictionary: { id: "g" } } }, { corpus: null }, { corpus: [] }, { config: { problem: "beam" } },
  ];
  for (const change of refused) assert.equal(canAlign({ ...ok, ...change }), false, JSON.stringify(change));
});

test("the applied record is kept per runtime", () => {
  const items = new Map();
  const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
  assert.equal(keptChoice(storage, "r1"), null);
  keepChoice(storage, "r1", "m-new");
  assert.ok(CHOICE_KEY.startsWith("zav.v3.m11:"));
  assert.deepEqual(JSON.parse(items.get(CHOICE_KEY)), { runtime: "r1", model: "m-new" });
  assert.equal(keptChoice(storage, "r1"), "m-new");
  assert.equal(keptChoice(storage, "r2"), null);
  items.set(CHOICE_KEY, "{not json");
  assert.equal(keptChoice(storage, "r1"), null);
});

test("interval tiers are laid out as fractions of the grid's span; point tiers are left out", () => {
  const text = `File type = "ooTextFile"
Object class = "TextGrid"

xmin = 1
xmax = 3
tiers? <exists>
size = 2
item []:
    item [1]:
        class = "IntervalTier"
        name = "words"
        xmin = 1
        xmax = 3
        intervals: size = 2
        intervals [1]:
            xmin = 1
            xmax = 1.5
            text = ""
        intervals [2]:
            xmin = 1.5
            xmax = 3
            text = "dog"
    item [2]:
        class = "TextTier"
        name = "marks"
        xmin = 1
        xmax = 3
        points: size = 0
`;
  const { start, end, tiers } = alignedGrid(text);
  assert.deepEqual([start, end], [1, 3]);
  assert.equal(tiers.length, 1);
  assert.deepEqual(tiers[0].items.map((i) => [i.text, i.left, i.width]), [["", 0, 0.25], ["dog", 0.25, 0.75]]);
});

test("a TextGrid is traced to the corpus input it was aligned from by the provenance", () => {
  const provenance = { inputs: [{ name: "spk1/a.wav", result: "a.TextGrid" }, { name: "spk2/a.wav", result: "a_3.TextGrid" },
    { name: "a_2.wav", result: "a_2.TextGrid" }] };
  assert.equal(resultInput(provenance, "a_3.TextGrid").name, "spk2/a.wav");
  assert.equal(resultInput(provenance, "a_4.TextGrid"), null);
  assert.equal(resultInput({ inputs: [{ name: "x.wav" }] }, "x.TextGrid"), null);
  assert.equal(resultInput(null, "a.TextGrid"), null);
});

test("every text of the view has its three languages", () => {
  for (const [key, row] of Object.entries(ALIGNER_TEXTS)) {
    assert.equal(row.length, 3, key);
    for (const text of row) assert.ok(typeof text === "string" && text.length > 0, key);
  }
});

test("counts read as one or many in every language of the page", () => {
  const cases = [
    ["aligner.pairs", 1, {}, ["1 对录音与转写", "1 recording with a transcript", "録音と書き起こし 1 組"]],
    ["aligner.pairs", 2, {}, ["2 对录音与转写", "2 recordings with transcripts", "録音と書き起こし 2 組"]],
    ["aligner.pairs", 0, {}, ["0 对录音与转写", "0 recordings with transcripts", "録音と書き起こし 0 組"]],
    ["aligner.bytes", 1, {}, ["1 字节", "1 byte", "1 バイト"]],
    ["aligner.saved", 1, { directory: "MFA-1" }, ["已保存 1 个文件到 MFA-1。", "Saved 1 file into MFA-1.", "1 個のファイルを MFA-1 に保存しました。"]],
    ["aligner.leftOut", 1, {}, ["未纳入的文件（1）", "File left out (1)", "対象外のファイル（1）"]],
  ];
  for (const [key, count, values, expected] of cases) {
    const texts = PAGE_LOCALES.map((locale) => pageText(countKey(key, count), { count, ...values }, locale));
    assert.deepEqual(texts, expected, `${key} ${count}`);
  }
  // Every counted text of the view has its singular beside it.
  for (const key of Object.keys(ALIGNER_TEXTS).filter((k) => k.endsWith(".one"))) {
    assert.ok(ALIGNER_TEXTS[key.slice(0, -4)], key);
  }
});

test("the files a corpus folder leaves out are worded by their reason; recordings among them keep the folder unread", () => {
  const pairing = { recordings: 4, paired: 1, left_out: [
    { name: "a.wav", reason: "no_transcript" },
    { name: "b.wav", reason: "several_transcripts", transcripts: ["b.TextGrid", "b.lab"] },
    { name: "spk/c.wav", reason: "empty_transcript", transcripts: ["spk/c.lab"] },
    { name: "notes.txt", reason: "no_recording" },
    { name: "d.wav", reason: "something_new" },
  ] };
  const { rows, recordings } = leftOutRows(pairing, "auto");
  assert.equal(recordings, 4);
  const english = rows.map((row) => [row.name, pageText(row.key, row.values, "en")]);
  assert.deepEqual(english, [
    ["a.wav", "no transcript with the same name"],
    ["b.wav", "several transcripts with the same name: b.TextGrid, b.lab (choose the transcript source)"],
    ["spk/c.wav", "the transcript spk/c.lab is empty"],
    ["notes.txt", "no recording with the same name; not used"],
    ["d.wav", "cannot be paired"],
  ]);
  const chosen = leftOutRows({ left_out: [{ name: "a.wav", reason: "no_transcript" }] }, ".lab");
  assert.equal(pageText(chosen.rows[0].key, chosen.rows[0].values, "en"), "no .lab transcript with the same name");
  // Transcripts alone leave the folder readable.
  assert.equal(leftOutRows({ left_out: [{ name: "x.lab", reason: "no_recording" }] }, "auto").recordings, 0);
  assert.deepEqual(leftOutRows(null, "auto"), { rows: [], recordings: 0 });
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { alignedGrid, alignmentConfig, lastStage, modelsFor, resultInput } from "../../src/lib/aligner.js";
import { ALIGNER_TEXTS } from "../../src/lib/aligner_messages.js";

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

import assert from "node:assert/strict";
import { test } from "node:test";
import { moduleOfFragment } from "../../src/lib/start_module.js";

const MODULES = ["M01", "M02", "M03", "M12", "M18"];

test("which module a start fragment names", () => {
  const cases = [
    ["#M02", "M02"],
    ["#M12", "M12"],
    ["#m18", "M18", "any letter case"],
    ["#M01", "M01"],
    [" #M03 ", "M03", "blanks around it"],
    ["#M19", null, "a module this page does not have"],
    ["#M2", null, "without its leading zero"],
    ["#M002", null],
    ["M02", null, "no hash mark"],
    ["#M02/x", null],
    ["#verify=abc", null, "an account link"],
    ["", null],
    [undefined, null],
  ];
  for (const [hash, expected, why] of cases) assert.equal(moduleOfFragment(hash, MODULES), expected, `${JSON.stringify(hash)} ${why ?? ""}`);
  assert.equal(moduleOfFragment("#M02", new Set(MODULES)), "M02", "any collection of codes");
});

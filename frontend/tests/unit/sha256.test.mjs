// The page's own SHA-256 (for pages without crypto.subtle) against the
// FIPS 180-4 example digests, the runtime's crypto.subtle and sha256sum.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { fileDigest, sha256, sha256Hex } from "../../src/lib/sha256.js";

const text = (s) => new TextEncoder().encode(s);

test("the FIPS 180-4 examples and the million a's", () => {
  const cases = [
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    // 448 bits: the padding needs a second block.
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    ["abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"],
    ["a".repeat(1_000_000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"],
  ];
  for (const [message, digest] of cases) assert.equal(sha256Hex(text(message)), digest, `${message.length} characters`);
  // An ArrayBuffer and a view into a larger buffer read the same bytes.
  assert.equal(sha256Hex(text("abc").buffer), cases[1][1]);
  assert.equal(sha256Hex(text("xxabcxx").subarray(2, 5)), cases[1][1]);
  assert.equal(sha256(text("abc")).length, 32);
});

test("every length around the block and padding edges equals crypto.subtle and sha256sum", async () => {
  // Bytes that vary with their position so that a misplaced word shows.
  const all = Uint8Array.from({ length: 70_000 }, (_v, i) => (i * 131 + (i >> 8) * 7 + 1) & 0xff);
  const lengths = [];
  for (let n = 0; n <= 200; n++) lengths.push(n);
  lengths.push(447, 448, 511, 512, 513, 4095, 4096, 4097, 65_535, 65_536, 70_000);
  for (const n of lengths) {
    const bytes = all.subarray(0, n);
    const reference = Buffer.from(await crypto.subtle.digest("SHA-256", bytes)).toString("hex");
    assert.equal(sha256Hex(bytes), reference, `${n} bytes`);
  }
  assert.equal(sha256Hex(all), execFileSync("sha256sum", { input: all }).toString().split(" ")[0]);
});

test("fileDigest takes crypto.subtle when there is one and ours otherwise, to the same value", async () => {
  const bytes = Uint8Array.from({ length: 1000 }, (_v, i) => i % 251);
  let asked = 0;
  const subtle = { digest: async (name, data) => { asked++; return crypto.subtle.digest(name, data); } };
  const viaSubtle = await fileDigest(bytes, subtle);
  assert.equal(asked, 1);
  assert.equal(await fileDigest(bytes, undefined), viaSubtle);
  assert.equal(asked, 1);
});

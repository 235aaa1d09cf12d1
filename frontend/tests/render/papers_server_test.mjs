// The web paper library end to end: the built page served by the real
// account server (PostgreSQL, file store, web workspaces, the paper route
// and its bounded children) in headless Chromium. A signed-in user picks
// two PDFs in "My library"; they are uploaded in blocks, imported by the
// paper child, listed in the tree, and one page is rendered in the reader.
//
//   ZAV_BUILD_DIR=<build folder> node --test tests/render/papers_server_test.mjs

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { AccountServer, submitSignIn } from "./account_server.mjs";
import { Browser } from "./cdp.mjs";

const artifacts = resolve(process.env.ZAV_ARTIFACTS || mkdtempSync(join(tmpdir(), "zav-papers-server-")));
mkdirSync(artifacts, { recursive: true });

// A one-page PDF (Helvetica text), the shape the backend tests write.
function pdf(line) {
  const content = `BT /F1 24 Tf 72 700 Td (${line}) Tj ET\n`;
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
    `<< /Length ${content.length} >>\nstream\n${content}endstream`];
  let text = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => { const at = text.length; text += `${i + 1} 0 obj\n${object}\nendobj\n`; return at; });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return text;
}

const server = new AccountServer({ prefix: "zav-papers-server-" });
let browser, base, folder;
before(async () => {
  await server.start();
  ({ base, folder } = server);
  browser = await Browser.launch({ width: 1200, height: 900 });
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
  console.log(`screenshots in ${artifacts}`);
});

const js = (value) => JSON.stringify(value);
const textOf = (selector) => browser.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || ''`);
const shoot = async (name) => writeFileSync(join(artifacts, name), await browser.screenshot());

test("PDFs picked on the web page are uploaded, imported by the paper child and read", async () => {
  await browser.navigate(`${base}/server/`, { beforeLoad: `Object.defineProperty(navigator, "language", { get: () => "en", configurable: true });` });
  await browser.waitFor("document.getElementById('account-username')", { what: "sign-in form", timeoutMs: 30000 });
  await submitSignIn(browser, "ana");
  await browser.waitFor("document.querySelector('#strip-online') && document.querySelector('#module option[value=M18]')", { what: "workspace with the paper library", timeoutMs: 30000 });
  await browser.evaluate("(() => { const s = document.querySelector('#module'); s.value = 'M18'; s.dispatchEvent(new Event('change')); return true; })()");
  // The first status of the project chooses its library.
  try {
    await browser.waitFor("document.querySelector('#papers-import-picker') && document.querySelector('#papers-root')", { what: "my library", timeoutMs: 60000 });
  } catch (error) {
    await shoot("papers_server_failure.png");
    throw new Error(`${error.message}: ${await textOf("#view-papers")}\n${server.log.slice(-3000)}`);
  }
  assert.equal(await textOf("#papers-root"), "Folder: 我的 PDF");

  const picked = join(folder, "picked");
  mkdirSync(picked);
  writeFileSync(join(picked, "Vowel space.pdf"), pdf("Vowel space of Mandarin"));
  writeFileSync(join(picked, "tones.pdf"), pdf("Tone sandhi"));
  const { root } = await browser.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await browser.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#papers-import-picker" });
  await browser.send("DOM.setFileInputFiles", { nodeId, files: [join(picked, "Vowel space.pdf"), join(picked, "tones.pdf")] });
  await browser.waitFor("document.querySelectorAll('#papers-tree [data-doc]').length === 2 || !!document.querySelector('#papers-error')", { what: "imported", timeoutMs: 90000 });
  assert.equal(await textOf("#papers-error"), "");
  assert.equal(await textOf("#papers-message"), "2 PDFs imported.");
  assert.deepEqual((await browser.evaluate("[...document.querySelectorAll('#papers-tree .papers-doc-title')].map((e) => e.textContent)")).sort(), ["Vowel space", "tones"]);

  // The imported PDF is read back: a page rendered by the child, with its text line.
  await browser.evaluate("(() => { [...document.querySelectorAll('#papers-tree [data-doc]')].find((e) => e.textContent.includes('Vowel space')).querySelector('[data-read-local]').click(); return true; })()");
  await browser.waitFor("document.querySelector('#papers-page-view img') && document.querySelector('#papers-text-layer span')", { what: "rendered page", timeoutMs: 90000 });
  assert.match(await browser.evaluate("document.querySelector('#papers-page-view img').src"), /^data:image\/png;base64,/);
  assert.match(await textOf("#papers-text-layer"), /Vowel space of Mandarin/);
  assert.equal(await textOf("#papers-page"), "Page 1 of 1");
  await browser.evaluate("document.querySelector('#papers-library').scrollIntoView(), true");
  await shoot("papers_server_library.png");
  await browser.evaluate("document.querySelector('#papers-reader').scrollIntoView(), true");
  await shoot("papers_server_reader.png");
});

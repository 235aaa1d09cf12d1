// Headless Chromium driven over the DevTools protocol, for the page's render
// tests and benchmarks: serves a folder on 127.0.0.1, starts Debian's
// chromium, and talks to its page target.

import { spawn } from "node:child_process";
import { createReadStream, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";

const require = createRequire(import.meta.url);
const START_TIMEOUT_MS = 20000;
// A DevTools call waits this long: on a machine also building a sanitizer
// tree, a page busy drawing can take well over 30 s to answer.
const CALL_TIMEOUT_MS = 90000;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".json": "application/json" };

function webSocketClass() {
  if (typeof globalThis.WebSocket === "function") return globalThis.WebSocket;
  for (const candidate of ["ws", "/usr/share/nodejs/ws", "/usr/lib/nodejs/ws"]) {
    try {
      return require(candidate);
    } catch { /* next */ }
  }
  throw new Error("no WebSocket client: install the Debian package node-ws (scripts/packages.txt)");
}

// Serves `root` read-only on a free loopback port; with `api`, requests
// under /api/ go to api(req, res) instead.
export function serveFolder(root, { api = null } = {}) {
  const base = resolve(root);
  const server = createServer((req, res) => {
    if (api && req.url.startsWith("/api/")) {
      api(req, res);
      return;
    }
    const path = normalize(join(base, decodeURIComponent(new URL(req.url, "http://x").pathname)));
    let file = path.endsWith("/") ? join(path, "index.html") : path;
    try {
      if (!file.startsWith(base) || !statSync(file).isFile()) throw new Error("missing");
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] || "application/octet-stream", "cache-control": "no-store" });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, url: `http://127.0.0.1:${server.address().port}/` })));
}

export function findChromium() {
  for (const candidate of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (candidate) {
      try {
        if (statSync(candidate).isFile()) return candidate;
      } catch { /* next */ }
    }
  }
  throw new Error("chromium not found: install the Debian package chromium (scripts/packages.txt)");
}

export class Browser {
  static async launch({ width = 1280, height = 860, args = [] } = {}) {
    const profile = mkdtempSync(join(tmpdir(), "zav-chromium-"));
    const child = spawn(findChromium(), [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
      "--disable-extensions", "--disable-background-networking", "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0", `--user-data-dir=${profile}`, `--window-size=${width},${height}`, ...args, "about:blank",
    ], { stdio: ["ignore", "ignore", "pipe"] });
    const port = await new Promise((ok, fail) => {
      let text = "";
      const timer = setTimeout(() => fail(new Error(`chromium did not start: ${text.slice(-400)}`)), START_TIMEOUT_MS);
      child.stderr.on("data", (chunk) => {
        text += chunk;
        const m = /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(text);
        if (m) {
          clearTimeout(timer);
          ok(Number(m[1]));
        }
      });
      child.on("exit", (code) => fail(new Error(`chromium exited (${code}): ${text.slice(-400)}`)));
    });
    const browser = new Browser(child, profile, port);
    await browser.attach();
    return browser;
  }

  // Attaches to a program that already offers DevTools on a loopback port
  // (the desktop window started with QTWEBENGINE_REMOTE_DEBUGGING).
  static async connect(port) {
    const browser = new Browser(null, null, port);
    await browser.attach();
    return browser;
  }

  constructor(child, profile, port) {
    Object.assign(this, { child, profile, port, nextId: 1, waiting: new Map(), listeners: [] });
  }

  async attach() {
    const list = await (await fetch(`http://127.0.0.1:${this.port}/json/list`)).json();
    const page = list.find((x) => x.type === "page");
    const WS = webSocketClass();
    this.ws = new WS(page.webSocketDebuggerUrl);
    await new Promise((ok, fail) => {
      this.ws.onopen = ok;
      this.ws.onerror = (e) => fail(new Error(`DevTools connection failed: ${e.message || e}`));
    });
    this.ws.onmessage = (event) => {
      const message = JSON.parse(typeof event.data === "string" ? event.data : event.data.toString());
      if (message.id && this.waiting.has(message.id)) {
        const { ok, fail, timer } = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        clearTimeout(timer);
        if (message.error) fail(new Error(`${message.error.message}`));
        else ok(message.result);
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    };
    await this.send("Page.enable");
    await this.send("Runtime.enable");
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        fail(new Error(`${method} did not answer`));
      }, CALL_TIMEOUT_MS);
      this.waiting.set(id, { ok, fail, timer });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  onEvent(listener) {
    this.listeners.push(listener);
  }

  // Evaluates an expression in the page (awaiting a promise) and returns its value.
  async evaluate(expression) {
    const result = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      const d = result.exceptionDetails;
      throw new Error(`page script failed: ${d.exception && d.exception.description ? d.exception.description : d.text}`);
    }
    return result.result.value;
  }

  async waitFor(expression, { timeoutMs = 15000, what = expression } = {}) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.evaluate(expression);
      if (value) return value;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async navigate(url, { beforeLoad } = {}) {
    if (beforeLoad) await this.send("Page.addScriptToEvaluateOnNewDocument", { source: beforeLoad });
    await this.send("Page.navigate", { url });
    await this.waitFor("document.readyState === 'complete'", { what: "page load" });
  }

  async screenshot() {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    return Buffer.from(data, "base64");
  }

  async close() {
    if (this.child) {
      try {
        await this.send("Browser.close");
      } catch { /* already gone */ }
    }
    if (this.ws) this.ws.close();
    if (!this.child) return;
    await new Promise((ok) => {
      if (this.child.exitCode !== null) ok();
      else {
        const timer = setTimeout(() => { this.child.kill("SIGKILL"); }, 5000);
        this.child.on("exit", () => { clearTimeout(timer); ok(); });
      }
    });
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// The real account server for browser tests: a throw-away PostgreSQL, a
// private config, the "ana" account, the server serving the built page
// (optionally behind nginx over HTTPS at a public origin), and its clean-up.
//
//   const server = new AccountServer({ prefix: "zav-x-", config: { enable_worker: true } });
//   before(() => server.start());  after(() => server.stop());

import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const source = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const build = resolve(process.env.ZAV_BUILD_DIR || join(source, "build"));
export const dist = resolve(process.env.ZAV_FRONTEND_DIST || join(source, "frontend/dist"));
export const PASSWORD = "correct horse battery staple";
export const SIGNING_KEY = "a-test-signing-key-of-more-than-32-characters";
// The public host name the TLS front answers for, resolved to loopback.
export const HOST = "zav.example.test";

// Lines "name=value" of a script's output.
export function script(args) {
  const out = execFileSync("bash", args, { encoding: "utf8", timeout: 600000 });
  return Object.fromEntries(out.split("\n").filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
}

export function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => { const { port } = probe.address(); probe.close(() => done(port)); });
  });
}

// A config file only its owner reads: it holds the database password and keys.
export function writePrivate(path, value) {
  writeFileSync(path, JSON.stringify(value));
  chmodSync(path, 0o600);
}

export const startPostgres = () => script([join(source, "scripts/pg-test-server.sh"), "start", "--watch", String(process.pid)]);
export function stopPostgres(pg) {
  if (pg && pg.dir) execFileSync("bash", [join(source, "scripts/pg-test-server.sh"), "stop", pg.dir]);
}

// Ends a managed program by closing its standard input; killed if it has
// not ended after `ms`.
export async function endManaged(child, ms = 30000) {
  if (!child || child.exitCode !== null) return;
  child.stdin.end();
  await new Promise((r) => { const t = setTimeout(() => { child.kill("SIGKILL"); r(); }, ms); child.once("exit", () => { clearTimeout(t); r(); }); });
}

// Fills the page's sign-in form and submits it.
export const submitSignIn = (browser, name, password = PASSWORD) => browser.evaluate(`(() => {
  document.getElementById('account-username').value = ${JSON.stringify(name)};
  document.getElementById('account-password').value = ${JSON.stringify(password)};
  document.getElementById('account-signin').requestSubmit(); return true; })()`);

// Writes `text` into the Feedback panel's draft and drops a PNG (base64) on
// it, as a user drags a picture in.
export const dropFeedbackPicture = (browser, png, fileName, text) => browser.evaluate(`(() => {
  const bytes = Uint8Array.from(atob(${JSON.stringify(png)}), (c) => c.charCodeAt(0));
  const list = new DataTransfer();
  list.items.add(new File([bytes], ${JSON.stringify(fileName)}, { type: "image/png" }));
  const area = document.getElementById("feedback-draft");
  area.value = ${JSON.stringify(text)};
  area.dispatchEvent(new Event("input"));
  area.dispatchEvent(Object.assign(new Event("drop", { cancelable: true }), { dataTransfer: list }));
  return true;
})()`);

// GET of the health route straight on the server's port, with the public
// Host the server insists on behind its front (fetch would not send it).
function health(port, host) {
  return new Promise((done) => {
    const asked = request({ host: "127.0.0.1", port, path: "/api/v1/health", headers: { Host: host } },
      (reply) => { reply.resume(); done(reply.statusCode); });
    asked.on("error", () => done(0));
    asked.end();
  });
}

export class AccountServer {
  // prefix: of the temporary folder; config: fields added to the server's
  // config; tls: nginx over HTTPS in front, the page at
  // https://HOST:<proxy port>; runtimeDir: a private XDG_RUNTIME_DIR in the
  // folder for the server.
  constructor({ prefix, config = {}, tls = false, runtimeDir = false }) {
    Object.assign(this, { prefix, extra: config, tls, runtimeDir });
    this.zav = process.env.ZAV_BINARY || join(build, "zav");
    this.log = "";
  }

  async start() {
    this.pg = startPostgres();
    const runtime = execFileSync("bash", [join(source, "scripts/test-validated-runtime.sh"), this.zav, join(build, "test-validated")],
      { encoding: "utf8", timeout: 600000 }).trim();
    this.folder = mkdtempSync(join(tmpdir(), this.prefix));
    const port = await freePort();
    let front = {};
    if (this.tls) {
      this.proxy = script([join(source, "scripts/nginx-test-proxy.sh"), "start", String(port), "--tls", "--watch", String(process.pid)]);
      this.base = `https://${HOST}:${this.proxy.port}`;
      front = { public_origin: this.base, trusted_proxies: ["127.0.0.1"] };
    } else {
      this.base = `http://127.0.0.1:${port}`;
    }
    const config = join(this.folder, "config.json");
    writePrivate(config, { dsn: this.pg.dsn, signing_key: SIGNING_KEY, ...front, storage_root: join(this.folder, "store", "root"),
      min_free_bytes: 0, enable_jobs: true, enable_web_workspaces: true, ...this.extra });
    execFileSync(this.zav, ["--account-server", "--setup-database", "--config", config, "--create-user", "ana"],
      { input: `${PASSWORD}\n`, encoding: "utf8", timeout: 120000 });
    const env = { ...process.env, ZAV_LINUX_RUNTIME_PROFILE: join(runtime, "profile.json"),
      ZAV_LINUX_VALIDATION_RECEIPT: join(runtime, "receipt.json") };
    if (this.runtimeDir) {
      mkdirSync(join(this.folder, "xdg"), { mode: 0o700 });
      env.XDG_RUNTIME_DIR = join(this.folder, "xdg");
    }
    this.server = spawn(this.zav, ["--account-server", "--frontend", dist, "--port", String(port), "--config", config, "--managed"],
      { env, stdio: ["pipe", "ignore", "pipe"] });
    this.server.stderr.on("data", (chunk) => { this.log += chunk; });
    const deadline = Date.now() + 60000;
    for (;;) {
      if (this.tls) {
        if ((await health(port, `${HOST}:${this.proxy.port}`)) === 200) break;
      } else {
        try {
          if ((await fetch(`${this.base}/api/v1/health`)).ok) break;
        } catch {
          // not listening yet
        }
      }
      if (this.server.exitCode !== null || Date.now() > deadline) throw new Error(`the account server did not start:\n${this.log}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop() {
    await endManaged(this.server);
    if (this.proxy && this.proxy.dir) execFileSync("bash", [join(source, "scripts/nginx-test-proxy.sh"), "stop", this.proxy.dir]);
    stopPostgres(this.pg);
    if (this.folder) rmSync(this.folder, { recursive: true, force: true });
  }
}

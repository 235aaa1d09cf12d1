// The vocal-tract studio over a hosted session of the multi-user server:
// the same `{op, body}` calls the desktop worker answers go to
// /api/v1/vocal/sessions/{id} of the project the page works in, and the
// sound is pulled in packets with `audio/pull` and played with Web Audio.
//
// `HostedVocal.call` opens the session on first use and opens a fresh one
// once when the server no longer knows it (idle expiry, a new sign-in).
// `PcmPuller` drives one playback: pull, schedule, acknowledge what the
// audio clock has played, confirm completion; a newer playback ends it.
// Nothing here touches the document; fetch, the audio context and the
// timers come in from outside, so the logic runs in Node.

import { ReplyError } from "./bridge.js";

export const SESSIONS_PATH = "/api/v1/vocal/sessions";
// Codes after which the session is gone and a fresh one may serve.
const SESSION_GONE = new Set(["vocal_session_expired", "vocal_session_not_found"]);
// The session manager's own codes and the catalogue rows that word them;
// a failure the session's child reported carries its own text or display.
export const MANAGER_TEXTS = {
  vocal_busy: "busy",
  vocal_capacity_full: "capacityFull",
  vocal_session_expired: "sessionExpired",
  vocal_session_not_found: "sessionNotFound",
  vocal_request_too_large: "requestTooLarge",
  vocal_cancelled: "cancelled",
  vocal_timeout: "timeout",
  vocal_runtime_unavailable: "runtimeUnavailable",
  vocal_unavailable: "unavailable",
  vocal_operation_rejected: "operationRejected",
};
// After the server answers that it has no free session, the page's polls
// (monitor, status) are refused here rather than asking again each time.
export const FULL_RETRY_MS = 5000;
// Pull again once less than this much unplayed sound is scheduled.
export const PULL_AHEAD_SECONDS = 0.4;
const PULL_PAUSE_MS = 60;

// Little-endian 32-bit floats of standard Base64.
export function pcmOfBase64(text) {
  const bytes = typeof Buffer !== "undefined" && !globalThis.atob
    ? Uint8Array.from(Buffer.from(text, "base64"))
    : Uint8Array.from(globalThis.atob(text), (c) => c.charCodeAt(0));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(bytes.byteLength >> 2);
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

// The hosted studio of a server whose capabilities say it hosts vocal-tract
// sessions, else null: a server without the vocal-tract resources answers
// every session call with vocal_unavailable, so the page does not offer it.
export function hostedVocalFor(capabilities, options) {
  return capabilities && capabilities.vocal_sessions === true ? new HostedVocal(options) : null;
}

export class HostedVocal {
  constructor({ fetch: fetcher, csrf = () => null, project, now = () => Date.now() }) {
    this.fetch = fetcher;
    this.now = now;
    this.refusal = null; // { error, until }: a full server is not asked again before `until`
    this.csrf = csrf;
    this.project = project; // () => Promise<project id>
    this.session = null; // Promise<id>
    this.openPath = null; // the session's address once the server has answered
  }

  headers() {
    const headers = { Accept: "application/json" };
    const token = this.csrf();
    if (token) headers["X-CSRF-Token"] = token;
    return headers;
  }

  async request(method, path, json) {
    const headers = this.headers();
    let body;
    if (json !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(json);
    }
    let reply;
    try {
      reply = await this.fetch(path, { method, headers, body, credentials: "same-origin" });
    } catch {
      throw new ReplyError("transport", null, "vocal server unreachable");
    }
    const text = await reply.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      throw new ReplyError("malformed", null, `HTTP ${reply.status}`);
    }
    if (!reply.ok) {
      const detail = data && typeof data.detail === "string" ? data.detail : `http_${reply.status}`;
      const failure = { error: detail, status: reply.status };
      if (data && data.display) failure.display = data.display;
      else if (Object.hasOwn(MANAGER_TEXTS, detail)) failure.display = { key: `native.errors.vocalWeb.${MANAGER_TEXTS[detail]}`, values: {} };
      throw new ReplyError("refused", failure);
    }
    return data;
  }

  async target(id = null) {
    const project = encodeURIComponent(await this.project());
    return `${SESSIONS_PATH}${id ? `/${id}` : ""}?project_id=${project}`;
  }

  open() {
    if (!this.session) {
      const session = (async () => {
        if (this.refusal && this.now() < this.refusal.until) throw this.refusal.error;
        this.refusal = null;
        let id;
        try {
          id = (await this.request("POST", await this.target())).id;
        } catch (error) {
          if (error instanceof ReplyError && error.reply && error.reply.error === "vocal_capacity_full") {
            this.refusal = { error, until: this.now() + FULL_RETRY_MS };
          }
          throw error;
        }
        const path = await this.target(id);
        if (this.session === session) this.openPath = path;
        return id;
      })();
      this.session = session;
      session.catch(() => { if (this.session === session) this.session = null; });
    }
    return this.session;
  }

  async call(op, body = {}, { retry = true } = {}) {
    const session = this.open();
    const id = await session;
    try {
      return await this.request("POST", await this.target(id), { op, body });
    } catch (error) {
      if (!(error instanceof ReplyError) || !error.reply || !SESSION_GONE.has(error.reply.error)) throw error;
      if (this.session === session) { this.session = null; this.openPath = null; }
      if (!retry) throw error;
      return this.call(op, body, { retry: false });
    }
  }

  async close() {
    const session = this.session;
    this.session = null;
    this.openPath = null;
    if (!session) return;
    try {
      await this.request("DELETE", await this.target(await session));
    } catch {
      // the server ends it at its idle time
    }
  }

  // The page is going away (reload, another address, the tab closed): the
  // session is released by a request that outlives the page, so the account's
  // place is free for the next page at once rather than after the idle time.
  // Synchronous, as a pagehide handler must be; a session still being opened
  // is left to the server's idle sweep.
  leave() {
    const path = this.openPath;
    this.session = null;
    this.openPath = null;
    if (!path) return;
    try {
      void this.fetch(path, { method: "DELETE", headers: this.headers(), credentials: "same-origin", keepalive: true }).catch(() => {});
    } catch {
      // the server ends it at its idle time
    }
  }
}

// One playback of the hosted session, pulled and played until it ends.
export class PcmPuller {
  constructor({ call, context, generation, sleep = (ms) => new Promise((r) => setTimeout(r, ms)) }) {
    this.call = call;
    this.context = context; // a Web Audio context (or a stand-in with currentTime, createBuffer, …)
    this.generation = generation;
    this.sleep = sleep;
    this.stopped = false;
    this.samples = 0; // samples received
    this.rate = 0;
    this.startedAt = null; // context time of the first sample
    this.sources = [];
  }

  // Seconds of this playback the audio clock has played.
  played() {
    if (this.startedAt === null || !this.rate) return 0;
    return Math.max(0, Math.min(this.samples / this.rate, this.context.currentTime - this.startedAt));
  }

  schedule(pcm, rate) {
    if (!pcm.length) return;
    this.rate = rate;
    const at = this.startedAt === null ? this.context.currentTime + 0.05 : this.startedAt + this.samples / rate;
    if (this.startedAt === null) this.startedAt = at;
    const buffer = this.context.createBuffer(1, pcm.length, rate);
    buffer.copyToChannel(pcm, 0);
    const node = this.context.createBufferSource();
    node.buffer = buffer;
    node.connect(this.context.destination);
    node.start(at);
    this.sources.push(node);
    this.samples += pcm.length;
  }

  // Runs until the playback ends, a newer one starts or stop(); answers
  // the samples received.
  async run() {
    let ended = false;
    while (!this.stopped && !ended) {
      const ahead = this.rate ? this.samples / this.rate - this.played() : 0;
      if (this.rate && ahead > PULL_AHEAD_SECONDS) {
        await this.sleep(PULL_PAUSE_MS);
        continue;
      }
      const packet = await this.call("audio/pull", { playback_generation: this.generation, position: this.played() });
      if (packet.playback_generation !== this.generation) break;
      this.schedule(pcmOfBase64(packet.base64 || ""), packet.sample_rate);
      ended = packet.eof === true;
      if (!packet.samples && !ended) await this.sleep(PULL_PAUSE_MS);
    }
    if (this.stopped || !this.rate) return this.samples;
    // Let the clock reach the end, then tell the session all was heard.
    while (!this.stopped && this.played() < this.samples / this.rate) await this.sleep(PULL_PAUSE_MS);
    if (!this.stopped) {
      await this.call("status", { playback_generation: this.generation, position: this.samples / this.rate, completed: true });
    }
    return this.samples;
  }

  stop() {
    this.stopped = true;
    for (const node of this.sources) {
      try { node.stop(); } catch { /* already ended */ }
    }
    this.sources = [];
  }
}

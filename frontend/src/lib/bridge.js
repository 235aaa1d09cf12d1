// Client of the desktop's `files` channel object.
//
// `invoke` wraps the synchronous slot; `task` sends task envelopes to the
// asynchronous `task` slot and matches the answers arriving on `taskReady`
// by request id. The shell runs one general task operation at a time and
// answers a second one at once with a busy reply, so every task envelope of
// this page goes through one queue: user actions first, then polling, then
// background work; a busy answer (a request of ours that timed out may still
// hold the slot) is retried after a pause instead of being shown.
// Lip renders and result saves run in a shell slot of their own, and a
// render's cancellation and a job's events need no slot at all: these are
// sent at once beside the queue, so a render of minutes neither holds up the
// page's other tasks nor its own cancel button. The aligner's catalogue goes
// beside the queue too, so an install's progress shows while it runs.
// `preview` sends one spectrogram request to the `preview` slot, answered on
// `previewReady`; its scheduling (one at a time, busy retried) is the
// caller's (spectrogram.js).

export const TASK_BUSY = "任务操作正在进行，请稍候。";
export const TASK_GENERIC_FAILURE = "任务操作失败，请检查文件关联、目录权限或任务服务。";
export const MAX_REQUEST_ID = 64;

export const PRIORITY = Object.freeze({ user: 0, poll: 1, background: 2 });

const DEFAULT_TIMEOUT_MS = 120000;
const LONG_TIMEOUT_MS = 3 * 3600 * 1000;
const BUSY_FIRST_PAUSE_MS = 250;
const BUSY_MAX_PAUSE_MS = 2000;
const BUSY_GIVE_UP_MS = 120000;
// The desktop waits up to 30 s for the service's spectrogram after reading
// the recording.
const PREVIEW_TIMEOUT_MS = 60000;

// Operations that stream or save whole recordings get a long wait; the
// shell itself bounds every step of them.
const LONG_OPS = new Set(["submit", "save", "save_job", "parameters", "job_parameters", "research_audio", "local_storage_cleanup",
  "egg_preview_open"]);
// Operations the shell runs outside the one task slot (desktop_session.cpp).
export const BESIDE_QUEUE_OPS = new Set(["m05_export_animation", "m05_save", "m05_cancel_export", "m05_events", "m11_catalog"]);

export class ReplyError extends Error {
  // kind: "refused" (the shell said no), "busy", "timeout", "malformed",
  // "transport" (no channel or the call threw)
  constructor(kind, reply = null, message = "") {
    super(message || (reply && typeof reply.error === "string" ? reply.error : kind));
    this.kind = kind;
    this.reply = reply;
  }
}

// The worker's own bounds are 630 s for renders and 150 s otherwise.
const VOCAL_TIMEOUT_MS = 640000;

export function parseReply(text) {
  let reply;
  try {
    reply = typeof text === "string" ? JSON.parse(text) : text;
  } catch {
    throw new ReplyError("malformed", null, "reply is not JSON");
  }
  if (!reply || typeof reply !== "object" || typeof reply.ok !== "boolean") {
    throw new ReplyError("malformed", null, "reply has no ok field");
  }
  return reply;
}

export class FilesClient {
  constructor(files, { timers = globalThis } = {}) {
    if (!files) throw new ReplyError("transport", null, "no files object");
    this.files = files;
    this.timers = timers;
    this.pending = new Map(); // request id -> {resolve, reject, timer}
    this.queue = [];
    this.running = false;
    this.counter = 0;
    this.session = Math.random().toString(36).slice(2, 10);
    this.onActivity = null; // optional callback(queueLength)
    files.taskReady.connect((id, text) => this._answer(id, text));
    if (files.previewReady && typeof files.previewReady.connect === "function") {
      files.previewReady.connect((id, text) => this._answer(id, text));
    }
    if (files.vocalReady && typeof files.vocalReady.connect === "function") {
      files.vocalReady.connect((id, text) => this._answer(id, text));
    }
    if (files.recordingReady && typeof files.recordingReady.connect === "function") {
      files.recordingReady.connect((id, text) => this._answer(id, text));
    }
  }

  invoke(op, fields = {}) {
    const text = JSON.stringify({ op, ...fields });
    return new Promise((resolve, reject) => {
      try {
        this.files.invoke(text, (replyText) => {
          try {
            const reply = parseReply(replyText);
            if (reply.ok) resolve(reply.value);
            else reject(new ReplyError("refused", reply));
          } catch (e) {
            reject(e);
          }
        });
      } catch (e) {
        reject(new ReplyError("transport", null, String(e && e.message ? e.message : e)));
      }
    });
  }

  // Queues one task envelope; resolves with the operation's value.
  task(envelope, { priority = PRIORITY.user, timeoutMs } = {}) {
    const wait = timeoutMs ?? (LONG_OPS.has(envelope.op) ? LONG_TIMEOUT_MS : DEFAULT_TIMEOUT_MS);
    if (BESIDE_QUEUE_OPS.has(envelope.op)) return this._sendWithBusyRetry(envelope, wait);
    return new Promise((resolve, reject) => {
      this.queue.push({ envelope, priority, wait, resolve, reject, seq: this.counter++ });
      this._notify();
      this._pump();
    });
  }

  queued() {
    return this.queue.length + (this.running ? 1 : 0);
  }

  _notify() {
    if (this.onActivity) this.onActivity(this.queued());
  }

  async _pump() {
    if (this.running || this.queue.length === 0) return;
    this.running = true;
    let best = 0;
    for (let i = 1; i < this.queue.length; i++) {
      const a = this.queue[i], b = this.queue[best];
      if (a.priority < b.priority || (a.priority === b.priority && a.seq < b.seq)) best = i;
    }
    const job = this.queue.splice(best, 1)[0];
    try {
      job.resolve(await this._sendWithBusyRetry(job.envelope, job.wait));
    } catch (e) {
      job.reject(e);
    } finally {
      this.running = false;
      this._notify();
      this._pump();
    }
  }

  async _sendWithBusyRetry(envelope, wait) {
    let pause = BUSY_FIRST_PAUSE_MS;
    let waited = 0;
    for (;;) {
      try {
        return await this._send(envelope, wait);
      } catch (e) {
        const busy = e instanceof ReplyError && e.kind === "refused" && e.reply.error === TASK_BUSY;
        if (!busy || waited >= BUSY_GIVE_UP_MS) throw busy ? new ReplyError("busy", e.reply) : e;
        await new Promise((r) => this.timers.setTimeout(r, pause));
        waited += pause;
        pause = Math.min(pause * 2, BUSY_MAX_PAUSE_MS);
      }
    }
  }

  // One spectrogram request {id, start, end, width, channel}; resolves with
  // the preview, rejects with the slot's refusal ("preview_busy" included).
  preview(request, { timeoutMs = PREVIEW_TIMEOUT_MS } = {}) {
    if (typeof this.files.preview !== "function") {
      return Promise.reject(new ReplyError("transport", null, "no preview slot"));
    }
    return this._call("preview", `s${this.session}-${this.counter++}`, JSON.stringify(request), timeoutMs, "preview");
  }

  // One vocal-tract operation {op, body} for the window's worker; resolves
  // with the operation's value, rejects with its refusal.
  vocal(op, body = {}, { timeoutMs = VOCAL_TIMEOUT_MS } = {}) {
    if (typeof this.files.vocal !== "function") {
      return Promise.reject(new ReplyError("transport", null, "no vocal slot"));
    }
    return this._call("vocal", `v${this.session}-${this.counter++}`, JSON.stringify({ op, body }), timeoutMs, op);
  }

  // One recording request {op, ...fields} for the window's recording
  // service; resolves with its value, rejects with its refusal.
  recording(op, fields = {}, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    if (typeof this.files.recording !== "function") {
      return Promise.reject(new ReplyError("transport", null, "no recording slot"));
    }
    return this._call("recording", `r${this.session}-${this.counter++}`, JSON.stringify({ ...fields, op }), timeoutMs, op);
  }

  _send(envelope, wait) {
    return this._call("task", `p${this.session}-${this.counter++}`, JSON.stringify(envelope), wait, envelope.op);
  }

  _call(slot, requestId, text, wait, what) {
    const id = requestId.slice(0, MAX_REQUEST_ID);
    return new Promise((resolve, reject) => {
      const timer = this.timers.setTimeout(() => {
        if (this.pending.delete(id)) reject(new ReplyError("timeout", null, `no answer to ${what}`));
      }, wait);
      this.pending.set(id, { resolve, reject, timer });
      try {
        this.files[slot](id, text);
      } catch (e) {
        this.pending.delete(id);
        this.timers.clearTimeout(timer);
        reject(new ReplyError("transport", null, String(e && e.message ? e.message : e)));
      }
    });
  }

  _answer(id, text) {
    const waiter = this.pending.get(id);
    if (!waiter) return; // late answer of a request that timed out, or not ours
    this.pending.delete(id);
    this.timers.clearTimeout(waiter.timer);
    try {
      const reply = parseReply(text);
      if (reply.ok) waiter.resolve(reply.value);
      else waiter.reject(new ReplyError("refused", reply));
    } catch (e) {
      waiter.reject(e);
    }
  }
}

// Runs calls one after another, in the order asked. The local service has
// one preview slot, taken both by a parameter window and by a spectrogram:
// the page sends those through one lane so that neither is refused busy
// because of the other.
export class SerialLane {
  constructor() {
    this.tail = Promise.resolve();
  }

  run(call) {
    const result = this.tail.then(() => call());
    this.tail = result.then(() => undefined, () => undefined);
    return result;
  }
}

// Connects to the shell's web channel; resolves with the channel's objects,
// or null when the page runs outside the desktop window.
export function connectChannel(win = globalThis) {
  return new Promise((resolve) => {
    if (!win.qt || !win.qt.webChannelTransport || typeof win.QWebChannel !== "function") {
      resolve(null);
      return;
    }
    // eslint-disable-next-line no-new
    new win.QWebChannel(win.qt.webChannelTransport, (channel) => resolve(channel.objects));
  });
}

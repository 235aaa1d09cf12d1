// The page's side of the shell's `updates` object: requests by id answered
// through its `ready` signal, download progress through `progress`.
//
//   const updates = new UpdatesClient(objects.updates);
//   const result = await updates.request("check", { manual: true });
//   updates.request("download", { releaseId, confirmed: true }, (event) => ...);
//
// A refused request rejects with an UpdateFailure carrying the updater's
// error object {code, message, display?}.

export class UpdateFailure extends Error {
  constructor(error) {
    super(error && error.message ? error.message : "update failure");
    this.error = error ?? {};
  }
}

export class UpdatesClient {
  constructor(updates) {
    this.updates = updates;
    this.pending = new Map(); // id -> {resolve, reject, progress}
    this.counter = 0;
    this.session = Math.random().toString(36).slice(2, 10);
    updates.ready.connect((id, text) => this._answer(id, text));
    if (updates.progress && typeof updates.progress.connect === "function") {
      updates.progress.connect((id, text) => {
        const entry = this.pending.get(id);
        if (entry && entry.progress) {
          try {
            entry.progress(JSON.parse(text));
          } catch {
            // a malformed event is dropped
          }
        }
      });
    }
  }

  // Resolves with the answer's value; `onProgress` receives download events.
  // The returned promise carries `id` for cancel().
  request(operation, args = {}, onProgress = null) {
    const id = `u${this.session}-${++this.counter}`;
    const promise = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, progress: onProgress });
      this.updates.request(id, JSON.stringify({ operation, args }));
    });
    promise.id = id;
    return promise;
  }

  cancel(id) {
    this.updates.cancel(id);
  }

  _answer(id, text) {
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      entry.reject(new UpdateFailure({ code: "UPDATE_FAILED", message: "" }));
      return;
    }
    if (reply && reply.ok === true) entry.resolve(reply.value);
    else entry.reject(new UpdateFailure(reply && reply.error));
  }
}

// The text of an updater error object (or a source entry of a check) in
// the page's language: its catalogue key when it names one, else the
// catalogue text matching its message, else the message itself.
export function updateErrorText(error, catalogue, locale) {
  if (!error) return "";
  const text = catalogue ? catalogue.replyText({ display: error.display, error: error.message }, locale) : null;
  return text ?? error.message ?? error.code ?? "";
}

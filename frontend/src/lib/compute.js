// The page's side of the in-browser computation host: one Web Worker
// (compute_worker.js) started when the setting "compute in this window" is
// on, calls answered in order, and the status the header shows.
//
//   const host = startCompute((status) => render(status));
//   const view = await host.call("egg_update", null, {id, config});

const SETTING_KEY = "zav.computeHere";

export function computeSetting(storage = globalThis.localStorage) {
  try {
    return storage?.getItem(SETTING_KEY) === "on";
  } catch {
    return false;
  }
}

export function keepComputeSetting(on, storage = globalThis.localStorage) {
  try {
    storage?.setItem(SETTING_KEY, on ? "on" : "off");
  } catch {
    // a page without storage keeps the choice for this session only
  }
}

export class ComputeHost {
  constructor(onStatus, makeWorker = () => new Worker(new URL("./compute_worker.js", import.meta.url), { type: "module" })) {
    this.status = { state: "loading" };
    this.onStatus = onStatus;
    this.pending = new Map();
    this.next = 1;
    // The figure fonts handed to this Worker, as "role:sha256".
    this.fonts = new Set();
    this.worker = makeWorker();
    this.worker.onmessage = (event) => this._answer(event.data);
    this.worker.onerror = (event) => this._status({ state: "failed", error: event.message || "worker failed" });
  }

  get ready() { return this.status.state === "ready"; }

  // One operation; bytes (a Uint8Array or null) are copied to the Worker.
  call(op, bytes, args) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const buffer = bytes ? bytes.slice().buffer : null;
      this.worker.postMessage({ id, op, bytes: buffer, args }, buffer ? [buffer] : []);
    });
  }

  stop() {
    this.worker.terminate();
    for (const { reject } of this.pending.values()) reject(new Error("stopped"));
    this.pending.clear();
    this._status({ state: "off" });
  }

  _answer(data) {
    if (data.status) {
      this._status(data.status);
      return;
    }
    const waiting = this.pending.get(data.id);
    if (!waiting) return;
    this.pending.delete(data.id);
    if (data.memoryBytes) this._status({ ...this.status, memoryBytes: data.memoryBytes, lastMs: data.ms ?? this.status.lastMs });
    if (data.ok) waiting.resolve(data.value);
    else waiting.reject(new Error(data.error));
  }

  _status(status) {
    this.status = status;
    if (this.onStatus) this.onStatus(status);
  }
}

// The address of a figure font on the desktop's private scheme, for one
// record of the native font check ({role, family, sha256}).
export function figureFontUrl(row, base = globalThis.document?.baseURI) {
  const query = row.role === "ipa" ? "" : `?family=${encodeURIComponent(row.family)}`;
  return new URL(`figure-fonts/${row.role}/${row.sha256}${query}`, base).href;
}

function bytesOfUrl(url) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("GET", url);
    xhr.responseType = "arraybuffer";
    xhr.onload = () => (xhr.response && (xhr.status === 200 || xhr.status === 0)
      ? resolve(new Uint8Array(xhr.response)) : reject(new Error("font_unavailable")));
    xhr.onerror = () => reject(new Error("font_unavailable"));
    xhr.send();
  });
}

// Hands the Worker the figure fonts of a native font check (the check's
// value: {available, fonts: [{role, family, sha256, available}]}): each
// available file is fetched from the private scheme, which answers only
// under the digest the check reported, and the Worker keeps it only when
// the bytes it got have that digest. Fonts handed before are not fetched
// again. Answers the number of files handed now.
export async function handFigureFonts(host, check, fetchFont = (row) => bytesOfUrl(figureFontUrl(row))) {
  let handed = 0;
  for (const row of Array.isArray(check?.fonts) ? check.fonts : []) {
    if (!row.available || typeof row.sha256 !== "string") continue;
    const key = `${row.role}:${row.sha256}`;
    if (host.fonts.has(key)) continue;
    const bytes = await fetchFont(row);
    await host.call("add_font", bytes, { role: row.role, sha256: row.sha256 });
    host.fonts.add(key);
    handed += 1;
  }
  return handed;
}

// The status line's values: state, the digest's first 12 digits, memory in MB.
export function statusFacts(status) {
  if (!status || status.state === "off") return { key: "compute.off", values: {} };
  if (status.state === "loading") return { key: "compute.loading", values: {} };
  if (status.state === "failed") return { key: "compute.failed", values: { error: status.error ?? "" } };
  return {
    key: "compute.ready",
    values: {
      digest: String(status.digest ?? "").slice(0, 12),
      memory: ((status.memoryBytes ?? 0) / 1048576).toFixed(0),
      ms: Math.round(status.instantiateMs ?? 0),
    },
  };
}

// The web account on the multi-user server: signing in, creating an account,
// recovering a password, the landing of the e-mailed links, and the private
// workspace kept alive by its heartbeat. Nothing here touches the document;
// fetch and the timers come in from outside so that the logic runs in Node.

export const HEARTBEAT_SECONDS = 30;
export const USERNAME_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$/;
export const PASSWORD_MIN = 12;
export const PASSWORD_MAX = 128;
const LINK_TOKEN = /^[A-Za-z0-9_-]{43}$/;

// A refusal of the server: its status and the public code of its body.
export class AccountError extends Error {
  constructor(status, code, retryAfter = null) {
    super(code);
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

// The page opened from an e-mailed link: `#verify=<token>` or
// `#reset=<token>`. Anything else is no link; a malformed token is a link
// that cannot be used (the page says so instead of sending it).
export function linkFromFragment(hash) {
  const m = /^#?(verify|reset)=(.*)$/.exec(hash || "");
  if (!m) return null;
  const token = decodeURIComponent(m[2]);
  return { kind: m[1], token, usable: LINK_TOKEN.test(token) };
}

// The form's first problem as a message key, or null. The server checks the
// same rules; these only save a round trip.
export function registrationProblem({ username, email, password, confirm }) {
  if (!USERNAME_PATTERN.test(username || "")) return "account.problem.username";
  if (!/^[^\s@]+@[^\s@]+$/.test(email || "") || /[\r\n]/.test(email)) return "account.problem.email";
  return passwordProblem(password, confirm);
}

export function passwordProblem(password, confirm) {
  const length = [...(password || "")].length;
  if (length < PASSWORD_MIN || length > PASSWORD_MAX) return "account.problem.passwordLength";
  if (password !== confirm) return "account.problem.passwordMismatch";
  return null;
}

// The wording key of a refusal; its code stays visible beside it.
export function accountErrorKey(error) {
  const code = error && error.code;
  const known = ["invalid_credentials", "login_rate_limited", "email_rate_limited", "email_link_invalid",
    "registration_unavailable", "web_server_busy", "csrf_rejected", "account_not_available",
    "workspace_service_unavailable", "disk_space_low"];
  if (known.includes(code)) return `account.error.${code}`;
  if (error && error.status === 422) return "account.error.invalid_request";
  return "account.error.other";
}

// The server's account and workspace routes over an injected fetch.
export class AccountClient {
  constructor(fetchImpl, base = "") {
    this.fetch = fetchImpl;
    this.base = base;
    this.csrf = null; // the session's token once signed in
  }

  async call(method, path, body, csrf) {
    const headers = { Accept: "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (csrf) headers["X-CSRF-Token"] = csrf;
    const reply = await this.fetch(this.base + path, {
      method, headers, credentials: "same-origin", body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = null;
    const text = await reply.text();
    if (text) {
      try { data = JSON.parse(text); } catch { data = null; }
    }
    if (!reply.ok) {
      const retry = reply.headers && reply.headers.get ? reply.headers.get("Retry-After") : null;
      // A refusal field by field carries a list, not a code.
      const code = data && typeof data.detail === "string" && data.detail ? data.detail : `http_${reply.status}`;
      throw new AccountError(reply.status, code, retry ? Number(retry) : null);
    }
    return { data, headers: reply.headers };
  }

  // The forms before sign-in carry a fresh challenge token each.
  async challenged(path, body) {
    const { data } = await this.call("GET", "/api/v1/auth/challenge");
    return this.call("POST", path, body, data.csrf_token);
  }

  async options() { return (await this.call("GET", "/api/v1/auth/options")).data; }
  // Both answer the session ({user: {id, username}, csrf_token, expires_at});
  // the client keeps its token and hands back the user.
  async me() {
    const { data } = await this.call("GET", "/api/v1/auth/me");
    this.csrf = data.csrf_token;
    return data.user;
  }
  async login(username, password) {
    const { data } = await this.challenged("/api/v1/auth/login", { username, password });
    this.csrf = data.csrf_token;
    return data.user;
  }
  register(username, email, password) { return this.challenged("/api/v1/auth/register", { username, email, password }); }
  forgot(email) { return this.challenged("/api/v1/auth/forgot-password", { email }); }
  verify(token) { return this.challenged("/api/v1/auth/verify-email", { token }); }
  reset(token, password) { return this.challenged("/api/v1/auth/reset-password", { token, password }); }
  async logout() {
    await this.call("POST", "/api/v1/auth/logout", undefined, this.csrf);
    this.csrf = null;
  }

  async open(fresh = false) {
    const { data, headers } = await this.call("POST", "/api/v1/workspaces/open", { fresh }, this.csrf);
    const use = headers && headers.get ? headers.get("X-ZAV-Web-Use") : null;
    return { workspace: data, created: use === "1" };
  }
  async heartbeat(workspace) {
    return (await this.call("POST", "/api/v1/workspaces/heartbeat",
      { id: workspace.id, generation: workspace.generation }, this.csrf)).data;
  }
  async defaultProject() { return (await this.call("POST", "/api/v1/workspaces/default-project", {}, this.csrf)).data; }
  async presence() { return (await this.call("GET", "/api/v1/workspaces/presence")).data; }
  // What the service runs: its task operations, and `vocal_sessions` when it
  // hosts vocal-tract sessions.
  async capabilities() { return (await this.call("GET", "/api/v1/capabilities")).data; }
  async usage() { return (await this.call("GET", "/api/v1/storage/usage")).data; }
  // The account's newest request for more space, or null.
  async capacityRequest() { return (await this.call("GET", "/api/v1/workspaces/capacity-request")).data; }
  async requestCapacity(body) {
    return (await this.call("POST", "/api/v1/workspaces/capacity-request", body, this.csrf)).data;
  }
  // Module settings kept per account: every written module with its
  // revision, and the keys each module may hold.
  async preferences() { return (await this.call("GET", "/api/v1/preferences")).data; }
  async patchPreferences(module, expectedRevision, changes) {
    return (await this.call("PATCH", `/api/v1/preferences/${encodeURIComponent(module)}`,
      { expected_revision: expectedRevision, changes }, this.csrf)).data;
  }
}

// Keeps the session's workspace alive: opens it, beats every 30 s, and on a
// lapsed lease (410) opens a fresh one, on a changed one (409) takes the
// live one again. `onChange(workspace, how)` hears every (re)opening;
// `onTrouble(error)` hears a failed beat that will be tried again.
export class WorkspaceKeeper {
  constructor(client, { setTimer = setTimeout, clearTimer = clearTimeout, onChange = () => {}, onTrouble = () => {} } = {}) {
    this.client = client;
    // Called unbound: a browser's setTimeout refuses any other `this`.
    this.setTimer = (fn, ms) => setTimer(fn, ms);
    this.clearTimer = (id) => clearTimer(id);
    this.onChange = onChange;
    this.onTrouble = onTrouble;
    this.workspace = null;
    this.timer = null;
    this.stopped = false;
  }

  async start() {
    this.stopped = false;
    let opened, how;
    try {
      opened = await this.client.open(false);
      how = opened.created ? "created" : "resumed";
    } catch (error) {
      // A page opened again after its session's lease ended (a reload the
      // next morning) asks for a new workspace, and says so.
      if (!(error instanceof AccountError) || error.status !== 410) throw error;
      opened = await this.client.open(true);
      how = "renewed";
    }
    const { workspace } = opened;
    this.workspace = workspace;
    this.onChange(workspace, how);
    this.schedule();
    return workspace;
  }

  schedule() {
    if (this.stopped) return;
    this.timer = this.setTimer(() => { void this.beat(); }, HEARTBEAT_SECONDS * 1000);
  }

  async beat() {
    this.timer = null;
    if (this.stopped || !this.workspace) return;
    try {
      this.workspace = await this.client.heartbeat(this.workspace);
    } catch (error) {
      if (this.stopped) return;
      if (error instanceof AccountError && (error.status === 410 || error.status === 409)) {
        try {
          const { workspace } = await this.client.open(error.status === 410);
          this.workspace = workspace;
          this.onChange(workspace, error.status === 410 ? "renewed" : "resumed");
        } catch (again) {
          this.onTrouble(again);
        }
      } else if (error instanceof AccountError && error.status === 401) {
        // The session ended elsewhere: no more beats.
        this.stop();
        this.onTrouble(error);
        return;
      } else {
        this.onTrouble(error);
      }
    }
    this.schedule();
  }

  stop() {
    this.stopped = true;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}

// Bytes in the page's units (decimal, as the quotas are granted).
export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return "–";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes, at = 0;
  while (value >= 1000 && at < units.length - 1) { value /= 1000; at += 1; }
  const shown = at === 0 ? String(value) : value >= 100 ? value.toFixed(0) : value.toFixed(1);
  return `${shown} ${units[at]}`;
}

// The header strip's values from the usage and presence replies (either
// may be missing); the percentage is of the quota, capped at 100.
export function stripFacts(usage, presence) {
  const facts = {};
  if (usage && Number.isFinite(usage.quota_bytes) && usage.quota_bytes > 0) {
    facts.used = formatBytes(usage.used_bytes);
    facts.quota = formatBytes(usage.quota_bytes);
    facts.percent = Math.min(100, Math.round((100 * usage.used_bytes) / usage.quota_bytes));
    facts.full = Boolean(usage.over_quota) || usage.available_bytes <= 0;
  }
  if (presence && Number.isFinite(presence.online_accounts)) facts.online = presence.online_accounts;
  const server = presence && presence.server;
  if (server && typeof server === "object") {
    if (Number.isFinite(server.running_tasks)) facts.running = server.running_tasks;
    if (Number.isFinite(server.waiting_tasks)) facts.waiting = server.waiting_tasks;
    if (Number.isFinite(server.task_slots)) facts.slots = server.task_slots;
    if (Number.isFinite(server.cpu_percent)) facts.cpu = Math.round(server.cpu_percent);
  }
  return facts;
}

// ---------------------------------------------------------------- more space

export const CAPACITY_MAX_BYTES = 10_000_000_000;
export const CAPACITY_REASON_MAX = 500;
export const CAPACITY_DURATIONS = ["today", "7d", "30d"];

// The "Request more space" form: the amount is the whole quota wanted, in
// GB (decimal, as quotas are granted). Returns {body} ready to send, or
// {problem} as a message key. The server checks the same rules.
export function capacityRequestBody({ gigabytes, reason, duration }, quotaBytes) {
  const written = String(gigabytes ?? "").trim();
  const amount = /^\d+(\.\d+)?$/.test(written) ? Number(written) : NaN;
  const bytes = Math.round(amount * 1e9);
  if (!Number.isFinite(amount) || bytes < 1 || bytes > CAPACITY_MAX_BYTES) return { problem: "capacity.problem.amount" };
  if (Number.isFinite(quotaBytes) && bytes <= quotaBytes) return { problem: "capacity.problem.notIncrease" };
  const text = String(reason ?? "").trim();
  if (!text) return { problem: "capacity.problem.reason" };
  if ([...text].length > CAPACITY_REASON_MAX) return { problem: "capacity.problem.reasonLong" };
  const span = duration || "today";
  if (!CAPACITY_DURATIONS.includes(span)) return { problem: "capacity.problem.duration" };
  return { body: { requested_bytes: bytes, reason: text, duration: span } };
}

// What the page says after sending a request: `previous` is the newest
// request it knew before, `reply` the server's answer or `error` its
// refusal. A pending request is answered again unchanged, which the page
// tells apart from a new one by its id.
export function capacityOutcome(previous, reply, error = null) {
  if (!error) {
    const again = previous && previous.state === "pending" && previous.id === reply.id;
    return { key: again ? "capacity.alreadyPending" : "capacity.sent", kind: "info", request: reply };
  }
  const code = error.code;
  const known = ["capacity_request_limited", "capacity_not_increase", "capacity_reason_required", "disk_space_low",
    "workspace_service_unavailable"];
  if (known.includes(code)) return { key: `capacity.error.${code}`, kind: "error", request: previous };
  if (error.status === 409) return { key: "capacity.error.conflict", kind: "error", request: previous };
  return { key: accountErrorKey(error), kind: "error", request: previous };
}

// A server time (ISO 8601) as the server's calendar reads it, in UTC+8,
// where a day of grants ends.
export function serverTime(iso) {
  const ms = Date.parse(iso || "");
  if (!Number.isFinite(ms)) return "–";
  const d = new Date(ms + 8 * 3600 * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}

// The newest request as one line of the panel: a message key and values.
export function capacityStatus(request) {
  if (!request || typeof request !== "object") return null;
  const values = { amount: formatBytes(request.requested_bytes), sent: serverTime(request.created_at),
    duration: request.duration, note: request.decision_note || "" };
  if (request.state === "approved") {
    return { key: "capacity.state.approved", values: { ...values, granted: formatBytes(request.granted_bytes),
      until: serverTime(request.expires_at) } };
  }
  if (request.state === "declined") return { key: "capacity.state.declined", values };
  return { key: "capacity.state.pending", values };
}

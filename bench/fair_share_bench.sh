#!/usr/bin/env bash
# Fair shares of the multi-user server under a flooding account, run by hand
# (never in CTest). One server with web workspaces, hosted vocal-tract
# sessions and the paper service, and the feedback service beside it, all on
# loopback. A first account floods each shared lane in turn while a second
# account goes on with its ordinary work; the figures are the second
# account's answers (status counts, p50/p99) and what the flood got:
#   1. transfer lane: the first account holds FLOOD_DOWNLOADS downloads of a
#      large asset open and reads nothing, opening new ones as others end;
#      the second downloads a small asset and uploads small files;
#   2. paper requests (normal lane): FLOOD_THREADS threads of the first
#      account send paper requests back to back; the second sends one a
#      second, beside ordinary reads of its projects;
#   3. vocal-tract sessions: the first account opens as many as it can; the
#      second opens one and runs an operation in it;
#   4. feedback: one client floods verification starts to made-up addresses
#      and opens staff event streams; another client starts a verification,
#      and the public health route answers.
# Every phase lasts PHASE_SECONDS (default 20) and every request has a
# time-out, so the run ends by itself; all traffic goes to 127.0.0.1.
# Usage: bench/fair_share_bench.sh [build dir, default build]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
zav="$build/zav"
phase="${PHASE_SECONDS:-20}"
[[ -x "$zav" ]] || { echo "fair_share_bench: $zav is missing" >&2; exit 1; }

work="$(mktemp -d /tmp/zav-fair-share.XXXXXX)"
chmod 700 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [[ -n "${pg_dir:-}" ]] && bash "$root/scripts/pg-test-server.sh" stop "$pg_dir" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pg="$(bash "$root/scripts/pg-test-server.sh" start --watch $$)"
pg_dir="$(sed -n 's/^dir=//p' <<<"$pg")"
dsn="$(sed -n 's/^dsn=//p' <<<"$pg")"
echo "validating the Linux runtime for $zav" >&2
"$zav" --validate-linux-runtime "$work/runtime" >/dev/null

port="$(free_port)"
feedback_port="$(free_port)"
closed_smtp_port="$(free_port)"
password="fair share bench password"
umask 077
python3 - "$work/config.json" "$dsn" "$work/store" "$build/resources/vocal_tract/native" <<'PY'
import json, secrets, sys
path, dsn, store, vocal = sys.argv[1:]
json.dump({"dsn": dsn, "signing_key": secrets.token_hex(32), "storage_root": store, "min_free_bytes": 0,
           "enable_jobs": True, "enable_web_workspaces": True, "vocal_resources": vocal}, open(path, "w"))
PY
# The feedback service's mail goes to a closed loopback port: codes are
# queued, their delivery fails, which is all this run needs.
cat > "$work/mail.py" <<PY
SMTP_SERVER = '127.0.0.1'
SMTP_PORT = $closed_smtp_port
SENDER_EMAIL = 'bench@example.org'
SENDER_PASSWORD = 'bench-smtp-password'
PY
admin_token="$(python3 -c 'import secrets; print(secrets.token_urlsafe(40))')"
umask 022
mkdir -p "$work/dist"
echo '<!doctype html>' > "$work/dist/index.html"
for user in first second; do
    printf '%s\n' "$password" | "$zav" --account-server --setup-database --config "$work/config.json" \
        --create-user "$user" >/dev/null
done
ZAV_LINUX_RUNTIME_PROFILE="$work/runtime/profile.json" ZAV_LINUX_VALIDATION_RECEIPT="$work/runtime/receipt.json" \
    "$zav" --account-server --frontend "$work/dist" --port "$port" --config "$work/config.json" 2>"$work/server.log" &
pids+=($!)
mkfifo "$work/feedback.in"
"$zav" --zav-feedback --managed <"$work/feedback.in" >"$work/feedback.out" 2>"$work/feedback.log" &
pids+=($!)
exec 7>"$work/feedback.in"
python3 -c 'import json, sys; print(json.dumps({"database": sys.argv[1], "secret": sys.argv[2], "admin_token": sys.argv[3],
    "port": int(sys.argv[4]), "internal_port": int(sys.argv[5]), "mail_script": sys.argv[6],
    "trusted_proxies": ["127.0.0.1"]}))' \
    "$work/feedback.sqlite3" "$(python3 -c 'import secrets; print(secrets.token_hex(32))')" "$admin_token" \
    "$feedback_port" "$(free_port)" "$work/mail.py" >&7
for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/health" &&
        curl -s -o /dev/null "http://127.0.0.1:$feedback_port/api/v1/feedback/health" && break
    sleep 0.1
done
echo "server 127.0.0.1:$port, feedback service 127.0.0.1:$feedback_port, ${phase} s a phase"

python3 - "$port" "$feedback_port" "$password" "$admin_token" "$phase" <<'PY'
import http.client, json, socket, sys, threading, time, uuid
port, feedback_port, password, admin_token, phase = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
origin = f"http://127.0.0.1:{port}"
FLOOD_DOWNLOADS, FLOOD_THREADS = 32, 16

def request(method, path, headers=None, body=None, target_port=port, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", target_port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read(), reply.getheaders()
    finally:
        conn.close()

class Account:
    def __init__(self, name):
        status, body, headers = request("GET", "/api/v1/auth/challenge")
        challenge = json.loads(body)["csrf_token"]
        status, body, headers = request("POST", "/api/v1/auth/login",
            {"Origin": origin, "Content-Type": "application/json", "x-csrf-token": challenge,
             "Cookie": f"zav-dev-login={challenge}"}, json.dumps({"username": name, "password": password}))
        assert status == 200, (status, body)
        cookies = [v.split(";")[0] for k, v in headers if k.lower() == "set-cookie"]
        self.cookie = [c.split("=", 1)[1] for c in cookies if c.startswith("zav-dev-session=")][0]
        self.csrf = json.loads(body)["csrf_token"]
        status, body = self.call("POST", "/api/v1/workspaces/open", {})
        assert status == 200, (status, body)
        status, body = self.call("POST", "/api/v1/workspaces/default-project")
        assert status == 200, (status, body)
        self.project = json.loads(body)["id"]
    def headers(self, json_body=False):
        h = {"Origin": origin, "Cookie": f"zav-dev-session={self.cookie}", "x-csrf-token": self.csrf}
        if json_body:
            h["Content-Type"] = "application/json"
        return h
    def call(self, method, path, value=None, timeout=30):
        body = None if value is None else json.dumps(value)
        status, data, _ = request(method, path, self.headers(value is not None), body, timeout=timeout)
        return status, data
    def upload(self, data, name):
        status, body = self.call("POST", "/api/v1/uploads", {"project_id": self.project, "name": name,
            "expected_bytes": len(data), "idempotency_key": "bench-" + uuid.uuid4().hex})
        if status // 100 != 2:
            return status, None
        asset = json.loads(body)["id"]
        h = self.headers()
        h["Content-Type"] = "application/octet-stream"
        for offset in range(0, len(data), 262144):
            status, _, _ = request("PUT", f"/api/v1/uploads/{asset}/blocks?offset={offset}", h,
                                   data[offset:offset + 262144])
            if status // 100 != 2:
                return status, None
        status, _ = self.call("POST", f"/api/v1/uploads/{asset}/finalize", {})
        return (200 if status // 100 == 2 else status), asset

first, second = Account("first"), Account("second")
big = bytes(range(256)) * (16 * 4096)          # 16 MiB: far more than the socket buffers hold
small = b"s" * 65536
status, big_asset = first.upload(big, "big.bin")
assert status == 200, status
status, small_asset = second.upload(small, "small.bin")
assert status == 200, status

def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")
def summary(label, results):
    counts = {}
    for status, _ in results:
        counts[status] = counts.get(status, 0) + 1
    ok = [ms for status, ms in results if status == 200]
    print(f"   {label}: {len(results)} requests, answers {dict(sorted(counts.items()))}, "
          f"p50 {quantile(ok, 0.5):.1f} ms, p99 {quantile(ok, 0.99):.1f} ms")
def timed(call):
    began = time.perf_counter()
    status = call()
    return status, (time.perf_counter() - began) * 1000

# ---- 1. transfer lane -----------------------------------------------------------
print("\n== 1. transfer lane: the first account holds downloads open and reads nothing")
stop = threading.Event()
flood = {"opened": 0, "refused": 0}
def hold_downloads():
    held = {}  # socket -> admitted yet
    while not stop.is_set():
        while len(held) < FLOOD_DOWNLOADS and not stop.is_set():
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            lines = [f"GET /api/v1/assets/{big_asset}/content HTTP/1.1", f"Host: 127.0.0.1:{port}"]
            lines += [f"{k}: {v}" for k, v in first.headers().items()]
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            s.setblocking(False)
            held[s] = False
        time.sleep(0.2)
        # A refused download answers at once; an admitted one stays unread.
        for s in [s for s, admitted in held.items() if not admitted]:
            try:
                head = s.recv(16, socket.MSG_PEEK)
            except BlockingIOError:
                continue
            except OSError:
                head = b""
            if head.startswith(b"HTTP/1.1 200"):
                flood["opened"] += 1
                held[s] = True
            else:
                flood["refused"] += 1 if head else 0
                s.close()
                del held[s]
    for s in held:
        s.close()
flooder = threading.Thread(target=hold_downloads)
flooder.start()
time.sleep(2)
downloads, uploads = [], []
end = time.monotonic() + phase
while time.monotonic() < end:
    downloads.append(timed(lambda: request("GET", f"/api/v1/assets/{small_asset}/content", second.headers())[0]))
    uploads.append(timed(lambda: second.upload(small, "block.bin")[0]))
stop.set()
flooder.join()
print(f"   first account: {flood['opened']} downloads admitted and held unread, {flood['refused']} refused")
summary("second account, downloads of 64 KiB", downloads)
summary("second account, uploads of one 64 KiB block (create, block, finalize)", uploads)
time.sleep(2)

# ---- 2. paper requests ------------------------------------------------------------
print("\n== 2. paper requests: the first account sends them back to back from", FLOOD_THREADS, "threads")
stop = threading.Event()
flood_papers = []
lock = threading.Lock()
def paper(account):
    return account.call("POST", f"/api/v1/papers/{account.project}/request", {"operation": "status"}, timeout=200)
def flood_paper():
    while not stop.is_set():
        result = timed(lambda: paper(first)[0])
        with lock:
            flood_papers.append(result)
        if result[0] != 200:
            time.sleep(0.05)
threads = [threading.Thread(target=flood_paper) for _ in range(FLOOD_THREADS)]
for t in threads: t.start()
time.sleep(1)
papers, reads = [], []
end = time.monotonic() + phase
while time.monotonic() < end:
    papers.append(timed(lambda: paper(second)[0]))
    reads.append(timed(lambda: second.call("GET", "/api/v1/projects")[0]))
    time.sleep(1)
stop.set()
for t in threads: t.join()
summary("first account's paper requests", flood_papers)
summary("second account's paper requests", papers)
summary("second account's GET /api/v1/projects", reads)

# ---- 3. vocal-tract sessions ------------------------------------------------------------
print("\n== 3. vocal-tract sessions: the first account opens as many as it can")
opened = []
for _ in range(4):
    status, body = first.call("POST", f"/api/v1/vocal/sessions?project_id={first.project}", timeout=60)
    if status == 200:
        opened.append(json.loads(body)["id"])
print(f"   first account: {len(opened)} of 4 opened")
began = time.perf_counter()
status, body = second.call("POST", f"/api/v1/vocal/sessions?project_id={second.project}", timeout=60)
print(f"   second account: open answered {status} in {(time.perf_counter() - began) * 1000:.0f} ms"
      + ("" if status == 200 else f" ({body[:80].decode(errors='replace')})"))
if status == 200:
    session = json.loads(body)["id"]
    meta = timed(lambda: second.call("POST", f"/api/v1/vocal/sessions/{session}?project_id={second.project}",
                                     {"op": "meta", "body": {}}, timeout=60)[0])
    print(f"   second account: meta answered {meta[0]} in {meta[1]:.0f} ms")
    second.call("DELETE", f"/api/v1/vocal/sessions/{session}?project_id={second.project}")
for session in opened:
    first.call("DELETE", f"/api/v1/vocal/sessions/{session}?project_id={first.project}")

# ---- 4. feedback ------------------------------------------------------------
print("\n== 4. feedback: one client floods verification starts and staff event streams")
def verification(client, address):
    return request("POST", "/api/v1/feedback/verification",
                   {"Content-Type": "application/json", "X-Forwarded-For": client, "Host": f"127.0.0.1:{feedback_port}"},
                   json.dumps({"email": address}), target_port=feedback_port)[0]
flood_starts = [verification("203.0.113.7", f"made-up-{i}@example.com") for i in range(40)]
print(f"   flooding client: {flood_starts.count(200)} of 40 verification starts accepted, "
      f"{flood_starts.count(429)} refused")
streams = []
stream_statuses = []
for _ in range(40):
    s = socket.create_connection(("127.0.0.1", feedback_port), timeout=5)
    s.sendall((f"GET /api/v1/feedback/admin/events HTTP/1.1\r\nHost: 127.0.0.1:{feedback_port}\r\n"
               f"X-Forwarded-For: 203.0.113.7\r\nAuthorization: Feedback {admin_token}\r\n\r\n").encode())
    head = s.recv(64)
    stream_statuses.append(int(head[9:12]) if len(head) >= 12 else 0)
    streams.append(s)
print(f"   staff event streams of one credential: {stream_statuses.count(200)} of 40 opened, "
      f"{stream_statuses.count(429)} refused")
others = [timed(lambda: verification("198.51.100.20", "reader@example.com"))]
health = [timed(lambda: request("GET", "/api/v1/feedback/health", {"Host": f"127.0.0.1:{feedback_port}"},
                                target_port=feedback_port)[0]) for _ in range(20)]
summary("another client's verification start", others)
summary("GET /api/v1/feedback/health beside the streams", health)
for s in streams:
    s.close()
PY

#!/usr/bin/env bash
# The web workspaces under load, run by hand (never in CTest), with wrk and
# a paced client of our own, each server behind its own nginx:
#   1. authenticated reads of a small stored asset through nginx, on a
#      server with web workspaces (every read authorised against the
#      session's workspace and its lease) and on the same program with web
#      workspaces switched off in its configuration (no workspace
#      authorisation), in the same run and alternately (on, off, on, off);
#      the targets: p99 with workspaces within 1.2 times the p99 without,
#      and at least 85 % of its throughput;
#   2. 1,000 open workspaces (1,000 accounts, one session each) sending a
#      heartbeat every 30 s, staggered, while each also reads presence every
#      60 s, as the page's strip does; the p99 of POST /heartbeat (target
#      under 20 ms); then heartbeats as fast as wrk sends them, rotating
#      over the 1,000 workspaces;
#   3. registration requests per second (each hashes the new password with
#      Argon2id) beside logins per second, straight to the server, each
#      request from another forwarded client address. The link mails go to
#      a closed loopback port: they are sent after the reply and fail there.
# The reads use 16 connections and the heartbeat run 8: with web workspaces
# the admission lanes hold 8 running and 24 waiting transfers (4 and 16
# heartbeats) and refuse the rest at once, which would measure refusals.
# Usage: bench/web_workspace_bench.sh [build dir, default build]
# WRK_SECONDS (default 10), HEARTBEAT_SECONDS (how long the paced run lasts,
# default 60), WORKSPACES (default 1000), READ_CONNECTIONS (default 16).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
threads="${WRK_THREADS:-4}"
seconds="${WRK_SECONDS:-10}"
paced="${HEARTBEAT_SECONDS:-60}"
workspaces="${WORKSPACES:-1000}"
asset_bytes="${ASSET_BYTES:-4096}"
connections="${READ_CONNECTIONS:-16}"
host="zav.example.test"
origin="https://$host"
password="benchmark password 1"

bash "$root/scripts/install-deps.sh" "$root/scripts/packages-bench.txt"

work="$(mktemp -d)"
pids=()
proxies=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for dir in "${proxies[@]}"; do bash "$root/scripts/nginx-test-proxy.sh" stop "$dir" || true; done
    [[ -n "${pg_dir:-}" ]] && bash "$root/scripts/pg-test-server.sh" stop "$pg_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT

value() { sed -n "s/^$1=//p"; }
pg="$(bash "$root/scripts/pg-test-server.sh" start --watch $$)"
pg_dir="$(value dir <<<"$pg")"
pg_port="$(value port <<<"$pg")"
psql -q "host=127.0.0.1 port=$pg_port user=postgres dbname=postgres" -c "CREATE DATABASE web_on" -c "CREATE DATABASE web_off"
key="$(python3 -c 'import secrets; print(secrets.token_urlsafe(40))')"
mkdir -p "$work/dist"
echo '<!doctype html>' > "$work/dist/index.html"

# One server: its database laid out by the server's own set-up command with
# the account "bench", started behind nginx; sets started_port and
# started_proxy. $1 name (web_on, web_off), $2 extra configuration members.
start_server() {
    local name="$1" extra="$2" dsn port proxy
    dsn="host=127.0.0.1 port=$pg_port user=postgres dbname=$name"
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    mkdir -p "$work/$name/root"
    umask 077
    printf '{"dsn": "%s", "signing_key": "%s", "public_origin": "%s", "storage_root": "%s", "min_free_bytes": 0, "trusted_proxies": ["127.0.0.1"], %s}' \
        "$dsn" "$key" "$origin" "$work/$name/root" "$extra" > "$work/$name/config.json"
    umask 022
    printf '%s\n' "$password" | "$build/zav" --account-server --setup-database --config "$work/$name/config.json" \
        --create-user bench >/dev/null
    "$build/zav" --account-server --frontend "$work/dist" --port "$port" --config "$work/$name/config.json" \
        2>"$work/$name/server.log" &
    pids+=($!)
    for _ in $(seq 200); do
        curl -s -o /dev/null -H "Host: $host" "http://127.0.0.1:$port/api/v1/health" && break
        sleep 0.05
    done
    proxy="$(bash "$root/scripts/nginx-test-proxy.sh" start "$port" --workers 2)"
    proxies+=("$(value dir <<<"$proxy")")
    started_port="$port"
    started_proxy="$(value port <<<"$proxy")"
}

smtp_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
start_server web_on "\"enable_jobs\": true, \"enable_web_workspaces\": true, \"enable_registration\": true, \"smtp\": {\"host\": \"127.0.0.1\", \"port\": $smtp_port, \"user\": \"bench\", \"password\": \"bench-smtp-password\", \"sender\": \"bench@example.org\", \"ssl\": false}"
on_port="$started_port" on_proxy="$started_proxy"
start_server web_off '"enable_jobs": true'
off_port="$started_port" off_proxy="$started_proxy"
echo "with workspaces: server 127.0.0.1:$on_port, nginx 127.0.0.1:$on_proxy"
echo "without:         server 127.0.0.1:$off_port, nginx 127.0.0.1:$off_proxy"

# Signs "bench" in through a proxy; prints "cookie csrf".
sign_in() {
    local proxy="$1" challenge
    challenge="$(curl -s -H "Host: $host" "http://127.0.0.1:$proxy/api/v1/auth/challenge" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf_token"])')"
    curl -s -D "$work/login.head" -o "$work/login.json" -H "Host: $host" -H "Origin: $origin" \
        -H "Content-Type: application/json" -H "x-csrf-token: $challenge" -H "Cookie: __Host-zav-login=$challenge" \
        --data "{\"username\": \"bench\", \"password\": \"$password\"}" "http://127.0.0.1:$proxy/api/v1/auth/login"
    echo "$(sed -n 's/^[Ss]et-[Cc]ookie: __Host-zav-session=\([^;]*\);.*/\1/p' "$work/login.head") $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["csrf_token"])' "$work/login.json")"
}
# A call through a proxy with a session: $1 proxy, $2 cookie, $3 csrf, rest curl's.
api() {
    local proxy="$1" cookie="$2" csrf="$3" path="$4"
    shift 4
    curl -s -H "Host: $host" -H "Origin: $origin" -H "Cookie: __Host-zav-session=$cookie" -H "x-csrf-token: $csrf" \
        "$@" "http://127.0.0.1:$proxy$path"
}
field() { python3 -c "import json,sys; print(json.load(sys.stdin)[\"$1\"])"; }
head -c "$asset_bytes" /dev/urandom > "$work/asset.bin"
# Stores the small asset in a project; prints its id.
store_asset() {
    local proxy="$1" cookie="$2" csrf="$3" project="$4" asset
    asset="$(api "$proxy" "$cookie" "$csrf" /api/v1/uploads -H 'Content-Type: application/json' \
        --data "{\"project_id\": \"$project\", \"name\": \"asset.bin\", \"expected_bytes\": $asset_bytes, \"idempotency_key\": \"bench-asset-000001\"}" | field id)"
    api "$proxy" "$cookie" "$csrf" "/api/v1/uploads/$asset/blocks?offset=0" -o /dev/null -X PUT \
        -H 'Content-Type: application/octet-stream' --data-binary "@$work/asset.bin"
    api "$proxy" "$cookie" "$csrf" "/api/v1/uploads/$asset/finalize" -o /dev/null -H 'Content-Type: application/json' --data '{}'
    echo "$asset"
}

read -r on_cookie on_csrf < <(sign_in "$on_proxy")
api "$on_proxy" "$on_cookie" "$on_csrf" /api/v1/workspaces/open -o /dev/null -H 'Content-Type: application/json' --data '{}'
on_project="$(api "$on_proxy" "$on_cookie" "$on_csrf" /api/v1/workspaces/default-project -X POST | field id)"
on_asset="$(store_asset "$on_proxy" "$on_cookie" "$on_csrf" "$on_project")"
read -r off_cookie off_csrf < <(sign_in "$off_proxy")
off_project="$(api "$off_proxy" "$off_cookie" "$off_csrf" /api/v1/projects -H 'Content-Type: application/json' --data '{"name": "bench"}' | field id)"
off_asset="$(store_asset "$off_proxy" "$off_cookie" "$off_csrf" "$off_project")"

# "requests_per_second p50_ms p99_ms non2xx" of one wrk run on $1 with the
# session cookie $2.
reads() {
    wrk --timeout 10s -t "$threads" -c "$connections" -d "${seconds}s" --latency -H "Host: $host" -H "Cookie: __Host-zav-session=$2" "$1" |
        python3 -c '
import re, sys
text = sys.stdin.read()
def ms(label):
    m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
p50, p99 = ms("50%"), ms("99%")
print(f"{rps:.0f} {p50:.2f} {p99:.2f} {bad.group(1) if bad else 0}")'
}

echo
echo "== authenticated reads of a ${asset_bytes}-byte asset through nginx, $connections connections, ${seconds} s a round"
echo "   round  workspaces  requests/s  p50 ms  p99 ms  non-2xx"
for round in 1 2; do
    read -r rps p50 p99 bad < <(reads "http://127.0.0.1:$on_proxy/api/v1/assets/$on_asset/content" "$on_cookie")
    echo "   $round      on          $rps      $p50    $p99    $bad" | tee -a "$work/reads.txt"
    read -r rps p50 p99 bad < <(reads "http://127.0.0.1:$off_proxy/api/v1/assets/$off_asset/content" "$off_cookie")
    echo "   $round      off         $rps      $p50    $p99    $bad" | tee -a "$work/reads.txt"
done
python3 - "$work/reads.txt" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
on = [r for r in rows if r[1] == "on"]
off = [r for r in rows if r[1] == "off"]
mean = lambda rs, i: sum(float(r[i]) for r in rs) / len(rs)
rps_ratio = mean(on, 2) / mean(off, 2)
p99_ratio = mean(on, 4) / mean(off, 4)
print(f"   with workspaces: {100 * rps_ratio:.1f} % of the throughput (target at least 85 %), "
      f"p99 {p99_ratio:.2f} times (target at most 1.2)")
PY

echo
echo "== ${workspaces} open workspaces: accounts and sessions made in the database, each workspace opened through nginx"
python3 - "$work/sessions.txt" "$workspaces" <<'PY' > "$work/sessions.sql"
import hashlib, secrets, sys
out, count = sys.argv[1], int(sys.argv[2])
print("BEGIN;")
with open(out, "w") as listing:
    for i in range(count):
        token, csrf = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        name = f"load{i:05d}"
        print(f"INSERT INTO zav_accounts.users (id, username, password_hash) SELECT gen_random_uuid(), '{name}', password_hash "
              f"FROM zav_accounts.users WHERE username = 'bench';")
        print(f"INSERT INTO zav_accounts.sessions (token_hash, user_id, csrf_token, expires_at) SELECT "
              f"'{hashlib.sha256(token.encode()).hexdigest()}', id, '{csrf}', now() + interval '2 hours' "
              f"FROM zav_accounts.users WHERE username = '{name}';")
        listing.write(f"{token} {csrf}\n")
print("COMMIT;")
PY
psql -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$pg_port user=postgres dbname=web_on" -f "$work/sessions.sql"

python3 - "$on_proxy" "$host" "$origin" "$work/sessions.txt" "$work/workspaces.txt" "$paced" <<'PY'
# Opens every session's workspace, then beats each every 30 s (staggered)
# and reads presence every 60 s, for the given seconds; prints the
# latencies of the heartbeats and of the presence reads.
import http.client, json, queue, sys, threading, time
proxy, host, origin, sessions_file, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6])
sessions = [line.split() for line in open(sessions_file)]
local = threading.local()

def call(method, path, cookie, csrf, body=None):
    if not hasattr(local, "conn"):
        local.conn = http.client.HTTPConnection("127.0.0.1", int(proxy), timeout=30)
    headers = {"Host": host, "Origin": origin, "Cookie": f"__Host-zav-session={cookie}", "x-csrf-token": csrf}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    for attempt in range(2):
        try:
            local.conn.request(method, path, body=data, headers=headers)
            reply = local.conn.getresponse()
            return reply.status, reply.read()
        except (http.client.HTTPException, OSError):
            local.conn.close()
            local.conn = http.client.HTTPConnection("127.0.0.1", int(proxy), timeout=30)
            if attempt:
                raise

workspaces = [None] * len(sessions)
def open_range(first, step):
    for i in range(first, len(sessions), step):
        status, body = call("POST", "/api/v1/workspaces/open", *sessions[i], body={})
        if status != 200:
            raise SystemExit(f"open {i}: {status} {body[:200]}")
        view = json.loads(body)
        workspaces[i] = {"id": view["id"], "generation": view["generation"]}
started = time.perf_counter()
openers = [threading.Thread(target=open_range, args=(k, 8)) for k in range(8)]
for t in openers: t.start()
for t in openers: t.join()
if any(w is None for w in workspaces):
    raise SystemExit("not every workspace opened")
print(f"   {len(workspaces)} workspaces opened in {time.perf_counter() - started:.1f} s")

# The schedule: workspace i beats at i * 30 / n + k * 30 and reads presence
# at i * 60 / n + 15 + k * 60.
n = len(sessions)
events = []
for i in range(n):
    t = i * 30.0 / n
    while t < seconds:
        events.append((t, "beat", i)); t += 30.0
    t = 15.0 + i * 60.0 / n
    while t < seconds:
        events.append((t, "presence", i)); t += 60.0
events.sort()
work = queue.Queue()
results = {"beat": [], "presence": []}
failures = []
lock = threading.Lock()
def worker():
    while True:
        item = work.get()
        if item is None:
            return
        kind, i = item
        cookie, csrf = sessions[i]
        begin = time.perf_counter()
        if kind == "beat":
            status, body = call("POST", "/api/v1/workspaces/heartbeat", cookie, csrf, body=workspaces[i])
        else:
            status, body = call("GET", "/api/v1/workspaces/presence", cookie, csrf)
        elapsed = (time.perf_counter() - begin) * 1000
        with lock:
            if status == 200:
                results[kind].append(elapsed)
            else:
                failures.append((kind, status, body[:120]))
pool = [threading.Thread(target=worker) for _ in range(32)]
for t in pool: t.start()
origin_time = time.perf_counter()
late = 0
for t, kind, i in events:
    wait = origin_time + t - time.perf_counter()
    if wait > 0:
        time.sleep(wait)
    elif wait < -0.05:
        late += 1
    work.put((kind, i))
for _ in pool: work.put(None)
for t in pool: t.join()
def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")
for kind, label in (("beat", "POST /heartbeat"), ("presence", "GET /presence")):
    v = results[kind]
    print(f"   {label}: {len(v)} answered in {seconds:.0f} s ({len(v) / seconds:.1f}/s), "
          f"p50 {quantile(v, 0.5):.2f} ms, p99 {quantile(v, 0.99):.2f} ms, max {max(v) if v else float('nan'):.2f} ms")
print(f"   refused: {len(failures)} {failures[:3]}; sent late by more than 50 ms: {late}")
with open(out, "w") as listing:
    for (cookie, csrf), w in zip(sessions, workspaces):
        listing.write(f"{cookie} {csrf} {w['id']} {w['generation']}\n")
PY

cat > "$work/heartbeat.lua" <<LUA
local sessions = {}
for line in io.lines("$work/workspaces.txt") do
  local cookie, csrf, id, generation = line:match("(%S+) (%S+) (%S+) (%S+)")
  sessions[#sessions + 1] = { cookie = cookie, csrf = csrf, id = id, generation = generation }
end
local counter = math.random(1, #sessions)
request = function()
  counter = counter % #sessions + 1
  local s = sessions[counter]
  local headers = {
    ["Host"] = "$host", ["Origin"] = "$origin", ["Content-Type"] = "application/json",
    ["Cookie"] = "__Host-zav-session=" .. s.cookie, ["x-csrf-token"] = s.csrf,
  }
  return wrk.format("POST", "/api/v1/workspaces/heartbeat", headers,
    string.format('{"id": "%s", "generation": %s}', s.id, s.generation))
end
LUA
echo
echo "== heartbeats as fast as they come, rotating over the ${workspaces} workspaces through nginx, 8 connections"
wrk --timeout 10s -t "$threads" -c 8 -d "${seconds}s" --latency -s "$work/heartbeat.lua" "http://127.0.0.1:$on_proxy" |
    grep -E 'Requests/sec|Latency|50%|99%|Non-2xx'

challenge="$(curl -s -H "Host: $host" "http://127.0.0.1:$on_proxy/api/v1/auth/challenge" | field csrf_token)"
cat > "$work/register.lua" <<LUA
local counter = 0
-- each thread's own name prefix, set by setup (a global of its state)
prefix = ""
local threads = {}
statuses = {}
setup = function(thread)
  thread:set("prefix", string.format("t%d", math.random(100000, 999999)))
  table.insert(threads, thread)
end
response = function(status, headers, body)
  local key = tostring(status)
  if status >= 400 then key = key .. " " .. (body:match('"detail"%s*:%s*"([^"]+)"') or "") end
  statuses[key] = (statuses[key] or 0) + 1
end
done = function(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for key, count in pairs(thread:get("statuses")) do total[key] = (total[key] or 0) + count end
  end
  for key, count in pairs(total) do io.write(string.format("   answered %s: %d\n", key, count)) end
end
request = function()
  counter = counter + 1
  local name = string.format("%sn%d", prefix, counter)
  local headers = {
    ["Host"] = "$host", ["Origin"] = "$origin", ["Content-Type"] = "application/json",
    ["x-csrf-token"] = "$challenge", ["Cookie"] = "__Host-zav-login=$challenge",
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255), counter % 256),
  }
  return wrk.format("POST", "/api/v1/auth/register", headers, string.format(
    '{"username": "%s", "email": "%s@example.org", "password": "a new password of %s"}', name, name, name))
end
LUA
cat > "$work/login.lua" <<LUA
local counter = 0
request = function()
  counter = counter + 1
  local headers = {
    ["Host"] = "$host", ["Origin"] = "$origin", ["Content-Type"] = "application/json",
    ["x-csrf-token"] = "$challenge", ["Cookie"] = "__Host-zav-login=$challenge",
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255), counter % 256),
  }
  return wrk.format("POST", "/api/v1/auth/login", headers, '{"username": "bench", "password": "$password"}')
end
LUA
echo
echo "== registrations per second (Argon2id of each new password), straight to the server, 8 connections"
wrk --timeout 10s -t "$threads" -c 8 -d "${seconds}s" --latency -s "$work/register.lua" "http://127.0.0.1:$on_port" |
    grep -E 'Requests/sec|Latency|99%|Non-2xx|answered'
echo "   accepted (202) registrations stored as challenges: $(psql -tA "host=127.0.0.1 port=$pg_port user=postgres dbname=web_on" -c "SELECT count(*) FROM zav_web.email_challenges")"
echo
echo "== logins per second (Argon2id of the stored hash), straight to the server, 8 connections"
wrk --timeout 10s -t "$threads" -c 8 -d "${seconds}s" --latency -s "$work/login.lua" "http://127.0.0.1:$on_port" |
    grep -E 'Requests/sec|Latency|99%|Non-2xx'

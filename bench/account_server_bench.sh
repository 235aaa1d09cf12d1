#!/usr/bin/env bash
# The account server under load, run by hand (never in CTest), with wrk:
#   1. logins per second at the stored hashes' Argon2id cost (time 3, 64 MiB,
#      4 lanes), straight to the server on loopback; each request forwards
#      another client address (the server trusts X-Forwarded-For from
#      127.0.0.1), so the per-address limit of 50 per 15 minutes does not
#      stop the run;
#   2. authenticated reads per second of a small stored asset through nginx;
#   3. latency (p50/p99) of an authenticated request (GET /api/v1/auth/me,
#      one session look-up) and of GET /api/v1/health through nginx with 64
#      connections;
#   4. the same health latency while a login burst runs (wrk on the login
#      route at the same time), and while the server's own worker runs an
#      batch of acoustic analyses (the server is started with
#      jobs, file jobs, acoustic batches and the worker, its analysis
#      children through a runtime profile naming this build).
# Usage: bench/account_server_bench.sh [build dir, default build]
# WORKER_AUDIO_SECONDS and WORKER_ITEMS set the recording's length (default
# 12 s) and the batch's number of analyses of it (default 4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
threads="${WRK_THREADS:-4}"
seconds="${WRK_SECONDS:-10}"
asset_bytes="${ASSET_BYTES:-4096}"
# One-file analyses take recordings of up to about 13 s; the batch holds
# WORKER_ITEMS of them so that the worker stays busy through the measurement.
audio_seconds="${WORKER_AUDIO_SECONDS:-12}"
worker_items="${WORKER_ITEMS:-4}"
host="zav.example.test"
origin="https://$host"
password="benchmark password 1"

bash "$root/scripts/install-deps.sh" "$root/scripts/packages-bench.txt"

work="$(mktemp -d)"
cleanup() {
    [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null || true
    [[ -n "${proxy_dir:-}" ]] && bash "$root/scripts/nginx-test-proxy.sh" stop "$proxy_dir" || true
    [[ -n "${pg_dir:-}" ]] && bash "$root/scripts/pg-test-server.sh" stop "$pg_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT

value() { sed -n "s/^$1=//p"; }
pg="$(bash "$root/scripts/pg-test-server.sh" start --watch $$)"
pg_dir="$(value dir <<<"$pg")"
dsn="$(value dsn <<<"$pg")"
psql -q -v ON_ERROR_STOP=1 "$dsn" -f "$root/backend/migrations/003_accounts_postgres.sql"
psql -q -v ON_ERROR_STOP=1 "$dsn" -f "$root/backend/migrations/006_storage_postgres.sql"
instance="$(python3 -c 'import uuid; print(uuid.uuid4())')"
psql -q "$dsn" -c "INSERT INTO zav_storage.state (version, instance_id) VALUES (1, '$instance')"
# The job tables and the job links, for the server's worker.
for script in 002_jobs_postgres.sql 005_acoustic_batches_postgres.sql; do
    psql -q -v ON_ERROR_STOP=1 "$dsn" -f "$root/backend/migrations/$script"
done
psql -q -v ON_ERROR_STOP=1 "$dsn" -f "$root/backend/migrations/007_job_files_postgres.sql"
# The runtime profile the analysis children run through.
zav_path="$(readlink -f "$build/zav")"
mkdir -p "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
python3 - "$zav_path" "$work" <<'PY'
import hashlib, json, subprocess, sys
zav, work = sys.argv[1], sys.argv[2]
digest = hashlib.sha256(open(zav, "rb").read()).hexdigest()
version = subprocess.run([zav, "--version"], capture_output=True, text=True).stdout.strip()
json.dump({"schema": "p11-runtime/1", "interpreter": zav, "cache": work + "/cache", "sys_paths": [],
           "hashes": {zav: digest}, "versions": {"zav": version}}, open(work + "/profile.json", "w"))
PY
mkdir -p "$work/root" "$work/dist"
printf '{"instance_id": "%s"}' "$instance" > "$work/root/.zav-storage.json"
: > "$work/root/.zav-storage.lock"
echo '<!doctype html>' > "$work/dist/index.html"
# The user's hash at the server's own cost, made by Debian's argon2 program.
salt="$(python3 -c 'import secrets; print(secrets.token_hex(8))')"
hash="$(printf '%s' "$password" | argon2 "$salt" -id -t 3 -m 16 -p 4 -l 32 -e)"
psql -q "$dsn" -c "INSERT INTO zav_accounts.users (id, username, password_hash) VALUES (gen_random_uuid(), 'bench', '$hash')"

key="$(python3 -c 'import secrets; print(secrets.token_urlsafe(40))')"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
umask 077
printf '{"dsn": "%s", "signing_key": "%s", "public_origin": "%s", "storage_root": "%s", "min_free_bytes": 0, %s}' \
    "$dsn" "$key" "$origin" "$work/root" \
    '"enable_jobs": true, "enable_file_jobs": true, "enable_acoustic_batches": true, "enable_worker": true' \
    > "$work/config.json"
umask 022
ZAV_LINUX_RUNTIME_PROFILE="$work/profile.json" XDG_RUNTIME_DIR="$work/runtime" "$build/zav" --account-server --frontend "$work/dist" --port "$port" --config "$work/config.json" \
    2>"$work/server.log" &
server_pid=$!
for _ in $(seq 200); do
    curl -s -o /dev/null -H "Host: $host" "http://127.0.0.1:$port/api/v1/health" && break
    sleep 0.05
done
proxy="$(bash "$root/scripts/nginx-test-proxy.sh" start "$port" --workers 2)"
proxy_dir="$(value dir <<<"$proxy")"
proxy_port="$(value port <<<"$proxy")"
echo "server 127.0.0.1:$port (pid $server_pid), nginx 127.0.0.1:$proxy_port"

# Sign in once through the proxy; keep the session cookie and its token.
challenge="$(curl -s -H "Host: $host" "http://127.0.0.1:$proxy_port/api/v1/auth/challenge" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf_token"])')"
login_body="{\"username\": \"bench\", \"password\": \"$password\"}"
curl -s -D "$work/login.head" -o "$work/login.json" -H "Host: $host" -H "Origin: $origin" \
    -H "Content-Type: application/json" -H "x-csrf-token: $challenge" -H "Cookie: __Host-zav-login=$challenge" \
    --data "$login_body" "http://127.0.0.1:$proxy_port/api/v1/auth/login"
session="$(sed -n 's/^[Ss]et-[Cc]ookie: __Host-zav-session=\([^;]*\);.*/\1/p' "$work/login.head")"
csrf="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["csrf_token"])' "$work/login.json")"
api() {
    curl -s -H "Host: $host" -H "Origin: $origin" -H "Cookie: __Host-zav-session=$session" -H "x-csrf-token: $csrf" "$@"
}
project="$(api -H 'Content-Type: application/json' --data '{"name": "bench"}' \
    "http://127.0.0.1:$proxy_port/api/v1/projects" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
head -c "$asset_bytes" /dev/urandom > "$work/asset.bin"
asset="$(api -H 'Content-Type: application/json' \
    --data "{\"project_id\": \"$project\", \"name\": \"asset.bin\", \"idempotency_key\": \"bench-asset-000001\"}" \
    "http://127.0.0.1:$proxy_port/api/v1/uploads" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
api -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$work/asset.bin" \
    "http://127.0.0.1:$proxy_port/api/v1/uploads/$asset/blocks?offset=0"
api -o /dev/null -H 'Content-Type: application/json' --data '{}' \
    "http://127.0.0.1:$proxy_port/api/v1/uploads/$asset/finalize"

cat > "$work/login.lua" <<LUA
local counter = 0
request = function()
  counter = counter + 1
  local address = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255), counter % 256)
  local headers = {
    ["Host"] = "$host", ["Origin"] = "$origin", ["Content-Type"] = "application/json",
    ["x-csrf-token"] = "$challenge", ["Cookie"] = "__Host-zav-login=$challenge",
    ["X-Forwarded-For"] = address,
  }
  return wrk.format("POST", "/api/v1/auth/login", headers, '$login_body')
end
done = function(summary, latency, requests)
  io.write(string.format("non-2xx or errors: %d\n", summary.errors.status + summary.errors.connect + summary.errors.read))
end
LUA

echo
echo "== logins per second (Argon2id t=3 m=64 MiB p=4), straight to the server, 8 connections"
wrk --timeout 10s -t "$threads" -c 8 -d "${seconds}s" --latency -s "$work/login.lua" "http://127.0.0.1:$port" | grep -E 'Requests/sec|Latency|99%|non-2xx'
echo
echo "== authenticated reads of a ${asset_bytes}-byte asset through nginx, 64 connections"
wrk --timeout 10s -t "$threads" -c 64 -d "${seconds}s" --latency -H "Host: $host" -H "Cookie: __Host-zav-session=$session" \
    "http://127.0.0.1:$proxy_port/api/v1/assets/$asset/content" | grep -E 'Requests/sec|Latency|50%|99%|Non-2xx'
echo
echo "== authenticated GET /api/v1/auth/me through nginx, 64 connections"
wrk --timeout 10s -t "$threads" -c 64 -d "${seconds}s" --latency -H "Host: $host" -H "Cookie: __Host-zav-session=$session" \
    "http://127.0.0.1:$proxy_port/api/v1/auth/me" | grep -E 'Requests/sec|Latency|50%|99%|Non-2xx'
echo
echo "== GET /api/v1/health with the session cookie through nginx, 64 connections"
wrk --timeout 10s -t "$threads" -c 64 -d "${seconds}s" --latency -H "Host: $host" -H "Cookie: __Host-zav-session=$session" \
    "http://127.0.0.1:$proxy_port/api/v1/health" | grep -E 'Requests/sec|Latency|50%|99%|Non-2xx'

health() {
    wrk --timeout 10s -t "$threads" -c 64 -d "${seconds}s" --latency -H "Host: $host" -H "Cookie: __Host-zav-session=$session" \
        "http://127.0.0.1:$proxy_port/api/v1/health" | grep -E 'Requests/sec|Latency|50%|99%|Non-2xx'
}

echo
echo "== GET /api/v1/health with the session cookie through nginx, 64 connections, during a login burst"
wrk --timeout 10s -t 2 -c 8 -d "$((seconds + 2))s" -s "$work/login.lua" "http://127.0.0.1:$port" >"$work/burst.txt" &
burst_pid=$!
sleep 1
health
wait "$burst_pid"
grep -E 'Requests/sec' "$work/burst.txt" | sed 's/^/   logins during the burst: /'

echo
echo "== the same, while the server's worker analyses a batch of ${worker_items} recordings of ${audio_seconds} s"
# Uploads a WAV file in 256 KiB blocks; prints its asset id and digest.
upload_wav() {
    local file="$1" key="$2" size sha id offset=0 block
    size="$(stat -c %s "$file")"
    sha="$(sha256sum "$file" | cut -d' ' -f1)"
    id="$(api -H 'Content-Type: application/json' \
        --data "{\"project_id\": \"$project\", \"name\": \"$(basename "$file")\", \"expected_bytes\": $size, \"idempotency_key\": \"$key\"}" \
        "http://127.0.0.1:$proxy_port/api/v1/uploads" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
    rm -f "$work"/block.*
    split -b 262144 -d -a 4 "$file" "$work/block."
    for block in "$work"/block.*; do
        api -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$block" \
            "http://127.0.0.1:$proxy_port/api/v1/uploads/$id/blocks?offset=$offset"
        offset=$((offset + $(stat -c %s "$block")))
    done
    api -o /dev/null -H 'Content-Type: application/json' --data "{\"sha256\": \"$sha\"}" \
        "http://127.0.0.1:$proxy_port/api/v1/uploads/$id/finalize"
    echo "$id $sha"
}
inputs=()
for i in $(seq "$worker_items"); do
    sox -n -r 44100 -b 16 -c 1 "$work/vowel$i.wav" synth "$audio_seconds" sawtooth $((100 + 10 * i)) gain -10 lowpass 3500
    inputs+=("$(upload_wav "$work/vowel$i.wav" "bench-audio-00000$i")")
done
items="$(python3 -c 'import json,sys; print(json.dumps([{"audio": {"asset_id": a.split()[0], "sha256": a.split()[1]}} for a in sys.argv[1:]]))' "${inputs[@]}")"
api -o "$work/batch.json" -H 'Content-Type: application/json' --data "{\"operation\": \"acoustic_analysis\", \"project_id\": \"$project\", \"idempotency_key\": \"bench-analysis-0001\", \"inputs\": $items, \"config\": {}}" \
    "http://127.0.0.1:$proxy_port/api/v1/jobs/batches/create"
batch="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$work/batch.json")" ||
    { echo "batch refused: $(cat "$work/batch.json")"; exit 1; }
# The items' states, e.g. "running queued queued queued".
states() {
    api "http://127.0.0.1:$proxy_port/api/v1/jobs/batches/$batch" |
        python3 -c 'import json,sys; print(" ".join(i.get("state", "?") for i in json.load(sys.stdin)["summary"]["items"]))'
}
for _ in $(seq 100); do [[ "$(states)" == *running* ]] && break; sleep 0.1; done
echo "   items at the start: $(states)"
health
echo "   items at the end:   $(states)"
for _ in $(seq 600); do
    [[ "$(states)" == *queued* || "$(states)" == *running* ]] || break
    sleep 0.5
done
echo "   items ended:        $(states)"

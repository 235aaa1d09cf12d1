#!/usr/bin/env bash
# The local service under load, run by hand (never in CTest):
#   1. wrk against GET /api/v1/health through the full loopback guard (Host,
#      token), next to nginx answering a fixed JSON body on loopback, in the
#      same run and with the same wrk settings;
#   2. one streamed input of STREAM_BYTES (default 2 GB) to
#      /api/v1/jobs/local-inputs/stream: throughput and the service's peak
#      resident memory growth (VmHWM before and after).
# Usage: bench/local_service_bench.sh [build dir, default build]
# Needs a free disk of STREAM_BYTES plus the store's 1 GB margin under $TMPDIR.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
stream_bytes="${STREAM_BYTES:-2000000000}"
threads="${WRK_THREADS:-2}"
connections="${WRK_CONNECTIONS:-32}"
seconds="${WRK_SECONDS:-10}"

bash "$root/scripts/install-deps.sh" "$root/scripts/packages-bench.txt"

work="$(mktemp -d)"
cleanup() {
    [[ -n "${service_pid:-}" ]] && kill "$service_pid" 2>/dev/null || true
    [[ -n "${nginx_pid:-}" ]] && kill "$nginx_pid" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The job database and local file store, made by the same code the tests use.
sqlite3 "$work/jobs.sqlite3" < "$root/backend/migrations/002_jobs_sqlite.sql"
sqlite3 "$work/jobs.sqlite3" < "$root/backend/migrations/005_acoustic_batches_sqlite.sql"
mkdir "$work/files"
printf '0' > "$work/files/.zav-local.lock"
python3 - "$work/files" <<'PY'
import json, sys, uuid, os
root = sys.argv[1]
with open(os.path.join(root, ".zav-local.json"), "w") as f:
    json.dump({"version": 1, "instance_id": str(uuid.uuid4()), "assets": {}}, f)
PY

token="$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')"
mkfifo "$work/stdin"
"$build/zav" --local-service --mode local < "$work/stdin" > "$work/ready" 2>"$work/service.log" &
service_pid=$!
exec 3>"$work/stdin"
printf '{"token": "%s", "jobs_path": "%s", "local_files_root": "%s"}\n' "$token" "$work/jobs.sqlite3" "$work/files" >&3
for _ in $(seq 1 200); do [[ -s "$work/ready" ]] && break; sleep 0.05; done
url="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/ready")"
port="${url##*:}"
echo "service: $url (pid $service_pid)"

# nginx with one fixed JSON answer, one worker process, no logs.
# shellcheck source=../scripts/test-servers.sh
source "$root/scripts/test-servers.sh"
nginx_port="$(pick_port)"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log /dev/null;
events { worker_connections 1024; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$nginx_port;
        location / { default_type application/json; return 200 '{"api_version":"1.1.0","status":"ok"}'; }
    }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 0.5

echo "== wrk: service health through the guard (-t$threads -c$connections -d${seconds}s)"
wrk -t"$threads" -c"$connections" -d"${seconds}s" -H "Host: 127.0.0.1:$port" -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/v1/health" | tee "$work/wrk-service.txt"
echo "== wrk: nginx fixed JSON (-t$threads -c$connections -d${seconds}s)"
wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$nginx_port/" | tee "$work/wrk-nginx.txt"
service_rps="$(awk '/Requests\/sec/ {print $2}' "$work/wrk-service.txt")"
nginx_rps="$(awk '/Requests\/sec/ {print $2}' "$work/wrk-nginx.txt")"
echo "requests/s: service $service_rps, nginx $nginx_rps, ratio $(python3 -c "print(round($service_rps/$nginx_rps, 3))")"

echo "== streamed input of $stream_bytes bytes"
python3 - "$work/input.wav" "$stream_bytes" <<'PY'
import struct, sys
path, total = sys.argv[1], int(sys.argv[2])
# 192 kHz stereo 24-bit PCM: 1,152,000 bytes a second, so 2 GB stay below
# the 1,800 s an audio input may last; whole frames only.
block = 6
data = (total - 44) // block * block
with open(path, "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 192000, 192000 * block, block, 24))
    f.write(b"data" + struct.pack("<I", data))
    f.truncate(44 + data)
PY
stream_bytes="$(stat -c %s "$work/input.wav")"
hwm_before="$(awk '/VmHWM/ {print $2}' "/proc/$service_pid/status")"
start=$(date +%s.%N)
curl -sS -o "$work/stream-reply.json" -w '%{http_code}\n' -X POST \
    -H "Host: 127.0.0.1:$port" -H "Authorization: Bearer $token" -H "Origin: http://127.0.0.1:$port" \
    -H "Content-Type: application/octet-stream" -H "Expect:" -T "$work/input.wav" \
    "http://127.0.0.1:$port/api/v1/jobs/local-inputs/stream?role=audio&name=long.wav&size=$stream_bytes"
end=$(date +%s.%N)
hwm_after="$(awk '/VmHWM/ {print $2}' "/proc/$service_pid/status")"
cat "$work/stream-reply.json"; echo
python3 -c "
s = $stream_bytes; t = $end - $start
print(f'stream: {s} bytes in {t:.2f} s = {s / t / 1e6:.0f} MB/s')
print(f'service peak RSS: {$hwm_before} kB before, {$hwm_after} kB after, growth {($hwm_after - $hwm_before) / 1024:.1f} MB')
"

#!/usr/bin/env bash
# How soon an idle job worker claims a job that another process commits, run
# by hand (never in CTest). The worker (zav --zav-worker zav_worker.cli) runs
# on a fresh SQLite job database; another process then commits one claimable
# job at a time, with a synced commit as the desktop's service makes it, and
# waits until the job leaves "queued". Between submits the worker idles for
# IDLE_SECONDS (default 1.5, long enough for its idle delay to reach a
# second). Figures: milliseconds from the commit's return to the claim
# (median, maximum and each), and the worker's CPU ticks over the run.
#   bench/idle_claim_bench.sh <build folder> [submits]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: idle_claim_bench.sh <build folder> [submits]}" && pwd)
submits=${2:-20}
idle=${IDLE_SECONDS:-1.5}
scratch=$(mktemp -d)
trap 'exec 7>&- 2>/dev/null || true; rm -rf "$scratch"' EXIT
/usr/bin/python3 - "$root/backend/migrations" "$scratch/jobs.db" <<'PY'
import pathlib, sqlite3, sys
db = sqlite3.connect(sys.argv[2])
for script in sorted(pathlib.Path(sys.argv[1]).glob("*_sqlite.sql")):
    db.executescript(script.read_text())
db.commit()
PY
mkfifo "$scratch/in"
"$build/zav" --zav-worker zav_worker.cli <"$scratch/in" >"$scratch/out" 2>"$scratch/err" &
worker=$!
exec 7>"$scratch/in"
printf '{"kind": "sqlite", "path": "%s"}\n' "$scratch/jobs.db" >&7
for _ in $(seq 100); do
    grep -q '"ready": true' "$scratch/out" && break
    sleep 0.05
done
grep -q '"ready": true' "$scratch/out" || { cat "$scratch/err" >&2; echo "idle_claim_bench: the worker did not start" >&2; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$worker/stat"; }
before=$(ticks)
/usr/bin/python3 - "$scratch/jobs.db" "$submits" "$idle" <<'PY'
import sqlite3, statistics, sys, time, uuid
path, submits, idle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
waits = []
for _ in range(submits):
    time.sleep(idle)
    db = sqlite3.connect(path, timeout=5)
    db.execute("PRAGMA synchronous=FULL")
    job, now = str(uuid.uuid4()), time.time()
    # A pipeline check whose snapshot the worker cannot read: it ends at its claim.
    db.execute("INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
               "deadline, created_at, updated_at) VALUES (?, 'local', '00000000-0000-4000-8000-000000000001', ?, ?, "
               "'{\"operation\":\"pipeline_check\",', 'queued', ?, ?, ?)", (job, "key-" + job, "a" * 64, now + 300, now, now))
    db.commit()
    db.close()
    committed = time.monotonic()
    while True:
        db = sqlite3.connect(path, timeout=5)
        state = db.execute("SELECT state FROM jobs WHERE id = ?", (job,)).fetchone()[0]
        db.close()
        if state != "queued":
            break
        time.sleep(0.001)
    waits.append((time.monotonic() - committed) * 1000)
print("commit -> claimed ms: median %.1f, max %.1f; each: %s"
      % (statistics.median(waits), max(waits), " ".join("%.0f" % w for w in waits)))
PY
echo "worker CPU ticks over the run: $(($(ticks) - before))"
exec 7>&-
wait "$worker"

#!/usr/bin/env bash
# Starts the multi-user account server on this machine to try it (`make
# server`): a throw-away PostgreSQL on loopback, a private configuration with
# the web workspaces and the server's jobs switched on, the Linux runtime
# validated for this program (the analysis and paper children run under its
# profile), the hosted vocal-tract sessions, and a first account. It prints
# the page's address and runs until Ctrl-C; then the database, the file
# store and the configuration are removed. A lasting server is set up as the
# README's "Setting a server up from nothing" says.
#
#   scripts/run-server.sh [build folder]
#   PORT (default 5175), SERVER_USER (default "researcher"); the password is
#   asked for on a terminal, or made up and printed once otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
zav="$build/zav"
port=${PORT:-5175}
user=${SERVER_USER:-researcher}

[[ -x "$zav" ]] || { echo "run-server: $zav is missing (make program builds it)" >&2; exit 1; }
[[ -f "$root/frontend/dist/index.html" ]] || { echo "run-server: frontend/dist is missing (make program builds it)" >&2; exit 1; }
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "run-server: port $port of 127.0.0.1 is taken; choose another with PORT=..." >&2
    exit 1
fi

folder=$(mktemp -d /tmp/zav-server.XXXXXX)
chmod 700 "$folder"
pg_dir=""
cleanup() {
    [[ -n "$pg_dir" ]] && bash "$root/scripts/pg-test-server.sh" stop "$pg_dir" >/dev/null 2>&1 || true
    rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The database: a PostgreSQL 15 cluster of its own on a free loopback port,
# stopped and removed with this script (and by its watchdog should the script
# be killed).
pg=$(bash "$root/scripts/pg-test-server.sh" start --watch $$)
pg_dir=$(sed -n 's/^dir=//p' <<<"$pg")
dsn=$(sed -n 's/^dsn=//p' <<<"$pg")

# The runtime the server's children run under, validated for this program.
echo "run-server: validating the Linux runtime for $zav" >&2
"$zav" --validate-linux-runtime "$folder/runtime" >/dev/null

# The private configuration: only its owner reads it.
umask 077
/usr/bin/python3 - "$folder/config.json" "$dsn" "$folder/store" "$build/resources/vocal_tract/native" <<'EOF'
import json, secrets, sys
path, dsn, store, vocal = sys.argv[1:]
config = {
    "dsn": dsn,
    "signing_key": secrets.token_hex(32),
    "storage_root": store,
    "min_free_bytes": 0,
    "enable_jobs": True,
    "enable_file_jobs": True,
    "enable_acoustic_batches": True,
    "enable_worker": True,
    "enable_web_workspaces": True,
    "vocal_resources": vocal,
}
with open(path, "w") as out:
    json.dump(config, out, indent=2)
EOF

if [[ -t 0 ]]; then
    read -r -s -p "Password for the account '$user' (12 characters or more): " password
    echo >&2
    shown=""
else
    password=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
    shown=" with the password $password"
fi
printf '%s\n' "$password" |
    "$zav" --account-server --setup-database --config "$folder/config.json" --create-user "$user" >/dev/null
unset password

cat >&2 <<EOF
run-server: the server is at http://127.0.0.1:$port/ (the page: http://127.0.0.1:$port/server/)
run-server: sign in as '$user'$shown
run-server: registration is off (it needs the mail settings; see the README's "Running the server")
run-server: a throw-away server: Ctrl-C stops it and removes its database and files ($folder)
EOF
ZAV_LINUX_RUNTIME_PROFILE="$folder/runtime/profile.json" ZAV_LINUX_VALIDATION_RECEIPT="$folder/runtime/receipt.json" \
    "$zav" --account-server --frontend "$root/frontend/dist" --port "$port" --config "$folder/config.json"

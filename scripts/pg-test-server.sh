#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server on loopback, for tests.
#
#   pg-test-server.sh start [--watch PID]
#       Creates a cluster in a new folder of the system temporary folder,
#       starts it on a free port of 127.0.0.1 (trust authentication, user
#       postgres, fsync off) and prints three lines:
#           dir=<folder>
#           port=<port>
#           dsn=host=127.0.0.1 port=<port> user=postgres dbname=postgres
#       With --watch, the server is also stopped and removed once process PID
#       has ended, so a test process that crashes leaves nothing behind.
#   pg-test-server.sh stop <folder>
#       Stops the server of <folder> (fast shutdown) and removes the folder.
#
# initdb and the server refuse to run as root, so as root they run as the
# user postgres, which owns the folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/test-servers.sh"

readonly START_ATTEMPTS=10
readonly START_WAIT_SECONDS=30
readonly FOLDER_PREFIX="/tmp/zav-pg."

die() {
    echo "pg-test-server: $*" >&2
    exit 1
}

find_bindir() {
    local dir
    dir="$(pg_config --bindir 2>/dev/null || true)"
    if [[ -x "$dir/initdb" && -x "$dir/pg_ctl" ]]; then
        echo "$dir"
        return
    fi
    for dir in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
        if [[ -x "$dir/initdb" && -x "$dir/pg_ctl" ]]; then
            echo "$dir"
            return
        fi
    done
    die "initdb and pg_ctl not found (install the Debian package postgresql)"
}

as_server_user() {
    if [[ "$(id -u)" -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

stop_server() {
    local dir="$1"
    [[ "$dir" == "$FOLDER_PREFIX"* && "$dir" != *..* ]] || die "not a test server folder: $dir"
    [[ -d "$dir" ]] || return 0
    if [[ -f "$dir/data/postmaster.pid" ]]; then
        as_server_user "$BINDIR/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf -- "$dir"
}

start_server() {
    local watch_pid=""
    if [[ "${1:-}" == "--watch" ]]; then
        watch_pid="${2:?--watch needs a process id}"
    fi

    local dir
    dir="$(mktemp -d "${FOLDER_PREFIX}XXXXXXXX")"
    if [[ "$(id -u)" -eq 0 ]]; then
        chown postgres: "$dir"
    fi
    chmod 700 "$dir"

    if ! as_server_user "$BINDIR/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
        --no-sync >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2 || true
        rm -rf -- "$dir"
        die "initdb failed"
    fi

    local port="" attempt
    for ((attempt = 1; attempt <= START_ATTEMPTS; attempt++)); do
        port="$(pick_port)"
        if as_server_user "$BINDIR/pg_ctl" -D "$dir/data" -l "$dir/server.log" -t "$START_WAIT_SECONDS" \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off" -w start >/dev/null 2>&1; then
            break
        fi
        # Another process may have taken the port since it was picked.
        if ! grep -q -e "could not bind" -e "Address already in use" "$dir/server.log" 2>/dev/null; then
            cat "$dir/server.log" >&2 || true
            stop_server "$dir"
            die "the server did not start"
        fi
        port=""
    done
    if [[ -z "$port" ]]; then
        stop_server "$dir"
        die "no free port after $START_ATTEMPTS attempts"
    fi

    if [[ -n "$watch_pid" ]]; then
        stop_when_gone "$watch_pid" "$dir"
    fi

    echo "dir=$dir"
    echo "port=$port"
    echo "dsn=host=127.0.0.1 port=$port user=postgres dbname=postgres"
}

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
BINDIR="$(find_bindir)"

case "${1:-}" in
    start)
        shift
        start_server "$@"
        ;;
    stop)
        stop_server "${2:?stop needs the server folder}"
        ;;
    *)
        die "usage: $0 start [--watch PID] | stop <folder>"
        ;;
esac

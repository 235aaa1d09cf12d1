#!/usr/bin/env bash
# A throw-away paper host on loopback: nginx serving a folder over HTTPS with
# a certificate of a private certificate authority made for this run.
#
#   paper-test-host.sh start ROOT HOST [--watch PID]
#       Serves the files of ROOT under https://HOST:<port>/papers/ on
#       127.0.0.1 (the client maps HOST to loopback itself). Every request
#       under /papers/moved/ answers a redirect, and files under
#       /papers/slow/ are sent at 4 KB a second. Prints three lines:
#           dir=<folder>
#           port=<port>
#           ca=<certificate authority file>
#       With --watch, the host is also stopped once process PID has ended.
#   paper-test-host.sh stop <folder>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/test-servers.sh"

readonly START_ATTEMPTS=10
readonly FOLDER_PREFIX="/tmp/zav-paper-host."

die() {
    echo "paper-test-host: $*" >&2
    exit 1
}

NGINX="$(command -v nginx || true)"
[[ -n "$NGINX" ]] || NGINX=/usr/sbin/nginx
[[ -x "$NGINX" ]] || die "nginx not found (install the Debian package nginx)"
command -v openssl >/dev/null || die "openssl not found"

stop_host() {
    local dir="$1"
    [[ "$dir" == "$FOLDER_PREFIX"* && "$dir" != *..* ]] || die "not a paper host folder: $dir"
    [[ -d "$dir" ]] || return 0
    if [[ -f "$dir/nginx.pid" ]]; then
        local pid
        pid="$(cat "$dir/nginx.pid" 2>/dev/null || true)"
        if [[ -n "$pid" ]]; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -rf -- "$dir"
}

make_certificates() {
    local dir="$1" host="$2"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=zav paper test CA" \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" -keyout "$dir/host.key" -out "$dir/host.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$host" >"$dir/host.ext"
    openssl x509 -req -in "$dir/host.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
        -extfile "$dir/host.ext" -out "$dir/host.pem" 2>/dev/null
}

write_config() {
    local dir="$1" port="$2" root="$3" host="$4"
    cat >"$dir/nginx.conf" <<CONF
user $(id -un);
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    types { application/pdf pdf; application/json json; }
    server {
        listen 127.0.0.1:$port ssl;
        server_name $host;
        ssl_certificate $dir/host.pem;
        ssl_certificate_key $dir/host.key;
        location /papers/moved/ { return 302 https://$host:$port/papers/catalog.json; }
        location /papers/slow/ { alias $root/slow/; limit_rate 4k; }
        location /papers/ { alias $root/; }
    }
}
CONF
}

start_host() {
    local root="${1:?start needs the served folder}" host="${2:?start needs the host name}"
    shift 2
    local watch_pid=""
    while [[ $# -gt 0 ]]; do
        case "$1" in
            --watch) watch_pid="${2:?--watch needs a process id}"; shift 2 ;;
            *) die "unknown option $1" ;;
        esac
    done
    root="$(cd "$root" && pwd)"
    local dir port="" attempt
    dir="$(mktemp -d "${FOLDER_PREFIX}XXXXXXXX")"
    chmod 755 "$dir"
    make_certificates "$dir" "$host" || { stop_host "$dir"; die "certificates could not be made"; }
    for ((attempt = 1; attempt <= START_ATTEMPTS; attempt++)); do
        port="$(pick_port)"
        write_config "$dir" "$port" "$root" "$host"
        if "$NGINX" -q -p "$dir" -c "$dir/nginx.conf" 2>"$dir/start.log"; then
            break
        fi
        if ! grep -q "Address already in use" "$dir/start.log" "$dir/error.log" 2>/dev/null; then
            cat "$dir/start.log" "$dir/error.log" >&2 2>/dev/null || true
            stop_host "$dir"
            die "nginx did not start"
        fi
        port=""
    done
    if [[ -z "$port" ]]; then
        stop_host "$dir"
        die "no free port after $START_ATTEMPTS attempts"
    fi
    for _ in $(seq 100); do
        [[ -s "$dir/nginx.pid" ]] && port_in_use "$port" && break
        sleep 0.05
    done
    if [[ -n "$watch_pid" ]]; then
        stop_when_gone "$watch_pid" "$dir"
    fi
    echo "dir=$dir"
    echo "port=$port"
    echo "ca=$dir/ca.pem"
}

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

case "${1:-}" in
    start)
        shift
        start_host "$@"
        ;;
    stop)
        stop_host "${2:?stop needs the folder}"
        ;;
    *)
        die "usage: $0 start ROOT HOST [--watch PID] | stop FOLDER"
        ;;
esac

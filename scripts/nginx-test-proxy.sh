#!/usr/bin/env bash
# A throw-away nginx reverse proxy on loopback in front of the account
# server, as a deployment puts one: it forwards the public host name in Host,
# replaces X-Forwarded-For with the client's address and says the scheme was
# https.
#
#   nginx-test-proxy.sh start UPSTREAM_PORT [--watch PID] [--workers N] [--tls]
#       Writes a configuration into a new folder of the system temporary
#       folder, starts nginx on a free port of 127.0.0.1 proxying to
#       127.0.0.1:UPSTREAM_PORT, and prints two lines:
#           dir=<folder>
#           port=<port>
#       With --tls the proxy speaks HTTPS only, with a throw-away
#       certificate for zav.example.test (<folder>/host.pem), as a browser
#       test needs to reach the server at an https origin.
#       With --watch, nginx is also stopped and the folder removed once
#       process PID has ended.
#   nginx-test-proxy.sh stop <folder>
#       Stops that nginx and removes the folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/test-servers.sh"

readonly START_ATTEMPTS=10
readonly FOLDER_PREFIX="/tmp/zav-nginx."
# Request bodies larger than this are refused by the proxy (upload blocks
# are 256 KiB).
readonly MAX_BODY="1m"

die() {
    echo "nginx-test-proxy: $*" >&2
    exit 1
}

NGINX="$(command -v nginx || true)"
[[ -n "$NGINX" ]] || NGINX=/usr/sbin/nginx
[[ -x "$NGINX" ]] || die "nginx not found (install the Debian package nginx)"

stop_proxy() {
    local dir="$1"
    [[ "$dir" == "$FOLDER_PREFIX"* && "$dir" != *..* ]] || die "not a test proxy folder: $dir"
    [[ -d "$dir" ]] || return 0
    if [[ -f "$dir/nginx.pid" ]]; then
        local pid
        pid="$(cat "$dir/nginx.pid" 2>/dev/null || true)"
        if [[ -n "$pid" ]]; then
            kill -QUIT "$pid" 2>/dev/null || true
            for _ in $(seq 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -rf -- "$dir"
}

write_config() {
    local dir="$1" port="$2" upstream="$3" workers="$4" tls="$5"
    local listen="listen 127.0.0.1:$port;" host='$host'
    # Over TLS a browser names the proxy's port in Host; it is passed on.
    if [[ -n "$tls" ]]; then
        listen="listen 127.0.0.1:$port ssl; ssl_certificate $dir/host.pem; ssl_certificate_key $dir/host.key;"
        host='$http_host'
    fi
    cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    client_max_body_size $MAX_BODY;
    upstream zav_account_server {
        server 127.0.0.1:$upstream;
        keepalive 64;
    }
    server {
        $listen
        server_name zav.example.test;
        location / {
            proxy_pass http://zav_account_server;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For \$remote_addr;
            proxy_set_header X-Forwarded-Proto https;
            proxy_buffering off;
        }
    }
}
CONF
}

start_proxy() {
    local upstream="${1:?start needs the upstream port}"
    shift
    local watch_pid="" workers=1 tls=""
    while [[ $# -gt 0 ]]; do
        case "$1" in
            --watch) watch_pid="${2:?--watch needs a process id}"; shift 2 ;;
            --workers) workers="${2:?--workers needs a count}"; shift 2 ;;
            --tls) tls=1; shift ;;
            *) die "unknown option $1" ;;
        esac
    done

    local dir port="" attempt
    dir="$(mktemp -d "${FOLDER_PREFIX}XXXXXXXX")"
    chmod 755 "$dir"
    if [[ -n "$tls" ]]; then
        command -v openssl >/dev/null || die "openssl not found"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=zav.example.test" \
            -addext "subjectAltName=DNS:zav.example.test" -keyout "$dir/host.key" -out "$dir/host.pem" 2>/dev/null ||
            die "no test certificate"
    fi
    for ((attempt = 1; attempt <= START_ATTEMPTS; attempt++)); do
        port="$(pick_port)"
        write_config "$dir" "$port" "$upstream" "$workers" "$tls"
        if "$NGINX" -q -p "$dir" -c "$dir/nginx.conf" 2>"$dir/start.log"; then
            break
        fi
        if ! grep -q "Address already in use" "$dir/start.log" "$dir/error.log" 2>/dev/null; then
            cat "$dir/start.log" "$dir/error.log" >&2 2>/dev/null || true
            stop_proxy "$dir"
            die "nginx did not start"
        fi
        port=""
    done
    if [[ -z "$port" ]]; then
        stop_proxy "$dir"
        die "no free port after $START_ATTEMPTS attempts"
    fi
    # nginx answers once its pid file exists and the port accepts.
    for _ in $(seq 100); do
        [[ -s "$dir/nginx.pid" ]] && port_in_use "$port" && break
        sleep 0.05
    done

    if [[ -n "$watch_pid" ]]; then
        stop_when_gone "$watch_pid" "$dir"
    fi
    echo "dir=$dir"
    echo "port=$port"
}

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

case "${1:-}" in
    start)
        shift
        start_proxy "$@"
        ;;
    stop)
        stop_proxy "${2:?stop needs the proxy folder}"
        ;;
    *)
        die "usage: $0 start UPSTREAM_PORT [--watch PID] [--workers N] [--tls] | stop <folder>"
        ;;
esac

# Sourced by the throw-away test servers (pg-test-server.sh,
# nginx-test-proxy.sh): a free port of 127.0.0.1, and a watchdog that runs
# "<script> stop <folder>" once the test process that started a server has
# ended, so a test that crashes leaves nothing behind. The sourcing script
# sets SELF to its own path.

readonly PORT_LOW=20000
readonly PORT_SPAN=40000

port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
    local port
    while true; do
        port=$((PORT_LOW + (RANDOM * 32768 + RANDOM) % PORT_SPAN))
        if ! port_in_use "$port"; then
            echo "$port"
            return
        fi
    done
}

# stop_when_gone PID FOLDER
stop_when_gone() {
    # Detached from the caller's streams, so nobody waits on it.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$2" stop "$3"' \
        watchdog "$1" "$SELF" "$2" </dev/null >/dev/null 2>&1 &
}

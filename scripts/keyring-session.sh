#!/usr/bin/env bash
# Runs a command in a private D-Bus session with a GNOME keyring of its own,
# unlocked, in a throw-away home folder, as a signed-in desktop user has:
#   keyring-session.sh <program> [arguments...]
# Fails loudly when dbus-run-session or gnome-keyring-daemon cannot run.
set -euo pipefail
for program in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "keyring-session: $program is not installed (Debian packages dbus, gnome-keyring)" >&2
        exit 1
    fi
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export ZAV_KEYRING_SESSION=1 HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
status=0
dbus-run-session -- bash -c '
    # A new login keyring, created with this password and left unlocked.
    if ! printf "%s" "keyring-session" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
        echo "keyring-session: gnome-keyring-daemon did not start" >&2
        exit 1
    fi
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"

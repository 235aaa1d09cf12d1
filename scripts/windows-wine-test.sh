#!/usr/bin/env bash
# Cross-builds the Windows child layer (tools/wine) with mingw-w64 and runs
# its tests under wine64 in a fresh, temporary Wine prefix.
#   scripts/windows-wine-test.sh <build folder>
# Installs its packages first (scripts/packages-windows.txt). Fails loudly
# when the cross-compiler or Wine cannot run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:?usage: windows-wine-test.sh <build folder>}"

bash "$here/install-deps.sh" "$here/packages-windows.txt"

wine=""
for candidate in wine64 /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine="$(command -v "$candidate")"
        break
    fi
done
if [[ -z "$wine" ]]; then
    echo "windows-wine-test: wine64 is not installed" >&2
    exit 1
fi

cmake -S "$root/tools/wine" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-2}"

prefix="$(mktemp -d)"
cleanup() {
    # Ends the Wine server of this prefix only (and what runs in it).
    WINEPREFIX="$prefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null || \
        WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A first run that only creates the prefix must work, or Wine cannot run here.
if ! "$wine" "$build/wine_child.exe" exit 0 >/dev/null 2>&1; then
    echo "windows-wine-test: wine64 cannot run a cross-built program" >&2
    exit 1
fi
status=0
"$wine" "$build/wine_test.exe" "$build/wine_child.exe" || status=1
# The annotation save lock's owner check.
"$wine" "$build/wine_liveness_test.exe" "$build/wine_child.exe" || status=1
# The launch's ready event, set from a second process.
"$wine" "$build/wine_ready_test.exe" || status=1
# The start-up cache's lock files: per handle, across processes.
"$wine" "$build/wine_lock_test.exe" || status=1
# The update hand-over: the inherited shell handle, the helper's wait and the
# new program's start; the program plays every role itself.
"$wine" "$build/wine_handoff_test.exe" || status=1
# The whole update hand-over: a portable package (written by Python's own
# ZIP writer) holding this very program as the new Corvane.exe.
python3 - "$build/wine_update_helper_test.exe" "$build/update-package.zip" <<'PY'
import hashlib, json, sys, zipfile
exe = open(sys.argv[1], "rb").read()
descriptor = {"schema": "zav-desktop-release/1", "version": "2.1.0", "entry": "Corvane.exe", "layout": "onefile/1",
              "executable": {"size": len(exe), "sha256": hashlib.sha256(exe).hexdigest()}}
with zipfile.ZipFile(sys.argv[2], "w") as package:
    package.writestr(zipfile.ZipInfo("Corvane/"), b"")
    package.writestr("Corvane/application.json", json.dumps(descriptor))
    package.writestr("Corvane/Corvane.exe", exe, compress_type=zipfile.ZIP_DEFLATED)
PY
"$wine" "$build/wine_update_helper_test.exe" "$build/update-package.zip" || status=1
# The system country (the update check's region clue) per user locale.
for pair in ja_JP.UTF-8:JP de_DE.UTF-8:DE zh_CN.UTF-8:CN pt_BR.UTF-8:BR; do
    LC_ALL="${pair%%:*}" "$wine" "$build/wine_update_helper_test.exe" country "${pair##*:}" || status=1
done
# The spectrogram session; the program also plays its own display child.
"$wine" "$build/wine_session_test.exe" || status=1
# The feedback credentials' protection (DPAPI): round trip and tampering.
"$wine" "$build/wine_credentials_test.exe" || status=1
# The run folders' outside clean-up, with a stand-in for PowerShell.
"$wine" "$build/wine_cleanup_test.exe" "$build/wine_cleanup_script.exe" || status=1
# The science probes' hidden road in their cleaned environment.
"$wine" "$build/wine_probe_test.exe" "$build/wine_probe_child.exe" || status=1
# The aligner run in a job object, with the project's own aligner runtime.
"$wine" "$build/wine_aligner_test.exe" "$build/aligner-runtime/python.exe" || status=1
# The integrated window frame of the desktop window: real Win32 windows,
# which Wine creates only on a display (a private Xvfb of this run).
xvfb_log="$(mktemp)"
Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$xvfb_log" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$xvfb_log" ]] && break; sleep 0.1; done
if [[ -s "$xvfb_log" ]]; then
    # The earlier runs left this prefix's Wine server and its desktop
    # process behind without a display; windows need a server started
    # with one.
    WINEPREFIX="$prefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null || WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$prefix" "$(dirname "$wine")/wineserver" -w 2>/dev/null || WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
    DISPLAY=":$(head -n1 "$xvfb_log")" "$wine" "$build/wine_chrome_test.exe" || status=1
    # The preparation card: a GDI window found by its class from a second program.
    DISPLAY=":$(head -n1 "$xvfb_log")" "$wine" "$build/wine_card_test.exe" || status=1
    # The launcher's cache-folder question, answered by a helper thread.
    DISPLAY=":$(head -n1 "$xvfb_log")" "$wine" "$build/wine_chooser_test.exe" || status=1
    # The presentation checks' probes, screen grab and window commands.
    DISPLAY=":$(head -n1 "$xvfb_log")" "$wine" "$build/wine_presentation_test.exe" || status=1
else
    echo "windows-wine-test: Xvfb did not start for the window tests" >&2
    status=1
fi
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
rm -f "$xvfb_log"
exit "$status"

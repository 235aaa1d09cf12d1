#!/usr/bin/env bash
# Crash safety of the server store, the long run: the worker and the server
# side are killed with SIGKILL at random moments during JOBS file jobs (200 by
# default), uploads and clean-up passes; afterwards nothing may be lost or
# half-published (see backend/tests/server_crash). CTest runs a short version.
#
#   scripts/crash-safety.sh [JOBS [SEED]]
# Needs a build (make build); starts its own throw-away PostgreSQL server.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
export ZAV_CRASH_JOBS="${1:-200}"
if [[ -n "${2:-}" ]]; then export ZAV_CRASH_SEED="$2"; fi
unset ZAV_TEST_PG_SHARED
exec "$build/backend/backend_server_crash_test" --gtest_filter='CrashSafety.*'

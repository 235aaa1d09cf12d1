#!/usr/bin/env bash
# Cases of scripts/check-layers.sh on small trees of its own: each tree is a
# git repository holding the script, a few sources and the layer lists, and
# the check must pass or fail as the case says.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# tree NAME: a fresh tree with three libraries (core < worker < api) whose
# lists name core/a.cpp, zav_worker/w.cpp and zav_api/r.cpp.
tree() {
    local dir="$work/$1"
    mkdir -p "$dir/scripts" "$dir/backend/src/zav_worker" "$dir/backend/src/zav_api" "$dir/layers"
    cp "$script" "$dir/scripts/"
    printf '#pragma once\n' > "$dir/backend/src/zav_worker/w.h"
    printf '#include "zav_worker/w.h"\n' > "$dir/backend/src/zav_worker/w.cpp"
    printf '#pragma once\n#include "zav_worker/w.h"\n' > "$dir/backend/src/zav_api/r.h"
    printf '#include "zav_api/r.h"\n' > "$dir/backend/src/zav_api/r.cpp"
    printf '%s\n' "$dir/backend/src/zav_worker/w.cpp" > "$dir/layers/2-zav_worker.txt"
    printf '%s\n' "$dir/backend/src/zav_api/r.cpp" > "$dir/layers/3-zav_api.txt"
    echo "$dir"
}

# check NAME EXPECTED(pass|fail) PATTERN: runs the check in the tree; a
# failure must name PATTERN on standard error.
check() {
    local dir="$work/$1" expected="$2" pattern="${3:-}" out rc=0
    git -C "$dir" init -q && git -C "$dir" add -A
    out="$(bash "$dir/scripts/check-layers.sh" "$dir/layers" 2>&1)" || rc=$?
    if [[ "$expected" == pass && $rc -ne 0 ]] || [[ "$expected" == fail && $rc -eq 0 ]]; then
        echo "FAIL $1: expected $expected, exit $rc: $out"; failures=$((failures + 1)); return
    fi
    if [[ -n "$pattern" ]] && ! grep -qF -- "$pattern" <<<"$out"; then
        echo "FAIL $1: output lacks '$pattern': $out"; failures=$((failures + 1)); return
    fi
    echo "ok   $1"
}

# Downward includes only.
dir="$(tree clean)"
check clean pass

# A worker source includes a header of the library above.
dir="$(tree climbing_source)"
printf '#include "zav_api/r.h"\n' >> "$dir/backend/src/zav_worker/w.cpp"
check climbing_source fail "backend/src/zav_worker/w.cpp:2: zav_worker includes backend/src/zav_api/r.h"

# A header of the worker without a source of its own climbs.
dir="$(tree climbing_lone_header)"
printf '#pragma once\n#include "zav_api/r.h"\n' > "$dir/backend/src/zav_worker/lone.h"
check climbing_lone_header fail "backend/src/zav_worker/lone.h:2: zav_worker includes backend/src/zav_api/r.h"

# A worker source includes an api header that has no source of its own.
dir="$(tree climbing_to_lone_header)"
printf '#pragma once\n' > "$dir/backend/src/zav_api/routes_only.h"
printf '#include "zav_api/routes_only.h"\n' >> "$dir/backend/src/zav_worker/w.cpp"
check climbing_to_lone_header fail "includes backend/src/zav_api/routes_only.h of zav_api"

# An api-folder source built into the worker, included from a worker file:
# the include looks downward, the folder says otherwise.
dir="$(tree built_below_folder)"
printf '#pragma once\n' > "$dir/backend/src/zav_api/store_like.h"
printf '#include "zav_api/store_like.h"\n' > "$dir/backend/src/zav_api/store_like.cpp"
printf '%s\n' "$dir/backend/src/zav_api/store_like.cpp" >> "$dir/layers/2-zav_worker.txt"
printf '#include "zav_api/store_like.h"\n' >> "$dir/backend/src/zav_worker/w.cpp"
check built_below_folder fail "backend/src/zav_api/store_like.cpp: built into zav_worker, below zav_api"

# A file of a library above its folder's one is fine (a shell built on top).
dir="$(tree built_above_folder)"
printf '#include "zav_worker/w.h"\n' > "$dir/backend/src/zav_worker/shell_part.cpp"
printf '%s\n' "$dir/backend/src/zav_worker/shell_part.cpp" >> "$dir/layers/3-zav_api.txt"
check built_above_folder pass

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed"; exit 1; }

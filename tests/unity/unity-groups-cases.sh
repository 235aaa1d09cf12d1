#!/usr/bin/env bash
# Cases of scripts/unity-groups.py on small trees of its own: a batch that
# the check must refuse, and batches written by the script that it must keep
# apart.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/unity-groups.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# tree NAME: a library of three files, each with a header of its own and
# file-local helpers of distinct names.
tree() {
    local dir="$work/$1" name
    mkdir -p "$dir/backend/src/lib"
    for name in a b c; do
        printf 'namespace lib { void run_%s(); }\n' "$name" > "$dir/backend/src/lib/$name.h"
        printf '#include "lib/%s.h"\nnamespace lib {\nnamespace {\nint helper_%s(int v) { return v; }\n}  // namespace\nvoid run_%s() { helper_%s(1); }\n}  // namespace lib\n' \
            "$name" "$name" "$name" "$name" > "$dir/backend/src/lib/$name.cpp"
    done
    ls -d "$dir"/backend/src/lib/*.cpp > "$dir/list.txt"
    echo "$dir"
}

# batch NAME FILES...: the committed batches hold the named files together.
batch() {
    local dir="$work/$1"
    shift
    local members
    members="$(printf 'backend/src/lib/%s.cpp|' "$@")"
    printf 'set(ZAV_UNITY_GROUPS_lib\n    "%s"\n)\n' "${members%|}" > "$dir/groups.cmake"
}

# check NAME EXPECTED(pass|fail) [PATTERN]: a failure must print PATTERN.
check() {
    local dir="$work/$1" expected="$2" pattern="${3:-}" out rc=0
    out="$(python3 "$script" check "$dir" "$dir/groups.cmake" "lib=$dir/list.txt" 2>&1)" || rc=$?
    if [[ "$expected" == pass && $rc -ne 0 ]] || [[ "$expected" == fail && $rc -eq 0 ]]; then
        echo "FAIL $1: expected $expected, exit $rc: $out"; failures=$((failures + 1)); return
    fi
    if [[ -n "$pattern" ]] && ! grep -qF -- "$pattern" <<<"$out"; then
        echo "FAIL $1: output lacks '$pattern': $out"; failures=$((failures + 1)); return
    fi
    echo "ok   $1"
}

# Distinct helpers: one batch holds.
dir="$(tree distinct)"
batch distinct a b c
check distinct pass

# Two helpers of one name with other parameters: a call with a literal would
# pick the const char* one in either file.
dir="$(tree same_name)"
sed -i 's/helper_a(int v) { return v; }/refuse(const char* code) { return code[0]; }/; s/helper_a(1)/refuse("a")/' "$dir/backend/src/lib/a.cpp"
sed -i 's/helper_b(int v) { return v; }/refuse(long code) { return code; }/; s/helper_b(1)/refuse(2L)/' "$dir/backend/src/lib/b.cpp"
batch same_name a b c
check same_name fail "backend/src/lib/a.cpp and backend/src/lib/b.cpp share a batch"

# A static helper named like a function another file's header declares.
dir="$(tree header_overload)"
printf 'namespace lib { void run_c(); long scale(double v); }\n' > "$dir/backend/src/lib/c.h"
sed -i 's/helper_c(1)/scale(1.0)/' "$dir/backend/src/lib/c.cpp"
printf '#include "lib/a.h"\nnamespace lib {\nstatic int scale(int v) { return v; }\nvoid run_a() { scale(1); }\n}\n' > "$dir/backend/src/lib/a.cpp"
batch header_overload a b c
check header_overload fail "backend/src/lib/a.cpp and backend/src/lib/c.cpp share a batch"

# A macro or a using-directive reaches into the files after it.
dir="$(tree reaching)"
sed -i '1a #define LIMIT 3' "$dir/backend/src/lib/a.cpp"
sed -i 's/^namespace lib {$/namespace lib {\nusing namespace other;/' "$dir/backend/src/lib/b.cpp"
batch reaching a b c
check reaching fail "backend/src/lib/a.cpp is batched but defines LIMIT"
check reaching fail "backend/src/lib/b.cpp is batched but using namespace other"

# What the script writes keeps the meeting files apart and batches the rest,
# and its own batches pass the check.
dir="$(tree written)"
cp "$work/same_name/backend/src/lib/a.cpp" "$work/same_name/backend/src/lib/b.cpp" "$dir/backend/src/lib/"
python3 "$script" write "$dir" "$dir/groups.cmake" "lib=$dir/list.txt"
check written pass
if ! grep -qF '"backend/src/lib/a.cpp|backend/src/lib/c.cpp"' "$dir/groups.cmake" || grep -qF 'b.cpp' "$dir/groups.cmake"; then
    echo "FAIL written: expected a.cpp with c.cpp and b.cpp alone: $(cat "$dir/groups.cmake")"; failures=$((failures + 1))
fi

exit $((failures > 0))

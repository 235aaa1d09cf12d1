#!/usr/bin/env bash
# Fails when a file includes a header of a library above its own, or when a
# source is built into a library below the one its folder is named after
# (backend/src/zav_api/ holds zav_api's files, desktop/src/zav_documents/
# those of zav_documents_objects). The libraries, lowest first, and their
# sources come from the build's own lists (CMake writes
# <build>/layers/<rank>-<library>.txt, one source a line); a header belongs to
# the library of the source file of the same name beside it, and a header
# without one to the lowest library built from its folder, so includes are
# checked whichever side is a header of its own. Quoted includes are resolved
# as the compiler does: beside the including file first, then under the
# include roots.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lists="${1:?usage: check-layers.sh <build>/layers}"
cd "$root"
compgen -G "$lists/*.txt" >/dev/null || { echo "no source lists under $lists" >&2; exit 1; }

# rank <TAB> library <TAB> file, for every listed source and its header.
members="$(for list in "$lists"/*.txt; do
    name="$(basename "$list" .txt)"
    sed -n "s|^$root/||p" "$list" | awk -v rank="${name%%-*}" -v lib="${name#*-}" \
        '{ print rank "\t" lib "\t" $0; h = $0; sub(/\.cpp$/, ".h", h); if (h != $0) print rank "\t" lib "\t" h }'
done)"

git ls-files -- '*.h' '*.cpp' > "${TMPDIR:-/tmp}/zav-layers-files.$$"
trap 'rm -f "${TMPDIR:-/tmp}/zav-layers-files.$$"' EXIT

# Sources built below their folder's library.
awk -F'\t' -v ranks="$(for list in "$lists"/*.txt; do basename "$list" .txt; done)" '
BEGIN {
    n = split(ranks, names, "\n")
    for (i = 1; i <= n; i++) { r = names[i]; sub(/-.*/, "", r); l = names[i]; sub(/^[^-]*-/, "", l); named[l] = r }
}
$3 ~ /\.cpp$/ { if (!($3 in low) || $1 + 0 < low[$3] + 0) { low[$3] = $1; lowlib[$3] = $2 } }
END {
    for (file in low) {
        folder = file; sub(/^(packages\/phonetic_core\/src|backend\/src|desktop\/src)\//, "", folder)
        if (folder == file) continue
        sub(/\/.*/, "", folder)
        want = (folder in named) ? folder : ((folder "_objects") in named ? folder "_objects" : "")
        if (want != "" && low[file] + 0 < named[want] + 0) {
            printf "%s: built into %s, below %s whose folder holds it\n", file, lowlib[file], want > "/dev/stderr"
            bad++
        }
    }
    if (bad > 0) { printf "%d source(s) built below their folder\x27s library\n", bad > "/dev/stderr"; exit 1 }
}' <<<"$members"

# Headers without a source of their own join the lowest library built from
# their folder.
members="$members
$(awk -F'\t' -v files="${TMPDIR:-/tmp}/zav-layers-files.$$" '
{
    known[$3] = 1
    dir = $3; sub(/\/[^\/]*$/, "", dir)
    if ($3 ~ /\.cpp$/ && (!(dir in low) || $1 + 0 < low[dir] + 0)) { low[dir] = $1; lowlib[dir] = $2 }
}
END {
    while ((getline file < files) > 0) {
        if (file !~ /\.h$/ || (file in known)) continue
        dir = file; sub(/\/[^\/]*$/, "", dir)
        if (dir in low) print low[dir] "\t" lowlib[dir] "\t" file
    }
}' <<<"$members")"
checked="$(awk -F'\t' '{ print $3 }' <<<"$members" | sort -u | grep -Fxf "${TMPDIR:-/tmp}/zav-layers-files.$$")"

git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' -- $checked |
awk -v members="$members" -v files="${TMPDIR:-/tmp}/zav-layers-files.$$" '
function normal(path,    n, parts, out, i, k) {
    n = split(path, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { k--; continue }
        out[++k] = parts[i]
    }
    path = out[1]; for (i = 2; i <= k; i++) path = path "/" out[i]
    return path
}
BEGIN {
    while ((getline line < files) > 0) exists[line] = 1
    n = split(members, rows, "\n")
    for (i = 1; i <= n; i++) { split(rows[i], f, "\t"); rank[f[3]] = f[1]; lib[f[3]] = f[2] }
    roots[1] = "packages/phonetic_core/src"; roots[2] = "backend/src"; roots[3] = "desktop/src"
}
{
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2); lineno = rest; sub(/:.*/, "", lineno)
    target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    dir = file; sub(/\/[^\/]*$/, "", dir)
    resolved = normal(dir "/" target)
    if (!(resolved in exists)) {
        resolved = ""
        for (r = 1; r <= 3; r++) if ((roots[r] "/" target) in exists) { resolved = roots[r] "/" target; break }
    }
    if (resolved == "" || !(resolved in rank) || !(file in rank)) next
    if (rank[resolved] + 0 > rank[file] + 0) {
        printf "%s:%s: %s includes %s of %s, a layer above it\n", file, lineno, lib[file], resolved, lib[resolved] > "/dev/stderr"
        bad++
    }
    count[file] = 1
}
END {
    if (bad > 0) { printf "%d include(s) climb a layer\n", bad > "/dev/stderr"; exit 1 }
    printf "layers: %d files with includes checked, no include climbs a layer\n", length(count)
}'

#!/usr/bin/env bash
# Prints the folder of the Linux runtime that `<zav> --validate-linux-runtime`
# made for the program <zav>, shared by the tests of one build tree under
# <root>. The first test to ask validates; the others wait on the lock and
# reuse the folder while the program is the same file (device, inode, size,
# modification time). Tests about the validation itself run the command on a
# folder of their own.
#   scripts/test-validated-runtime.sh <zav> <root>
set -euo pipefail
zav=$1
root=$2
mkdir -p "$root"
chmod 700 "$root"
key=$(stat -L -c '%d-%i-%s-%.9Y' "$zav")
folder="$root/$key"
exec 9>"$root/.lock"
flock 9
if [[ ! -f "$folder/complete" ]]; then
    # A folder of an earlier build of the program is of no further use.
    find "$root" -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +
    "$zav" --validate-linux-runtime "$folder" >/dev/null
    : >"$folder/complete"
fi
printf '%s\n' "$folder"

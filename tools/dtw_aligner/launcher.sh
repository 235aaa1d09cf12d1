#!/bin/sh
# The interpreter of the zav DTW aligner runtime: Debian's python3, isolated,
# with this runtime's own package folder in front of its search path.
here=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 -I -B "$here/lib/zav-dtw/launch.py" "$@"

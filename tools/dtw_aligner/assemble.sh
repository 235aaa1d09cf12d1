#!/bin/sh
# Assembles the zav DTW aligner runtime as a component folder:
#   <out>/env/bin/python, <out>/env/bin/zav-dtw-align, <out>/env/lib/zav-dtw/...,
#   <out>/env/conda-meta/*.json, <out>/models/zav_dtw_english.{zip,dict}
# usage: assemble.sh <out folder> <zav-dtw-align program>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
program=$2
env="$out/env"
mkdir -p "$env/bin" "$env/lib/zav-dtw" "$env/conda-meta" "$out/models"
cp "$here/launcher.sh" "$env/bin/python"
cp "$program" "$env/bin/zav-dtw-align"
chmod 755 "$env/bin/python" "$env/bin/zav-dtw-align"
cp -R "$here/package/." "$env/lib/zav-dtw/"
espeak=$(dpkg-query -W -f '${Version}' libespeak-ng1 2>/dev/null || echo unknown)
printf '{"name": "zav-dtw-aligner", "version": "1.0.0", "build": "0", "summary": "the zav project'"'"'s own DTW forced aligner"}\n' \
    > "$env/conda-meta/zav-dtw-aligner-1.0.0-0.json"
printf '{"name": "zav-dtw-align", "version": "1.0.0", "build": "0"}\n' > "$env/conda-meta/zav-dtw-align-1.0.0-0.json"
printf '{"name": "espeak-ng", "version": "%s", "build": "debian"}\n' "$espeak" > "$env/conda-meta/espeak-ng-system.json"
cp "$here/model/zav_dtw_english.dict" "$out/models/zav_dtw_english.dict"
rm -f "$out/models/zav_dtw_english.zip"
(cd "$here/model" && python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], "w"); z.write("zav-dtw-model.json"); z.close()' "$out/models/zav_dtw_english.zip")

#!/bin/sh
# Writes the zav DTW aligner's two Mandarin model pairs into a folder:
#   mandarin_pinyin.zip + mandarin_pinyin_tab.dict  (pinyin phones with tone numbers)
#   mandarin_ipa.zip + mandarin_ipa.dict            (IPA phones with tone letters)
# Both models render pinyin; they differ in the phone set they accept, so
# the pinyin dictionary does not fit the IPA model (and the other way round).
# usage: mandarin.sh <out folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
for kind in pinyin ipa; do
    python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[2], "w")
z.write(sys.argv[1], "zav-dtw-model.json")
z.close()' "$here/model/zav-dtw-mandarin-$kind.json" "$out/mandarin_$kind.zip"
done
cp "$here/model/zav_dtw_mandarin_pinyin.dict" "$out/mandarin_pinyin_tab.dict"
cp "$here/model/zav_dtw_mandarin_ipa.dict" "$out/mandarin_ipa.dict"

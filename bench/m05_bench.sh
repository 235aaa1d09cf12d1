#!/usr/bin/env bash
# Lip analysis against ffmpeg on one 60 s 1080p30 H.264/AAC video of the
# test speaker: ffmpeg's decode-only and PCM-export times, then ours stage
# by stage (build/bench/m05_bench).
#   bench/m05_bench.sh [build-folder] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/lip_face/zav_lip_face_render" --width 1920 --height 1080 --fps 30 --seconds "$seconds" \
    --wav "$work/a.wav" --rate 48000 --audio-start 0.5 --delay 0.1 |
    ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 -s 1920x1080 -r 30 -i - \
        -itsoffset 0.5 -i "$work/a.wav" -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac \
        -movie_timescale 48000 "$work/in.mp4"
t() { local s; s=$(date +%s.%N); "$@"; echo "$(date +%s.%N) - $s" | bc; }
echo "ffmpeg decode only: $(t ffmpeg -nostdin -loglevel error -i "$work/in.mp4" -f null -) s"
echo "ffmpeg decode only, one thread: $(t ffmpeg -nostdin -loglevel error -threads 1 -i "$work/in.mp4" -f null -) s"
echo "ffmpeg PCM export: $(t ffmpeg -nostdin -loglevel error -i "$work/in.mp4" -vn -c:a pcm_s16le -y "$work/pcm.wav") s"
ZAV_M05_RESOURCES="$build/resources/m05" "$build/bench/m05_bench" "$work/in.mp4" "$work/ours"

#!/usr/bin/env bash
# The face-mesh tracker on a video of a real face: a talking 640 x 480 25 fps
# video of the test portrait (tools/face_mesh/make_face_video.py), analysed by
# the lip child of the built zav with the tracker installed beside it. Prints
# the frames, the share tracked, the tracker's own rate (frames per second of
# tracking), the whole run's wall time against the video's duration, and the
# browser's CPU count limit used (taskset: one core unless CORES says more).
#   bench/m05_face_mesh_bench.sh [build-folder] [seconds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
cores=${CORES:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/attempt"
/usr/bin/python3 "$here/tools/face_mesh/make_face_video.py" \
    "$here/backend/tests/m05_face_mesh/fixtures/astronaut-face.png" "$work/attempt/input.mp4" \
    --seconds "$seconds" --fps 25
printf '{"input": "input.mp4", "config": {"filter_enabled": true}}' > "$work/attempt/request.json"
start=$(date +%s.%N)
ZAV_M05_RESOURCES="$build/resources/m05" ZAV_FACE_MESH="$build/face-mesh" \
    taskset -c "0-$((cores - 1))" "$build/zav" --zav-worker zav_worker.m05_child "$work/attempt/request.json"
end=$(date +%s.%N)
/usr/bin/python3 - "$work/attempt" "$start" "$end" "$seconds" "$cores" <<'PY'
import json, sys
folder, start, end, seconds, cores = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
answer = json.load(open(folder + "/response.json"))
if not answer.get("success"):
    sys.exit("the lip child failed: %r" % answer)
m = json.load(open(folder + "/results/manifest.json"))
t = m["timing"]
frames = t["decoded_frames"]
print("backend: %s" % m["backend"])
print("cores: %s" % cores)
print("frames: %d, tracked: %d (%.1f %%)" % (frames, m["validity"]["detected"], 100.0 * m["validity"]["detected"] / frames))
print("tracking rate: %.2f frames/s (inference_fps)" % t["inference_fps"])
print("analysis rate: %.2f frames/s (processing_fps)" % t["processing_fps"])
print("whole run: %.1f s for a %.0f s video (%.2f x its duration)" % (end - start, seconds, (end - start) / seconds))
PY

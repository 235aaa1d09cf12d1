#!/usr/bin/env python3
"""The streaming analysis child over long recordings, run by hand.

For each recording (made with sox: channel 0 an EGG-like square wave of
120 Hz, channel 1 a low-passed sawtooth of the same f0 with a slow tremolo;
44.1 kHz, 16-bit stereo) the script prepares a working folder as the
streaming executor does (input.wav, request.json with the extended block:
audio on channel 1, EGG on channel 0), runs

    build/zav --zav-worker zav_worker.acoustic_stream_child <folder>

and reports:
  wall_s          wall-clock time of the child
  cpu_s           user + system time of the child
  cpu_per_min_s   CPU seconds per minute of audio
  peak_rss_mb     the child's peak resident memory (getrusage, ru_maxrss)
  progress_gap_s  the longest time between two changes of status.json
                  (polled every 20 ms), from the child's start to its end
  updates         how many status changes were seen
  longest_gap_after  the status the longest gap followed
  longest_gaps    the five longest gaps, each with the statuses around it
  gap_by_stage_s  per stage, the longest time from a status of that stage
                  to the next change ("start": before the first status)

Usage: bench/stream_child_bench.py [--build build] [--seconds 1800 45] [--no-egg]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

POLL_SECONDS = 0.02
RATE = 44100


def make_recording(path, seconds):
    subprocess.run(
        ["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", path,
         "synth", str(seconds), "square", "120", "sawtooth", "120",
         "gain", "-10", "lowpass", "3500", "tremolo", "0.5", "40"],
        check=True)


def run_child(zav, folder, seconds, egg):
    extended = {"revision": "bounded/1", "audio_channel": 1}
    if egg:
        extended["egg"] = {"egg_channel": 0}
    request = {"config": {"extended": extended}, "index": 0, "operation": "acoustic_analysis", "layer": None,
               "audio_name": "long.wav", "audio_sha256": "0" * 64, "reaper_binary": ""}
    with open(os.path.join(folder, "request.json"), "w") as out:
        json.dump(request, out)
    status = os.path.join(folder, "status.json")
    started = time.monotonic()
    child = subprocess.Popen([zav, "--zav-worker", "zav_worker.acoustic_stream_child", folder],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    last_text, last_change, gap, updates, gap_after = None, started, 0.0, 0, None
    by_stage, gaps = {}, []

    def brief(text):
        if not text:
            return None
        status = json.loads(text)
        return "%s %.4f" % (status.get("stage", "?"), status.get("fraction", status.get("progress", 0.0)))

    def note(text, seconds, following):
        stage = json.loads(text).get("stage", "?") if text else "start"
        by_stage[stage] = round(max(by_stage.get(stage, 0.0), seconds), 2)
        gaps.append((round(seconds, 2), brief(text), brief(following) if following else "end"))

    while True:
        pid, wait_status, usage = os.wait4(child.pid, os.WNOHANG)
        now = time.monotonic()
        try:
            with open(status) as f:
                text = f.read()
        except OSError:
            text = None
        if text is not None and text != last_text:
            note(last_text, now - last_change, text)
            if now - last_change > gap:
                gap, gap_after = now - last_change, last_text
            last_text, last_change, updates = text, now, updates + 1
        if pid != 0:
            break
        time.sleep(POLL_SECONDS)
    ended = time.monotonic()
    note(last_text, ended - last_change, None)
    if ended - last_change > gap:
        gap, gap_after = ended - last_change, last_text
    child.returncode = os.waitstatus_to_exitcode(wait_status)
    with open(os.path.join(folder, "response.json")) as f:
        response = json.load(f)
    cpu = usage.ru_utime + usage.ru_stime
    return {
        "seconds_of_audio": seconds,
        "egg": egg,
        "success": response.get("success"),
        "error": response.get("error"),
        "wall_s": round(ended - started, 2),
        "cpu_s": round(cpu, 2),
        "cpu_per_min_s": round(cpu / (seconds / 60.0), 2),
        "wall_per_min_s": round((ended - started) / (seconds / 60.0), 2),
        "peak_rss_mb": round(usage.ru_maxrss / 1024.0, 1),
        "progress_gap_s": round(gap, 2),
        "updates": updates,
        "longest_gap_after": json.loads(gap_after) if gap_after else None,
        "gap_by_stage_s": by_stage,
        "longest_gaps": sorted(gaps, key=lambda g: g[0], reverse=True)[:5],
        "bundle_mb": round(os.path.getsize(os.path.join(folder, "result.zav.sqlite")) / 1e6, 1)
        if response.get("success") else None,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--seconds", type=float, nargs="+", default=[1800.0, 45.0])
    parser.add_argument("--no-egg", action="store_true")
    args = parser.parse_args()
    zav = os.path.abspath(os.path.join(args.build, "zav"))
    for seconds in args.seconds:
        with tempfile.TemporaryDirectory(prefix="stream-bench-") as folder:
            make_recording(os.path.join(folder, "input.wav"), seconds)
            print(json.dumps(run_child(zav, folder, seconds, not args.no_egg)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

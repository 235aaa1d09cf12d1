#!/usr/bin/python3
"""Wall time of the recording and IPA-chart sub-check, run by hand.

usage: bench/recording_subcheck_bench.py BUILD_DIR [--runs N]

Runs `zav-devtools m16-m17 OUT` N times under a private Xvfb and reports,
per run and as medians:
  command    the whole developer command: workspace, local service, hidden
             test window, the sub-check, closing
  sub-check  from the sub-check's folder being made to its own report.json
             (the recording steps on the synthetic device, the denoise child,
             the export read-back, the clean-up), from the files' times
  to export  from the folder being made to the export's screenshot
With this front end every run ends at the missing IPA chart page (exit 1);
a run that ends anywhere else is reported and stops the benchmark.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
import window_test as wt  # noqa: E402


def birth(path):
    return float(subprocess.run(["stat", "-c", "%.6W", path], capture_output=True, text=True, check=True).stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    devtools = os.path.join(os.path.abspath(args.build), "zav-devtools")
    xvfb, display = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m16-bench-")
    rows = []
    try:
        env = dict(os.environ, DISPLAY=display, QTWEBENGINE_DISABLE_SANDBOX="1", XDG_DATA_HOME=os.path.join(temp, "data"))
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        for run in range(args.runs):
            out = os.path.join(temp, "run%d" % run)
            began = time.monotonic()
            done = subprocess.run([devtools, "m16-m17", out], env=env, capture_output=True, text=True)
            command = time.monotonic() - began
            if not os.path.isfile(os.path.join(out, "report.json")):
                sys.exit("run %d wrote no report (exit %d): %s" % (run, done.returncode, done.stderr[-2000:]))
            report = json.load(open(os.path.join(out, "report.json")))
            if report.get("error") != "M17 IPA chart page is not in this front end":
                sys.exit("run %d ended otherwise (exit %d): %s" % (run, done.returncode, report.get("error")))
            folder = os.path.join(out, "m16-m17")
            start = birth(os.path.join(folder, "exports"))
            sub = os.path.getmtime(os.path.join(folder, "report.json")) - start
            export = os.path.getmtime(os.path.join(folder, "m16-export.png")) - start
            rows.append((command, sub, export))
            print("run %d: command %.2f s, sub-check %.2f s, to export %.2f s" % (run, command, sub, export))
            shutil.rmtree(out)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)
    print("median: command %.2f s, sub-check %.2f s, to export %.2f s (load %.1f)"
          % (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
             statistics.median(r[2] for r in rows), os.getloadavg()[0]))


if __name__ == "__main__":
    main()

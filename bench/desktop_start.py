#!/usr/bin/python3
"""Desktop start-up and idle memory, run by hand.

usage: bench/desktop_start.py BUILD_DIR [--runs N] [--offscreen] [--warm] [--page FOLDER]

Starts the desktop N times and reports, per run and as medians:
  service ready  time from the process start to the window's
                 "desktop_service_ready" line (local service and worker up)
  first paint    time from the process start to the page's first paint
                 (performance.timeOrigin + the "first-paint" entry)
  interactive    time from the process start to the front end's recordings
                 view answering the user (its "zav-interactive" mark: the
                 channel connected, hello answered, the folder button live);
                 the test page has no such mark
  idle memory    after 5 s idle, the proportional set size (PSS) summed over
                 the shell and every descendant (browser engine helpers, the
                 local service, its worker), and the plain RSS sum

With a built front end (frontend/dist/index.html beside the build) it runs
`zav --local-root <temp>` itself; otherwise the same window code on the test
page through build/zav_window_host. Under Xvfb unless --offscreen.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests", "window"))
from window_test import start_xvfb  # noqa: E402  (a free fixed display number)

IDLE_SECONDS = 5.0
START_TIMEOUT = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    out = [pid]
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                for child in f.read().split():
                    out += descendants(int(child))
        except OSError:
            pass
    return out


def memory_kib(pid, field):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(build, page, display, root, home=None):
    port = free_port()
    temp = tempfile.mkdtemp(prefix="zav-desktop-bench-")
    env = dict(os.environ)
    for name in ("XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"):
        path = os.path.join(home or temp, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env.update({"QTWEBENGINE_DISABLE_SANDBOX": "1", "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % port})
    if display:
        env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    front_end = os.path.isfile(os.path.join(root, "frontend", "dist", "index.html"))
    if front_end:
        command = [os.path.join(build, "zav"), "--local-root", os.path.join(temp, "workspace")]
    else:
        command = [os.path.join(build, "zav_window_host"), page, os.path.join(temp, "workspace")]
    began = time.time()
    shell = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    ready = {}

    def read():
        for raw in shell.stderr:
            if os.environ.get("BENCH_VERBOSE"):
                print("%7.3f %s" % (time.time() - began, raw.decode(errors="replace").rstrip()))
            if b"desktop_service_ready" in raw and "service" not in ready:
                ready["service"] = time.time()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        target = None
        deadline = time.monotonic() + START_TIMEOUT
        while target is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=1) as reply:
                    pages = [t for t in json.load(reply) if t.get("type") == "page"]
                    target = pages[0] if pages else None
            except OSError:
                time.sleep(0.02)
        if target is None:
            raise SystemExit("no DevTools page")
        ws = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=20, suppress_origin=True)
        marks = {}
        wanted = 2 if front_end else 1
        calls = 0
        while len(marks) < wanted and time.monotonic() < deadline:
            calls += 1
            ws.send(json.dumps({"id": calls, "method": "Runtime.evaluate", "params": {
                "expression": "(() => { const p = performance.getEntriesByType('paint')"
                              ".find((e) => e.name === 'first-paint');"
                              " const i = performance.getEntriesByName('zav-interactive')[0];"
                              " const at = (e) => e ? performance.timeOrigin + e.startTime : null;"
                              " return {paint: at(p), interactive: at(i)}; })()",
                "returnByValue": True}}))
            reply = json.loads(ws.recv())
            while reply.get("id") != calls:
                reply = json.loads(ws.recv())
            value = reply["result"]["result"].get("value") or {}
            marks = {k: v for k, v in value.items() if v is not None}
            if len(marks) < wanted:
                time.sleep(0.02)
        ws.close()
        if "paint" not in marks:
            raise SystemExit("no first paint")
        time.sleep(IDLE_SECONDS)
        pids = descendants(shell.pid)
        pss = sum(memory_kib(p, "Pss") for p in pids) / 1024
        rss = sum(memory_kib(p, "Rss") for p in pids) / 1024
        return {"service_ready_s": ready.get("service", float("nan")) - began,
                "first_paint_s": marks["paint"] / 1000 - began,
                "interactive_s": marks.get("interactive", float("nan") * 1000) / 1000 - began,
                "pss_mib": pss, "rss_mib": rss, "processes": len(pids)}
    finally:
        shell.terminate()
        try:
            shell.wait(30)
        except subprocess.TimeoutExpired:
            shell.kill()
            shell.wait()
        reader.join()
        shutil.rmtree(temp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--offscreen", action="store_true")
    parser.add_argument("--warm", action="store_true",
                        help="one home for every run: the first prepares the Linux runtime and the web profile, "
                             "the later ones start as a returning user does (the first run is left out of the medians)")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--page", default=os.path.join(here, "..", "desktop", "tests", "window", "page"))
    args = parser.parse_args()
    root = os.path.join(here, "..")
    xvfb, display = (None, None) if args.offscreen else start_xvfb()
    home = tempfile.mkdtemp(prefix="zav-desktop-bench-home-") if args.warm else None
    try:
        runs = []
        for i in range(args.runs):
            result = one_run(os.path.abspath(args.build), os.path.abspath(args.page), display, root, home)
            runs.append(result)
            print("run %d: service ready %.3f s, first paint %.3f s, interactive %.3f s, idle PSS %.0f MiB "
                  "(RSS %.0f MiB, %d processes)"
                  % (i + 1, result["service_ready_s"], result["first_paint_s"], result["interactive_s"],
                     result["pss_mib"], result["rss_mib"], result["processes"]))
        counted = runs[1:] if args.warm and len(runs) > 1 else runs
        for key in ("service_ready_s", "first_paint_s", "interactive_s", "pss_mib", "rss_mib"):
            print("median %s: %.3f" % (key, statistics.median(r[key] for r in counted)))
    finally:
        if home is not None:
            shutil.rmtree(home, ignore_errors=True)
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Processor time of the program's shortest processes: `zav --version`, and
the analysis child refusing a request at once (the runtime bootstrap with its
profile check, then the entry's refusal of "{}"). Each is what every start of
a process of the program costs before its work.

    bench/start_cpu_bench.py [--runs N] <label>=<zav> [<label>=<zav> ...]

Several builds (a copy of an earlier zav beside the current one) are run in
turn, round after round, so that the machine's load falls on all alike. The
time is the child's user plus system time (wait4), in milliseconds; the
minimum and the median over the runs are printed, and the shared objects the
child maps (from the dynamic loader's own count, LD_DEBUG=files).
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile

PROFILE_SCHEMA = "p11-runtime/1"
BOOTSTRAP_SWITCH = "--zav-linux-bootstrap"
ANALYSIS_ENTRY = "acoustic"


def cpu_ms(argv, env=None):
    """The child's processor time in ms, its exit code."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=null, stderr=null, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    return 1000.0 * (usage.ru_utime + usage.ru_stime), child.returncode


def mapped_objects(argv, env=None):
    """How many shared objects the dynamic loader maps for `argv`, and which."""
    run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env={**(env or os.environ), "LD_DEBUG": "files"})
    names = []
    for line in run.stderr.splitlines():
        if "file=" in line and ("needed by" in line or "dynamically loaded by" in line):
            name = line.split("file=", 1)[1].split()[0]
            if name not in names:
                names.append(name)
    return names


class Variant:
    def __init__(self, label, zav, folder):
        self.label = label
        self.zav = os.path.realpath(zav)
        self.version = subprocess.run([self.zav, "--version"], capture_output=True, text=True, check=True).stdout.strip()
        work = os.path.join(folder, label)
        os.makedirs(os.path.join(work, "cache"))
        with open(self.zav, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        profile = {"schema": PROFILE_SCHEMA, "interpreter": self.zav, "cache": os.path.join(work, "cache"),
                   "sys_paths": [], "hashes": {self.zav: digest}, "versions": {"zav": self.version}}
        self.profile = os.path.join(work, "profile.json")
        with open(self.profile, "w") as f:
            json.dump(profile, f)
        self.request = os.path.join(work, "request.json")
        with open(self.request, "w") as f:
            f.write("{}\n")
        self.env = {**os.environ, "ZAV_LINUX_RUNTIME_PROFILE": self.profile, "ZAV_RESOURCE_PROFILE": "desktop-local"}
        self.commands = {
            "version": [self.zav, "--version"],
            "child refusing": [self.zav, BOOTSTRAP_SWITCH, self.profile, ANALYSIS_ENTRY, self.request],
        }
        # The first child fills the digest cache, as a worker's first child
        # does; it answers its refusal ({"error": ...}) on standard output.
        first = subprocess.run(self.commands["child refusing"], capture_output=True, text=True, env=self.env)
        if '"error"' not in first.stdout:
            raise SystemExit(f"{label}: the child did not refuse an empty request: {first.stdout} {first.stderr}")
        self.times = {name: [] for name in self.commands}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("variants", nargs="+", help="label=path of a zav executable")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zav-start-bench-") as folder:
        variants = [Variant(*item.split("=", 1), folder) for item in args.variants]
        for _ in range(args.runs):
            for variant in variants:
                for name, argv in variant.commands.items():
                    variant.times[name].append(cpu_ms(argv, variant.env)[0])
        print(f"{'build':<12} {'process':<16} {'min ms':>8} {'median ms':>10} {'objects':>8}")
        for variant in variants:
            for name, argv in variant.commands.items():
                times = variant.times[name]
                objects = mapped_objects(argv, variant.env)
                print(f"{variant.label:<12} {name:<16} {min(times):8.2f} {statistics.median(times):10.2f} {len(objects):8d}")
        for variant in variants:
            objects = mapped_objects(variant.commands["child refusing"], variant.env)
            print(f"{variant.label}: the refusing child maps " + " ".join(os.path.basename(o) for o in objects))


if __name__ == "__main__":
    sys.exit(main())

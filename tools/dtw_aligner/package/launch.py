"""Runs a script (with its arguments) against the zav DTW aligner's packages.

Interpreter options before the script (-I, -B, -E, -s) are already in
effect through the launcher and are skipped here.
"""
import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
while args and args[0] in ("-I", "-B", "-E", "-s", "-u"):
    args = args[1:]
if not args:
    sys.stderr.write("zav DTW aligner runtime: a script is required\n")
    sys.exit(2)
sys.path.insert(0, HERE)
sys.argv = args
runpy.run_path(args[0], run_name="__main__")

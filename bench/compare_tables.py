#!/usr/bin/env python3
"""Compares two analysis tables written by `pipeline_bench --dump`.

Usage: compare_tables.py BEFORE.csv AFTER.csv [relative-tolerance]

Prints, per column, how many rows differ in whether they hold a value, the
largest relative difference of the values both hold and the largest
difference relative to the column's largest magnitude (differences of
values near 0, such as level differences in dB, are judged by the latter);
exits 1 when a column is missing, a row changes between value and no value,
or a difference relative to the column's largest magnitude exceeds the
tolerance (default 1e-7).
"""
import csv
import math
import sys


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    names = rows[0]
    return names, {n: [r[i] for r in rows[1:]] for i, n in enumerate(names)}


def main():
    before_names, before = read(sys.argv[1])
    after_names, after = read(sys.argv[2])
    tol = float(sys.argv[3]) if len(sys.argv) > 3 else 1e-7
    bad = before_names != after_names
    if bad:
        print("columns differ:", before_names, after_names)
    for name in before_names:
        if name not in after:
            continue
        a, b = before[name], after[name]
        if len(a) != len(b):
            print(f"{name}: {len(a)} rows before, {len(b)} after")
            bad = True
            continue
        flips, worst, worst_row, worst_abs = 0, 0.0, -1, 0.0
        scale = 0.0
        for x in a + b:
            try:
                v = abs(float(x))
            except ValueError:
                continue
            if not math.isnan(v):
                scale = max(scale, v)
        for i, (x, y) in enumerate(zip(a, b)):
            try:
                fx, fy = float(x), float(y)
            except ValueError:
                flips += x != y
                continue
            if math.isnan(fx) != math.isnan(fy):
                flips += 1
                continue
            if math.isnan(fx) or fx == fy:
                continue
            rel = abs(fx - fy) / max(abs(fx), abs(fy), 1e-300)
            if rel > worst:
                worst, worst_row = rel, i
            worst_abs = max(worst_abs, abs(fx - fy))
        scaled = worst_abs / scale if scale > 0.0 else 0.0
        if flips or worst > 0.0:
            print(f"{name:16s} value/no-value flips {flips:5d}  worst relative difference {worst:.3g} (row {worst_row})"
                  f"  worst difference / column scale {scaled:.3g}")
        bad = bad or flips > 0 or scaled > tol
    print("DIFFERENT" if bad else "SAME within tolerance")
    sys.exit(1 if bad else 0)


main()

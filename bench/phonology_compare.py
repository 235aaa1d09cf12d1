#!/usr/bin/python3
"""Phonology tables against Python's readers and writers, in one run.

usage: bench/phonology_compare.py <build folder>

Makes a workbook of about 2 MB with openpyxl (character, IPA, note), times
openpyxl reading it and python-docx + openpyxl writing the three documents
of a 10,000-row table (two Word documents of summary tables and grouped
paragraphs with a font per run, an Excel matrix of finals by initials), then
runs build/bench/phonology_bench on the same workbook and prints both."""
import json
import os
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import docx
import openpyxl
from docx.oxml.ns import qn
from docx.shared import Pt
from openpyxl.styles import Alignment, Font

INITIALS = ["p", "pʰ", "m", "f", "t", "tʰ", "n", "l", "ts", "tsʰ", "s", "tʂ", "tʂʰ", "ʂ", "ʐ", "tɕ", "tɕʰ", "ɕ", "k",
            "kʰ", "x", ""]
FINALS = ["a", "o", "ə", "ai", "ei", "au", "ou", "an", "ən", "aŋ", "əŋ", "i", "u", "y", "ia", "ua"]
TONES = ["55", "35", "214", "51"]
CHARS = "八拔把爸妈麻马骂资知吃诗日鸡七西"


def rows(n):
    out = []
    k = 0
    while len(out) < n:
        out.append((CHARS[k % 16], INITIALS[k % 22] or "Ø", FINALS[(k // 22) % 16], TONES[(k // 7) % 4],
                    "白" if k % 9 == 0 else ""))
        k += 1
    return out


def make_workbook(path, target_bytes=2_000_000):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["字", "IPA", "注"])
    n = 0
    # Notes of varied ideographs make the bytes (they hardly compress);
    # 10,000 rows at most.
    state = 12345
    for ch, i, f, t, note in rows(10_000):
        text = []
        for _ in range(64):
            state = (state * 1103515245 + 12345) % 2**31
            text.append(chr(0x4E00 + state % 20000))
        sheet.append([ch, (i if i != "Ø" else "") + f + t, (note or "") + "".join(text)])
        n += 1
    book.save(path)
    return os.path.getsize(path)


def python_read(path):
    book = openpyxl.load_workbook(path, read_only=True)
    sheet = book.worksheets[0]
    count = sum(1 for row in sheet.iter_rows(min_row=2, values_only=True) if row[0] and row[1])
    book.close()
    return count


def run_font(run, text_cjk, size=9):
    run.font.size = Pt(size)
    run.font.name = "Noto Serif CJK SC" if text_cjk else "Doulos SIL"
    run._element.rPr.rFonts.set(qn("w:eastAsia"), "Noto Serif CJK SC")


def python_write(table, folder):
    grouped = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    for ch, i, f, t, note in table:
        grouped[f][i][t].append((ch, note))
    for name, outer_first in (("fi.docx", True), ("if.docx", False)):
        document = docx.Document()
        document.add_heading("同音字表", 1)
        for title, items in (("声母统计", INITIALS), ("韵母统计", FINALS), ("声调统计", TONES)):
            document.add_heading(title, 2)
            grid = document.add_table(rows=(len(items) + 1) // 2, cols=2)
            grid.style = "Table Grid"
            for k, item in enumerate(items):
                cell = grid.cell(k % grid_rows(items), k // grid_rows(items))
                run = cell.paragraphs[0].add_run(item + ": ")
                run.bold = True
                run_font(run, False)
        outer = FINALS if outer_first else INITIALS
        for o in outer:
            document.add_heading(o or "空韵", 3)
            for inner in (INITIALS if outer_first else FINALS):
                cell = grouped[o][inner] if outer_first else grouped[inner][o]
                if not cell:
                    continue
                paragraph = document.add_paragraph()
                run = paragraph.add_run(inner + " ")
                run.bold = True
                run_font(run, False)
                for tone in TONES:
                    if not cell.get(tone):
                        continue
                    run_font(paragraph.add_run("[" + tone + "]"), False)
                    for ch, note in cell[tone]:
                        run_font(paragraph.add_run(ch), True)
                        if note:
                            r = paragraph.add_run(note)
                            r.font.subscript = True
                            run_font(r, True)
        document.save(folder / name)
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "二维同音字表"
    sheet["A1"] = "韵母\\声母"
    for c, i in enumerate(INITIALS, start=2):
        sheet.cell(1, c, i).font = Font(name="Doulos SIL", size=9, bold=True)
    for r, f in enumerate(FINALS, start=2):
        sheet.cell(r, 1, f).font = Font(name="Doulos SIL", size=9, bold=True)
        for c, i in enumerate(INITIALS, start=2):
            cell = grouped[f][i]
            if cell:
                text = " ".join("[" + t + "]" + "".join(ch + n for ch, n in cell[t]) for t in TONES if cell.get(t))
                target = sheet.cell(r, c, text)
                target.font = Font(name="Noto Serif CJK SC", size=9)
                target.alignment = Alignment(wrap_text=True, vertical="top")
    sheet.freeze_panes = "B2"
    book.save(folder / "matrix.xlsx")


def grid_rows(items):
    return (len(items) + 1) // 2


def best_of(f, repeats=3):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        workbook = folder / "bench.xlsx"
        size = make_workbook(workbook)
        py_read = best_of(lambda: python_read(workbook))
        table = rows(10_000)
        py_write = best_of(lambda: python_write(table, folder), repeats=2)
        env = dict(os.environ, ZAV_M14_BENCH_XLSX=str(workbook))
        out = subprocess.run([str(build / "bench" / "phonology_bench"), "--benchmark_format=json",
                              "--benchmark_min_time=0.5"], env=env, check=True, capture_output=True, text=True)
        ours = {b["name"]: b["real_time"] / 1000.0 for b in json.loads(out.stdout)["benchmarks"]}
    print(f"workbook {size} bytes")
    print(f"import   openpyxl {py_read * 1000:8.1f} ms   ours {ours['BM_ImportXlsx'] * 1000:8.1f} ms   "
          f"x{py_read / ours['BM_ImportXlsx']:.1f}")
    ours_export = ours["BM_ExportThreeDocuments/10000"]
    print(f"export   python-docx+openpyxl {py_write * 1000:8.1f} ms   ours {ours_export * 1000:8.1f} ms   "
          f"x{py_write / ours_export:.1f}")
    print(f"export of 3,000 rows: ours {ours['BM_ExportThreeDocuments/3000'] * 1000:.1f} ms")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the syllabary tables the browser's phonology row is tested on.

usage: make_phonology_tables.py OUT_DIR

A Mandarin-style table (tɕ/tʂ/ts with aspirates, the zero initial, ɿ/ʅ,
tones 55/35/214/51, a few hundred rows, a title row, notes with numbers,
rows the induction cannot use) as .xlsx (python3-openpyxl; a second sheet
before it), .docx (python3-docx), .csv in GB18030 (IPA and a character
outside the BMP take GB18030's four-byte forms) and .xls (LibreOffice
converts the .xlsx), and the same workbook as LibreOffice writes it back
to .xlsx (shared strings, where openpyxl writes its strings inline).
"""
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile

import docx
import openpyxl

INITIALS = ["p", "pʰ", "m", "f", "t", "tʰ", "n", "l", "ts", "tsʰ", "s", "tʂ", "tʂʰ", "ʂ", "ʐ", "tɕ", "tɕʰ", "ɕ",
            "k", "kʰ", "x", ""]
FINALS = ["a", "o", "ɤ", "i", "u", "y", "ai", "ei", "au", "ou", "an", "ən", "aŋ", "əŋ", "ɿ", "ʅ", "ia", "uo"]
TONES = ["55", "35", "214", "51"]


def rows():
    out = [("字", "音", "注")]
    k = 0
    for i, initial in enumerate(INITIALS):
        for j, final in enumerate(FINALS):
            if (i * 7 + j * 3) % 5 == 0:
                continue
            tone = TONES[(i + j) % 4]
            char = chr(0x4E00 + 37 * k % 20000)
            note = ["", "又读", "白读", 3, 2.5][k % 5]
            out.append((char, initial + final + tone, note))
            k += 1
    out += [("𠀀", "ma55", "扩展"), ("？", "", "音节空"), ("怪", "55", "只有调值"), ("两字", "tʂʅ55 ɕi35", "")]
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    table = rows()
    book = openpyxl.Workbook()
    book.active.title = "说明"
    book.active.append(["第二页是字表"])
    sheet = book.create_sheet("声韵")
    for row in table:
        sheet.append(list(row))
    xlsx = os.path.join(out, "同音字表.xlsx")
    book.save(xlsx)

    document = docx.Document()
    document.add_paragraph("同音字表")
    grid = document.add_table(rows=0, cols=3)
    for row in table:
        cells = grid.add_row().cells
        for cell, value in zip(cells, row):
            cell.text = str(value)
    document.save(os.path.join(out, "同音字表.docx"))

    text = io.StringIO()
    csv.writer(text, lineterminator="\r\n").writerows(table)
    with open(os.path.join(out, "同音字表.csv"), "wb") as f:
        f.write(text.getvalue().encode("gb18030"))

    work = tempfile.mkdtemp(prefix="zav-xls-")
    try:
        shutil.copy(xlsx, os.path.join(work, "table.xlsx"))
        subprocess.run(["soffice", "-env:UserInstallation=file://" + work + "/profile", "--headless",
                        "--convert-to", "xls", "--outdir", work, os.path.join(work, "table.xlsx")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        shutil.copy(os.path.join(work, "table.xls"), os.path.join(out, "同音字表.xls"))
        os.makedirs(os.path.join(work, "back"))
        subprocess.run(["soffice", "-env:UserInstallation=file://" + work + "/profile", "--headless",
                        "--convert-to", "xlsx", "--outdir", os.path.join(work, "back"), os.path.join(work, "table.xls")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        shutil.copy(os.path.join(work, "back", "table.xlsx"), os.path.join(out, "同音字表-calc.xlsx"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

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
同音字表-公式.xls is that table with its syllables and numeric notes as
formulas (LibreOffice converts and computes them, storing their results).

Also 日期.xls and 日期-1904.xls: numbers under date, time and other number
formats (built-in and custom, letters quoted, escaped and bracketed, day
numbers across the leap years, before the first day and past 32 bits,
fractions at half a second), sheets of 24 rows of value, value unformatted
and format text, in the 1900 and the 1904 date systems.
"""
import csv
import datetime
import io
import random
import os
import shutil
import subprocess
import sys
import tempfile

import docx
import openpyxl
import openpyxl.utils.datetime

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


def formula_rows():
    """The table with syllables (initial & final & tone) and numeric notes as formulas."""
    out = [rows()[0]]
    for char, syllable, note in rows()[1:]:
        if syllable:
            syllable = "=" + "&".join('"' + part + '"' for part in (syllable[:1], syllable[1:]) if part)
        if isinstance(note, (int, float)):
            note = "=%s+0" % note
        out.append((char, syllable, note))
    return out


def date_cases():
    day = datetime.datetime
    cases = [(day(2024, 3, 15), f) for f in ["yyyy-mm-dd", "mm-dd-yy", "d-mmm-yy", "d-mmm", "mmm-yy", "m/d/yyyy",
                                            "[$-804]yyyy\"年\"m\"月\"d\"日\"", "MM/DD/YYYY", "yyyy-mm", "dd:mm"]]
    cases += [(datetime.time(13, 45, 30), f) for f in ["hh:mm:ss", "h:mm AM/PM", "h:mm", "mm:ss", "HH:MM"]]
    cases += [(datetime.time(13, 45, 30, 500000), "mm:ss.0"), (datetime.timedelta(hours=30, minutes=5), "[h]:mm:ss"),
              (day(2024, 3, 15, 13, 45, 30), "yyyy-mm-dd hh:mm:ss"), (day(2024, 3, 15, 13, 45, 30), "m/d/yy h:mm"),
              (day(2024, 3, 15, 23, 59, 59, 600000), "yyyy-mm-dd hh:mm:ss")]
    # Formats that are no dates, and letters wherever they stand.
    cases += [(45366.6, f) for f in ["General", "0.00", "0%", "#,##0", "0.00E+00", "\"Day \"d", "d", "yy", "mmmm", "ss", "[h]",
                                     "AM/PM", "hh AM/PM", "dd/yy", "d h", "yyyy h:s", "m:ss", "m/d h", "h m d y",
                                     "hh:mm yyyy-mm", "\"month \"d", "[mm]:ss", "\"h\"mm:ss", "\\h mm", "[$-409]d \"h\" mm",
                                     "[Red]yyyy", "0.00;yyyy-mm-dd", "#,##0;[Red]yyyy", "[$-F400]h:mm:ss AM/PM"]]
    cases += [("文字", "yyyy-mm-dd")]
    # Day numbers and fractions: leap years, the first day, halves of a second.
    cases += [(v, "yyyy-mm-dd") for v in [-1, 0, 1, 2, 59, 60, 61, 365, 366, 1461, 1462, 45366.6, 2958465, 3000000]]
    cases += [(v, "yyyy-mm-dd hh:mm:ss") for v in [0.5, 60.5, -1.25, -400, 45366.999994, 45366.00390625, -5.00390625,
                                                    1e12, 2147483648.5, -1e9]]
    cases += [(v, "hh:mm:ss") for v in [0.999994, 5.787e-6, -0.25, 0.00390625, -0.01171875, -0.99609375, 1e300]]
    cases += [(v, "yyyy-mm-dd") for v in [1e15, -1e300]]
    draw = random.Random(5)
    for i in range(48):
        v = [draw.randint(40000, 50000) + (draw.randint(0, 86399) + 0.5) / 86400, draw.uniform(-3000, 3.1e6),
             draw.randint(-100, 60000) + draw.random()][i % 3]
        cases.append((v, ["yyyy-mm-dd", "hh:mm:ss", "yyyy-mm-dd hh:mm:ss", "m/d/yyyy h:mm"][i % 4]))
    return cases


def date_workbook(path, from_1904):
    book = openpyxl.Workbook()
    if from_1904:
        book.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    book.remove(book.active)
    cases = date_cases()
    for k in range(0, len(cases), 24):
        sheet = book.create_sheet(str(k // 24 + 1))
        for i, (value, number_format) in enumerate(cases[k:k + 24], 1):
            sheet.cell(row=i, column=1, value=value).number_format = number_format
            sheet.cell(row=i, column=2, value=value)
            sheet.cell(row=i, column=3, value=number_format)
    book.save(path)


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
        formulas = openpyxl.Workbook()
        formulas.active.title = "说明"
        formulas.active.append(["第二页是字表"])
        sheet = formulas.create_sheet("声韵")
        for row in formula_rows():
            sheet.append(list(row))
        formulas.save(os.path.join(work, "formulas.xlsx"))
        subprocess.run(["soffice", "-env:UserInstallation=file://" + work + "/profile", "--headless",
                        "--convert-to", "xls", "--outdir", work, os.path.join(work, "formulas.xlsx")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        shutil.copy(os.path.join(work, "formulas.xls"), os.path.join(out, "同音字表-公式.xls"))
        for name, from_1904 in [("日期", False), ("日期-1904", True)]:
            date_workbook(os.path.join(work, "dates.xlsx"), from_1904)
            subprocess.run(["soffice", "-env:UserInstallation=file://" + work + "/profile", "--headless",
                            "--convert-to", "xls", "--outdir", work, os.path.join(work, "dates.xlsx")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            shutil.copy(os.path.join(work, "dates.xls"), os.path.join(out, name + ".xls"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

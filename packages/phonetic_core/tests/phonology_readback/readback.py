"""Reads the three phonology documents back with independent readers
(python-docx, openpyxl) and checks what the workbench presentation promises.

usage: readback.py <folder holding the three files> <size_px>
Prints one line per failed check and exits 1 when any failed."""
import math
import sys
import zipfile
import xml.etree.ElementTree as ET
from pathlib import Path

import docx
import openpyxl
from docx.oxml.ns import qn

folder = Path(sys.argv[1])
size_px = float(sys.argv[2])
size_pt = size_px * 0.75
half_points = math.floor(size_pt * 2) / 2
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def is_cjk(c):
    o = ord(c)
    return 0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x20000 <= o <= 0x2A6DF


for name in ("同音字表_韵母到声母.docx", "同音字表_声母到韵母.docx"):
    document = docx.Document(folder / name)
    check(document.paragraphs[0].text == "同音字表", f"{name}: title")
    check(document.paragraphs[0].style.name == "Heading 1", f"{name}: title style")
    check(document.styles["Normal"].font.name == "Noto Sans", f"{name}: Normal font")
    check(len(document.tables) == 3, f"{name}: three summary tables")
    check(all(t.style.name == "Table Grid" for t in document.tables), f"{name}: Table Grid")
    subscripts = 0
    for paragraph in document.paragraphs[1:] + [p for t in document.tables for c in t._cells for p in c.paragraphs]:
        for run in paragraph.runs:
            if not run.text:
                continue
            rfonts = run._element.rPr.find(qn("w:rFonts"))
            east_asia = rfonts.get(qn("w:eastAsia"))
            check(east_asia == "Noto Serif CJK SC", f"{name}: eastAsia of {run.text!r}")
            expected = "Noto Serif CJK SC" if is_cjk(run.text[0]) and paragraph.style.name == "Normal" else "Doulos SIL"
            if paragraph.style.name != "Normal":
                expected = "Doulos SIL"
            check(run.font.name == expected, f"{name}: font of {run.text!r} is {run.font.name}")
            check(run.font.size.pt == half_points, f"{name}: size of {run.text!r} is {run.font.size.pt}")
            if run.font.subscript:
                subscripts += 1
                check(run.text == "白" or set(run.text) == {"字"}, f"{name}: subscript {run.text!r}")
    check(subscripts > 0, f"{name}: subscript notes")

book = openpyxl.load_workbook(folder / "同音字表_二维表.xlsx")
sheet = book["二维同音字表"]
check(sheet.freeze_panes == "B2", "xlsx: frozen at B2")
check(sheet.page_setup.orientation == "landscape", "xlsx: landscape")
check(str(sheet.page_setup.paperSize) == "9", "xlsx: A4")
check(sheet.sheet_properties.pageSetUpPr.fitToPage, "xlsx: fit to page")
check(sheet.print_options.horizontalCentered, "xlsx: centred when printed")
check(sheet["A1"].value == "韵母\\声母", "xlsx: corner")
check(sheet["A1"].font.name == "Noto Serif CJK SC", "xlsx: corner font")
check(sheet["B1"].font.name == "Doulos SIL" and sheet["B1"].font.b, "xlsx: header font")
check(sheet["A2"].font.name == "Doulos SIL" and sheet["A2"].font.b, "xlsx: header column font")
check(sheet["B1"].fill.fgColor.rgb == "FFDCE6F1", "xlsx: header fill")
check(sheet.column_dimensions["A"].width == 18 and sheet.column_dimensions["B"].width == 26, "xlsx: widths")
check(sheet.row_dimensions[1].height == 36, "xlsx: header height")
filled = 0
long_rows = 0
for row in sheet.iter_rows(min_row=2):
    longest = 0
    for cell in row[1:]:
        check(cell.font.name == "Noto Serif CJK SC" and cell.font.sz == size_pt, f"xlsx: body font {cell.coordinate}")
        check(cell.alignment.wrap_text and cell.alignment.vertical == "top", f"xlsx: body alignment {cell.coordinate}")
        if cell.value is None:
            continue
        filled += 1
        longest = max(longest, sum(2 if is_cjk(c) else 1 for c in str(cell.value)))
    height = sheet.row_dimensions[row[0].row].height
    expected = min(409, max(52, math.ceil(longest / 24) * size_px * 1.1))
    check(abs(height - expected) < 1e-6, f"xlsx: row {row[0].row} height {height} != {expected}")
    if expected > 52:
        long_rows += 1
check(filled > 0, "xlsx: filled cells")
check(long_rows > 0, "xlsx: a long row")
# The rich runs, as the package stores them.
S = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
with zipfile.ZipFile(folder / "同音字表_二维表.xlsx") as z:
    check(z.testzip() is None, "xlsx: archive checks")
    strings = ET.fromstring(z.read("xl/sharedStrings.xml"))
rich = [si for si in strings if si.find(S + "r") is not None]
check(len(rich) > 0, "xlsx: rich strings")
for si in rich:
    runs = si.findall(S + "r")
    check(len([r for r in runs if r.find(S + "t").text]) >= 2, "xlsx: at least two non-empty runs")
    for r in runs:
        props = r.find(S + "rPr")
        check(float(props.find(S + "sz").get("val")) == size_pt, "xlsx: run size")
        text = r.find(S + "t").text
        font = props.find(S + "rFont").get("val")
        if text.startswith("["):
            check(font == "Noto Serif CJK SC", "xlsx: tone label font")
        elif text == " ":
            check(font == "Noto Sans", "xlsx: separator font")
        else:
            check(font == ("Noto Serif CJK SC" if is_cjk(text[0]) else "Noto Sans"), f"xlsx: font of {text!r}")
        if props.find(S + "vertAlign") is not None:
            check(text in ("白",) or set(text) == {"字"}, f"xlsx: subscript {text!r}")
# A workbook saved again by a spreadsheet program keeps the separator space.
book.save(folder / "again.xlsx")
again = openpyxl.load_workbook(folder / "again.xlsx")["二维同音字表"]
check(any(" [" in str(c.value) for r in again.iter_rows(min_row=2) for c in r[1:] if c.value is not None),
      "xlsx: separator space kept after saving again")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)

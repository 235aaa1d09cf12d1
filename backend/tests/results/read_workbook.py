"""Reads a workbook with openpyxl and prints what it holds as JSON.

Usage: python3 read_workbook.py <file.xlsx>
Prints {"sheets", "freeze", "widths", "rows", "custom"}; each cell is
[type, value] with openpyxl's data type ("n", "s", "f", "b", ...) and value
(null for an empty cell; infinities written as the texts "inf" / "-inf");
"custom" maps the names of the custom document properties to their texts,
read with the standard library's XML parser.
"""
import json
import math
import sys
import warnings
import xml.etree.ElementTree as ET
import zipfile

import openpyxl

warnings.simplefilter("error")  # a workbook that needs repair warns
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.active
rows = []
for row in sheet.iter_rows():
    cells = []
    for cell in row:
        value = cell.value
        if isinstance(value, float) and math.isinf(value):
            value = "inf" if value > 0 else "-inf"
        cells.append([cell.data_type, value])
    rows.append(cells)
widths = [sheet.column_dimensions[openpyxl.utils.get_column_letter(c)].width for c in range(1, sheet.max_column + 1)]
custom = {}
with zipfile.ZipFile(sys.argv[1]) as package:
    if "docProps/custom.xml" in package.namelist():
        VT = "{http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes}"
        for prop in ET.fromstring(package.read("docProps/custom.xml")):
            custom[prop.get("name")] = prop.find(VT + "lpwstr").text
print(json.dumps({"sheets": book.sheetnames, "freeze": sheet.freeze_panes, "widths": widths, "rows": rows,
                  "custom": custom}, ensure_ascii=False))

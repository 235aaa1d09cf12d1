"""Reads a workbook with openpyxl and prints what it holds as JSON.

Usage: python3 read_workbook.py <file.xlsx>
Prints {"sheets", "freeze", "widths", "rows"}; each cell is [type, value]
with openpyxl's data type ("n", "s", "f", "b", ...) and value (null for an
empty cell; infinities written as the texts "inf" / "-inf").
"""
import json
import math
import sys
import warnings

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
print(json.dumps({"sheets": book.sheetnames, "freeze": sheet.freeze_panes, "widths": widths, "rows": rows},
                 ensure_ascii=False))

"""Reads every worksheet of a workbook with openpyxl and prints it as JSON.

Usage: python3 read_sheets.py <file.xlsx>
Prints {"sheets": [names], "cells": {name: [[[type, value], ...], ...]}}.
"""
import json
import sys
import warnings

import openpyxl

warnings.simplefilter("error")  # a workbook that needs repair warns
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
cells = {}
for sheet in book.worksheets:
    rows = []
    for row in sheet.iter_rows():
        rows.append([[cell.data_type, cell.value] for cell in row])
    cells[sheet.title] = rows
print(json.dumps({"sheets": book.sheetnames, "cells": cells}, ensure_ascii=False))

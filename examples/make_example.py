#!/usr/bin/python3
"""Writes examples/example.xls, the workbook the main job converts, with
python3-xlwt:  /usr/bin/python3 examples/make_example.py [OUT.xls]

Three sheets: "Prices" (a small price list with integers, fractions, large and
small numbers), "Notes" (texts with quotes, commas, a line break and
characters outside plain ASCII) and "Template" (a header and one row meant to
be cloned with MulSheet=3 MulRow=2 MulCount=N).
"""
import os
import sys

import xlwt

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "example.xls")
book = xlwt.Workbook(encoding="utf-8")

prices = book.add_sheet("Prices")
for col, head in enumerate(["Item", "Count", "Unit price", "Weight (t)"]):
    prices.write(0, col, head)
items = [("Bolts, M6", 1200, 0.05, 0.0000125), ("Nuts \"hex\"", 800, 0.03, 0.00001),
         ("Washers", 5000, 0.01, 0.000002), ("Brackets", 75, 2.5, 0.04),
         ("Rails 2 m", 12, 48.9, 0.75), ("Girders", 3, 1234.5, 12.5)]
for row, (name, count, price, weight) in enumerate(items, start=1):
    prices.write(row, 0, name)
    prices.write(row, 1, count)
    prices.write(row, 2, price)
    prices.write(row, 3, weight)
prices.write(8, 0, "Stock value")
prices.write(8, 2, 123456789012345678.0)
prices.write(9, 0, "Atoms")
prices.write(9, 2, 1.5e20)

notes = book.add_sheet("Notes")
notes.write(0, 0, "Delivery: Mon, Wed and Fri")
notes.write(1, 0, 'Ask for "Anna" at the gate')
notes.write(2, 0, "Line one\nline two")
notes.write(3, 0, "Caf\u00e9 cr\u00e8me 3,50 \u20ac")
notes.write(4, 0, "x" * 100)

template = book.add_sheet("Template")
for col, head in enumerate(["Date", "Amount", "Remark"]):
    template.write(0, col, head)
template.write(1, 0, "(date)")
template.write(1, 1, 0)
template.write(1, 2, "(remark)")
template.write(2, 0, "Total")

book.save(out)
print(out)

#!/usr/bin/python3
"""Peers of the .xlsx benchmark.

  peers.py openpyxl-txt BOOK.xlsx CELLS.txt SHEETS.txt
      openpyxl in read-only mode reads every cell and writes the text tables
      Tabulon writes (one line per number or non-blank text, CR LF)
"""
import sys

sys.path.insert(0, "/work/shared/bench")
from benchlib import classify_number, content_line, sheets_line  # noqa: E402


def openpyxl_txt(book, cells_path, sheets_path):
    import openpyxl
    wb = openpyxl.load_workbook(book, read_only=True, data_only=True)
    with open(sheets_path, "w", newline="") as sf, open(cells_path, "w", newline="") as cf:
        for sx, name in enumerate(wb.sheetnames, 1):
            sf.write(sheets_line(sx, name) + "\r\n")
        for sx, ws in enumerate(wb.worksheets, 1):
            for rx, row in enumerate(ws.iter_rows(values_only=True), 1):
                for cx, v in enumerate(row, 1):
                    if v is None or isinstance(v, bool):
                        continue
                    if isinstance(v, str):
                        if not v.strip(" "):
                            continue
                        cf.write(content_line(sx, rx, cx, 3, v) + "\r\n")
                    elif isinstance(v, (int, float)):
                        cf.write(content_line(sx, rx, cx, classify_number(v), v) + "\r\n")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "openpyxl-txt":
        openpyxl_txt(*sys.argv[2:])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)

#!/usr/bin/python3
"""The peers of the transfer benchmark.

  peers.py make BOOK.xls CELLS          a workbook of CELLS cells (xlwt)
  peers.py xlrd BOOK.xls CELLS.txt      the content lines tabulon writes, by xlrd
  peers.py xlwt CELLS.txt BOOK.xls      a workbook from the content lines, by xlwt
  peers.py csv CELLS.txt OUT.csv        the content lines as a grid csv (sheet 1)
"""
import os
import sys

# The number form tabulon writes, as the end-to-end tests derive it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                                "tests"))
from workbooks import number_text  # noqa: E402


def make(path, cells):
    import xlwt
    book = xlwt.Workbook()
    cols = 10
    rows_per_sheet = 50000
    n = 0
    s = 0
    while n < cells:
        s += 1
        sh = book.add_sheet("Sheet %d" % s)
        for r in range(rows_per_sheet):
            row = sh.row(r)
            for c in range(cols):
                if n >= cells:
                    break
                k = (r * cols + c) % 4
                if k == 0:
                    row.write(c, r * 10 + c)
                elif k == 1:
                    row.write(c, (r + 1) * 1.25 + c / 7.0)
                elif k == 2:
                    row.write(c, "text %d/%d" % (r, c))
                else:
                    row.write(c, -(r + 0.5) * 1e-7)
                n += 1
            if n >= cells:
                break
            if r % 1000 == 999:
                sh.flush_row_data()
    book.save(path)


def quoted(text):
    return '"' + text.replace('"', '""') + '"'


def with_xlrd(book_path, out_path):
    import xlrd
    book = xlrd.open_workbook(book_path)
    with open(out_path, "w", encoding="cp1252", errors="replace", newline="") as out:
        for i, sh in enumerate(book.sheets(), start=1):
            for r in range(sh.nrows):
                for c, cell in enumerate(sh.row(r)):
                    if cell.ctype == xlrd.XL_CELL_NUMBER:
                        v = cell.value
                        if v == int(v) and abs(v) < (1 << 29):
                            line = "%d,%d,%d,0,1,%d" % (i, r + 1, c + 1, int(v))
                        else:
                            line = "%d,%d,%d,0,2,%s" % (i, r + 1, c + 1, number_text(v))
                    elif cell.ctype == xlrd.XL_CELL_TEXT and cell.value.strip(" "):
                        line = "%d,%d,%d,0,3,%s" % (i, r + 1, c + 1, quoted(cell.value))
                    else:
                        continue
                    out.write(line + "\r\n")


def records(path):
    with open(path, encoding="cp1252", newline="") as f:
        for line in f.read().split("\r\n"):
            parts = line.split(",", 5)
            if len(parts) < 6:
                continue
            yield (int(parts[0]), int(parts[1]), int(parts[2]), int(parts[4]), parts[5])


def with_xlwt(cells_path, book_path):
    import xlwt
    book = xlwt.Workbook()
    sheets = {}
    for s, r, c, t, v in records(cells_path):
        if s not in sheets:
            sheets[s] = book.add_sheet("Sheet %d" % s)
        sh = sheets[s]
        if t == 1:
            sh.write(r - 1, c - 1, int(v))
        elif t == 2:
            sh.write(r - 1, c - 1, float(v))
        elif t == 3:
            sh.write(r - 1, c - 1, v[1:-1].replace('""', '"'))
    book.save(book_path)


def to_csv(cells_path, csv_path):
    grid = {}
    for s, r, c, t, v in records(cells_path):
        if s == 1:
            grid.setdefault(r, {})[c] = v
    with open(csv_path, "w", encoding="cp1252", newline="") as out:
        for r in sorted(grid):
            row = grid[r]
            out.write(",".join(row.get(c, "") for c in range(1, max(row) + 1)) + "\r\n")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2], int(sys.argv[3]))
    elif cmd == "xlrd":
        with_xlrd(sys.argv[2], sys.argv[3])
    elif cmd == "xlwt":
        with_xlwt(sys.argv[2], sys.argv[3])
    elif cmd == "csv":
        to_csv(sys.argv[2], sys.argv[3])
    else:
        print(__doc__)
        sys.exit(2)

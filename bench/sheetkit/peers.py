#!/usr/bin/python3
"""The peers' side of the sheetkit benchmark.

  peers.py make FILE ROWS COLS    xlwt writes the benchmark workbook (untimed)
  peers.py read FILE              xlrd loads FILE and reads every cell
  peers.py write FILE ROWS COLS   xlwt creates, fills and saves a workbook

read and write print one line in the format of sheetkit_bench. The cells
follow sheetkit_bench's pattern: per column c % 5 an integer, a number with
a fraction, a large number, a text from a pool of 1000, a text of its own.
"""
import os
import resource
import sys
import time


def report(what, cells, seconds, path):
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    size = os.path.getsize(path) / (1024.0 * 1024.0)
    print("%-34s %9d cells %8.3f s %12.0f cells/s peak %8.1f MB file %7.1f MB"
          % (what, cells, seconds, cells / seconds, peak, size))


def fill(path, rows, cols):
    import xlwt
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Bench")
    for r in range(rows):
        row = ws.row(r)
        for c in range(cols):
            k = c % 5
            if k == 0:
                row.set_cell_number(c, r * cols + c)
            elif k == 1:
                row.set_cell_number(c, r + 0.25)
            elif k == 2:
                row.set_cell_number(c, r * 1e6 + c + 0.123)
            elif k == 3:
                row.set_cell_text(c, "item %d" % ((r * 7 + c) % 1000))
            else:
                row.set_cell_text(c, "r%dc%d" % (r, c))
        if r % 1000 == 999:
            ws.flush_row_data()
    wb.save(path)


def cmd_make(path, rows, cols):
    fill(path, int(rows), int(cols))


def cmd_write(path, rows, cols):
    rows, cols = int(rows), int(cols)
    t0 = time.perf_counter()
    fill(path, rows, cols)
    report("python3-xlwt create + fill + save", rows * cols,
           time.perf_counter() - t0, path)


def cmd_read(path):
    import xlrd
    t0 = time.perf_counter()
    book = xlrd.open_workbook(path)
    cells = 0
    total = 0.0
    chars = 0
    for sx in range(book.nsheets):
        sh = book.sheet_by_index(sx)
        for rx in range(sh.nrows):
            for t, v in zip(sh.row_types(rx), sh.row_values(rx)):
                if t == xlrd.XL_CELL_NUMBER:
                    total += v
                elif t == xlrd.XL_CELL_TEXT:
                    chars += len(v)
                if t != xlrd.XL_CELL_EMPTY:
                    cells += 1
    report("python3-xlrd load + read every cell", cells,
           time.perf_counter() - t0, path)
    sys.stderr.write("(sum %.6g, %d text characters)\n" % (total, chars))


if __name__ == "__main__":
    cmds = {"make": cmd_make, "read": cmd_read, "write": cmd_write}
    if len(sys.argv) < 3 or sys.argv[1] not in cmds:
        sys.stderr.write(__doc__)
        sys.exit(2)
    cmds[sys.argv[1]](*sys.argv[2:])

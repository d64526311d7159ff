# Writes a workbook of about N cells (half numbers, half texts) with
# python3-xlwt: sheets of 500 rows by 100 columns.
import sys
import xlwt

path, cells = sys.argv[1], int(sys.argv[2])
book = xlwt.Workbook()
rows, cols = 500, 100
written = 0
sheet_no = 0
while written < cells:
    sheet_no += 1
    sheet = book.add_sheet('Sheet%d' % sheet_no)
    for r in range(rows):
        for c in range(cols):
            if written >= cells:
                break
            if (r + c) % 2:
                sheet.write(r, c, 'text %d of row %d' % (c, r))
            else:
                sheet.write(r, c, r * 1000 + c + 0.25)
            written += 1
book.save(path)

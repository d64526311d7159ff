# The peer of "tabulon From=book.xls Cont=... Sheet=...": python3-xlrd reads
# the workbook, python3-dbf writes one record per cell and one per sheet
# (dBase III tables: python3-dbf writes no dBase IV memo files).
import sys
import dbf
import xlrd

book_path, content_path, sheets_path = sys.argv[1:4]
book = xlrd.open_workbook(book_path)
content = dbf.Table(content_path,
                    'SHEET N(19,5); ROW N(19,5); COL N(19,5); STYLE N(19,5); TYPE N(19,5); '
                    'VALUE C(64); OTHER M', dbf_type='db3', codepage='cp437')
sheets = dbf.Table(sheets_path, 'SHEET N(9,2); NAME C(32)', dbf_type='db3', codepage='cp437')
content.open(dbf.READ_WRITE)
sheets.open(dbf.READ_WRITE)
for si in range(book.nsheets):
    sheet = book.sheet_by_index(si)
    sheets.append((si + 1, sheet.name[:32]))
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            if cell.ctype == xlrd.XL_CELL_EMPTY:
                continue
            if cell.ctype == xlrd.XL_CELL_TEXT:
                content.append((si + 1, r + 1, c + 1, 0, 3, cell.value[:64], cell.value))
            else:
                content.append((si + 1, r + 1, c + 1, 0, 2, repr(cell.value)[:64], ''))
content.close()
sheets.close()

#!/usr/bin/python3
"""Office Open XML workbooks for the tests, written and read by independent
programs (python3-openpyxl, python3-xlsxwriter), and packages damaged on
purpose.

  xlsx_peers.py openpyxl PATH           a workbook written by openpyxl
  xlsx_peers.py xlsxwriter PATH [inline] [1904]
                                        one written by XlsxWriter (inline:
                                        constant_memory mode, which writes
                                        inline strings; 1904: that date system)
  xlsx_peers.py view PATH               what openpyxl reads (cached values),
                                        as "sheet" and "cell" lines
  xlsx_peers.py strict IN OUT           IN with every namespace and
                                        relationship type rewritten to the
                                        strict ones
  xlsx_peers.py hostile DIR             damaged and hostile packages
  xlsx_peers.py plain PATH [inline]     values that .xls and .xlsx hold alike
  xlsx_peers.py big PATH [last-only]    cells past row 65536 and column 256
  xlsx_peers.py check-copy BOOK COPY    COPY (an .xls made from the tables
                                        BOOK went into, read by xlrd) holds
                                        the numbers and texts openpyxl reads
                                        from BOOK (exit 1 and the differences
                                        otherwise)

Lines of view: "sheet<TAB>index<TAB>name", "cell<TAB>sheet<TAB>row<TAB>col
<TAB>kind<TAB>value" with kind n (number), s (text), b (boolean), e (error
code), rows and columns from 0, texts escaped as interop_peers.py does.
"""
import datetime
import io
import os
import re
import sys
import zipfile

ERRORS = {"#NULL!": 0x00, "#DIV/0!": 0x07, "#VALUE!": 0x0F, "#REF!": 0x17,
          "#NAME?": 0x1D, "#NUM!": 0x24, "#N/A": 0x2A}


def esc(text):
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def out(*fields):
    sys.stdout.write("\t".join(str(f) for f in fields) + "\n")


LONG = "long text, " * 30


def cmd_openpyxl(path):
    import openpyxl
    from openpyxl.utils.datetime import CALENDAR_MAC_1904
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Numbers"
    ws["A1"] = 42
    ws["B1"] = -7
    ws["C1"] = 2.5
    ws["D1"] = 1e20
    ws["E1"] = 3000000000
    ws["F1"] = 0.000001
    ws["A2"] = "plain"
    ws["B2"] = "plain"             # shared with A2
    ws["C2"] = LONG
    ws["D2"] = "comma, \"quoted\""
    ws["E2"] = "Grüße €"
    ws["A3"] = True
    ws["B3"] = False
    ws["C3"] = "#DIV/0!"           # openpyxl writes it as an error cell
    ws["A4"] = datetime.datetime(2024, 1, 31, 12, 0)
    ws["B4"] = datetime.date(1900, 2, 28)
    ws.merge_cells("A6:C6")
    ws["A6"] = "merged"
    hidden = wb.create_sheet("Hidden")
    hidden.sheet_state = "hidden"
    hidden["B2"] = 7
    very = wb.create_sheet("Very")
    very.sheet_state = "veryHidden"
    very["A1"] = "deep"
    wb.save(path)
    # The 1904 system, with ISO dates (t="d").
    wb = openpyxl.Workbook(iso_dates=True)
    wb.epoch = CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Mac"
    ws["A1"] = datetime.datetime(2024, 1, 31, 6, 0)
    ws["A2"] = datetime.date(1904, 1, 2)
    ws["A3"] = 5
    wb.save(path.replace(".xlsx", "-1904.xlsx"))


def cmd_xlsxwriter(path, *opts):
    import xlsxwriter
    options = {}
    if "inline" in opts:
        options["constant_memory"] = True
    if "1904" in opts:
        options["date_1904"] = True
    wb = xlsxwriter.Workbook(path, options)
    bold = wb.add_format({"bold": True})
    red = wb.add_format({"font_color": "red", "num_format": "0.00"})
    date = wb.add_format({"num_format": "yyyy-mm-dd"})
    ws = wb.add_worksheet("Data")
    ws.write_number(0, 0, 1)
    ws.write_number(0, 1, 2147483647)
    ws.write_number(0, 2, -2147483648)
    ws.write_number(0, 3, 2147483648)
    ws.write_number(0, 4, 0.1, red)
    ws.write_number(0, 5, 123456789012345678)
    ws.write_string(1, 0, "text", bold)
    ws.write_string(1, 1, "text")
    ws.write_string(1, 2, LONG)
    ws.write_string(1, 3, "   ")                 # blanks only
    ws.write_rich_string(1, 4, "rich ", bold, "bold", " end")
    ws.write_boolean(2, 0, True)
    ws.write_boolean(2, 1, False)
    ws.write_formula(3, 0, "=A1*3", None, 3)
    ws.write_formula(3, 1, "=E1/2", None, 0.05)
    ws.write_formula(3, 2, '="a"&"b"', None, "ab")
    ws.write_formula(3, 3, "=1/0", None, "#DIV/0!")
    ws.write_formula(3, 4, "=A1>0", None, True)
    ws.write_formula(3, 5, '=""', None, "")
    ws.write_datetime(4, 0, datetime.datetime(2024, 1, 31), date)
    ws.write_datetime(4, 1, datetime.datetime(2024, 1, 31, 18, 0), date)
    ws.write_blank(5, 0, None, bold)
    ws.merge_range(6, 0, 6, 2, "merged", bold)
    ws.set_row(7, 30)
    ws.write_number(7, 3, 8)
    ws2 = wb.add_worksheet("Secret")
    ws2.hide()
    ws2.write_string(0, 0, "hidden cell")
    chart = wb.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$1:$C$1"})
    cs = wb.add_chartsheet("Graph")
    cs.set_chart(chart)
    ws3 = wb.add_worksheet("Last")
    ws3.write_number(9, 9, 10)
    wb.close()


def cmd_plain(path, *opts):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path, {"constant_memory": "inline" in opts})
    bold = wb.add_format({"bold": True})
    date = wb.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    ws = wb.add_worksheet("Plain")
    for c, v in enumerate([1, -7, 536870911, 2.5, -123.456, 1e20, 0.000001, 0.1, 3e9]):
        ws.write_number(0, c, v)
    ws.write_string(1, 0, "text")
    ws.write_string(1, 1, "text")
    ws.write_string(1, 2, "comma, \"quoted\"")
    ws.write_string(1, 3, LONG)
    ws.write_rich_string(1, 4, "rich ", bold, "bold")
    ws.write_formula(2, 0, "=A1*3", None, 3)
    ws.write_formula(2, 1, "=D1/2", None, 1.25)
    ws.write_formula(2, 2, "=1/0", None, "#DIV/0!")
    ws.write_datetime(3, 0, datetime.datetime(2024, 1, 31), date)
    ws.write_datetime(3, 1, datetime.datetime(2024, 1, 31, 18, 0), date)
    ws.merge_range(4, 0, 4, 2, "merged", bold)
    ws.write_number(199, 40, 5)
    hidden = wb.add_worksheet("Hidden")
    hidden.hide()
    hidden.write_string(0, 0, "hidden cell")
    wb.close()


def excel_serial(value, epoch):
    from openpyxl.utils.datetime import to_excel
    return float(to_excel(value, epoch))


def cmd_view(path):
    import openpyxl
    wb = openpyxl.load_workbook(path, data_only=True)
    for sx, name in enumerate(wb.sheetnames):
        sh = wb[name]
        out("sheet", sx, esc(name))
        if not hasattr(sh, "iter_rows"):
            continue                                  # a chart sheet
        for row in sh.iter_rows():
            for c in row:
                v = c.value
                if v is None:
                    continue
                rx, cx = c.row - 1, c.column - 1
                if c.data_type == "e":
                    out("cell", sx, rx, cx, "e", ERRORS.get(v, 0x2A))
                elif isinstance(v, bool):
                    out("cell", sx, rx, cx, "b", int(v))
                elif isinstance(v, (int, float)):
                    out("cell", sx, rx, cx, "n", repr(float(v)))
                elif isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
                    out("cell", sx, rx, cx, "n", repr(excel_serial(v, wb.epoch)))
                elif isinstance(v, datetime.timedelta):
                    out("cell", sx, rx, cx, "n", repr(v.total_seconds() / 86400.0))
                else:
                    out("cell", sx, rx, cx, "s", esc(str(v)))


STRICT = [
    ("http://schemas.openxmlformats.org/spreadsheetml/2006/main",
     "http://purl.oclc.org/ooxml/spreadsheetml/main"),
    ("http://schemas.openxmlformats.org/officeDocument/2006/relationships",
     "http://purl.oclc.org/ooxml/officeDocument/relationships"),
    ("http://schemas.openxmlformats.org/drawingml/2006/main",
     "http://purl.oclc.org/ooxml/drawingml/main"),
    ("http://schemas.openxmlformats.org/drawingml/2006/chart",
     "http://purl.oclc.org/ooxml/drawingml/chart"),
]


def cmd_strict(src, dst):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_STORED) as zo:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename.endswith((".xml", ".rels")):
                text = data.decode("utf-8")
                for old, new in STRICT:
                    text = text.replace(old, new)
                data = text.encode("utf-8")
            zo.writestr(info.filename, data)


CT = ('<?xml version="1.0" encoding="UTF-8"?>'
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/>'
      '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
      '</Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
        '</Relationships>')
WB = ('<?xml version="1.0" encoding="UTF-8"?>'
      '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
      '<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
WB_RELS = ('<?xml version="1.0" encoding="UTF-8"?>'
           '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
           '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
           '</Relationships>')


def sheet_xml(data):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            '<sheetData>' + data + '</sheetData></worksheet>')


def package(path, sheet, extra=(), ct=CT, mode=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", mode) as z:
        z.writestr("[Content_Types].xml", ct)
        z.writestr("_rels/.rels", RELS)
        z.writestr("xl/workbook.xml", WB)
        z.writestr("xl/_rels/workbook.xml.rels", WB_RELS)
        z.writestr("xl/worksheets/sheet1.xml", sheet)
        for name, data in extra:
            z.writestr(name, data)


def cmd_hostile(d):
    ok = sheet_xml('<row r="1"><c r="A1"><v>1</v></c></row>')
    package(os.path.join(d, "good.xlsx"), ok)
    # A part that inflates to 256 MiB from a few hundred KiB: refused by its ratio.
    bomb = os.path.join(d, "bomb.xlsx")
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", RELS)
        z.writestr("xl/workbook.xml", WB)
        z.writestr("xl/_rels/workbook.xml.rels", WB_RELS)
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
            f.write(sheet_xml("").encode()[:-len("</sheetData></worksheet>")])
            chunk = b" " * (1 << 20)
            for _ in range(256):
                f.write(chunk)
            f.write(b"</sheetData></worksheet>")
    # A part whose declared size is smaller than what it inflates to.
    lying = os.path.join(d, "lying.xlsx")
    package(lying, sheet_xml('<row r="1"><c r="A1"><v>1</v></c></row>' * 50))
    data = bytearray(open(lying, "rb").read())
    patch_size(data, "xl/worksheets/sheet1.xml", 100)
    open(lying, "wb").write(data)
    package(os.path.join(d, "doctype.xlsx"), '<?xml version="1.0"?><!DOCTYPE worksheet ['
            '<!ENTITY x SYSTEM "file:///etc/passwd">]><worksheet><sheetData><row r="1">'
            '<c r="A1" t="inlineStr"><is><t>&x;</t></is></c></row></sheetData></worksheet>')
    package(os.path.join(d, "laughs.xlsx"), '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaa">'
            '<!ENTITY b "&a;&a;&a;&a;&a;&a;">]><w>&b;</w>')
    package(os.path.join(d, "deep.xlsx"), "<a>" * 5000 + "</a>" * 5000)
    package(os.path.join(d, "badxml.xlsx"), sheet_xml("<row><c>"))
    crc = os.path.join(d, "crc.xlsx")
    package(crc, sheet_xml('<row r="1"><c r="A1"><v>1</v></c></row>'), mode=zipfile.ZIP_STORED)
    data = bytearray(open(crc, "rb").read())
    at = data.find(b"<v>1</v>")
    data[at + 3] = ord("2")
    open(crc, "wb").write(data)
    whole = open(os.path.join(d, "good.xlsx"), "rb").read()
    open(os.path.join(d, "cut.xlsx"), "wb").write(whole[: len(whole) * 2 // 3])
    dup = os.path.join(d, "dup.xlsx")
    with zipfile.ZipFile(dup, "w") as z:
        import warnings
        warnings.simplefilter("ignore")
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", RELS)
        z.writestr("xl/workbook.xml", WB)
        z.writestr("xl/_rels/workbook.xml.rels", WB_RELS)
        z.writestr("xl/worksheets/sheet1.xml", ok)
        z.writestr("XL/Worksheets/Sheet1.xml", ok)
    xlsb_ct = CT.replace("/xl/workbook.xml", "/xl/workbook.bin").replace(
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
        "application/vnd.ms-excel.sheet.binary.macroEnabled.main")
    with zipfile.ZipFile(os.path.join(d, "book.xlsb"), "w") as z:
        z.writestr("[Content_Types].xml", xlsb_ct)
        z.writestr("_rels/.rels", RELS.replace("workbook.xml", "workbook.bin"))
        z.writestr("xl/workbook.bin", b"\x83\x01\x00")
    # An OpenDocument spreadsheet named as if it were an .xlsx.
    with zipfile.ZipFile(os.path.join(d, "ods-named.xlsx"), "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", "<office:document-content/>")
    with zipfile.ZipFile(os.path.join(d, "notabook.xlsx"), "w") as z:
        z.writestr("hello.txt", "hello")


def patch_size(data, name, size):
    """Sets the uncompressed size of an entry in its local and central headers."""
    import struct
    raw = name.encode()
    for sig, name_at, size_at in ((b"PK\x03\x04", 30, 22), (b"PK\x01\x02", 46, 24)):
        at = 0
        while True:
            at = data.find(sig, at)
            if at < 0:
                break
            if data[at + name_at: at + name_at + len(raw)] == raw:
                struct.pack_into("<I", data, at + size_at, size)
            at += 4


def cmd_big(path, *opts):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Big")
    ws.write_number(0, 0, 1)
    if "last-only" not in opts:
        ws.write_number(65536, 0, 65537)     # A65537
        ws.write_string(99999, 299, "far")   # KN100000
    ws.write_number(1048575, 16383, 7)       # XFD1048576
    wb.close()


def openpyxl_values(path):
    """Sheet names and {(sheet, row, col): value} of the cells that make
    records: numbers and texts that are not blank (booleans and errors, and
    formulas with such results, make none that carries a value)."""
    import openpyxl
    wb = openpyxl.load_workbook(path, data_only=True)
    cells = {}
    for sx, name in enumerate(wb.sheetnames):
        sh = wb[name]
        if not hasattr(sh, "iter_rows"):
            continue
        for row in sh.iter_rows():
            for c in row:
                v = c.value
                if v is None or c.data_type == "e" or isinstance(v, bool):
                    continue
                if isinstance(v, (datetime.datetime, datetime.date)):
                    v = excel_serial(v, wb.epoch)
                if isinstance(v, str):
                    if not v.strip(" "):
                        continue
                    v = v.rstrip(" ")
                else:
                    v = float(v)
                cells[(sx, c.row - 1, c.column - 1)] = v
    return list(wb.sheetnames), cells


def cmd_check_copy(book, copy):
    import xlrd
    names, want = openpyxl_values(book)
    b = xlrd.open_workbook(copy)
    got = {}
    for sx in range(b.nsheets):
        sh = b.sheet_by_index(sx)
        for rx in range(sh.nrows):
            for cx in range(sh.ncols):
                c = sh.cell(rx, cx)
                if c.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                    got[(sx, rx, cx)] = float(c.value)
                elif c.ctype == xlrd.XL_CELL_TEXT:
                    got[(sx, rx, cx)] = c.value.rstrip(" ")
    problems = []
    if b.sheet_names() != names:
        problems.append("sheets: want %r, got %r" % (names, b.sheet_names()))
    for k in sorted(set(want) | set(got)):
        w, g = want.get(k), got.get(k)
        if isinstance(w, float) and isinstance(g, float) and abs(w - g) <= abs(w) * 1e-14:
            continue
        if w != g:
            problems.append("cell %r: want %r, got %r" % (k, w, g))
    for p in problems[:20]:
        print(p)
    return 1 if problems else 0


def main(argv):
    cmds = {"openpyxl": cmd_openpyxl, "xlsxwriter": cmd_xlsxwriter, "view": cmd_view,
            "strict": cmd_strict, "hostile": cmd_hostile, "big": cmd_big, "plain": cmd_plain,
            "check-copy": cmd_check_copy}
    if len(argv) < 2 or argv[1] not in cmds:
        sys.stderr.write(__doc__)
        return 2
    return cmds[argv[1]](*argv[2:]) or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

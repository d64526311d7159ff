#!/usr/bin/python3
"""Office Open XML workbooks for the end-to-end tests of what tabulon writes,
made and read by programs other than tabulon (python3-openpyxl, LibreOffice
headless, gnumeric's ssconvert).

  xlsx_books.py template OUT.xlsx [--calc-chain] [--shared-strings]
        a formatted template: number formats, fonts, fills, borders, merged
        ranges, column widths, row heights, a chart, a comment, formulas
        naming other sheets, a defined name. --calc-chain adds the
        calcChain.xml of its formulas; --shared-strings keeps its texts in a
        shared-string table (openpyxl writes inline strings).
  xlsx_books.py xlsm OUT.xlsm
        a macro-enabled workbook made by XlsxWriter: a VBA project part
        (bytes that stand for one), shared strings, a number format, a
        merged range and a row height.
  xlsx_books.py cells BOOK.xlsx [--via soffice|ssconvert]
        one line per sheet and per cell holding a value, as openpyxl reads
        it (formulas as their text); --via: the workbook read by that
        program and written again by it as .xlsx first.
  xlsx_books.py formats BOOK.xlsx [--skip A1,B2]
        one line per cell's formats, merged range, column width, row height,
        chart, comment and defined name (cells named by --skip left out).
  xlsx_books.py same-parts A.xlsx B.xlsx [--except NAME,...]
        every part of A also in B with the same bytes, compressed bytes
        too (parts named by --except only need to be in B, or not); exit
        status 1 with the differences.
  xlsx_books.py part BOOK.xlsx NAME     a part's bytes on standard output
  xlsx_books.py names BOOK.xlsx         the part names, one a line
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side
from openpyxl.workbook.defined_name import DefinedName

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def template(out, calc_chain, shared):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["A1"] = "Name"
    ws["B1"] = "Value"
    ws["C1"] = "Twice"
    for r in range(2, 6):
        ws.cell(r, 1, "item %d" % r)
        ws.cell(r, 2, r * 1.5)
        ws.cell(r, 3, "=B%d*2" % r)
    ws["A1"].font = Font(bold=True, italic=True, color="FF0000", size=14, name="Arial")
    ws["B2"].number_format = "0.00%"
    ws["B4"].number_format = "#,##0.000"
    ws["A2"].fill = PatternFill("solid", fgColor="FFFF00")
    ws["B3"].border = Border(left=Side(style="thin"), bottom=Side(style="double"))
    ws["A4"].alignment = Alignment(horizontal="center", wrap_text=True)
    ws["D9"].fill = PatternFill("solid", fgColor="00FF00")  # a formatted empty cell
    ws.merge_cells("A7:C7")
    ws["A7"] = "merged"
    ws.merge_cells("D3:E3")
    ws.column_dimensions["A"].width = 30
    ws.column_dimensions["C"].width = 7.5
    ws.row_dimensions[3].height = 33
    ws.row_dimensions[5].height = 21
    ws["A2"].comment = Comment("a note", "someone")
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=5), titles_from_data=True)
    ws.add_chart(chart, "G2")
    other = wb.create_sheet("Other Sheet")
    other["A1"] = "=Data!B2+'Data'!B3"
    other["A2"] = "=SUM(Data!B2:B5)"
    other["A3"] = '="Data!B2"'
    other["B1"] = "kept"
    wb.create_sheet("Third")["A1"] = 3
    wb.defined_names.append(DefinedName("Total", attr_text="Data!$B$2:$B$5"))
    wb.save(out)
    if shared or calc_chain:
        rewrite(out, calc_chain, shared)


def xlsm(out):
    import xlsxwriter
    project = out + ".vbaProject.bin"
    with open(project, "wb") as f:
        f.write(bytes(range(256)) * 64)  # the part is copied, never read
    wb = xlsxwriter.Workbook(out)
    ws = wb.add_worksheet("Macros")
    money = wb.add_format({"num_format": "#,##0.00", "bold": True})
    ws.write("A1", "label")
    ws.write("B1", 12.5, money)
    ws.merge_range("A3:C3", "merged", money)
    ws.set_row(1, 30)
    wb.add_vba_project(project)
    wb.close()
    os.unlink(project)


def rewrite(path, calc_chain, shared):
    """Moves inline strings into a shared-string table, adds a calcChain."""
    import re
    tmp = path + ".tmp"
    with zipfile.ZipFile(path) as zin, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zout:
        strings = []
        chain = []
        parts = {}
        for info in zin.infolist():
            parts[info.filename] = zin.read(info.filename)
        sheets = sorted(n for n in parts if n.startswith("xl/worksheets/sheet"))
        for i, name in enumerate(sheets):
            xml = parts[name].decode()
            if shared:
                xml = re.sub(r'<c r="([A-Z]+[0-9]+)"((?: s="[0-9]+")?) t="inlineStr"><is><t>([^<]*)</t></is></c>',
                             lambda m: to_shared_fix(m, strings), xml)
            for ref in re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f>', xml):
                chain.append((ref, i + 1))
            parts[name] = xml.encode()
        types = parts["[Content_Types].xml"].decode()
        rels = parts["xl/_rels/workbook.xml.rels"].decode()
        if shared and strings:
            parts["xl/sharedStrings.xml"] = (
                '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst xmlns="%s" '
                'count="%d" uniqueCount="%d">%s</sst>' % (
                    MAIN_NS, len(strings), len(strings),
                    "".join("<si><t>%s</t></si>" % s for s in strings))).encode()
            types = types.replace("</Types>", '<Override PartName="/xl/sharedStrings.xml" ContentType='
                                  '"application/vnd.openxmlformats-officedocument.spreadsheetml.'
                                  'sharedStrings+xml"/></Types>')
            rels = rels.replace("</Relationships>", '<Relationship Id="rIdS" Type="%s/sharedStrings" '
                                'Target="sharedStrings.xml"/></Relationships>' % REL_NS)
        if calc_chain:
            parts["xl/calcChain.xml"] = (
                '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<calcChain xmlns="%s">%s'
                '</calcChain>' % (MAIN_NS, "".join('<c r="%s" i="%d"/>' % c for c in chain))).encode()
            types = types.replace("</Types>", '<Override PartName="/xl/calcChain.xml" ContentType='
                                  '"application/vnd.openxmlformats-officedocument.spreadsheetml.'
                                  'calcChain+xml"/></Types>')
            rels = rels.replace("</Relationships>", '<Relationship Id="rIdC" Type="%s/calcChain" '
                                'Target="calcChain.xml"/></Relationships>' % REL_NS)
        parts["[Content_Types].xml"] = types.encode()
        parts["xl/_rels/workbook.xml.rels"] = rels.encode()
        for name, data in parts.items():
            zout.writestr(name, data)
    os.replace(tmp, path)


def to_shared_fix(m, strings):
    strings.append(m.group(3))
    return '<c r="%s"%s t="s"><v>%d</v></c>' % (m.group(1), m.group(2), len(strings) - 1)


def via(path, program):
    """The workbook read and written again as .xlsx by another program."""
    d = tempfile.mkdtemp()
    try:
        if program == "soffice":
            subprocess.run(["soffice", "-env:UserInstallation=file://" + d + "/profile",
                            "--headless", "--convert-to", "xlsx", "--outdir", d + "/out", path],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=180)
            out = os.path.join(d, "out", os.path.splitext(os.path.basename(path))[0] + ".xlsx")
        else:
            out = os.path.join(d, "again.xlsx")
            subprocess.run(["ssconvert", "-T", "Gnumeric_Excel:xlsx2", path, out], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        keep = tempfile.mktemp(suffix=".xlsx")
        shutil.copy(out, keep)
        return keep
    finally:
        shutil.rmtree(d, ignore_errors=True)


def value_text(v):
    if isinstance(v, bool):
        return "b %d" % v
    if isinstance(v, (int, float)):
        f = float(v)
        return "n %r" % (int(f) if f.is_integer() else f)
    return "s %r" % str(v)


def cells(path, program):
    if program:
        path = via(path, program)
    wb = openpyxl.load_workbook(path, read_only=True)
    for ws in wb.worksheets:
        print("sheet %r" % ws.title)
        for row in ws.iter_rows():
            for c in row:
                if c.value is None or (program and c.value == ""):
                    continue
                print("%s%d %s" % (c.column_letter, c.row, value_text(c.value)))
    if program:
        os.unlink(path)


def formats(path, skip):
    wb = openpyxl.load_workbook(path)
    for ws in wb.worksheets:
        print("sheet %r" % ws.title)
        for row in ws.iter_rows():
            for c in row:
                if c.coordinate in skip or not c.has_style:
                    continue
                f = c.font
                print("%s fmt=%r font=%s,%s,%s,%s,%s fill=%s,%s border=%s,%s align=%s,%s" % (
                    c.coordinate, c.number_format, f.name, f.sz, f.b, f.i,
                    f.color.rgb if f.color is not None else None,
                    c.fill.fill_type, c.fill.fgColor.rgb, c.border.left.style,
                    c.border.bottom.style, c.alignment.horizontal, c.alignment.wrap_text))
        for m in sorted(str(r) for r in ws.merged_cells.ranges):
            print("merge %s" % m)
        for k, d in sorted(ws.column_dimensions.items()):
            if d.width:
                print("width %s %r" % (k, d.width))
        for k, d in sorted(ws.row_dimensions.items()):
            if d.height:
                print("height %d %r" % (k, d.height))
        print("charts %d" % len(ws._charts))
        for row in ws.iter_rows():
            for c in row:
                if c.comment:
                    print("comment %s %r" % (c.coordinate, c.comment.text))
    names = wb.defined_names
    for d in getattr(names, "definedName", None) or [names[n] for n in names]:
        print("name %s %s" % (d.name, d.attr_text))


def same_parts(a, b, exceptions):
    bad = []
    with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
        names_b = {i.filename: i for i in zb.infolist()}
        for info in za.infolist():
            if info.filename in exceptions:
                continue
            other = names_b.get(info.filename)
            if other is None:
                bad.append("missing %s" % info.filename)
                continue
            if za.read(info.filename) != zb.read(other.filename):
                bad.append("changed %s" % info.filename)
            elif (info.compress_type, info.compress_size, info.CRC) != (
                    other.compress_type, other.compress_size, other.CRC) or raw(a, info) != raw(b, other):
                bad.append("stored differently %s" % info.filename)
    for line in bad:
        print(line)
    return 1 if bad else 0


def raw(path, info):
    """The compressed bytes of an entry as the file stores them."""
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        n, m = int.from_bytes(head[26:28], "little"), int.from_bytes(head[28:30], "little")
        f.seek(info.header_offset + 30 + n + m)
        return f.read(info.compress_size)


def main(argv):
    cmd = argv[1]
    if cmd == "template":
        template(argv[2], "--calc-chain" in argv, "--shared-strings" in argv)
    elif cmd == "xlsm":
        xlsm(argv[2])
    elif cmd == "cells":
        program = argv[argv.index("--via") + 1] if "--via" in argv else None
        cells(argv[2], program)
    elif cmd == "formats":
        skip = set(argv[argv.index("--skip") + 1].split(",")) if "--skip" in argv else set()
        formats(argv[2], skip)
    elif cmd == "same-parts":
        exceptions = set(argv[argv.index("--except") + 1].split(",")) if "--except" in argv else set()
        return same_parts(argv[2], argv[3], exceptions)
    elif cmd == "part":
        with zipfile.ZipFile(argv[2]) as z:
            sys.stdout.buffer.write(z.read(argv[3]))
    elif cmd == "names":
        with zipfile.ZipFile(argv[2]) as z:
            for n in z.namelist():
                print(n)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

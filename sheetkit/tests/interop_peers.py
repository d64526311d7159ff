#!/usr/bin/python3
"""Peer side of the sheetkit interop tests.

Every command writes plain text lines of tab-separated fields; texts are
UTF-8 with backslash, tab, newline and carriage return escaped as \\\\, \\t,
\\n and \\r, so that the C++ side can split on tabs.

  dump FILE              what python3-xlrd reads: one "sheet" line per sheet
                         and one "cell" line per cell holding a value
  formats FILE           what xlrd reads with formatting_info: cell formats,
                         merged ranges, column widths, row heights, names
  streams FILE           the compound file's other streams, with hashes
  records FILE           the workbook stream's records a cell writer keeps
  xlwt OUT EXPECT        writes the xlwt test workbook to OUT and, to EXPECT,
                         one "expect" line per cell with the kind of record
                         xlwt wrote for it
  fods OUT EXPECT        writes a flat OpenDocument spreadsheet (as text) for
                         LibreOffice to convert, and its "expect" lines
  csv OUT                writes a UTF-8 comma-separated file for LibreOffice
  large OUT              writes a workbook filling all 65536 rows of a sheet
  seeds DIR              writes tiny xlwt workbooks as fuzzing seeds
  settings FILE          the sheet settings beside the cells: format version,
                         names and frozen panes as xlrd reads them ("xlrd"
                         lines), and comments, names, panes, margins, page
                         orientation and protection as LibreOffice reads them
                         ("lo" lines, from its flat OpenDocument copy)

Line formats:
  sheet  INDEX NAME
  cell   SHEET ROW COL KIND VALUE    KIND: n number (repr), s text,
                                     b boolean (0/1), e error code
  expect SHEET ROW COL KIND          KIND: int float text bool error
                                     formula blank
"""

import hashlib
import sys


def esc(text):
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def out(*fields):
    sys.stdout.write("\t".join(str(f) for f in fields) + "\n")


# ---------------------------------------------------------------- xlrd views

def cmd_dump(path):
    import xlrd
    book = xlrd.open_workbook(path, on_demand=False)
    for sx in range(book.nsheets):
        sh = book.sheet_by_index(sx)
        out("sheet", sx, esc(sh.name))
        for rx in range(sh.nrows):
            types = sh.row_types(rx)
            values = sh.row_values(rx)
            for cx, (t, v) in enumerate(zip(types, values)):
                if t == xlrd.XL_CELL_NUMBER:
                    out("cell", sx, rx, cx, "n", repr(float(v)))
                elif t == xlrd.XL_CELL_TEXT:
                    out("cell", sx, rx, cx, "s", esc(v))
                elif t == xlrd.XL_CELL_BOOLEAN:
                    out("cell", sx, rx, cx, "b", int(v))
                elif t == xlrd.XL_CELL_ERROR:
                    out("cell", sx, rx, cx, "e", int(v))
                elif t == xlrd.XL_CELL_DATE:
                    out("cell", sx, rx, cx, "n", repr(float(v)))


def attrs(obj, skip=()):
    return ",".join("%s=%r" % (k, v) for k, v in sorted(vars(obj).items())
                    if k not in skip)


def cmd_formats(path):
    """One line per fact that editing a workbook must keep."""
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=True)

    described = {}

    def xf_id(xfx):
        """A short name for what a format looks like, listed once as an
        "xf" line, so that a changed format index with the same look
        compares equal."""
        xf = book.xf_list[xfx]
        font = book.font_list[xf.font_index]
        fmt = book.format_map.get(xf.format_key)
        text = "|".join([
            "format=%r" % (fmt.format_str if fmt else None),
            attrs(font, skip=("font_index",)),
            attrs(xf.alignment), attrs(xf.border), attrs(xf.background),
            attrs(xf.protection)])
        key = hashlib.sha1(text.encode("utf-8")).hexdigest()[:10]
        if key not in described:
            described[key] = text
            out("xf", key, esc(text))
        return key

    for name in sorted(book.name_map):
        for nobj in book.name_map[name]:
            out("name", esc(name), nobj.scope, nobj.hidden,
                bytes(nobj.raw_formula).hex())
    for sx in range(book.nsheets):
        sh = book.sheet_by_index(sx)
        out("sheet", sx, esc(sh.name))
        for rlo, rhi, clo, chi in sorted(sh.merged_cells):
            out("merged", sx, rlo, rhi, clo, chi)
        for cx in sorted(sh.colinfo_map):
            ci = sh.colinfo_map[cx]
            out("colinfo", sx, cx, ci.width, ci.hidden, ci.outline_level,
                xf_id(ci.xf_index))
        out("defcolwidth", sx, sh.defcolwidth, sh.standardwidth)
        for rx in sorted(sh.rowinfo_map):
            ri = sh.rowinfo_map[rx]
            out("rowinfo", sx, rx, ri.height, ri.has_default_height,
                ri.hidden, ri.outline_level)
        for (rx, cx), note in sorted(sh.cell_note_map.items()):
            out("note", sx, rx, cx, esc(note.author), esc(note.text))
        for (rx, cx), link in sorted(sh.hyperlink_map.items()):
            out("hyperlink", sx, rx, cx, esc(link.type), esc(link.url_or_path or ""),
                esc(link.desc or ""))
        for rx in range(sh.nrows):
            for cx in range(sh.row_len(rx)):
                xfx = sh.cell_xf_index(rx, cx)
                if xfx < 0:
                    continue
                out("cellformat", sx, rx, cx, xf_id(xfx))


def cmd_streams(path):
    """The compound file's streams other than the workbook, with a hash of
    their contents, as xlrd's compound-file reader finds them."""
    from xlrd import compdoc
    with open(path, "rb") as f:
        doc = compdoc.CompDoc(f.read(), logfile=sys.stderr)

    def qualified(d):
        parts = []
        while d.DID != 0 and len(parts) < 64:
            parts.append(d.name)
            if d.parent < 0:
                break
            d = doc.dirlist[d.parent]
        return "/".join(reversed(parts))

    for d in doc.dirlist:
        if d.etype != 2:
            continue
        name = qualified(d)
        if name in ("Workbook", "Book"):
            out("stream", esc(name), "-", "-")
            continue
        data = doc.get_named_stream(name)
        out("stream", esc(name), d.tot_size,
            hashlib.sha1(data or b"").hexdigest()[:12])


# Records a writer rebuilds when it changes cells: cell records and what
# belongs to them, row records and their index, the shared strings.
REBUILT = {
    0x0006, 0x0207, 0x04BC, 0x0221, 0x0236,          # FORMULA STRING SHRFMLA ARRAY TABLE
    0x0203, 0x027E, 0x00BD, 0x00FD, 0x0204, 0x00D6,  # NUMBER RK MULRK LABELSST LABEL RSTRING
    0x0201, 0x00BE, 0x0205,                          # BLANK MULBLANK BOOLERR
    0x0208, 0x00D7, 0x020B, 0x0200,                  # ROW DBCELL INDEX DIMENSIONS
    0x00FC, 0x00FF,                                  # SST EXTSST
}
BOUNDSHEET = 0x0085
SUPBOOK = 0x01AE
CONTINUE = 0x003C


def cmd_records(path):
    """Every record of the workbook stream that a writer changing cells
    should keep, in stream order, one line each: the substream's number
    (0 globals, then one per BOF), the record id and a hash of its body with
    its CONTINUE records. BOUNDSHEET counts by its visibility and kind only
    (positions and names change), the SUPBOOK of the workbook itself without
    its sheet count."""
    from xlrd import compdoc
    with open(path, "rb") as f:
        doc = compdoc.CompDoc(f.read(), logfile=sys.stderr)
    data = doc.get_named_stream("Workbook") or doc.get_named_stream("Book")
    pos, sub, depth = 0, -1, 0
    pending = None  # [substream, id, body]

    def flush():
        if pending and pending[1] not in REBUILT:
            body = pending[2]
            if pending[1] == BOUNDSHEET:
                body = body[4:6]
            elif pending[1] == SUPBOOK and body[2:4] == b"\x01\x04":
                body = body[2:4]  # this workbook's own: its sheet count changes
            out("record", pending[0], "%04X" % pending[1],
                hashlib.sha1(body).hexdigest()[:10])

    while pos + 4 <= len(data):
        rid = data[pos] | data[pos + 1] << 8
        size = data[pos + 2] | data[pos + 3] << 8
        body = data[pos + 4:pos + 4 + size]
        pos += 4 + size
        if rid == CONTINUE and pending:
            pending[2] += body
            continue
        flush()
        if rid == 0x0809:
            depth += 1
            if depth == 1:
                sub += 1
        pending = [sub, rid, bytes(body)]
        if rid == 0x000A:
            depth -= 1
            flush()
            pending = None
    flush()


# --------------------------------------------------------- workbook writers

SHEET_NAMES = ["Zahlen", "Übersicht", "Données été", "Лист", "表 4"]

INTEGERS = [0, 1, -1, 42, 65535, 536870911, -536870912, 536870912,
            2147483647, -2147483648, 10 ** 10]
FLOATS = [1.5, 0.1, -2.75, 3.141592653589793, 123456.78, 2.5e-05, 1e-300,
          1.7976931348623157e308, -0.0001, 1.0 / 3.0, 1e15 + 0.5]
TEXTS = ["hello", "Grüße aus Köln", "naïve café", "Ελληνικά", "日本語テキスト",
         "emoji 😀 outside the BMP", "tab\tand\nnewline", " leading blank",
         "x" * 255, "'quoted' \"double\"", "€ – ‰ ™"]
# Error codes: #NULL! #DIV/0! #VALUE! #REF! #NAME? #NUM! #N/A
ERRORS = [0x00, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x2A]


def long_texts():
    """Texts that make the shared-string table run over several CONTINUE
    records: one longer than a record, one switching between 8-bit and
    16-bit characters near the boundaries, the longest a cell may hold."""
    mixed = "".join(("ä" if i % 7 else "Ω") + "abcdefghij"[i % 10]
                    for i in range(6000))
    return ["L" + "0123456789" * 1000, mixed, "ü" * 9000 + "end",
            ("W" * 32766) + "Z"]


def cmd_xlwt(path, expect_path):
    import xlwt
    expects = []
    wb = xlwt.Workbook()

    def put(ws, sx, r, c, value, kind, style=None):
        if style is None:
            ws.write(r, c, value)
        else:
            ws.write(r, c, value, style)
        expects.append((sx, r, c, kind))

    sheets = [wb.add_sheet(n) for n in SHEET_NAMES]
    ws = sheets[0]
    for i, v in enumerate(INTEGERS):
        put(ws, 0, i, 0, v, "int" if -2 ** 29 <= v < 2 ** 29 else "float")
    for i, v in enumerate(FLOATS):
        put(ws, 0, i, 1, v, "float")
    for i, v in enumerate(TEXTS):
        put(ws, 0, i, 2, v, "text")
    put(ws, 0, 0, 3, True, "bool")
    put(ws, 0, 1, 3, False, "bool")
    for i, e in enumerate(ERRORS):
        ws.row(i + 2).set_cell_error(3, e)
        expects.append((0, i + 2, 3, "error"))
    # Formulas: xlwt stores an empty text as every cached result.
    for i, f in enumerate(["A1+B1", "SUM(A1:A5)", '"abc"&"def"', "1/0",
                           "IF(A2,TRUE,FALSE)"]):
        put(ws, 0, i, 4, xlwt.Formula(f), "formula")
    # A rich text, stored in the shared strings with formatting runs.
    bold = xlwt.easyfont("bold true")
    ws.write_rich_text(12, 2, [("plain ", xlwt.easyfont("")), ("bold", bold),
                               " tail"])
    expects.append((0, 12, 2, "text"))
    # Blank cells carrying a format hold no value.
    boxed = xlwt.easyxf("border: left thin, right thin")
    put(ws, 0, 13, 0, "", "blank", boxed)
    ws.row(13).set_cell_mulblanks(1, 6, boxed)
    for c in range(1, 7):
        expects.append((0, 13, c, "blank"))

    ws = sheets[1]  # long texts, many distinct and repeated strings
    for i, t in enumerate(long_texts()):
        put(ws, 1, i, 0, t, "text")
    for i in range(3000):
        put(ws, 1, i, 1, "string %d ÿ" % i, "text")
        put(ws, 1, i, 2, "repeated", "text")

    ws = sheets[2]  # empty rows and sparse cells, up to the last row/column
    for r, c, v in [(0, 0, 1), (2, 5, "after an empty row"), (100, 200, 2.5),
                    (5000, 7, "far"), (65535, 0, -7), (65535, 255, "last"),
                    (40000, 255, 40000)]:
        put(ws, 2, r, c, v, "text" if isinstance(v, str) else
            ("int" if isinstance(v, int) else "float"))

    ws = sheets[3]  # formulas referring to other sheets
    put(ws, 3, 0, 0, xlwt.Formula("Zahlen!A4*2"), "formula")
    put(ws, 3, 1, 0, 12, "int")
    # sheets[4] stays empty
    wb.save(path)
    with open(expect_path, "w", encoding="utf-8") as f:
        for e in expects:
            f.write("expect\t%d\t%d\t%d\t%s\n" % e)


def xml_esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&quot;"))


FODS_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 xmlns:xlink="http://www.w3.org/1999/xlink"
 xmlns:dc="http://purl.org/dc/elements/1.1/"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
 <number:number-style style:name="N2"><number:number number:decimal-places="2" number:min-integer-digits="1" number:grouping="true"/></number:number-style>
 <number:percentage-style style:name="P1"><number:number number:decimal-places="1" number:min-integer-digits="1"/><number:text>%</number:text></number:percentage-style>
 <style:style style:name="co1" style:family="table-column"><style:table-column-properties style:column-width="1.2in"/></style:style>
 <style:style style:name="co2" style:family="table-column"><style:table-column-properties style:column-width="0.6in"/></style:style>
 <style:style style:name="co3" style:family="table-column"><style:table-column-properties style:column-width="2.5in"/></style:style>
 <style:style style:name="ro1" style:family="table-row"><style:table-row-properties style:row-height="0.5in" style:use-optimal-row-height="false"/></style:style>
 <style:style style:name="ce1" style:family="table-cell"><style:text-properties fo:font-weight="bold" fo:color="#c00000"/></style:style>
 <style:style style:name="ce2" style:family="table-cell" style:data-style-name="N2"><style:table-cell-properties fo:background-color="#ffff00" fo:border="0.5pt solid #000000"/></style:style>
 <style:style style:name="ce3" style:family="table-cell" style:data-style-name="P1"><style:text-properties fo:font-style="italic"/><style:paragraph-properties fo:text-align="center"/></style:style>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:content-validations><table:content-validation table:name="val1" table:condition="of:cell-content-is-whole-number() and cell-content-is-between(1;10)" table:allow-empty-cell="true" table:base-cell-address="'Tabelle Eins'.D2"/></table:content-validations>
"""

FODS_TAIL = """<table:database-ranges><table:database-range table:name="__Anonymous_Sheet_DB__0" table:target-range-address="'Tabelle Eins'.A1:'Tabelle Eins'.E6" table:display-filter-buttons="true"/></table:database-ranges>
</office:spreadsheet></office:body></office:document>
"""


COVERED = "<table:covered-table-cell/>"


def fods_cell(value, style=None, span=None, note=None, link=None, valid=None):
    """One table cell; note is a comment's text, link a URL the cell's text
    points to, valid the name of a content validation."""
    a = ""
    if style:
        a += ' table:style-name="%s"' % style
    if span:
        a += ' table:number-columns-spanned="%d" table:number-rows-spanned="%d"' % span
    if valid:
        a += ' table:content-validation-name="%s"' % valid
    inner = ""
    if note:
        inner += ("<office:annotation><dc:creator>Tester</dc:creator><text:p>%s</text:p>"
                  "</office:annotation>" % xml_esc(note))
    if value is None:
        return "<table:table-cell%s>%s</table:table-cell>" % (a, inner)
    if isinstance(value, tuple):  # ("formula", text)
        return ('<table:table-cell%s table:formula="of:%s">%s</table:table-cell>'
                % (a, xml_esc(value[1]), inner))
    if isinstance(value, bool):
        return ('<table:table-cell%s office:value-type="boolean" office:boolean-value="%s">%s</table:table-cell>'
                % (a, "true" if value else "false", inner))
    if isinstance(value, (int, float)):
        return ('<table:table-cell%s office:value-type="float" office:value="%r">%s</table:table-cell>'
                % (a, value, inner))
    text = xml_esc(value)
    if link:
        text = '<text:a xlink:href="%s" xlink:type="simple">%s</text:a>' % (xml_esc(link), text)
    return ('<table:table-cell%s office:value-type="string">%s<text:p>%s</text:p></table:table-cell>'
            % (a, inner, text))


def fods_table(name, rows, columns=""):
    parts = ['<table:table table:name="%s">' % xml_esc(name), columns]
    for row in rows:
        # A row is its cells, or (row style, cells[, "collapse" when hidden]).
        style, cells, hidden = (row + (None,))[:3] if isinstance(row, tuple) else (None, row, None)
        parts.append('<table:table-row%s%s>' %
                     (' table:style-name="%s"' % style if style else "",
                      ' table:visibility="collapse"' if hidden else ""))
        parts.extend(x if x is not None else "<table:table-cell/>"
                     for x in (cells or [None]))
        parts.append("</table:table-row>")
    parts.append("</table:table>")
    return "\n".join(parts)


def cmd_fods(path, expect_path):
    """A workbook with cell formats, merged cells, column widths, row
    heights and formulas whose results LibreOffice computes and caches."""
    expects = []
    c = fods_cell
    rows = [
        [c("Name", "ce1"), c("Betrag", "ce1"), c("Anteil", "ce1"), c("Merged heading", "ce1", (2, 1)),
         COVERED],
        [c("Äpfel", note="Kommentar zu Äpfeln"), c(1234.5, "ce2"), c(0.25, "ce3"),
         c(7, valid="val1"), c(8)],
        [c("Birnen"), c(-17.0, "ce2", note="Ein längerer Kommentar, " * 12), c(0.125, "ce3"),
         c(True), c(False)],
        (None, [c("Kirschen"), c(3.0e-7, "ce2"), c(1.0, "ce3"), c(123456789), c(-5)],
         "collapse"),
        ("ro1", [c("sum"), c(("f", "SUM([.B2:.B4])"), "ce2"), c(("f", "[.C2]*2")),
                 c(("f", '"x"&[.A2]')), c(("f", "1/0"))]),
        [c(("f", "[.D3]")), c(("f", "NA()")), c(("f", "[.B2]>0")),
         c(("f", 'IF(1;"";"")')), c(("f", "LEN([.A3])")),
         # Text results longer than a record: STRING with CONTINUE.
         c(("f", 'REPT("ab";6000)')), c(("f", 'REPT("äß";5000)'))],
        [],
        [c("after an empty row"), None, None, None,
         c("sparse", link="https://example.org/obst?x=1")],
    ]
    kinds = {(1, 3): "int", (3, 3): "int", (3, 4): "int", (1, 4): "int",
             (2, 3): "bool", (2, 4): "bool"}
    for r in range(4, 6):
        for col in range(7 if r == 5 else 5):
            expects.append((0, r, col, "formula" if (r, col) != (4, 0) else "text"))
    for (r, col), k in kinds.items():
        expects.append((0, r, col, k))
    columns = ('<table:table-column table:style-name="co1"/>'
               '<table:table-column table:style-name="co2" table:number-columns-repeated="2"/>'
               '<table:table-column table:style-name="co3"/>')
    second = [[c("Zweite Seite"), c(2), c(2.5)],
              [c("merged block", None, (2, 2)), COVERED, c("x")],
              [COVERED, COVERED, c("y")]]
    body = (fods_table("Tabelle Eins", rows, columns) + "\n" +
            fods_table("Zweite Üb", second) + "\n" +
            fods_table("Leer", [[c(None)]]))
    with open(path, "w", encoding="utf-8") as f:
        f.write(FODS_HEAD + body + "\n" + FODS_TAIL)
    with open(expect_path, "w", encoding="utf-8") as f:
        for e in expects:
            f.write("expect\t%d\t%d\t%d\t%s\n" % e)


def cmd_csv(path):
    import csv
    with open(path, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "name", "price", "qty"])
        for i in range(1, 400):
            w.writerow([i, "Artikel %d – Größe %s" % (i, "SML"[i % 3]),
                        "%.2f" % (i * 1.25), i * 3 - 600])


def cmd_large(path):
    """Every row of a sheet (65536) with four cells each: an RK integer, a
    NUMBER, a text of its own and one of a pool; a second, narrower sheet."""
    import xlwt
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Groß")
    for r in range(65536):
        row = ws.row(r)
        row.set_cell_number(0, r - 30000)
        row.set_cell_number(1, r * 1.000001)
        row.set_cell_text(2, "Zeile %d – ü" % r)
        row.set_cell_text(3, "pool %d" % (r % 97))
        if r % 4096 == 4095:
            ws.flush_row_data()
    ws = wb.add_sheet("Klein")
    for r in range(0, 65536, 257):
        ws.write(r, r % 256, "k%d" % r)
    wb.save(path)


def cmd_seeds(directory):
    """Tiny workbooks covering each cell record kind, as fuzzing seeds."""
    import os
    import xlwt
    wb = xlwt.Workbook()
    ws = wb.add_sheet("S")
    ws.write(0, 0, 1)
    ws.write(0, 1, 2.5)
    ws.write(0, 2, 1e100)
    ws.write(1, 0, "text ä")
    ws.write(1, 1, True)
    ws.row(1).set_cell_error(2, 0x2A)
    ws.write(2, 0, xlwt.Formula("A1+B1"))
    ws.write(2, 1, "", xlwt.easyxf("font: bold true"))
    wb.add_sheet("Ü")
    wb.save(os.path.join(directory, "cells.xls"))
    wb = xlwt.Workbook()
    ws = wb.add_sheet("long")
    ws.write(0, 0, "a" * 9000 + "ß" * 10)
    ws.write(1, 0, "b")
    wb.save(os.path.join(directory, "continue.xls"))


def cmd_settings(path):
    import os
    import re
    import shutil
    import subprocess
    import tempfile
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=True)
    out("xlrd", "biff", book.biff_version)
    out("xlrd", "names", esc(",".join(sorted(n.name for n in book.name_obj_list))))
    for n in book.name_obj_list:
        # Where the name's formula leads (sheets through EXTERNSHEET).
        value = n.result.value if n.result is not None else None
        out("xlrd", "refers", esc(n.name),
            esc(";".join(repr(getattr(v, "coords", v)) for v in value) if value else ""))
    for sh in book.sheets():
        out("xlrd", "sheet", esc(sh.name), "frozen", sh.panes_are_frozen,
            sh.horz_split_pos, sh.vert_split_pos)
    work = tempfile.mkdtemp(prefix="sheetkit-lo-")
    try:
        src = os.path.join(work, "book.xls")
        shutil.copy(path, src)
        subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(work, "p"),
                        "--headless", "--convert-to", "fods", "--outdir", work, src],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=180)
        with open(os.path.join(work, "book.fods"), encoding="utf-8") as f:
            doc = f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for a in re.findall(r"<office:annotation\b.*?</office:annotation>", doc, re.S):
        a = re.sub(r"<dc:[a-z]+>[^<]*</dc:[a-z]+>", "", a)
        out("lo", "comment", esc(re.sub(r"<[^>]+>", "", a)))
    for n in sorted(re.findall(r'<table:named-range table:name="([^"]+)"[^>]*'
                               r'table:cell-range-address="([^"]+)"', doc)):
        out("lo", "name", esc(n[0]), esc(n[1]))
    for item in ("HorizontalSplitMode", "VerticalSplitMode", "HorizontalSplitPosition",
                 "VerticalSplitPosition"):
        out("lo", item, ",".join(re.findall(r'config:name="%s"[^>]*>([^<]*)<' % item, doc)))
    layouts = re.findall(r"<style:page-layout-properties[^>]*>", doc)
    for attr in ("fo:margin-left", "fo:margin-right", "fo:margin-top", "fo:margin-bottom",
                 "style:print-orientation", "style:scale-to"):
        values = sorted(set(v for l in layouts for v in re.findall(attr + r'="([^"]+)"', l)))
        out("lo", attr, ",".join(values))
    out("lo", "protected", ",".join(re.findall(r'<table:table [^>]*table:protected="([^"]+)"', doc)))


def main(argv):
    cmds = {"dump": cmd_dump, "formats": cmd_formats, "streams": cmd_streams,
            "records": cmd_records,
            "xlwt": cmd_xlwt,
            "fods": cmd_fods, "csv": cmd_csv, "large": cmd_large,
            "seeds": cmd_seeds, "settings": cmd_settings}
    if len(argv) < 2 or argv[1] not in cmds:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.reconfigure(encoding="utf-8", newline="\n")
    cmds[argv[1]](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Workbooks for the end-to-end tests of tabulon, made and read by programs
other than tabulon: python3-xlwt and LibreOffice make them, python3-xlrd and
python3-dbfread read them back.

  workbooks.py xlwt LAYOUT.json OUT.xls         a workbook written by xlwt
  workbooks.py libreoffice LAYOUT.json OUT.xls  the same written by LibreOffice
  workbooks.py check-txt BOOK.xls CELLS SHEETS [--exact-types] [--layout LAYOUT.json]
  workbooks.py check-dbf BOOK.xls CELLS.dbf SHEETS.dbf [--exact-types] [--layout LAYOUT.json]
  workbooks.py check-copy BOOK.xls COPY.xls [--layout LAYOUT.json] [--kind KIND]
                                              a workbook written back by tabulon
  workbooks.py cells BOOK.xls                 one line per sheet and cell

LAYOUT.json: {"sheets": [{"name": "S", "cells": [[row, col, value], ...]}]}
with a value that is a number, a text, true or false, {"error": "#DIV/0!"}
(xlwt only) or {"formula": "1+2", "value": 3}
(xlwt stores no result for a formula; LibreOffice stores the value given).
--layout tells the checks where the formulas are, which xlrd does not show.

check-txt reads the workbook with xlrd, derives the records tabulon must have
stored (one per sheet, one per non-empty cell, values as tabulon's number and
text forms), and compares them with the text tables. With --exact-types an
integral number in the 30-bit range must be type 1 (xlwt writes it as an RK
integer) and any other number type 2; without it an integral number may be
either (LibreOffice chooses its own records). Exit status 0 when all agree,
1 with the differences on standard output.
"""
import json
import os
import shutil
import subprocess
import struct
import sys
import tempfile

import xlrd

ANSI = os.environ.get("TABULON_ANSI_CODEPAGE", "cp1252")
OEM = os.environ.get("TABULON_OEM_CODEPAGE", "cp437")


def ansi(text):
    return text.encode(ANSI, errors="replace")


def via_oem(text):
    """ANSI bytes as they come back from a table kept in the OEM code page."""
    return (text.decode(ANSI, errors="replace").encode(OEM, errors="replace")
            .decode(OEM).encode(ANSI, errors="replace"))


def number_text(v):
    """At most 15 significant digits; fixed notation for exponents -5..14."""
    if v != v:
        return "nan"
    if v in (float("inf"), float("-inf")):
        return "inf" if v > 0 else "-inf"
    s = "%.14e" % v
    sign = ""
    if s[0] == "-":
        sign, s = "-", s[1:]
    mant, exp = s.split("e")
    exp = int(exp)
    digits = (mant[0] + mant[2:]).rstrip("0") or "0"
    if digits == "0":
        exp = 0
    if -5 <= exp <= 14:
        if exp < 0:
            return sign + "0." + "0" * (-exp - 1) + digits
        whole = exp + 1
        if len(digits) <= whole:
            return sign + digits + "0" * (whole - len(digits))
        return sign + digits[:whole] + "." + digits[whole:]
    return "%s%s.%se%s%02d" % (sign, digits[0], digits[1:], "-" if exp < 0 else "+", abs(exp))


def append_quoted(line, capacity, text):
    """The quoted form of text appended to line (bytes) within capacity: a
    text that does not fit is cut so that its closing quote still does, a
    doubled quote kept whole; no room for both quotes leaves line as it is."""
    out = bytearray(line)
    t = text.rstrip(b" ")
    if len(out) + 2 > capacity:
        return bytes(out)
    out += b'"'
    if len(out) == capacity - 1:
        out += b'"'
        return bytes(out)
    for c in t:
        need = 2 if c == 0x22 else 1
        if len(out) + need + 1 > capacity:
            break
        out += bytes([c]) * need
    out += b'"'
    return bytes(out)


def formula_cells(args):
    """The formula positions (sheet from 1, row, col from 0) of --layout LAYOUT.json."""
    if "--layout" not in args:
        return set()
    layout = load_layout(args[args.index("--layout") + 1])
    return {(i, r, c) for i, s in enumerate(layout["sheets"], start=1)
            for r, c, v in s.get("cells", []) if isinstance(v, dict)}


def expected_records(path, exact_types, formulas=frozenset()):
    """(sheets, cells): sheets [(i, name)], cells [(i, j, k, types, value)].
    A formula stores its result: a number always as type 2, a text as type 3,
    anything else (empty text, boolean, error) as type 4 without a value."""
    book = xlrd.open_workbook(path, formatting_info=False)
    sheets, cells = [], []
    for i, sh in enumerate(book.sheets(), start=1):
        sheets.append((i, ansi(sh.name)))
        for r in range(sh.nrows):
            for c in range(sh.row_len(r)):
                cell = sh.cell(r, c)
                t, v = cell.ctype, cell.value
                if (i, r, c) in formulas:
                    if t == xlrd.XL_CELL_NUMBER:
                        cells.append((i, r + 1, c + 1, {2}, number_text(v).encode()))
                    elif t == xlrd.XL_CELL_TEXT and v.strip(" "):
                        cells.append((i, r + 1, c + 1, {3}, ansi(v)))
                    else:
                        cells.append((i, r + 1, c + 1, {4}, b""))
                    continue
                if t == xlrd.XL_CELL_NUMBER:
                    integral = v == int(v) and -(1 << 29) <= v < (1 << 29)
                    if integral:
                        types = {1} if exact_types else {1, 2}
                        value = str(int(v)).encode()
                    else:
                        types, value = {2}, number_text(v).encode()
                elif t == xlrd.XL_CELL_TEXT:
                    types, value = {3}, ansi(v)
                else:
                    continue  # empty, blank, boolean, error
                if value.strip(b" ") == b"":
                    continue
                cells.append((i, r + 1, c + 1, types, value))
    return sheets, cells


def read_text_table(path):
    """The records of a text table: lines ended by CR LF."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def read_quoted(lines, n, line, p):
    """ReadQuoted from position p (0-based index of the comma). Returns
    (text, next line index)."""
    out = bytearray()
    if p + 1 >= len(line) or line[p + 1] != 0x22:
        return b"", n
    q = 0
    i = p + 2
    while True:
        line = line.rstrip(b" ")
        while i < len(line):
            c = line[i]
            if c == 0x22:
                q = 1 - q
                if q == 0:
                    out.append(c)
            elif q == 1:
                return bytes(out), n
            else:
                out.append(c)
            i += 1
        if q == 1 or n >= len(lines):
            return bytes(out), n
        line = lines[n]
        n += 1
        i = 0


def parse_txt(cells_path, sheets_path):
    lines = read_text_table(sheets_path)
    sheets, n = [], 0
    while n < len(lines):
        line = lines[n].rstrip(b" ")
        n += 1
        c = line.find(b",")
        if c < 0:
            continue
        name, n = read_quoted(lines, n, line, c)
        sheets.append((int(line[:c]), name))
    lines = read_text_table(cells_path)
    cells, n = [], 0
    while n < len(lines):
        line = lines[n].rstrip(b" ")
        n += 1
        parts = line.split(b",", 5)
        if len(parts) < 6:
            cells.append(("unreadable", line))
            continue
        i, j, k, style, t = (int(x) for x in parts[:5])
        p = sum(len(x) + 1 for x in parts[:5]) - 1
        if t == 3:
            value, n = read_quoted(lines, n, line, p)
        else:
            value = parts[5]
        cells.append((i, j, k, style, t, value))
    return sheets, cells


def compare(want_sheets, want_cells, got_sheets, got_cells):
    problems = []
    if want_sheets != got_sheets:
        problems.append("sheets: want %r, got %r" % (want_sheets, got_sheets))
    if len(want_cells) != len(got_cells):
        problems.append("cells: want %d records, got %d" % (len(want_cells), len(got_cells)))
    for w, g in zip(want_cells, got_cells):
        i, j, k, types, value = w
        if (len(g) != 6 or g[:3] != (i, j, k) or g[3] != 0 or g[4] not in types
                or g[5] != value):
            problems.append("want %r, got %r" % ((i, j, k, 0, sorted(types), value), g))
        if len(problems) > 20:
            break
    return problems


def check_txt(args):
    book, cells, sheets = args[:3]
    want_sheets, want_cells = expected_records(book, "--exact-types" in args,
                                               formula_cells(args))
    # A text table keeps at most its record: a sheets line is 48 characters.
    want_sheets = [(i, append_quoted(b"%d," % i, 48, name)) for i, name in want_sheets]
    got_sheets, got_cells = parse_txt(cells, sheets)
    got_sheets = [(i, append_quoted(b"%d," % i, 48, name)) for i, name in got_sheets]
    problems = compare(want_sheets, want_cells, got_sheets, got_cells)
    for p in problems:
        print(p)
    return 1 if problems else 0


def check_dbf(args):
    import dbfread
    book, cells, sheets = args[:3]
    want_sheets, want_cells = expected_records(book, "--exact-types" in args,
                                               formula_cells(args))
    got_sheets = [(int(r["SHEET"]), r["NAME"].encode(ANSI, errors="replace"))
                  for r in dbfread.DBF(sheets, encoding=OEM, char_decode_errors="replace")]
    want_sheets = [(i, via_oem(name[:32]).rstrip(b" ")) for i, name in want_sheets]
    got_cells = []
    for r in dbfread.DBF(cells, encoding=OEM, char_decode_errors="replace"):
        t = int(r["TYPE"])
        value = (r["OTHER"] if t == 3 else r["VALUE"]) or ""
        # dbfread reads a dBase IV memo for as many bytes as its length word
        # says, which counts the block's 8-byte head too: what follows the
        # text is the block's filling.
        value = value.rstrip("\x00\x1a")
        got_cells.append((int(r["SHEET"]), int(r["ROW"]), int(r["COL"]), int(r["STYLE"]), t,
                          value.rstrip(" ").encode(ANSI, errors="replace")))
    want_cells = [(i, j, k, types, via_oem(v[:65280] if 3 in types else v[:64]))
                  for i, j, k, types, v in want_cells]
    problems = compare(want_sheets, want_cells, got_sheets, got_cells)
    for p in problems:
        print(p)
    return 1 if problems else 0


def check_copy(args):
    """COPY.xls holds every value of BOOK.xls as tabulon stores it."""
    want_sheets, want_cells = expected_records(args[0], False, formula_cells(args))
    # A dBase IV table keeps its texts in the OEM code page.
    kind = args[args.index("--kind") + 1] if "--kind" in args else "TXT"
    oem = via_oem if kind == "DBF" else (lambda b: b)
    copy = xlrd.open_workbook(args[1])
    problems = []
    names = [ansi(s.name) for s in copy.sheets()]
    for i, name in want_sheets:
        # The library makes a name valid: ? * : / \ [ ] become "_".
        want = bytes(b if b not in b"?*:/\\[]" else 0x5F for b in oem(name[:32])[:31])
        if i > len(names) or names[i - 1] != want:
            problems.append("sheet %d: want %r, got %r" % (i, name, names[i - 1:i]))
    for i, j, k, types, value in want_cells:
        if 4 in types:
            continue  # never written back
        sh = copy.sheet_by_index(i - 1)
        cell = sh.cell(j - 1, k - 1) if j <= sh.nrows and k <= sh.row_len(j - 1) else None
        if cell is None:
            problems.append("cell %d,%d,%d missing" % (i, j, k))
        elif 3 in types:
            if cell.ctype != xlrd.XL_CELL_TEXT or ansi(cell.value) != oem(value):
                problems.append("cell %d,%d,%d: want text %r, got %r" % (i, j, k, value, cell.value))
        elif cell.ctype != xlrd.XL_CELL_NUMBER or cell.value != float(value):
            problems.append("cell %d,%d,%d: want %r, got %r" % (i, j, k, value, cell.value))
    for p in problems[:20]:
        print(p)
    return 1 if problems else 0


def cells(args):
    # Ragged rows: a sheet that reaches row 65536 and column 256 is not padded
    # out to 16 million cells.
    book = xlrd.open_workbook(args[0], ragged_rows=True)
    for sh in book.sheets():
        print("sheet %r rows %d" % (sh.name, sh.nrows))
        for r in range(sh.nrows):
            for c in range(sh.row_len(r)):
                cell = sh.cell(r, c)
                if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                print("%d,%d %s %r" % (r + 1, c + 1, xlrd.sheet.ctype_text[cell.ctype], cell.value))
    return 0


def load_layout(path):
    with open(path) as f:
        return json.load(f)


def make_xlwt(args):
    import xlwt
    layout, out = load_layout(args[0]), args[1]
    book = xlwt.Workbook(encoding="utf-8")
    for s in layout["sheets"]:
        sh = book.add_sheet(s["name"], cell_overwrite_ok=True)
        for r, c, v in s.get("cells", []):
            if isinstance(v, dict) and "error" in v:
                sh.row(r).set_cell_error(c, v["error"])
            elif isinstance(v, dict):
                sh.write(r, c, xlwt.Formula(v["formula"]))
            else:
                sh.write(r, c, v)
    book.save(out)
    return 0


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("\n", "&#10;").replace("\r", "&#13;"))


def make_libreoffice(args):
    layout, out = load_layout(args[0]), args[1]
    soffice = shutil.which("soffice")
    if not soffice:
        print("soffice is missing")
        return 77
    rows_xml = []
    for s in layout["sheets"]:
        grid = {}
        for r, c, v in s.get("cells", []):
            grid[(r, c)] = v
        nrows = max([r for r, _ in grid] + [-1]) + 1
        body = []
        for r in range(nrows):
            ncols = max([c for rr, c in grid if rr == r] + [-1]) + 1
            cells_xml = []
            for c in range(ncols):
                v = grid.get((r, c))
                if v is None:
                    cells_xml.append("<table:table-cell/>")
                elif isinstance(v, dict) and isinstance(v["value"], str):
                    cells_xml.append('<table:table-cell table:formula="of:=%s" '
                                     'office:value-type="string" office:string-value="%s">'
                                     '<text:p>%s</text:p></table:table-cell>'
                                     % (xml_escape(v["formula"]), xml_escape(v["value"]),
                                        xml_escape(v["value"])))
                elif isinstance(v, dict):
                    cells_xml.append('<table:table-cell table:formula="of:=%s" '
                                     'office:value-type="float" office:value="%r"/>'
                                     % (xml_escape(v["formula"]), v["value"]))
                elif isinstance(v, str):
                    cells_xml.append('<table:table-cell office:value-type="string">'
                                     '<text:p>%s</text:p></table:table-cell>'
                                     % xml_escape(v))
                else:
                    cells_xml.append('<table:table-cell office:value-type="float" '
                                     'office:value="%r"/>' % v)
            body.append("<table:table-row>%s</table:table-row>" % "".join(cells_xml))
        rows_xml.append('<table:table table:name="%s">%s</table:table>'
                        % (xml_escape(s["name"]), "".join(body)))
    doc = ('<?xml version="1.0" encoding="UTF-8"?>'
           '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
           'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
           'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" '
           'office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
           '<office:body><office:spreadsheet>%s</office:spreadsheet></office:body>'
           '</office:document>' % "".join(rows_xml))
    work = tempfile.mkdtemp(prefix="tabulon-lo-")
    try:
        src = os.path.join(work, "book.fods")
        with open(src, "w", encoding="utf-8") as f:
            f.write(doc)
        profile = "file://" + os.path.join(work, "profile")
        subprocess.run([soffice, "-env:UserInstallation=" + profile, "--headless",
                        "--convert-to", "xls:MS Excel 97", "--outdir", work, src],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=180)
        shutil.move(os.path.join(work, "book.xls"), out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def damage(args):
    """damage HOW IN OUT: a copy of IN with one fault. "encrypt": its
    WRITEACCESS record becomes a FILEPASS record; "lose-sheet2": the second
    sheet's position and BOF are damaged, so nothing shows where it starts;
    "zero-tail": the stream runs into zero bytes in its last sheet."""
    how, src, out = args
    data = bytearray(open(src, "rb").read())
    if how == "encrypt":
        at = data.index(b"\x5c\x00\x70\x00")  # WRITEACCESS, 112 bytes
        data[at:at + 2] = b"\x2f\x00"
    elif how == "zero-tail":
        return zero_tail(src, out)
    elif how == "lose-sheet2":
        bofs = [i for i in range(len(data)) if data.startswith(b"\x09\x08\x10\x00\x00\x06\x10\x00", i)]
        data[bofs[1]:bofs[1] + 2] = b"\x08\x08"
        sheets = [i for i in range(len(data)) if data.startswith(b"\x85\x00", i)]
        struct.pack_into("<I", data, sheets[1] + 4, 0x7FFFFFF0)
    else:
        return 2
    open(out, "wb").write(bytes(data))
    return 0


def zero_tail(src, out):
    """The workbook stream cut after the first cell record of its last
    worksheet and filled up with zero bytes to its old size (what a download
    cut short or a crash leaves); prints the stream offset of the cut."""
    import olefile
    shutil.copyfile(src, out)
    ole = olefile.OleFileIO(out, write_mode=True)
    name = "Workbook" if ole.exists("Workbook") else "Book"
    stream = ole.openstream(name).read()
    cell_records = {0x0203, 0x027E, 0x00FD, 0x00BD, 0x0204, 0x0006, 0x0205}
    pos, depth, in_sheet, cut = 0, 0, False, None
    while pos + 4 <= len(stream):
        kind, length = struct.unpack_from("<HH", stream, pos)
        if kind == 0x0809:
            depth += 1
            if depth == 1:
                in_sheet = struct.unpack_from("<H", stream, pos + 6)[0] == 0x0010
                first_cell = None
        elif kind == 0x000A:
            if depth == 1 and in_sheet and first_cell is not None:
                cut = first_cell
            depth -= 1
        elif depth == 1 and in_sheet and kind in cell_records and first_cell is None:
            first_cell = pos + 4 + length
        pos += 4 + length
    if cut is None:
        return 1
    ole.write_stream(name, stream[:cut] + bytes(len(stream) - cut))
    ole.close()
    print(cut)
    return 0


COMMANDS = {
    "damage": damage,
    "xlwt": make_xlwt,
    "libreoffice": make_libreoffice,
    "check-txt": check_txt,
    "check-dbf": check_dbf,
    "check-copy": check_copy,
    "cells": cells,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__)
        sys.exit(2)
    sys.exit(COMMANDS[sys.argv[1]](sys.argv[2:]))

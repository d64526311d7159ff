#!/usr/bin/env python3
"""How smoothly the main window keeps repainting during a long run: the real
window on a real X server (Xvfb, openbox), started with a workbook and the
tables of each storage kind, its run started with Enter and its boxes
answered with keys. The window asks its progress bar to repaint every 10 ms
(TABULON_TEST_WINDOW_LOG) and notes the longest time between two repaints
while the run lasts, and how long the run took.

    responsiveness.py TABULON BOOK.xls [KIND ...]

KIND is TPS, DBF, TXT or ODBC (a SQLite database through ODBC); each is run
"From" the workbook into fresh tables, then "To" a new workbook from them.
Prints one line a run and "met" or "missed" for the target (under 100 ms).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                                "window", "tests"))
import xsession  # noqa: E402

TARGET_MS = 100


def tables(kind, work):
    if kind == "ODBC":
        db = os.path.join(work, "cells.db")
        sql = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                           "odbc-sqlite.sql")
        with open(sql) as f:
            subprocess.run(["sqlite3", db], stdin=f, check=True)
        return ["DRV=ODBC", f"Odbc=DRIVER=SQLite3;Database={db}", "Cont=content", "Sheet=sheets"]
    ext = kind.lower()
    return [f"DRV={kind}", f"Cont=cells.{ext}", f"Sheet=sheets.{ext}"]


def one_run(x, tabulon, work, args):
    t = xsession.Tabulon(x, tabulon, args, work)
    try:
        x.key("Return")
        t.wait_log("run started")
        m = t.wait_log(r"repaints (\d+), longest gap (\d+) ms, after (.*)", timeout=600)
        ended = t.matched_at
        t.wait_log("run ended")
        started = next(at for at, l in t.lines if l == "window: run started")
        result = t.wait_log(r"message: (.*)")
        t.answer_box()
        t.wait_exit(timeout=30)

        return (int(m.group(1)), int(m.group(2)), m.group(3), ended - started,
                result.group(1)[:60])
    finally:
        t.kill()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    missing = xsession.missing_tools()
    if missing:
        print("cannot measure: missing " + ", ".join(missing), file=sys.stderr)
        return 1
    tabulon, book = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    kinds = sys.argv[3:] or ["TPS", "DBF", "TXT", "ODBC"]
    worst = 0
    x = xsession.XSession()
    try:
        for kind in kinds:
            with tempfile.TemporaryDirectory(prefix="tabulon-resp-") as work:
                t = tables(kind, work)
                for direction, args in (
                        ("From", [f"From={book}", *t, "/CC", "/CS"]),
                        ("To", [f"To={os.path.join(work, 'back.xls')}", *t, "/CE"])):
                    paints, gap, where, seconds, message = one_run(x, tabulon, work, args)
                    worst = max(worst, gap)
                    print(f"{kind:4} {direction:4}  run {seconds:6.2f} s  repaints {paints:6}  "
                          f"longest gap {gap:5} ms after {where}  ({message})", flush=True)
    finally:
        x.close()
    print(f"longest gap between repaints: {worst} ms; target under {TARGET_MS} ms: "
          f"{'met' if worst < TARGET_MS else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The main window on a real X server, driven as a user drives it: keys and
mouse clicks through XTEST (xdotool), closing through the window manager
(wmctrl), the program started as a process. Each case starts a display of
its own and takes a few seconds.

    x_window_test.py TABULON EXAMPLE_XLS CASE

Exits 77 (skipped) when Xvfb, openbox, xdotool or wmctrl is missing.
"""

import fcntl
import hashlib
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

SKIP = 77


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def lines(path):
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Case:
    def __init__(self, x, tabulon, example, work):
        self.x, self.tabulon, self.example, self.work = x, tabulon, example, work
        self.started = []
        self.book = os.path.join(work, "book.xls")
        with open(example, "rb") as src, open(self.book, "wb") as dst:
            dst.write(src.read())

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self, *args, env=None):
        t = xsession.Tabulon(self.x, self.tabulon, list(args), self.work, env)
        self.started.append(t)
        return t

    def auto(self, *args):
        import subprocess
        subprocess.run([self.tabulon, *args, "/Auto"], cwd=self.work, check=True,
                       capture_output=True, env=dict(os.environ, TABULON_CONFIG_DIR=self.work))


# ---- point 1: a blank Direction never runs --------------------------------------------

def blank_direction(c):
    """At first start no Direction is chosen: the workbook chosen through its
    dialog is not touched by Enter, Alt+P or a click on "Proceed!"."""
    before = digest(c.book)
    t = c.start("DRV=TXT", "Cont=cells.txt", "Sheet=sheets.txt")
    c.x.key("alt+e")  # "Choose Excel file"
    dialog = c.x.wait_window("Choose Excel file for read")
    c.x.activate(dialog)
    c.x.type(c.book)
    c.x.key("Return")
    c.x.wait_window("Choose Excel file for read", gone=True)
    c.x.activate(t.main)
    c.x.key("Return")
    c.x.key("alt+p")
    c.x.click(t.main, *t.proceed_at)
    time.sleep(0.5)
    log = t.log()
    check(not any("run started" in l or "message:" in l for l in log), "a run started:\n" +
          "\n".join(log))
    check(digest(c.book) == before, "the workbook changed")
    check(not os.path.exists(c.path("cells.txt")), "a table was made")
    # With "From Excel" chosen the same click runs: into the tables.
    c.x.key("alt+f")
    t.wait_log("settings: From TXT")
    c.x.click(t.main, *t.proceed_at)
    t.wait_log("message: .*Process completed successfully!")
    t.answer_box()
    check(t.wait_exit() == 0, "status")
    check(digest(c.book) == before, "the workbook changed")
    check(lines(c.path("cells.txt")) > 10, "cells.txt not filled")


def stored_height(c):
    with open(os.path.join(c.work, ".config", "tabulon_d.INI")) as f:
        for line in f:
            if line.startswith("Height="):
                return int(line.split("=")[1])
    return None


# ---- point 3: the kind's switch and the text kind's refusal -----------------------------

def switch_kind(c):
    """cells.dbf chosen under DBF, then TXT and Enter: the names become .txt,
    the dBase files stay as they were."""
    c.auto("From=book.xls", "DRV=DBF", "Cont=cells.dbf", "Sheet=sheets.dbf")
    before = digest(c.path("cells.dbf")), digest(c.path("sheets.dbf"))
    # The window's height as it keeps it without a run.
    t = c.start("From=book.xls", "DRV=DBF", "Cont=cells.dbf", "Sheet=sheets.dbf")
    c.x.close_window(t.main)
    check(t.wait_exit() == 0, "status")
    height = stored_height(c)
    t = c.start("From=book.xls", "DRV=DBF", "Cont=cells.dbf", "Sheet=sheets.dbf")
    c.x.key("alt+x")  # "TXT"
    t.wait_log(r'settings: From TXT "cells.txt" "sheets.txt"')
    c.x.key("Return")
    t.wait_log("message: .*Process completed successfully!")
    t.answer_box()
    check(t.wait_exit() == 0, "status")
    check((digest(c.path("cells.dbf")), digest(c.path("sheets.dbf"))) == before,
          "a dBase file changed")
    check(lines(c.path("cells.txt")) > 10 and lines(c.path("sheets.txt")) == 3,
          "the text tables were not filled")
    # The progress bar's room is not kept for the next start.
    check(stored_height(c) == height, f"height {stored_height(c)} stored, not {height}")


def text_refuses_dbase(c):
    """A .dbf named as a text table under TXT, with "Clear Content file"
    ticked: refused with what it begins with, the file untouched."""
    c.auto("From=book.xls", "DRV=DBF", "Cont=cells.dbf", "Sheet=sheets.dbf")
    before = digest(c.path("cells.dbf"))
    t = c.start("From=book.xls", "DRV=TXT", "Cont=cells.dbf", "Sheet=sheets.txt", "/CC")
    c.x.key("Return")
    t.wait_log(r'message: Can\'t create "cells.dbf"; Error: Invalid Data File \(not a text '
               r'table: it begins with a dBase header\)')
    t.answer_box()
    check(digest(c.path("cells.dbf")) == before, "cells.dbf changed")
    # The window stays open after a failed run; without /CC the open refuses.
    c.x.activate(t.main)
    c.x.key("alt+a")  # "Clear Content file" off again
    t.wait_log(r'settings: From TXT "cells.dbf" "sheets.txt" clear $')
    c.x.key("Return")
    t.wait_log(r'message: Can\'t open "cells.dbf"; Error: Invalid Data File \(not a text '
               r'table: it begins with a dBase header\)')
    t.answer_box()
    c.x.close_window(t.main)
    check(t.wait_exit() == 0, "status")
    check(digest(c.path("cells.dbf")) == before, "cells.dbf changed")


# ---- point 2: stopping a run --------------------------------------------------------

class HeldLock:
    """Another process's lock on a text table: a run that appends to it waits."""

    def __init__(self, path):
        self.f = open(path, "ab")
        fcntl.lockf(self.f, fcntl.LOCK_EX, 1, 0)

    def release(self):
        fcntl.lockf(self.f, fcntl.LOCK_UN, 1, 0)
        self.f.close()


def waiting_run(c):
    """A run into a text table whose lock another process holds: it waits
    (for up to a minute a record), repainting."""
    held = HeldLock(c.path("cells.txt"))
    t = c.start("From=book.xls", "DRV=TXT", "Cont=cells.txt", "Sheet=sheets.txt",
                env={"TABULON_LOCK_RETRY_MS": "60000"})
    c.x.key("Return")
    t.wait_log("run started")
    time.sleep(0.6)  # well into the wait
    check(t.proc.poll() is None, "the run did not wait")
    return t, held


def stopped_at_once(t, since):
    """The run ends at its next record, not when the 60 s wait would end
    (how soon is measured here, not judged: bench/window times the window)."""
    t.wait_log(r"run ended failed", timeout=10)
    print(f"stopped {t.matched_at - since:.3f} s after the request")
    t.wait_log(r"message: The run was stopped: interrupted after \d+ of \d+ records; the tables "
               r"hold the first \d+")


def stop_button(c):
    t, held = waiting_run(c)
    c.x.click(t.main, *t.proceed_at)  # "Proceed!" reads "Stop" now
    t.wait_log("stop")
    stopped_at_once(t, t.matched_at)
    t.answer_box()
    time.sleep(0.2)
    check(t.proc.poll() is None and any(title == "Tabulon v1.0" for _, title in c.x.windows()),
          "the window did not stay open after Stop")
    held.release()
    c.x.close_window(t.main)
    check(t.wait_exit() == 0, "status after closing")


def escape_key(c):
    t, held = waiting_run(c)
    c.x.activate(t.main)
    c.x.key("Escape")
    t.wait_log("stop")
    stopped_at_once(t, t.matched_at)
    t.answer_box()
    check(t.proc.poll() is None, "the window did not stay open after Escape")
    held.release()
    c.x.close_window(t.main)
    check(t.wait_exit() == 0, "status after closing")


def close_during_run(c):
    """The frame's close button during a run: the question, "Yes", the run
    stops at its next record, the program ends with 130."""
    t, held = waiting_run(c)
    c.x.close_window(t.main)
    t.wait_log("close asked")
    t.answer_box(("y",))  # "&Yes"
    t.wait_log("close confirmed")
    stopped_at_once(t, t.matched_at)
    t.answer_box()
    check(t.wait_exit() == 130, "status after a stop by closing")
    sheets = lines(c.path("sheets.txt"))
    check(sheets == 3, f"sheets.txt holds {sheets} lines")
    held.release()


def close_answered_no(c):
    """"No" to the question: the run goes on and completes."""
    t, held = waiting_run(c)
    c.x.close_window(t.main)
    t.wait_log("close asked")
    t.answer_box(("n",))
    held.release()
    t.wait_log("message: .*Process completed successfully!", timeout=20)
    t.answer_box()
    check(t.wait_exit() == 0, "status")
    check(lines(c.path("cells.txt")) > 10, "cells.txt not filled")


CASES = {f.__name__: f for f in (blank_direction, switch_kind, text_refuses_dbase, stop_button,
                                 escape_key, close_during_run, close_answered_no)}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(__doc__, "cases:", " ".join(CASES), file=sys.stderr)
        return 2
    missing = xsession.missing_tools()
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP
    tabulon, example, name = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="tabulon-x-") as work:
        x = xsession.XSession()
        case = None
        try:
            case = Case(x, tabulon, example, work)
            CASES[name](case)
        finally:
            for t in case.started if case else []:
                t.kill()
            x.close()
    print(name, "passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A real X session for the main window: an Xvfb server on a display number
of its own (-displayfd), the openbox window manager, and the program started
as a process and driven with real input (xdotool: XTEST key and pointer
events) and window-manager requests (wmctrl).

The program runs with TABULON_TEST_WINDOW_LOG=1, so that it notes on standard
error what its windows do ("window: run started", "window: message: ...",
"window: proceed at X Y"); Tabulon.wait_log waits for such a line.
"""

import os
import re
import shutil
import subprocess
import threading
import time

TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl")


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


class XSession:
    def __init__(self, width=1280, height=1024):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.server.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.run(["wmctrl", "-m"], check=False).returncode == 0:
                break
            time.sleep(0.05)
        else:
            self.close()
            raise RuntimeError("openbox did not start")

    def run(self, args, check=True):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, check=check,
                              timeout=30)

    def xdotool(self, *args):
        return self.run(["xdotool", *args]).stdout.strip()

    def windows(self):
        """(id, title) of every window the window manager manages."""
        out = self.run(["wmctrl", "-l"], check=False).stdout
        found = []
        for line in out.splitlines():
            parts = line.split(None, 3)
            if len(parts) >= 3:
                found.append((int(parts[0], 16), parts[3] if len(parts) > 3 else ""))
        return found

    def wait_window(self, title, timeout=10, gone=False, wid=None):
        """The id of the managed window titled `title` (None once gone; with
        wid, once that one is gone)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ids = [w for w, t in self.windows() if t == title and wid in (None, w)]
            if gone and not ids:
                return None
            if ids and not gone:
                return ids[-1]
            time.sleep(0.03)
        raise TimeoutError(f"window {title!r} {'still there' if gone else 'not shown'}")

    def activate(self, wid):
        self.run(["wmctrl", "-i", "-a", hex(wid)], check=False)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.run(["xdotool", "getactivewindow"], check=False).stdout.strip() == str(wid):
                return
            time.sleep(0.02)

    def key(self, *keys):
        """Keys pressed on the keyboard (to the window that has the focus)."""
        self.xdotool("key", "--delay", "30", *keys)

    def type(self, text):
        self.xdotool("type", "--delay", "5", text)

    def click(self, wid, x, y):
        """A click of the left mouse button at x, y in the window."""
        self.xdotool("mousemove", "--window", str(wid), str(x), str(y))
        time.sleep(0.05)
        self.xdotool("click", "1")

    def close_window(self, wid):
        """What the close button of the frame does: a request to the window manager."""
        self.run(["wmctrl", "-i", "-c", hex(wid)])

    def close(self):
        for p in (self.wm, self.server):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Tabulon:
    """The program with its window, started in `cwd`."""

    def __init__(self, session, program, args, cwd, env=None):
        self.session = session
        e = dict(session.env, TABULON_TEST_WINDOW_LOG="1", QT_QPA_PLATFORM="xcb")
        e.setdefault("TABULON_CONFIG_DIR", os.path.join(cwd, ".config"))
        e.update(env or {})
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([program, *args], cwd=cwd, env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.main = session.wait_window("Tabulon v1.0")
        self.wait_log(r"proceed at (\d+) (\d+)")
        session.activate(self.main)

    @property
    def proceed_at(self):
        """The centre of "Proceed!" in the window, as it last said."""
        place = None
        for line in self.log():
            if line.startswith("window: proceed at "):
                place = tuple(int(v) for v in line.split()[3:5])
        return place

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def log(self):
        with self._cond:
            return [l for _, l in self.lines]

    def wait_log(self, pattern, timeout=10, start=0):
        """The match of the first "window: " line from line `start` on that
        matches `pattern`; its time is in self.matched_at."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, (at, line) in enumerate(self.lines[start:], start):
                    if line.startswith("window: "):
                        m = rx.search(line[8:])
                        if m:
                            self.matched_at = at
                            self.matched_index = i
                            return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise TimeoutError(f"no {pattern!r} in:\n" + "\n".join(
                        l for _, l in self.lines))
                self._cond.wait(min(left, 0.1))

    def answer_box(self, keys=("Return",)):
        """Answers the message box on the screen with keys."""
        box = self.session.wait_window("Tabulon")
        # A box that has just been mapped may not take keys yet: they are
        # sent again while it stays.
        for _ in range(10):
            self.session.activate(box)
            self.session.key(*keys)
            try:
                self.session.wait_window("Tabulon", gone=True, timeout=1, wid=box)
                return
            except TimeoutError:
                pass
        raise TimeoutError("the message box did not take " + " ".join(keys))

    def wait_exit(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._reader.join(timeout=2)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

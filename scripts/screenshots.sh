#!/usr/bin/env bash
# Pictures of every window of the program, taken on a real X server (Xvfb):
# the main window at first start (no Direction yet) and in both directions,
# each file dialog, the two ODBC table-name dialogs, the mapping window, a
# run's progress ("Stop"), the question when the window is closed during a
# run, a stopped run, and a new workbook's completion box with its command
# line.
#   scripts/screenshots.sh        PNG files into out/screenshots/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
jobs=${JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target window_shots
out="$root/out/screenshots"
rm -rf "$out"
mkdir -p "$out"
# A real X server, no window manager: windows show without frames.
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" build/app/window/tests/window_shots "$out"
echo "== pictures in $out"

#!/usr/bin/env bash
# How smoothly the main window repaints during a 1,000,000-cell run of every
# storage kind, both ways: the real window on Xvfb with openbox, driven with
# xdotool (bench/window/responsiveness.py). Prints the longest time between
# two repaints of each run, and "met" or "missed" for the target (100 ms).
#   bench/window/run.sh                    the workbook of gen_workbook.py --size 1m
#   BOOK=some.xls KINDS="TPS TXT" bench/window/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
scripts/bootstrap.sh
build=${BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target tabulon >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tabulon-window-XXXXXX")
trap 'rm -rf "$work"' EXIT
book=${BOOK:-}
if [ -z "$book" ]; then
  echo "making the 1m workbook ..." >&2
  /usr/bin/python3 "${GEN:-/work/shared/bench/gen_workbook.py}" --size 1m --out "$work/book" >/dev/null
  rm -rf "$work/book.grid" "$work/book.content.txt" "$work/book.sheets.txt"
  book=$work/book.xls
fi
# shellcheck disable=SC2086
/usr/bin/python3 bench/window/responsiveness.py "$root/$build/app/tabulon" "$book" ${KINDS:-TPS DBF TXT ODBC}

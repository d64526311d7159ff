#!/usr/bin/env bash
# Builds the dBase IV benchmarks and prints their figures:
#  1. APPENDs per second into the CONTENT table in mode 66, beside the flush
#     floor and beside the same run without flushes;
#  2. a workbook of CELLS cells (made with python3-xlwt) into DBF tables with
#     tabulon, beside the python3-xlrd + python3-dbf peer.
#   bench/dbase/run.sh [records] [cells]     defaults: 2000 100000
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench"
records=${1:-2000}
cells=${2:-100000}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target dbase_append_bench >/dev/null
echo "== APPEND into CONTENT, mode 66"
"$build/bench/dbase/dbase_append_bench" "$records"

if ! cmake --build "$build" -j2 --target tabulon >/dev/null 2>&1; then
  echo "== workbook into DBF tables: tabulon is not built here; left out"
  exit 0
fi
if ! /usr/bin/python3 -c 'import xlwt, xlrd, dbf' 2>/dev/null; then
  echo "== workbook into DBF tables: python3-xlwt, python3-xlrd or python3-dbf missing; left out"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_workbook.py" "$work/book.xls" "$cells"
seconds() { local s=$(date +%s.%N); "$@" >/dev/null; awk -v a="$s" -v b="$(date +%s.%N)" 'BEGIN { print b - a }'; }
per_second() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t }'; }
ours=$(seconds "$build/app/tabulon" "From=$work/book.xls" "Cont=$work/cells.dbf" "Sheet=$work/sheets.dbf" /Auto)
peer=$(seconds /usr/bin/python3 "$here/peer_transfer.py" "$work/book.xls" "$work/peer_cells.dbf" "$work/peer_sheets.dbf")
records_written=$(/usr/bin/python3 -c "import dbfread,sys; print(len(dbfread.DBF(sys.argv[1])))" "$work/cells.dbf")
echo
echo "== workbook of $cells cells into DBF tables ($records_written CONTENT records)"
printf '  tabulon (mode 66, every record flushed): %7.1f s, %7s cells per second\n' "$ours" "$(per_second "$cells" "$ours")"
printf '  python3-xlrd + python3-dbf (no flushes): %7.1f s, %7s cells per second\n' "$peer" "$(per_second "$cells" "$peer")"

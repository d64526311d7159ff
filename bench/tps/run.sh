#!/usr/bin/env bash
# Builds the TopSpeed benchmarks and prints their figures:
#  1. APPENDs per second into the CONTENT table in mode 66 through the driver,
#     beside the flush floor and beside the same run on a memory file system;
#  2. the engine alone, with and without flushes;
#  3. a workbook of CELLS cells (made with python3-xlwt) into TPS tables;
#  4. those tables read back: NEXTs per second through the CONTENT table
#     alone, then the whole run back into a workbook.
#   bench/tps/run.sh [disk appends] [memory appends] [cells]   defaults: 2000 100000 10000
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench"
disk=${1:-2000}
memory=${2:-100000}
cells=${3:-10000}
"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target tps_append_bench tps_commit_bench tps_read_bench tabulon \
  >/dev/null
work=$(mktemp -d "$root/build-bench/tps.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== APPEND into CONTENT through the driver, mode 66"
"$build/bench/tps/tps_append_bench" "$disk" "$memory" "$work"
echo
echo "== the engine alone: one commit per append"
"$build/bench/tps/tps_commit_bench" "$work" "$disk"
echo
echo "== a workbook of $cells cells into TPS tables"
/usr/bin/python3 "$root/bench/dbase/make_workbook.py" "$work/book.xls" "$cells"
start=$(date +%s.%N)
/usr/bin/time -f "peak memory %M KiB" "$build/app/tabulon" From="$work/book.xls" DRV=TPS \
  Cont="$work/cells.tps" Sheet="$work/sheets.tps" /Auto
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$cells" \
  'BEGIN { t = e - s; printf "tabulon From= DRV=TPS: %.2f s, %.0f cells/s\n", t, n / t }'
echo
echo "== the CONTENT table of $cells cells read back"
"$build/bench/tps/tps_read_bench" "$work/cells.tps" 3
start=$(date +%s.%N)
"$build/app/tabulon" To="$work/back.xls" DRV=TPS Cont="$work/cells.tps" Sheet="$work/sheets.tps" \
  /CE /Auto
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$cells" \
  'BEGIN { t = e - s; printf "tabulon To= DRV=TPS: %.2f s, %.0f cells/s\n", t, n / t }'

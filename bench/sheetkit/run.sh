#!/usr/bin/env bash
# Benchmark of sheetkit beside python3-xlrd and python3-xlwt, in one run:
#   1. xlwt writes a workbook of 1,000,000 cells (20000 rows x 50 columns);
#   2. sheetkit and xlrd each load it and read every cell;
#   3. sheetkit and xlwt each create, fill and save 1,000,000 cells;
#   4. both readers read the workbook sheetkit wrote.
# Each measurement runs in a process of its own, so that its peak memory is
# its own. Usage: bench/sheetkit/run.sh [build-dir] (default build-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
rows=${BENCH_ROWS:-20000}
cols=${BENCH_COLS:-50}
py=/usr/bin/python3

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target sheetkit_bench >/dev/null
bench=$(find "$build" -name sheetkit_bench -type f -perm -u+x | head -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== workbook of $((rows * cols)) cells written by python3-xlwt"
"$py" "$here/peers.py" make "$work/xlwt.xls" "$rows" "$cols"
ls -l "$work/xlwt.xls" | awk '{print "   " $5 " bytes"}'

log="$work/results.txt"
echo "== reading the xlwt workbook"
"$bench" read "$work/xlwt.xls" | tee -a "$log"
"$py" "$here/peers.py" read "$work/xlwt.xls" | tee -a "$log"
echo "== creating, filling and saving"
"$bench" write "$work/sheetkit.xls" "$rows" "$cols" | tee -a "$log"
"$py" "$here/peers.py" write "$work/xlwt2.xls" "$rows" "$cols" | tee -a "$log"
echo "== reading the workbook sheetkit wrote"
"$bench" read "$work/sheetkit.xls" | sed 's/read every cell/read (own file)/'
"$py" "$here/peers.py" read "$work/sheetkit.xls" | sed 's/read every cell/read (own file)/'

# Targets: reading at 13 million cells/s or more, writing at 2 million or
# more, peak memory below three times the workbook's size.
echo "== targets"
awk '
  /^sheetkit load/   { rate=$(NF-7); peak=$(NF-4); file=$(NF-1);
                       printf "read  %12.0f cells/s (target 13000000): %s; peak %.1f MB = %.2f x file (target < 3): %s\n",
                              rate, (rate >= 13e6 ? "met" : "NOT met"), peak, peak/file, (peak < 3*file ? "met" : "NOT met") }
  /^sheetkit create/ { rate=$(NF-7); peak=$(NF-4); file=$(NF-1);
                       printf "write %12.0f cells/s (target  2000000): %s; peak %.1f MB = %.2f x file\n",
                              rate, (rate >= 2e6 ? "met" : "NOT met"), peak, peak/file }
' "$log"

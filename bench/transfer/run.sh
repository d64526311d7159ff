#!/usr/bin/env bash
# The transfer benchmark: a workbook of 1,000,000 cells into TXT tables, and
# TXT tables of 1,000,000 cells into a new workbook, with tabulon and beside
# its peers (python3-xlrd writing the same lines, LibreOffice converting to
# csv; python3-xlwt and LibreOffice converting csv to xls). Prints seconds,
# cells per second and peak memory of each, and the targets.
#   bench/transfer/run.sh            CELLS=1000000 by default
#   CELLS=200000 bench/transfer/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cells=${CELLS:-1000000}
build=${BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABULON_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target tabulon transfer_floor >/dev/null
tabulon=$root/$build/app/tabulon
floor=$root/$build/bench/transfer/transfer_floor
peers=$root/bench/transfer/peers.py
py=/usr/bin/python3
work=$(mktemp -d /tmp/tabulon-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making a workbook of $cells cells with xlwt ..." >&2
$py "$peers" make book.xls "$cells"

# measure NAME COMMAND...: runs once, records "seconds peak-kB".
declare -A secs mem
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>err.txt || {
    echo "$name failed:" >&2; cat err.txt >&2; return 1; }
  read -r s m < time.txt
  secs[$name]=$s
  mem[$name]=$m
}
row() {  # name, cells
  local name=$1 n=$2
  printf '%-34s %8s s %12s cells/s %8s MB\n' "$name" "${secs[$name]}" \
    "$(awk -v n="$n" -v s="${secs[$name]}" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')" \
    "$(awk -v k="${mem[$name]}" 'BEGIN { printf "%.1f", k / 1024 }')"
}

measure "tabulon From (book -> TXT)" "$tabulon" From=book.xls DRV=TXT Cont=cells.txt \
  Sheet=sheets.txt /CC /CS /Auto
stored=$(wc -l < cells.txt)
read -r sk_s sk_n < <("$floor" read book.xls)
read -r ln_s ln_n < <("$floor" lines floor.txt "$stored")
measure "python3-xlrd (book -> lines)" $py "$peers" xlrd book.xls xlrd.txt
lo_cells=0
if [ -x /usr/bin/soffice ]; then
  # LibreOffice converts the first sheet only.
  measure "LibreOffice (xls -> csv, sheet 1)" /usr/bin/soffice \
    -env:UserInstallation=file://$work/lo --headless --convert-to csv --outdir lo-out book.xls
  lo_cells=$(awk -F, '{ for (i = 1; i <= NF; ++i) if ($i != "") n++ } END { print n + 0 }' \
    lo-out/book.csv)
fi

measure "tabulon To /CE (TXT -> book)" "$tabulon" To=new.xls DRV=TXT Cont=cells.txt \
  Sheet=sheets.txt /CE /Auto
measure "python3-xlwt (lines -> book)" $py "$peers" xlwt cells.txt xlwt.xls
$py "$peers" csv cells.txt sheet1.csv
csv_cells=$(awk -F, '{ n += NF } END { print n }' sheet1.csv)
if [ -x /usr/bin/soffice ]; then
  measure "LibreOffice (csv -> xls, sheet 1)" /usr/bin/soffice \
    -env:UserInstallation=file://$work/lo --headless --convert-to xls --outdir lo-out sheet1.csv
fi

echo
echo "Workbook into TXT tables ($stored cells stored):"
row "tabulon From (book -> TXT)" "$stored"
row "python3-xlrd (book -> lines)" "$stored"
[ -n "${secs[LibreOffice (xls -> csv, sheet 1)]:-}" ] && \
  row "LibreOffice (xls -> csv, sheet 1)" "$lo_cells"
printf '%-34s %8s s   (%s cells)\n' "sheetkit reading alone" "$sk_s" "$sk_n"
printf '%-34s %8s s   (%s lines, %.2f us a line)\n' "text-line protocol alone" "$ln_s" "$ln_n" \
  "$(awk -v s="$ln_s" -v n="$ln_n" 'BEGIN { print s * 1e6 / n }')"
awk -v t="${secs[tabulon From (book -> TXT)]}" -v k="$sk_s" -v f="$ln_s" 'BEGIN {
  limit = 1.25 * k + f
  printf "target: at most 1.25 x sheetkit + protocol = %.2f s; tabulon %.2f s (%s)\n", limit, t,
    (t <= limit ? "met" : "NOT met") }'
echo
echo "TXT tables into a new workbook ($stored cells):"
row "tabulon To /CE (TXT -> book)" "$stored"
row "python3-xlwt (lines -> book)" "$stored"
[ -n "${secs[LibreOffice (csv -> xls, sheet 1)]:-}" ] && \
  row "LibreOffice (csv -> xls, sheet 1)" "$csv_cells"
awk -v t="${secs[tabulon To /CE (TXT -> book)]}" -v x="${secs[python3-xlwt (lines -> book)]}" 'BEGIN {
  printf "target: at least 5 x the xlwt rate; tabulon is %.1f x (%s)\n", x / t,
    (x / t >= 5 ? "met" : "NOT met") }'

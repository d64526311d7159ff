#!/usr/bin/env bash
# Office Open XML workbooks beside the peers, on gen_workbook.py's workbook
# saved as .xlsx by LibreOffice headless. Reading: tabulon XLSX -> TXT beside
# ogr2ogr -f CSV and openpyxl in read-only mode (writing the same text
# tables), and tabulon XLS -> TXT on the same cells for the memory target.
# Beside, sheetkit's load alone (sheetkit_bench: loading the workbook and
# reading every cell, no table written), of the .xlsx and of the .xls.
# The floor: inflating every part of the package (unzip -p) and nothing else.
# Beside, the libraries a reader could stand on, each inflating every part
# (libzip, minizip, zlib under a walk of the directory, libdeflate on whole
# parts) and expat streaming the XML after zlib (inflate_bench).
# Every round runs every measurement once, ours alternating with the
# peers'; printed are the median of ROUNDS rounds with its range, peak
# memory, and "met" or "missed" for each target. Writing: TXT -> a new
# .xlsx beside ogr2ogr -f XLSX from the grid CSVs, and onto the existing
# 1M-cell .xlsx against a new one.
#   bench/xlsx/run.sh                    SIZES=1m ROUNDS=3
#   SIZES="100k 1m" ROUNDS=5 bench/xlsx/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
scripts/bootstrap.sh scripts/packages.txt bench/packages.txt
sizes=${SIZES:-1m}
rounds=${ROUNDS:-3}
build=${BUILD:-build-bench}
gen=${GEN:-/work/shared/bench/gen_workbook.py}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target tabulon >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target inflate_bench >/dev/null 2>&1 || true
cmake --build "$build" -j "${JOBS:-2}" --target sheetkit_bench >/dev/null
sheetkit_bench=$root/$build/bench/sheetkit/sheetkit_bench
tabulon=$root/$build/app/tabulon
inflate=$root/$build/bench/xlsx/inflate_bench
peers=$root/bench/xlsx/peers.py
py=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/tabulon-xlsx-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

source "$root/bench/lib.sh"
row() {  # NAME CELLS
  local name=$1 n=$2 st mm
  st=$(figures "$name" 3)
  [ -n "$st" ] || { printf '  %-36s (not run)\n' "$name"; return; }
  mm=$(figures "$name" 4)
  awk -v name="$name" -v n="$n" -v st="$st" -v mm="$mm" 'BEGIN {
    split(st, t, " "); split(mm, m, " ")
    printf "  %-36s %7.3f s [%.3f-%.3f] %10.0f cells/s %7.1f MB [%.1f-%.1f]\n", name, t[1],
      t[2], t[3], (t[1] > 0 ? n / t[1] : 0), m[1] / 1024, m[2] / 1024, m[3] / 1024 }'
}

read_rounds() {
  rm -f cells.txt sheets.txt
  measure "tabulon XLSX -> TXT" "$tabulon" From=book.xlsx DRV=TXT Cont=cells.txt \
    Sheet=sheets.txt /CC /CS /Auto
  measure "ogr2ogr XLSX -> CSV" ogr2ogr -f CSV -overwrite ogr-csv book.xlsx
  rm -f cells2.txt sheets2.txt
  measure "tabulon XLS -> TXT" "$tabulon" From=book.xls DRV=TXT Cont=cells2.txt \
    Sheet=sheets2.txt /CC /CS /Auto
  measure "openpyxl read-only XLSX -> TXT" "$py" "$peers" openpyxl-txt book.xlsx peer-cells.txt \
    peer-sheets.txt
  measure "sheetkit load + read, .xlsx" "$sheetkit_bench" read book.xlsx
  measure "sheetkit load + read, .xls" "$sheetkit_bench" read book.xls
  measure "floor: inflating every part" sh -c 'unzip -p book.xlsx >/dev/null'
  if [ -x "$inflate" ]; then
    for lib in libzip minizip zlib libdeflate expat; do
      measure "library: $lib" "$inflate" book.xlsx "$lib"
    done
  fi
}
read_rows() {
  local name
  for name in "tabulon XLSX -> TXT" "ogr2ogr XLSX -> CSV" "openpyxl read-only XLSX -> TXT" \
      "tabulon XLS -> TXT" "sheetkit load + read, .xlsx" "sheetkit load + read, .xls" \
      "floor: inflating every part" "library: libzip" "library: minizip" \
      "library: zlib" "library: libdeflate" "library: expat"; do
    row "$name" "$cells"
  done
}
read_targets() {
  local ours ogr opx
  ours=$(median "tabulon XLSX -> TXT")
  ogr=$(median "ogr2ogr XLSX -> CSV")
  opx=$(median "openpyxl read-only XLSX -> TXT")
  verdict "XLSX -> TXT at most 0.5 x ogr2ogr -f CSV" "$ours" \
    "$(awk -v c="$ogr" 'BEGIN { if (c != "") print c / 2 }')"
  verdict "XLSX -> TXT at least 20 x openpyxl read-only" "$ours" \
    "$(awk -v c="$opx" 'BEGIN { if (c != "") print c / 20 }')"
  verdict "peak reading the .xlsx at most 2 x the .xls" \
    "$(awk -v k="$(median "tabulon XLSX -> TXT" 4)" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(median "tabulon XLS -> TXT" 4)" 'BEGIN { print 2 * k / 1024 }')" MB
  if cmp -s cells.txt cells2.txt; then
    echo "  the tables of the .xlsx and of the .xls are the same"
  else
    echo "  the tables of the .xlsx and of the .xls differ in $(diff cells.txt cells2.txt | grep -c '^<') lines" \
      "(LibreOffice writes 15 significant digits into the .xlsx)"
  fi
}
# Writing: the workbook's text tables into a new .xlsx beside ogr2ogr -f XLSX
# from its grid CSVs, and into the LibreOffice .xlsx of the same cells (a
# copy of it each round) with every integer one larger, so that every
# sheet is written anew. The floor: deflating the new package's parts
# again (gzip -1 of their bytes), which any writer of it pays.
write_rounds() {
  rm -f new.xlsx ogr.xlsx
  measure "tabulon TXT -> new XLSX" "$tabulon" To=new.xlsx DRV=TXT Cont=book.content.txt \
    Sheet=book.sheets.txt /CE /Auto
  measure "ogr2ogr grid CSV -> XLSX" ogr2ogr -f XLSX ogr.xlsx book.grid
  cp book.xlsx edit.xlsx
  measure "tabulon TXT -> existing XLSX" "$tabulon" To=edit.xlsx DRV=TXT Cont=changed.txt \
    Sheet=book.sheets.txt /Auto
  rm -rf floor && mkdir floor && (cd floor && unzip -q ../new.xlsx)
  measure "floor: deflating the new parts" sh -c 'find floor -type f -exec cat {} + | gzip -1 >/dev/null'
}
write_rows() {
  local name
  for name in "tabulon TXT -> new XLSX" "ogr2ogr grid CSV -> XLSX" \
      "tabulon TXT -> existing XLSX" "floor: deflating the new parts"; do
    row "$name" "$cells"
  done
}
write_targets() {
  local new ogr edit
  new=$(median "tabulon TXT -> new XLSX")
  ogr=$(median "ogr2ogr grid CSV -> XLSX")
  edit=$(median "tabulon TXT -> existing XLSX")
  verdict "TXT -> new XLSX at most 0.5 x ogr2ogr -f XLSX" "$new" \
    "$(awk -v c="$ogr" 'BEGIN { if (c != "") print c / 2 }')"
  verdict "TXT -> existing 1M-cell XLSX at most 2 x a new one" "$edit" \
    "$(awk -v c="$new" 'BEGIN { if (c != "") print c * 2 }')"
  # What was written reads back: the new .xlsx gives the tables it was
  # written from, the edited one as many records.
  if [ -f new.xlsx ] && [ -f edit.xlsx ]; then
    rm -f back.txt back-s.txt edit-back.txt edit-back-s.txt
    "$tabulon" From=new.xlsx DRV=TXT Cont=back.txt Sheet=back-s.txt /CC /CS /Auto
    "$tabulon" From=edit.xlsx DRV=TXT Cont=edit-back.txt Sheet=edit-back-s.txt /CC /CS /Auto
    if cmp -s back.txt book.content.txt; then
      echo "  the new .xlsx reads back as the tables it was written from"
    else
      echo "  the new .xlsx reads back different in $(diff back.txt book.content.txt | grep -c '^<') lines"
    fi
    echo "  the edited .xlsx reads back $(wc -l < edit-back.txt) records of $(wc -l < changed.txt) written"
  fi
}

for size in $sizes; do
  rm -rf book.* ogr-* ./*.txt ./*.xlsx floor
  echo "making the $size workbook (gen_workbook.py, then LibreOffice to .xlsx) ..." >&2
  $py "$gen" --size "$size" --out book >/dev/null
  soffice -env:UserInstallation="file://$work/lo-profile" --headless --convert-to xlsx \
    book.xls >/dev/null 2>&1
  cells=$($py -c 'import json; print(json.load(open("book.meta.json"))["cells"])')
  # The tables with every integer one larger (text lines: S,R,C,0,T,value).
  awk -F, 'BEGIN { OFS = "," } { sub(/\r$/, "") } $5 == 1 { $6 = $6 + 1 } { print $0 "\r" }' \
    book.content.txt > changed.txt
  for ((r = 1; r <= rounds; ++r)); do
    echo "  $size: round $r of $rounds" >&2
    read_rounds
    write_rounds
  done
  echo
  echo "Workbook $size: $cells cells; the .xlsx $(( $(stat -c %s book.xlsx) / 1024 )) KiB," \
    "the .xls $(( $(stat -c %s book.xls) / 1024 )) KiB; $rounds rounds, median [range]:"
  read_rows
  write_rows
  read_targets
  write_targets
done

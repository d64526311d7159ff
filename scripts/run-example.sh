#!/usr/bin/env bash
# The main job: builds tabulon and converts the bundled example workbook
# (examples/example.xls) into the tables of every storage kind this build has
# (TXT always; DBF and TPS once their engines are built) and back into
# workbooks, and into a SQLite database through ODBC (its tables made with
# examples/odbc-sqlite.sql) and back; the text tables also into a new .xlsx
# workbook and back into text tables; then says where the results are.
#   scripts/run-example.sh            results in out/example/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target tabulon
tabulon=build/app/tabulon
book=examples/example.xls
out=out/example
rm -rf "$out"
mkdir -p "$out"

run() {  # prints the command, runs it, stops the job when it fails
  echo "+ tabulon ${*}"
  if ! "$tabulon" "$@"; then
    echo "run-example: tabulon failed (exit status $?)" >&2
    exit 1
  fi
}

for kind in $(cat build/app/kinds.txt); do
  ext=$(echo "$kind" | tr 'A-Z' 'a-z')
  cells=$out/cells.$ext
  sheets=$out/sheets.$ext
  # The workbook into the CONTENT and SHEETS tables, emptied first.
  run From="$book" DRV="$kind" Cont="$cells" Sheet="$sheets" /CC /CS /Auto
  # The tables into a new workbook.
  run To="$out/from-$ext.xls" DRV="$kind" Cont="$cells" Sheet="$sheets" /CE /Auto
  # The tables into a copy of the example, whose template row (row 2 of the
  # third sheet) is first cloned three times.
  cp "$book" "$out/cloned-$ext.xls"
  run To="$out/cloned-$ext.xls" DRV="$kind" Cont="$cells" Sheet="$sheets" \
    MulSheet=3 MulRow=2 MulCount=3 /Auto
done

# The text tables into a new Office Open XML workbook, and that workbook into
# text tables again.
run To="$out/from-txt.xlsx" DRV=TXT Cont="$out/cells.txt" Sheet="$out/sheets.txt" /CE /Auto
run From="$out/from-txt.xlsx" DRV=TXT Cont="$out/cells-xlsx.txt" Sheet="$out/sheets-xlsx.txt" \
  /CC /CS /Auto

if [ "$(cat build/app/odbc.txt 2>/dev/null)" = "ON" ]; then
  # The ODBC kind: a SQLite database reached through the SQLite ODBC driver,
  # no data source set up; its tables are made by the shipped statements.
  db=$out/example.db
  sqlite3 "$db" < examples/odbc-sqlite.sql
  connect="DRIVER=SQLite3;Database=$db"
  run From="$book" DRV=ODBC Odbc="$connect" Cont=content Sheet=sheets /CC /CS /Auto
  run To="$out/from-odbc.xls" DRV=ODBC Odbc="$connect" Cont=content Sheet=sheets /CE /Auto
fi

echo
echo "Results in $out/:"
for f in "$out"/*; do
  case "$f" in
    *.xls | *.xlsx) what="workbook written by tabulon" ;;
    *.dbt) what="memo file of the CONTENT table (whole texts)" ;;
    *.db) what="SQLite database with the content and sheets tables (ODBC)" ;;
    */cells-xlsx.txt) what="CONTENT table read back from from-txt.xlsx" ;;
    */sheets-xlsx.txt) what="SHEETS table read back from from-txt.xlsx" ;;
    */cells.*) what="CONTENT table (one record per cell)" ;;
    */sheets.*) what="SHEETS table (one record per sheet)" ;;
    *) what="" ;;
  esac
  printf '  %-28s %s\n' "$f" "$what"
done
if [ -f "$out/cells.txt" ]; then
  echo
  echo "First lines of $out/cells.txt (sheet,row,col,style,type,value):"
  head -n 6 "$out/cells.txt" | sed 's/^/  /'
fi

#!/usr/bin/env bash
# Batch writing: workbooks into DBF, TPS and TXT tables and the DBF and TPS
# tables back into workbooks, beside the peers: ogr2ogr (XLS to .dbf through
# the ESRI Shapefile driver, which never flushes and keeps no memos, and XLS
# to CSV) and python3-xlrd + python3-dbf. The per-record mode
# (TABULON_COMMIT=record) runs beside at the smallest size only: it costs one
# or more disk flushes per record. Prints seconds, cells per second, peak
# memory and the targets. The memory target is judged on a run's own memory:
# its peak less the program's base, the peak of a run that does nothing but
# print its usage message (shared libraries, code page tables); both figures
# are printed.
#   bench/batch/run.sh                      CELLS="100000 1000000"
#   CELLS=200000 PER_RECORD=0 bench/batch/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
scripts/bootstrap.sh scripts/packages.txt bench/packages.txt
sizes=${CELLS:-100000 1000000}
per_record=${PER_RECORD:-1}
build=${BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target tabulon >/dev/null
tabulon=$root/$build/app/tabulon
py=/usr/bin/python3
work=$(mktemp -d /tmp/tabulon-batch-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The program's base: the peak of a run that only prints its usage message.
/usr/bin/time -f "%M" -o base.txt "$tabulon" >/dev/null 2>&1 || true
base_kb=$(tail -n 1 base.txt)
echo "the program's base (a run that does nothing): $(awk -v k="$base_kb" 'BEGIN { printf "%.1f", k / 1024 }') MB" >&2

declare -A secs mem
# measure NAME COMMAND...: runs once in a clean directory, records "seconds peak-kB".
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>err.txt || {
    echo "$name failed:" >&2; cat err.txt >&2; secs[$name]=; mem[$name]=; return 0; }
  read -r s m < time.txt
  secs[$name]=$s
  mem[$name]=$m
}
row() {  # name, cells
  local name=$1 n=$2
  [ -n "${secs[$name]:-}" ] || { printf '  %-40s   (not run)\n' "$name"; return; }
  local own=
  case $name in tabulon*|"per record"*)
    own=$(awk -v k="${mem[$name]}" -v b="$base_kb" 'BEGIN { printf "(own %.1f MB)", (k - b) / 1024 }') ;;
  esac
  printf '  %-40s %8s s %10s cells/s %8s MB %s\n' "$name" "${secs[$name]}" \
    "$(awk -v n="$n" -v s="${secs[$name]}" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')" \
    "$(awk -v k="${mem[$name]}" 'BEGIN { printf "%.1f", k / 1024 }')" "$own"
}
verdict() {  # text, ours, limit[, unit]
  awk -v t="$1" -v a="$2" -v b="$3" -v u="${4:-s}" 'BEGIN {
    if (a == "" || b == "") { printf "  target %s: not measured\n", t; exit }
    printf "  target %s: %.2f %s against %.2f %s (%s)\n", t, a, u, b, u, (a <= b ? "met" : "MISSED") }'
}

for cells in $sizes; do
  rm -rf ./*
  echo "making a workbook of $cells cells with xlwt ..." >&2
  $py "$root/bench/transfer/peers.py" make book.xls "$cells"
  book_kb=$(( $(stat -c %s book.xls) / 1024 ))
  for kind in DBF TPS TXT; do
    ext=$(echo "$kind" | tr A-Z a-z)
    measure "tabulon XLS -> $kind" "$tabulon" From=book.xls DRV=$kind Cont=cells.$ext \
      Sheet=sheets.$ext /CC /CS /Auto
  done
  stored=$(wc -l < cells.txt)
  for kind in DBF TPS TXT; do
    ext=$(echo "$kind" | tr A-Z a-z)
    measure "tabulon $kind -> XLS" "$tabulon" To=out-$ext.xls DRV=$kind Cont=cells.$ext \
      Sheet=sheets.$ext /CE /Auto
  done
  measure "ogr2ogr XLS -> .dbf (Shapefile)" ogr2ogr -f "ESRI Shapefile" -overwrite ogr-dbf book.xls
  measure "ogr2ogr XLS -> CSV" ogr2ogr -f CSV -overwrite ogr-csv book.xls
  measure "python3-xlrd + python3-dbf" $py "$root/bench/dbase/peer_transfer.py" book.xls \
    peer-cells.dbf peer-sheets.dbf
  if [ "$per_record" = 1 ] && [ "$cells" = "${sizes%% *}" ]; then
    for kind in DBF TPS; do
      ext=$(echo "$kind" | tr A-Z a-z)
      measure "per record: XLS -> $kind" env TABULON_COMMIT=record "$tabulon" From=book.xls \
        DRV=$kind Cont=rec-cells.$ext Sheet=rec-sheets.$ext /CC /CS /Auto
      measure "per record: $kind -> XLS" env TABULON_COMMIT=record "$tabulon" To=rec-$ext.xls \
        DRV=$kind Cont=rec-cells.$ext Sheet=rec-sheets.$ext /CE /Auto
    done
  fi

  echo
  echo "Workbook of $cells cells ($stored stored, the file $book_kb KiB):"
  for name in "tabulon XLS -> DBF" "tabulon XLS -> TPS" "tabulon XLS -> TXT" \
      "ogr2ogr XLS -> .dbf (Shapefile)" "ogr2ogr XLS -> CSV" "python3-xlrd + python3-dbf" \
      "tabulon DBF -> XLS" "tabulon TPS -> XLS" "tabulon TXT -> XLS" \
      "per record: XLS -> DBF" "per record: XLS -> TPS" "per record: DBF -> XLS" \
      "per record: TPS -> XLS"; do
    [ -n "${secs[$name]+x}" ] && row "$name" "$stored"
  done
  ogr=${secs[ogr2ogr XLS -> .dbf (Shapefile)]:-}
  csv=${secs[ogr2ogr XLS -> CSV]:-}
  verdict "XLS -> DBF no slower than ogr2ogr -> .dbf" "${secs[tabulon XLS -> DBF]:-}" "$ogr"
  verdict "XLS -> TPS no slower than ogr2ogr -> .dbf" "${secs[tabulon XLS -> TPS]:-}" "$ogr"
  verdict "XLS -> TXT at most half of ogr2ogr -> CSV" "${secs[tabulon XLS -> TXT]:-}" \
    "$(awk -v c="$csv" 'BEGIN { if (c != "") print c / 2 }')"
  for kind in DBF TPS; do
    verdict "$kind -> XLS at 1,000,000 cells/s" "${secs[tabulon $kind -> XLS]:-}" \
      "$(awk -v n="$stored" 'BEGIN { print n / 1000000 }')"
  done
  for kind in DBF TPS TXT; do
    peak=${mem[tabulon XLS -> $kind]:-}
    verdict "XLS -> $kind own memory within 3 x the workbook" \
      "$(awk -v k="$peak" -v b="$base_kb" 'BEGIN { if (k != "") print (k - b) / 1024 }')" \
      "$(awk -v b="$book_kb" 'BEGIN { print 3 * b / 1024 }')" MB
    [ -n "$peak" ] && awk -v k="$peak" -v b="$base_kb" 'BEGIN {
      printf "    (peak %.1f MB less the base %.1f MB)\n", k / 1024, b / 1024 }'
  done
  unset secs mem
  declare -A secs mem
done

#!/usr/bin/env bash
# Batch writing: workbooks into DBF, TPS and TXT tables and the tables back
# into workbooks, beside the peers ogr2ogr (XLS to .dbf through the ESRI
# Shapefile driver, which writes one plain row per sheet row, keeps no memos
# and never flushes; and XLS to CSV). The workbooks come from
# /work/shared/bench/gen_workbook.py (40 % integers, 30 % floats, 25 % short
# and 5 % long texts).
#
# Every size runs ROUNDS rounds; each round runs every one of our runs and
# every peer once, our runs and the peers' taking turns (which goes first
# alternates from round to round), and measures the disk's floors in the same
# directory: the durable sequential write speed (1 MiB pieces, each pwrite
# then fdatasync) and the latency of one flush. Printed: the median of each
# figure with its range, the ratio to each target, and "met" or "missed".
#
# The DBF target: at most 0.8 x ogr2ogr's .dbf time, or, when the disk's
# durable write speed makes that impossible (writing the bytes of the DBF and
# DBT files durably takes longer than that), within 1.3 x of that floor.
#
# Memory is judged on a run's own memory: its peak less the program's base,
# the peak of a run that does nothing but print its usage message.
#
#   bench/batch/run.sh                          SIZES="100k 1m" ROUNDS=5
#   SIZES=1m ROUNDS=3 bench/batch/run.sh
#   BIG=1 bench/batch/run.sh    also XLS -> TPS at 5M cells (32 sheets of
#                               7813 rows of 20 cells; the generator makes at
#                               most 32 sheets): the cost per cell from 100k
#   NAMES=100000                the count of sheet names written To= a new
#                               workbook (0 skips it)
#   PER_RECORD=1                the per-record mode (TABULON_COMMIT=record)
#                               once at the smallest size
#   PYPEER=1                    python3-xlrd + python3-dbf once at the
#                               smallest size
#   BOOKS=DIR                   keeps the generated workbooks in DIR and
#                               takes them from there on later runs
#   BASE=PROGRAM                another build of tabulon (an earlier commit,
#                               say) whose XLS -> DBF, XLS -> TPS and
#                               TPS -> XLS runs join the same rounds, for a
#                               before-and-after on the same disk and load
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
scripts/bootstrap.sh scripts/packages.txt bench/packages.txt
sizes=${SIZES:-100k 1m}
rounds=${ROUNDS:-5}
big=${BIG:-0}
names=${NAMES:-100000}
per_record=${PER_RECORD:-0}
pypeer=${PYPEER:-0}
build=${BUILD:-build-bench}
gen=${GEN:-/work/shared/bench/gen_workbook.py}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target tabulon batch_floor >/dev/null
tabulon=$root/$build/app/tabulon
floor=$root/$build/bench/batch/batch_floor
py=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/tabulon-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

/usr/bin/time -f "%M" -o base.txt "$tabulon" >/dev/null 2>&1 || true
base_kb=$(tail -n 1 base.txt)
echo "the program's base (a run that does nothing): $(awk -v k="$base_kb" 'BEGIN { printf "%.1f", k / 1024 }') MB" >&2

# make_book NAME GENERATOR-ARGUMENTS...: book.xls and book.meta.json.
make_book() {
  local name=$1; shift
  if [ -n "${BOOKS:-}" ] && [ -f "$BOOKS/$name.xls" ] && [ -f "$BOOKS/$name.meta.json" ]; then
    cp "$BOOKS/$name.xls" book.xls; cp "$BOOKS/$name.meta.json" book.meta.json; return
  fi
  echo "making the $name workbook ..." >&2
  $py "$gen" "$@" --out book >/dev/null
  rm -rf book.grid book.content.txt book.sheets.txt
  if [ -n "${BOOKS:-}" ]; then
    mkdir -p "$BOOKS"; cp book.xls "$BOOKS/$name.xls"; cp book.meta.json "$BOOKS/$name.meta.json"
  fi
}

source "$root/bench/lib.sh"
row() {  # name, cells
  local name=$1 n=$2 st mm
  st=$(figures "$name" 3)
  [ -n "$st" ] || { printf '  %-34s (not run)\n' "$name"; return; }
  mm=$(figures "$name" 4)
  awk -v name="$name" -v n="$n" -v st="$st" -v mm="$mm" -v b="$base_kb" 'BEGIN {
    split(st, t, " "); split(mm, m, " ")
    own = ""
    if (name ~ /^tabulon|^per record/) own = sprintf(" (own %.1f MB)", (m[1] - b) / 1024)
    printf "  %-34s %7.3f s [%.3f-%.3f] %10.0f cells/s %7.1f MB%s\n", name, t[1], t[2], t[3],
      (t[1] > 0 ? n / t[1] : 0), m[1] / 1024, own }'
}

from_run() {  # kind: a fresh pair of tables from the workbook
  local ext
  ext=$(echo "$1" | tr A-Z a-z)
  rm -f cells."$ext" sheets."$ext"
  [ "$1" = DBF ] && rm -f cells.dbt
  measure "tabulon XLS -> $1" "$tabulon" From=book.xls DRV="$1" Cont=cells."$ext" \
    Sheet=sheets."$ext" /CC /CS /Auto
}
to_run() {  # kind: the tables of the last from_run into a new workbook
  local ext
  ext=$(echo "$1" | tr A-Z a-z)
  rm -f out-"$ext".xls
  measure "tabulon $1 -> XLS" "$tabulon" To=out-"$ext".xls DRV="$1" Cont=cells."$ext" \
    Sheet=sheets."$ext" /CE /Auto
}
base_runs() {  # the other build's runs, into tables of their own
  [ -n "${BASE:-}" ] || return 0
  rm -f base-cells.dbf base-cells.dbt base-sheets.dbf base-cells.tps base-sheets.tps base-out.xls
  measure "base XLS -> DBF" "$BASE" From=book.xls DRV=DBF Cont=base-cells.dbf \
    Sheet=base-sheets.dbf /CC /CS /Auto
  measure "base XLS -> TPS" "$BASE" From=book.xls DRV=TPS Cont=base-cells.tps \
    Sheet=base-sheets.tps /CC /CS /Auto
  measure "base TPS -> XLS" "$BASE" To=base-out.xls DRV=TPS Cont=base-cells.tps \
    Sheet=base-sheets.tps /CE /Auto
}
peer_dbf() { measure "ogr2ogr XLS -> .dbf" ogr2ogr -f "ESRI Shapefile" -overwrite ogr-dbf book.xls; }
peer_csv() { measure "ogr2ogr XLS -> CSV" ogr2ogr -f CSV -overwrite ogr-csv book.xls; }
floors() {  # the disk's floors in this directory
  local bytes=$1
  sample "floor: durable write of the DBF files" "$("$floor" durable floor.bin "$bytes")"
  sample "floor: durable write of 256 MiB" "$("$floor" durable floor.bin 268435456)"
  sample "floor: one flush" "$("$floor" flush floor.bin 200)"
}

declare -A cells_of per_cell per_cell_base
for size in $sizes; do
  rm -rf ./*.xls ./*.dbf ./*.dbt ./*.tps ./*.txt ogr-* book.*
  make_book "$size" --size "$size"
  cells=$($py -c 'import json; print(json.load(open("book.meta.json"))["cells"])')
  cells_of[$size]=$cells
  book_kb=$(( $(stat -c %s book.xls) / 1024 ))
  from_run DBF
  dbf_bytes=$(( $(stat -c %s cells.dbf) + $(stat -c %s cells.dbt) + $(stat -c %s sheets.dbf) ))
  for ((r = 1; r <= rounds; ++r)); do
    echo "  $size: round $r of $rounds" >&2
    if (( r % 2 )); then
      base_runs; peer_dbf; from_run DBF; from_run TPS; peer_dbf; peer_csv; from_run TXT
    else
      from_run DBF; peer_dbf; from_run TPS; from_run TXT; peer_csv; peer_dbf; base_runs
    fi
    for kind in DBF TPS TXT; do to_run "$kind"; done
    floors "$dbf_bytes"
  done
  if [ "$pypeer" = 1 ] && [ "$size" = "${sizes%% *}" ]; then
    measure "python3-xlrd + python3-dbf" $py "$root/bench/dbase/peer_transfer.py" book.xls \
      peer-cells.dbf peer-sheets.dbf
  fi
  if [ "$per_record" = 1 ] && [ "$size" = "${sizes%% *}" ]; then
    for kind in DBF TPS; do
      ext=$(echo "$kind" | tr A-Z a-z)
      measure "per record: XLS -> $kind" env TABULON_COMMIT=record "$tabulon" From=book.xls \
        DRV=$kind Cont=rec-cells.$ext Sheet=rec-sheets.$ext /CC /CS /Auto
      measure "per record: $kind -> XLS" env TABULON_COMMIT=record "$tabulon" To=rec-$ext.xls \
        DRV=$kind Cont=rec-cells.$ext Sheet=rec-sheets.$ext /CE /Auto
    done
  fi

  echo
  echo "Workbook $size: $cells cells, the file $book_kb KiB; $rounds rounds, median [range]:"
  for name in "tabulon XLS -> DBF" "tabulon XLS -> TPS" "tabulon XLS -> TXT" \
      "ogr2ogr XLS -> .dbf" "ogr2ogr XLS -> CSV" "python3-xlrd + python3-dbf" \
      "tabulon DBF -> XLS" "tabulon TPS -> XLS" "tabulon TXT -> XLS" \
      "base XLS -> DBF" "base XLS -> TPS" "base TPS -> XLS" "per record: XLS -> DBF" "per record: XLS -> TPS" "per record: DBF -> XLS" \
      "per record: TPS -> XLS"; do
    [ -n "$(figures "$name" 3)" ] && row "$name" "$cells"
  done
  durable=$(figures "floor: durable write of 256 MiB" 3)
  flush=$(figures "floor: one flush" 3)
  dbf_floor=$(median "floor: durable write of the DBF files")
  awk -v d="$durable" -v f="$flush" -v b="$dbf_bytes" -v df="$(figures "floor: durable write of the DBF files" 3)" 'BEGIN {
    split(d, a, " "); split(f, l, " "); split(df, x, " ")
    printf "  floor: durable sequential writes %.0f MB/s [%.0f-%.0f], one flush %.2f ms [%.2f-%.2f]\n",
      268.435456 / a[1], 268.435456 / a[3], 268.435456 / a[2], l[1] * 1000, l[2] * 1000, l[3] * 1000
    printf "  floor: the DBF and DBT files (%.0f MB) written durably: %.3f s [%.3f-%.3f]\n",
      b / 1e6, x[1], x[2], x[3] }'
  ogr=$(median "ogr2ogr XLS -> .dbf")
  csv=$(median "ogr2ogr XLS -> CSV")
  ours_dbf=$(median "tabulon XLS -> DBF")
  ours_tps=$(median "tabulon XLS -> TPS")
  judged=$([ "$size" = 1m ] && echo "" || echo " (judged at 1m)")
  awk -v a="$ours_tps" -v o="$ogr" -v j="$judged" 'BEGIN {
    if (a == "" || o == "") { print "  target XLS -> TPS: not measured"; exit }
    printf "  target XLS -> TPS at most 0.7 x ogr2ogr -> .dbf%s: %.3f s against %.3f s, ratio to ogr2ogr %.2f (%s)\n",
      j, a, 0.7 * o, a / o, (a <= 0.7 * o ? "met" : "missed") }'
  awk -v a="$ours_dbf" -v o="$ogr" -v f="$dbf_floor" -v j="$judged" 'BEGIN {
    if (a == "" || o == "" || f == "") { print "  target XLS -> DBF: not measured"; exit }
    impossible = f > 0.8 * o
    met = a <= 0.8 * o || (impossible && a <= 1.3 * f)
    printf "  target XLS -> DBF at most 0.8 x ogr2ogr -> .dbf, or 1.3 x the floor where that is impossible%s:\n", j
    printf "    %.3f s; 0.8 x ogr2ogr %.3f s (ratio to ogr2ogr %.2f), 1.3 x floor %.3f s (ratio to the floor %.2f)%s (%s)\n",
      a, 0.8 * o, a / o, 1.3 * f, a / f, (impossible ? "; the floor rules it out" : ""),
      (met ? "met" : "missed") }'
  verdict "XLS -> TXT at most 0.5 x ogr2ogr -> CSV" "$(median "tabulon XLS -> TXT")" \
    "$(awk -v c="$csv" 'BEGIN { if (c != "") print c / 2 }')"
  at_least "TPS -> XLS at 2.5M cells/s$judged" \
    "$(awk -v n="$cells" -v s="$(median "tabulon TPS -> XLS")" 'BEGIN { if (s != "") print n / s }')" \
    2500000 cells/s
  at_least "DBF -> XLS at 1M cells/s" \
    "$(awk -v n="$cells" -v s="$(median "tabulon DBF -> XLS")" 'BEGIN { if (s != "") print n / s }')" \
    1000000 cells/s
  if [ -n "${BASE:-}" ]; then
    for run in "XLS -> DBF" "XLS -> TPS" "TPS -> XLS"; do
      awk -v r="$run" -v a="$(median "tabulon $run")" -v b="$(median "base $run")" 'BEGIN {
        if (a != "" && b != "") printf "  %s against the base build: %.3f s against %.3f s, ratio %.2f\n", r, a, b, a / b }'
    done
  fi
  for kind in DBF TPS TXT; do
    peak=$(median "tabulon XLS -> $kind" 4)
    verdict "XLS -> $kind own memory within 3 x the workbook" \
      "$(awk -v k="$peak" -v b="$base_kb" 'BEGIN { if (k != "") print (k - b) / 1024 }')" \
      "$(awk -v b="$book_kb" 'BEGIN { print 3 * b / 1024 }')" MB
  done
  per_cell[$size]=$(awk -v s="$ours_tps" -v n="$cells" 'BEGIN { if (s != "") print s / n }')
  per_cell_base[$size]=$(awk -v s="$(median "base XLS -> TPS")" -v n="$cells" 'BEGIN { if (s != "") print s / n }')
done

if [ "$big" = 1 ]; then
  size=5m
  rm -rf ./*.xls ./*.dbf ./*.dbt ./*.tps ./*.txt ogr-* book.*
  make_book 5m --sheets 32 --rows 7813 --cols 20
  cells=$($py -c 'import json; print(json.load(open("book.meta.json"))["cells"])')
  big_rounds=$(( rounds < 3 ? rounds : 3 ))
  for ((r = 1; r <= big_rounds; ++r)); do
    echo "  5m: round $r of $big_rounds" >&2
    from_run TPS
    if [ -n "${BASE:-}" ]; then
      rm -f base-cells.tps base-sheets.tps
      measure "base XLS -> TPS" "$BASE" From=book.xls DRV=TPS Cont=base-cells.tps \
        Sheet=base-sheets.tps /CC /CS /Auto
    fi
  done
  echo
  echo "Workbook 5m: $cells cells; $big_rounds rounds:"
  row "tabulon XLS -> TPS" "$cells"
  [ -n "${BASE:-}" ] && row "base XLS -> TPS" "$cells"
  per_cell[5m]=$(awk -v s="$(median "tabulon XLS -> TPS")" -v n="$cells" 'BEGIN { print s / n }')
  per_cell_base[5m]=$(awk -v s="$(median "base XLS -> TPS")" -v n="$cells" 'BEGIN { if (s != "") print s / n }')
fi
first=${sizes%% *}
for size in 1m 5m; do
  [ -n "${per_cell[$size]:-}" ] && [ -n "${per_cell[$first]:-}" ] && [ "$size" != "$first" ] || continue
  awk -v a="${per_cell[$size]}" -v b="${per_cell[$first]}" -v s="$size" -v f="$first" \
      -v ba="${per_cell_base[$size]:-}" -v bb="${per_cell_base[$first]:-}" 'BEGIN {
    printf "  target XLS -> TPS cost per cell at most 1.15 x from %s to %s: %.3f us against %.3f us, ratio %.2f (%s)\n",
      f, s, a * 1e6, b * 1e6, a / b, (a <= 1.15 * b ? "met" : "missed")
    if (ba != "" && bb != "")
      printf "    the base build: %.3f us against %.3f us, ratio %.2f\n", ba * 1e6, bb * 1e6, ba / bb }'
done

if [ "$names" -gt 0 ]; then
  size=names
  echo
  echo "$names sheet names written To= a new workbook (refused: a workbook holds 65535 sheets):"
  for kind in DBF TPS TXT; do
    ext=$(echo "$kind" | tr A-Z a-z)
    rm -f names-cells.* names-sheets.*
    "$floor" sheets "$kind" names-cells."$ext" names-sheets."$ext" "$names"
    refused=yes
    for ((r = 1; r <= 3; ++r)); do
      rm -f names.xls
      start=$EPOCHREALTIME
      "$tabulon" To=names.xls DRV="$kind" Cont=names-cells."$ext" Sheet=names-sheets."$ext" \
        /CE /Auto >/dev/null 2>err.txt && refused=no
      sample "names $kind" "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')"
    done
    message=$(head -c 200 err.txt | tr '\n' ' ')
    if [ "$refused" = yes ]; then
      verdict "$kind: $names names refused within 1 s ($message)" "$(median "names $kind")" 1
    else
      echo "  target $kind: $names names refused within 1 s: not refused (missed)"
    fi
  done
fi

#!/usr/bin/env bash
# The ODBC kind's speed and memory: the workbook of 1,000,000 cells that
# ../shared/bench/gen_workbook.py makes (--size 1m) into SQLite (the SQLite
# ODBC driver), PostgreSQL over loopback TCP (psqlODBC) and MariaDB over
# loopback TCP (MariaDB Connector/ODBC), beside ogr2ogr loading the same
# workbook into the same databases, in alternating rounds; then the tables
# back into a workbook, with the peak memory of each. Tabulon runs twice a
# round into SQLite and PostgreSQL: the databases' own bulk path, and the
# ODBC forms alone (TABULON_ODBC_BULK=0). The floor is the same workbook into
# TXT tables. Each table is emptied before a run, outside the time measured;
# ogr2ogr makes new tables each time.
#   bench/odbc/run.sh [--size 1m|100k|10k] [--rounds 3]
# Prints medians with their ranges and "met" or "missed" for each target:
# into SQLite and PostgreSQL at most 1x ogr2ogr; each way back at most 3.5x
# the size of the workbook in peak memory. The servers are throw-away ones
# (scripts/pg-test-server.sh, scripts/mariadb-test-server.sh), stopped at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
size=1m rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--size 1m|100k|10k] [--rounds N]" >&2; exit 2 ;;
  esac
done
build="$root/build-bench"
"$root/scripts/bootstrap.sh" "$root/scripts/packages.txt" "$root/bench/packages.txt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_TESTS=OFF \
  -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target tabulon >/dev/null
tabulon="$build/app/tabulon"
py=/usr/bin/python3
gen=${GEN_WORKBOOK:-$root/../shared/bench/gen_workbook.py}
[ -f "$gen" ] || gen=/work/shared/bench/gen_workbook.py

work=$(mktemp -d /tmp/tabulon-odbc-bench-XXXXXX)
pg_info="$work/pg.txt" maria_info="$work/maria.txt"
cleanup() {
  "$root/scripts/pg-test-server.sh" stop "$pg_info" || true
  "$root/scripts/mariadb-test-server.sh" stop "$maria_info" || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pg_port=$(free_port)
TABULON_PG_TCP_PORT=$pg_port "$root/scripts/pg-test-server.sh" start "$pg_info"
"$root/scripts/mariadb-test-server.sh" start "$maria_info"
maria_port=$(sed -n 3p "$maria_info")
echo "making the workbook (gen_workbook.py --size $size) ..." >&2
$py "$gen" --size "$size" --out "$work/book" >/dev/null
book="$work/book.xls"
book_bytes=$(stat -c %s "$book")

psql_() { psql -h 127.0.0.1 -p "$pg_port" -U tabulon -d postgres -q -At "$@"; }
maria_() { mariadb --no-defaults -h 127.0.0.1 -P "$maria_port" -u tabulon -N -B "$@"; }
sqlite3 "$work/t.db" <"$root/examples/odbc-sqlite.sql"
psql_ -f "$root/examples/odbc-postgresql.sql"
maria_ tabulon <"$root/examples/odbc-mariadb.sql"
maria_ -e "CREATE DATABASE ogr"
lite_connect="DRIVER=SQLite3;Database=$work/t.db"
pg_connect="DRIVER={PostgreSQL Unicode};Servername=127.0.0.1;Port=$pg_port;Database=postgres;UID=tabulon"
maria_connect="DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=$maria_port;DATABASE=tabulon;UID=tabulon"
keys=(DRV=ODBC Cont=content Sheet=sheets)

# run NAME COMMAND...: one timed run; appends "seconds peak-kB" to $work/NAME.
run() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    echo "$name failed:" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/time" >>"$work/$name"
}
empty() {
  case "$1" in
    lite) sqlite3 "$work/t.db" 'DELETE FROM content; DELETE FROM sheets; VACUUM' ;;
    pg) psql_ -c 'TRUNCATE content, sheets' ;;
    maria) maria_ tabulon -e 'TRUNCATE content; TRUNCATE sheets' ;;
  esac
}

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds ..." >&2
  run floor "$tabulon" "From=$book" DRV=TXT "Cont=$work/c.txt" "Sheet=$work/s.txt" /CC /CC /CS /Auto
  empty lite; run lite_odbc env TABULON_ODBC_BULK=0 "$tabulon" "From=$book" "${keys[@]}" "Odbc=$lite_connect" /CC /CS /Auto
  rm -f "$work/ogr.sqlite"; run lite_ogr ogr2ogr -f SQLite "$work/ogr.sqlite" "$book"
  empty lite; run lite "$tabulon" "From=$book" "${keys[@]}" "Odbc=$lite_connect" /CC /CS /Auto
  empty pg; run pg_odbc env TABULON_ODBC_BULK=0 "$tabulon" "From=$book" "${keys[@]}" "Odbc=$pg_connect" /CC /CS /Auto
  psql_ -c 'SET client_min_messages = warning; DROP SCHEMA IF EXISTS ogr CASCADE; CREATE SCHEMA ogr'
  run pg_ogr ogr2ogr --config PG_USE_COPY YES -f PostgreSQL \
    "PG:host=127.0.0.1 port=$pg_port dbname=postgres user=tabulon" -lco SCHEMA=ogr "$book"
  empty pg; run pg "$tabulon" "From=$book" "${keys[@]}" "Odbc=$pg_connect" /CC /CS /Auto
  empty maria; run maria "$tabulon" "From=$book" "${keys[@]}" "Odbc=$maria_connect" /CC /CS /Auto
  maria_ -e 'DROP DATABASE ogr; CREATE DATABASE ogr'
  run maria_ogr ogr2ogr -f MySQL "MYSQL:ogr,host=127.0.0.1,port=$maria_port,user=tabulon" "$book"
  run lite_back "$tabulon" "To=$work/back-lite.xls" "${keys[@]}" "Odbc=$lite_connect" /CE /Auto
  run pg_back "$tabulon" "To=$work/back-pg.xls" "${keys[@]}" "Odbc=$pg_connect" /CE /Auto
  run maria_back "$tabulon" "To=$work/back-maria.xls" "${keys[@]}" "Odbc=$maria_connect" /CE /Auto
done
echo "  records: SQLite $(sqlite3 "$work/t.db" 'SELECT count(*) FROM content')," \
  "PostgreSQL $(psql_ -c 'SELECT count(*) FROM content')," \
  "MariaDB $(maria_ tabulon -e 'SELECT count(*) FROM content')"

# stat NAME FIELD: "median min max" of a column (1 seconds, 2 peak kB).
stat_() { awk -v f="$2" '{ print $f }' "$work/$1" | sort -g | awk '{ v[NR] = $1 } END {
  printf "%s %s %s\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
line() {  # label name
  read -r m lo hi < <(stat_ "$2" 1)
  printf '  %-46s %6.2f s  [%.2f-%.2f]\n' "$1" "$m" "$lo" "$hi"
}
target() {  # label ours peer
  read -r a _ _ < <(stat_ "$2" 1)
  read -r b _ _ < <(stat_ "$3" 1)
  awk -v l="$1" -v a="$a" -v b="$b" 'BEGIN {
    printf "  target %-38s %.2f x ogr2ogr: %s\n", l, a / b, (a <= b ? "met" : "missed") }'
}
memory() {  # label name
  read -r m lo hi < <(stat_ "$2" 2)
  awk -v l="$1" -v m="$m" -v lo="$lo" -v hi="$hi" -v b="$book_bytes" 'BEGIN {
    limit = 3.5 * b / 1024
    printf "  %-46s %6.1f MB [%.1f-%.1f], %.2f x the workbook: %s\n", l, m / 1024, lo / 1024,
      hi / 1024, m / (b / 1024), (m <= limit ? "met" : "missed") }'
}
echo
echo "== $(basename "$book") ($((book_bytes / 1024)) kB) into the database, medians of $rounds"
line "floor: the same workbook into TXT tables" floor
line "tabulon into SQLite (bulk path)" lite
line "tabulon into SQLite (ODBC alone)" lite_odbc
line "ogr2ogr -f SQLite" lite_ogr
line "tabulon into PostgreSQL (bulk path)" pg
line "tabulon into PostgreSQL (ODBC alone)" pg_odbc
line "ogr2ogr -f PostgreSQL, PG_USE_COPY" pg_ogr
line "tabulon into MariaDB (ODBC)" maria
line "ogr2ogr -f MySQL" maria_ogr
target "into SQLite at most 1x:" lite lite_ogr
target "into PostgreSQL at most 1x:" pg pg_ogr
echo
echo "== the tables back into a new workbook, peak memory (at most 3.5x the workbook)"
line "tabulon from SQLite" lite_back
line "tabulon from PostgreSQL" pg_back
line "tabulon from MariaDB" maria_back
memory "peak from SQLite" lite_back
memory "peak from PostgreSQL" pg_back
memory "peak from MariaDB" maria_back

#!/usr/bin/env bash
# The ODBC kind's speed: a workbook of CELLS cells (made with python3-xlwt)
# into a SQLite database (the SQLite ODBC driver) and into PostgreSQL over
# loopback TCP (psqlODBC), and back into a workbook from each, beside
# ogr2ogr loading the same workbook into the same databases in the same run.
# The PostgreSQL server is a throw-away one (scripts/pg-test-server.sh),
# stopped at the end.
#   bench/odbc/run.sh [cells]     default 100000
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench"
cells=${1:-100000}
"$root/scripts/bootstrap.sh" "$root/scripts/packages.txt" "$root/bench/packages.txt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target tabulon >/dev/null
tabulon="$build/app/tabulon"

work=$(mktemp -d)
info="$work/pg.txt"
cleanup() {
  "$root/scripts/pg-test-server.sh" stop "$info" || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TABULON_PG_TCP_PORT=$port "$root/scripts/pg-test-server.sh" start "$info"
/usr/bin/python3 "$root/bench/dbase/make_workbook.py" "$work/book.xls" "$cells"

seconds() { local s=$(date +%s.%N); "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; awk -v a="$s" -v b="$(date +%s.%N)" 'BEGIN { print b - a }'; }
per_second() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t }'; }
line() { printf '  %-44s %6.2f s %9s cells per second\n' "$1" "$2" "$(per_second "$cells" "$2")"; }
psql_() { psql -h 127.0.0.1 -p "$port" -U tabulon -d postgres -q -At "$@"; }

sqlite3 "$work/t.db" < "$root/examples/odbc-sqlite.sql"
psql_ -f "$root/examples/odbc-postgresql.sql"
sqlite_connect="DRIVER=SQLite3;Database=$work/t.db"
pg_connect="DRIVER={PostgreSQL Unicode};Servername=127.0.0.1;Port=$port;Database=postgres;UID=tabulon"
keys=(DRV=ODBC Cont=content Sheet=sheets)

echo "== workbook of $cells cells into the database"
t=$(seconds "$tabulon" "From=$work/book.xls" "${keys[@]}" "Odbc=$sqlite_connect" /CC /CS /Auto)
line "tabulon into SQLite (ODBC)" "$t"
t=$(seconds ogr2ogr -f SQLite "$work/ogr.sqlite" "$work/book.xls")
line "ogr2ogr -f SQLite (one table per sheet)" "$t"
t=$(seconds "$tabulon" "From=$work/book.xls" "${keys[@]}" "Odbc=$pg_connect" /CC /CS /Auto)
line "tabulon into PostgreSQL over loopback" "$t"
psql_ -c "CREATE SCHEMA ogr"
t=$(seconds ogr2ogr -f PostgreSQL "PG:host=127.0.0.1 port=$port dbname=postgres user=tabulon" \
  -lco SCHEMA=ogr "$work/book.xls")
line "ogr2ogr -f PostgreSQL (one table per sheet)" "$t"
echo "  records: SQLite $(sqlite3 "$work/t.db" 'SELECT count(*) FROM content'), PostgreSQL $(psql_ -c 'SELECT count(*) FROM content')"

echo "== the tables back into a new workbook"
t=$(seconds "$tabulon" "To=$work/from-sqlite.xls" "${keys[@]}" "Odbc=$sqlite_connect" /CE /Auto)
line "tabulon from SQLite (ODBC)" "$t"
t=$(seconds "$tabulon" "To=$work/from-pg.xls" "${keys[@]}" "Odbc=$pg_connect" /CE /Auto)
line "tabulon from PostgreSQL over loopback" "$t"

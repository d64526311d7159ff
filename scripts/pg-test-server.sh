#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, on a Unix socket only.
#   scripts/pg-test-server.sh start INFO   initdb into a new temporary
#       directory and start the server there; INFO receives the directory
#       (which is also the socket directory) and the port, one a line
#   scripts/pg-test-server.sh stop INFO    stop that server and remove its directory
#   scripts/pg-test-server.sh halt INFO    stop it at once, keeping its data
#   scripts/pg-test-server.sh resume INFO  start a halted server again
# With TABULON_PG_TCP_PORT set the server also listens on 127.0.0.1 at that
# port (trust for "tabulon" there too), for the benchmarks over loopback.
# The server runs as an unprivileged user ("nobody" when started by root):
# PostgreSQL refuses to run as root. The superuser is "tabulon" with trust
# authentication on the socket; the role "ann" has the password "secret".
set -euo pipefail
cmd=${1:?start or stop}
info=${2:?info file}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bindir" ]; then echo "pg-test-server: PostgreSQL is not installed" >&2; exit 1; fi

as_user() {  # runs a command as the server's user
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    "$0" stop "$info"  # one left over from a run that was killed
    dir=$(mktemp -d /tmp/tabulon-pg-XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; fi
    port=${TABULON_PG_TCP_PORT:-5432}
    listen=
    if [ -n "${TABULON_PG_TCP_PORT:-}" ]; then listen=127.0.0.1; fi
    as_user "$bindir/initdb" -D "$dir/data" -U tabulon --auth-local=trust --auth-host=reject \
      -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # ann logs in with a password; tabulon without one.
    cat >"$dir/data/pg_hba.conf" <<EOF
local all tabulon trust
local all all scram-sha-256
host all tabulon 127.0.0.1/32 trust
EOF
    printf '%s\n%s\n%s\n' "$dir" "$port" "$listen" >"$info"
    "$0" resume "$info"
    as_user "$bindir/psql" -h "$dir" -p "$port" -U tabulon -d postgres -q -v ON_ERROR_STOP=1 \
      -c "CREATE ROLE ann LOGIN PASSWORD 'secret' CREATEDB" >/dev/null
    ;;
  resume)
    dir=$(sed -n 1p "$info")
    port=$(sed -n 2p "$info")
    listen=$(sed -n 3p "$info")
    as_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -c listen_addresses=$listen -p $port -c fsync=off -c full_page_writes=off" start \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    ;;
  halt)
    dir=$(sed -n 1p "$info")
    as_user "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    ;;
  stop)
    [ -f "$info" ] || exit 0
    dir=$(sed -n 1p "$info")
    if [ -d "$dir/data" ]; then
      as_user "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    case "$dir" in /tmp/tabulon-pg-*) rm -rf "$dir" ;; esac
    rm -f "$info"
    ;;
  *)
    echo "pg-test-server: start, stop, halt or resume" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# A throw-away MariaDB server for the tests, on a Unix socket and a free
# loopback port, run as an unprivileged user ("nobody" when started by root).
#   scripts/mariadb-test-server.sh start INFO   install a new data directory
#       into a temporary directory and start the server there; INFO receives
#       the directory, the socket and the port, one a line
#   scripts/mariadb-test-server.sh stop INFO    stop that server and remove its directory
#   scripts/mariadb-test-server.sh halt INFO    kill it at once, keeping its data
#   scripts/mariadb-test-server.sh resume INFO  start a halted server again
# The user "tabulon" logs in without a password, "ann" with the password
# "secret"; both may do anything in the database "tabulon". The session
# sql_mode is the server's default (strict).
set -euo pipefail
cmd=${1:?start or stop}
info=${2:?info file}
server=$(command -v mariadbd || echo /usr/sbin/mariadbd)
if [ ! -x "$server" ]; then echo "mariadb-test-server: MariaDB is not installed" >&2; exit 1; fi

as_user() {  # runs a command as the server's user
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

client() {
  local dir socket
  dir=$(sed -n 1p "$info")
  socket=$(sed -n 2p "$info")
  mariadb --no-defaults -S "$socket" -u root "$@"
}

case "$cmd" in
  start)
    "$0" stop "$info"  # one left over from a run that was killed
    dir=$(mktemp -d /tmp/tabulon-mariadb-XXXXXX)
    # Temporary files of its own: servers that share /tmp (also in other PID
    # namespaces) may make temporary tables of the same name.
    mkdir "$dir/tmp"
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir" "$dir/tmp"; fi
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf '%s\n%s\n%s\n' "$dir" "$dir/mysqld.sock" "$port" >"$info"
    as_user mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
    "$0" resume "$info"
    client -e "CREATE DATABASE tabulon CHARACTER SET utf8mb4;
      CREATE USER tabulon@localhost; GRANT ALL ON *.* TO tabulon@localhost;
      CREATE USER tabulon@'127.0.0.1'; GRANT ALL ON *.* TO tabulon@'127.0.0.1';
      CREATE USER ann@localhost IDENTIFIED BY 'secret'; GRANT ALL ON tabulon.* TO ann@localhost;"
    ;;
  resume)
    dir=$(sed -n 1p "$info")
    socket=$(sed -n 2p "$info")
    port=$(sed -n 3p "$info")
    as_user "$server" --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$socket" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" \
      --log-error="$dir/server.log" \
      --innodb-flush-log-at-trx-commit=2 --skip-log-bin --innodb-buffer-pool-size=64M \
      --skip-name-resolve >/dev/null 2>&1 &
    for _ in $(seq 1 600); do
      if [ -S "$socket" ] && mariadb --no-defaults -S "$socket" -u root -e 'SELECT 1' >/dev/null 2>&1; then
        exit 0
      fi
      sleep 0.1
    done
    echo "mariadb-test-server: the server did not start" >&2
    cat "$dir/server.log" >&2 || true
    exit 1
    ;;
  halt)
    dir=$(sed -n 1p "$info")
    pid=$(cat "$dir/mysqld.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then
      kill -9 "$pid" 2>/dev/null || true
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    fi
    rm -f "$dir/mysqld.pid" "$(sed -n 2p "$info")"
    ;;
  stop)
    [ -f "$info" ] || exit 0
    dir=$(sed -n 1p "$info")
    "$0" halt "$info" 2>/dev/null || true
    case "$dir" in /tmp/tabulon-mariadb-*) rm -rf "$dir" ;; esac
    rm -f "$info"
    ;;
  *)
    echo "mariadb-test-server: start, stop, halt or resume" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh left in a build directory:
# lintian finds no error in it; unpacked into a temporary root (dpkg -x), the
# installed tabulon reports the package's version, its manual page renders
# without warnings, and it converts the installed example workbook into the
# tables of every file kind the build has and back, each giving the same cells.
#   packaging/check-package.sh BUILD_DIR
set -euo pipefail
dir=$1
debs=("$dir"/tabulon_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check-package: no single tabulon_*.deb in $dir" >&2; exit 1; }
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

echo "-- lintian $deb"
# Errors fail; warnings are shown.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ $lintian_status -eq 0 ] || fail "lintian finds errors in $deb"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
for want in libc6 libstdc++6; do
  field Depends | grep -q "\b$want\b" || fail "Depends lacks $want: $(field Depends)"
done
for want in libsqliteodbc odbc-postgresql xvfb; do
  field Suggests | grep -q "\b$want\b" || fail "Suggests lacks $want: $(field Suggests)"
done

root=$work/root
dpkg -x "$deb" "$root"
tabulon=$root/usr/bin/tabulon
docs=$root/usr/share/doc/tabulon
[ "$("$tabulon" --version)" = "tabulon $version" ] || fail "tabulon --version says \"$("$tabulon" --version)\", the package $version"
"$tabulon" --help | grep -q '^Usage: tabulon' || fail "tabulon --help prints no usage"
[ -f "$docs/copyright" ] && [ -f "$docs/examples/example.xls" ] || fail "the documents are missing"
if ! MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/tabulon.1.gz" >/dev/null 2>"$work/man.err" \
   || [ -s "$work/man.err" ]; then
  cat "$work/man.err" >&2
  fail "the installed manual page does not render cleanly"
fi

echo "-- the example conversion with the installed tabulon"
run() {  # runs the installed tabulon in the scratch directory
  if ! (cd "$work/run" && env -u DISPLAY -u WAYLAND_DISPLAY "$tabulon" "$@" 2>"$work/err"); then
    cat "$work/err" >&2
    fail "tabulon $* failed"
  fi
}
# The example's texts hold a euro sign, which the default OEM code page of the
# dBase IV tables lacks; this one has it.
export TABULON_OEM_CODEPAGE=CP858
mkdir "$work/run"
cp "$docs/examples/example.xls" "$work/run/"
run From=example.xls DRV=TXT Cont=cells.txt Sheet=sheets.txt /CC /CS /Auto
[ -s "$work/run/cells.txt" ] || fail "the example gave no cells"
# The kind's tables from the example, a new workbook from them, and its cells
# read back into text tables: the same cells and sheets as the example's.
there_and_back() {  # kind, CONTENT, SHEETS, further keys
  local kind=$1 cont=$2 sheet=$3 ext
  shift 3
  ext=$(echo "$kind" | tr 'A-Z' 'a-z')
  run From=example.xls DRV="$kind" Cont="$cont" Sheet="$sheet" "$@" /CC /CS /Auto
  run To="back-$ext.xls" DRV="$kind" Cont="$cont" Sheet="$sheet" "$@" /CE /Auto
  run From="back-$ext.xls" DRV=TXT Cont="back-$ext.txt" Sheet="back-sheets-$ext.txt" /CC /CS /Auto
  cmp -s "$work/run/cells.txt" "$work/run/back-$ext.txt" || fail "$kind: the workbook written back holds other cells"
  cmp -s "$work/run/sheets.txt" "$work/run/back-sheets-$ext.txt" || fail "$kind: the workbook written back has other sheets"
  echo "   $kind: $(wc -l <"$work/run/cells.txt") cells there and back"
}
for kind in $(cat "$dir/app/kinds.txt"); do
  ext=$(echo "$kind" | tr 'A-Z' 'a-z')
  there_and_back "$kind" "cells-$ext" "sheets-$ext"
done
# ODBC: a SQLite database made with the installed statements, reached through
# the SQLite ODBC driver without a data source.
if [ "$(cat "$dir/app/odbc.txt" 2>/dev/null)" = ON ]; then
  statements=$docs/examples/odbc-sqlite.sql
  [ -f "$statements" ] || fail "the package lacks the SQLite table statements"
  sqlite3 "$work/run/example.db" <"$statements"
  there_and_back ODBC content sheets "Odbc=DRIVER=SQLite3;Database=example.db"
fi
echo "-- package $deb ($version) is sound"

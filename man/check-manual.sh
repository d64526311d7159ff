#!/usr/bin/env bash
# Checks the manual page: man(1) renders it without a single warning of the
# formatter, and it names every key and switch that `tabulon --help` lists and
# every setting of the README's table.
#   man/check-manual.sh PAGE TABULON README
set -euo pipefail
page=$1 tabulon=$2 readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wide lines: no word is hyphenated across two lines.
if ! LC_ALL=C.UTF-8 MANWIDTH=2000 man --warnings -E UTF-8 -l "$page" >"$work/text" 2>"$work/warnings"; then
  echo "man could not render $page:" >&2
  cat "$work/warnings" >&2
  exit 1
fi
if [ -s "$work/warnings" ]; then
  echo "man warns about $page:" >&2
  cat "$work/warnings" >&2
  exit 1
fi

"$tabulon" --help >"$work/help"
{
  # "  From=BOOK.xls   read ..." gives From=; "  /CC   ..." gives /CC.
  sed -nE 's/^  +([A-Za-z]+=|\/[A-Za-z]+)[^ ]* .*/\1/p' "$work/help"
  grep -oE -- '--[a-z]+' "$work/help"
  # "| `TABULON_ANSI_CODEPAGE` | ..." rows of the README's settings.
  sed -nE 's/^\| `(TABULON_[A-Z_]+)`.*/\1/p' "$readme"
} | sort -u >"$work/names"
[ -s "$work/names" ] || { echo "found no keys in tabulon --help" >&2; exit 1; }

missing=0
while read -r name; do
  if ! grep -qF -- "$name" "$work/text"; then
    echo "the manual page does not mention $name" >&2
    missing=1
  fi
done <"$work/names"
exit $missing

# Shell helpers the benchmarks share; sourced, after `cd` into the work
# directory. Every measurement is appended to samples.txt as
# "size|name|seconds|peak-kB", where size is the caller's $size (the
# workbook's size label, or empty).
#   measure NAME COMMAND...   runs once, appends its seconds and peak
#   sample NAME SECONDS       a figure measured otherwise
#   figures NAME FIELD        "median min max" of a column (3 seconds, 4 peak kB)
#   median NAME [FIELD]       the median alone
#   verdict TEXT OURS LIMIT [UNIT]    "met" when ours is at most limit
#   at_least TEXT OURS LIMIT UNIT     "met" when ours is at least limit

: > samples.txt
size=

# The seconds come from the shell's clock (time's own are in hundredths).
measure() {
  local name=$1 start s m; shift
  start=$EPOCHREALTIME
  if /usr/bin/time -f "%M" -o time.txt "$@" >/dev/null 2>err.txt; then
    s=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
    m=$(tail -n 1 time.txt)
    echo "$size|$name|$s|$m" >> samples.txt
  else
    echo "$name failed:" >&2; cat err.txt >&2
  fi
}
sample() { echo "$size|$1|$2|" >> samples.txt; }
figures() {
  awk -F'|' -v s="$size" -v n="$1" -v f="$2" '$1 == s && $2 == n && $f != "" { print $f }' \
    samples.txt | sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) exit
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR] }'
}
median() { figures "$1" "${2:-3}" | awk '{ print $1 }'; }
verdict() {
  awk -v t="$1" -v a="$2" -v b="$3" -v u="${4:-s}" 'BEGIN {
    if (a == "" || b == "") { printf "  target %s: not measured\n", t; exit }
    printf "  target %s: %.3f %s against %.3f %s, ratio %.2f (%s)\n", t, a, u, b, u,
      (b > 0 ? a / b : 0), (a <= b ? "met" : "missed") }'
}
at_least() {
  awk -v t="$1" -v a="$2" -v b="$3" -v u="$4" 'BEGIN {
    if (a == "" || b == "") { printf "  target %s: not measured\n", t; exit }
    printf "  target %s: %.0f %s against %.0f %s, ratio %.2f (%s)\n", t, a, u, b, u,
      (b > 0 ? a / b : 0), (a >= b ? "met" : "missed") }'
}

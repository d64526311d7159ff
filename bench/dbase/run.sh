#!/usr/bin/env bash
# Builds the dBase IV benchmark and prints its figures: APPENDs per second
# into the CONTENT table in mode 66 beside the flush floor and beside the
# same run without flushes.
#   bench/dbase/run.sh [records] [directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_BENCH=ON \
  -DTABULON_TESTS=OFF -DTABULON_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target dbase_append_bench >/dev/null
exec "$build/bench/dbase/dbase_append_bench" "$@"

#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target briefly;
# the Debian package is built, unpacked and checked.
#   scripts/test.sh            all of it
#   FUZZ_SECONDS=30 scripts/test.sh   longer fuzzing (default 10 s per target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-10}
status=0
failed=()  # what failed, said again at the end so that the last lines tell
failed_dirs=()

# ctest_failed DIR LABEL: records the tests ctest in DIR found failing.
ctest_failed() {
  status=1
  failed_dirs+=("$1")
  local list=$1/Testing/Temporary/LastTestsFailed.log
  if [ -s "$list" ]; then
    while IFS= read -r line; do failed+=("$2: ${line#*:}"); done <"$list"
  else
    failed+=("$2: ctest failed")
  fi
}

build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (RelWithDebInfo)"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" || ctest_failed build tests
echo "== Debian package (built from that build, unpacked, run, lintian)"
{ BUILD_DIR=build scripts/package.sh >/dev/null && packaging/check-package.sh build; } || { status=1; failed+=("the Debian package check"); }

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTABULON_SANITIZE=ON -DTABULON_GUI=OFF
echo "== tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || ctest_failed build-asan "tests under the sanitizers"

echo "== fuzz targets (${fuzz_seconds}s each)"
build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTABULON_FUZZ=ON -DTABULON_TESTS=OFF -DTABULON_GUI=OFF
while IFS='|' read -r name seeds; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then cp -r "$seeds"/. "$work"/; fi
  echo "-- $name"
  if ! (cd build-fuzz && "./fuzz/$name" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 "$work" >"$work.log" 2>&1); then
    tail -n 40 "$work.log"; status=1; failed+=("fuzz target $name")
  fi
  rm -rf "$work" "$work.log"
done < build-fuzz/fuzzers.txt

if [ $status -eq 0 ]; then
  echo "== all tests passed"
else
  echo "== FAILURES"
  printf '   %s\n' "${failed[@]}"
  # The failed tests once more, their output last: a fault that does not come
  # again is told apart from one that does.
  for dir in "${failed_dirs[@]}"; do
    echo "-- the failed tests of $dir once more"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" --rerun-failed --output-on-failure 2>&1 | tail -n 60 || true
  done
fi
exit $status

#!/usr/bin/env bash
# Runs every test: the C++ tests (ctest) and the Python tests (pytest).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
source scripts/services.sh
services_start || { echo "SOME TESTS FAILED (a server did not start)"; exit 1; }

status=0
echo "== Include layers"
python3 scripts/check_layers.py || status=1

echo "== C++ tests"
.venv/bin/ctest --test-dir build/cmake --output-on-failure --no-tests=error -j2 > build/ctest.log 2>&1 || status=1
grep -E -A30 'The following tests FAILED|Errors while running' build/ctest.log || true
grep -E 'tests passed|tests failed' build/ctest.log || status=1

# Runs the sanitizer build's tests as two shards of one process each: a
# sanitized process takes long to start, so one process per test (as ctest
# runs them) would spend most of the pass starting processes.
run_sanitized_tests() {
  local binary=build/sanitize/tests/cpp/tavrel_tests shards=2 i failed=0
  local pids=()
  for ((i = 0; i < shards; i++)); do
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
      timeout -k 10 900 "$binary" --gtest_brief=1 > "build/sanitize-shard-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < shards; i++)); do
    local log="build/sanitize-shard-$i.log"
    if wait "${pids[i]}" && grep -q '^\[  PASSED  \]' "$log"; then
      grep -E '^\[==========\].*ran' "$log"
    else
      failed=1
      echo "sanitizer shard $i failed ($log):"
      grep -E '^\[  FAILED  \]' "$log" | sort -u || true
      grep -q '^\[==========\].*ran' "$log" || tail -n 60 "$log"
    fi
  done
  return $failed
}

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# A separate persistent build of the C++ tests only; the extension is not needed here.
if .venv/bin/cmake -S . -B build/sanitize -G Ninja -DTAVREL_BUILD_TESTS=ON -DTAVREL_SANITIZE=ON \
     -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" > build/sanitize-configure.log 2>&1 &&
   .venv/bin/cmake --build build/sanitize --target tavrel_tests > build/sanitize-build.log 2>&1; then
  run_sanitized_tests || status=1
else
  tail -n 40 build/sanitize-configure.log build/sanitize-build.log
  echo "sanitizer build failed"; status=1
fi

echo "== Python tests"
export TAVREL_TESTS_BIN="$PWD/build/cmake/tests/cpp/tavrel_tests"
# pytest exits non-zero (5) when it collects no test.
.venv/bin/python -m pytest -q tests/python || status=1

if [ $status -ne 0 ]; then echo "SOME TESTS FAILED"; else echo "ALL TESTS PASSED"; fi
exit $status

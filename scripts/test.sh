#!/usr/bin/env bash
# Runs every test: the kernel tests and the Python tests (pytest) against the
# core and the module as built for use, and the C++ tests (ctest) once, under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
# The plain build makes the module, the programs the Python tests run and the
# kernel tests (the numeric and cipher kernels against brute force and known
# values, see tests/cpp/CMakeLists.txt); the whole C++ suite is built only in
# the sanitizer build (build/sanitize). That build runs at low priority while
# the other tests run, so it takes the CPU time they leave idle (waits on
# servers and child processes) and never theirs.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --python-tests || exit 1
source scripts/services.sh
services_start || { echo "SOME TESTS FAILED (a server did not start)"; exit 1; }

status=0
echo "== Layers, environment reads, casts across folders; function sizes"
python3 scripts/check_layers.py || status=1
.venv/bin/python scripts/check_function_sizes.py || status=1

# A separate persistent build of the C++ tests only; the extension is not
# needed here.
build_sanitized_tests() {
  .venv/bin/cmake -S . -B build/sanitize -G Ninja -DTAVREL_BUILD_TESTS=ON -DTAVREL_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" > build/sanitize-configure.log 2>&1 &&
    .venv/bin/cmake --build build/sanitize --target tavrel_tests > build/sanitize-build.log 2>&1
}
nice -n 19 bash -c "$(declare -f build_sanitized_tests); build_sanitized_tests" &
sanitize_build=$!

# One process; its summary says how many tests ran, and a run that ends
# without one has not run them all. The code under test prints to stdout
# too, so a failure is shown by gtest's own lines (each failure with the
# lines that explain it) rather than by the end of the log.
run_kernel_tests() {
  local log=build/kernel-tests.log
  if build/cmake/tests/cpp/tavrel_kernel_tests --gtest_brief=1 > "$log" 2>&1 &&
    grep -q '^\[  PASSED  \]' "$log"; then
    grep -E '^\[(==========|  PASSED  )\]' "$log"
    return 0
  fi
  grep -E -A10 ': Failure$|^\[  FAILED  \]|^\[(==========|  PASSED  )\]' "$log" | head -n 200
  grep -q '^\[==========\]' "$log" || { echo "the kernel tests ended without their summary:"; tail -n 40 "$log"; }
  return 1
}
echo "== C++ kernel tests against the optimised core"
run_kernel_tests || status=1

echo "== Python tests"
export TAVREL_TESTS_BIN="$PWD/build/cmake/tests/cpp/tavrel_tests"
# pytest exits non-zero (5) when it collects no test.
.venv/bin/python -m pytest -q tests/python || status=1

# Each shard is one ctest test; the shards' own summaries say how many tests
# each ran, and a shard that ends without one has not run its tests.
run_sanitized_tests() {
  local shards log=build/sanitize/Testing/Temporary/LastTest.log failed=0
  rm -f "$log"
  shards=$(sed -n 's/^TAVREL_TEST_SHARDS:STRING=//p' build/sanitize/CMakeCache.txt)
  .venv/bin/ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j"$shards" > build/ctest.log 2>&1 ||
    failed=1
  grep -E '^\[==========\].*ran' "$log" || true
  grep -E -A60 'The following tests FAILED|Errors while running' build/ctest.log || true
  grep -E 'tests passed|tests failed' build/ctest.log || failed=1
  if [ "$(grep -c '^\[  PASSED  \]' "$log")" != "$shards" ]; then
    echo "a shard ended without its summary:"; tail -n 60 build/ctest.log; failed=1
  fi
  return $failed
}

# The Python tests are done: the rest of the build takes its fair share of
# the CPUs again (on a machine shared with other work, the lowest priority
# would leave it little). Lowering the priority back needs root; without it
# the build goes on as it is.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do echo "$child"; descendants "$child"; done
}
if command -v pgrep > /dev/null; then
  renice -n 0 -p "$sanitize_build" $(descendants "$sanitize_build") > /dev/null 2>&1 || true
fi

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
if wait "$sanitize_build"; then
  run_sanitized_tests || status=1
else
  tail -n 40 build/sanitize-configure.log build/sanitize-build.log
  echo "sanitizer build failed"; status=1
fi

if [ $status -ne 0 ]; then echo "SOME TESTS FAILED"; else echo "ALL TESTS PASSED"; fi
exit $status

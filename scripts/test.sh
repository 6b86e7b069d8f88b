#!/usr/bin/env bash
# Runs every test: the C++ tests (ctest) and the Python tests (pytest).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

status=0
echo "== C++ tests"
.venv/bin/ctest --test-dir build/cmake --output-on-failure -j2 > build/ctest.log 2>&1 || status=1
grep -E -A30 'The following tests FAILED|Errors while running' build/ctest.log || true
grep -E 'tests passed|tests failed|No tests were found' build/ctest.log || status=1

echo "== Python tests"
export TAVREL_TESTS_BIN="$PWD/build/cmake/tests/cpp/tavrel_tests"
.venv/bin/python -m pytest -q tests/python || status=1

if [ $status -ne 0 ]; then echo "SOME TESTS FAILED"; else echo "ALL TESTS PASSED"; fi
exit $status

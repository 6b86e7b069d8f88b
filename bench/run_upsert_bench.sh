#!/usr/bin/env bash
# Builds the module and the native companion, then runs the upsert benchmark.
# Arguments are passed on (e.g. --items 20000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
.venv/bin/cmake --build build/cmake -j2 --target upsert_bench >/dev/null
exec .venv/bin/python bench/upsert_bench.py "$@"

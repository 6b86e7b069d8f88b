#!/usr/bin/env bash
# Builds bench/postgres_bench and runs it against a private PostgreSQL
# cluster. Arguments are passed on: [items] [dim] [queries] [batch].
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
.venv/bin/cmake --build build/cmake -j2 --target postgres_bench >/dev/null
exec bench/with_postgres.sh bash -c 'build/cmake/bench/postgres_bench "$TAVREL_TEST_POSTGRES" "$@"' _ "$@"

#!/usr/bin/env bash
# Starts a private PostgreSQL cluster (scripts/services.sh), builds and runs
# bench/postgres_bench against it, and stops the cluster. Arguments after the
# connection string are passed on: [items] [dim] [queries] [batch].
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
.venv/bin/cmake --build build/cmake -j2 --target postgres_bench >/dev/null
source scripts/services.sh
SERVICES_ROOT=$(mktemp -d /tmp/tavrel-bench.XXXXXX)
chmod 755 "$SERVICES_ROOT"
trap 'stop_postgres; rm -rf "$SERVICES_ROOT"' EXIT
start_postgres
build/cmake/bench/postgres_bench "$TAVREL_TEST_POSTGRES" "$@"

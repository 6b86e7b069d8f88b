#!/usr/bin/env bash
# Builds the Redis store benchmark, starts the test servers (scripts/services.sh)
# and runs it against the plain one; the servers stop when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
.venv/bin/cmake --build build/cmake -j2 --target redis_store_bench >/dev/null
source scripts/services.sh
services_start >/dev/null
TAVREL_BENCH_REDIS="host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" build/cmake/bench/redis_store_bench

#!/usr/bin/env bash
# Builds the Redis store benchmark, starts the test servers (scripts/services.sh)
# and runs it against the plain one; the servers stop when it ends. Arguments
# after the connection string are passed on ([items] [dim] [queries] [batch]).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
.venv/bin/cmake --build build/cmake -j2 --target redis_store_bench >/dev/null
source scripts/services.sh
SERVICES=(redis)  # only the server this benchmark needs
services_start >/dev/null
build/cmake/bench/redis_store_bench "host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" "$@"

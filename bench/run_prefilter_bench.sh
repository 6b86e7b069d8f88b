#!/usr/bin/env bash
# Builds and runs the pre-filtering benchmark with two threads unless
# OMP_NUM_THREADS says otherwise. Arguments are passed on:
# [items=100000] [dim=128] [queries=1000] [trials=3].
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"  # the machine is shared
bash scripts/setup.sh >/dev/null
.venv/bin/cmake --build build/cmake --target prefilter_bench >/dev/null
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
exec build/cmake/bench/prefilter_bench "$@"

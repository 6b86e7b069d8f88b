#!/usr/bin/env bash
# Builds the module and the native floor program, installs the peer
# (faiss-cpu) and runs the one-query-per-call latency benchmark at 2 threads
# and at the machine's core count, quiet and under a background load.
# Arguments are passed on (e.g. --sets 100000x128 --calls 500 --cosine).
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"  # the machine is shared
bash scripts/setup.sh >/dev/null
.venv/bin/python -c "import faiss" 2>/dev/null || .venv/bin/pip install -q -r bench/requirements.txt
.venv/bin/cmake --build build/cmake --target cold_floor_bench >/dev/null
exec .venv/bin/python bench/single_query_latency.py --floor-bin build/cmake/bench/cold_floor_bench "$@"

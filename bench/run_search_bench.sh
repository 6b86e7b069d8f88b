#!/usr/bin/env bash
# Builds the module, installs the peers (faiss-cpu) and runs the search
# benchmark against faiss with two threads on both sides. Arguments are
# passed on (e.g. --sets 20000x128 --trials 1).
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"  # the machine is shared
bash scripts/setup.sh >/dev/null
.venv/bin/python -c "import faiss" 2>/dev/null || .venv/bin/pip install -q -r bench/requirements.txt
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
exec .venv/bin/python bench/search_vs_faiss.py "$@"

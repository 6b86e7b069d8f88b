#!/usr/bin/env bash
# Runs the quick-start example. Builds and installs only the module (no C++
# tests, no test servers); scripts/test.sh builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --module
.venv/bin/python examples/quickstart.py

#!/usr/bin/env bash
# Prepares this checkout: Debian packages, a CPython 3.10 virtual environment,
# the Python packages, and the build (kept in build/ so rebuilds are incremental).
# Safe to re-run: every step skips what is already in place.
# Usage: scripts/setup.sh [--module | --python-tests]
#   --module:       only what building and running the module needs (the
#                   example); no C++ tests, test servers or test-only packages.
#   --python-tests: everything the tests need, but of the C++ tests only the
#                   programs the Python tests run and the kernel tests
#                   (tavrel_kernel_tests, against the core as the module
#                   links it); scripts/test.sh runs the whole C++ suite in a
#                   build of its own, under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

MODE=full
case "${1:-}" in
  "") ;;
  --module) MODE=module ;;
  --python-tests) MODE=python-tests ;;
  *) echo "usage: scripts/setup.sh [--module | --python-tests]" >&2; exit 2 ;;
esac

groups=(build)
[ "$MODE" != module ] && groups+=(test)
mapfile -t DEB_PACKAGES < <(bash scripts/debian_packages.sh "${groups[@]}")

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python310() {
  local c
  for c in "$(command -v python3.10 2>/dev/null || true)" \
           "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 10) else 1)' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ]; then
  PY=$(find_python310) || {
    echo "setup: no CPython 3.10 interpreter was found (looked for python3.10 on PATH and under pyenv); install one, for example with 'pyenv install 3.10'." >&2
    exit 1
  }
  echo "setup: creating .venv from $PY"
  "$PY" -m venv .venv
fi
VPY="$ROOT/.venv/bin/python"

# What building the module needs, and (full mode) what the tests need on top.
# Each file's stamp records the file as last installed.
install_requirements() {
  local req=$1 stamp=$2 want
  want=$(cat "$req" scripts/requirements-build.txt | sha256sum | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing Python packages from $req"
    "$VPY" -m pip install -q --upgrade pip
    "$VPY" -m pip install -q -r "$req"
    echo "$want" > "$stamp"
  fi
}
install_requirements scripts/requirements-build.txt .venv/.requirements-build.sha
[ "$MODE" != module ] && install_requirements scripts/requirements.txt .venv/.requirements.sha

# The extension and the C++ tests share one persistent build folder. The
# module-only build leaves the tests' setting as the folder has it (off in a
# fresh checkout).
echo "setup: building"
settings=()
[ "$MODE" != module ] && settings+=(-Ccmake.define.TAVREL_BUILD_TESTS=ON)
if [ "$MODE" = python-tests ]; then
  settings+=("-Cbuild.targets=tavreldb_lite;tavrel_test_programs;tavrel_kernel_tests")
  # A test binary left from an earlier build would no longer match the code.
  rm -f build/cmake/tests/cpp/tavrel_tests
fi
"$VPY" -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=build/cmake "${settings[@]}" .

#!/usr/bin/env bash
# Prepares this checkout: Debian packages, a CPython 3.10 virtual environment,
# the Python packages, and the build (kept in build/ so rebuilds are incremental).
# Safe to re-run: every step skips what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

DEB_PACKAGES=(
  build-essential pkg-config ninja-build
  libarmadillo-dev libopenblas-openmp-dev
  flatbuffers-compiler libflatbuffers-dev
  nlohmann-json3-dev libssl-dev libhiredis-dev libpq-dev zlib1g-dev
  libgtest-dev libpcre2-dev
  postgresql redis-server openssl
)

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

REQ=scripts/requirements.txt
STAMP=.venv/.requirements.sha
want=$(sha256sum "$REQ" | cut -d' ' -f1)
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$want" ]; then
  echo "setup: installing Python packages"
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" -m pip install -q -r "$REQ"
  echo "$want" > "$STAMP"
fi

# The extension and the C++ tests share one persistent build folder.
echo "setup: building"
"$VPY" -m pip install -q --no-build-isolation --no-deps \
  -Cbuild-dir=build/cmake -Ccmake.define.TAVREL_BUILD_TESTS=ON .

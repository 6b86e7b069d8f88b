#!/usr/bin/env bash
# The servers the tests talk to: started on loopback, on ports and in folders of
# their own, and stopped when the calling shell exits (also when a test fails).
# Sourced by scripts/test.sh:
#   source scripts/services.sh; services_start || exit 1
# Each server adds a start_NAME / stop_NAME pair below and its NAME to SERVICES.
# start_NAME exports the variables its tests read and returns non-zero when the
# server did not come up; the test command then fails (never skips).

SERVICES=()
SERVICES_STARTED=()
SERVICES_ROOT=""

services_stop() {
  local i
  for ((i = ${#SERVICES_STARTED[@]} - 1; i >= 0; i--)); do
    "stop_${SERVICES_STARTED[i]}" || true
  done
  SERVICES_STARTED=()
  [ -n "$SERVICES_ROOT" ] && rm -rf "$SERVICES_ROOT"
  SERVICES_ROOT=""
}

services_start() {
  SERVICES_ROOT=$(mktemp -d /tmp/tavrel-services.XXXXXX)
  chmod 755 "$SERVICES_ROOT"
  trap services_stop EXIT
  local s
  for s in "${SERVICES[@]}"; do
    if ! "start_$s"; then
      echo "services: $s did not start" >&2
      return 1
    fi
    SERVICES_STARTED+=("$s")
  done
  # Tests that need a server fail instead of skipping when this is set.
  export TAVREL_REQUIRE_SERVICES=1
}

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

# --- PostgreSQL: a private cluster (trust auth, loopback, fsync off) holding the
# database "tavrel_test". Exports TAVREL_TEST_POSTGRES (a libpq connection
# string), and TAVREL_TEST_POSTGRES_BIN / TAVREL_TEST_POSTGRES_DATA for tests
# that stop and restart the server.

# A TCP port on loopback that nothing listens on right now.
services_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs a server tool as the owner of the cluster (the server refuses root).
postgres_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_postgres() {
  local bin dir port attempt
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "postgres: no server binaries under /usr/lib/postgresql/*/bin" >&2
    return 1
  fi
  dir="$SERVICES_ROOT/postgres"
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  if ! postgres_as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres --no-sync -E UTF8 \
       > "$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    return 1
  fi
  # The port is free when chosen; another run may take it before the server
  # binds, so a failed start tries another one.
  for attempt in 1 2 3 4 5; do
    port=$(services_free_port) || return 1
    if postgres_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
         -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off -c max_connections=300" \
         start > /dev/null 2>&1; then
      break
    fi
    port=""
  done
  if [ -z "$port" ]; then
    tail -n 20 "$dir/server.log" >&2
    return 1
  fi
  export TAVREL_TEST_POSTGRES_BIN="$bin"
  export TAVREL_TEST_POSTGRES_DATA="$dir/data"
  export TAVREL_TEST_POSTGRES="host=127.0.0.1 port=$port user=postgres dbname=tavrel_test"
  postgres_as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U postgres tavrel_test || return 1
}

stop_postgres() {
  [ -n "${TAVREL_TEST_POSTGRES_DATA:-}" ] || return 0
  postgres_as_owner "$TAVREL_TEST_POSTGRES_BIN/pg_ctl" -D "$TAVREL_TEST_POSTGRES_DATA" -m immediate -w stop \
    > /dev/null 2>&1
}
SERVICES+=(postgres)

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

# A TCP port on loopback that nothing listens on right now. Servers are started
# with a few attempts, since another program may take the port in between.
services_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# ---------------------------------------------------------------------------
# Redis: one plain server and one that speaks TLS only and requires a client
# certificate, both without persistence. The certificates are made here: a
# test CA, a server certificate for localhost and 127.0.0.1, a client
# certificate, a server certificate for a name no test connects to, and a
# second CA that signed none of them.
REDIS_DIR=""

redis_make_certs() {
  local d=$1
  (
    set -e
    cd "$d"
    openssl_quiet() { openssl "$@" > /dev/null 2>&1; }
    make_ca() {
      openssl_quiet req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$1.key" -out "$1.crt"
    }
    # name, subject CN, subjectAltName (empty for a client certificate)
    make_cert() {
      openssl_quiet req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr"
      if [ -n "$3" ]; then printf 'subjectAltName=%s\n' "$3" > "$1.ext"; else : > "$1.ext"; fi
      openssl_quiet x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.crt"
    }
    make_ca ca "tavrel test CA"
    make_ca other-ca "unrelated test CA"
    make_cert server localhost "DNS:localhost,IP:127.0.0.1"
    make_cert client "tavrel test client" ""
    make_cert wrong-name-server wrong.invalid "DNS:wrong.invalid"
    chmod 644 ./*.key
  )
}

# Starts redis-server in the background; $1 = name (folder and log), the rest
# are arguments. Waits until it answers PING.
redis_start_one() {
  local name=$1; shift
  local dir="$REDIS_DIR/$name"
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
    --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" "$@" || return 1
  local i
  for i in $(seq 1 50); do
    if [ -s "$dir/redis.pid" ] && redis_ping "$name"; then return 0; fi
    sleep 0.1
  done
  echo "services: redis $name did not answer; its log:" >&2
  tail -n 20 "$dir/redis.log" >&2 || true
  return 1
}

redis_ping() {
  case $1 in
    plain) redis-cli -h 127.0.0.1 -p "$TAVREL_TEST_REDIS_PORT" ping 2>/dev/null | grep -q PONG ;;
    tls) redis-cli -h localhost -p "$TAVREL_TEST_REDIS_TLS_PORT" --tls --cacert "$TAVREL_TEST_REDIS_CA" \
           --cert "$TAVREL_TEST_REDIS_CLIENT_CERT" --key "$TAVREL_TEST_REDIS_CLIENT_KEY" ping 2>/dev/null |
           grep -q PONG ;;
  esac
}

redis_stop_one() {
  local pidfile="$REDIS_DIR/$1/redis.pid"
  [ -s "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

start_redis() {
  command -v redis-server > /dev/null || { echo "services: redis-server is not installed" >&2; return 1; }
  REDIS_DIR="$SERVICES_ROOT/redis"
  mkdir -p "$REDIS_DIR/certs"
  redis_make_certs "$REDIS_DIR/certs" || { echo "services: could not make the Redis test certificates" >&2; return 1; }
  local c="$REDIS_DIR/certs"
  export TAVREL_TEST_REDIS_SERVER
  TAVREL_TEST_REDIS_SERVER=$(command -v redis-server)
  export TAVREL_TEST_REDIS_CA="$c/ca.crt" TAVREL_TEST_REDIS_OTHER_CA="$c/other-ca.crt"
  export TAVREL_TEST_REDIS_CLIENT_CERT="$c/client.crt" TAVREL_TEST_REDIS_CLIENT_KEY="$c/client.key"
  export TAVREL_TEST_REDIS_SERVER_CERT="$c/server.crt" TAVREL_TEST_REDIS_SERVER_KEY="$c/server.key"
  export TAVREL_TEST_REDIS_WRONG_NAME_CERT="$c/wrong-name-server.crt"
  export TAVREL_TEST_REDIS_WRONG_NAME_KEY="$c/wrong-name-server.key"
  local attempt
  for attempt in 1 2 3; do
    TAVREL_TEST_REDIS_PORT=$(services_free_port)
    redis_start_one plain --port "$TAVREL_TEST_REDIS_PORT" && break
    redis_stop_one plain
    [ "$attempt" = 3 ] && return 1
  done
  for attempt in 1 2 3; do
    TAVREL_TEST_REDIS_TLS_PORT=$(services_free_port)
    redis_start_one tls --port 0 --tls-port "$TAVREL_TEST_REDIS_TLS_PORT" \
      --tls-cert-file "$c/server.crt" --tls-key-file "$c/server.key" --tls-ca-cert-file "$c/ca.crt" \
      --tls-auth-clients yes && break
    redis_stop_one tls
    [ "$attempt" = 3 ] && return 1
  done
  export TAVREL_TEST_REDIS_PORT TAVREL_TEST_REDIS_TLS_PORT
  export TAVREL_TEST_REDIS="127.0.0.1:$TAVREL_TEST_REDIS_PORT"
  export TAVREL_TEST_REDIS_TLS="localhost:$TAVREL_TEST_REDIS_TLS_PORT"
  echo "services: redis on 127.0.0.1:$TAVREL_TEST_REDIS_PORT, TLS on localhost:$TAVREL_TEST_REDIS_TLS_PORT"
}

stop_redis() {
  [ -n "$REDIS_DIR" ] || return 0
  redis_stop_one tls
  redis_stop_one plain
  REDIS_DIR=""
}

SERVICES+=(redis)

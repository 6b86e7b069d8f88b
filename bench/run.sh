#!/usr/bin/env bash
# Builds and runs one benchmark on the checkout's shared build folder
# (build/cmake, prepared by scripts/setup.sh):
#   bench/run.sh NAME [arguments passed on to the benchmark]
#   bench/run.sh --list
# Team size: OMP_NUM_THREADS, 2 unless set (benchmarks with a --threads
# option set their own). Builds use CMAKE_BUILD_PARALLEL_LEVEL, 2 unless set.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
BUILD=build/cmake
PY=.venv/bin/python

NAMES="crypto engine search-steps query-path filter-steps prefilter train-steps upsert search filter single-query train tuning postgres postgres-reads postgres-writers redis train-store store-trace"

# The module and every C++ target's build folder, then the named program.
build() {
  bash scripts/setup.sh > /dev/null
  local target
  for target in "$@"; do .venv/bin/cmake --build "$BUILD" --target "$target" > /dev/null; done
}

# faiss, the peer some benchmarks measure against.
peers() {
  "$PY" -c "import faiss" 2> /dev/null || .venv/bin/pip install -q -r bench/requirements.txt
}

# crypto_bench's figures, then OpenSSL's own AES-256-GCM speed for 540-byte
# buffers on 1 and 2 processes and our batch ciphers as a fraction of it.
crypto() {
  local ours threads ref op mine
  ours=$("$BUILD/bench/crypto_bench" "$@")
  echo "$ours"
  openssl_mbps() {  # OpenSSL reports thousands of bytes per second; MB/s is 10^6 bytes
    openssl speed -evp aes-256-gcm -bytes 540 -seconds 2 "$@" 2> /dev/null |
      awk '/^AES-256-GCM/ { v = $2 } END { sub(/k$/, "", v); printf "%.0f", v / 1000 }'
  }
  for threads in 1 2; do
    if [ "$threads" = 1 ]; then ref=$(openssl_mbps); else ref=$(openssl_mbps -multi "$threads"); fi
    echo "openssl_speed_aes256gcm_540B_MBps_${threads}thread $ref"
    for op in encrypt decrypt; do
      mine=$(echo "$ours" | awk -v k="batch_${op}_540B_MBps_${threads}thread" '$1 == k { print $2 }')
      awk -v a="$mine" -v b="$ref" -v k="batch_${op}_vs_openssl_speed_${threads}thread" \
        'BEGIN { printf "%s %.2f\n", k, a / b }'
    done
  done
}

name=${1:-}
[ $# -gt 0 ] && shift
case "$name" in
  crypto) build crypto_bench; crypto "$@" ;;
  engine) build engine_bench; exec "$BUILD/bench/engine_bench" "$@" ;;
  search-steps) build search_bench; exec "$BUILD/bench/search_bench" "$@" ;;
  query-path) build query_path_bench; exec "$BUILD/bench/query_path_bench" "$@" ;;
  filter-steps) build filter_bench; exec "$BUILD/bench/filter_bench" "$@" ;;
  prefilter) build prefilter_bench; exec "$BUILD/bench/prefilter_bench" "$@" ;;
  train-steps) build train_bench; exec "$BUILD/bench/train_bench" "$@" ;;
  upsert) build upsert_bench; exec "$PY" bench/upsert_bench.py --native "$BUILD/bench/upsert_bench" "$@" ;;
  search) build; peers; exec "$PY" bench/search_vs_faiss.py "$@" ;;
  filter) build; peers; exec "$PY" bench/filter_vs_faiss.py "$@" ;;
  single-query)
    build cold_floor_bench; peers
    exec "$PY" bench/single_query_latency.py --floor-bin "$BUILD/bench/cold_floor_bench" "$@" ;;
  train) build; peers; exec "$PY" bench/train_vs_faiss.py "$@" ;;
  tuning) build; peers; exec "$PY" bench/tuning.py "$@" ;;  # peers: it reuses search_vs_faiss's data
  postgres)
    build postgres_bench
    exec bench/with_postgres.sh bash -c '"$0" "$TAVREL_TEST_POSTGRES" "$@"' "$BUILD/bench/postgres_bench" "$@" ;;
  postgres-reads)
    build postgres_reads_bench
    exec bench/with_postgres.sh bash -c '"$0" "$TAVREL_TEST_POSTGRES" "$@"' "$BUILD/bench/postgres_reads_bench" "$@" ;;
  postgres-writers) build; exec bench/with_postgres.sh "$PY" bench/postgres_writers_bench.py "$@" ;;
  redis)
    build redis_store_bench
    source scripts/services.sh
    SERVICES=(redis)  # only the server this benchmark needs
    services_start > /dev/null
    "$BUILD/bench/redis_store_bench" "host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" "$@" ;;
  train-store)
    build train_store_bench
    source scripts/services.sh
    SERVICES=(redis postgres)
    services_start > /dev/null
    "$BUILD/bench/train_store_bench" redis "host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" "$@"
    "$BUILD/bench/train_store_bench" postgres "$TAVREL_TEST_POSTGRES" "$@" ;;
  store-trace)
    # bench/run.sh store-trace [items] [dim] [queries] [connections]: both servers in turn
    build store_query_trace_bench
    source scripts/services.sh
    SERVICES=(redis postgres)
    services_start > /dev/null
    "$BUILD/bench/store_query_trace_bench" postgres "$TAVREL_TEST_POSTGRES" "$@"
    "$BUILD/bench/store_query_trace_bench" redis "host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" "$@" ;;
  --list) echo "$NAMES" | tr ' ' '\n' ;;
  *)
    echo "usage: bench/run.sh NAME [arguments], NAME one of: $NAMES" >&2
    exit 2 ;;
esac

#!/usr/bin/env bash
# Builds and runs one benchmark on the checkout's shared build folder
# (build/cmake, prepared by scripts/setup.sh):
#   bench/run.sh NAME [arguments passed on to the benchmark]
#   bench/run.sh --list
# A run that succeeds appends its output to bench/figures/NAME.tsv, one row a
# line (date, commit, machine, threads, benchmark, figure, value, note);
# BENCH_RECORD=0 runs without appending.
# Team size: OMP_NUM_THREADS, 2 unless set (benchmarks with a --threads
# option set their own). Builds use CMAKE_BUILD_PARALLEL_LEVEL, 2 unless set.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
BUILD=build/cmake
PY=.venv/bin/python

NAMES="crypto engine search-steps query-path filter-steps fetch-filter prefilter train-steps upsert search filter single-query train tuning postgres postgres-reads postgres-writers redis train-store store-trace delete-index"

# The module and every C++ target's build folder, then the named program.
build() {
  bash scripts/setup.sh > /dev/null
  local target
  for target in "$@"; do .venv/bin/cmake --build "$BUILD" --target "$target" > /dev/null; done
}

# faiss, the peer some benchmarks measure against.
peers() {
  "$PY" -c "import faiss" 2> /dev/null || .venv/bin/pip install -q -r bench/requirements.txt >&2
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

# The test server started again with pg_stat_statements preloaded, for
# benchmarks that read the server's own time per statement.
postgres_statement_times() {
  local psql=("$TAVREL_TEST_POSTGRES_BIN/psql" -q "$TAVREL_TEST_POSTGRES")
  postgres_as_owner "${psql[@]}" -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" > /dev/null
  postgres_as_owner "$TAVREL_TEST_POSTGRES_BIN/pg_ctl" -D "$TAVREL_TEST_POSTGRES_DATA" -w -t 30 restart > /dev/null
  # Planning time too: a prepared statement may be planned again when run.
  postgres_as_owner "${psql[@]}" -c "ALTER SYSTEM SET pg_stat_statements.track_planning = on" \
    -c "SELECT pg_reload_conf()" > /dev/null
}

# The benchmark itself; its standard output is what a run records.
run() {
  local name=$1
  shift
  case "$name" in
    crypto) build crypto_bench; crypto "$@" ;;
    engine) build engine_bench; "$BUILD/bench/engine_bench" "$@" ;;
    search-steps) build search_bench; "$BUILD/bench/search_bench" "$@" ;;
    query-path) build query_path_bench; "$BUILD/bench/query_path_bench" "$@" ;;
    filter-steps) build filter_bench; "$BUILD/bench/filter_bench" "$@" ;;
    fetch-filter) build fetch_filter_bench; "$BUILD/bench/fetch_filter_bench" "$@" ;;
    prefilter) build prefilter_bench; "$BUILD/bench/prefilter_bench" "$@" ;;
    train-steps) build train_bench; "$BUILD/bench/train_bench" "$@" ;;
    upsert)
      build upsert_bench trained_upsert_bench; peers
      "$PY" bench/upsert_bench.py --native "$BUILD/bench/upsert_bench" \
        --trained-native "$BUILD/bench/trained_upsert_bench" "$@" ;;
    search) build; peers; "$PY" bench/search_vs_faiss.py "$@" ;;
    filter) build; peers; "$PY" bench/filter_vs_faiss.py "$@" ;;
    single-query)
      build cold_floor_bench; peers
      "$PY" bench/single_query_latency.py --floor-bin "$BUILD/bench/cold_floor_bench" "$@" ;;
    train) build; peers; "$PY" bench/train_vs_faiss.py "$@" ;;
    tuning) build; peers; "$PY" bench/tuning.py "$@" ;;  # peers: it reuses search_vs_faiss's data
    postgres)
      build postgres_bench
      bench/with_postgres.sh bash -c '"$0" "$TAVREL_TEST_POSTGRES" "$@"' "$BUILD/bench/postgres_bench" "$@" ;;
    postgres-reads)
      build postgres_reads_bench
      bench/with_postgres.sh bash -c '"$0" "$TAVREL_TEST_POSTGRES" "$@"' "$BUILD/bench/postgres_reads_bench" "$@" ;;
    postgres-writers) build; bench/with_postgres.sh "$PY" bench/postgres_writers_bench.py "$@" ;;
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
      postgres_statement_times
      "$BUILD/bench/train_store_bench" redis "host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" "$@"
      "$BUILD/bench/train_store_bench" postgres "$TAVREL_TEST_POSTGRES" "$@" ;;
    store-trace)
      # bench/run.sh store-trace [items] [dim] [queries] [connections]: both servers in turn
      build store_query_trace_bench
      source scripts/services.sh
      SERVICES=(redis postgres)
      services_start > /dev/null
      postgres_statement_times
      "$BUILD/bench/store_query_trace_bench" postgres "$TAVREL_TEST_POSTGRES" "$@"
      "$BUILD/bench/store_query_trace_bench" redis "host:127.0.0.1,port:$TAVREL_TEST_REDIS_PORT,db:0" "$@" ;;
    delete-index)
      build
      source scripts/services.sh
      SERVICES=(redis postgres)
      services_start > /dev/null
      "$PY" bench/delete_index_bench.py "$@" ;;
    --list) echo "$NAMES" | tr ' ' '\n' ;;
    *)
      echo "usage: bench/run.sh NAME [arguments], NAME one of: $NAMES" >&2
      exit 2 ;;
  esac
}

# The machine a run measured: the CPU model and the cores this process may use.
machine() {
  local model
  model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2> /dev/null || true)
  echo "${model:-$(uname -m)}, $(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc) cores"
}

# The build a run measured; "+changes" when tracked files differ from it
# (the figures files aside, which every run changes).
build_commit() {
  local commit
  commit=$(git rev-parse --short=7 HEAD 2> /dev/null) || { echo unknown; return; }
  git diff --quiet HEAD -- . ':(exclude)bench/figures' 2> /dev/null || commit="$commit+changes"
  echo "$commit"
}

# Appends a run's standard output (file $2) to bench/figures/$1.tsv: a line
# "key number" as a figure and its value, any other line as a figure alone.
record() {
  local name=$1 output=$2 note=$3 file prefix
  file=bench/figures/$name.tsv
  mkdir -p bench/figures
  [ -s "$file" ] || printf 'date\tcommit\tmachine\tthreads\tbenchmark\tfigure\tvalue\tnote\n' > "$file"
  prefix="$(date -u +%Y-%m-%dT%H:%M:%SZ)	$(build_commit)	$(machine)	$OMP_NUM_THREADS	$name"
  # Through the environment, as awk -v would read backslashes as escapes.
  tr '\t\r' '  ' < "$output" | PREFIX=$prefix NOTE=$note awk '
    BEGIN { prefix = ENVIRON["PREFIX"]; note = ENVIRON["NOTE"] }
    { sub(/^ +/, ""); sub(/ +$/, "") }
    $0 == "" { next }
    NF == 2 && $2 ~ /^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$/ { print prefix "\t" $1 "\t" $2 "\t" note; next }
    { print prefix "\t" $0 "\t\t" note }' > "$output.rows"
  cat "$output.rows" >> "$file"
  rm -f "$output.rows"
}

name=${1:-}
[ $# -gt 0 ] && shift
case " $NAMES " in
  *" $name "*) ;;
  *) run "$name" "$@"; exit ;;  # --list, or the usage
esac
if [ "${BENCH_RECORD:-1}" = 0 ]; then
  run "$name" "$@"
  exit
fi
output=$(mktemp /tmp/tavrel-bench-run.XXXXXX)
trap 'rm -f "$output" "$output.rows"' EXIT
# In a pipeline the benchmark runs in a subshell: servers it starts stop when
# that subshell ends, and a failed run exits here before anything is recorded.
run "$name" "$@" | tee "$output"
note="arguments: ${*:-none}"
record "$name" "$output" "${note//$'\t'/ }"

#!/usr/bin/env bash
# Repeated Redis fault trials: the fencing trials (a writer stopped, or the
# server paused, past its lock's expiry while another writer goes on) and
# the transport fault tables (stalls, drips, cuts, oversized and malformed
# replies), each run N times (default 20) against servers of their own.
#   scripts/redis_fault_trials.sh [N]
# Prints the gtest summary of each kind of trial; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
trials=${1:-20}
bash scripts/setup.sh >/dev/null || exit 1
source scripts/services.sh
SERVICES=(redis)  # only the servers these trials need
services_start >/dev/null || exit 1
status=0
for filter in '*RedisFencingTest*' '*RedisStallTest*:*RedisReplySizeTest*:*RedisWriteReplyTest*:*RedisProxyTest*'; do
  echo "== $filter x $trials"
  build/cmake/tests/cpp/tavrel_tests --gtest_filter="$filter" --gtest_repeat="$trials" \
    > build/redis-fault-trials.log 2>&1 || status=1
  # Cases run, not counting the writer processes the fencing trials start.
  echo "cases passed: $(grep -E '^\[       OK \]' build/redis-fault-trials.log | grep -vc DISABLED_)"
  echo "cases failed: $(grep -E '^\[  FAILED  \] .*\(' build/redis-fault-trials.log | grep -vc DISABLED_)"
  grep -E '^\[  FAILED  \] .*\(' build/redis-fault-trials.log | sed 's/ (.*//' | sort | uniq -c || true
done
exit $status

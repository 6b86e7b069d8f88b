// An index kept in Redis against the same index in memory (see
// store_comparison.h):
//   redis_store_bench <connection string> [items=100000] [dim=128] [queries=1000] [batch=10000]
// Each call of the Redis store is one exchange with the server (batch writes,
// deletes and reads are pipelined). Last: the store's batch push against the
// client library's pipeline of 1,000-pair HSETs of the same bytes.
#include "redis_hset_baseline.h"
#include "store_comparison.h"

int main(int argc, char** argv) {
  using tavrel::DBConfig;
  using tavrel::Location;
  const int status = tavrel::bench::CompareWithMemory(
      "redis",
      [](const std::string& conn, const std::string& suffix) {
        const DBConfig location{Location::REDIS, "bench_config_" + suffix, conn};
        return std::make_pair(location, location);
      },
      argc, argv);
  if (status != 0) return status;
  const std::string suffix = std::to_string(tavrel::bench::Clock::now().time_since_epoch().count() % 1000000007);
  tavrel::bench::UpsertAgainstHset(argv[1], suffix, 100000, 600, 10000);
  return 0;
}

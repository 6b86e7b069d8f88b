// An index kept in Redis against the same index in memory (see
// store_comparison.h):
//   redis_store_bench <connection string> [items=100000] [dim=128] [queries=1000] [batch=10000]
// Each call of the Redis store is one exchange with the server (batch writes
// and deletes are pipelined, batch reads are one HMGET).
#include "store_comparison.h"

int main(int argc, char** argv) {
  using tavrel::DBConfig;
  using tavrel::Location;
  return tavrel::bench::CompareWithMemory(
      "redis",
      [](const std::string& conn, const std::string& suffix) {
        const DBConfig location{Location::REDIS, "bench_config_" + suffix, conn};
        return std::make_pair(location, location);
      },
      argc, argv);
}

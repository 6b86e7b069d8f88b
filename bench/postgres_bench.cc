// An index kept in PostgreSQL against the same index in memory (see
// store_comparison.h):
//   postgres_bench <connection string> [items=100000] [dim=128] [queries=1000] [batch=10000]
// Each call of the PostgreSQL store is one statement, one round trip. Last:
// the store's batch push against a binary COPY of the same rows.
#include "postgres_copy_baseline.h"
#include "store_comparison.h"

int main(int argc, char** argv) {
  using tavrel::DBConfig;
  using tavrel::Location;
  const int status = tavrel::bench::CompareWithMemory(
      "postgres",
      [](const std::string& conn, const std::string& suffix) {
        return std::make_pair(DBConfig{Location::POSTGRES, "bench_items_" + suffix, conn},
                              DBConfig{Location::POSTGRES, "bench_config_" + suffix, conn});
      },
      argc, argv);
  if (status != 0) return status;
  // Timed apart: the store's batch push against a binary COPY of the same rows.
  const std::string suffix = std::to_string(tavrel::bench::Clock::now().time_since_epoch().count() % 1000000007);
  tavrel::bench::UpsertAgainstCopy(argv[1], suffix, 100000, 600, 10000);
  return 0;
}

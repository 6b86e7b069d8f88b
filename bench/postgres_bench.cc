// An index kept in PostgreSQL against the same index in memory (see
// store_comparison.h):
//   postgres_bench <connection string> [items=100000] [dim=128] [queries=1000] [batch=10000]
// Each call of the PostgreSQL store is one statement, one round trip.
#include "store_comparison.h"

int main(int argc, char** argv) {
  using tavrel::DBConfig;
  using tavrel::Location;
  return tavrel::bench::CompareWithMemory(
      "postgres",
      [](const std::string& conn, const std::string& suffix) {
        return std::make_pair(DBConfig{Location::POSTGRES, "bench_items_" + suffix, conn},
                              DBConfig{Location::POSTGRES, "bench_config_" + suffix, conn});
      },
      argc, argv);
}

// Reads of a few keys from the PostgreSQL store, as every call of an index
// makes (the counter map and the index-state entry; a get of a few ids):
// each should cost about one round trip of one prepared statement, like the
// read of one key. The read forms are timed in turn, call after call, so
// machine load falls on all of them alike.
//   postgres_small_reads_bench <connection string> [calls=3000] [rows=100000]
// Prints `key value` lines: the median (p50) and 10th percentile of each
// form in microseconds, and each median over that of one key's read
// ("_vs_one_key"; about 1 for one round trip, about 2 for two).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/db_config.h"
#include "stores/postgres/postgres_keystore.h"

namespace {

using tavrel_encrypted_index::internal::backing_store::BackingStoreKind;
using tavrel_encrypted_index::internal::backing_store::PostgresKeystore;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct Form {
  const char* name;
  std::function<void()> read;
  std::vector<double> micros;
};

double Percentile(std::vector<double> values, double share) {
  const size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <connection string> [calls] [rows]\n", argv[0]);
    return 2;
  }
  const std::string conn = argv[1];
  const int calls = argc > 2 ? std::stoi(argv[2]) : 3000;
  const uint64_t rows = argc > 3 ? std::stoull(argv[3]) : 100000;
  const std::string table = "small_reads_" + std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  const tavrel::DBConfig location{tavrel::Location::POSTGRES, table, conn};
  PostgresKeystore store(location, "small", 77, static_cast<int>(BackingStoreKind::INDEX));
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t i = 0; i < rows; ++i) {
    keys.push_back(i * 7919 + 3);
    values.push_back(Bytes(i < 2 ? 300 : 40, 5));  // two larger entries, as the counter map and state are
  }
  for (size_t first = 0; first < keys.size(); first += 10000) {
    const size_t end = std::min(keys.size(), first + 10000);
    store.BatchPushVariable(std::vector<uint64_t>(keys.begin() + first, keys.begin() + end),
                            std::vector<Bytes>(values.begin() + first, values.begin() + end));
  }
  const uint64_t map = keys[0], state = keys[1], absent = 1;
  const Bytes rewritten(300, 6);
  const auto some = [&](size_t first, size_t n) {
    return std::vector<uint64_t>(keys.begin() + first, keys.begin() + first + n);
  };
  const std::vector<uint64_t> k8 = some(1000, 8), k16 = some(2000, 16), k30 = some(3000, 30);
  std::vector<Form> forms = {
      {"one_key", [&] { store.BatchGetVariable({state}); }, {}},
      {"get_item", [&] { store.GetItem(state); }, {}},
      {"two_keys", [&] { store.BatchGetVariable({map, state}); }, {}},
      {"two_keys_one_absent", [&] { store.BatchGetVariable({map, absent}); }, {}},
      // The first key's row is rewritten (untimed) before each read: its
      // remembered place no longer holds it, as after every write.
      {"two_keys_one_moved", [&] { store.BatchGetVariable({map, state}); }, {}},
      {"8_keys", [&] { store.BatchGetVariable(k8); }, {}},
      {"16_keys_one_absent", [&] {
         std::vector<uint64_t> asked = k16;
         asked.back() = absent;
         store.BatchGetVariable(asked);
       }, {}},
      {"30_keys", [&] { store.BatchGetVariable(k30); }, {}},
  };
  for (int call = 0; call < calls; ++call) {
    for (Form& form : forms) {
      if (std::string(form.name) == "two_keys_one_moved") store.PushItem(map, rewritten);
      const auto start = Clock::now();
      form.read();
      form.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::printf("rows %llu calls %d\n", static_cast<unsigned long long>(rows), calls);
  const double one_key = Percentile(forms[0].micros, 0.5);
  for (const Form& form : forms) {
    const double p50 = Percentile(form.micros, 0.5);
    std::printf("small_read_p50_us_%s %.1f\n", form.name, p50);
    std::printf("small_read_p10_us_%s %.1f\n", form.name, Percentile(form.micros, 0.1));
    std::printf("small_read_%s_vs_one_key %.2f\n", form.name, p50 / one_key);
  }
  store.DeleteIndex();
  return 0;
}

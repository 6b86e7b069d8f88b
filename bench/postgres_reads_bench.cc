// Batch reads of the PostgreSQL store by both read forms, over shares of a
// partition: the keys looked up one index descent each, and the table's
// pages scanned for them; and the keys fetched at the places their rows were
// read from before.
//   postgres_reads_bench <connection string> [rows=100000] [record bytes=540]
// The table holds an index's two partitions as the engine lays them out:
// `rows` records of `record bytes` (DATA) and `rows` label entries of 8
// bytes (INDEX). For each partition and share, the best of five reads per
// form, alternating, in microseconds per wanted key; then the same after
// every record was rewritten once (as train() does: the table then also
// holds the old row versions). Prints `key value` lines, among them the
// keys per table page of each read, which the scan threshold is set against
// (kScanKeysPerPage), and the form that threshold picks.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "core/db_config.h"
#include "stores/postgres/postgres_dense_read.h"
#include "stores/postgres/postgres_keystore.h"

namespace {

using tavrel_encrypted_index::internal::backing_store::BackingStoreKind;
using tavrel_encrypted_index::internal::backing_store::kScanKeysPerPage;
using tavrel_encrypted_index::internal::backing_store::PostgresKeystore;
using Clock = std::chrono::steady_clock;

constexpr double kLookUp = std::numeric_limits<double>::infinity();
constexpr double kScan = 0;
const std::vector<double> kShares = {0.01, 0.03, 0.066, 0.13, 0.26, 0.5, 1.0};

// A read form: scan threshold, and whether rows read before are fetched at
// their places (the first read of the five then finds them).
struct Form {
  double scan_keys_per_page;
  bool by_places;
};

double BestSeconds(PostgresKeystore& store, Form form, const std::vector<uint64_t>& keys) {
  store.SetScanKeysPerPage(form.scan_keys_per_page);
  store.SetFetchByPlaces(form.by_places);
  double best = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    const auto start = Clock::now();
    const auto values = store.BatchGetVariable(keys);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (values.size() != keys.size()) std::abort();
  }
  return best;
}

// The table's size in pages now.
uint64_t Pages(const std::string& conn, const std::string& table) {
  PGconn* connection = PQconnectdb(conn.c_str());
  uint64_t pages = 0;
  if (PQstatus(connection) == CONNECTION_OK) {
    const std::string text = "SELECT pg_relation_size('" + table + "') / current_setting('block_size')::bigint;";
    PGresult* result = PQexec(connection, text.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
      pages = std::stoull(PQgetvalue(result, 0, 0));
    }
    PQclear(result);
  }
  PQfinish(connection);
  if (pages == 0) {
    std::fprintf(stderr, "could not read the table's size\n");
    std::exit(1);
  }
  return pages;
}

void Sweep(PostgresKeystore& store, const std::vector<uint64_t>& stored, const char* partition, const char* state,
           uint64_t pages) {
  std::mt19937_64 generator(3);
  for (const double share : kShares) {
    std::vector<uint64_t> keys = stored;
    std::shuffle(keys.begin(), keys.end(), generator);
    keys.resize(std::max<size_t>(1, static_cast<size_t>(share * double(stored.size()))));
    // Alternating forms, so both see the same load.
    double look_up = 1e30, scan = 1e30, places = 1e30;
    for (int round = 0; round < 2; ++round) {
      look_up = std::min(look_up, BestSeconds(store, {kLookUp, false}, keys));
      scan = std::min(scan, BestSeconds(store, {kScan, false}, keys));
      places = std::min(places, BestSeconds(store, {kLookUp, true}, keys));
    }
    const double n = double(keys.size());
    std::printf("read_us_per_key_%s_%s_share%.3f_lookup %.3f\n", partition, state, share, look_up * 1e6 / n);
    std::printf("read_us_per_key_%s_%s_share%.3f_scan %.3f\n", partition, state, share, scan * 1e6 / n);
    std::printf("read_us_per_key_%s_%s_share%.3f_places %.3f\n", partition, state, share, places * 1e6 / n);
    std::printf("read_places_vs_lookup_%s_%s_share%.3f %.2f\n", partition, state, share, places / look_up);
    std::printf("read_scan_vs_lookup_%s_%s_share%.3f %.2f keys_per_page %.2f picks %s\n", partition, state, share,
                scan / look_up, n / double(pages), n >= kScanKeysPerPage * double(pages) ? "scan" : "lookup");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <connection string> [rows] [record bytes]\n", argv[0]);
    return 2;
  }
  const std::string conn = argv[1];
  const uint64_t rows = argc > 2 ? std::stoull(argv[2]) : 100000;
  const uint64_t bytes = argc > 3 ? std::stoull(argv[3]) : 540;
  const std::string table = "reads_bench_" + std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  const tavrel::DBConfig location{tavrel::Location::POSTGRES, table, conn};
  PostgresKeystore records(location, "reads", 77, static_cast<int>(BackingStoreKind::DATA));
  PostgresKeystore labels(location, "reads", 77, static_cast<int>(BackingStoreKind::INDEX));
  std::mt19937_64 generator(11);
  std::vector<uint64_t> record_keys(rows), label_keys(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    record_keys[i] = generator() >> 1;
    label_keys[i] = generator() >> 1;
  }
  const auto push = [&](PostgresKeystore& store, const std::vector<uint64_t>& keys, uint64_t size, bool replace) {
    constexpr uint64_t kBatch = 10000;
    for (uint64_t first = 0; first < keys.size(); first += kBatch) {
      const uint64_t end = std::min<uint64_t>(keys.size(), first + kBatch);
      std::vector<uint64_t> part(keys.begin() + first, keys.begin() + end);
      std::vector<std::vector<uint8_t>> values(part.size(), std::vector<uint8_t>(size, replace ? 9 : 7));
      if (replace) {
        store.BatchReplaceVariable(part, values);
      } else {
        store.BatchPushVariable(part, values);
      }
    }
  };
  push(records, record_keys, bytes, false);
  push(labels, label_keys, 8, false);
  std::printf("rows_per_partition %llu record_bytes %llu scan_keys_per_page %.2f\n", (unsigned long long)rows,
              (unsigned long long)bytes, kScanKeysPerPage);
  uint64_t pages = Pages(conn, table);
  std::printf("table_pages_fresh %llu\n", (unsigned long long)pages);
  Sweep(records, record_keys, "records", "fresh", pages);
  Sweep(labels, label_keys, "labels", "fresh", pages);
  push(records, record_keys, bytes, true);
  pages = Pages(conn, table);
  std::printf("table_pages_rewritten %llu\n", (unsigned long long)pages);
  Sweep(records, record_keys, "records", "rewritten", pages);
  Sweep(labels, label_keys, "labels", "rewritten", pages);
  records.DeleteIndex();
  labels.DeleteIndex();
  return 0;
}

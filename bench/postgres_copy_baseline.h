// Upsert through the PostgreSQL store against a plain binary COPY of the same
// rows into a table of the same columns and key (what the server can take at
// most over one connection). Rows: decimal keys, values of a fixed width, in
// batches, each batch its own transaction on both sides.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "store_comparison.h"

namespace tavrel::bench {

inline void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<char>(value >> (8 * b)));
}

// Seconds to COPY `keys` / `values` in binary, `batch` rows per COPY; false on a failure.
inline bool CopyRows(PGconn* conn, const std::string& table, const std::vector<uint64_t>& keys,
                     const std::vector<std::vector<uint8_t>>& values, uint64_t partition, uint64_t batch,
                     double& seconds) {
  const auto run = [&](const std::string& text) {
    PGresult* r = PQexec(conn, text.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "copy baseline: %s", PQerrorMessage(conn));
    PQclear(r);
    return ok;
  };
  if (!run("CREATE TABLE " + table +
           " (key VARCHAR(255) PRIMARY KEY, value BYTEA NOT NULL, index_name BIGINT NOT NULL);")) {
    return false;
  }
  std::string data;
  const auto start = Clock::now();
  for (size_t first = 0; first < keys.size(); first += batch) {
    const size_t end = std::min(keys.size(), first + batch);
    data.assign("PGCOPY\n\377\r\n\0", 11);
    AppendBigEndian(data, 0, 4);  // flags
    AppendBigEndian(data, 0, 4);  // header extension
    for (size_t i = first; i < end; ++i) {
      const std::string key = std::to_string(keys[i]);
      AppendBigEndian(data, 3, 2);
      AppendBigEndian(data, key.size(), 4);
      data += key;
      AppendBigEndian(data, values[i].size(), 4);
      data.append(reinterpret_cast<const char*>(values[i].data()), values[i].size());
      AppendBigEndian(data, 8, 4);
      AppendBigEndian(data, partition, 8);
    }
    AppendBigEndian(data, 0xFFFF, 2);
    PGresult* r = PQexec(conn, ("COPY " + table + " (key, value, index_name) FROM STDIN (FORMAT binary);").c_str());
    const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!copying || PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(conn, nullptr) != 1) {
      std::fprintf(stderr, "copy baseline: %s", PQerrorMessage(conn));
      return false;
    }
    bool ok = true;
    while (PGresult* done = PQgetResult(conn)) {
      ok = ok && PQresultStatus(done) == PGRES_COMMAND_OK;
      PQclear(done);
    }
    if (!ok) {
      std::fprintf(stderr, "copy baseline: %s", PQerrorMessage(conn));
      return false;
    }
  }
  seconds = Since(start);
  return run("DROP TABLE " + table + ";");
}

// Prints items/s of the store's batch push and of the COPY, and their ratio.
inline void UpsertAgainstCopy(const std::string& conn_text, const std::string& suffix, uint64_t n, uint64_t bytes,
                              uint64_t batch) {
  std::mt19937_64 generator(11);
  std::vector<uint64_t> keys(n);
  std::vector<std::vector<uint8_t>> values(n, std::vector<uint8_t>(bytes));
  for (uint64_t i = 0; i < n; ++i) {
    keys[i] = generator();
    for (auto& b : values[i]) b = static_cast<uint8_t>(generator());
  }
  const DBConfig location{Location::POSTGRES, "bench_push_" + suffix, conn_text};
  auto store = backing_store::CreateBackingStore(location, "push", 5, 0);
  auto start = Clock::now();
  for (uint64_t first = 0; first < n; first += batch) {
    const uint64_t end = std::min(n, first + batch);
    store->BatchPushVariable(std::vector<uint64_t>(keys.begin() + first, keys.begin() + end),
                             std::vector<std::vector<uint8_t>>(values.begin() + first, values.begin() + end));
  }
  const double store_seconds = Since(start);
  store->DeleteIndex();
  PGconn* conn = PQconnectdb(conn_text.c_str());
  double copy_seconds = 0;
  const bool copied = PQstatus(conn) == CONNECTION_OK &&
                      CopyRows(conn, "bench_copy_" + suffix, keys, values, 5, batch, copy_seconds);
  PQfinish(conn);
  if (!copied) return;
  std::printf("push_items_per_s_postgres_store %.0f\npush_items_per_s_postgres_binary_copy %.0f\n"
              "push_ratio_store_vs_binary_copy %.3f\n",
              double(n) / store_seconds, double(n) / copy_seconds, copy_seconds / store_seconds);
}

}  // namespace tavrel::bench

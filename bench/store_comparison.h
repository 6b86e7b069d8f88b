// Benchmark helper: one index kept in a server-backed store against the same
// index in memory, through the index core (no Python).
// Uniform random data; upsert in batches of `batch` items (items/s), train
// n_lists = round(sqrt(items)) lists, then query batches of `queries`
// queries, top_k 10, with the list cache off (every batch fetches its lists
// from the store: "cold"), for n_probes 1, 4 and 16. Prints `key value`
// lines: throughputs, train() seconds, store / memory ratios, the store
// calls of one query
// batch (each an exchange with the server), which must not grow with
// n_probes, train()'s time, and last the cost of the writer lock: upserts in batches of
// 1,000 with and without it. Also the p50 of single cold queries at
// n_probes 16, and the time per key of one batch read through the store alone.
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/query_params.h"
#include "core/training_config.h"
#include "counting_keystore.h"
#include "stores/backing_store_factory.h"

namespace tavrel::bench {

using Clock = std::chrono::steady_clock;
inline double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
  double upsert_items_per_s = 0;
  double train_s = 0;
  std::vector<double> queries_per_s;
  std::vector<uint64_t> calls_per_batch;
  double single_query_p50_ms = 0;  // one query per call, n_probes kSingleProbes
};

inline constexpr uint64_t kSingleProbes = 16;
inline constexpr uint64_t kSingleCalls = 101;

inline const std::vector<uint64_t> kProbes = {1, 4, 16};

// A new index for `rows` vectors of `dim` dimensions: round(sqrt(rows))
// lists, squared Euclidean distance, the benchmarks' fixed key.
inline std::unique_ptr<EncryptedIndex> NewIndex(Client& client, const std::string& name, uint64_t dim, uint64_t rows) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(5 * i + 3);
  const uint64_t n_lists = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(std::sqrt(double(rows)))));
  return client.CreateIndex(name, key, IndexIVFFlat(dim, n_lists, DistanceMetric::SquaredEuclidean), 0, nullptr);
}

// Upserts the rows of `data` in batches of `batch`, row r as "item-<r>".
inline void UpsertInBatches(EncryptedIndex& index, const Matrix<float>& data, uint64_t batch) {
  const uint64_t n = data.rows, dim = data.cols;
  for (uint64_t first = 0; first < n; first += batch) {
    const uint64_t rows = std::min(batch, n - first);
    std::vector<float> part(data.Row(first), data.Row(first) + rows * dim);
    std::vector<std::string> ids(rows);
    for (uint64_t i = 0; i < rows; ++i) ids[i] = "item-" + std::to_string(first + i);
    index.Upsert(Matrix<float>(std::move(part), dim), std::move(ids), {}, {});
  }
}

// Uniform random rows in [-1, 1): `rows` of data, then `queries` more, from
// one fixed seed (every comparison queries the same index the same way).
inline std::pair<Matrix<float>, Matrix<float>> UniformDataAndQueries(uint64_t rows, uint64_t queries, uint64_t dim) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::pair<Matrix<float>, Matrix<float>> out{Matrix<float>(rows, dim), Matrix<float>(queries, dim)};
  for (float& v : out.first.data) v = uniform(generator);
  for (float& v : out.second.data) v = uniform(generator);
  return out;
}

inline Figures Run(Client& client, const std::string& name, const Matrix<float>& data, const Matrix<float>& queries,
            uint64_t batch, const std::shared_ptr<std::atomic<uint64_t>>& calls) {
  const uint64_t n = data.rows, dim = data.cols;
  auto index = NewIndex(client, name, dim, n);
  Figures f;
  auto start = Clock::now();
  UpsertInBatches(*index, data, batch);
  f.upsert_items_per_s = double(n) / Since(start);
  TrainingConfig training;
  training.max_iters = 10;
  start = Clock::now();
  index->TrainIndex(training);
  f.train_s = Since(start);
  for (uint64_t probes : kProbes) {
    QueryParams params;
    params.top_k = 10;
    params.n_probes = probes;
    double best = 1e30;
    uint64_t batch_calls = 0;
    for (int trial = 0; trial < 3; ++trial) {
      const uint64_t before = *calls;
      start = Clock::now();
      index->Query(queries, params);
      best = std::min(best, Since(start));
      batch_calls = *calls - before;
    }
    f.queries_per_s.push_back(double(queries.rows) / best);
    f.calls_per_batch.push_back(batch_calls);
  }
  QueryParams single;
  single.top_k = 10;
  single.n_probes = kSingleProbes;
  std::vector<double> times;
  for (uint64_t q = 0; q < std::min<uint64_t>(kSingleCalls, queries.rows); ++q) {
    Matrix<float> one(std::vector<float>(queries.Row(q), queries.Row(q) + dim), dim);
    start = Clock::now();
    index->Query(one, single);
    times.push_back(Since(start) * 1000.0);
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  f.single_query_p50_ms = times.empty() ? 0 : times[times.size() / 2];
  index->DeleteIndex();
  return f;
}

// Microseconds per key of one batch read of `keys` stored keys through the
// store alone (values of `bytes` bytes), best of five: the cost of a read
// the size of one cold query's key set, server and transfer.
inline double ReadCostPerKey(const DBConfig& location, uint64_t keys, uint64_t bytes) {
  auto store = backing_store::CreateBackingStore(location, "read_cost", 3, 0);
  std::vector<uint64_t> ids(keys);
  std::vector<std::vector<uint8_t>> values(keys, std::vector<uint8_t>(bytes, 7));
  for (uint64_t i = 0; i < keys; ++i) ids[i] = 1000003 * i + 11;
  store->BatchPushVariable(ids, values);
  double best = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    const auto start = Clock::now();
    store->BatchGetVariable(ids);
    best = std::min(best, Since(start));
  }
  store->DeleteIndex();
  return best * 1e6 / double(keys);
}

inline Client MakeClient(const DBConfig& index, const DBConfig& config, const std::shared_ptr<std::atomic<uint64_t>>& calls,
                         bool without_lock = false) {
  Client client(index, config, index, 0, false);
  client.store_factory = [calls, without_lock](const DBConfig& c, const std::string& name, const uint64_t& hash,
                                               const int& kind) {
    return std::make_unique<CountingStore>(backing_store::CreateBackingStore(c, name, hash, kind), calls,
                                           without_lock);
  };
  return client;
}

// The index and config locations of the store under test, given its
// connection string and a suffix that keeps table names apart.
using StoreLocations = std::function<std::pair<DBConfig, DBConfig>(const std::string& connection,
                                                                   const std::string& suffix)>;

// Items/s of upserts in batches of 1,000 into a fresh index of the store,
// with and without the writer lock; runs alternate, best of ten each. On a
// busy machine the difference of the two drowns in noise, so the lock's own
// cost per change is timed alone too and set against the time of one batch.
inline void LockCost(const StoreLocations& locations, const std::string& conn, const Matrix<float>& data,
                     const std::string& suffix) {
  constexpr uint64_t kBatch = 1000;
  const uint64_t n = std::min<uint64_t>(data.rows, 20000), dim = data.cols;
  std::array<uint8_t, 32> key{};
  key.fill(11);
  double best[2] = {0, 0};
  for (int trial = 0; trial < 20; ++trial) {
    const bool without_lock = trial % 2 == 1;
    auto calls = std::make_shared<std::atomic<uint64_t>>(0);
    const auto [index_location, config_location] = locations(conn, "lock_" + suffix + "_" + std::to_string(trial));
    Client client = MakeClient(index_location, config_location, calls, without_lock);
    auto index = client.CreateIndex("lock_" + suffix, key, IndexIVFFlat(dim, 16, DistanceMetric::SquaredEuclidean),
                                    0, nullptr);
    const auto start = Clock::now();
    for (uint64_t first = 0; first < n; first += kBatch) {
      std::vector<float> part(data.Row(first), data.Row(first) + kBatch * dim);
      std::vector<std::string> ids(kBatch);
      for (uint64_t i = 0; i < kBatch; ++i) ids[i] = "item-" + std::to_string(first + i);
      index->Upsert(Matrix<float>(std::move(part), dim), std::move(ids), {}, {});
    }
    best[without_lock] = std::max(best[without_lock], double(n) / Since(start));
    index->DeleteIndex();
  }
  // What the lock adds to one change, timed alone: lock and unlock, and the
  // read of the serialized-index entry that follows the lock.
  const auto [index_location, config_location] = locations(conn, "lock_" + suffix + "_0");
  auto store = backing_store::CreateBackingStore(index_location, "lock", 1, 0);
  auto config = backing_store::CreateBackingStore(config_location, "lock", 1, 1);
  config->PushConfigItem("lock.ixb", std::vector<uint8_t>(256, 1));
  constexpr int kRounds = 1000;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto held = store->LockWriters("lock", std::chrono::milliseconds(1000));
    config->LoadConfigItem("lock.ixb");
  }
  config->DeleteIndex();
  const double lock_ms = Since(start) * 1000.0 / kRounds;
  const double batch_ms = 1000.0 * kBatch / best[1];
  std::printf("upsert_batch1000_items_per_s_with_lock %.0f\nupsert_batch1000_items_per_s_without_lock %.0f\n"
              "writer_lock_cost_percent_measured %.2f\nwriter_lock_ms_per_change %.3f\n"
              "writer_lock_cost_percent_of_batch1000 %.2f\n",
              best[0], best[1], 100.0 * (1.0 - best[0] / best[1]), lock_ms, 100.0 * lock_ms / batch_ms);
}

// main() of a comparison: <program> <connection string> [items=100000] [dim=128] [queries=1000] [batch=10000].
inline int CompareWithMemory(const char* store, const StoreLocations& locations, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <connection string> [items] [dim] [queries] [batch]\n", argv[0]);
    return 2;
  }
  const std::string conn = argv[1];
  const uint64_t n = argc > 2 ? std::stoull(argv[2]) : 100000;
  const uint64_t dim = argc > 3 ? std::stoull(argv[3]) : 128;
  const uint64_t n_queries = argc > 4 ? std::stoull(argv[4]) : 1000;
  const uint64_t batch = argc > 5 ? std::stoull(argv[5]) : 10000;

  const auto [data, queries] = UniformDataAndQueries(n, n_queries, dim);

  auto memory_calls = std::make_shared<std::atomic<uint64_t>>(0);
  auto store_calls = std::make_shared<std::atomic<uint64_t>>(0);
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  const std::string suffix = std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  const auto [index_location, config_location] = locations(conn, suffix);
  Client in_memory = MakeClient(memory, memory, memory_calls);
  Client in_store = MakeClient(index_location, config_location, store_calls);
  const Figures m = Run(in_memory, "bench", data, queries, batch, memory_calls);
  const Figures p = Run(in_store, "bench_" + suffix, data, queries, batch, store_calls);

  std::printf("items %llu dim %llu queries %llu upsert_batch %llu\n", (unsigned long long)n,
              (unsigned long long)dim, (unsigned long long)n_queries, (unsigned long long)batch);
  std::printf("upsert_items_per_s_memory %.0f\nupsert_items_per_s_%s %.0f\nupsert_ratio_%s_vs_memory %.3f\n",
              m.upsert_items_per_s, store, p.upsert_items_per_s, store, p.upsert_items_per_s / m.upsert_items_per_s);
  std::printf("train_s_memory %.3f\ntrain_s_%s %.3f\ntrain_ratio_%s_vs_memory %.2f\n", m.train_s, store, p.train_s,
              store, p.train_s / m.train_s);
  for (size_t i = 0; i < kProbes.size(); ++i) {
    const unsigned long long probes = kProbes[i];
    std::printf("cold_query_per_s_memory_probes%llu %.0f\n", probes, m.queries_per_s[i]);
    std::printf("cold_query_per_s_%s_probes%llu %.0f\n", store, probes, p.queries_per_s[i]);
    std::printf("cold_query_ratio_%s_vs_memory_probes%llu %.3f\n", store, probes, p.queries_per_s[i] / m.queries_per_s[i]);
    std::printf("store_round_trips_per_query_batch_probes%llu %llu\n", probes,
                (unsigned long long)p.calls_per_batch[i]);
  }
  std::printf("single_query_p50_ms_memory_probes%llu %.2f\nsingle_query_p50_ms_%s_probes%llu %.2f\n"
              "single_query_p50_ratio_%s_vs_memory %.2f\n",
              (unsigned long long)kSingleProbes, m.single_query_p50_ms, store, (unsigned long long)kSingleProbes,
              p.single_query_p50_ms, store, p.single_query_p50_ms / m.single_query_p50_ms);
  constexpr uint64_t kReadKeys = 6600;
  std::printf("batch_read_us_per_key_%s_keys%llu %.3f\n", store, (unsigned long long)kReadKeys,
              ReadCostPerKey(locations(conn, "read_" + suffix).first, kReadKeys, 600));
  LockCost(locations, conn, data, suffix);
  return 0;
}

}  // namespace tavrel::bench

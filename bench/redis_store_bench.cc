// Speed of an index kept in Redis against the same index in memory:
//   upsert of 100,000 items of 128 float32 values (10 calls of 10,000) into
//   an untrained index, training into 256 lists, then batches of 64 queries
//   (top 10) with 1, 8 and 32 probes and no list cache, so every query batch
//   reads its lists from the store ("cold").
// Prints `key value` lines: items and queries per second for both stores,
// Redis as a fraction of memory, and the store calls (for Redis, exchanges
// with the server) per query batch, which must not grow with the probes.
// The Redis location is the connection string in TAVREL_BENCH_REDIS
// (bench/run_redis_bench.sh starts a server and sets it).
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/client.h"
#include "stores/backing_store_factory.h"
#include "stores/keystore.h"

using tavrel::Matrix;
using tavrel::backing_store::Keystore;
using namespace tavrel;

namespace {

// Counts every call that reaches a store.
class CountingKeystore final : public Keystore {
 public:
  CountingKeystore(std::unique_ptr<Keystore> inner, uint64_t* calls) : inner_(std::move(inner)), calls_(calls) {}

  void BatchPushItems(const std::vector<uint64_t>& k, const Matrix<uint8_t>& r) override {
    ++*calls_;
    inner_->BatchPushItems(k, r);
  }
  void BatchPushVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    ++*calls_;
    inner_->BatchPushVariable(k, v);
  }
  void PushItem(uint64_t k, const std::vector<uint8_t>& v) override {
    ++*calls_;
    inner_->PushItem(k, v);
  }
  void BatchDeleteItems(const std::vector<uint64_t>& k) override {
    ++*calls_;
    inner_->BatchDeleteItems(k);
  }
  void DeleteItem(uint64_t k) override {
    ++*calls_;
    inner_->DeleteItem(k);
  }
  std::vector<uint8_t> GetItem(uint64_t k) override {
    ++*calls_;
    return inner_->GetItem(k);
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    ++*calls_;
    return inner_->BatchGetItems(k);
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    ++*calls_;
    return inner_->BatchGetVariable(k);
  }
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& b) override {
    ++*calls_;
    inner_->PushConfigItem(n, b);
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& n) override {
    ++*calls_;
    return inner_->LoadConfigItem(n);
  }
  bool ConfigItemExists(const std::string& n) override {
    ++*calls_;
    return inner_->ConfigItemExists(n);
  }
  void DeleteIndex() override {
    ++*calls_;
    inner_->DeleteIndex();
  }
  uint64_t GetItemCount() override {
    ++*calls_;
    return inner_->GetItemCount();
  }
  void SetItemSize(uint64_t s) override { inner_->SetItemSize(s); }

 private:
  std::unique_ptr<Keystore> inner_;
  uint64_t* calls_;
};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr size_t kItems = 100000;
constexpr size_t kDimension = 128;
constexpr size_t kBatch = 10000;
constexpr uint64_t kLists = 256;
constexpr size_t kQueries = 64;
constexpr int kTrials = 3;

struct Data {
  Matrix<float> vectors{kItems, kDimension};
  std::vector<std::string> ids;
  Matrix<float> queries{kQueries, kDimension};
};

// Points around 256 centres, and queries near random items.
Data MakeData() {
  Data d;
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  Matrix<float> centres(kLists, kDimension);
  for (float& v : centres.data) v = 4.0f * noise(gen);
  for (size_t i = 0; i < kItems; ++i) {
    const float* centre = centres.Row(i % kLists);
    for (size_t c = 0; c < kDimension; ++c) d.vectors.Row(i)[c] = centre[c] + noise(gen);
    d.ids.push_back("item-" + std::to_string(i));
  }
  for (size_t q = 0; q < kQueries; ++q) {
    const float* item = d.vectors.Row((q * 1543) % kItems);
    for (size_t c = 0; c < kDimension; ++c) d.queries.Row(q)[c] = item[c] + 0.1f * noise(gen);
  }
  return d;
}

struct Figures {
  double upsert_items_per_s = 0;
  std::vector<double> queries_per_s;    // per probe count
  std::vector<uint64_t> calls_per_batch;  // per probe count
};

const std::vector<uint64_t> kProbes = {1, 8, 32};

Figures Measure(const DBConfig& location, const Data& d) {
  uint64_t calls = 0;
  Client client(location, location, location, 0, false);
  client.store_factory = [&calls](const DBConfig& config, const std::string& name, const uint64_t& hash,
                                  const int& kind) -> std::unique_ptr<Keystore> {
    return std::make_unique<CountingKeystore>(backing_store::CreateBackingStore(config, name, hash, kind), &calls);
  };
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  const std::string name = "bench_" + std::to_string(std::random_device{}());
  auto index = client.CreateIndex(name, key, IndexIVFFlat(kDimension, kLists, DistanceMetric::SquaredEuclidean),
                                  0, nullptr);
  Figures f;
  const auto start = Clock::now();
  for (size_t first = 0; first < kItems; first += kBatch) {
    Matrix<float> part(kBatch, kDimension);
    std::copy(d.vectors.Row(first), d.vectors.Row(first + kBatch), part.data.begin());
    index->Upsert(part, std::vector<std::string>(d.ids.begin() + first, d.ids.begin() + first + kBatch), {}, {});
  }
  f.upsert_items_per_s = kItems / Since(start);
  TrainingConfig training;
  training.max_iters = 10;
  index->TrainIndex(training);
  for (uint64_t probes : kProbes) {
    QueryParams params;
    params.top_k = 10;
    params.n_probes = probes;
    double best = 1e30;
    for (int t = 0; t < kTrials; ++t) {
      const uint64_t before = calls;
      const auto q = Clock::now();
      index->Query(d.queries, params);
      best = std::min(best, Since(q));
      if (t == 0) f.calls_per_batch.push_back(calls - before);
    }
    f.queries_per_s.push_back(kQueries / best);
  }
  index->DeleteIndex();
  return f;
}

}  // namespace

int main() {
  const char* redis = std::getenv("TAVREL_BENCH_REDIS");
  if (redis == nullptr) {
    std::fprintf(stderr, "set TAVREL_BENCH_REDIS to a Redis connection string (bench/run_redis_bench.sh does)\n");
    return 2;
  }
  const Data d = MakeData();
  const Figures memory = Measure(DBConfig{Location::MEMORY, {}, {}}, d);
  const Figures stored = Measure(DBConfig{Location::REDIS, std::string("bench_config"), std::string(redis)}, d);
  std::printf("threads %d\n", omp_get_max_threads());
  std::printf("upsert_items_per_s_memory %.0f\n", memory.upsert_items_per_s);
  std::printf("upsert_items_per_s_redis %.0f\n", stored.upsert_items_per_s);
  std::printf("upsert_redis_vs_memory %.3f\n", stored.upsert_items_per_s / memory.upsert_items_per_s);
  for (size_t i = 0; i < kProbes.size(); ++i) {
    const std::string p = std::to_string(kProbes[i]);
    std::printf("query_per_s_probes%s_memory %.0f\n", p.c_str(), memory.queries_per_s[i]);
    std::printf("query_per_s_probes%s_redis %.0f\n", p.c_str(), stored.queries_per_s[i]);
    std::printf("query_redis_vs_memory_probes%s %.3f\n", p.c_str(), stored.queries_per_s[i] / memory.queries_per_s[i]);
    std::printf("store_calls_per_query_batch_probes%s_redis %llu\n", p.c_str(),
                static_cast<unsigned long long>(stored.calls_per_batch[i]));
  }
  return 0;
}

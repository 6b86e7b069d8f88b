// train() on a server-backed store against the same index in memory, and
// where the store part of it goes:
//   train_store_bench memory|redis|postgres <connection string> [items=100000] [dim=128] [trials=3]
// (bench/run.sh train-store [items] [dim] [trials] runs it on both servers)
// Each trial upserts `items` uniform random vectors (batches of 10,000) into a
// fresh index in memory and two in the store, then trains them (n_lists =
// round(sqrt(items)), 10 k-means passes); best train() of the trials for each.
// The second index in the store has its move write one store at a time
// (entries, then records), as a store that cannot write beside another does.
// Last, the store calls of the store's last train(): runs of consecutive calls
// of one kind on one store, with keys, bytes and the time spent in them.
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/training_config.h"
#include "stores/backing_store_factory.h"

namespace tavrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Call {
  int kind = 0;
  const char* op = "";
  uint64_t keys = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

struct Trace {
  bool on = false;
  bool writes_alongside = true;  // false: the stores write one at a time
  std::mutex mutex;              // stores may write from two threads at once
  std::vector<Call> calls;
};

uint64_t Bytes(const std::vector<std::vector<uint8_t>>& values) {
  uint64_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  return bytes;
}

// Forwards every call; while the trace is on, records each item call.
class TracingStore final : public backing_store::Keystore {
 public:
  TracingStore(std::unique_ptr<backing_store::Keystore> inner, std::shared_ptr<Trace> trace, int kind)
      : inner_(std::move(inner)), trace_(std::move(trace)), kind_(kind) {}

  void BatchPushItems(const std::vector<uint64_t>& k, const Matrix<uint8_t>& r) override {
    Timed("push", k.size(), r.data.size(), [&] { inner_->BatchPushItems(k, r); });
  }
  void BatchPushVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    Timed("push", k.size(), Bytes(v), [&] { inner_->BatchPushVariable(k, v); });
  }
  void BatchReplaceVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    Timed("replace", k.size(), Bytes(v), [&] { inner_->BatchReplaceVariable(k, v); });
  }
  void PushItem(uint64_t k, const std::vector<uint8_t>& v) override {
    Timed("push", 1, v.size(), [&] { inner_->PushItem(k, v); });
  }
  void BatchDeleteItems(const std::vector<uint64_t>& k) override {
    Timed("delete", k.size(), 0, [&] { inner_->BatchDeleteItems(k); });
  }
  void DeleteItem(uint64_t k) override {
    Timed("delete", 1, 0, [&] { inner_->DeleteItem(k); });
  }
  std::vector<uint8_t> GetItem(uint64_t k) override {
    std::vector<uint8_t> v;
    Timed("read", 1, 0, [&] { v = inner_->GetItem(k); });
    if (trace_->on) Last().bytes = v.size();
    return v;
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    Matrix<uint8_t> m;
    Timed("read", k.size(), 0, [&] { m = inner_->BatchGetItems(k); });
    if (trace_->on) Last().bytes = m.data.size();
    return m;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    std::vector<std::vector<uint8_t>> v;
    Timed("read", k.size(), 0, [&] { v = inner_->BatchGetVariable(k); });
    if (trace_->on) Last().bytes = Bytes(v);
    return v;
  }
  void BatchGetVariableInto(const std::vector<uint64_t>& k, std::vector<uint8_t>& b,
                            std::vector<uint64_t>& o) override {
    Timed("read", k.size(), 0, [&] { inner_->BatchGetVariableInto(k, b, o); });
    if (trace_->on) Last().bytes = b.size();
  }
  void BatchViewVariable(const std::vector<uint64_t>& k, std::vector<uint8_t>& b,
                         std::vector<ByteView>& v) override {
    Timed("read", k.size(), 0, [&] { inner_->BatchViewVariable(k, b, v); });
    if (trace_->on) {
      uint64_t bytes = 0;
      for (const ByteView& view : v) bytes += view.size;
      Last().bytes = bytes;
    }
  }
  bool ViewsInPlace() const override { return inner_->ViewsInPlace(); }
  std::unique_ptr<const backing_store::SharedReader> ReaderForThreads() const override {
    return inner_->ReaderForThreads();
  }
  void ReserveEntries(uint64_t count) override { inner_->ReserveEntries(count); }
  void ReserveMore(uint64_t entries, uint64_t bytes) override { inner_->ReserveMore(entries, bytes); }
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& b) override {
    Timed("config push", 1, b.size(), [&] { inner_->PushConfigItem(n, b); });
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& n) override {
    std::vector<uint8_t> v;
    Timed("config read", 1, 0, [&] { v = inner_->LoadConfigItem(n); });
    return v;
  }
  bool ConfigItemExists(const std::string& n) override { return inner_->ConfigItemExists(n); }
  void DeleteIndex() override {
    Timed("delete all", 0, 0, [&] { inner_->DeleteIndex(); });
  }
  uint64_t GetItemCount() override { return inner_->GetItemCount(); }
  void SetItemSize(uint64_t s) override { inner_->SetItemSize(s); }
  void CheckFreeForNewIndex() override { inner_->CheckFreeForNewIndex(); }
  std::unique_ptr<backing_store::WriterLock> LockWriters(const std::string& n, std::chrono::milliseconds w) override {
    std::unique_ptr<backing_store::WriterLock> held;
    Timed("lock", 0, 0, [&] { held = inner_->LockWriters(n, w); });
    return held;
  }
  void FenceWrites(const backing_store::WriterLock* lock) override { inner_->FenceWrites(lock); }
  bool WritesAlongsideOthers() const override {
    return trace_->writes_alongside && inner_->WritesAlongsideOthers();
  }

 private:
  template <typename F>
  void Timed(const char* op, uint64_t keys, uint64_t bytes, F&& f) {
    if (!trace_->on) {
      f();
      return;
    }
    const auto start = Clock::now();
    f();
    std::lock_guard<std::mutex> lock(trace_->mutex);
    trace_->calls.push_back(Call{kind_, op, keys, bytes, Since(start)});
  }
  // The call just recorded, by the thread that reads (reads take no turns).
  Call& Last() { return trace_->calls.back(); }

  std::unique_ptr<backing_store::Keystore> inner_;
  std::shared_ptr<Trace> trace_;
  int kind_;
};

const char* KindName(int kind) {
  static const std::array<const char*, 4> names = {"INDEX", "CONFIG", "ITEMS", "DATA"};
  return kind >= 0 && kind < 4 ? names[kind] : "?";
}

double TrainOnce(const DBConfig& location, const DBConfig& config, const std::string& name, const Matrix<float>& data,
                 const std::shared_ptr<Trace>& trace) {
  Client client(location, config, location, 0, false);
  client.store_factory = [trace](const DBConfig& c, const std::string& n, const uint64_t& hash, const int& kind) {
    return std::make_unique<TracingStore>(backing_store::CreateBackingStore(c, n, hash, kind), trace, kind);
  };
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(5 * i + 3);
  const uint64_t n = data.rows, dim = data.cols;
  const uint64_t n_lists = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(std::sqrt(double(n)))));
  auto index = client.CreateIndex(name, key, IndexIVFFlat(dim, n_lists, DistanceMetric::SquaredEuclidean), 0,
                                  nullptr);
  constexpr uint64_t kBatch = 10000;
  for (uint64_t first = 0; first < n; first += kBatch) {
    const uint64_t rows = std::min(kBatch, n - first);
    std::vector<float> part(data.Row(first), data.Row(first) + rows * dim);
    std::vector<std::string> ids(rows);
    for (uint64_t i = 0; i < rows; ++i) ids[i] = "item-" + std::to_string(first + i);
    index->Upsert(Matrix<float>(std::move(part), dim), std::move(ids), {}, {});
  }
  TrainingConfig training;
  training.max_iters = 10;
  trace->calls.clear();
  trace->on = true;
  const auto start = Clock::now();
  index->TrainIndex(training);
  const double seconds = Since(start);
  trace->on = false;
  index->DeleteIndex();
  return seconds;
}

// Consecutive calls of one op on one store, summed.
void PrintRuns(const std::vector<Call>& calls, double train_s) {
  std::printf("%-7s %-12s %6s %9s %9s %8s\n", "store", "call", "calls", "keys", "MB", "s");
  double total = 0;
  for (size_t i = 0; i < calls.size();) {
    size_t j = i;
    Call sum{calls[i].kind, calls[i].op, 0, 0, 0};
    uint64_t count = 0;
    for (; j < calls.size() && calls[j].kind == sum.kind && std::string(calls[j].op) == sum.op; ++j, ++count) {
      sum.keys += calls[j].keys;
      sum.bytes += calls[j].bytes;
      sum.seconds += calls[j].seconds;
    }
    total += sum.seconds;
    std::printf("%-7s %-12s %6llu %9llu %9.2f %8.3f\n", KindName(sum.kind), sum.op, (unsigned long long)count,
                (unsigned long long)sum.keys, sum.bytes / 1e6, sum.seconds);
    i = j;
  }
  std::printf("store_calls_s %.3f of train_s %.3f\n", total, train_s);
}

}  // namespace
}  // namespace tavrel::bench

int main(int argc, char** argv) {
  using namespace tavrel;
  using namespace tavrel::bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s memory|redis|postgres <connection string> [items] [dim] [trials]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const uint64_t n = argc > 3 ? std::stoull(argv[3]) : 100000;
  const uint64_t dim = argc > 4 ? std::stoull(argv[4]) : 128;
  const int trials = argc > 5 ? std::stoi(argv[5]) : 3;
  const std::string suffix = std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  DBConfig store{Location::MEMORY, std::nullopt, std::nullopt};
  DBConfig store_config = store;
  if (kind == "redis") store = store_config = DBConfig{Location::REDIS, "bench_config_" + suffix, argv[2]};
  if (kind == "postgres") {
    store = DBConfig{Location::POSTGRES, "bench_items_" + suffix, argv[2]};
    store_config = DBConfig{Location::POSTGRES, "bench_config_" + suffix, argv[2]};
  }
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};

  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Matrix<float> data(n, dim);
  for (float& v : data.data) v = uniform(generator);

  auto memory_trace = std::make_shared<Trace>();
  auto store_trace = std::make_shared<Trace>();
  auto serial_trace = std::make_shared<Trace>();
  serial_trace->writes_alongside = false;
  double best_memory = 1e30, best_store = 1e30, best_serial = 1e30;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string name = "train_s_" + suffix + "_" + std::to_string(trial);
    best_memory = std::min(best_memory, TrainOnce(memory, memory, "train_m", data, memory_trace));
    best_store = std::min(best_store, TrainOnce(store, store_config, name, data, store_trace));
    best_serial = std::min(best_serial, TrainOnce(store, store_config, name + "_serial", data, serial_trace));
  }
  std::printf("items %llu dim %llu trials %d\n", (unsigned long long)n, (unsigned long long)dim, trials);
  std::printf("train_s_memory %.3f\ntrain_s_%s %.3f\ntrain_ratio_%s_vs_memory %.2f\n", best_memory, kind.c_str(),
              best_store, kind.c_str(), best_store / best_memory);
  std::printf("train_s_%s_writes_one_store_at_a_time %.3f\n", kind.c_str(), best_serial);
  PrintRuns(store_trace->calls, best_store);
  return 0;
}

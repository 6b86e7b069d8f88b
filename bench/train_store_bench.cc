// train() on a server-backed store against the same index in memory, and
// where the store part of it goes:
//   train_store_bench memory|redis|postgres <connection string> [items=100000] [dim=128] [trials=3]
//                     [max_iters=10] [batch_size=1024]
// (bench/run.sh train-store [items] [dim] [trials] [max_iters] [batch_size] runs it on both servers;
// train()'s own defaults from Python are 100 passes of 2048)
// Each trial upserts `items` uniform random vectors (batches of 10,000) into a
// fresh index in memory and two in the store, then trains them (n_lists =
// round(sqrt(items)), 10 k-means passes of 1024 unless told); best train() of the trials for each.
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
#include "store_comparison.h"
#include "tracing_keystore.h"

namespace tavrel::bench {
namespace {

double TrainOnce(const DBConfig& location, const DBConfig& config, const std::string& name, const Matrix<float>& data,
                 const TrainingConfig& training, const std::shared_ptr<Trace>& trace) {
  Client client(location, config, location, 0, false);
  client.store_factory = [trace](const DBConfig& c, const std::string& n, const uint64_t& hash, const int& kind) {
    return std::make_unique<TracingStore>(backing_store::CreateBackingStore(c, n, hash, kind), trace, kind);
  };
  auto index = NewIndex(client, name, data.cols, data.rows);
  UpsertInBatches(*index, data, 10000);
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
    Call sum;
    sum.kind = calls[i].kind;
    sum.op = calls[i].op;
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
    std::fprintf(stderr, "usage: %s memory|redis|postgres <connection string> [items] [dim] [trials] [max_iters] [batch_size]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const uint64_t n = argc > 3 ? std::stoull(argv[3]) : 100000;
  const uint64_t dim = argc > 4 ? std::stoull(argv[4]) : 128;
  const int trials = argc > 5 ? std::stoi(argv[5]) : 3;
  TrainingConfig training;
  training.max_iters = argc > 6 ? std::stoull(argv[6]) : 10;
  training.batch_size = argc > 7 ? std::stoull(argv[7]) : 1024;
  const std::string suffix = std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  DBConfig store{Location::MEMORY, std::nullopt, std::nullopt};
  DBConfig store_config = store;
  if (kind == "redis") store = store_config = DBConfig{Location::REDIS, "bench_config_" + suffix, argv[2]};
  if (kind == "postgres") {
    store = DBConfig{Location::POSTGRES, "bench_items_" + suffix, argv[2]};
    store_config = DBConfig{Location::POSTGRES, "bench_config_" + suffix, argv[2]};
  }
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};

  const Matrix<float> data = UniformDataAndQueries(n, 0, dim).first;

  auto memory_trace = std::make_shared<Trace>();
  auto store_trace = std::make_shared<Trace>();
  auto serial_trace = std::make_shared<Trace>();
  serial_trace->writes_alongside = false;
  double best_memory = 1e30, best_store = 1e30, best_serial = 1e30;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string name = "train_s_" + suffix + "_" + std::to_string(trial);
    best_memory = std::min(best_memory, TrainOnce(memory, memory, "train_m", data, training, memory_trace));
    best_store = std::min(best_store, TrainOnce(store, store_config, name, data, training, store_trace));
    best_serial = std::min(best_serial, TrainOnce(store, store_config, name + "_serial", data, training, serial_trace));
  }
  std::printf("items %llu dim %llu trials %d max_iters %llu batch_size %llu\n", (unsigned long long)n,
              (unsigned long long)dim, trials, (unsigned long long)training.max_iters,
              (unsigned long long)training.batch_size);
  std::printf("train_s_memory %.3f\ntrain_s_%s %.3f\ntrain_ratio_%s_vs_memory %.2f\n", best_memory, kind.c_str(),
              best_store, kind.c_str(), best_store / best_memory);
  std::printf("train_s_%s_writes_one_store_at_a_time %.3f\n", kind.c_str(), best_serial);
  PrintRuns(store_trace->calls, best_store);
  return 0;
}

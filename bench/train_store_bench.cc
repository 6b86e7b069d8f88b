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
// Then train() against its floor: memory training plus the server's own time
// (server_clock.h: statement or command time, and its processes' CPU time)
// for one read and one write of every record, both done again through the
// store after each trial's train(), the least over the trials; best of
// trials, and the median of each trial's ratio. Beside it the server's time
// during the best train(), reads and writes and per statement or command. Last, the store calls of the store's last
// train(): runs of consecutive calls of one kind on one store, when each
// started, with keys, bytes and the time spent in them.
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
#include "server_clock.h"
#include "store_comparison.h"
#include "tracing_keystore.h"

namespace tavrel::bench {
namespace {

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

constexpr int kDataStore = static_cast<int>(backing_store::BackingStoreKind::DATA);

// One train() of a store: its time, the server's own time during it, and
// the server's time for one read and one write of every record afterwards.
// The floor printed is the best memory training plus the least of those
// server times over the trials.
struct StoreRun {
  double seconds = 0;
  ServerTime in_train;
  ServerTime records;  // read_ms: every record read once; write_ms: written once
  ServerTime one_call;  // every record read in one call, in whatever form the store finds cheapest
  bool clocked = false;
  std::map<std::string, double> statements_before, statements_after;  // around train()
};

// The data keys of the records train() replaced (each once, in its move).
std::vector<uint64_t> ReplacedRecordKeys(const Trace& trace, std::vector<size_t>* per_call) {
  std::vector<uint64_t> keys;
  for (const Call& c : trace.calls) {
    if (c.kind != kDataStore || std::string(c.op) != "replace") continue;
    keys.insert(keys.end(), c.key_list.begin(), c.key_list.end());
    per_call->push_back(c.key_list.size());
  }
  return keys;
}

// The server's time for reading every record of `keys` once (runs of
// `per_read`, as training reads them) and writing each back once (in the
// runs training's move wrote them).
ServerTime OneReadAndWrite(backing_store::Keystore& data, const std::vector<uint64_t>& keys,
                           const std::vector<size_t>& write_runs, uint64_t per_read, ServerClock& clock) {
  std::vector<std::vector<uint8_t>> values;
  values.reserve(keys.size());
  std::vector<uint8_t> bytes;
  std::vector<ByteView> views;
  ServerTime start, read, written;
  clock.Read(&start);
  for (uint64_t first = 0; first < keys.size(); first += per_read) {
    const std::vector<uint64_t> run(keys.begin() + first, keys.begin() + std::min<uint64_t>(keys.size(), first + per_read));
    data.SpeedHooks().BatchViewVariable(run, bytes, views);
    for (const ByteView& v : views) values.emplace_back(v.data, v.data + v.size);
  }
  clock.Read(&read);
  uint64_t first = 0;
  for (const size_t n : write_runs) {
    const std::vector<uint64_t> run(keys.begin() + first, keys.begin() + first + n);
    const std::vector<std::vector<uint8_t>> run_values(values.begin() + first, values.begin() + first + n);
    data.SpeedHooks().BatchReplaceVariable(run, run_values);
    first += n;
  }
  clock.Read(&written);
  return {(read - start).total_ms(), (written - read).total_ms(), (written - start).cpu_ms};
}

// The server's time for reading every record of `keys` in one call.
ServerTime OneCallRead(backing_store::Keystore& data, const std::vector<uint64_t>& keys, ServerClock& clock) {
  std::vector<uint8_t> bytes;
  std::vector<ByteView> views;
  ServerTime start, read;
  clock.Read(&start);
  data.SpeedHooks().BatchViewVariable(keys, bytes, views);
  clock.Read(&read);
  return read - start;
}

StoreRun TrainOnce(const DBConfig& location, const DBConfig& config, const std::string& name,
                   const Matrix<float>& data, const TrainingConfig& training, const std::shared_ptr<Trace>& trace,
                   ServerClock* clock) {
  Client client(location, config, location, 0, false);
  auto data_store = std::make_shared<backing_store::Keystore*>(nullptr);
  client.store_factory = [trace, data_store](const DBConfig& c, const std::string& n, const uint64_t& hash,
                                             const int& kind) {
    auto store = std::make_unique<TracingStore>(backing_store::CreateBackingStore(c, n, hash, kind), trace, kind);
    if (kind == kDataStore) *data_store = store.get();
    return store;
  };
  auto index = NewIndex(client, name, data.cols, data.rows);
  UpsertInBatches(*index, data, 10000);
  trace->calls.clear();
  trace->on = true;
  StoreRun out;
  ServerTime before, after;
  out.clocked = clock != nullptr && clock->Read(&before);
  if (out.clocked) out.statements_before = clock->PerStatement();
  const auto start = Clock::now();
  index->TrainIndex(training);
  out.seconds = Since(start);
  trace->on = false;
  out.clocked = out.clocked && clock->Read(&after);
  if (out.clocked) out.statements_after = clock->PerStatement();
  if (out.clocked && *data_store != nullptr) {
    out.in_train = after - before;
    std::vector<size_t> write_runs;
    const std::vector<uint64_t> keys = ReplacedRecordKeys(*trace, &write_runs);
    const uint64_t per_read = std::max<uint64_t>(8192, (uint64_t{4} << 20) / (data.cols * sizeof(float) + 64));
    out.records = OneReadAndWrite(**data_store, keys, write_runs, per_read, *clock);
    out.one_call = OneCallRead(**data_store, keys, *clock);
  }
  index->DeleteIndex();
  return out;
}

// train() against memory training plus the server's time for one read and
// one write of every record, and where the server's time in train() went.
void PrintFloor(const std::string& kind, double memory_s, const StoreRun& run) {
  if (!run.clocked) {
    std::printf("server time: not told by the server (PostgreSQL needs pg_stat_statements preloaded)\n");
    return;
  }
  const double floor_s = memory_s + run.records.total_ms() / 1000.0;
  std::printf("server_s_%s_one_read_of_every_record %.3f\nserver_s_%s_one_write_of_every_record %.3f\n", kind.c_str(),
              run.records.read_ms / 1000.0, kind.c_str(), run.records.write_ms / 1000.0);
  std::printf("server_s_%s_one_read_of_every_record_in_one_call %.3f\n", kind.c_str(), run.one_call.read_ms / 1000.0);
  std::printf("server_s_%s_reads_in_train %.3f\nserver_s_%s_writes_in_train %.3f\n", kind.c_str(),
              run.in_train.read_ms / 1000.0, kind.c_str(), run.in_train.write_ms / 1000.0);
  std::printf("server time in train() by statement or command (a script's commands count in its time too):\n");
  PrintStatementTimes(run.statements_before, run.statements_after);
  std::printf("train_floor_s_%s %.3f\ntrain_ratio_%s_vs_floor %.2f\n", kind.c_str(), floor_s, kind.c_str(),
              run.seconds / floor_s);
  if (run.records.cpu_ms <= 0) return;
  // The same by the server processes' CPU time.
  const double cpu_floor_s = memory_s + run.records.cpu_ms / 1000.0;
  std::printf("server_cpu_s_%s_one_read_and_write_of_every_record %.3f\nserver_cpu_s_%s_in_train %.3f\n",
              kind.c_str(), run.records.cpu_ms / 1000.0, kind.c_str(), run.in_train.cpu_ms / 1000.0);
  std::printf("train_ratio_%s_vs_cpu_floor %.2f\n", kind.c_str(), run.seconds / cpu_floor_s);
}

// The trials' train() times, and the least server time any trial took for
// one read and one write of every record (what the server needs at
// least; load only adds to it). Each trial's train() is set against memory
// training taken right before it plus that: the load moves both alike.
struct Trials {
  std::vector<double> memory_s, store_s;
  ServerTime least{1e30, 1e30, 1e30};
  void Add(double memory, const StoreRun& run) {
    if (!run.clocked) return;
    memory_s.push_back(memory);
    store_s.push_back(run.seconds);
    least.read_ms = std::min(least.read_ms, run.records.read_ms);
    least.write_ms = std::min(least.write_ms, run.records.write_ms);
    least.cpu_ms = std::min(least.cpu_ms, run.records.cpu_ms);
  }
  void Print(const std::string& kind) const {
    if (store_s.empty()) return;
    std::vector<double> by_time, by_cpu;
    for (size_t t = 0; t < store_s.size(); ++t) {
      by_time.push_back(store_s[t] / (memory_s[t] + least.total_ms() / 1000.0));
      by_cpu.push_back(store_s[t] / (memory_s[t] + least.cpu_ms / 1000.0));
    }
    std::printf("train_ratio_%s_vs_floor_p50_of_trials %.2f\n", kind.c_str(), Median(by_time));
    if (least.cpu_ms > 0) std::printf("train_ratio_%s_vs_cpu_floor_p50_of_trials %.2f\n", kind.c_str(), Median(by_cpu));
  }
};

// Consecutive calls of one op on one store, summed.
void PrintRuns(const std::vector<Call>& calls, double train_s) {
  std::printf("%8s %-7s %-12s %6s %9s %9s %8s\n", "start s", "store", "call", "calls", "keys", "MB", "s");
  double total = 0;
  const double origin = calls.empty() ? 0 : calls[0].start;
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
    std::printf("%8.3f %-7s %-12s %6llu %9llu %9.2f %8.3f\n", calls[i].start - origin, KindName(sum.kind), sum.op,
                (unsigned long long)count, (unsigned long long)sum.keys, sum.bytes / 1e6, sum.seconds);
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
  store_trace->keep_keys = true;
  auto serial_trace = std::make_shared<Trace>();
  serial_trace->writes_alongside = false;
  const std::unique_ptr<ServerClock> clock = ClockFor(kind, argv[2]);
  double best_memory = 1e30, best_serial = 1e30;
  StoreRun best_store;
  best_store.seconds = 1e30;
  Trials all;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string name = "train_s_" + suffix + "_" + std::to_string(trial);
    const double memory_s = TrainOnce(memory, memory, "train_m", data, training, memory_trace, nullptr).seconds;
    best_memory = std::min(best_memory, memory_s);
    const StoreRun run = TrainOnce(store, store_config, name, data, training, store_trace, clock.get());
    if (run.seconds < best_store.seconds) best_store = run;
    all.Add(memory_s, run);
    best_serial = std::min(best_serial,
                           TrainOnce(store, store_config, name + "_serial", data, training, serial_trace, nullptr).seconds);
  }
  std::printf("items %llu dim %llu trials %d max_iters %llu batch_size %llu\n", (unsigned long long)n,
              (unsigned long long)dim, trials, (unsigned long long)training.max_iters,
              (unsigned long long)training.batch_size);
  std::printf("train_s_memory %.3f\ntrain_s_%s %.3f\ntrain_ratio_%s_vs_memory %.2f\n", best_memory, kind.c_str(),
              best_store.seconds, kind.c_str(), best_store.seconds / best_memory);
  std::printf("train_s_%s_writes_one_store_at_a_time %.3f\n", kind.c_str(), best_serial);
  if (!all.store_s.empty()) best_store.records = all.least;
  PrintFloor(kind, best_memory, best_store);
  all.Print(kind);
  PrintRuns(store_trace->calls, best_store.seconds);
  return 0;
}

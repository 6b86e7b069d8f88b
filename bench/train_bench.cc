// Where train() spends its time and memory, natively, on in-memory stores.
//   train_bench [N] [D] [threads] [trials] [uniform] [metadata]
// N vectors of D floats (clustered, or uniform in [-1, 1) with the argument
// "uniform"), ids "0".."N-1", no metadata (or, with the argument "metadata",
// about 100 bytes of JSON per item: an int, a float, a string tag, a list of
// tags and a note), n_lists = round(sqrt(N)), batch 2048, 100 passes,
// squared Euclidean.
//
// Per trial, on a fresh index: the untrained upsert of the vectors and
// EncryptedIndex::TrainIndex whole, each with VmHWM (peak reset just before
// the call) above the RSS before the index was created, over the steady
// state after it (after malloc_trim). Then the steps of training one by one
// (see below), each timed. Seconds are the best of the trials. The BLAS
// kernel is printed first.
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/thread_count.h"
#include "blas_kernel.h"
#include "core/client.h"
#include "engine/index_engine.h"
#include "search/search.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in KiB.
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long TrimmedRss() {
  malloc_trim(0);
  return StatusKib("VmRSS");
}

Matrix<float> MakeVectors(uint64_t n, uint64_t d, bool uniform) {
  std::mt19937 random(static_cast<uint32_t>(n + d));
  std::vector<float> values(n * d);
  if (uniform) {
    std::uniform_real_distribution<float> draw(-1.0f, 1.0f);
    for (float& v : values) v = draw(random);
    return Matrix<float>(std::move(values), d);
  }
  const uint64_t blobs = std::max<uint64_t>(10, n / 100);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(blobs * d);
  for (float& c : centres) c = normal(random);
  std::uniform_int_distribution<uint64_t> pick(0, blobs - 1);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t b = pick(random);
    for (uint64_t c = 0; c < d; ++c) values[i * d + c] = centres[b * d + c] + normal(random);
  }
  return Matrix<float>(std::move(values), d);
}

QuantizerTrainingConfig KMeansConfig(uint64_t n_lists) {
  QuantizerTrainingConfig config;
  config.n_subvectors = 1;
  config.n_clusters = n_lists;
  config.max_iters = 100;
  config.batch_size = 2048;
  config.tolerance = 1e-6;
  return config;
}

IndexEngineParams EngineParams(uint64_t n_lists, uint64_t d, int threads) {
  IndexEngineParams p;
  p.index_name = "train-steps";
  for (size_t i = 0; i < p.index_key.size(); ++i) p.index_key[i] = static_cast<uint8_t>(3 * i + 1);
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  p.index_location = p.config_location = p.items_location = p.data_location = memory;
  p.cpu_threads = threads;
  p.max_cache_size = 0;
  p.vocab_size = static_cast<int32_t>(n_lists);
  p.payload_size = d * sizeof(float);
  return p;
}

ItemBatch AsItems(const Matrix<float>& vectors, const std::vector<std::string>& ids, uint64_t first,
                  uint64_t end, const std::vector<uint32_t>* lists) {
  ItemBatch batch;
  const uint64_t row_bytes = vectors.cols * sizeof(float);
  batch.item_ids.assign(ids.begin() + first, ids.begin() + end);
  if (lists != nullptr) {
    batch.input_tokens.assign(lists->begin() + first, lists->begin() + end);
  } else {
    batch.input_tokens.assign(end - first, 0);
  }
  batch.payloads = Matrix<uint8_t>(end - first, row_bytes);
  std::memcpy(batch.payloads.data.data(), vectors.Row(first), (end - first) * row_bytes);
  return batch;
}

struct Steps {
  double fetch = 1e30, kmeans = 1e30, assign = 1e30, clear = 1e30, re_add = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const int trials = argc > 4 ? std::atoi(argv[4]) : 3;
  bool uniform = false;
  bool with_metadata = false;
  for (int a = 5; a < argc; ++a) {
    uniform = uniform || std::string(argv[a]) == "uniform";
    with_metadata = with_metadata || std::string(argv[a]) == "metadata";
  }
  const uint64_t n_lists = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(std::sqrt(double(n)))));
  ApplyTeamSize(threads);

  const Matrix<float> vectors = MakeVectors(n, d, uniform);
  std::vector<std::string> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = std::to_string(i);
  std::vector<std::string> metadata;
  if (with_metadata) {
    metadata.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      metadata[i] = "{\"bucket\": " + std::to_string(i % 1000) + ", \"price\": " + std::to_string(i % 9973) +
                    ".25, \"tag\": \"tag-" + std::to_string(i % 10) +
                    "\", \"tags\": [\"a\", \"k\", \"q\"], \"note\": \"item metadata\"}";
    }
  }
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  std::array<uint8_t, 32> key{};
  key.fill(5);
  TrainingConfig training;
  training.batch_size = 2048;
  training.max_iters = 100;
  training.tolerance = 1e-6;

  std::printf("blas %s\n", BlasKernel().c_str());
  std::printf("%llu x %llu %s%s, %llu lists, %d threads, best of %d\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(d), uniform ? "uniform" : "clustered",
              with_metadata ? " with metadata" : "",
              static_cast<unsigned long long>(n_lists), threads, trials);

  double whole = 1e30;
  double worst_ratio = 0;
  double worst_upsert_ratio = 0;
  for (int t = 0; t < trials; ++t) {
    Client client(memory, memory, memory, threads, false);
    const long base = TrimmedRss();
    long peak = 0;
    long steady = 0;
    {
      auto index = client.CreateIndex("train-bench", key, IndexIVFFlat(d, n_lists, DistanceMetric::SquaredEuclidean),
                                      0, nullptr);
      ResetPeak();
      index->Upsert(vectors, ids, {}, metadata);
      const long upsert_peak = StatusKib("VmHWM") - base;
      const long before = TrimmedRss() - base;
      std::printf("trial %d: untrained upsert peak %.1f MiB, steady %.1f MiB: peak / steady %.2f\n", t,
                  upsert_peak / 1024.0, before / 1024.0, double(upsert_peak) / double(before));
      worst_upsert_ratio = std::max(worst_upsert_ratio, double(upsert_peak) / double(before));
      ResetPeak();
      const auto start = Clock::now();
      index->TrainIndex(training);
      whole = std::min(whole, Since(start));
      peak = StatusKib("VmHWM") - base;
      steady = TrimmedRss() - base;
      std::printf("trial %d: stored before training %.1f MiB, peak %.1f MiB, steady %.1f MiB: peak / steady %.2f\n",
                  t, before / 1024.0, peak / 1024.0, steady / 1024.0, double(peak) / double(steady));
    }
    worst_ratio = std::max(worst_ratio, double(peak) / double(steady));
  }

  // The steps of training one by one, on an engine holding the same items
  // in list 0: one read of every record (train() reads them twice here: the
  // assignment and the move; that they are stored comes from the store's
  // count), k-means and the assignment
  // over the vectors held whole, clearing the lists, and storing every item
  // again in its list (the move's writes).
  Steps steps;
  const IndexEngineParams params = EngineParams(n_lists, d, threads);
  constexpr uint64_t kChunk = 8192;
  for (int t = 0; t < trials; ++t) {
    IndexEngine engine(params, &Logger::Instance());
    for (uint64_t first = 0; first < n; first += kChunk) {
      engine.AddItems(AsItems(vectors, ids, first, std::min(n, first + kChunk), nullptr));
    }
    auto start = Clock::now();
    const std::vector<uint64_t> keys = engine.ListItemKeys(0);
    uint64_t read = 0;
    engine.ReadRecords(keys.data(), keys.size(), [&](uint64_t, const DataRecordView&) {
#pragma omp atomic
      ++read;
    });
    steps.fetch = std::min(steps.fetch, Since(start));
    if (read != n) std::printf("warning: read %llu records of %llu\n", static_cast<unsigned long long>(read),
                               static_cast<unsigned long long>(n));
    start = Clock::now();
    const std::vector<Codebook> codebooks =
        TrainQuantizersCpu(vectors, KMeansConfig(n_lists), DistanceMetric::SquaredEuclidean);
    steps.kmeans = std::min(steps.kmeans, Since(start));
    start = Clock::now();
    Matrix<int32_t> codes;
    QuantizeEmbeddingsCpu(codes, vectors, codebooks, DistanceMetric::SquaredEuclidean);
    steps.assign = std::min(steps.assign, Since(start));
    const std::vector<uint32_t> lists(codes.data.begin(), codes.data.end());
    start = Clock::now();
    engine.ClearLists();
    steps.clear = std::min(steps.clear, Since(start));
    start = Clock::now();
    for (uint64_t first = 0; first < n; first += kChunk) {
      const uint64_t end = std::min(n, first + kChunk);
      engine.StoreMoved(AsItems(vectors, ids, first, end, &lists),
                        std::vector<uint64_t>(keys.begin() + first, keys.begin() + end));
    }
    steps.re_add = std::min(steps.re_add, Since(start));
  }
  std::printf("train() %.3f s; peak / steady at most %.2f (untrained upsert %.2f)\n", whole, worst_ratio,
              worst_upsert_ratio);
  std::printf("steps: read every record %.3f  k-means %.3f  assign %.3f  clear lists %.3f  store moved %.3f\n",
              steps.fetch, steps.kmeans, steps.assign, steps.clear, steps.re_add);
  return 0;
}

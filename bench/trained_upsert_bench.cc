// Upserts into a trained in-memory index, natively (the engine's share of
// what bench/upsert_bench.py times from Python):
//   trained_upsert_bench bulk N D [trials=3] [threads=2] [squared|cosine] [huge-pages|small-pages]
//     an index of N uniform items trained into sqrt(N) lists, then upserts
//     of N new items (the same vectors under new ids), each trial adding N
//     more: "trained_upsert_seconds_<N>x<D> s", the best of the trials, and
//     "trained_upsert_cpu_seconds_<N>x<D> s", the least core time one took.
//     small-pages refuses transparent huge pages to the whole process, so
//     the memory the store advises onto them comes in small pages: on a
//     virtual machine whose host takes back free memory, the first write of
//     a fresh huge page can cost several times a small page's, and this
//     measures both in one sitting.
//   trained_upsert_bench small [sizes=20000,200000] [D=32] [calls=300] [threads=2]
//                        [kinds=strings,numbers,none]
//     for each size N, an index of N items whose metadata holds a distinct
//     string per item, a number per item, or nothing, trained into sqrt(N)
//     lists; then `calls` upserts of one new item each with metadata of the
//     same kind, timed one by one. The cost of a small upsert should follow
//     what it changes, not N. Prints "small_upsert_ms_p50_<kind>_<N> ms" and
//     the same for the least.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/training_config.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string MetadataOf(const std::string& kind, uint64_t i) {
  if (kind == "strings") return "{\"name\": \"item-" + std::to_string(i) + "\"}";
  if (kind == "numbers") return "{\"n\": " + std::to_string(i) + "}";
  return "";
}

// Upserts items first .. first + count - 1 in one call.
void UpsertRange(EncryptedIndex& index, const std::vector<float>& pool, uint64_t pool_rows, uint64_t d,
                 uint64_t first, uint64_t count, const std::string& kind) {
  std::vector<float> values(count * d);
  std::vector<std::string> ids(count);
  std::vector<std::string> metadata;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t row = (first + k) % pool_rows;
    std::copy(pool.begin() + static_cast<long>(row * d), pool.begin() + static_cast<long>((row + 1) * d),
              values.begin() + static_cast<long>(k * d));
    ids[k] = std::to_string(first + k);
    if (kind != "none") metadata.push_back(MetadataOf(kind, first + k));
  }
  const Matrix<float> vectors(std::move(values), d);
  index.Upsert(vectors, ids, {}, metadata);
}

void Measure(Client& client, uint64_t n, uint64_t d, int calls, const std::string& kind) {
  std::mt19937 random(static_cast<uint32_t>(n));
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> pool(n * d);
  for (float& value : pool) value = uniform(random);
  std::array<uint8_t, 32> key{};
  key.fill(3);
  const uint64_t lists = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(std::sqrt(double(n)))));
  auto index = client.CreateIndex("small-upsert-" + kind + std::to_string(n), key,
                                  IndexIVFFlat(d, lists, DistanceMetric::SquaredEuclidean), 0, nullptr);
  const uint64_t seed_items = std::min<uint64_t>(n, 20 * lists + 1000);
  UpsertRange(*index, pool, n, d, 0, seed_items, kind);
  TrainingConfig training;
  training.batch_size = 2048;
  training.max_iters = 5;
  index->TrainIndex(training);
  for (uint64_t first = seed_items; first < n; first += 10000) {
    UpsertRange(*index, pool, n, d, first, std::min<uint64_t>(10000, n - first), kind);
  }
  std::vector<double> ms;
  for (int c = 0; c < calls; ++c) {
    const auto start = Clock::now();
    UpsertRange(*index, pool, n, d, n + static_cast<uint64_t>(c), 1, kind);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("small_upsert_ms_p50_%s_%llu %.4f\n", kind.c_str(), static_cast<unsigned long long>(n),
              ms[ms.size() / 2]);
  std::printf("small_upsert_ms_min_%s_%llu %.4f\n", kind.c_str(), static_cast<unsigned long long>(n), ms[0]);
  std::fflush(stdout);
  index->DeleteIndex();
}

void Bulk(Client& client, uint64_t n, uint64_t d, int trials, DistanceMetric metric) {
  std::mt19937 random(static_cast<uint32_t>(n + d));
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(n * d);
  for (float& value : values) value = uniform(random);
  const Matrix<float> vectors(std::move(values), d);
  std::array<uint8_t, 32> key{};
  key.fill(4);
  const uint64_t lists = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(std::sqrt(double(n)))));
  auto index = client.CreateIndex("bulk-upsert", key, IndexIVFFlat(d, lists, metric), 0, nullptr);
  std::vector<std::string> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = std::to_string(i);
  index->Upsert(vectors, ids, {}, {});
  TrainingConfig training;
  training.batch_size = 2048;
  training.max_iters = 10;
  index->TrainIndex(training);
  double best = 1e30;
  double best_cpu = 1e30;
  for (int t = 0; t < trials; ++t) {
    for (uint64_t i = 0; i < n; ++i) ids[i] = "t" + std::to_string(t) + "-" + std::to_string(i);
    const double cpu_start = ProcessCpuSeconds();
    const auto start = Clock::now();
    index->Upsert(vectors, ids, {}, {});
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    best_cpu = std::min(best_cpu, ProcessCpuSeconds() - cpu_start);
  }
  std::printf("trained_upsert_seconds_%llux%llu %.4f\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(d), best);
  // The core time the upsert took (user and system, every thread): under
  // load a steadier figure to compare builds by than the wall time.
  std::printf("trained_upsert_cpu_seconds_%llux%llu %.4f\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(d), best_cpu);
  index->DeleteIndex();
}

// Arguments after the mode, or their defaults.
std::string Arg(int argc, char** argv, int at, const char* fallback) { return argc > at ? argv[at] : fallback; }
uint64_t Number(int argc, char** argv, int at, const char* fallback) {
  return std::strtoull(Arg(argc, argv, at, fallback).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  if (Arg(argc, argv, 1, "small") == "bulk") {
    const std::string pages = Arg(argc, argv, 7, "huge-pages");
    if (pages != "huge-pages" && pages != "small-pages") {
      std::fprintf(stderr, "pages: huge-pages or small-pages, not %s\n", pages.c_str());
      return 2;
    }
    if (pages == "small-pages" && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
      std::perror("prctl(PR_SET_THP_DISABLE)");
      return 1;
    }
    Client client(memory, memory, memory, static_cast<int>(Number(argc, argv, 5, "2")), false);
    const bool cosine = Arg(argc, argv, 6, "squared") == "cosine";
    Bulk(client, Number(argc, argv, 2, "500000"), Number(argc, argv, 3, "32"),
         static_cast<int>(Number(argc, argv, 4, "3")), cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean);
    return 0;
  }
  std::vector<uint64_t> sizes;
  std::stringstream list(Arg(argc, argv, 2, "20000,200000"));
  for (std::string size; std::getline(list, size, ',');) sizes.push_back(std::strtoull(size.c_str(), nullptr, 10));
  Client client(memory, memory, memory, static_cast<int>(Number(argc, argv, 5, "2")), false);
  std::stringstream kinds(Arg(argc, argv, 6, "strings,numbers,none"));
  for (std::string kind; std::getline(kinds, kind, ',');) {
    for (uint64_t n : sizes) {
      Measure(client, n, Number(argc, argv, 3, "32"), static_cast<int>(Number(argc, argv, 4, "300")), kind);
    }
  }
  return 0;
}

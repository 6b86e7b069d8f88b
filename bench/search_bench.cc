// Throughput of the vector-search steps on seeded random data, with a team
// of one thread and with the full team:
//   search_bench [items=100000] [dim=128] [lists=1024]
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "search/search.h"

namespace {

using tavrel::DistanceMetric;
using tavrel::Matrix;

// Fills a rows-by-cols matrix with standard-normal values from a fixed seed, so each run sees the
// same data.
Matrix<float> Random(uint64_t rows, uint64_t cols, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  Matrix<float> m(rows, cols);
  for (float& v : m.data) v = normal(generator);
  return m;
}

template <typename Work>
double Seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  // Only the call of `work` falls between the two readings of the steady clock, so setup done
  // before the call is not timed.
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* Name(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "cosine";
    case DistanceMetric::Euclidean: return "euclidean";
    case DistanceMetric::SquaredEuclidean: return "squared";
  }
  // Reached only by a value outside the three named cases.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull gives 0 for text that is not a number, so a bad argument becomes a size of 0 rather
  // than an error.
  const uint64_t n_items = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const uint64_t n_lists = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  // Read before any omp_set_num_threads call, so it is the runtime's default team size, restored
  // at the end.
  const int full_team = omp_get_max_threads();
  const Matrix<float> items = Random(n_items, dim, 1);
  const Matrix<float> queries = Random(100, dim, 2);
  std::printf("items %llu, dim %llu, lists %llu, full team %d threads\n",
              static_cast<unsigned long long>(n_items), static_cast<unsigned long long>(dim),
              static_cast<unsigned long long>(n_lists), full_team);

  tavrel::QuantizerTrainingConfig config;
  config.n_clusters = n_lists;
  config.max_iters = 20;
  std::vector<tavrel::Codebook> codebooks;
  // Training runs once, before the team loop, with the default team; its codebooks feed both
  // assignment and probe selection below.
  const double train = Seconds([&] {
    codebooks = tavrel::TrainQuantizersCpu(items, config, DistanceMetric::SquaredEuclidean);
  });
  std::printf("train %llu lists, 20 passes of 1024: %.3f s\n", static_cast<unsigned long long>(n_lists), train);

  // Exhaustive scan: every query against one list of all items.
  tavrel::CandidateBatch batch;
  for (uint64_t i = 0; i < n_items; ++i) batch.item_ids.push_back("item-" + std::to_string(i));
  // One list covering rows 0 up to n_items, so the scan compares each query with every item.
  batch.token_indices = {0, n_items};
  batch.metadata.assign(n_items, "");
  tavrel::ProbeSelection plan;
  plan.n_queries = queries.rows;
  // The plan names only list 0, and every query has a single probe column.
  plan.lists = {0};
  plan.probes = Matrix<int32_t>(queries.rows, 1);

  // Runs with one thread, then with the full team; if the default team is 1, both passes use one
  // thread.
  for (int team : {1, full_team}) {
    omp_set_num_threads(team);
    for (DistanceMetric metric :
         {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
      const double scan = Seconds([&] {
        tavrel::SearchLists(batch, items, plan, queries, 10, metric, {0, 1});
      });
      std::printf("[%d threads] scan %s, 100 queries x %llu items: %.3f s (%.1f M pairs/s)\n", team,
                  Name(metric), static_cast<unsigned long long>(n_items), scan,
                  queries.rows * n_items / scan / 1e6);
    }
    Matrix<int32_t> codes;
    const double assign = Seconds([&] {
      tavrel::QuantizeEmbeddingsCpu(codes, items, codebooks, DistanceMetric::SquaredEuclidean);
    });
    std::printf("[%d threads] assign %llu vectors: %.3f s\n", team,
                static_cast<unsigned long long>(n_items), assign);
    // Built before its timer starts, so generating the queries is not counted in the
    // probe-selection time.
    const Matrix<float> many_queries = Random(2000, dim, 3);
    tavrel::ProbeSelection probes;
    const double select = Seconds([&] {
      tavrel::SelectProbesCpu(probes, many_queries, codebooks, 16, DistanceMetric::Cosine, 1.0f);
    });
    std::printf("[%d threads] probes for 2000 queries, 16 of %llu lists, greedy: %.3f s\n", team,
                static_cast<unsigned long long>(n_lists), select);
  }
  omp_set_num_threads(full_team);
  return 0;
}

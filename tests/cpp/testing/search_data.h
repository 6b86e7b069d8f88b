// Test helper: seeded data for the vector-search tests, and the distance
// the kernels are checked against.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/index_config.h"
#include "core/matrix.h"
#include "search/codebook.h"
#include "search/search.h"
#include "testing/team_size.h"

namespace tavrel::testing {

// Runs `call` with a team of one thread and with a team of eight; returns
// both results, for tests that want them identical.
template <typename Call>
auto WithOneAndEightThreads(Call&& call) {
  TeamSizeGuard one(1);
  auto first = call();
  omp_set_num_threads(8);
  auto second = call();
  return std::make_pair(std::move(first), std::move(second));
}

// rows x cols of uniform floats in [low, high).
inline Matrix<float> RandomMatrix(uint64_t rows, uint64_t cols, uint32_t seed, float low = -1.0f,
                                  float high = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  Matrix<float> m(rows, cols);
  for (float& v : m.data) v = uniform(generator);
  return m;
}

// rows x cols of integers in [low, high], exact in float sums of a few terms.
inline Matrix<float> IntegerMatrix(uint64_t rows, uint64_t cols, uint32_t seed, int low, int high) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> uniform(low, high);
  Matrix<float> m(rows, cols);
  for (float& v : m.data) v = static_cast<float>(uniform(generator));
  return m;
}

inline Codebook MakeCodebook(Matrix<float> centroids) {
  Codebook codebook;
  codebook.n_centroids = static_cast<int32_t>(centroids.rows);
  codebook.centroids = std::move(centroids);
  return codebook;
}

// Float64 distance as the kernels define it for ranking: squared for both
// Euclidean metrics, 1 - cos for Cosine (1 when a norm is 0).
inline double ReferenceDistance(DistanceMetric metric, const float* a, const float* b, uint64_t n) {
  double dot = 0, aa = 0, bb = 0, squared = 0;
  for (uint64_t t = 0; t < n; ++t) {
    dot += double(a[t]) * b[t];
    aa += double(a[t]) * a[t];
    bb += double(b[t]) * b[t];
    squared += (double(a[t]) - b[t]) * (double(a[t]) - b[t]);
  }
  if (metric != DistanceMetric::Cosine) return squared;
  const double norms = std::sqrt(aa) * std::sqrt(bb);
  return norms == 0 ? 1.0 : 1.0 - dot / norms;
}

// A scan's input: candidates, their vectors, queries and the plan.
struct ScanInput {
  CandidateBatch batch;
  Matrix<float> embeddings;
  Matrix<float> queries;
  ProbeSelection plan;
};

// What RandomProbedLists makes: `n_lists` lists of 1 to `longest` items
// (every ninth list empty) with `dim`-wide vectors, integers of -1, 0 and 1
// (exact ties) or floats, drawn with `vector_seed` (queries with the seed
// after it); ids drawn from `distinct_ids` names, so that they repeat, and
// metadata texts of three kinds or none; `n_queries` queries, each probing
// `probes` lists in an order of its own.
struct ProbedListsShape {
  uint64_t n_lists;
  uint64_t probes;
  uint64_t longest;
  uint64_t dim;
  bool integer;
  uint64_t n_queries;
  int distinct_ids;
  uint32_t vector_seed;
};

inline ScanInput RandomProbedLists(const ProbedListsShape& shape, std::mt19937& generator) {
  ScanInput in;
  in.batch.token_indices = {0};
  for (uint64_t l = 0; l < shape.n_lists; ++l) {
    const uint64_t size = l % 9 == 4 ? 0 : std::uniform_int_distribution<uint64_t>(1, shape.longest)(generator);
    in.batch.token_indices.push_back(in.batch.token_indices.back() + size);
  }
  const uint64_t n_items = in.batch.token_indices.back();
  const uint32_t query_seed = shape.vector_seed + 1;
  in.embeddings = shape.integer ? IntegerMatrix(n_items, shape.dim, shape.vector_seed, -1, 1)
                                : RandomMatrix(n_items, shape.dim, shape.vector_seed);
  in.queries = shape.integer ? IntegerMatrix(shape.n_queries, shape.dim, query_seed, -1, 1)
                             : RandomMatrix(shape.n_queries, shape.dim, query_seed);
  std::uniform_int_distribution<int> id_of(0, shape.distinct_ids - 1), metadata_of(0, 3);
  for (uint64_t i = 0; i < n_items; ++i) {
    in.batch.item_ids.push_back("id-" + std::to_string(id_of(generator)));
    const int m = metadata_of(generator);
    in.batch.metadata.push_back(m == 0 ? "" : "{\"m\": " + std::to_string(m) + "}");
  }
  in.plan.n_queries = shape.n_queries;
  in.plan.lists.resize(shape.n_lists);
  std::iota(in.plan.lists.begin(), in.plan.lists.end(), 0u);
  in.plan.probes = Matrix<int32_t>(shape.n_queries, shape.probes);
  std::vector<int32_t> lists(shape.n_lists);
  std::iota(lists.begin(), lists.end(), 0);
  for (uint64_t q = 0; q < shape.n_queries; ++q) {
    std::shuffle(lists.begin(), lists.end(), generator);
    std::copy_n(lists.begin(), shape.probes, in.plan.probes.Row(q));
  }
  return in;
}

}  // namespace tavrel::testing

// Test helper: seeded data for the vector-search tests, and the distance
// the kernels are checked against.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

#include "core/index_config.h"
#include "core/matrix.h"
#include "search/codebook.h"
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

}  // namespace tavrel::testing

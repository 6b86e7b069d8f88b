// Test helpers for EncryptedIndex tests: indexes on in-memory or instrumented
// stores, seeded clustered vectors, an independent exhaustive search, and
// readers of what a query returned.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "fake_keystore.h"

namespace tavrel::testing {

inline const std::array<uint8_t, 32> kIndexKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x51 + 3 * i);
  return key;
}();

inline constexpr const char* kCuda =
    "CUDA support is required, but the library was built without CUDA. Please build and run the program with "
    "CUDA support (e.g., ./build.sh -cuda).";

inline DBConfig At(Location location) { return DBConfig{location, std::nullopt, std::nullopt}; }

inline Client MemoryClient() { return Client(At(Location::MEMORY), At(Location::MEMORY), At(Location::MEMORY), 0, false); }

// A client whose indexes keep their stores on `server` (as if on Redis), so
// they can be opened again with LoadIndex.
inline Client ServerClient(const std::shared_ptr<FakeServer>& server) {
  Client client(At(Location::REDIS), At(Location::REDIS), At(Location::REDIS), 0, false);
  client.store_factory = FakeStoreFactory(server);
  return client;
}

inline std::unique_ptr<EncryptedIndex> NewIndex(Client& client, uint64_t dimension, uint64_t n_lists,
                                                DistanceMetric metric, const std::string& name = "items") {
  return client.CreateIndex(name, kIndexKey, IndexIVFFlat(dimension, n_lists, metric), 0, nullptr);
}

// n_clusters well-separated clusters of `per_cluster` points each, in
// cluster order: centres spread in [-10, 10), points within +-0.5 of them.
inline Matrix<float> ClusteredVectors(uint64_t n_clusters, uint64_t per_cluster, uint64_t dimension, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::uniform_real_distribution<float> spread(-0.5f, 0.5f);
  Matrix<float> vectors(n_clusters * per_cluster, dimension);
  for (uint64_t c = 0; c < n_clusters; ++c) {
    std::vector<float> middle(dimension);
    for (float& v : middle) v = centre(generator);
    for (uint64_t p = 0; p < per_cluster; ++p) {
      float* row = vectors.Row(c * per_cluster + p);
      for (uint64_t t = 0; t < dimension; ++t) row[t] = middle[t] + spread(generator);
    }
  }
  return vectors;
}

// "v0", "v1", ...: ids whose byte order is not their numeric order.
inline std::vector<std::string> NumberedIds(uint64_t n, const std::string& prefix = "v") {
  std::vector<std::string> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = prefix + std::to_string(i);
  return ids;
}

// Upserts every row of `base` twice, under ids NumberedIds(2 * base.rows)
// (row i and row base.rows + i: every distance ties with another), every
// third item with metadata {"n": i % 5}. Returns the upserted vectors.
inline Matrix<float> UpsertEveryVectorTwice(EncryptedIndex& index, const Matrix<float>& base) {
  Matrix<float> vectors(2 * base.rows, base.cols);
  std::copy(base.data.begin(), base.data.end(), vectors.data.begin());
  std::copy(base.data.begin(), base.data.end(), vectors.data.begin() + base.data.size());
  const std::vector<std::string> ids = NumberedIds(vectors.rows);
  std::vector<std::string> metadata(ids.size());
  for (size_t i = 0; i < ids.size(); i += 3) metadata[i] = "{\"n\": " + std::to_string(i % 5) + "}";
  index.Upsert(vectors, ids, {}, metadata);
  return vectors;
}

inline Matrix<float> RowsOf(const Matrix<float>& vectors, const std::vector<uint64_t>& rows) {
  Matrix<float> out(rows.size(), vectors.cols);
  for (size_t i = 0; i < rows.size(); ++i) std::copy_n(vectors.Row(rows[i]), vectors.cols, out.Row(i));
  return out;
}

// One hit as a test compares it.
struct Hit {
  std::string id;
  double distance;
};

// The hits of query q, as the results hold them.
inline std::vector<Hit> HitsOf(const QueryResults& results, uint64_t q) {
  std::vector<Hit> hits;
  for (int32_t j = 0; j < results.counts.at(q); ++j) {
    hits.push_back({results.ids.data.at(q * results.top_k + j), results.distances.data.at(q * results.top_k + j)});
  }
  return hits;
}

// The k nearest of `items` to `query`, by float64 arithmetic, ordered by
// (distance, id): the answer an exhaustive search must give.
inline std::vector<Hit> ExhaustiveHits(const Matrix<float>& items, const std::vector<std::string>& ids,
                                       const float* query, DistanceMetric metric, uint64_t k) {
  std::vector<Hit> all;
  for (uint64_t i = 0; i < items.rows; ++i) {
    double dot = 0, qq = 0, xx = 0, squared = 0;
    for (uint64_t t = 0; t < items.cols; ++t) {
      const double a = query[t];
      const double b = items.Row(i)[t];
      dot += a * b;
      qq += a * a;
      xx += b * b;
      squared += (a - b) * (a - b);
    }
    double distance = squared;
    if (metric == DistanceMetric::Euclidean) distance = std::sqrt(squared);
    if (metric == DistanceMetric::Cosine) {
      const double norms = std::sqrt(qq) * std::sqrt(xx);
      distance = norms == 0 ? 1.0 : 1.0 - dot / norms;
    }
    all.push_back({ids[i], distance});
  }
  std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
  });
  all.resize(std::min<uint64_t>(k, all.size()));
  return all;
}

inline std::vector<std::string> IdsOf(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const Hit& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Distances agree to float precision.
inline void ExpectSameHits(const std::vector<Hit>& actual, const std::vector<Hit>& expected) {
  ASSERT_EQ(IdsOf(actual), IdsOf(expected));
  for (size_t j = 0; j < actual.size(); ++j) {
    EXPECT_NEAR(actual[j].distance, expected[j].distance, 1e-5 * std::max(1.0, std::abs(expected[j].distance)))
        << "hit " << j << " (" << actual[j].id << ")";
  }
}

inline TrainingConfig Training(uint64_t max_iters = 10) {
  TrainingConfig config;
  config.max_iters = max_iters;
  config.tolerance = 1e-6;
  return config;
}

inline QueryParams Params(uint64_t top_k, uint64_t n_probes = 1, bool greedy = false, std::string filters = "",
                          std::vector<int32_t> include = {0, 1}) {
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.greedy = greedy;
  params.filters = std::move(filters);
  params.include = std::move(include);
  return params;
}

}  // namespace tavrel::testing

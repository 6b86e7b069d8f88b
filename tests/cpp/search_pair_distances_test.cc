/*
 * Checks each pair-distance kernel set this processor offers, both against float64 references and
 * against itself. The single-query squared Euclidean and cosine kernels must land near a
 * double-precision reference. Every other path must reproduce the single-query kernel's bits
 * exactly: one item at a time, norms supplied in advance, many queries against a run, or one item
 * against many queries. Output buffers are padded with -1 sentinels, so a write beyond a run shows
 * up, and zero vectors are pinned to a cosine distance of exactly 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "search/pair_distances.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_pair_distances_test {

using namespace testing;

// Every kernel set this processor runs, the chosen one among them.
std::vector<const PairKernels*> AvailableSets() {
  // The portable set always comes first, then the AVX sets from narrowest to widest, each only
  // when its getter returns non-null, so the last entry is the widest set that runs here.
  std::vector<const PairKernels*> sets = {&PortablePairKernels()};
  for (const PairKernels* set : {Avx2PairKernels(), Avx512PairKernels()}) {
    if (set != nullptr) sets.push_back(set);
  }
  return sets;
}

TEST(PairKernelsTest, TheChosenSetIsTheWidestAvailable) {
  const std::vector<const PairKernels*> sets = AvailableSets();
  // Relies on that ordering; on a machine without AVX the list holds only the portable set, and
  // that set must be the chosen one.
  EXPECT_EQ(&FastestPairKernels(), sets.back());
}

// Widths around every lane count and group size, and long vectors; runs
// longer and shorter than a group.
TEST(PairKernelsTest, RunsMatchFloat64AndEachItemAloneBitForBit) {
  for (const PairKernels* set : AvailableSets()) {
    // Width 0 is included so empty vectors pass through every kernel; there the squared tolerance
    // below shrinks to its 1e-6 floor.
    for (uint64_t dim : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 128, 300, 1024}) {
      for (uint64_t count : {1, 3, 4, 5, 8, 9, 21}) {
        SCOPED_TRACE(std::string(set->name) + " width " + std::to_string(dim) + " run " + std::to_string(count));
        const Matrix<float> items = RandomMatrix(count, dim, 7 + dim + count, -3, 3);
        const Matrix<float> query = RandomMatrix(1, dim, 11 + dim, -3, 3);
        const float* q = query.data.data();
        // The cosine kernels take the query's squared norm from outside; here it comes from the
        // same set's squared_norm.
        const float q_norm = set->squared_norm(q, dim);
        std::vector<float> squared(count), cosine(count), norms(count), cosine_normed(count);
        set->squared(q, items.data.data(), count, dim, squared.data());
        set->cosine(q, q_norm, items.data.data(), count, dim, cosine.data());
        set->squared_norms(items.data.data(), count, dim, norms.data());
        set->cosine_normed(q, q_norm, items.data.data(), norms.data(), count, dim, cosine_normed.data());
        for (uint64_t i = 0; i < count; ++i) {
          const float* x = items.Row(i);
          const double expected_squared = ReferenceDistance(DistanceMetric::SquaredEuclidean, q, x, dim);
          const double expected_cosine = ReferenceDistance(DistanceMetric::Cosine, q, x, dim);
          // A relative tolerance plus a floor: an expected 100 allows 1.001e-3, and an expected 0
          // allows 1e-6.
          EXPECT_NEAR(squared[i], expected_squared, 1e-5 * expected_squared + 1e-6) << "item " << i;
          EXPECT_NEAR(cosine[i], expected_cosine, 1e-5) << "item " << i;
          // Squared distances are never negative, so a kernel that left this untouched fails the
          // squared comparison.
          float alone = -1;
          set->squared(q, x, 1, dim, &alone);
          // Exact equality means an item's result must not depend on which other items share its
          // run.
          EXPECT_EQ(alone, squared[i]) << "item " << i << " alone";
          set->cosine(q, q_norm, x, 1, dim, &alone);
          EXPECT_EQ(alone, cosine[i]) << "item " << i << " alone";
          // Norms summed apart give the fused kernel's bits.
          EXPECT_EQ(norms[i], set->squared_norm(x, dim)) << "item " << i;
          // cosine_normed, given the norms from squared_norms, must match the cosine kernel that
          // works them out itself.
          EXPECT_EQ(cosine_normed[i], cosine[i]) << "item " << i << " with its norm given";
        }
      }
    }
  }
}

// Query counts around every tile height, runs around the tile width: each
// query's row must be what the one-query kernel gives it, from the kernels
// for many queries against a run and against one item alike.
TEST(PairKernelsTest, ManyQueriesGetTheOneQueryBitsBitForBit) {
  for (const PairKernels* set : AvailableSets()) {
    for (uint64_t dim : {1, 7, 16, 17, 33, 128, 300}) {
      for (uint64_t n_queries : {1, 2, 3, 4, 5, 7, 8, 9}) {
        // The run length follows the width as 3 + dim % 11; for example 17 gives 9 and 33 gives 3.
        const uint64_t count = 3 + dim % 11;  // 4 to 13 items
        // Two spare slots at the end of every output row stay at -1 and reveal any write past the
        // run.
        const uint64_t stride = count + 2;
        SCOPED_TRACE(std::string(set->name) + " width " + std::to_string(dim) + " queries " +
                     std::to_string(n_queries));
        const Matrix<float> items = RandomMatrix(count, dim, 5 + dim, -3, 3);
        Matrix<float> queries = RandomMatrix(n_queries, dim, 9 + dim + n_queries, -3, 3);
        if (n_queries > 1) std::fill_n(queries.Row(1), dim, 0.0f);  // a zero query: cosine exactly 1
        std::vector<const float*> qs;
        std::vector<float> q_norms, q_roots;
        for (uint64_t j = 0; j < n_queries; ++j) {
          qs.push_back(queries.Row(j));
          q_norms.push_back(set->squared_norm(queries.Row(j), dim));
          // cosine_item takes the square roots of the query norms, while the other cosine kernels
          // take the squared norms.
          q_roots.push_back(std::sqrt(q_norms.back()));
        }
        // summed_norms has one slot beyond the run; cosine_many fills the first count slots with
        // the item norms, so this extra slot catches an overrun.
        std::vector<float> norms(count), summed_norms(count + 1, -1), squared(n_queries * stride, -1),
            cosine(n_queries * stride, -1), cosine_normed(n_queries * stride, -1);
        set->squared_norms(items.data.data(), count, dim, norms.data());
        set->squared_many(qs.data(), n_queries, items.data.data(), count, dim, squared.data(), stride);
        set->cosine_normed_many(qs.data(), q_norms.data(), n_queries, items.data.data(), norms.data(), count, dim,
                                cosine_normed.data(), stride);
        set->cosine_many(qs.data(), q_norms.data(), n_queries, items.data.data(), count, dim, summed_norms.data(),
                         cosine.data(), stride);
        // The norms cosine_many reports must be bit-identical to those from squared_norms.
        for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(summed_norms[i], norms[i]) << "norm " << i;
        EXPECT_EQ(summed_norms[count], -1.0f);
        // Item by item, each into its column of rows as wide as the runs'.
        std::vector<float> squared_items(n_queries * stride, -1), cosine_items(n_queries * stride, -1);
        for (uint64_t i = 0; i < count; ++i) {
          // Each call fills column i of every query row, stepping stride floats from one row to
          // the next.
          set->squared_item(qs.data(), n_queries, items.Row(i), dim, squared_items.data() + i, stride);
          set->cosine_item(qs.data(), q_roots.data(), n_queries, items.Row(i), dim, cosine_items.data() + i, stride);
        }
        std::vector<float> alone(count);
        for (uint64_t j = 0; j < n_queries; ++j) {
          // The single-query kernel over the whole run is the reference that every multi-query
          // path is compared against.
          set->squared(qs[j], items.data.data(), count, dim, alone.data());
          for (uint64_t i = 0; i < count; ++i) {
            EXPECT_EQ(squared[j * stride + i], alone[i]) << j << ", " << i;
            EXPECT_EQ(squared_items[j * stride + i], alone[i]) << j << ", " << i << " item by item";
          }
          set->cosine(qs[j], q_norms[j], items.data.data(), count, dim, alone.data());
          for (uint64_t i = 0; i < count; ++i) {
            EXPECT_EQ(cosine[j * stride + i], alone[i]) << j << ", " << i;
            EXPECT_EQ(cosine_normed[j * stride + i], alone[i]) << j << ", " << i << " with norms given";
            EXPECT_EQ(cosine_items[j * stride + i], alone[i]) << j << ", " << i << " item by item";
          }
          // Nothing is written past a row's run.
          EXPECT_EQ(squared[j * stride + count], -1.0f);
          EXPECT_EQ(cosine[j * stride + count + 1], -1.0f);
          EXPECT_EQ(cosine_normed[j * stride + count + 1], -1.0f);
          EXPECT_EQ(squared_items[j * stride + count], -1.0f);
          EXPECT_EQ(cosine_items[j * stride + count], -1.0f);
        }
      }
    }
  }
}

TEST(PairKernelsTest, SquaredNormMatchesFloat64) {
  for (const PairKernels* set : AvailableSets()) {
    for (uint64_t dim : {0, 1, 5, 16, 17, 129}) {
      // Includes width 0, where the expected sum is 0 and only the 1e-6 floor applies.
      const Matrix<float> x = RandomMatrix(1, dim, 3 + dim, -2, 2);
      double expected = 0;
      for (float v : x.data) expected += double(v) * v;
      EXPECT_NEAR(set->squared_norm(x.data.data(), dim), expected, 1e-5 * expected + 1e-6)
          << set->name << " width " << dim;
    }
  }
}

TEST(PairKernelsTest, CosineOfZeroVectorsIsExactlyOne) {
  const std::vector<float> zero(20, 0.0f);
  const Matrix<float> items = RandomMatrix(5, 20, 5);
  for (const PairKernels* set : AvailableSets()) {
    std::vector<float> out(5);
    // A zero query with norm 0 against random items, and below a random query against a zero item;
    // both must give exactly 1.0f.
    set->cosine(zero.data(), 0.0f, items.data.data(), 5, 20, out.data());
    for (float d : out) EXPECT_EQ(d, 1.0f) << set->name << ": zero query";
    const float q_norm = set->squared_norm(items.Row(0), 20);
    set->cosine(items.Row(0), q_norm, zero.data(), 1, 20, out.data());
    EXPECT_EQ(out[0], 1.0f) << set->name << ": zero item";
  }
}

}  // namespace search_pair_distances_test
}  // namespace tavrel

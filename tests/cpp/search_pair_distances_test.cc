#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "search/pair_distances.h"
#include "search_test_support.h"

namespace tavrel {
namespace {

using namespace testing_support;

// Every kernel set this processor runs, the chosen one among them.
std::vector<const PairKernels*> AvailableSets() {
  std::vector<const PairKernels*> sets = {&PortablePairKernels()};
  for (const PairKernels* set : {Avx2PairKernels(), Avx512PairKernels()}) {
    if (set != nullptr) sets.push_back(set);
  }
  return sets;
}

TEST(PairKernelsTest, TheChosenSetIsTheWidestAvailable) {
  const std::vector<const PairKernels*> sets = AvailableSets();
  EXPECT_EQ(&FastestPairKernels(), sets.back());
}

// Widths around every lane count and group size, and long vectors; runs
// longer and shorter than a group.
TEST(PairKernelsTest, RunsMatchFloat64AndEachItemAloneBitForBit) {
  for (const PairKernels* set : AvailableSets()) {
    for (uint64_t dim : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 128, 300, 1024}) {
      for (uint64_t count : {1, 3, 4, 5, 8, 9, 21}) {
        SCOPED_TRACE(std::string(set->name) + " width " + std::to_string(dim) + " run " + std::to_string(count));
        const Matrix<float> items = RandomMatrix(count, dim, 7 + dim + count, -3, 3);
        const Matrix<float> query = RandomMatrix(1, dim, 11 + dim, -3, 3);
        const float* q = query.data.data();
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
          EXPECT_NEAR(squared[i], expected_squared, 1e-5 * expected_squared + 1e-6) << "item " << i;
          EXPECT_NEAR(cosine[i], expected_cosine, 1e-5) << "item " << i;
          float alone = -1;
          set->squared(q, x, 1, dim, &alone);
          EXPECT_EQ(alone, squared[i]) << "item " << i << " alone";
          set->cosine(q, q_norm, x, 1, dim, &alone);
          EXPECT_EQ(alone, cosine[i]) << "item " << i << " alone";
          // Norms summed apart give the fused kernel's bits.
          EXPECT_EQ(norms[i], set->squared_norm(x, dim)) << "item " << i;
          EXPECT_EQ(cosine_normed[i], cosine[i]) << "item " << i << " with its norm given";
        }
      }
    }
  }
}

TEST(PairKernelsTest, SquaredNormMatchesFloat64) {
  for (const PairKernels* set : AvailableSets()) {
    for (uint64_t dim : {0, 1, 5, 16, 17, 129}) {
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
    set->cosine(zero.data(), 0.0f, items.data.data(), 5, 20, out.data());
    for (float d : out) EXPECT_EQ(d, 1.0f) << set->name << ": zero query";
    const float q_norm = set->squared_norm(items.Row(0), 20);
    set->cosine(items.Row(0), q_norm, zero.data(), 1, 20, out.data());
    EXPECT_EQ(out[0], 1.0f) << set->name << ": zero item";
  }
}

}  // namespace
}  // namespace tavrel

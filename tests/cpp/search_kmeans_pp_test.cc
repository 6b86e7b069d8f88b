#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "search/kmeans_pp.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_kmeans_pp_test {

using namespace testing;

std::vector<float> Column(const arma::fmat& m, uint64_t c) {
  return std::vector<float>(m.colptr(c), m.colptr(c) + m.n_rows);
}

std::set<std::vector<float>> Columns(const arma::fmat& m) {
  std::set<std::vector<float>> columns;
  for (uint64_t c = 0; c < m.n_cols; ++c) columns.insert(Column(m, c));
  return columns;
}

// Samples made of `distinct` integer vectors, each repeated `copies` times.
// Integer coordinates keep every weight exact: a copy of a chosen centre
// weighs exactly 0 under the squared kernel.
arma::fmat RepeatedSamples(uint64_t distinct, uint64_t copies, uint32_t seed) {
  const Matrix<float> points = IntegerMatrix(distinct, 3, seed, -50, 50);
  arma::fmat samples(3, distinct * copies);
  for (uint64_t c = 0; c < samples.n_cols; ++c) {
    std::copy_n(points.Row(c % distinct), 3, samples.colptr(c));
  }
  return samples;
}

TEST(KMeansPlusPlusTest, CentresAreSamplesAndCoverDistinctVectorsFirst) {
  const struct {
    std::string what;
    uint64_t distinct, copies, k, sample;
  } cases[] = {
      {"one sample, many centres", 1, 1, 4, 1},
      {"identical samples", 1, 30, 5, 30},
      {"as many centres as distinct vectors", 6, 10, 6, 60},
      {"more centres than distinct vectors", 3, 5, 7, 15},
      {"seeding set drawn from the samples", 8, 20, 8, 1000},
      {"one centre", 5, 2, 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const arma::fmat samples = RepeatedSamples(c.distinct, c.copies, 3);
    const std::set<std::vector<float>> vectors = Columns(samples);
    const arma::fmat centres = KMeansPlusPlusInitSquaredEuclidean(samples, c.k, c.sample);
    ASSERT_EQ(centres.n_rows, 3u);
    ASSERT_EQ(centres.n_cols, c.k);
    for (uint64_t j = 0; j < c.k; ++j) EXPECT_EQ(vectors.count(Column(centres, j)), 1u) << j;
    // A chosen vector weighs 0 from then on, so the first centres are all distinct.
    const uint64_t first = std::min(c.k, c.distinct);
    std::set<std::vector<float>> leading;
    for (uint64_t j = 0; j < first; ++j) leading.insert(Column(centres, j));
    EXPECT_EQ(leading.size(), first);
  }
}

TEST(KMeansPlusPlusTest, SampleBelowTheDataSeedsFromASubsetOfIt) {
  const arma::fmat samples = RepeatedSamples(200, 1, 5);
  const std::set<std::vector<float>> vectors = Columns(samples);
  const arma::fmat centres = KMeansPlusPlusInitCosine(samples, 9, 20);
  ASSERT_EQ(centres.n_cols, 9u);
  for (uint64_t j = 0; j < 9; ++j) EXPECT_EQ(vectors.count(Column(centres, j)), 1u) << j;
}

TEST(KMeansPlusPlusTest, OneCentrePerZeroSpreadCluster) {
  // Four groups of identical points far apart: once a group has a centre its
  // points weigh exactly 0, so every group gets exactly one of four centres.
  arma::fmat samples(2, 40);
  const float groups[4][2] = {{0, 0}, {300, 0}, {0, 300}, {300, 300}};
  for (uint64_t c = 0; c < 40; ++c) {
    samples(0, c) = groups[c % 4][0];
    samples(1, c) = groups[c % 4][1];
  }
  for (int round = 0; round < 20; ++round) {
    const arma::fmat centres = KMeansPlusPlusInitSquaredEuclidean(samples, 4, 40);
    EXPECT_EQ(Columns(centres).size(), 4u);
  }
}

TEST(KMeansPlusPlusTest, CosineZeroVectorKeepsWeightOne) {
  // A direction and the zero vector. Once the direction is a centre it weighs
  // 0, while the zero vector stays at distance 1 from every centre, itself
  // included: every later centre is the zero vector, drawn again and again.
  arma::fmat samples(2, 2, arma::fill::zeros);
  samples(0, 0) = 3;
  const std::vector<float> direction = {3, 0};
  const std::vector<float> zero = {0, 0};
  for (int round = 0; round < 20; ++round) {
    const arma::fmat centres = KMeansPlusPlusInitCosine(samples, 4, 2);
    bool direction_seen = false;
    for (uint64_t j = 0; j < 4; ++j) {
      const std::vector<float> centre = Column(centres, j);
      if (direction_seen) {
        EXPECT_EQ(centre, zero) << "centre " << j;
      }
      direction_seen = direction_seen || centre == direction;
    }
  }
}

TEST(KMeansPlusPlusTest, DrawBelowIsDefinedForAnyTotal) {
  const struct {
    float total;
    uint32_t bits;
    float expected;
  } cases[] = {
      {5.0f, 0, 0.0f},
      {5.0f, 0x80000000u, 2.5f},
      {1.0f, 0xFFFFFFFFu, 0.99999994f},  // would round to 1, kept below it
      {4.0f, 0xFFFFFF00u, 4.0f * 0.99999994f},
      {0.0f, 0x12345678u, 0.0f},
      {-2.0f, 0x80000000u, -1.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(DrawBelow(c.total, c.bits), c.expected) << c.total << " " << c.bits;
  EXPECT_TRUE(std::isnan(DrawBelow(std::nanf(""), 7)));
  EXPECT_TRUE(std::isinf(DrawBelow(INFINITY, 7)));
}

TEST(KMeansPlusPlusTest, FirstNotBelowIsALowerBoundDefinedForAnyOrder) {
  const struct {
    std::vector<float> cum;
    float r;
    uint64_t expected;
  } cases[] = {
      {{1, 2, 3}, 0.0f, 0},    {{1, 2, 3}, 1.0f, 0},     {{1, 2, 3}, 1.5f, 1},
      {{1, 2, 3}, 3.0f, 2},    {{1, 2, 3}, 3.5f, 3},     {{0, 0, 2, 2, 4}, 2.0f, 2},
      {{0, 0, 2, 2, 4}, 0.0f, 0}, {{}, 1.0f, 0},          {{5}, std::nanf(""), 0},
      {{1, 0.5f, 0.25f, 2}, 1.0f, 3},  // decreasing sums from negative weights: still in range
  };
  for (const auto& c : cases) {
    const uint64_t found = FirstNotBelow(c.cum, c.r);
    EXPECT_EQ(found, c.expected) << c.r;
    EXPECT_LE(found, c.cum.size());
  }
}

}  // namespace search_kmeans_pp_test
}  // namespace tavrel

/*
 * Tests the distance kernels against a double-precision reference. Each parameterized case builds
 * two random matrices, zeroes chosen rows, and copies A's first vector into B. It then runs the
 * kernel chosen for the metric and compares every entry with ReferenceDistance, within a tolerance
 * that grows with the vectors' norms for the squared kernel. The other tests cover a zero
 * dimension, all-zero vectors under cosine (always exactly 1), operands left unchanged,
 * CentroidTerms reproducing Distances bit for bit, terms cached by TermsOf staying with their own
 * codebook, and how metric codes map to kernels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "search/distances.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_distances_test {

using namespace testing;

// One kernel check: the metric, the sizes of the two sets, their shared dimension, and which rows
// of each set are zeroed.
struct DistanceCase {
  DistanceMetric metric;
  uint64_t a_count;
  uint64_t b_count;
  uint64_t dim;
  std::vector<uint64_t> zero_a;  // vectors of A set to all zeros
  // Indices of B's rows set to all zeros; each must be below b_count.
  std::vector<uint64_t> zero_b;
};

// Accumulates in double so that the tolerance scale is not itself rounded in float.
double SquaredNorm(const float* v, uint64_t n) {
  double sum = 0;
  for (uint64_t t = 0; t < n; ++t) sum += double(v[t]) * v[t];
  return sum;
}

class DistanceMatrixTest : public ::testing::TestWithParam<DistanceCase> {};

// The result is laid out b_count rows by a_count columns, so entry (j, i) pairs B's row j with A's
// row i, transposed from the argument order.
TEST_P(DistanceMatrixTest, MatchesFloat64Reference) {
  const DistanceCase& c = GetParam();
  Matrix<float> a = RandomMatrix(c.a_count, c.dim, 11);
  Matrix<float> b = RandomMatrix(c.b_count, c.dim, 12);
  for (uint64_t i : c.zero_a) std::fill_n(a.Row(i), c.dim, 0.0f);
  for (uint64_t j : c.zero_b) std::fill_n(b.Row(j), c.dim, 0.0f);
  // The same vector on both sides: distance about 0, returned unclamped.
  if (c.a_count > 0 && c.b_count > 0) std::copy_n(a.Row(0), c.dim, b.Row(0));

  DistanceKernel kernel;
  // KernelForMetric reports false for an unknown metric; every metric instantiated here is known,
  // so a false result stops the case.
  ASSERT_TRUE(KernelForMetric(c.metric, &kernel));
  const arma::fmat d = Distances(kernel, ColumnView(a), ColumnView(b));
  ASSERT_EQ(d.n_rows, c.b_count);
  ASSERT_EQ(d.n_cols, c.a_count);
  for (uint64_t i = 0; i < c.a_count; ++i) {
    for (uint64_t j = 0; j < c.b_count; ++j) {
      const double expected = ReferenceDistance(c.metric, a.Row(i), b.Row(j), c.dim);
      // The squared kernel expands |a|^2 + |b|^2 - 2ab: its error scales with the norms.
      const double scale = c.metric == DistanceMetric::Cosine
                               ? 1.0
                               : 1.0 + SquaredNorm(a.Row(i), c.dim) + SquaredNorm(b.Row(j), c.dim);
      // Worked tolerance: with squared norms 10 and 10 the bound is 1e-5 * 21 = 2.1e-4, while
      // cosine keeps a flat 1e-5.
      EXPECT_NEAR(d(j, i), expected, 1e-5 * scale) << "a " << i << " b " << j;
    }
  }
  // Zero rows are checked exactly, not approximately, and only for cosine; the loop condition
  // leaves the inner loop empty for the other metrics.
  for (uint64_t i : c.zero_a) {
    for (uint64_t j = 0; j < c.b_count && c.metric == DistanceMetric::Cosine; ++j) {
      EXPECT_EQ(d(j, i), 1.0f) << "a zero vector is at distance exactly 1";
    }
  }
  for (uint64_t j : c.zero_b) {
    for (uint64_t i = 0; i < c.a_count && c.metric == DistanceMetric::Cosine; ++i) {
      EXPECT_EQ(d(j, i), 1.0f) << "a zero vector is at distance exactly 1";
    }
  }
}

// Shapes include a single vector on either side (1 by 12 and 12 by 1), dimensions from 8 to 128
// including an odd 33, and zero rows on A, on B or on both.
INSTANTIATE_TEST_SUITE_P(
    Kernels, DistanceMatrixTest,
    ::testing::Values(
        DistanceCase{DistanceMetric::SquaredEuclidean, 37, 9, 16, {}, {}},
        DistanceCase{DistanceMetric::Euclidean, 5, 40, 33, {}, {}},
        DistanceCase{DistanceMetric::SquaredEuclidean, 1, 12, 8, {}, {}},
        DistanceCase{DistanceMetric::SquaredEuclidean, 12, 1, 8, {}, {}},
        DistanceCase{DistanceMetric::SquaredEuclidean, 20, 7, 128, {3}, {}},
        DistanceCase{DistanceMetric::Cosine, 37, 9, 16, {2, 5}, {4}},
        DistanceCase{DistanceMetric::Cosine, 1, 12, 8, {}, {1}},
        DistanceCase{DistanceMetric::Cosine, 12, 1, 8, {}, {}},
        DistanceCase{DistanceMetric::Cosine, 20, 7, 128, {7}, {6}}));

// With no components every squared distance is an empty sum, 0, while cosine falls back to its
// zero-vector value of 1.
TEST(DistanceMatrixTest, ZeroDimensionGivesZeroOrOne) {
  const Matrix<float> a(4, 0);
  const Matrix<float> b(3, 0);
  const arma::fmat squared = SquaredEuclideanDistances(ColumnView(a), ColumnView(b));
  const arma::fmat cosine = CosineDistances(ColumnView(a), ColumnView(b));
  ASSERT_EQ(squared.n_rows, 3u);
  ASSERT_EQ(squared.n_cols, 4u);
  ASSERT_EQ(cosine.n_rows, 3u);
  ASSERT_EQ(cosine.n_cols, 4u);
  for (float v : squared) EXPECT_EQ(v, 0.0f);
  for (float v : cosine) EXPECT_EQ(v, 1.0f);
}

// The same zero matrix on both sides: even a zero vector against itself is at distance 1, never 0.
TEST(DistanceMatrixTest, ZeroVectorsAreAtDistanceOneFromEachOther) {
  const Matrix<float> zeros(2, 5);
  const arma::fmat d = CosineDistances(ColumnView(zeros), ColumnView(zeros));
  for (float v : d) EXPECT_EQ(v, 1.0f);
}

// Whole backing arrays are compared after both kernels have run, so a write to any element is
// caught.
TEST(DistanceMatrixTest, KernelsLeaveTheirOperandsUntouched) {
  const Matrix<float> a = RandomMatrix(6, 4, 1);
  const Matrix<float> b = RandomMatrix(3, 4, 2);
  const Matrix<float> a_copy = a;
  const Matrix<float> b_copy = b;
  SquaredEuclideanDistances(ColumnView(a), ColumnView(b));
  CosineDistances(ColumnView(a), ColumnView(b));
  EXPECT_EQ(a.data, a_copy.data);
  EXPECT_EQ(b.data, b_copy.data);
}

// Probe selection's prepared centroid side must give the kernels' very
// bits, for one query (a matrix-vector product) and for many, zero vectors
// included.
TEST(DistanceMatrixTest, CentroidTermsGiveTheKernelsBitForBit) {
  // Row 5 is zeroed so that a zero centroid goes through both paths.
  Matrix<float> centroids = RandomMatrix(37, 19, 3, -2, 2);
  std::fill_n(centroids.Row(5), 19, 0.0f);
  for (DistanceKernel kernel : {DistanceKernel::kSquaredEuclidean, DistanceKernel::kCosine}) {
    const CentroidTerms terms(kernel, centroids);
    for (uint64_t n : {1, 2, 31}) {
      Matrix<float> queries = RandomMatrix(n, 19, 4 + static_cast<uint32_t>(n), -2, 2);
      std::fill_n(queries.Row(0), 19, 0.0f);
      // With one query, row 0 was just zeroed and now gets a 7 in component 3, so the single query
      // is never the zero vector; with more queries, row 0 stays zero.
      queries.Row(n - 1)[3] = 7.0f;
      const arma::fmat want = Distances(kernel, ColumnView(queries), ColumnView(centroids));
      const arma::fmat got = terms.DistancesTo(ColumnView(queries), centroids);
      ASSERT_EQ(got.n_rows, want.n_rows);
      ASSERT_EQ(got.n_cols, want.n_cols);
      for (arma::uword i = 0; i < want.n_elem; ++i) {
        // Exact float equality: the prepared path must reproduce the kernels' rounding, not merely
        // come close.
        EXPECT_EQ(got[i], want[i]) << "kernel " << static_cast<int>(kernel) << ", " << n << " queries, entry " << i;
      }
    }
  }
}

// A codebook keeps its terms for the next query, also through a move; a copy
// or other centroids get terms of their own.
TEST(DistanceMatrixTest, TermsAreKeptWithTheirCodebookOnly) {
  // TermsOf results are compared as handles, by identity, so equality means the cached terms were
  // reused.
  Codebook codebook = MakeCodebook(RandomMatrix(8, 5, 9));
  const auto first = TermsOf(codebook, DistanceKernel::kCosine);
  EXPECT_EQ(TermsOf(codebook, DistanceKernel::kCosine), first);
  const auto squared = TermsOf(codebook, DistanceKernel::kSquaredEuclidean);
  // Each kernel gets its own terms on the same codebook.
  EXPECT_NE(squared, first);
  EXPECT_EQ(TermsOf(codebook, DistanceKernel::kSquaredEuclidean), squared);

  // A move carries the cache along: the moved-to codebook hands back the very same terms.
  const Codebook moved = std::move(codebook);
  EXPECT_EQ(TermsOf(moved, DistanceKernel::kSquaredEuclidean), squared);
  // A copy starts without terms and builds fresh ones; Fits confirms they belong to this kernel
  // and these centroids.
  const Codebook copy = moved;
  const auto copied = TermsOf(copy, DistanceKernel::kSquaredEuclidean);
  EXPECT_NE(copied, squared);
  EXPECT_TRUE(copied->Fits(DistanceKernel::kSquaredEuclidean, copy.centroids));

  // Replacing a copy's centroids yields terms whose distances equal a direct Distances call on the
  // new centroids, entry for entry.
  Codebook replaced = moved;
  replaced.centroids = RandomMatrix(8, 5, 10);
  const auto renewed = TermsOf(replaced, DistanceKernel::kSquaredEuclidean);
  const Matrix<float> queries = RandomMatrix(3, 5, 11);
  const arma::fmat want = Distances(DistanceKernel::kSquaredEuclidean, ColumnView(queries), ColumnView(replaced.centroids));
  const arma::fmat got = renewed->DistancesTo(ColumnView(queries), replaced.centroids);
  for (arma::uword i = 0; i < want.n_elem; ++i) EXPECT_EQ(got[i], want[i]) << "entry " << i;
}

// Codes 0 to 2 are known (0 is cosine, 1 and 2 are squared Euclidean); 3 and -1 are refused.
TEST(DistanceMatrixTest, MetricsMapToTheirKernels) {
  const struct {
    int32_t metric;
    bool known;
    DistanceKernel kernel;
  } cases[] = {{0, true, DistanceKernel::kCosine},
               {1, true, DistanceKernel::kSquaredEuclidean},
               {2, true, DistanceKernel::kSquaredEuclidean},
               {3, false, DistanceKernel::kCosine},
               {-1, false, DistanceKernel::kCosine}};
  for (const auto& c : cases) {
    DistanceKernel kernel = DistanceKernel::kCosine;
    // Out-of-range integers are cast into the enum on purpose; the kernel is compared only when
    // the code is known.
    EXPECT_EQ(KernelForMetric(static_cast<DistanceMetric>(c.metric), &kernel), c.known) << c.metric;
    if (c.known) {
      EXPECT_EQ(kernel, c.kernel) << c.metric;
    }
  }
}

}  // namespace search_distances_test
}  // namespace tavrel

/*
 * Tests that vectors are coded by their nearest centroid in each subspace, both through
 * QuantizeEmbeddingsCpu and through the NearestCentroids kernel and its PreparedCentroids form.
 * Results are compared with a float64 brute force or with the kernel's own Distances, and runs of
 * one and eight threads must give the same codes bit for bit. The tests also pin down the tie
 * rules: the first of equal distances wins, and a NaN distance never wins. Further tests cover the
 * empty case and the exact text of every refusal. A refusal leaves the output untouched, an
 * unsupported metric is logged as one line before it is refused, and the GPU entry is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "search/distances.h"
#include "search/nearest_centroids.h"
#include "search/ranking.h"
#include "search/search.h"
#include "testing/error_text.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_list_assignment_test {

using namespace testing;

// Code of every (vector, subspace) from float64 distances, the first centroid on ties.
Matrix<int32_t> BruteForceCodes(const Matrix<float>& vectors, const std::vector<Codebook>& codebooks,
                                DistanceMetric metric) {
  // dsub comes from integer division, so every case keeps dim divisible by the codebook count. For
  // example, TwoSubspaces has dim 6 and two codebooks, so dsub is 3 and subspace 1 reads columns 3
  // to 5 of each vector.
  const uint64_t m = codebooks.size();
  const uint64_t dsub = vectors.cols / m;
  Matrix<int32_t> codes(vectors.rows, m);
  for (uint64_t v = 0; v < vectors.rows; ++v) {
    for (uint64_t s = 0; s < m; ++s) {
      const float* sub = vectors.Row(v) + s * dsub;
      // The comparison below is strict, so the earliest of equal distances keeps the code. A NaN
      // distance never compares less, so it never takes the code either.
      double best = INFINITY;
      for (int32_t c = 0; c < codebooks[s].n_centroids; ++c) {
        const double d = ReferenceDistance(metric, sub, codebooks[s].centroids.Row(c), dsub);
        if (d < best) {
          best = d;
          codes.Row(v)[s] = c;
        }
      }
    }
  }
  return codes;
}

// The length of centroids_per_codebook sets the subspace count. Its entries may differ, giving
// codebooks of different sizes over subspaces of equal width.
struct AssignCase {
  std::string name;
  DistanceMetric metric;
  uint64_t n_vectors;
  uint64_t dim;
  std::vector<uint64_t> centroids_per_codebook;  // one entry per subspace
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class ListAssignmentTest : public ::testing::TestWithParam<AssignCase> {};

TEST_P(ListAssignmentTest, EqualsBruteForceWithAnyTeamSize) {
  const AssignCase& c = GetParam();
  // Fixed seeds keep every run the same. Each codebook is seeded 42 plus its index, so the
  // subspaces get different centroids.
  const Matrix<float> vectors = RandomMatrix(c.n_vectors, c.dim, 41);
  std::vector<Codebook> codebooks;
  const uint64_t dsub = c.dim / c.centroids_per_codebook.size();
  for (uint64_t k : c.centroids_per_codebook) {
    codebooks.push_back(MakeCodebook(RandomMatrix(k, dsub, 42 + codebooks.size())));
  }
  // The lambda is run twice, once for each binding named here. The two code matrices must match
  // exactly before either is checked against the reference.
  const auto [one_thread, eight_threads] = WithOneAndEightThreads([&] {
    Matrix<int32_t> codes;
    QuantizeEmbeddingsCpu(codes, vectors, codebooks, c.metric);
    return codes;
  });
  EXPECT_EQ(one_thread.data, eight_threads.data);
  // The float64 reference must match exactly, not within a tolerance. On these random inputs the
  // float32 kernel's choice is expected never to differ from the exact nearest centroid.
  const Matrix<int32_t> expected = BruteForceCodes(vectors, codebooks, c.metric);
  EXPECT_EQ(eight_threads.rows, expected.rows);
  EXPECT_EQ(eight_threads.cols, expected.cols);
  EXPECT_EQ(eight_threads.data, expected.data);
}

// The cases vary the metric, the row count, the width and the centroid count. OneCentroid can only
// give code 0, and the last two cases have several subspaces with unequal centroid counts. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListAssignmentTest,
    ::testing::Values(AssignCase{"SquaredOneBlock", DistanceMetric::SquaredEuclidean, 300, 8, {16}},
                      AssignCase{"EuclideanBlockAndOne", DistanceMetric::Euclidean, 1001, 8, {16}},
                      AssignCase{"CosineManyBlocks", DistanceMetric::Cosine, 4500, 12, {40}},
                      AssignCase{"SquaredManyBlocks", DistanceMetric::SquaredEuclidean, 3210, 5, {9}},
                      AssignCase{"OneCentroid", DistanceMetric::Cosine, 50, 4, {1}},
                      AssignCase{"TwoSubspaces", DistanceMetric::SquaredEuclidean, 2100, 6, {7, 11}},
                      AssignCase{"ThreeSubspacesCosine", DistanceMetric::Cosine, 1500, 9, {5, 5, 8}}),
    [](const auto& info) { return info.param.name; });

// The nearest centroid is the first minimum of exactly the distances the
// kernel gives: integer data makes many distances tie, a NaN component must
// never win, and overflowing components make some distances infinite and
// others NaN. k covers whole and partial sixteen-lane steps.
TEST(NearestCentroidsTest, FirstMinimumOfTheKernelsDistances) {
  for (const DistanceKernel kernel : {DistanceKernel::kSquaredEuclidean, DistanceKernel::kCosine}) {
    for (const uint64_t k : {1u, 2u, 7u, 16u, 17u, 64u, 707u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kernel)) + " kernel, k " + std::to_string(k));
      // Row 3 gets a NaN component. In row 5, 1e20 squared is 1e40, which is past the float
      // maximum of about 3.4e38, so that square becomes infinity. Row 7's -2e19 squares to 4e38,
      // which also overflows.
      Matrix<float> data = IntegerMatrix(500, 6, 17 + static_cast<uint32_t>(k), -2, 2);
      data.Row(3)[1] = NAN;
      data.Row(5)[0] = 1e20f;
      data.Row(7)[2] = -2e19f;
      const Matrix<float> centres = IntegerMatrix(k, 6, 5 + static_cast<uint32_t>(k), -2, 2);
      // Each vector becomes one column, so distances.colptr(j) below holds the k distances of
      // vector j.
      const arma::fmat vectors = ColumnView(data);
      const arma::fmat centroids = ColumnView(centres);
      std::vector<uint64_t> nearest(data.rows);
      NearestCentroids(kernel, vectors, centroids, nearest.data());
      const arma::fmat distances = Distances(kernel, vectors, centroids);
      // The kernel's pick is checked against the same kernel's distances, not against float64
      // values. Only the rule for choosing among them is under test.
      for (uint64_t j = 0; j < data.rows; ++j) EXPECT_EQ(nearest[j], FirstMinimum(distances.colptr(j), k)) << j;
    }
  }
}

// The squared kernel's dot products, however it forms them, are the
// product's own to the last bit: the centroids are copies of four random
// ones, each nudged by a few units in the last place, so the nearest copy
// is decided by the last bits of the sums. Dimensions and centroid counts
// lie around the kernel's steps (eight vectors, 48 centroids) and limit.
TEST(NearestCentroidsTest, SquaredChoiceMatchesTheProductAtEveryShape) {
  for (const uint64_t d : {1u, 3u, 16u, 17u, 32u, 96u, 192u, 193u, 256u}) {
    for (const uint64_t k : {1u, 15u, 47u, 48u, 49u, 707u}) {
      SCOPED_TRACE("dimension " + std::to_string(d) + ", k " + std::to_string(k));
      // The seed is derived from d and k, so every shape draws its own data and its own originals.
      const Matrix<float> data = RandomMatrix(203, d, static_cast<uint32_t>(d * 1000 + k));
      const Matrix<float> originals = RandomMatrix(4, d, static_cast<uint32_t>(d * 1000 + k + 1));
      Matrix<float> centres(k, d);
      for (uint64_t c = 0; c < k; ++c) {
        for (uint64_t t = 0; t < d; ++t) {
          // Centroid c copies original c % 4. Components with (c*7+t) % 3 == 0 are moved c/4%3+1
          // units in the last place, toward 2 for odd c and toward -2 for even c. For example,
          // centroid 5 copies original 1, and its components t = 1, 4, 7 and so on each move two
          // steps up.
          float value = originals.Row(c % 4)[t];
          if ((c * 7 + t) % 3 == 0) {
            for (uint64_t step = 0; step <= c / 4 % 3; ++step) value = std::nextafter(value, c % 2 ? 2.0f : -2.0f);
          }
          centres.Row(c)[t] = value;
        }
      }
      const arma::fmat vectors = ColumnView(data);
      const arma::fmat centroids = ColumnView(centres);
      std::vector<uint64_t> nearest(data.rows);
      // room is scratch space passed to both calls. The second pass starts from whatever the first
      // left in it, and it must give the same nearest centroids.
      arma::fmat room;
      for (int again = 0; again < 2; ++again) {  // a second call over the room the first one left
        NearestCentroids(DistanceKernel::kSquaredEuclidean, vectors, centroids, nearest.data(), &room);
        const arma::fmat distances = Distances(DistanceKernel::kSquaredEuclidean, vectors, centroids);
        for (uint64_t j = 0; j < data.rows; ++j) {
          // ASSERT stops at the first mismatch, so one bad shape does not flood the log with 203
          // failures.
          ASSERT_EQ(nearest[j], FirstMinimum(distances.colptr(j), k)) << j;
        }
      }
    }
  }
}

// Centroids made ready once serve blocks of any size, from several threads
// at once, as a fresh call per block would; vectors of another dimension
// are refused before the packed centroids are read.
TEST(NearestCentroidsTest, PreparedCentroidsServeEveryBlock) {
  for (const DistanceKernel kernel : {DistanceKernel::kSquaredEuclidean, DistanceKernel::kCosine}) {
    SCOPED_TRACE(static_cast<int>(kernel));
    const Matrix<float> data = RandomMatrix(301, 24, 91);
    const Matrix<float> centres = RandomMatrix(50, 24, 92);
    const arma::fmat vectors = ColumnView(data);
    const arma::fmat centroids = ColumnView(centres);
    std::vector<uint64_t> expected(data.rows);
    NearestCentroids(kernel, vectors, centroids, expected.data());
    // The centroids are prepared once here and then read by four threads at once in the loop
    // below.
    const PreparedCentroids prepared(kernel, centroids);
    // The prefix sums give block starts 0, 1, 8, 16, 25, 41, 101 and an end of 301, so the blocks
    // tile every row exactly once.
    const std::vector<uint64_t> blocks = {1, 7, 8, 9, 16, 60, 200};  // 301 rows in all
    std::vector<uint64_t> firsts = {0};
    for (const uint64_t size : blocks) firsts.push_back(firsts.back() + size);
    // 999 is outside the 50 centroid indices, so any slot no block wrote shows up as a mismatch.
    std::vector<uint64_t> nearest(data.rows, 999);
#pragma omp parallel for num_threads(4) schedule(dynamic, 1)
    for (size_t b = 0; b < blocks.size(); ++b) {
      // Each block views blocks[b] consecutive rows, 24 floats wide, starting at row firsts[b],
      // and writes into the matching part of nearest.
      prepared.Nearest(ColumnView(data.Row(firsts[b]), 24, blocks[b]), nearest.data() + firsts[b]);
    }
    EXPECT_EQ(nearest, expected);
    const Matrix<float> narrow = RandomMatrix(3, 23, 93);
    // Vectors 23 wide against centroids 24 wide must throw rather than be read.
    EXPECT_ANY_THROW(prepared.Nearest(ColumnView(narrow), nearest.data()));
  }
}

TEST(ListAssignmentTest, SpecialVectorsGoToTheFirstCandidate) {
  // One dimension: centroids at 5, 2 and 0, and a second copy of 2.
  const std::vector<Codebook> line = {MakeCodebook(Matrix<float>(std::vector<float>{5, 2, 0, 2}, 1))};
  // Six values in rows of two give three centroids, (1,0), (0,1) and (-1,0).
  const std::vector<Codebook> plane = {
      MakeCodebook(Matrix<float>(std::vector<float>{1, 0, 0, 1, -1, 0}, 2))};
  const struct {
    std::string what;
    DistanceMetric metric;
    // A reference member is used because line and plane outlive the cases array.
    const std::vector<Codebook>& codebooks;
    std::vector<float> vector;
    int32_t expected;
  } cases[] = {
      {"equal distances to 2 and 0", DistanceMetric::SquaredEuclidean, line, {1}, 1},
      {"a centroid and its copy", DistanceMetric::Euclidean, line, {2.1f}, 1},
      {"NaN component", DistanceMetric::SquaredEuclidean, line, {std::nanf("")}, 0},
      {"NaN component under cosine", DistanceMetric::Cosine, plane, {std::nanf(""), 1}, 0},
      {"zero vector under cosine", DistanceMetric::Cosine, plane, {0, 0}, 0},
      {"equal angles", DistanceMetric::Cosine, plane, {1, 1}, 0},
  };
  for (const auto& c : cases) {
    Matrix<int32_t> codes;
    // The vector becomes a single row whose width is its length.
    QuantizeEmbeddingsCpu(codes, Matrix<float>(std::vector<float>(c.vector), c.vector.size()),
                          c.codebooks, c.metric);
    ASSERT_EQ(codes.data.size(), 1u) << c.what;
    EXPECT_EQ(codes.data[0], c.expected) << c.what;
  }
}

// The 4 by 4 output must be reshaped to 0 rows and one column per codebook, here 2.
TEST(ListAssignmentTest, NoVectorsGiveNoRows) {
  const std::vector<Codebook> codebooks = {MakeCodebook(RandomMatrix(3, 2, 1)),
                                           MakeCodebook(RandomMatrix(3, 2, 2))};
  // The output starts with the wrong shape so that the test shows it is replaced, not kept.
  Matrix<int32_t> codes(4, 4);
  QuantizeEmbeddingsCpu(codes, Matrix<float>(0, 4), codebooks, DistanceMetric::Cosine);
  EXPECT_EQ(codes.rows, 0u);
  EXPECT_EQ(codes.cols, 2u);
}

// Each case must throw std::invalid_argument with its exact text and leave the two-row output of
// sevens as it was.
TEST(ListAssignmentTest, RefusesBadInputWithExactMessagesLeavingCodesAlone) {
  const Matrix<float> vectors = RandomMatrix(5, 10, 1);
  const Codebook good = MakeCodebook(RandomMatrix(4, 10, 2));
  // The count says 3 while the matrix holds 4 rows. short_data keeps 35 of 4 x 10 values, and
  // short_vectors keeps 49 of 5 x 10.
  Codebook wrong_count = good;
  wrong_count.n_centroids = 3;
  Codebook short_data = good;
  short_data.centroids.data.resize(35);
  Matrix<float> short_vectors = vectors;
  short_vectors.data.pop_back();
  const struct {
    std::string what;
    const Matrix<float>& vectors;
    std::vector<Codebook> codebooks;
    std::string message;
  } cases[] = {
      {"no codebooks", vectors, {}, "No codebooks provided."},
      {"10 components in 3 subspaces", vectors, {good, good, good},
       "Vector dimension must be divisible by the number of subvectors."},
      {"short vector data", short_vectors, {good}, "Vectors hold 49 values, not 5 x 10."},
      {"count differs from rows", vectors, {wrong_count}, "Codebook 0 declares 3 centroids but holds 4."},
      {"short centroid data", vectors, {short_data}, "Codebook 0 centroids hold 35 values, not 4 x 10."},
      {"no centroids", vectors, {MakeCodebook(Matrix<float>(0, 10))}, "Codebook 0 has no centroids."},
      {"no centroids in the second", vectors,
       {MakeCodebook(RandomMatrix(2, 5, 3)), MakeCodebook(Matrix<float>(0, 5))},
       "Codebook 1 has no centroids."},
      {"centroid width", vectors, {MakeCodebook(RandomMatrix(4, 9, 4))},
       "Codebook 0 has centroids of dimension 9, but the vectors have dimension 10."},
      {"subspace width", vectors, {MakeCodebook(RandomMatrix(2, 5, 5)), good},
       "Codebook 1 has centroids of dimension 10, but the vectors have dimension 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Matrix<int32_t> codes(std::vector<int32_t>{7, 7}, 1);
    ExpectThrowWithMessage<std::invalid_argument>(
        [&] { QuantizeEmbeddingsCpu(codes, c.vectors, c.codebooks, DistanceMetric::Euclidean); },
        c.message);
    EXPECT_EQ(codes.data, std::vector<int32_t>({7, 7}));
    EXPECT_EQ(codes.rows, 2u);
  }
}

TEST(ListAssignmentTest, UnsupportedMetricIsLoggedThenRefused) {
  const Matrix<float> vectors = RandomMatrix(2, 4, 1);
  Matrix<int32_t> codes;
  ::testing::internal::CaptureStderr();
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { QuantizeEmbeddingsCpu(codes, vectors, {}, static_cast<DistanceMetric>(3)); },
      "Unsupported distance metric.");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Only the tail of the line is matched, so whatever the logger prints before "]" is not pinned
  // down.
  EXPECT_NE(logged.find("][ERROR] Unsupported distance metric.\n"), std::string::npos) << logged;
  // The only newline is the last character, so exactly one line was logged.
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line";
  EXPECT_EQ(codes.rows, 0u);
}

TEST(ListAssignmentTest, GpuEntryIsRefused) {
  Matrix<int32_t> codes;
  ExpectThrowWithMessage<std::runtime_error>(
      [&] {
        QuantizeEmbeddingsGpu(codes, RandomMatrix(2, 4, 1), {MakeCodebook(RandomMatrix(2, 4, 2))},
                              DistanceMetric::Cosine);
      },
      "CUDA support is required, but the library was built without CUDA. Please build and run the "
      "program with CUDA support (e.g., ./build.sh -cuda).");
}

}  // namespace search_list_assignment_test
}  // namespace tavrel

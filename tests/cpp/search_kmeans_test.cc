/*
 * Tests CPU quantizer training. TrainQuantizersCpu splits every vector into n_subvectors equal
 * subspaces and returns one Codebook of n_clusters centroids per subspace, seeded from a sample
 * and refined by batch passes. The tests check shapes and that the input is left unmodified,
 * recovery of well-separated clusters, and the exact running mean of a single centroid. They also
 * check that a TrainingRows source is read only for the seeding sample and the batches, and that
 * equal seeds give identical codebooks with one or eight threads. Finally they cover the warning
 * when there are fewer vectors than clusters, and the exact messages for bad configurations,
 * unknown metrics and the GPU entry built without CUDA.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/kmeans.h"
#include "search/search.h"
#include "testing/error_text.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_kmeans_test {

using namespace testing;

// Tolerance is fixed at 1e-4; a batch of 0 is passed through unchanged and selects the trainer's
// own batch size.
QuantizerTrainingConfig Config(uint64_t m, uint64_t k, uint64_t iters, uint64_t batch) {
  QuantizerTrainingConfig config;
  config.n_subvectors = m;
  config.n_clusters = k;
  config.max_iters = iters;
  config.batch_size = batch;
  config.tolerance = 1e-4;
  return config;
}

// Whether `v` equals, float for float, subvector s of some row of data.
bool IsSubvectorOfSomeRow(const float* v, const Matrix<float>& data, uint64_t s, uint64_t dsub) {
  // Linear scan over every row, comparing dsub floats from column s * dsub; with dim 12 and 3
  // subspaces, subspace 2 starts at column 8.
  for (uint64_t r = 0; r < data.rows; ++r) {
    if (std::equal(v, v + dsub, data.Row(r) + s * dsub)) return true;
  }
  return false;
}

// n vectors of dim components, m subspaces of k centroids each, iters passes with batch vectors
// per pass (0 for the default).
struct ShapeCase {
  std::string name;
  DistanceMetric metric;
  uint64_t n, dim, m, k, iters, batch;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class KMeansShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(KMeansShapeTest, OneCodebookPerSubspaceOfKCentroids) {
  const ShapeCase& c = GetParam();
  const Matrix<float> data = RandomMatrix(c.n, c.dim, 51);
  const Matrix<float> before = data;
  const std::vector<Codebook> codebooks =
      TrainQuantizersCpu(data, Config(c.m, c.k, c.iters, c.batch), c.metric);
  EXPECT_EQ(data.data, before.data) << "training data is only read";
  ASSERT_EQ(codebooks.size(), c.m);
  // Whole division is safe here, since every case keeps dim divisible by m.
  const uint64_t dsub = c.dim / c.m;
  for (uint64_t s = 0; s < c.m; ++s) {
    EXPECT_EQ(codebooks[s].n_centroids, static_cast<int32_t>(c.k));
    EXPECT_EQ(codebooks[s].centroids.rows, c.k);
    EXPECT_EQ(codebooks[s].centroids.cols, dsub);
    EXPECT_EQ(codebooks[s].centroids.data.size(), c.k * dsub);
    for (float v : codebooks[s].centroids.data) EXPECT_TRUE(std::isfinite(v));
    // Only cases without passes can check this: once a pass runs, centroids become means and no
    // longer need to equal any data row.
    for (uint64_t r = 0; r < c.k && c.iters == 0; ++r) {
      EXPECT_TRUE(IsSubvectorOfSomeRow(codebooks[s].centroids.Row(r), data, s, dsub))
          << "without iterations every centroid is a seed drawn from the data";
    }
  }
}

// Among the edge cases: BatchAboveData asks for a batch of 1000 from 40 vectors, OneVector trains
// one centroid from a single vector, and the SeedsOnly cases run no passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KMeansShapeTest,
    ::testing::Values(ShapeCase{"SquaredIvf", DistanceMetric::SquaredEuclidean, 500, 16, 1, 10, 5, 64},
                      ShapeCase{"EuclideanDefaultBatch", DistanceMetric::Euclidean, 3000, 8, 1, 20, 3, 0},
                      ShapeCase{"CosineIvf", DistanceMetric::Cosine, 400, 12, 1, 7, 4, 100},
                      ShapeCase{"SeedsOnly", DistanceMetric::SquaredEuclidean, 300, 6, 1, 12, 0, 0},
                      ShapeCase{"SeedsOnlyCosine", DistanceMetric::Cosine, 300, 6, 1, 12, 0, 0},
                      ShapeCase{"SeedsOnlySubspaces", DistanceMetric::Euclidean, 200, 12, 3, 5, 0, 0},
                      ShapeCase{"Subspaces", DistanceMetric::SquaredEuclidean, 600, 12, 4, 9, 6, 50},
                      ShapeCase{"SubspacesCosine", DistanceMetric::Cosine, 600, 8, 2, 9, 6, 0},
                      ShapeCase{"BatchAboveData", DistanceMetric::SquaredEuclidean, 40, 4, 1, 3, 5, 1000},
                      ShapeCase{"OneCluster", DistanceMetric::Cosine, 40, 4, 1, 1, 3, 0},
                      ShapeCase{"OneVector", DistanceMetric::SquaredEuclidean, 1, 4, 1, 1, 2, 0}),
    [](const auto& info) { return info.param.name; });

// Four clusters of 150 points: small integer offsets around centres 10^4
// apart, or around four directions for cosine.
Matrix<float> Clusters(const std::vector<std::vector<float>>& centres, uint32_t seed) {
  // Offsets of -1, 0 or 1 per component keep each point within squared distance 3 of its centre;
  // rows cycle through the centres as r % centres.size().
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> offset(-1, 1);
  // 150 rows per centre: four centres give 600 rows.
  Matrix<float> data(centres.size() * 150, centres[0].size());
  for (uint64_t r = 0; r < data.rows; ++r) {
    const auto& centre = centres[r % centres.size()];
    for (uint64_t t = 0; t < data.cols; ++t) data.Row(r)[t] = centre[t] + offset(generator);
  }
  return data;
}

TEST(KMeansTest, RecoversWellSeparatedClusters) {
  const struct {
    DistanceMetric metric;
    std::vector<std::vector<float>> centres;
    // Squared Euclidean bounds compare squared distances, while the cosine bound compares cosine
    // distances.
    double tolerance;  // squared distance, or cosine distance
  } cases[] = {
      {DistanceMetric::SquaredEuclidean, {{0, 0, 0}, {10000, 0, 0}, {0, 10000, 0}, {0, 0, 10000}}, 1.0},
      {DistanceMetric::Euclidean, {{5000, 5000, 0}, {-5000, 5000, 0}, {5000, -5000, 0}, {0, 0, 9000}}, 1.0},
      {DistanceMetric::Cosine, {{1000, 0, 0}, {0, 1000, 0}, {0, 0, 1000}, {-1000, -1000, 0}}, 1e-4},
  };
  // For each true centre the nearest trained centroid must lie within the tolerance, and no
  // centroid may be nearest to two centres.
  for (const auto& c : cases) {
    const Matrix<float> data = Clusters(c.centres, 61);
    const std::vector<Codebook> codebooks = TrainQuantizersCpu(data, Config(1, 4, 20, 200), c.metric);
    ASSERT_EQ(codebooks.size(), 1u);
    std::vector<bool> matched(4, false);
    for (const auto& centre : c.centres) {
      uint64_t nearest = 0;
      double best = INFINITY;
      for (uint64_t r = 0; r < 4; ++r) {
        const double d = ReferenceDistance(c.metric, centre.data(), codebooks[0].centroids.Row(r), 3);
        if (d < best) best = d, nearest = r;
      }
      EXPECT_LT(best, c.tolerance) << "a centroid lies at every cluster's centre";
      EXPECT_FALSE(matched[nearest]) << "one centroid per cluster";
      matched[nearest] = true;
    }
  }
}

TEST(KMeansTest, SingleCentroidIsTheRunningMeanOfItsSeedAndEveryBatch) {
  // With the batch covering all n vectors, each of the passes adds every
  // vector once: centroid = (seed + passes * sum) / (1 + passes * n).
  const Matrix<float> data = IntegerMatrix(10, 3, 71, -5, 5);
  constexpr uint64_t kPasses = 20;
  const std::vector<Codebook> codebooks =
      TrainQuantizersCpu(data, Config(1, 1, kPasses, 0), DistanceMetric::SquaredEuclidean);
  std::vector<double> sum(3, 0.0);
  for (uint64_t r = 0; r < data.rows; ++r) {
    for (uint64_t t = 0; t < 3; ++t) sum[t] += data.Row(r)[t];
  }
  // Worked example: 10 vectors over 20 passes give a weight of 1 + 20 * 10 = 201 for the seed plus
  // 20 copies of the sum.
  const double weight = 1.0 + kPasses * data.rows;
  // Which row served as the seed is not known, so the test accepts any row whose running mean fits
  // within 1e-3.
  bool some_seed_fits = false;
  for (uint64_t r = 0; r < data.rows; ++r) {
    bool fits = true;
    for (uint64_t t = 0; t < 3; ++t) {
      const double expected = (data.Row(r)[t] + kPasses * sum[t]) / weight;
      fits = fits && std::abs(codebooks[0].centroids.Row(0)[t] - expected) < 1e-3;
    }
    some_seed_fits = some_seed_fits || fits;
  }
  EXPECT_TRUE(some_seed_fits);
}

// Rows of a matrix, counting every row read.
class CountingRows final : public TrainingRows {
 public:
  explicit CountingRows(const Matrix<float>& data) : rows_(data) {}
  uint64_t rows() const override { return rows_.rows(); }
  uint64_t cols() const override { return rows_.cols(); }
  void Gather(const uint64_t* rows, uint64_t count, float* out) override {
    for (uint64_t i = 0; i < count; ++i) ASSERT_LT(rows[i], rows_.rows());
    // Counts rows requested, including repeated indices, not distinct rows.
    read += count;
    rows_.Gather(rows, count, out);
  }
  uint64_t read = 0;

 private:
  MatrixRows rows_;
};

// Training reads only the seeding sample and each pass's batch, so the
// vectors can stay in the stores; read that way it trains as from the matrix.
TEST(KMeansTest, RowsReadOnDemandAreOnlyTheSampleAndTheBatches) {
  const Matrix<float> data = Clusters({{0, 0, 0}, {10000, 0, 0}, {0, 10000, 0}, {0, 0, 10000}}, 2000);
  for (const uint64_t passes : {0u, 1u, 7u, 40u}) {
    SCOPED_TRACE(passes);
    CountingRows rows(data);
    const std::vector<Codebook> codebooks =
        TrainQuantizersCpu(rows, Config(1, 4, passes, 100), DistanceMetric::SquaredEuclidean);
    // Worked count: 3 * max(4, 100) = 300 sample rows plus 100 per pass, so 7 passes read 1000
    // rows and 0 passes read 300.
    EXPECT_EQ(rows.read, 3 * 100 + passes * 100);  // sample 3 x max(k, batch), then the batches
    ASSERT_EQ(codebooks.size(), 1u);
    for (uint64_t c = 0; c < 4; ++c) {
      double nearest = INFINITY;
      for (uint64_t r = 0; r < data.rows; ++r) {
        nearest = std::min(nearest, ReferenceDistance(DistanceMetric::SquaredEuclidean, data.Row(r),
                                                      codebooks[0].centroids.Row(c), 3));
      }
      // Cluster points sit within squared distance 3 of their centres, so 12 still places the
      // centroid inside a cluster.
      EXPECT_LE(nearest, 12.0) << "every centroid lies within a cluster";
    }
  }
  CountingRows rows(data);
  // An unknown metric is refused before any row is read, even with a valid configuration.
  EXPECT_THROW(TrainQuantizersCpu(rows, Config(1, 4, 1, 10), static_cast<DistanceMetric>(7)), std::runtime_error);
  EXPECT_EQ(rows.read, 0u);
}

// Given the same seeds, k-means gives the same codebooks float for float
// with one thread and with eight: one subspace whose pass products are large
// enough to be shared out (a seeding sample drawn from the vectors), and
// several subspaces seeded side by side. Other seeds give other codebooks.
TEST(KMeansTest, TheSameSeedsGiveTheSameCodebooksAtAnyTeamSize) {
  // One large subspace (6000 by 128 with 316 clusters), one cosine subspace, and four subspaces
  // seeded side by side.
  const struct {
    DistanceKernel kernel;
    uint64_t n, dim, m, k, iters, batch;
  } cases[] = {{DistanceKernel::kSquaredEuclidean, 6000, 128, 1, 316, 6, 1500},
               {DistanceKernel::kCosine, 3000, 64, 1, 50, 10, 400},
               {DistanceKernel::kSquaredEuclidean, 2000, 24, 4, 30, 10, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dim) + " x " + std::to_string(c.m) + " subspaces");
    const Matrix<float> data = RandomMatrix(c.n, c.dim, 23);
    const auto train = [&](uint32_t first_seed) {
      // Both the Armadillo generator and the seed callback start from first_seed; the callback
      // then returns first_seed, first_seed + 1, and so on on each call.
      arma::arma_rng::set_seed(first_seed);
      uint32_t next = first_seed;
      MatrixRows rows(data);
      return TrainQuantizers(c.kernel, rows, Config(c.m, c.k, c.iters, c.batch), [&next] { return next++; });
    };
    // The same training runs under both team sizes, and the results are compared float for float
    // below.
    const auto [one_thread, eight_threads] = WithOneAndEightThreads([&] { return train(5); });
    ASSERT_EQ(one_thread.size(), c.m);
    ASSERT_EQ(eight_threads.size(), c.m);
    for (uint64_t s = 0; s < c.m; ++s) EXPECT_EQ(one_thread[s].centroids.data, eight_threads[s].centroids.data);
    // A different first seed must change the first codebook, showing that the seeds actually drive
    // the result.
    EXPECT_NE(train(6)[0].centroids.data, one_thread[0].centroids.data);
  }
}

// 3 vectors for 5 clusters: training warns once on stderr and still returns all 5 centroids, so
// some centroids may repeat.
TEST(KMeansTest, FewerVectorsThanClustersWarnsAndStillGivesKCentroids) {
  const Matrix<float> data = RandomMatrix(3, 4, 81);
  ::testing::internal::CaptureStderr();
  const std::vector<Codebook> codebooks =
      TrainQuantizersCpu(data, Config(1, 5, 2, 0), DistanceMetric::Euclidean);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Initialization sample size (3) is smaller than the number of clusters (5). "
            "KMeans++ may fail to select enough unique centroids.\n");
  ASSERT_EQ(codebooks.size(), 1u);
  EXPECT_EQ(codebooks[0].n_centroids, 5);
  EXPECT_EQ(codebooks[0].centroids.rows, 5u);
}

// short_data keeps 20 by 6 as its shape but holds only 100 of its 120 values; too_many is 2^31,
// one past the int32 limit.
TEST(KMeansTest, RefusesBadConfigurationsWithExactMessages) {
  const Matrix<float> data = RandomMatrix(20, 6, 91);
  const Matrix<float> no_rows(0, 6);
  const Matrix<float> no_columns(20, 0);
  Matrix<float> short_data = data;
  short_data.data.resize(100);
  const uint64_t too_many = uint64_t{std::numeric_limits<int32_t>::max()} + 1;
  const struct {
    std::string what;
    const Matrix<float>& data;
    QuantizerTrainingConfig config;
    std::string message;
  } cases[] = {
      {"no subvectors", data, Config(0, 4, 1, 0), "The number of subvectors must be at least 1."},
      {"6 components in 4 subspaces", data, Config(4, 4, 1, 0),
       "Vector dimension must be divisible by the number of subvectors."},
      {"no clusters", data, Config(1, 0, 1, 0), "The number of clusters must be at least 1."},
      {"clusters beyond int32", data, Config(1, too_many, 1, 0),
       "The number of clusters must not exceed 2147483647."},
      {"no vectors", no_rows, Config(1, 4, 1, 0), "No training vectors provided."},
      {"no components", no_columns, Config(1, 4, 1, 0), "Training vectors have no components."},
      {"short data", short_data, Config(1, 4, 1, 0), "Training vectors hold 100 values, not 20 x 6."},
  };
  // Each case is run under both metrics, and stderr must stay empty, so nothing (the seeding
  // warning included) is printed before the refusal.
  for (const auto& c : cases) {
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::SquaredEuclidean}) {
      SCOPED_TRACE(c.what);
      ::testing::internal::CaptureStderr();
      ExpectThrowWithMessage<std::invalid_argument>(
          [&] { TrainQuantizersCpu(c.data, c.config, metric); }, c.message);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "refused before any work";
    }
  }
}

// Metric 3 throws runtime_error even with empty data and an all-zero config, whose checks would
// throw invalid_argument instead, so the metric is checked first.
TEST(KMeansTest, UnsupportedMetricAndGpuAreRefused) {
  ExpectThrowWithMessage<std::runtime_error>(
      [] { TrainQuantizersCpu(Matrix<float>(), Config(0, 0, 0, 0), static_cast<DistanceMetric>(3)); },
      "Unsupported distance metric.");
  ExpectThrowWithMessage<std::runtime_error>(
      [] { TrainQuantizersGpu(RandomMatrix(20, 4, 1), Config(1, 2, 1, 0), DistanceMetric::Cosine); },
      "CUDA support is required, but the library was built without CUDA. Please build and run the "
      "program with CUDA support (e.g., ./build.sh -cuda).");
}

}  // namespace search_kmeans_test
}  // namespace tavrel

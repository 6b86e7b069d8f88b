/*
 * Tests CPU probe selection, which for each query picks its nearest centroid lists from a
 * codebook. The result is recorded as a sorted union of lists plus a per-query table of indices
 * into that union. A float64 brute-force plan written from the definition is the oracle, and every
 * parameterised case must match it with one and with eight threads. With a nonzero factor, greedy
 * widening grows every row to n_probes plus the floored product, capped by the lists, re-ranked
 * among the union only. Further tests pin ties, NaN queries, empty plans, saturating counts and
 * exact error messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "search/probe_selection.h"
#include "search/search.h"
#include "testing/error_text.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_probe_selection_test {

using namespace testing;

// The vector width shared by queries and centroids; the error messages below quote it as 8.
constexpr uint64_t kDim = 8;

// Positions 0..n-1 of `candidates` nearest to query q first (float64; lower position on ties).
std::vector<uint32_t> RankedPositions(const Matrix<float>& queries, uint64_t q,
                                      const Matrix<float>& centroids,
                                      const std::vector<uint32_t>& candidates, DistanceMetric metric) {
  std::vector<uint32_t> order = candidates;
  // Candidates always arrive in ascending position (from iota or the sorted union), so the stable
  // sort settles ties in favour of the lower position, including NaN distances that compare false
  // both ways.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return ReferenceDistance(metric, queries.Row(q), centroids.Row(a), queries.cols) <
           ReferenceDistance(metric, queries.Row(q), centroids.Row(b), queries.cols);
  });
  return order;
}

// The plan written out from its definition, with float64 distances.
ProbeSelection BruteForcePlan(const Matrix<float>& queries, const Matrix<float>& centroids,
                              uint64_t n_probes, DistanceMetric metric, float greedy_factor) {
  const uint64_t n_lists = centroids.rows;
  std::vector<uint32_t> all(n_lists);
  std::iota(all.begin(), all.end(), 0u);
  const uint64_t probes = std::min(n_probes, n_lists);
  std::vector<std::vector<uint32_t>> picks;
  // std::set keeps the union sorted and free of duplicates, which is the order plan.lists must
  // have.
  std::set<uint32_t> picked;
  for (uint64_t q = 0; q < queries.rows; ++q) {
    std::vector<uint32_t> row = RankedPositions(queries, q, centroids, all, metric);
    row.resize(probes);
    picked.insert(row.begin(), row.end());
    picks.push_back(row);
  }
  ProbeSelection plan;
  plan.n_queries = queries.rows;
  plan.lists.assign(picked.begin(), picked.end());
  // Maps a centroid position to its index within the sorted union; every position looked up is in
  // the union, so lower_bound lands on it exactly.
  const auto index_in_lists = [&](uint32_t position) {
    return static_cast<int32_t>(std::lower_bound(plan.lists.begin(), plan.lists.end(), position) -
                                plan.lists.begin());
  };
  // Widening applies only with a nonzero factor and only when some list could still be added;
  // otherwise each row keeps its own picks.
  const bool widen = greedy_factor != 0.0f && n_probes < n_lists;
  uint64_t width = probes;
  if (widen) {
    // The product is taken in float and then floored: 5 probes at 0.5 give 5 + floor(2.5) = 7,
    // capped by the list count and by the union's size.
    const double wanted = double(n_probes) + std::floor(double(float(n_probes) * greedy_factor));
    width = static_cast<uint64_t>(std::min({wanted, double(n_lists), double(plan.lists.size())}));
  }
  plan.probes = Matrix<int32_t>(queries.rows, width);
  for (uint64_t q = 0; q < queries.rows; ++q) {
    const std::vector<uint32_t> row =
        widen ? RankedPositions(queries, q, centroids, plan.lists, metric) : picks[q];
    for (uint64_t j = 0; j < width; ++j) plan.probes.Row(q)[j] = index_in_lists(row[j]);
  }
  return plan;
}

void ExpectSamePlan(const ProbeSelection& actual, const ProbeSelection& expected) {
  EXPECT_EQ(actual.n_queries, expected.n_queries);
  EXPECT_EQ(actual.lists, expected.lists);
  EXPECT_EQ(actual.probes.rows, expected.probes.rows);
  EXPECT_EQ(actual.probes.cols, expected.probes.cols);
  EXPECT_EQ(actual.probes.data, expected.probes.data);
}

struct ProbeCase {
  std::string name;
  DistanceMetric metric;
  uint64_t n_queries;
  uint64_t n_lists;
  uint64_t n_probes;
  float greedy_factor;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeSelectionTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeSelectionTest, EqualsBruteForceWithAnyTeamSize) {
  const ProbeCase& c = GetParam();
  const Matrix<float> queries = RandomMatrix(c.n_queries, kDim, 21);
  const std::vector<Codebook> codebooks = {MakeCodebook(RandomMatrix(c.n_lists, kDim, 22))};
  // The selection runs through WithOneAndEightThreads, and both results must agree with each other
  // and with the brute force.
  const auto [one_thread, eight_threads] = WithOneAndEightThreads([&] {
    ProbeSelection plan;
    SelectProbesCpu(plan, queries, codebooks, c.n_probes, c.metric, c.greedy_factor);
    return plan;
  });
  ExpectSamePlan(one_thread, eight_threads);
  ExpectSamePlan(eight_threads, BruteForcePlan(queries, codebooks[0].centroids, c.n_probes,
                                               c.metric, c.greedy_factor));
  for (uint64_t q = 0; q < eight_threads.n_queries; ++q) {
    const int32_t* row = eight_threads.probes.Row(q);
    // No index may repeat within a row, so no list is probed twice for one query.
    EXPECT_EQ(std::set<int32_t>(row, row + eight_threads.probes.cols).size(), eight_threads.probes.cols)
        << "entries of a row are distinct";
  }
}

// Cases cover one probe, every metric, half and full greedy factors, and a single query. They also
// cover widening capped by 12 lists (16 wanted), n_probes equal to and above the list count (where
// widening stays off), and 333 queries.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeSelectionTest,
    ::testing::Values(ProbeCase{"SquaredOneProbe", DistanceMetric::SquaredEuclidean, 9, 16, 1, 0.0f},
                      ProbeCase{"EuclideanThree", DistanceMetric::Euclidean, 40, 16, 3, 0.0f},
                      ProbeCase{"CosineThree", DistanceMetric::Cosine, 40, 16, 3, 0.0f},
                      ProbeCase{"SquaredGreedy", DistanceMetric::SquaredEuclidean, 40, 30, 3, 1.0f},
                      ProbeCase{"CosineGreedy", DistanceMetric::Cosine, 25, 30, 4, 1.0f},
                      ProbeCase{"HalfGreedy", DistanceMetric::SquaredEuclidean, 25, 30, 5, 0.5f},
                      ProbeCase{"GreedyOneQuery", DistanceMetric::Cosine, 1, 30, 4, 1.0f},
                      ProbeCase{"GreedyCappedByLists", DistanceMetric::SquaredEuclidean, 50, 12, 8, 1.0f},
                      ProbeCase{"AllLists", DistanceMetric::SquaredEuclidean, 7, 12, 12, 1.0f},
                      ProbeCase{"MoreThanLists", DistanceMetric::Cosine, 7, 3, 10, 1.0f},
                      ProbeCase{"ManyQueries", DistanceMetric::Euclidean, 333, 64, 6, 1.0f}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeSelectionTest, MoreProbesThanListsProbesEachListOnceNearestFirst) {
  const Matrix<float> queries(std::vector<float>{0.9f, 0, 0, 5, 0, 0}, 3);
  const std::vector<Codebook> codebooks = {
      MakeCodebook(Matrix<float>(std::vector<float>{0, 0, 5, 1, 0, 0, 3, 0, 0}, 3))};
  ProbeSelection plan;
  SelectProbesCpu(plan, queries, codebooks, 10, DistanceMetric::SquaredEuclidean, 1.0f);
  EXPECT_EQ(plan.lists, std::vector<uint32_t>({0, 1, 2}));
  EXPECT_EQ(plan.probes.rows, 2u);
  EXPECT_EQ(plan.probes.cols, 3u);
  // The first query's squared distances are 25.81, 0.01 and 4.41, giving order 1, 2, 0; the
  // second's are 50, 16 and 4, giving 2, 1, 0. With 10 probes against 3 lists no widening happens,
  // and each row is 3 wide.
  EXPECT_EQ(plan.probes.data, std::vector<int32_t>({1, 2, 0, 2, 1, 0}));
}

TEST(ProbeSelectionTest, GreedyAddsTheOtherQueriesLists) {
  // Two queries far apart, one probe each.
  const Matrix<float> queries(std::vector<float>{-10, 0, 10, 0}, 2);
  const std::vector<Codebook> codebooks = {
      MakeCodebook(Matrix<float>(std::vector<float>{9, 0, 0, 5, -9, 0, 0, -5}, 2))};
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Euclidean}) {
    ProbeSelection greedy, plain;
    SelectProbesCpu(greedy, queries, codebooks, 1, metric, 1.0f);
    SelectProbesCpu(plain, queries, codebooks, 1, metric, 0.0f);
    // Query (-10,0) is nearest centroid 2 at (-9,0) and query (10,0) nearest centroid 0 at (9,0);
    // the union is {0, 2}, so the probes are union indices 1 and 0.
    EXPECT_EQ(plain.lists, std::vector<uint32_t>({0, 2}));
    EXPECT_EQ(plain.probes.cols, 1u);
    EXPECT_EQ(plain.probes.data, std::vector<int32_t>({1, 0}));
    EXPECT_EQ(greedy.lists, plain.lists) << "widening fetches no further list";
    EXPECT_EQ(greedy.probes.cols, 2u);
    // Widening to 1 + floor(1 x 1) = 2 fits the two-list union, and each row lists its own list
    // first and the other query's second.
    EXPECT_EQ(greedy.probes.data, std::vector<int32_t>({1, 0, 0, 1}));
  }
}

TEST(ProbeSelectionTest, NothingToProbeGivesAnEmptyPlan) {
  const Matrix<float> queries = RandomMatrix(4, kDim, 3);
  const struct {
    std::string what;
    Codebook codebook;
    uint64_t n_probes;
  } cases[] = {
      {"zero probes", MakeCodebook(RandomMatrix(5, kDim, 4)), 0},
      {"no centroids of the query width", MakeCodebook(Matrix<float>(0, kDim)), 3},
      {"no centroids at all", Codebook{}, 3},
  };
  for (const auto& c : cases) {
    for (float greedy : {0.0f, 1.0f}) {
      ProbeSelection plan;
      // Every case ends with no list selected, yet the plan still has one empty row per query,
      // with and without widening.
      SelectProbesCpu(plan, queries, {c.codebook}, c.n_probes, DistanceMetric::Cosine, greedy);
      EXPECT_EQ(plan.n_queries, 4u) << c.what;
      EXPECT_TRUE(plan.lists.empty()) << c.what;
      EXPECT_EQ(plan.probes.rows, 4u) << c.what;
      EXPECT_EQ(plan.probes.cols, 0u) << c.what;
    }
  }
}

// A zero query ties every list under cosine; a NaN component makes every
// distance NaN, equal to one another. Either way the lowest positions win,
// with one probe as with several.
TEST(ProbeSelectionTest, CosineZeroQueryTiesEveryListAndTakesTheLowest) {
  Matrix<float> nan_query(1, kDim);
  nan_query.data[1] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Codebook> codebooks = {MakeCodebook(RandomMatrix(6, kDim, 8))};
  // The first query is the zero one; the second holds a NaN in component 1.
  for (const Matrix<float>& queries : {Matrix<float>(1, kDim), nan_query}) {
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::SquaredEuclidean}) {
      // NaN never equals 0, so this skips only the zero query, whose squared distances differ from
      // list to list.
      if (metric != DistanceMetric::Cosine && queries.data[1] == 0.0f) continue;  // a zero query ties only under cosine
      ProbeSelection plan;
      SelectProbesCpu(plan, queries, codebooks, 3, metric, 0.0f);
      EXPECT_EQ(plan.lists, std::vector<uint32_t>({0, 1, 2}));
      EXPECT_EQ(plan.probes.data, std::vector<int32_t>({0, 1, 2}));
      // The plan from the first call is reused, so the second call must replace lists and probes
      // rather than add to them.
      SelectProbesCpu(plan, queries, codebooks, 1, metric, 0.0f);
      EXPECT_EQ(plan.lists, std::vector<uint32_t>({0}));
      EXPECT_EQ(plan.probes.data, std::vector<int32_t>({0}));
    }
  }
}

TEST(ProbeSelectionTest, ExpandedCountSaturatesAndIgnoresNegativeFactors) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The expected count is n + floor(n x factor): 3 at 0.5 gives 4 and 10 at 0.25 gives 12. Zero,
  // negative or NaN factors leave n unchanged, and overflow saturates at the uint64 maximum, as 2
  // at 1e30 does.
  const struct {
    uint64_t n_probes;
    float factor;
    uint64_t expected;
  } cases[] = {
      {2, 1.0f, 4},      {3, 0.5f, 4},       {10, 0.25f, 12},
      {5, 0.0f, 5},      {5, -1.0f, 5},      {5, std::nanf(""), 5},
      {0, 1.0f, 0},      {kMax, 1.0f, kMax}, {2, 1e30f, kMax},
      {kMax - 1, 0.0f, kMax - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandedProbeCount(c.n_probes, c.factor), c.expected) << c.n_probes << " x " << c.factor;
  }
}

TEST(ProbeSelectionTest, HugeProbeCountsAreClampedToTheLists) {
  const Matrix<float> queries = RandomMatrix(5, kDim, 30);
  const std::vector<Codebook> codebooks = {MakeCodebook(RandomMatrix(9, kDim, 31))};
  const struct {
    uint64_t n_probes;
    float factor;
  } cases[] = {{std::numeric_limits<uint64_t>::max(), 1.0f}, {2, 1e30f}, {2, -3.0f}};
  for (const auto& c : cases) {
    ProbeSelection plan;
    // The brute force gets the factor clamped at zero, matching the way negative factors are
    // ignored above; the largest count is clamped to the 9 lists, and 1e30 to the union.
    SelectProbesCpu(plan, queries, codebooks, c.n_probes, DistanceMetric::SquaredEuclidean, c.factor);
    ExpectSamePlan(plan, BruteForcePlan(queries, codebooks[0].centroids, c.n_probes,
                                        DistanceMetric::SquaredEuclidean, std::max(c.factor, 0.0f)));
  }
}

// A matrix whose data holds fewer values than its shape states.
Matrix<float> ShortMatrix(uint64_t rows, uint64_t cols, uint64_t size) {
  // The shape says rows x cols, but the data vector is cut to size so that the size checks fire.
  Matrix<float> m(rows, cols);
  m.data.resize(size);
  return m;
}

TEST(ProbeSelectionTest, RefusesBadInputWithExactMessages) {
  const Matrix<float> queries = RandomMatrix(3, kDim, 1);
  const Codebook good = MakeCodebook(RandomMatrix(4, kDim, 2));
  Codebook wrong_count = good;
  wrong_count.n_centroids = 5;
  Codebook negative_count = good;
  negative_count.n_centroids = -1;
  Codebook short_data = good;
  // One value short of 4 x 8 = 32, so the message reports 31.
  short_data.centroids.data.pop_back();
  const struct {
    std::string what;
    Matrix<float> queries;
    std::vector<Codebook> codebooks;
    std::string message;
  } cases[] = {
      {"no queries", Matrix<float>(0, kDim), {good}, "No query embeddings provided."},
      {"short query data", ShortMatrix(3, kDim, 20), {good}, "Query embeddings hold 20 values, not 3 x 8."},
      {"no codebooks", queries, {}, "No codebooks provided."},
      {"count differs from rows", queries, {wrong_count}, "Codebook 0 declares 5 centroids but holds 4."},
      {"negative count", queries, {negative_count}, "Codebook 0 declares -1 centroids but holds 4."},
      {"short centroid data", queries, {short_data}, "Codebook 0 centroids hold 31 values, not 4 x 8."},
      {"centroid width", queries, {MakeCodebook(RandomMatrix(4, kDim + 1, 2))},
       "Codebook 0 has centroids of dimension 9, but the vectors have dimension 8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeSelection plan;
    // Every case passes 2 probes, cosine and factor 1; only the inputs differ, and each must throw
    // std::invalid_argument with its exact text.
    ExpectThrowWithMessage<std::invalid_argument>(
        [&] { SelectProbesCpu(plan, c.queries, c.codebooks, 2, DistanceMetric::Cosine, 1.0f); },
        c.message);
  }
}

TEST(ProbeSelectionTest, UnsupportedMetricAndGpuAreRefused) {
  const Matrix<float> queries = RandomMatrix(3, kDim, 1);
  const std::vector<Codebook> codebooks = {MakeCodebook(RandomMatrix(4, kDim, 2))};
  ProbeSelection plan;
  // The metric is refused with std::runtime_error even though the queries and codebooks are also
  // empty, so the metric check comes before the input checks.
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { SelectProbesCpu(plan, Matrix<float>(0, kDim), {}, 2, static_cast<DistanceMetric>(3), 0.0f); },
      "Unsupported distance metric.");
  // This expects a build without CUDA, where the GPU entry point refuses with this text.
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { SelectProbesGpu(plan, queries, codebooks, 2, DistanceMetric::Cosine, 0.0f); },
      "CUDA support is required, but the library was built without CUDA. Please build and run the "
      "program with CUDA support (e.g., ./build.sh -cuda).");
}

}  // namespace search_probe_selection_test
}  // namespace tavrel

// A query scans the probed lists where they lie (cached blocks, fetched
// rows). Its results must be exactly those of scanning one merged batch of
// the same lists, ties included: the same ids, distances, counts and
// metadata, for whole batches and for one query per call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/payload_rows.h"
#include "engine/index_engine.h"
#include "search/search.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"

namespace tavrel::testing {
namespace {

struct InPlaceCase {
  std::string label;
  uint64_t cache_lists;
  DistanceMetric metric;
  bool re_added;  // some ids re-added to other lists: lists may share items
};

class InPlaceQuery : public ::testing::TestWithParam<InPlaceCase> {};

void ExpectSameResults(const QueryResults& got, const QueryResults& want) {
  ASSERT_EQ(got.n_queries, want.n_queries);
  ASSERT_EQ(got.top_k, want.top_k);
  EXPECT_EQ(got.counts, want.counts);
  EXPECT_EQ(got.ids.data, want.ids.data);
  EXPECT_EQ(got.distances.data, want.distances.data);
  EXPECT_EQ(got.metadata, want.metadata);
}

TEST_P(InPlaceQuery, GivesTheResultsOfTheMergedBatch) {
  const InPlaceCase& c = GetParam();
  constexpr uint64_t kDim = 4;
  constexpr uint64_t kLists = 6;
  Client client = MemoryClient();
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, c.metric), c.cache_lists, nullptr);

  // Every vector twice, under two ids: every distance ties with another.
  const Matrix<float> base = ClusteredVectors(kLists, 25, kDim, 3);
  Matrix<float> vectors(2 * base.rows, kDim);
  std::copy(base.data.begin(), base.data.end(), vectors.data.begin());
  std::copy(base.data.begin(), base.data.end(), vectors.data.begin() + base.data.size());
  const std::vector<std::string> ids = NumberedIds(vectors.rows);
  std::vector<std::string> metadata(ids.size());
  for (size_t i = 0; i < ids.size(); i += 3) metadata[i] = "{\"n\": " + std::to_string(i % 5) + "}";
  index->Upsert(vectors, ids, {}, metadata);
  index->TrainIndex(Training(20));
  if (c.re_added) {
    // Moved far away, so most land in another list than before.
    Matrix<float> moved = RowsOf(vectors, {0, 1, 2, 3, 4, 5, 6, 7});
    for (float& v : moved.data) v = -v;
    index->Upsert(moved, {ids.begin(), ids.begin() + 8}, {}, {});
  }

  const Matrix<float> queries = ClusteredVectors(kLists, 50, kDim, 9);
  IndexEngine& engine = *EngineOf(*index);
  const std::vector<int32_t> include = {static_cast<int32_t>(IncludeField::Distance),
                                        static_cast<int32_t>(IncludeField::Metadata)};
  const auto reference = [&](const Matrix<float>& q, uint64_t n_probes) {
    ProbeSelection plan;
    SelectProbesCpu(plan, q, index->quantizer->coarse_codebooks, n_probes, c.metric, 0.0f);
    const CandidateBatch batch = engine.RetrieveItems(plan.lists);
    return SearchLists(batch, PayloadVectorView(batch.payloads), plan, q, 7, c.metric, include);
  };
  for (uint64_t n_probes : {uint64_t{1}, uint64_t{2}, kLists}) {
    SCOPED_TRACE("n_probes " + std::to_string(n_probes));
    const QueryParams params{7, n_probes, include, false, ""};
    ExpectSameResults(index->Query(queries, params), reference(queries, n_probes));
    for (uint64_t q = 0; q < 20; ++q) {
      const Matrix<float> one = RowsOf(queries, {q});
      ExpectSameResults(index->Query(one, params), reference(one, n_probes));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, InPlaceQuery,
    ::testing::Values(InPlaceCase{"cold_squared", 0, DistanceMetric::SquaredEuclidean, false},
                      InPlaceCase{"warm_squared", 6, DistanceMetric::SquaredEuclidean, false},
                      InPlaceCase{"part_cached_cosine", 2, DistanceMetric::Cosine, false},
                      InPlaceCase{"warm_euclidean_re_added", 6, DistanceMetric::Euclidean, true},
                      InPlaceCase{"cold_cosine_re_added", 0, DistanceMetric::Cosine, true}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return info.param.label; });

}  // namespace
}  // namespace tavrel::testing

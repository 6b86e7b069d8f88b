// A query batch over lists no cache keeps may score each item as its record
// is decrypted (BatchScores, IndexEngine::RetrieveBatchScored) instead of
// keeping the vectors for a scan. Its results must be exactly those of
// scanning the merged batch of the same lists, ties included, also when
// some entries give no item (deleted ids), and it must step aside (the
// query then fetches and scans) wherever it cannot give them: lists sharing
// items, a warm cache, queries sharing the items too much.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/index_engine.h"
#include "engine/payload_rows.h"
#include "search/batch_scores.h"
#include "search/search.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/same_results.h"

namespace tavrel::testing {
namespace batch_scored_fetch_test {

constexpr uint64_t kDim = 16;
constexpr uint64_t kLists = 6;

const std::vector<int32_t> kInclude = {static_cast<int32_t>(IncludeField::Distance),
                                       static_cast<int32_t>(IncludeField::Metadata)};

// A trained index over every vector twice (UpsertEveryVectorTwice).
std::unique_ptr<EncryptedIndex> TiedIndex(Client& client, DistanceMetric metric, uint64_t cache_lists) {
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, metric), cache_lists, nullptr);
  UpsertEveryVectorTwice(*index, ClusteredVectors(kLists, 25, kDim, 3));
  index->TrainIndex(Training(20));
  return index;
}

// n queries spread over the index's clusters: some of its own vectors
// (each at distance 0 from two items), some moved a little off them.
Matrix<float> QueriesNearData(uint64_t n) {
  const Matrix<float> base = ClusteredVectors(kLists, 25, kDim, 3);
  std::vector<uint64_t> rows;
  for (uint64_t q = 0; q < n; ++q) rows.push_back(q * base.rows / n);
  Matrix<float> queries = RowsOf(base, rows);
  for (uint64_t q = 1; q < n; q += 2) queries.Row(q)[q % kDim] += 0.25f;
  return queries;
}

ProbeSelection PlanOf(EncryptedIndex& index, const Matrix<float>& queries, uint64_t n_probes, DistanceMetric metric) {
  ProbeSelection plan;
  SelectProbesCpu(plan, queries, index.quantizer->coarse_codebooks, n_probes, metric, 0.0f);
  return plan;
}

// The scan of the merged batch of the plan's lists.
QueryResults MergedScan(IndexEngine& engine, const ProbeSelection& plan, const Matrix<float>& queries,
                        uint64_t top_k, DistanceMetric metric) {
  const CandidateBatch batch = engine.RetrieveItems(plan.lists);
  return SearchLists(batch, PayloadVectorView(batch.payloads), plan, queries, top_k, metric, kInclude);
}

bool FetchScored(IndexEngine& engine, const ProbeSelection& plan, BatchScores& scores,
                 IndexEngine::ScoredLists& scored) {
  return engine.RetrieveBatchScored(
      plan.lists, [&scores](const std::vector<uint64_t>& starts) { return scores.Begin(starts); },
      [&scores](uint64_t entry, const uint8_t* payload) { scores.Score(entry, payload); }, scored);
}

// A scored batch fetch; false when the engine or the scores step aside.
bool ScoredBatch(IndexEngine& engine, const ProbeSelection& plan, const Matrix<float>& queries, uint64_t top_k,
                 DistanceMetric metric, QueryResults& results) {
  BatchScores scores(plan, queries, metric);
  IndexEngine::ScoredLists scored;
  const bool fetched = FetchScored(engine, plan, scores, scored);
  if (fetched) {
    results = SearchBatchScored(scored.lists, scores, scored.item_entries, queries, top_k, metric, kInclude,
                                scored.name_items);
  }
  return fetched;
}

struct ScoredCase {
  std::string label;
  DistanceMetric metric;
  uint64_t n_probes;
  uint64_t n_queries;  // few enough per list that the scores pay
  bool deleted = false;  // some ids deleted first: their entries give no item
};

class BatchScoredFetch : public ::testing::TestWithParam<ScoredCase> {};

// Results as the merged scan's, with a top_k below and beyond the item
// count, through the engine and through the index's Query.
TEST_P(BatchScoredFetch, GivesTheMergedScanResults) {
  const ScoredCase& c = GetParam();
  Client client = MemoryClient();
  auto index = TiedIndex(client, c.metric, 0);
  if (c.deleted) index->Delete({"v0", "v1", "v7", "v80", "v151", "v299"});
  IndexEngine& engine = *EngineOf(*index);
  const Matrix<float> queries = QueriesNearData(c.n_queries);
  const ProbeSelection plan = PlanOf(*index, queries, c.n_probes, c.metric);
  if (c.deleted) {
    // The candidates are not the entries: taking them for the entries is refused.
    BatchScores scores(plan, queries, c.metric);
    IndexEngine::ScoredLists scored;
    ASSERT_TRUE(FetchScored(engine, plan, scores, scored));
    ASSERT_FALSE(scored.item_entries.empty());
    EXPECT_THROW(SearchBatchScored(scored.lists, scores, {}, queries, 7, c.metric, kInclude, scored.name_items),
                 std::invalid_argument);
  }
  // One chunk of lists, and the least chunks (an eighth of the request's
  // entries each), so that rows and left-out entries carry across chunks.
  for (uint64_t chunk_bytes : {kFetchChunkBytes, uint64_t{1}}) {
    engine.set_fetch_chunk_bytes(chunk_bytes);
    for (uint64_t top_k : {uint64_t{1}, uint64_t{7}, uint64_t{1000}}) {
      SCOPED_TRACE("chunk bytes " + std::to_string(chunk_bytes) + ", top_k " + std::to_string(top_k));
      const QueryResults want = MergedScan(engine, plan, queries, top_k, c.metric);
      ASSERT_EQ(want.n_queries, queries.rows);
      QueryResults got;
      ASSERT_TRUE(ScoredBatch(engine, plan, queries, top_k, c.metric, got));
      ExpectSameResults(got, want);
      ExpectSameResults(index->Query(queries, QueryParams{top_k, c.n_probes, kInclude, false, ""}), want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, BatchScoredFetch,
    ::testing::Values(ScoredCase{"squared_one_probe", DistanceMetric::SquaredEuclidean, 1, 48},
                      ScoredCase{"squared_two_probes", DistanceMetric::SquaredEuclidean, 2, 24},
                      ScoredCase{"euclidean_one_probe", DistanceMetric::Euclidean, 1, 48},
                      ScoredCase{"cosine_one_probe", DistanceMetric::Cosine, 1, 48},
                      ScoredCase{"cosine_two_probes", DistanceMetric::Cosine, 2, 24},
                      ScoredCase{"squared_after_deletes", DistanceMetric::SquaredEuclidean, 2, 24, true},
                      ScoredCase{"cosine_after_deletes", DistanceMetric::Cosine, 1, 48, true}),
    [](const ::testing::TestParamInfo<ScoredCase>& info) { return info.param.label; });

// A batch that names many items (about every item of a larger index) names
// them on a team where the process has two threads or more: every result
// still carries its own item's id and metadata.
TEST(BatchScoredFetchNaming, ManyNamedItemsGiveTheMergedScanResults) {
  constexpr uint64_t kManyLists = 128;
  constexpr DistanceMetric kMetric = DistanceMetric::SquaredEuclidean;
  Client client = MemoryClient();
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kManyLists, kMetric), 0, nullptr);
  const Matrix<float> base = UpsertEveryVectorTwice(*index, ClusteredVectors(kManyLists, 80, kDim, 5));
  index->TrainIndex(Training(20));
  // Few queries per list, so the scores pay; a top_k that names most items.
  std::vector<uint64_t> rows;
  for (uint64_t q = 0; q < 5 * kManyLists; ++q) rows.push_back(q * base.rows / (5 * kManyLists));
  const Matrix<float> queries = RowsOf(base, rows);
  const ProbeSelection plan = PlanOf(*index, queries, 1, kMetric);
  IndexEngine& engine = *EngineOf(*index);
  const QueryResults want = MergedScan(engine, plan, queries, 200, kMetric);
  ASSERT_EQ(want.n_queries, queries.rows);
  QueryResults got;
  ASSERT_TRUE(ScoredBatch(engine, plan, queries, 200, kMetric, got));
  ExpectSameResults(got, want);
}

// Where the scored batch steps aside, the query still gives the merged
// scan's results: a warm cache, queries sharing every list, and lists that
// may share items (ids re-added to another list), after which the engine
// does not try again.
TEST(BatchScoredFetchDeclines, QueriesStillGiveTheMergedScanResults) {
  const DistanceMetric metric = DistanceMetric::Cosine;
  const Matrix<float> queries = QueriesNearData(48);
  const auto expect_query_results = [&](EncryptedIndex& index, uint64_t n_probes) {
    const ProbeSelection plan = PlanOf(index, queries, n_probes, metric);
    ExpectSameResults(index.Query(queries, QueryParams{7, n_probes, kInclude, false, ""}),
                      MergedScan(*EngineOf(index), plan, queries, 7, metric));
  };
  QueryResults unused;
  {
    SCOPED_TRACE("warm cache");
    Client client = MemoryClient();
    auto index = TiedIndex(client, metric, kLists);
    EXPECT_FALSE(ScoredBatch(*EngineOf(*index), PlanOf(*index, queries, 1, metric), queries, 7, metric, unused));
    expect_query_results(*index, 1);
  }
  {
    SCOPED_TRACE("every list probed by every query");
    Client client = MemoryClient();
    auto index = TiedIndex(client, metric, 0);
    EXPECT_FALSE(
        ScoredBatch(*EngineOf(*index), PlanOf(*index, queries, kLists, metric), queries, 7, metric, unused));
    expect_query_results(*index, kLists);
    // Declined before reading: the engine still scores the next batch.
    EXPECT_TRUE(ScoredBatch(*EngineOf(*index), PlanOf(*index, queries, 1, metric), queries, 7, metric, unused));
  }
  {
    SCOPED_TRACE("re-added ids");
    Client client = MemoryClient();
    auto index = TiedIndex(client, metric, 0);
    Matrix<float> moved = ClusteredVectors(1, 4, kDim, 21);
    for (float& v : moved.data) v = -10.0f * v;
    index->Upsert(moved, {"v0", "v1", "v2", "v3"}, {}, {});
    // One query per cluster probing every list: few enough pairs per item.
    const Matrix<float> few = QueriesNearData(kLists);
    EXPECT_FALSE(ScoredBatch(*EngineOf(*index), PlanOf(*index, few, kLists, metric), few, 7, metric, unused));
    EXPECT_FALSE(ScoredBatch(*EngineOf(*index), PlanOf(*index, few, 1, metric), few, 7, metric, unused));
    expect_query_results(*index, 1);
    expect_query_results(*index, 2);
  }
}

// A batch over lists without entries is left to the fetch and scan, and
// later batches are still scored.
TEST(BatchScoredFetchDeclines, EmptyListsDoNotStopLaterBatches) {
  Client client = MemoryClient();
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, DistanceMetric::Cosine), 0, nullptr);
  IndexEngine::ScoredLists scored;
  bool begun = false;
  EXPECT_FALSE(EngineOf(*index)->RetrieveBatchScored(
      {0, 1}, [&begun](const std::vector<uint64_t>&) { return begun = true; }, [](uint64_t, const uint8_t*) {},
      scored));
  EXPECT_FALSE(begun);
  UpsertEveryVectorTwice(*index, ClusteredVectors(kLists, 25, kDim, 3));
  index->TrainIndex(Training(20));
  const Matrix<float> queries = QueriesNearData(48);
  QueryResults results;
  EXPECT_TRUE(ScoredBatch(*EngineOf(*index), PlanOf(*index, queries, 1, DistanceMetric::Cosine), queries, 7,
                          DistanceMetric::Cosine, results));
}

TEST(BatchScores, RefusesWhatDoesNotFitThePlan) {
  const Matrix<float> queries = ClusteredVectors(2, 2, kDim, 1);
  ProbeSelection plan;
  plan.n_queries = queries.rows;
  plan.lists = {0, 1};
  plan.probes = Matrix<int32_t>(queries.rows, 1);
  EXPECT_THROW(BatchScores(plan, queries, static_cast<DistanceMetric>(99)), std::runtime_error);
  plan.probes.data[3] = 2;  // names a third list
  EXPECT_THROW(BatchScores(plan, queries, DistanceMetric::Cosine), std::invalid_argument);
  plan.probes.data[3] = 1;
  plan.n_queries = queries.rows + 1;
  EXPECT_THROW(BatchScores(plan, queries, DistanceMetric::Cosine), std::invalid_argument);
  plan.n_queries = queries.rows;
  BatchScores scores(plan, queries, DistanceMetric::SquaredEuclidean);
  for (const std::vector<uint64_t>& starts :
       {std::vector<uint64_t>{0, 5}, std::vector<uint64_t>{1, 5, 9}, std::vector<uint64_t>{0, 5, 3}}) {
    EXPECT_THROW(scores.Begin(starts), std::invalid_argument);
  }
  EXPECT_TRUE(scores.Begin({0, 5, 9}));
}

}  // namespace batch_scored_fetch_test
}  // namespace tavrel::testing

// A query scans the probed lists where they lie (cached blocks, fetched
// rows), and a filtered one the rows post-filtering keeps of them. Its
// results must be exactly those of filtering and scanning one merged batch
// of the same lists, ties included: the same ids, distances, counts and
// metadata, for whole batches and for one query per call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/index_engine.h"
#include "engine/payload_rows.h"
#include "filter/filter.h"
#include "search/search.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/same_results.h"

namespace tavrel::testing {
namespace query_in_place_test {

struct InPlaceCase {
  std::string label;
  uint64_t cache_lists;
  DistanceMetric metric;
  bool re_added;  // some ids re-added to other lists: lists may share items
  bool trained = true;
};

// Filters keeping no item, some, and every item.
const std::vector<std::string> kFilters = {"", R"({"n": {"$lt": 2}})", R"({"n": 99})",
                                           R"({"n": {"$nin": [99]}})"};

class InPlaceQuery : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlaceQuery, GivesTheResultsOfTheMergedBatch) {
  const InPlaceCase& c = GetParam();
  constexpr uint64_t kDim = 4;
  constexpr uint64_t kLists = 6;
  Client client = MemoryClient();
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, c.metric), c.cache_lists, nullptr);

  // Every vector twice, under two ids: every distance ties with another.
  const Matrix<float> base = ClusteredVectors(kLists, 25, kDim, 3);
  const Matrix<float> vectors = UpsertEveryVectorTwice(*index, base);
  const std::vector<std::string> ids = NumberedIds(vectors.rows);
  if (c.trained) index->TrainIndex(Training(20));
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
  // The merged batch of the lists the index probes, filtered by copying the
  // kept rows out, then scanned.
  const auto reference = [&](const Matrix<float>& q, uint64_t n_probes, const std::string& filter,
                             uint64_t top_k) {
    ProbeSelection plan;
    std::vector<uint32_t> list_ids = {0};
    if (c.trained) {
      const std::vector<Codebook>& whole = index->quantizer->coarse_codebooks;
      const PreFilterResult kept = filter.empty() ? PreFilterResult{} : index->PreFiltering(filter);
      SelectProbesCpu(plan, q, filter.empty() ? whole : kept.CoarseCodebooks(*index->quantizer), n_probes, c.metric,
                      0.0f);
      list_ids = plan.lists;
      if (!filter.empty()) {
        for (uint32_t& list : list_ids) list = kept.lists()[list];
      }
    } else {
      plan.n_queries = q.rows;
      plan.lists = {0};
      plan.probes = Matrix<int32_t>(q.rows, 1);
    }
    CandidateBatch batch = engine.RetrieveItems(list_ids);
    if (!filter.empty()) {
      const FilterMatcher matcher(ParseFilter(filter));
      batch = SelectCandidates(batch, MatchingPositions(matcher, batch.metadata), Logger::Instance());
    }
    return SearchLists(batch, PayloadVectorView(batch.payloads), plan, q, top_k, c.metric, include);
  };
  // Each filter runs many times over the same cached lists, so later runs
  // read what earlier ones kept of them. A top_k beyond the item count
  // returns every kept item of the probed lists.
  const auto expect_merged_results = [&] {
    for (const std::string& filter : kFilters) {
      for (uint64_t n_probes : {uint64_t{1}, uint64_t{2}, kLists}) {
        SCOPED_TRACE("filter " + filter + ", n_probes " + std::to_string(n_probes));
        const QueryParams params{7, n_probes, include, false, filter};
        ExpectSameResults(index->Query(queries, params), reference(queries, n_probes, filter, 7));
        const QueryParams every{1000, n_probes, include, false, filter};
        ExpectSameResults(index->Query(queries, every), reference(queries, n_probes, filter, 1000));
        for (uint64_t q = 0; q < 20; ++q) {
          const Matrix<float> one = RowsOf(queries, {q});
          ExpectSameResults(index->Query(one, params), reference(one, n_probes, filter, 7));
        }
      }
    }
  };
  expect_merged_results();

  // Items added to cached lists, items whose metadata changes and deleted
  // items: no list may answer with what a filter kept of it before.
  SCOPED_TRACE("after changes");
  const std::vector<uint64_t> changed = {0, 3, 6, 7, 151, 153};
  index->Upsert(RowsOf(vectors, changed), {ids[0], ids[3], ids[6], ids[7], ids[151], ids[153]}, {},
                {R"({"n": 4})", "", R"({"n": 1})", R"({"n": 0})", R"({"n": 1})", R"({"n": 99})"});
  index->Upsert(RowsOf(base, {10, 40, 70, 100}), NumberedIds(4, "new"), {},
                {R"({"n": 1})", R"({"n": 0})", "", R"({"n": 3})"});
  index->Delete({ids[9], ids[12], ids[160]});
  expect_merged_results();
}

constexpr uint64_t kFetchDim = 4;

// 120 clustered items of kFetchDim floats in 4 trained lists, the list
// cache off; with metadata {"n": i} when asked for.
std::unique_ptr<EncryptedIndex> TrainedColdIndex(Client& client, bool with_metadata) {
  constexpr uint64_t kLists = 4;
  auto index = client.CreateIndex("items", kIndexKey,
                                  IndexIVFFlat(kFetchDim, kLists, DistanceMetric::SquaredEuclidean), 0, nullptr);
  const Matrix<float> vectors = ClusteredVectors(kLists, 30, kFetchDim, 5);
  std::vector<std::string> metadata;
  for (uint64_t i = 0; with_metadata && i < vectors.rows; ++i) metadata.push_back("{\"n\": " + std::to_string(i) + "}");
  index->Upsert(vectors, NumberedIds(vectors.rows), {}, metadata);
  index->TrainIndex(Training(20));
  return index;
}

// A cold fetch decrypts into a block the engine reuses once nothing holds
// it: rows a caller still holds must keep their values while later fetches
// run, and a released block serves the next fetch with that fetch's rows.
TEST(InPlaceFetch, HeldRowsOutliveLaterColdFetches) {
  constexpr uint64_t kDim = kFetchDim;
  Client client = MemoryClient();
  auto index = TrainedColdIndex(client, false);
  IndexEngine& engine = *EngineOf(*index);

  // Every item of `lists` as (id, vector) in list order.
  const auto rows_of = [&](const CandidateLists& lists) {
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (uint64_t j = 0; j < lists.n_lists(); ++j) {
      const ListRows& list = lists.list(j);
      for (uint64_t i = 0; i < list.count; ++i) {
        std::vector<float> v(kDim);
        std::memcpy(v.data(), list.vectors + i * kDim, kDim * sizeof(float));
        rows.emplace_back(list.ids[i], std::move(v));
      }
    }
    return rows;
  };
  const auto batch_rows = [&](const std::vector<uint32_t>& lists) {
    const CandidateBatch batch = engine.RetrieveItems(lists);
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (uint64_t i = 0; i < batch.item_ids.size(); ++i) {
      const float* v = reinterpret_cast<const float*>(batch.payloads.Row(i));
      rows.emplace_back(batch.item_ids[i], std::vector<float>(v, v + kDim));
    }
    return rows;
  };

  const CandidateLists held = engine.RetrieveLists({0, 1});
  const auto want_held = batch_rows({0, 1});
  ASSERT_FALSE(want_held.empty());
  for (const std::vector<uint32_t>& later : {std::vector<uint32_t>{2, 3}, {3}, {0, 1, 2, 3}, {1, 0}}) {
    EXPECT_EQ(rows_of(engine.RetrieveLists(later)), batch_rows(later));
    EXPECT_EQ(rows_of(held), want_held);
  }
}

// A scored cold fetch fills in the names of only the items it is asked to,
// and its id and metadata slots go back to the engine for the next scored
// fetch once nothing views them: no fetch may show a name it did not fill
// in, and a fetch still held keeps its names while later ones run.
TEST(InPlaceFetch, ScoredFetchesShowOnlyTheNamesTheyFillIn) {
  Client client = MemoryClient();
  auto index = TrainedColdIndex(client, true);
  IndexEngine& engine = *EngineOf(*index);
  const IndexEngine::PayloadScore score = [](const uint8_t*) { return 0.0f; };

  // Fetches `lists` scored, checks that no item has a name yet, names
  // `items` and checks those against the merged batch of the same lists.
  const auto fetch_and_name = [&](const std::vector<uint32_t>& lists, const std::vector<uint64_t>& items,
                                  IndexEngine::ScoredLists& scored) {
    ASSERT_TRUE(engine.RetrieveScored(lists, score, scored));
    ASSERT_TRUE(scored.name_items);
    for (uint64_t i = 0; i < scored.lists.size(); ++i) {
      ASSERT_EQ(scored.lists.Id(i), "") << "item " << i;
      ASSERT_EQ(scored.lists.Metadata(i), "") << "item " << i;
    }
    scored.name_items(items);
    const CandidateBatch batch = engine.RetrieveItems(lists);
    for (uint64_t i : items) {
      EXPECT_EQ(scored.lists.Id(i), batch.item_ids[i]);
      EXPECT_EQ(scored.lists.Metadata(i), batch.metadata[i]);
    }
  };

  IndexEngine::ScoredLists held;
  fetch_and_name({0, 1}, {0, 5, 7}, held);
  const CandidateBatch held_batch = engine.RetrieveItems({0, 1});
  for (const std::vector<uint32_t>& later : {std::vector<uint32_t>{0, 1}, {3}, {0, 1, 2, 3}, {1, 0}}) {
    SCOPED_TRACE("lists of " + std::to_string(later.size()));
    for (int round = 0; round < 2; ++round) {  // the second round starts from the first one's slots
      IndexEngine::ScoredLists scored;
      fetch_and_name(later, {0, 2, 3}, scored);
    }
    EXPECT_EQ(held.lists.Id(5), held_batch.item_ids[5]);
    EXPECT_EQ(held.lists.Metadata(7), held_batch.metadata[7]);
  }
  held = IndexEngine::ScoredLists();
  IndexEngine::ScoredLists after;
  fetch_and_name({0, 1}, {1}, after);
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, InPlaceQuery,
    ::testing::Values(InPlaceCase{"cold_squared", 0, DistanceMetric::SquaredEuclidean, false},
                      InPlaceCase{"warm_squared", 6, DistanceMetric::SquaredEuclidean, false},
                      InPlaceCase{"cold_euclidean", 0, DistanceMetric::Euclidean, false},
                      InPlaceCase{"part_cached_cosine", 2, DistanceMetric::Cosine, false},
                      InPlaceCase{"warm_euclidean_re_added", 6, DistanceMetric::Euclidean, true},
                      InPlaceCase{"cold_cosine_re_added", 0, DistanceMetric::Cosine, true},
                      InPlaceCase{"untrained_warm_squared", 6, DistanceMetric::SquaredEuclidean, false, false},
                      InPlaceCase{"untrained_cold_cosine_re_added", 0, DistanceMetric::Cosine, true, false}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return info.param.label; });

}  // namespace query_in_place_test
}  // namespace tavrel::testing

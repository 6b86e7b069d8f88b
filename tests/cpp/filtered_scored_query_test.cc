// A filtered query for one vector over lists no cache keeps tests the
// filter on each record as it is decrypted and scores only the items it
// keeps. Its results must be those of fetching the lists, filtering them
// whole and scanning the kept rows: the same ids, distances and metadata
// in the same order, ties and items whose record names another list
// included, and the same failure where the filter fails.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index_engine.h"
#include "filter/filter.h"
#include "search/search.h"
#include "testing/error_text.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/log_capture.h"
#include "testing/same_results.h"

namespace tavrel::testing {
namespace filtered_scored_query_test {

constexpr uint64_t kDim = 4;
constexpr uint64_t kLists = 5;

struct ScoredFilterCase {
  std::string label;
  DistanceMetric metric;
  bool trained;
  bool re_added;  // some ids re-added far away: their lists' records name another list
};

const std::vector<int32_t> kInclude = {static_cast<int32_t>(IncludeField::Distance),
                                       static_cast<int32_t>(IncludeField::Metadata)};

// A cold index whose every vector is stored twice (every distance ties),
// with {"n": i % 5} on every third item and no metadata on the others.
std::unique_ptr<EncryptedIndex> ColdIndexOfTies(Client& client, const ScoredFilterCase& c) {
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, c.metric), 0, nullptr);
  const Matrix<float> vectors = UpsertEveryVectorTwice(*index, ClusteredVectors(kLists, 20, kDim, 4));
  if (c.trained) index->TrainIndex(Training(20));
  if (c.re_added) {
    Matrix<float> moved = RowsOf(vectors, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    for (float& v : moved.data) v = -v;
    const std::vector<std::string> ids = NumberedIds(9);
    index->Upsert(moved, ids, {}, std::vector<std::string>(9, R"({"n": 1})"));
  }
  return index;
}

// Today's filtered path for `queries`: the probed lists fetched as
// RetrieveLists views them, filtered whole by post-filtering, then scanned.
QueryResults FilterThenScan(EncryptedIndex& index, bool trained, const Matrix<float>& queries,
                            const QueryParams& params) {
  ProbeSelection plan;
  std::vector<uint32_t> list_ids = {0};
  if (trained) {
    const PreFilterResult kept = index.PreFiltering(params.filters);
    SelectProbesCpu(plan, queries, kept.CoarseCodebooks(*index.quantizer), params.n_probes, index.index_config->metric,
                    0.0f);
    list_ids.clear();
    for (uint32_t position : plan.lists) list_ids.push_back(kept.lists()[position]);
  } else {
    plan.n_queries = queries.rows;
    plan.lists = {0};
    plan.probes = Matrix<int32_t>(queries.rows, 1);
  }
  CandidateLists candidates = index.PostFiltering(EngineOf(index)->RetrieveLists(list_ids), params.filters);
  return SearchLists(candidates, plan, queries, params.top_k, index.index_config->metric, params.include);
}

class FilteredScoredQuery : public ::testing::TestWithParam<ScoredFilterCase> {};

TEST_P(FilteredScoredQuery, GivesTheResultsOfFilteringTheFetchedLists) {
  const ScoredFilterCase& c = GetParam();
  Client client = MemoryClient();
  auto index = ColdIndexOfTies(client, c);
  const Matrix<float> queries = ClusteredVectors(kLists, 6, kDim, 9);
  // Keeping: some items, none, every one, only those without metadata,
  // and (the empty filter) every one without a test.
  const std::vector<std::string> filters = {R"({"n": {"$lt": 2}})", R"({"n": 99})", R"({"n": {"$nin": [99]}})",
                                            R"({"n": {"$exists": false}})", R"({"$or": [{"n": 1}, {"n": 3}]})",
                                            "{}"};
  for (const std::string& filter : filters) {
    for (uint64_t n_probes : {uint64_t{1}, uint64_t{2}, kLists}) {
      for (uint64_t top_k : {uint64_t{5}, uint64_t{1000}}) {
        const QueryParams params{top_k, n_probes, kInclude, false, filter};
        for (uint64_t q = 0; q < queries.rows; ++q) {
          SCOPED_TRACE(filter + ", n_probes " + std::to_string(n_probes) + ", top_k " + std::to_string(top_k) +
                       ", query " + std::to_string(q));
          const Matrix<float> one = RowsOf(queries, {q});
          ExpectSameResults(index->Query(one, params), FilterThenScan(*index, c.trained, one, params));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, FilteredScoredQuery,
    ::testing::Values(ScoredFilterCase{"trained_squared", DistanceMetric::SquaredEuclidean, true, false},
                      ScoredFilterCase{"trained_cosine_re_added", DistanceMetric::Cosine, true, true},
                      ScoredFilterCase{"trained_euclidean_re_added", DistanceMetric::Euclidean, true, true},
                      ScoredFilterCase{"untrained_cosine", DistanceMetric::Cosine, false, false},
                      ScoredFilterCase{"untrained_squared_re_added", DistanceMetric::SquaredEuclidean, false, true}),
    [](const ::testing::TestParamInfo<ScoredFilterCase>& info) { return info.param.label; });

// Whatever order a list holds its items in (the filter passes over items
// by what it kept before them), with pairs at equal distance and filters
// that keep many, few or no items, the query keeps what filtering the
// fetched lists whole keeps.
TEST(FilteredScoredQuery, KeepsWhatFilteringTheListsKeepsWhateverTheRecordOrder) {
  constexpr uint64_t kItems = 150;  // twice over: several runs of records
  struct RecordOrder {
    const char* label;
    float (*distance)(uint64_t position);
  };
  const RecordOrder orders[] = {
      {"farthest first", [](uint64_t p) { return static_cast<float>(kItems - p); }},
      {"nearest first", [](uint64_t p) { return static_cast<float>(p + 1); }},
      {"alternating", [](uint64_t p) { return static_cast<float>(p % 2 == 0 ? p + 1 : 2 * kItems - p); }},
      {"one distance", [](uint64_t) { return 3.0f; }},
  };
  const std::vector<std::string> filters = {R"({"n": 3})", R"({"n": {"$in": [0, 7]}})", R"({"n": {"$lt": 9}})",
                                            R"({"n": 99})"};
  for (const RecordOrder& order : orders) {
    Client client = MemoryClient();
    auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean),
                                    0, nullptr);
    Matrix<float> vectors(2 * kItems, kDim);
    std::vector<std::string> metadata(2 * kItems);
    for (uint64_t p = 0; p < 2 * kItems; ++p) {
      vectors.data[p * kDim] = order.distance(p % kItems);
      metadata[p] = "{\"n\": " + std::to_string(p % 10) + "}";
    }
    index->Upsert(vectors, NumberedIds(2 * kItems), {}, metadata);
    const Matrix<float> origin(1, kDim);
    for (const std::string& filter : filters) {
      for (uint64_t top_k : {uint64_t{1}, uint64_t{4}, uint64_t{1000}}) {
        SCOPED_TRACE(std::string(order.label) + ", " + filter + ", top_k " + std::to_string(top_k));
        const QueryParams params{top_k, 1, kInclude, false, filter};
        ExpectSameResults(index->Query(origin, params), FilterThenScan(*index, false, origin, params));
      }
    }
  }
}

// A filter whose evaluation fails on some items fails the query as
// filtering the fetched lists whole fails it, with the one log line the
// filter's errors get.
TEST(FilteredScoredQuery, FailsAsFilteringTheFetchedListsFails) {
  const std::vector<std::string> failing = {
      R"({"$or": [{"n": {"$lt": 1}}, {"n": {"$bogus": 1}}]})",                // an unknown operator, past n = 0
      R"({"$or": [{"n": {"$exists": false}}, {"n": {"$type": "nosuch"}}]})",  // a bad type name
  };
  for (bool trained : {true, false}) {
    Client client = MemoryClient();
    auto index = ColdIndexOfTies(client, {"", DistanceMetric::SquaredEuclidean, trained, false});
    const Matrix<float> one = RowsOf(ClusteredVectors(kLists, 1, kDim, 9), {0});
    for (const std::string& filter : failing) {
      SCOPED_TRACE(filter + (trained ? ", trained" : ", untrained"));
      const QueryParams params{5, kLists, kInclude, false, filter};
      const std::string want = ErrorOf([&] { FilterThenScan(*index, trained, one, params); });
      ASSERT_NE(want, "");
      LogCapture log;
      EXPECT_EQ(ErrorOf([&] { index->Query(one, params); }), want);
      EXPECT_EQ(log.Messages("CRITICAL").size(), 1u);
    }
  }
}

// The filter is not evaluated on items beyond the k nearest it kept, but
// their texts are still read: one that cannot be read fails the query as
// filtering the fetched lists whole fails it, however far its item lies,
// and so does a filter whose evaluation fails on that item alone (n is
// below 5 on every other item). The far item is stored past the index
// (upsert refuses an unreadable text), as an older build might have left it.
TEST(FilteredScoredQuery, AFarItemFailsTheQueryAsFilteringTheListsWouldFail) {
  struct FarCase {
    const char* text;
    const char* filter;
    const char* failure;
  };
  const char* const kKeepsSome = R"({"n": {"$lt": 2}})";
  const FarCase cases[] = {
      {"{not json", kKeepsSome, "Invalid JSON string provided: "},
      {R"({"n": 1, "m": [1, 2})", kKeepsSome, "Invalid JSON string provided: "},
      {"{\"n\": \"\x01\"}", kKeepsSome, "Invalid JSON string provided: "},
      {R"({"n": 7})", R"({"$or": [{"n": {"$lt": 5}}, {"n": {"$bogus": 1}}]})", "Unsupported operator: $bogus"},
      {R"({"n": 7})", R"({"$or": [{"n": {"$lt": 5}}, {"n": {"$type": "nosuch"}}]})",
       "Unsupported type in $type operator: nosuch"},
  };
  for (bool trained : {true, false}) {
    for (const FarCase& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " " + c.filter + (trained ? ", trained" : ", untrained"));
      Client client = MemoryClient();
      auto index = ColdIndexOfTies(client, {"", DistanceMetric::SquaredEuclidean, trained, false});
      ItemBatch far;
      far.input_tokens = {0};
      far.item_ids = {"far"};
      std::vector<uint8_t> payload(kDim * sizeof(float));
      const std::vector<float> distant(kDim, 1e6f);
      std::memcpy(payload.data(), distant.data(), payload.size());
      far.payloads = Matrix<uint8_t>(std::move(payload), kDim * sizeof(float));
      far.metadata = {c.text};
      EngineOf(*index)->AddItems(far);
      const Matrix<float> one = RowsOf(ClusteredVectors(kLists, 1, kDim, 9), {0});
      const QueryParams params{1, kLists, kInclude, false, c.filter};
      const std::string want = ErrorOf([&] { FilterThenScan(*index, trained, one, params); });
      ASSERT_EQ(want.rfind(c.failure, 0), 0u) << want;
      LogCapture log;
      EXPECT_EQ(ErrorOf([&] { index->Query(one, params); }), want);
      EXPECT_EQ(log.Messages("CRITICAL").size(), 1u);
    }
  }
}

}  // namespace filtered_scored_query_test
}  // namespace tavrel::testing

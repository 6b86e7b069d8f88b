// EncryptedIndex::Query: its refusals, the exhaustive scan of an untrained
// index, the probed scan of a trained one, and list assignment at upsert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"
#include "testing/error_text.h"
#include "testing/index_inspector.h"
#include "testing/index_fixture.h"
#include "testing/log_capture.h"
#include "testing/search_data.h"

namespace tavrel {
namespace encrypted_index_query_test {

using testing::EngineOf;

using testing::ClusteredVectors;
using testing::ExhaustiveHits;
using testing::ExpectSameHits;
using testing::HitsOf;
using testing::IdsOf;
using testing::kCuda;
using testing::LogCapture;
using testing::MemoryClient;
using testing::NewIndex;
using testing::NumberedIds;
using testing::Params;
using testing::Training;
using testing::ExpectThrowWithMessage;

constexpr const char* kNotLogical = "The top-level filter must be one of: $and, $or, $nor, $not.";
constexpr const char* kTwoConditions =
    "A single field can only have one condition. Found multiple conditions for field: price";
// For the input "{" the parser's own exception text is carried in full after the fixed prefix, and
// the refusal cases below expect it to be thrown without any ERROR or CRITICAL line being logged.
constexpr const char* kNotJson =
    "Invalid JSON format for filters: [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
    "error while parsing object key - unexpected end of input; expected string literal";

// An in-memory index of dimension 4 and 4 lists holding 4 clusters of 10
// items ("v0" .. "v39"), trained when asked.
struct Filled {
  // Default member initializers for `vectors` and `ids` run before this body, so Upsert sees the
  // filled matrix and ids; in the trained case the 40 items are already stored when TrainIndex
  // runs.
  explicit Filled(bool trained, DistanceMetric metric = DistanceMetric::Euclidean) {
    Client client = MemoryClient();
    index = NewIndex(client, 4, 4, metric);
    index->Upsert(vectors, ids, {}, {});
    if (trained) index->TrainIndex(Training());
  }
  Matrix<float> vectors = ClusteredVectors(4, 10, 4, 7);
  std::vector<std::string> ids = NumberedIds(40);
  std::unique_ptr<EncryptedIndex> index;
};

// Deleted means DeleteIndex was called on a filled index, so the query runs against a disconnected
// index.
enum class State { Untrained, Trained, Deleted };
enum class Kind { InvalidArgument, RuntimeError };

// One refusal scenario: `label` becomes the test name, and `kind` picks which exception type the
// query must throw.
struct RefusalCase {
  std::string label;
  State state;
  Matrix<float> queries;
  std::string filters;
  bool gpu;
  Kind kind;
  std::string message;
  std::vector<std::string> errors;  // lines expected at ERROR and CRITICAL, in order
};

class QueryRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Builds the index, deletes it if asked, sets the GPU flag, then expects the query to throw with
// the exact text and compares the logged ERROR and CRITICAL lines.
TEST_P(QueryRefusal, ThrowsAndLogs) {
  const RefusalCase& c = GetParam();
  Filled filled(c.state == State::Trained);
  if (c.state == State::Deleted) filled.index->DeleteIndex();
  // Set after construction, so only the query sees the flag; any training in Filled ran with the
  // default.
  filled.index->use_gpu = c.gpu;
  LogCapture log;
  const auto query = [&] { filled.index->Query(c.queries, Params(5, 2, false, c.filters)); };
  if (c.kind == Kind::InvalidArgument) {
    ExpectThrowWithMessage<std::invalid_argument>(query, c.message);
  } else {
    ExpectThrowWithMessage<std::runtime_error>(query, c.message);
  }
  // ERROR lines come first and CRITICAL lines are appended after them, so `errors` in each case
  // lists them in that order, not in the order they were emitted.
  std::vector<std::string> errors = log.Messages("ERROR");
  for (const std::string& line : log.Messages("CRITICAL")) errors.push_back(line);
  EXPECT_EQ(errors, c.errors);
}

const std::string kWidth3 = "The dimension of the vectors provided (3) doesn't match the index configuration (4).";
const std::string kWidth0 = "The dimension of the vectors provided (0) doesn't match the index configuration (4).";

// Order of checks shown by these cases: a deleted index given no rows is refused as empty rather
// than not connected, so emptiness is checked first. A 1x0 matrix counts as a width mismatch (0 vs
// 4), not as empty. Parse failures and the GPU refusal throw without logging.
INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, QueryRefusal,
    ::testing::Values(
        RefusalCase{"no_rows", State::Untrained, Matrix<float>(0, 4), "", false, Kind::InvalidArgument,
                    "Query vectors cannot be empty.", {}},
        RefusalCase{"no_rows_before_connection", State::Deleted, Matrix<float>(), "", false, Kind::InvalidArgument,
                    "Query vectors cannot be empty.", {}},
        RefusalCase{"not_connected", State::Deleted, Matrix<float>(1, 4), "", false, Kind::RuntimeError,
                    kNotConnected, {kNotConnected}},
        RefusalCase{"width_untrained", State::Untrained, Matrix<float>(2, 3), "", false, Kind::InvalidArgument,
                    kWidth3, {kWidth3}},
        RefusalCase{"width_trained", State::Trained, Matrix<float>(1, 3), "", false, Kind::InvalidArgument, kWidth3,
                    {kWidth3}},
        RefusalCase{"empty_row", State::Untrained, Matrix<float>(1, 0), "", false, Kind::InvalidArgument, kWidth0,
                    {kWidth0}},
        RefusalCase{"filter_untrained", State::Untrained, Matrix<float>(1, 4), R"({"$eq": 1})", false,
                    Kind::InvalidArgument, kNotLogical, {kNotLogical}},
        RefusalCase{"filter_trained", State::Trained, Matrix<float>(1, 4), R"({"price": {"$gt": 1, "$lt": 5}})",
                    false, Kind::InvalidArgument, kTwoConditions, {kTwoConditions}},
        RefusalCase{"filter_not_json", State::Untrained, Matrix<float>(1, 4), "{", false, Kind::InvalidArgument,
                    kNotJson, {}},
        RefusalCase{"filter_not_json_trained", State::Trained, Matrix<float>(1, 4), "{", false,
                    Kind::InvalidArgument, kNotJson, {}},
        RefusalCase{"gpu_trained", State::Trained, Matrix<float>(1, 4), "", true, Kind::RuntimeError, kCuda, {}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// "null", "{}", "[]" and their padded forms must all behave exactly like no filter, in both the
// untrained and trained states.
TEST(EncryptedIndexQueryTest, EmptyFilterSpellingsSearchWithoutFilter) {
  for (bool trained : {false, true}) {
    Filled filled(trained);
    const Matrix<float> queries = testing::RowsOf(filled.vectors, {0, 15, 33});
    const QueryResults plain = filled.index->Query(queries, Params(7, 2));
    // Each literal is copied into a std::string per iteration, and each spelling is compared query
    // by query against the unfiltered hits.
    for (const std::string filters : {"null", "{}", "[]", " { } ", "[ ]"}) {
      const QueryResults filtered = filled.index->Query(queries, Params(7, 2, false, filters));
      for (uint64_t q = 0; q < queries.rows; ++q) ExpectSameHits(HitsOf(filtered, q), HitsOf(plain, q));
    }
  }
}

TEST(EncryptedIndexQueryTest, FilteredQueriesScanOnlyMatchingItems) {
  for (bool trained : {false, true}) {
    SCOPED_TRACE(trained ? "trained" : "untrained");
    Client client = MemoryClient();
    auto index = NewIndex(client, 4, 4, DistanceMetric::Euclidean);
    const Matrix<float> vectors = ClusteredVectors(4, 10, 4, 7);
    const std::vector<std::string> ids = NumberedIds(40);
    std::vector<std::string> metadata;
    std::vector<std::string> even_ids;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Items whose index is a multiple of 5 get empty metadata and no "even" field; the rest get
      // a boolean. Of the 20 even indices 0..38, the multiples of 10 (0, 10, 20, 30) are excluded,
      // leaving 16 expected ids.
      metadata.push_back(i % 5 == 0 ? "" : R"({"even": )" + std::string(i % 2 == 0 ? "true" : "false") + "}");
      if (i % 2 == 0 && i % 5 != 0) even_ids.push_back(ids[i]);
    }
    index->Upsert(vectors, ids, {}, metadata);
    if (trained) index->TrainIndex(Training());
    const Matrix<float> queries = testing::RowsOf(vectors, {0, 15, 33});

    LogCapture log;
    // top_k 40 covers all 40 items and 4 probes cover all 4 lists, so nothing matching can be cut
    // off.
    const QueryResults results = index->Query(queries, Params(40, 4, false, R"({"even": true})"));
    for (uint64_t q = 0; q < queries.rows; ++q) {
      // Every list is probed, so each query finds every matching item.
      std::vector<std::string> found = IdsOf(HitsOf(results, q));
      std::sort(found.begin(), found.end());
      std::vector<std::string> expected = even_ids;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(found, expected);
    }
    // PostFiltering is logged once in both states, while PreFiltering appears only once the index
    // is trained.
    const std::vector<std::string> info = log.Messages("INFO");
    EXPECT_EQ(std::count(info.begin(), info.end(), "PostFiltering"), 1);
    EXPECT_EQ(std::count(info.begin(), info.end(), "PreFiltering"), trained ? 1 : 0);

    // "yes" is a string while every stored value is a boolean, so no item matches and each of the
    // three queries reports zero hits.
    const QueryResults none = index->Query(queries, Params(5, 4, false, R"({"even": "yes"})"));
    EXPECT_EQ(none.counts, (std::vector<int32_t>{0, 0, 0}));
  }
}

class UntrainedScan : public ::testing::TestWithParam<DistanceMetric> {};

TEST_P(UntrainedScan, EqualsTheExhaustiveAnswer) {
  Client client = MemoryClient();
  // Dimension 8 with 3 lists, never trained, so the query must scan every stored item.
  auto index = NewIndex(client, 8, 3, GetParam());
  const Matrix<float> items = testing::RandomMatrix(300, 8, 11);
  const std::vector<std::string> ids = NumberedIds(300);
  index->Upsert(items, ids, {}, {});
  Matrix<float> queries = testing::RandomMatrix(6, 8, 12);
  std::copy_n(items.Row(42), 8, queries.Row(0));  // a stored vector: distance 0 first
  // n_probes and greedy mean nothing before training.
  const QueryResults results = index->Query(queries, Params(10, 0, true));
  // One result row per query row, even though query 0 duplicates a stored item.
  ASSERT_EQ(results.n_queries, 6u);
  for (uint64_t q = 0; q < queries.rows; ++q) {
    ExpectSameHits(HitsOf(results, q), ExhaustiveHits(items, ids, queries.Row(q), GetParam(), 10));
  }
  // Query 0 equals item 42, so its distance-0 match must rank first.
  EXPECT_EQ(HitsOf(results, 0).front().id, "v42");
}

INSTANTIATE_TEST_SUITE_P(EncryptedIndex, UntrainedScan,
                         ::testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                           DistanceMetric::SquaredEuclidean));

TEST(EncryptedIndexQueryTest, EqualDistancesAreOrderedById) {
  Client client = MemoryClient();
  auto index = NewIndex(client, 2, 2, DistanceMetric::Euclidean);
  // Four items at distance 1 from the query, stored out of id order, one
  // nearer and one farther.
  index->Upsert(Matrix<float>({1, 0, 0, 1, -1, 0, 0, -1, 0, 0, 3, 0}, 2), {"d", "b", "a", "c", "z", "e"}, {}, {});
  // From the origin: z is at 0; a, b, c and d are at 1; e is at 3. Top 5 takes z and then the four
  // tied items sorted by id, leaving e out.
  const QueryResults results = index->Query(Matrix<float>({0, 0}, 2), Params(5));
  EXPECT_EQ(IdsOf(HitsOf(results, 0)), (std::vector<std::string>{"z", "a", "b", "c", "d"}));
  // Cut inside the tie: the kept ones are still in id order.
  const std::vector<testing::Hit> cut = HitsOf(index->Query(Matrix<float>({0, 0}, 2), Params(3)), 0);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].id, "z");
  // Only the relative order of the two kept tied ids is checked, not which two of the four
  // survive.
  EXPECT_LT(cut[1].id, cut[2].id);
  EXPECT_EQ(cut[1].distance, 1.0);
  EXPECT_EQ(cut[2].distance, 1.0);
}

// `hits` is the expected count per query: min(top_k, 40) for the 40 stored items.
struct TopKCase {
  uint64_t top_k;
  int32_t hits;
};

class QueryTopK : public ::testing::TestWithParam<TopKCase> {};

// Queries are stored rows 3 and 27, probed over all 4 lists, so trained and untrained must both
// match the exhaustive top `hits`.
TEST_P(QueryTopK, HitsPerQuery) {
  for (bool trained : {false, true}) {
    Filled filled(trained);
    const QueryResults results =
        filled.index->Query(testing::RowsOf(filled.vectors, {3, 27}), Params(GetParam().top_k, 4));
    ASSERT_EQ(results.n_queries, 2u);
    EXPECT_EQ(results.counts, (std::vector<int32_t>{GetParam().hits, GetParam().hits}));
    for (uint64_t q = 0; q < 2; ++q) {
      ExpectSameHits(HitsOf(results, q),
                     ExhaustiveHits(filled.vectors, filled.ids, filled.vectors.Row(q == 0 ? 3 : 27),
                                    DistanceMetric::Euclidean, GetParam().hits));
    }
  }
}

// The values beyond 32 bits still expect 40 hits. For example, 1<<32 must not behave as if cut to
// 32 bits, which would give 0.
INSTANTIATE_TEST_SUITE_P(EncryptedIndex, QueryTopK,
                         ::testing::Values(TopKCase{0, 0}, TopKCase{1, 1}, TopKCase{3, 3}, TopKCase{40, 40},
                                           TopKCase{41, 40}, TopKCase{std::numeric_limits<uint32_t>::max(), 40},
                                           TopKCase{uint64_t{1} << 32, 40},
                                           TopKCase{std::numeric_limits<uint64_t>::max(), 40}));

// Five of the 40 items are deleted, so top_k 100 yields exactly 35 hits per query. Training
// happens after the delete, and both the untrained and trained paths are checked.
TEST(EncryptedIndexQueryTest, DeletedItemsNeverAppear) {
  Filled filled(false);
  const std::vector<std::string> deleted = {"v0", "v5", "v17", "v30", "v39"};
  filled.index->Delete(deleted);
  const auto check = [&](const QueryResults& results) {
    for (uint64_t q = 0; q < results.n_queries; ++q) {
      EXPECT_EQ(results.counts[q], 35);
      for (const std::string& id : IdsOf(HitsOf(results, q))) {
        EXPECT_EQ(std::find(deleted.begin(), deleted.end(), id), deleted.end()) << id;
      }
    }
  };
  const Matrix<float> queries = testing::RowsOf(filled.vectors, {0, 17, 39});
  check(filled.index->Query(queries, Params(100)));
  filled.index->TrainIndex(Training());
  check(filled.index->Query(queries, Params(100, 4)));
}

TEST(EncryptedIndexQueryTest, MetadataOnlyWhenAsked) {
  Client client = MemoryClient();
  auto index = NewIndex(client, 2, 1, DistanceMetric::Euclidean);
  // Item "b" has empty metadata, which must come back as an empty string alongside "a"'s.
  index->Upsert(Matrix<float>({0, 0, 1, 1}, 2), {"a", "b"}, {}, {R"({"k": 1})", ""});
  const Matrix<float> query({0, 0}, 2);
  // With include {1, 0} the metadata is returned in hit order; with an empty list or {0} the
  // per-query entry exists but is empty.
  const QueryResults with = index->Query(query, Params(2, 1, false, "", {1, 0}));
  EXPECT_EQ(with.metadata, (std::vector<std::vector<std::string>>{{R"({"k": 1})", ""}}));
  for (const std::vector<int32_t>& include : {std::vector<int32_t>{}, std::vector<int32_t>{0}}) {
    const QueryResults without = index->Query(query, Params(2, 1, false, "", include));
    EXPECT_EQ(IdsOf(HitsOf(without, 0)), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(without.metadata.at(0).empty());
  }
}

// The warning fires only above 50000 items. Exactly 50000 gives nothing, while 50001 writes the
// text plus a newline to stderr and logs it once at WARNING.
TEST(EncryptedIndexQueryTest, WarnsWhenAnUntrainedIndexHoldsMoreThanFiftyThousandItems) {
  Client client = MemoryClient();
  auto index = NewIndex(client, 1, 1, DistanceMetric::Euclidean);
  // One-dimensional items with values 0..49999.
  std::vector<float> values(50000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  index->Upsert(Matrix<float>(std::move(values), 1), NumberedIds(50000), {}, {});
  const std::string warning =
      "Warning: querying untrained index with more than 50000 indexed vectors.\n"
      "Queries may be slow; consider calling `TrainIndex()` to speed up queries.";
  {
    LogCapture log;
    ::testing::internal::CaptureStderr();
    index->Query(Matrix<float>(std::vector<float>{7}, 1), Params(1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log.Messages("WARNING").empty());
  }
  index->Upsert(Matrix<float>(std::vector<float>{-1}, 1), {"one more"}, {}, {});
  LogCapture log;
  ::testing::internal::CaptureStderr();
  // The query -2 is nearest to the added item -1 (distance 1) rather than to 0 (distance 2).
  const QueryResults results = index->Query(Matrix<float>(std::vector<float>{-2}, 1), Params(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + "\n");
  EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{warning});
  EXPECT_EQ(IdsOf(HitsOf(results, 0)), std::vector<std::string>{"one more"});
}

class TrainedScan : public ::testing::TestWithParam<DistanceMetric> {};

TEST_P(TrainedScan, EveryListProbedEqualsTheExhaustiveAnswer) {
  Client client = MemoryClient();
  // Dimension 6 with 5 lists, filled with 5 clusters of 30 items.
  auto index = NewIndex(client, 6, 5, GetParam());
  const Matrix<float> items = ClusteredVectors(5, 30, 6, 21);
  const std::vector<std::string> ids = NumberedIds(items.rows);
  index->Upsert(items, ids, {}, {});
  index->TrainIndex(Training());
  ASSERT_TRUE(index->IsTrained());
  const Matrix<float> queries = testing::RandomMatrix(8, 6, 22, -10.0f, 10.0f);
  // Probing all 5 lists, asking for 99 probes (more than exist) and greedy mode must each equal
  // the exhaustive answer.
  for (const QueryParams& params : {Params(12, 5), Params(12, 99), Params(12, 5, true)}) {
    const QueryResults results = index->Query(queries, params);
    for (uint64_t q = 0; q < queries.rows; ++q) {
      ExpectSameHits(HitsOf(results, q), ExhaustiveHits(items, ids, queries.Row(q), GetParam(), 12));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EncryptedIndex, TrainedScan,
                         ::testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                           DistanceMetric::SquaredEuclidean));

// Only 2 of 4 lists are probed, so results are compared between thread counts rather than against
// the exhaustive answer.
TEST(EncryptedIndexQueryTest, SameResultsWithOneAndEightThreads) {
  Filled filled(true, DistanceMetric::Cosine);
  const Matrix<float> queries = testing::RandomMatrix(25, 4, 31, -10.0f, 10.0f);
  const auto [one, eight] = testing::WithOneAndEightThreads(
      [&] { return filled.index->Query(queries, Params(9, 2, true)); });
  ASSERT_EQ(one.n_queries, eight.n_queries);
  for (uint64_t q = 0; q < one.n_queries; ++q) ExpectSameHits(HitsOf(eight, q), HitsOf(one, q));
}

// The row of `codebook` nearest to `vector` under `metric`, by float64
// arithmetic; -1 when the runner-up is too close to tell in float32.
int64_t NearestCentroid(const Codebook& codebook, const float* vector, DistanceMetric metric) {
  // Pairs of distance and row; sorting orders by distance, then by row on equal distances.
  std::vector<std::pair<double, int64_t>> distances;
  for (uint64_t r = 0; r < codebook.centroids.rows; ++r) {
    distances.emplace_back(
        testing::ReferenceDistance(metric, vector, codebook.centroids.Row(r), codebook.centroids.cols),
        static_cast<int64_t>(r));
  }
  std::sort(distances.begin(), distances.end());
  // Needs at least two centroids. The gap is measured relative to max(1, runner-up). Example:
  // runner-up 50 and nearest 49.999 give a gap of 0.001 against a threshold of 0.005, so -1.
  const double gap = distances[1].first - distances[0].first;
  return gap > 1e-4 * std::max(1.0, distances[1].first) ? distances[0].second : -1;
}

// After training, each newly added item must sit in exactly the list whose coarse centroid is
// nearest, and in no other list.
TEST(EncryptedIndexQueryTest, UpsertOnATrainedIndexStoresEachItemInItsNearestList) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    Filled filled(true, metric);
    const Matrix<float> added = ClusteredVectors(4, 5, 4, 41);
    const std::vector<std::string> ids = NumberedIds(added.rows, "new");
    filled.index->Upsert(added, ids, {}, {});
    // Its centroids are the 4 lists that the new items are assigned to; .at throws if no coarse
    // codebook exists.
    const Codebook& coarse = filled.index->quantizer->coarse_codebooks.at(0);
    uint64_t checked = 0;
    for (uint64_t i = 0; i < added.rows; ++i) {
      const int64_t list = NearestCentroid(coarse, added.Row(i), metric);
      // Items too close to two centroids are skipped, since either list could be correct.
      if (list < 0) continue;
      ++checked;
      for (uint32_t other = 0; other < 4; ++other) {
        const std::vector<std::string> held = EngineOf(*filled.index)->RetrieveItems({other}).item_ids;
        const bool holds = std::find(held.begin(), held.end(), ids[i]) != held.end();
        EXPECT_EQ(holds, other == list) << ids[i] << " in list " << other;
      }
    }
    // At least 10 of the 20 added items must be unambiguous, or the test would prove little.
    EXPECT_GE(checked, added.rows / 2);
  }
}

// The index is built from serialized bytes with a preset two-centroid codebook, so it counts as
// trained without TrainIndex ever running.
TEST(EncryptedIndexQueryTest, AnIndexLoadedFromTrainedBytesAssignsListsAtOnce) {
  Quantizer quantizer;
  Codebook coarse;
  coarse.n_centroids = 2;
  // Two rows of width 2: centroid 0 at (0, 0) and centroid 1 at (10, 10).
  coarse.centroids = Matrix<float>({0, 0, 10, 10}, 2);
  quantizer.coarse_codebooks.push_back(coarse);
  const std::vector<uint8_t> bytes =
      SerializeIndex("loaded", IndexIVFFlat(2, 2, DistanceMetric::Euclidean), quantizer, true);
  auto index = MemoryClient().LoadSerializedIndex(bytes, testing::kIndexKey, nullptr);
  ASSERT_TRUE(index->IsTrained());
  // (1,1) and (2,1) are nearer centroid 0 and (9,9) is nearer centroid 1, so list 0 gets two items
  // and list 1 gets one.
  index->Upsert(Matrix<float>({1, 1, 9, 9, 2, 1}, 2), {"near0", "near1", "also0"}, {}, {});
  IndexEngine& engine = *EngineOf(*index);
  EXPECT_EQ(engine.RetrieveItems({0}).item_ids, (std::vector<std::string>{"near0", "also0"}));
  EXPECT_EQ(engine.RetrieveItems({1}).item_ids, std::vector<std::string>{"near1"});
  // One probe from the origin scans only list 0: near0 at about 1.41 and also0 at about 2.24. Two
  // probes also reach near1 at about 12.73.
  const QueryResults one_list = index->Query(Matrix<float>({0, 0}, 2), Params(10, 1));
  EXPECT_EQ(IdsOf(HitsOf(one_list, 0)), (std::vector<std::string>{"near0", "also0"}));
  const QueryResults both = index->Query(Matrix<float>({0, 0}, 2), Params(10, 2));
  EXPECT_EQ(IdsOf(HitsOf(both, 0)), (std::vector<std::string>{"near0", "also0", "near1"}));
}

}  // namespace encrypted_index_query_test
}  // namespace tavrel

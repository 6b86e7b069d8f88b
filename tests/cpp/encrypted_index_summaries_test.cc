// Field summaries kept by an index: written encrypted at trained upserts,
// rebuilt by training, and read by pre-filtering to skip lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "filter/field_summary.h"
#include "testing/error_text.h"
#include "testing/fake_keystore.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/log_capture.h"
#include "testing/summary_fixture.h"

namespace tavrel {
namespace encrypted_index_summaries_test {

using testing::ClusteredVectors;
using testing::FakeServer;
using testing::HitsOf;
using testing::IdsOf;
using testing::LogCapture;
using testing::SummaryOf;
using testing::NewIndex;
using testing::NumberedIds;
using testing::Params;
using testing::ServerClient;
using testing::Training;
using testing::ExpectThrowWithMessage;

// Three clusters of eight items in three dimensions give 24 items. kLists is both the cluster
// count and the list count, and FarApartClusters needs kDim to be at least kLists so that each
// cluster has an axis of its own.
constexpr uint64_t kDim = 3;
constexpr uint32_t kLists = 3;
constexpr uint64_t kPerCluster = 8;

// Cluster c lies within 0.5 of 100 times the c-th unit vector: so far
// apart that training always gives each cluster a list of its own.
Matrix<float> FarApartClusters() {
  Matrix<float> vectors = ClusteredVectors(kLists, kPerCluster, kDim, 11);
  for (uint64_t i = 0; i < vectors.rows; ++i) {
    float* row = vectors.Row(i);
    // Rows come grouped by cluster, so row i belongs to cluster i / kPerCluster; row 13, for
    // instance, is in cluster 1.
    const uint64_t c = i / kPerCluster;
    // Each generated coordinate is scaled down to a twentieth, and cluster c gets 100 added on
    // axis c, so row 13 ends up near (0, 100, 0).
    for (uint64_t t = 0; t < kDim; ++t) row[t] = (t == c ? 100.0f : 0.0f) + row[t] / 20.0f;
  }
  return vectors;
}

// A trained index of 3 well-separated clusters (one list each) on `server`;
// `list_of` gives the list every stored item sits in.
struct TrainedIndex {
  // All 24 items are upserted before training so that training has items to place. The constructor
  // then records where each item landed and checks that the clusters got separate lists.
  explicit TrainedIndex(const std::shared_ptr<FakeServer>& server, std::vector<std::string> metadata = {})
      : client(ServerClient(server)), server(server) {
    index = NewIndex(client, kDim, kLists, DistanceMetric::Euclidean);
    // An empty metadata argument becomes one empty string per id, so every item carries blank
    // metadata.
    if (metadata.empty()) metadata.assign(ids.size(), "");
    index->Upsert(vectors, ids, {}, metadata);
    index->TrainIndex(Training());
    RefreshLists();
    // Putting the three clusters' lists into a set and expecting three distinct values protects
    // every test that tells clusters apart by ListOfCluster.
    EXPECT_EQ((std::set<uint32_t>{ListOfCluster(0), ListOfCluster(1), ListOfCluster(2)}).size(), kLists);
  }

  // list_of is a snapshot filled only here, so items added later through UpsertNear are absent
  // from it until this is called again.
  void RefreshLists() {
    list_of.clear();
    for (uint32_t list = 0; list < kLists; ++list) {
      // Asks the engine for the item ids stored in each list in turn; an id reported by two lists
      // would keep the later list.
      for (const std::string& id : testing::EngineOf(*index)->RetrieveItems({list}).item_ids) list_of[id] = list;
    }
  }

  // The list the items of cluster c went to.
  uint32_t ListOfCluster(uint64_t c) const { return list_of.at(ids[c * kPerCluster]); }

  // Upserts one item next to cluster c's first item.
  void UpsertNear(uint64_t c, const std::string& id, const std::string& metadata) {
    // The new item copies cluster c's first vector exactly, which is why the tests can expect it
    // in ListOfCluster(c).
    Matrix<float> row(1, kDim);
    std::copy_n(vectors.Row(c * kPerCluster), kDim, row.Row(0));
    index->Upsert(row, {id}, {}, {metadata});
  }

  // Loads the stored summary of one field path. No bytes means no summary was ever written for it,
  // so an empty map is returned instead of parsing.
  FieldSummaryMap Stored(const std::string& path) {
    const std::vector<uint8_t> bytes = testing::EngineOf(*index)->LoadCentroidMetadata({path}).at(0);
    return bytes.empty() ? FieldSummaryMap() : ReadFieldSummaryMap(bytes);
  }

  // Every stored vector is used as a query, with all lists probed by default. k is the item count
  // plus 10, so the few items tests add never push a match out of the results. The hits of all
  // queries are merged into one set.
  std::set<std::string> QueryIds(const std::string& filter, uint64_t n_probes = kLists) {
    const QueryResults results = index->Query(vectors, Params(ids.size() + 10, n_probes, false, filter));
    std::set<std::string> found;
    for (uint64_t q = 0; q < vectors.rows; ++q) {
      for (const std::string& id : IdsOf(HitsOf(results, q))) found.insert(id);
    }
    return found;
  }

  Client client;
  std::shared_ptr<FakeServer> server;
  // vectors and ids get their values from these initializers before the constructor body runs, and
  // the body reads both.
  Matrix<float> vectors = FarApartClusters();
  std::vector<std::string> ids = NumberedIds(kLists * kPerCluster);
  std::unique_ptr<EncryptedIndex> index;
  // Maps each item id to its list number, as recorded by RefreshLists.
  std::map<std::string, uint32_t> list_of;
};


TEST(EncryptedIndexSummariesTest, TrainedUpsertsWidenEncryptedSummariesInOneReadAndOneWrite) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  // Clusters 0 and 2 sit in lists a and b; right after training with blank metadata, no price
  // summary exists.
  const uint32_t a = trained.ListOfCluster(0);
  const uint32_t b = trained.ListOfCluster(2);
  EXPECT_TRUE(trained.Stored("price").empty());

  // Clearing the call log leaves only what the next upsert asks of the stores.
  server->calls.clear();
  trained.UpsertNear(0, "n1", R"({"price": 3, "color": "red"})");
  const std::vector<std::string> reads = server->CallNames("BatchGetVariable");
  // One batched read fetches the stored summaries of both fields named in the document.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "INDEX.BatchGetVariable"), 1);
  // The summaries (one push for both paths) come before the item's entries.
  const std::vector<std::string> pushes = server->CallNames("BatchPushVariable");
  ASSERT_GE(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], "INDEX.BatchPushVariable");
  // The first push found is the summaries' push, and its count of 2 is one entry each for price
  // and color.
  EXPECT_EQ(std::find_if(server->calls.begin(), server->calls.end(),
                         [](const testing::StoreCall& c) { return c.method == "BatchPushVariable"; })
                ->count,
            2u);

  trained.UpsertNear(0, "n2", R"({"price": 7})");
  trained.UpsertNear(2, "n3", R"({"price": -1, "color": "blue", "nested": {"k": true}})");
  // List a now spans prices 3 to 7 from n1 and n2, while b holds only -1, so both of its bounds
  // are -1.
  EXPECT_EQ(trained.Stored("price"), (FieldSummaryMap{{a, SummaryOf(a, 3.0, 7.0)}, {b, SummaryOf(b, -1.0, -1.0)}}));
  // A field seen only as strings keeps the sentinels in reversed places, the high sentinel as its
  // low and the low sentinel as its high, together with the strings it saw.
  EXPECT_EQ(trained.Stored("color"), (FieldSummaryMap{{a, SummaryOf(a, kRangeSentinelHigh, kRangeSentinelLow, {"red"})},
                                                      {b, SummaryOf(b, kRangeSentinelHigh, kRangeSentinelLow, {"blue"})}}));
  // The nested member is summarized under the dotted path nested.k, and the boolean true is kept
  // as the string "true"; only list b has it.
  EXPECT_EQ(trained.Stored("nested.k"), (FieldSummaryMap{{b, SummaryOf(b, kRangeSentinelHigh, kRangeSentinelLow, {"true"})}}));

  // Stored encrypted under a key derived from the path: neither the path
  // nor the plaintext appears in the store.
  const std::vector<uint8_t> plain = WriteFieldSummaryBuffer(trained.Stored("price"));
  // The key comes from the path and the centroid metadata subkey, and at(key) finding a blob shows
  // the summary is stored under exactly that key.
  const uint64_t key = DeriveItemKeys({"price"}, testing::EngineOf(*trained.index)->centroid_metadata_subkey())[0];
  const std::vector<uint8_t>& blob = server->Of("INDEX").at(key);
  // The blob is exactly the plaintext buffer plus kBlobOverhead bytes.
  EXPECT_EQ(blob.size(), plain.size() + kBlobOverhead);
  // The plaintext after its first 8 bytes must appear nowhere in the blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin() + 8, plain.end()), blob.end());
}

TEST(EncryptedIndexSummariesTest, DocumentsWithoutMembersStoreNoSummaryAndSucceed) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  server->calls.clear();
  LogCapture log;
  Matrix<float> rows(3, kDim);
  // An empty object, a scalar and an array name no field paths, yet the three zero vectors are
  // still upserted.
  trained.index->Upsert(rows, {"e1", "e2", "e3"}, {}, {"{}", "5", "[1, \"a\"]"});
  const std::vector<std::string> reads = server->CallNames("BatchGetVariable");
  // With nothing to summarize, not even the summary read is made.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "INDEX.BatchGetVariable"), 0);
  const std::vector<std::string> pushes = server->CallNames("BatchPushVariable");
  EXPECT_EQ(std::count(pushes.begin(), pushes.end(), "INDEX.BatchPushVariable"), 1);  // the label entries only
  // All three items are kept, and nothing about their metadata is logged as a warning.
  EXPECT_EQ(trained.index->Get({"e1", "e2", "e3"}, {}).size(), 3u);
  EXPECT_TRUE(log.Messages("WARNING").empty());
}

TEST(EncryptedIndexSummariesTest, TrainingBuildsSummariesFromTheItemsThenPresent) {
  auto server = std::make_shared<FakeServer>();
  std::vector<std::string> metadata;
  // Every third item (i % 3 == 2) has blank metadata; item 9, for example, gets {"n": 9, "c":
  // "k1"} because it is in cluster 1.
  for (uint64_t i = 0; i < kLists * kPerCluster; ++i) {
    metadata.push_back(i % 3 == 2 ? "" : R"({"n": )" + std::to_string(i) + R"(, "c": "k)" + std::to_string(i / kPerCluster) + "\"}");
  }
  // Untrained upserts keep no summaries; the index below is trained at once.
  TrainedIndex trained(server, metadata);
  std::map<std::string, FieldSummaryMap> expected;
  // The expected summaries are built item by item with the same summarize and merge functions,
  // using the list each item actually landed in. Items with blank metadata are skipped.
  for (uint64_t i = 0; i < metadata.size(); ++i) {
    if (metadata[i].empty()) continue;
    FieldSummaryBatch batch;
    SummarizeItemMetadata(nlohmann::json::parse(metadata[i]), trained.list_of.at(trained.ids[i]), batch);
    for (const auto& [path, news] : batch) MergeFieldSummaries(expected[path], news);
  }
  EXPECT_EQ(trained.Stored("n"), expected["n"]);
  EXPECT_EQ(trained.Stored("c"), expected["c"]);
  // Each cluster has items with a c value, so all three lists carry a c summary.
  EXPECT_EQ(trained.Stored("c").size(), kLists);
}

TEST(EncryptedIndexSummariesTest, TrainingItemsWithEmptyObjectsKeepsEveryItem) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server, std::vector<std::string>(kLists * kPerCluster, "{}"));
  // Twenty-four items whose metadata names no field still train, land in lists, and all match a
  // filter requiring x to be absent.
  EXPECT_TRUE(trained.index->IsTrained());
  EXPECT_EQ(trained.list_of.size(), trained.ids.size());
  EXPECT_EQ(trained.QueryIds(R"({"x": {"$exists": false}})").size(), trained.ids.size());
}

TEST(EncryptedIndexSummariesTest, PrefilteringKeepsTheListsWhoseSummariesMayMatch) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  trained.UpsertNear(0, "r0", R"({"color": "red", "price": 2})");
  trained.UpsertNear(1, "b1", R"({"color": "blue", "price": 12})");
  trained.UpsertNear(2, "r2", R"({"color": "red"})");
  // After these upserts, red is in lists l0 and l2 and blue only in l1. Price is 2 in l0 and 12 in
  // l1, and l2 has no price.
  const uint32_t l0 = trained.ListOfCluster(0), l1 = trained.ListOfCluster(1), l2 = trained.ListOfCluster(2);
  const auto sorted = [](std::vector<uint32_t> lists) {
    std::sort(lists.begin(), lists.end());
    return lists;
  };

  // lists() is compared with sorted values, so it comes back in ascending order.
  const PreFilterResult red = trained.index->PreFiltering(R"({"color": "red"})");
  EXPECT_EQ(red.lists(), sorted({l0, l2}));
  // The reduced codebook keeps one centroid row per kept list, in the order of lists(), and each
  // row equals the full codebook's row for that list.
  const Codebook& full = trained.index->quantizer->coarse_codebooks[0];
  const Codebook& kept = red.CoarseCodebooks(*trained.index->quantizer).at(0);
  ASSERT_EQ(kept.n_centroids, 2);
  ASSERT_EQ(kept.centroids.rows, 2u);
  for (uint64_t p = 0; p < 2; ++p) {
    EXPECT_TRUE(std::equal(kept.centroids.Row(p), kept.centroids.Row(p) + kDim, full.centroids.Row(red.lists()[p])));
  }
  // Only l1's price range reaches above 10, since l0's range is 2 to 2 and l2 has no price.
  EXPECT_EQ(trained.index->PreFiltering(R"({"price": {"$gt": 10}})").lists(), std::vector<uint32_t>{l1});
  EXPECT_EQ(trained.QueryIds(R"({"color": "red"})"), (std::set<std::string>{"r0", "r2"}));
  // A single probe still finds b1, because pre-filtering left l1 as the only list.
  EXPECT_EQ(trained.QueryIds(R"({"price": {"$gt": 10}})", 1), std::set<std::string>{"b1"});
  // Items without the field match $exists: false in every list.
  const PreFilterResult absent = trained.index->PreFiltering(R"({"color": {"$exists": false}})");
  // Every list has items without color, so none can be skipped.
  EXPECT_EQ(absent.lists(), (std::vector<uint32_t>{0, 1, 2}));
  // Every list kept: the index's own codebook serves, not a copy.
  EXPECT_EQ(&absent.CoarseCodebooks(*trained.index->quantizer), &trained.index->quantizer->coarse_codebooks);
  EXPECT_EQ(trained.QueryIds(R"({"color": {"$exists": false}})").size(), trained.ids.size());
  // No field named outside $not: every list, nothing loaded.
  server->calls.clear();
  EXPECT_EQ(trained.index->PreFiltering(R"({"$not": {"color": "red"}})").lists(), (std::vector<uint32_t>{0, 1, 2}));
  // No summary read is made for such a filter.
  EXPECT_TRUE(server->CallNames("BatchGetVariable").empty());
  // Deleted items leave their summaries but never come back.
  trained.index->Delete({"r2"});
  // l2's summary still lists red after r2's deletion, so the list is kept, but the query no longer
  // returns r2.
  EXPECT_EQ(trained.index->PreFiltering(R"({"color": "red"})").lists(), sorted({l0, l2}));
  EXPECT_EQ(trained.QueryIds(R"({"color": "red"})"), std::set<std::string>{"r0"});
}

TEST(EncryptedIndexSummariesTest, FieldsWithoutSummariesWarnAndMatchOnlyWhatAMissingFieldMatches) {
  auto server = std::make_shared<FakeServer>();
  // Trained with blank metadata, this index has no color summary at all.
  TrainedIndex trained(server);
  LogCapture log;
  ::testing::internal::CaptureStderr();
  const PreFilterResult result = trained.index->PreFiltering(R"({"color": "red"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Without a summary, the list set is empty and so is the reduced codebook.
  EXPECT_TRUE(result.lists().empty());
  EXPECT_EQ(result.CoarseCodebooks(*trained.index->quantizer).at(0).centroids.rows, 0u);
  const std::string warning = "Warning: Empty metadata buffer for field 'color'.";
  // The same warning goes once to the log and, with a newline, to standard error.
  EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{warning});
  EXPECT_NE(err.find(warning + "\n"), std::string::npos);
  EXPECT_TRUE(trained.QueryIds(R"({"color": "red"})").empty());
  // A missing field matches $nin, so every item comes back.
  EXPECT_EQ(trained.QueryIds(R"({"color": {"$nin": ["red"]}})").size(), trained.ids.size());
}

TEST(EncryptedIndexSummariesTest, PrefilteringFailuresAreWrapped) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  trained.UpsertNear(0, "p", R"({"price": 2})");
  struct Case {
    std::string filter;
    std::string message;
  };
  // A scalar inside $and makes the json library throw on the key lookup, and that text is wrapped
  // with the pre-filtering prefix.
  for (const Case& c : {Case{R"({"$and": [{"price": {"$gt": 1}}, 5]})",
                             "Error while pre-filtering: [json.exception.invalid_iterator.207] cannot use key() for "
                             "non-object iterators"}}) {
    SCOPED_TRACE(c.filter);
    LogCapture log;
    ExpectThrowWithMessage<std::runtime_error>([&] { trained.index->PreFiltering(c.filter); }, c.message);
    const std::vector<std::string> critical = log.Messages("CRITICAL");
    // The thrown text is also the last message logged at CRITICAL.
    EXPECT_EQ(critical.back(), c.message);
  }
  // A "$in" operand that is not an array is read as the item test reads it,
  // not refused: a scalar as itself, an object's member values.
  for (const std::string operand : {"2", "3", R"({"a": 2})", R"({"a": 3})"}) {
    SCOPED_TRACE(operand);
    // For an object operand, the character at position 6 is taken, so {"a": 2} gives [2], its
    // member's value; a scalar s gives [s].
    const std::string as_array = operand[0] == '{' ? "[" + operand.substr(6, 1) + "]" : "[" + operand + "]";
    EXPECT_EQ(trained.index->PreFiltering(R"({"price": {"$in": )" + operand + "}}").lists(),
              trained.index->PreFiltering(R"({"price": {"$in": )" + as_array + "}}").lists());
  }
  // The filter's own errors are not wrapped.
  EXPECT_THROW(trained.index->PreFiltering("{oops"), std::invalid_argument);
  // A field named nowhere but in a scalar sub-filter: every list.
  EXPECT_EQ(trained.index->PreFiltering(R"({"$and": [5]})").lists(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(EncryptedIndexSummariesTest, DamagedStoredSummaryFailsUpsertsAndQueriesLoudly) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  // Storing p creates a price summary, which the next lines overwrite.
  trained.UpsertNear(0, "p", R"({"price": 2})");
  const uint64_t key = DeriveItemKeys({"price"}, testing::EngineOf(*trained.index)->centroid_metadata_subkey())[0];
  // Authentic ciphertext around bytes that are no summary buffer.
  server->Of("INDEX")[key] = BatchEncrypt({{0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4}},
                                          testing::EngineOf(*trained.index)->centroid_metadata_subkey())[0];
  const std::string decode =
      "Error while converting buffer to map of centroid map: The field summary buffer is malformed.";
  // The upsert fails as a whole: the message chains the ingest, metadata and decode errors, and q
  // is not stored.
  ExpectThrowWithMessage<std::runtime_error>([&] { trained.UpsertNear(1, "q", R"({"price": 5})"); },
                                             "Error ingesting: Error updating metadata: " + decode +
                                                 "; nothing of this call was stored");
  EXPECT_TRUE(trained.index->Get({"q"}, {}).empty());
  // A filtered query reads the same summary and fails with the decode error under the
  // pre-filtering prefix.
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { trained.index->Query(trained.vectors, Params(3, 1, false, R"({"price": 2})")); },
      "Error while pre-filtering: " + decode);
  // A blob that does not decrypt fails too.
  server->Of("INDEX")[key] = std::vector<uint8_t>(40, 7);
  EXPECT_THROW(trained.index->PreFiltering(R"({"price": 2})"), std::runtime_error);
}

// Another handle on the same stores stands for another process: what it
// changes is seen by this handle's next filtered query, although this one
// kept what it read before.
struct ChangeElsewhere {
  std::string name;
  std::string filter;
  std::function<void(TrainedIndex&, EncryptedIndex&)> change;  // made through the other handle
  // before is what the filter returns ahead of the change, and after is what it returns following
  // it.
  std::set<std::string> before;
  std::set<std::string> after;
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const ChangeElsewhere& c, std::ostream* os) { *os << c.name; }

class ChangesElsewhereTest : public ::testing::TestWithParam<ChangeElsewhere> {};

TEST_P(ChangesElsewhereTest, AreSeenByTheNextFilteredQuery) {
  const ChangeElsewhere& c = GetParam();
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  trained.UpsertNear(0, "r0", R"({"color": "red", "price": 3})");
  trained.UpsertNear(1, "b1", R"({"color": "blue", "price": 12})");
  // A second handle on the same stores and key plays the other process.
  std::unique_ptr<EncryptedIndex> other = trained.client.LoadIndex("items", testing::kIndexKey, 0, nullptr);
  // Querying twice makes this handle keep what it read before the change is made.
  for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(trained.QueryIds(c.filter), c.before) << c.name;
  c.change(trained, *other);
  EXPECT_EQ(trained.QueryIds(c.filter), c.after) << c.name;
  // What this handle judged now is what a handle opened afresh judges.
  std::unique_ptr<EncryptedIndex> fresh = trained.client.LoadIndex("items", testing::kIndexKey, 0, nullptr);
  // This handle's choice of lists must agree with that of a handle that had read nothing before.
  EXPECT_EQ(trained.index->PreFiltering(c.filter).lists(), fresh->PreFiltering(c.filter).lists()) << c.name;
}

// Works like UpsertNear, but through the given handle.
void UpsertNearBy(TrainedIndex& trained, EncryptedIndex& index, uint64_t c, const std::string& id,
                  const std::string& metadata) {
  Matrix<float> row(1, kDim);
  std::copy_n(trained.vectors.Row(c * kPerCluster), kDim, row.Row(0));
  index.Upsert(row, {id}, {}, {metadata});
}

// updated_into_the_filter moves b1 next to cluster 2 with color green, and deleted goes through
// the other handle only. The last lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Prefiltering, ChangesElsewhereTest,
    ::testing::Values(
        ChangeElsewhere{"added_to_a_list_the_filter_dropped", R"({"color": "green"})",
                        [](TrainedIndex& t, EncryptedIndex& o) { UpsertNearBy(t, o, 2, "g2", R"({"color": "green"})"); },
                        {}, {"g2"}},
        ChangeElsewhere{"range_widened", R"({"price": {"$gt": 100}})",
                        [](TrainedIndex& t, EncryptedIndex& o) { UpsertNearBy(t, o, 0, "p0", R"({"price": 150})"); },
                        {}, {"p0"}},
        ChangeElsewhere{"updated_into_the_filter", R"({"color": "green"})",
                        [](TrainedIndex& t, EncryptedIndex& o) { UpsertNearBy(t, o, 2, "b1", R"({"color": "green"})"); },
                        {}, {"b1"}},
        ChangeElsewhere{"updated_out_of_the_filter", R"({"color": "blue"})",
                        [](TrainedIndex& t, EncryptedIndex& o) { UpsertNearBy(t, o, 1, "b1", R"({"color": "grey"})"); },
                        {"b1"}, {}},
        ChangeElsewhere{"deleted", R"({"color": "red"})",
                        [](TrainedIndex&, EncryptedIndex& o) { o.Delete({"r0"}); }, {"r0"}, {}}),
    [](const ::testing::TestParamInfo<ChangeElsewhere>& info) { return info.param.name; });

TEST(EncryptedIndexSummariesTest, RepeatedFiltersReuseWhatWasReadUntilTheIndexChanges) {
  auto server = std::make_shared<FakeServer>();
  TrainedIndex trained(server);
  trained.UpsertNear(0, "r0", R"({"color": "red", "price": 3})");
  const uint32_t l0 = trained.ListOfCluster(0), l2 = trained.ListOfCluster(2);
  const PreFilterResult first = trained.index->PreFiltering(R"({"color": "red"})");
  // This first call reads the color summary.
  EXPECT_EQ(first.lists(), std::vector<uint32_t>{l0});
  struct Case {
    std::string filter;
    std::vector<std::string> calls;  // what the call asks of the stores
  };
  // Every call makes one INDEX.GetItem, and only a filter naming a field not read yet adds one
  // BatchGetVariable.
  const std::vector<Case> cases = {
      {R"({"color": "red"})", {"INDEX.GetItem"}},                             // judged before
      {R"({"color": {"$in": ["red", "x"]}})", {"INDEX.GetItem"}},             // its summary read before
      {R"({"price": 3})", {"INDEX.GetItem", "INDEX.BatchGetVariable"}},       // a field not read yet
      {R"({"$and": [{"price": 3}, {"color": "red"}]})", {"INDEX.GetItem"}},   // both read now
  };
  for (const Case& c : cases) {
    server->calls.clear();
    EXPECT_EQ(trained.index->PreFiltering(c.filter).lists(), std::vector<uint32_t>{l0}) << c.filter;
    EXPECT_EQ(server->CallNames(), c.calls) << c.filter;
  }
  // The same judgement is handed out again, not made anew.
  EXPECT_EQ(trained.index->PreFiltering(R"({"color": "red"})").kept, first.kept);
  // This handle's own write: read again.
  trained.UpsertNear(2, "r2", R"({"color": "red"})");
  server->calls.clear();
  // Once r2 lands in l2, the color summary is read once more, and the result becomes l0 and l2 in
  // ascending order.
  EXPECT_EQ(trained.index->PreFiltering(R"({"color": "red"})").lists(), (std::vector<uint32_t>{std::min(l0, l2), std::max(l0, l2)}));
  EXPECT_EQ(server->CallNames("BatchGetVariable").size(), 1u);
}

}  // namespace encrypted_index_summaries_test
}  // namespace tavrel

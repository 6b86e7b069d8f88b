// EncryptedIndex training: TrainIndex (refusals, the move of every item into
// its nearest list, recovery when storing them again fails), TrainQuantizers
// and TrainAndSerialize.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "testing/error_text.h"
#include "testing/index_inspector.h"
#include "testing/fake_keystore.h"
#include "testing/index_fixture.h"
#include "testing/log_capture.h"
#include "testing/out_of_memory_store.h"

namespace tavrel {
namespace encrypted_index_train_test {

using testing::EngineOf;

using testing::ClusteredVectors;
using testing::ExhaustiveHits;
using testing::ExpectSameHits;
using testing::FakeServer;
using testing::HitsOf;
using testing::IdsOf;
using testing::kCuda;
using testing::LogCapture;
using testing::MemoryClient;
using testing::NewIndex;
using testing::NumberedIds;
using testing::Params;
using testing::Training;
using testing::ServerClient;
using testing::ExpectThrowWithMessage;

constexpr const char* kTooFew =
    "Number of embeddings is less than the number of clusters. Please ingest more data before training.";

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// An index of dimension 3 and 3 lists on `server` holding 3 clusters of 8
// items, each with contents and (for every other item) metadata.
struct Stored {
  explicit Stored(const std::shared_ptr<FakeServer>& server) : Stored(ServerClient(server)) {}
  explicit Stored(Client on) : client(std::move(on)) {
    index = NewIndex(client, 3, 3, DistanceMetric::Euclidean);
    for (uint64_t i = 0; i < ids.size(); ++i) {
      contents.push_back(Bytes("contents of " + ids[i]));
      metadata.push_back(i % 2 == 0 ? "{\"n\": " + std::to_string(i) + "}" : "");
    }
    index->Upsert(vectors, ids, contents, metadata);
  }

  // Every item is read back whole, and an exhaustive query finds each.
  void ExpectEveryItemIntact(EncryptedIndex& reader) const {
    const std::vector<ItemRecord> items = reader.Get(ids, {});
    ASSERT_EQ(items.size(), ids.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].id, ids[i]);
      EXPECT_EQ(items[i].vector, std::vector<float>(vectors.Row(i), vectors.Row(i) + 3));
      EXPECT_EQ(items[i].contents, contents[i]);
      EXPECT_EQ(items[i].metadata, metadata[i]);
    }
    const uint64_t all_lists = 3;
    const QueryResults results = reader.Query(vectors, Params(ids.size(), all_lists));
    for (uint64_t q = 0; q < vectors.rows; ++q) {
      ExpectSameHits(HitsOf(results, q),
                     ExhaustiveHits(vectors, ids, vectors.Row(q), DistanceMetric::Euclidean, ids.size()));
    }
  }

  std::unique_ptr<EncryptedIndex> Reopen() {
    return client.LoadIndex("items", testing::kIndexKey, 0, nullptr);
  }

  Client client;
  Matrix<float> vectors = ClusteredVectors(3, 8, 3, 5);
  std::vector<std::string> ids = NumberedIds(24);
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  std::unique_ptr<EncryptedIndex> index;
};

uint64_t CallsOf(const FakeServer& server, const std::string& method) {
  return server.CallNames(method).size();
}

TEST(EncryptedIndexTrainTest, MovesEveryItemToItsListAndStoresTheTrainedIndex) {
  auto server = std::make_shared<FakeServer>();
  Stored stored(server);
  LogCapture log;
  server->calls.clear();
  stored.index->TrainIndex(Training());
  ASSERT_TRUE(stored.index->IsTrained());
  const Codebook& coarse = stored.index->quantizer->coarse_codebooks.at(0);
  EXPECT_EQ(coarse.n_centroids, 3);
  EXPECT_EQ(coarse.centroids.rows, 3u);
  EXPECT_EQ(coarse.centroids.cols, 3u);
  // Every item sits in exactly one list, and the lists together hold them all.
  std::vector<std::string> listed;
  for (uint32_t list = 0; list < 3; ++list) {
    for (const std::string& id : EngineOf(*stored.index)->RetrieveItems({list}).item_ids) {
      listed.push_back(id);
    }
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = stored.ids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  stored.ExpectEveryItemIntact(*stored.index);
  // Only the lists are cleared: every record is replaced where it lies.
  EXPECT_EQ(server->CallNames("DeleteIndex"), std::vector<std::string>{"INDEX.DeleteIndex"});
  const std::vector<std::string> info = log.Messages("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(), "TrainIndex"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "TrainQuantizers"), info.end());

  // The stored description says trained, with the same centroids.
  auto reopened = stored.Reopen();
  EXPECT_TRUE(reopened->IsTrained());
  EXPECT_EQ(reopened->quantizer->coarse_codebooks.at(0).centroids.data, coarse.centroids.data);
  stored.ExpectEveryItemIntact(*reopened);
}

enum class Before { Nothing, Train, DeleteIndex, DeleteItems };

struct TrainRefusalCase {
  std::string label;
  Before before;
  uint64_t n_lists;
  bool logic_error;  // else the given kind below
  bool invalid_argument;
  std::string message;
  std::string level;
};

class TrainRefusal : public ::testing::TestWithParam<TrainRefusalCase> {};

TEST_P(TrainRefusal, ChangesNothing) {
  const TrainRefusalCase& c = GetParam();
  Client client = MemoryClient();
  auto index = NewIndex(client, 2, c.n_lists, DistanceMetric::Euclidean);
  index->Upsert(Matrix<float>({0, 0, 1, 1, 5, 5, 6, 6}, 2), {"a", "b", "c", "d"}, {}, {});
  if (c.before == Before::Train) index->TrainIndex(Training());
  if (c.before == Before::DeleteIndex) index->DeleteIndex();
  if (c.before == Before::DeleteItems) index->Delete({"b", "c"});  // deleted items are not counted
  const bool trained = index->IsTrained();
  const std::vector<Codebook> codebooks = index->quantizer->coarse_codebooks;
  LogCapture log;
  const auto train = [&] { index->TrainIndex(Training()); };
  if (c.logic_error) {
    ExpectThrowWithMessage<std::logic_error>(train, c.message);
  } else if (c.invalid_argument) {
    ExpectThrowWithMessage<std::invalid_argument>(train, c.message);
  } else {
    ExpectThrowWithMessage<std::runtime_error>(train, c.message);
  }
  EXPECT_EQ(log.Messages(c.level), std::vector<std::string>{c.message});
  EXPECT_EQ(index->IsTrained(), trained);
  EXPECT_EQ(index->quantizer->coarse_codebooks.size(), codebooks.size());
  if (c.before != Before::DeleteIndex) {
    const uint64_t live = c.before == Before::DeleteItems ? 2 : 4;
    EXPECT_EQ(index->Query(Matrix<float>({0, 0}, 2), Params(10, c.n_lists)).counts.at(0), static_cast<int32_t>(live));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, TrainRefusal,
    ::testing::Values(
        TrainRefusalCase{"not_connected", Before::DeleteIndex, 2, false, false, kNotConnected, "CRITICAL"},
        TrainRefusalCase{"trained_twice", Before::Train, 2, true, false, "Index has already been trained.", "ERROR"},
        TrainRefusalCase{"too_few", Before::Nothing, 5, false, true, kTooFew, "ERROR"},
        TrainRefusalCase{"deleted_items_do_not_count", Before::DeleteItems, 3, false, true, kTooFew, "ERROR"}),
    [](const ::testing::TestParamInfo<TrainRefusalCase>& info) { return info.param.label; });

TEST(EncryptedIndexTrainTest, AsManyItemsAsListsIsEnough) {
  Client client = MemoryClient();
  auto index = NewIndex(client, 2, 4, DistanceMetric::Cosine);
  index->Upsert(Matrix<float>({1, 0, 0, 1, -1, 0, 0, -1}, 2), {"a", "b", "c", "d"}, {}, {});
  index->TrainIndex(Training());
  EXPECT_TRUE(index->IsTrained());
  EXPECT_EQ(index->Query(Matrix<float>({1, 0.1f}, 2), Params(1, 4)).ids.data, std::vector<std::string>{"a"});
}

TEST(EncryptedIndexTrainTest, DeletedItemsTakeNoPartAndStayDeleted) {
  Client client = MemoryClient();
  auto index = NewIndex(client, 3, 2, DistanceMetric::Euclidean);
  const Matrix<float> vectors = ClusteredVectors(2, 6, 3, 9);
  index->Upsert(vectors, NumberedIds(12), {}, {});
  index->Delete({"v1", "v7"});
  index->TrainIndex(Training());
  uint64_t listed = 0;
  for (uint32_t list = 0; list < 2; ++list) {
    for (const std::string& id : EngineOf(*index)->RetrieveItems({list}).item_ids) {
      EXPECT_NE(id, "v1");
      EXPECT_NE(id, "v7");
      ++listed;
    }
  }
  EXPECT_EQ(listed, 10u);
  EXPECT_TRUE(index->Get({"v1", "v7"}, {}).empty());
}

// The index is trained with every item of `ids` but `left_out` in its
// lists, after one new start of the training.
void ExpectTrainedWithout(EncryptedIndex& index, uint32_t lists, const std::vector<std::string>& ids,
                          const std::string& left_out, const LogCapture& log) {
  EXPECT_TRUE(index.IsTrained());
  std::vector<std::string> listed;
  for (uint32_t list = 0; list < lists; ++list) {
    for (const std::string& id : EngineOf(index)->RetrieveItems({list}).item_ids) listed.push_back(id);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = ids;
  expected.erase(std::find(expected.begin(), expected.end(), left_out));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  const std::vector<std::string> warnings = log.Messages("WARNING");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "A stored item does not parse; training starts again without it."),
            1);
}

// A record that decrypts but does not parse takes no part, as a deleted
// item: training first looks only at which records are stored, and starts
// again with every record parsed once it meets one. With one item too few
// left, training is refused and nothing changes.
TEST(EncryptedIndexTrainTest, ARecordThatDoesNotParseTakesNoPart) {
  const struct {
    uint64_t lists;
    bool trains;
  } cases[] = {{2, true}, {12, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lists) + " lists");
    Client client = MemoryClient();
    auto index = NewIndex(client, 3, c.lists, DistanceMetric::Euclidean);
    const Matrix<float> vectors = ClusteredVectors(2, 6, 3, 9);
    const std::vector<std::string> ids = NumberedIds(12);
    index->Upsert(vectors, ids, {}, {});
    // An authentic record (under the data subkey) whose id length overruns it.
    const std::vector<uint8_t> record = {0, 0, 0, 0, 200, 0, 0, 0, 'a', 0, 0, 0};
    IndexEngine& engine = *EngineOf(*index);
    engine.data_store().BatchPushVariable(DeriveItemKeys({"v4"}, engine.data_subkey()),
                                          BatchEncrypt({record}, engine.data_subkey()));
    LogCapture log;
    if (!c.trains) {
      ExpectThrowWithMessage<std::invalid_argument>([&] { index->TrainIndex(Training()); }, kTooFew);
      EXPECT_FALSE(index->IsTrained());
      EXPECT_EQ(EngineOf(*index)->counters().at(0), 12u);  // list 0 still holds every entry
      continue;
    }
    index->TrainIndex(Training());
    ExpectTrainedWithout(*index, c.lists, ids, "v4", log);
  }
}

// Failures met before the lists are cleared leave the stores untouched.
TEST(EncryptedIndexTrainTest, RefusalsOfTheItemsComeBeforeTheListsAreCleared) {
  struct Case {
    std::string label;
    bool gpu;
    std::string metadata;
    std::string message;
  };
  for (const Case& c : {Case{"gpu", true, "", kCuda},
                        Case{"metadata", false, "{not json",
                             "Item metadata is not valid JSON: syntax error while parsing object key - invalid "
                             "literal at byte 3"}}) {
    SCOPED_TRACE(c.label);
    auto server = std::make_shared<FakeServer>();
    Stored stored(server);
    // Upsert refuses such metadata, so it is stored past the index, as an
    // older build might have left it.
    ItemBatch odd;
    odd.input_tokens = {0};
    odd.item_ids = {"odd"};
    odd.payloads = Matrix<uint8_t>(std::vector<uint8_t>(12, 0), 12);
    odd.metadata = {c.metadata};
    testing::EngineOf(*stored.index)->AddItems(odd);
    stored.index->use_gpu = c.gpu;
    server->calls.clear();
    EXPECT_THROW(
        {
          try {
            stored.index->TrainIndex(Training());
          } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
            throw;
          }
        },
        std::exception);
    EXPECT_FALSE(stored.index->IsTrained());
    EXPECT_TRUE(stored.index->quantizer->coarse_codebooks.empty());
    EXPECT_EQ(CallsOf(*server, "DeleteIndex"), 0u);
    EXPECT_EQ(CallsOf(*server, "PushConfigItem"), 0u);
    stored.index->use_gpu = false;
    stored.index->Delete({"odd"});
    stored.ExpectEveryItemIntact(*stored.index);
  }
}

// A store failing while training reads, before the lists are cleared,
// fails the training and leaves the stores as they were: counting the
// records, the one read of every record that the training holds; with
// nothing held, the seeding read and a later read of k-means.
TEST(EncryptedIndexTrainTest, AStoreFailureBeforeTheListsAreClearedChangesNothing) {
  const struct {
    std::string method;
    int nth;
    bool holds_records;
  } cases[] = {{"GetItemCount", 1, true},
               {"BatchGetVariable", 1, true},
               {"BatchGetVariable", 1, false},
               {"BatchGetVariable", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.nth) + (c.holds_records ? " held" : " not held"));
    auto server = std::make_shared<FakeServer>();
    Stored stored(server);
    if (!c.holds_records) testing::IndexInspector::SetTrainingHoldBudget(*stored.index, 0);
    server->calls.clear();
    server->FailNth(c.method, c.nth, "DATA");
    ExpectThrowWithMessage<std::runtime_error>([&] { stored.index->TrainIndex(Training()); }, "injected failure");
    EXPECT_FALSE(stored.index->IsTrained());
    EXPECT_EQ(CallsOf(*server, "DeleteIndex"), 0u);
    EXPECT_EQ(CallsOf(*server, "BatchPushVariable"), 0u);
    EXPECT_EQ(CallsOf(*server, "PushConfigItem"), 0u);
    EXPECT_EQ(server->Of("DATA").count(kTrainingMarkerKey), 0u);
    stored.ExpectEveryItemIntact(*stored.index);
    stored.index->TrainIndex(Training());
    stored.ExpectEveryItemIntact(*stored.index);
  }
}

// Training counts the records instead of reading each to see that it is
// stored. A count that matches although an item's record is gone (a stray
// value in the DATA store beside it) still leaves that item out: meeting
// it starts the training again with every record parsed.
TEST(EncryptedIndexTrainTest, AMissingRecordThatTheCountHidesTakesNoPart) {
  auto server = std::make_shared<FakeServer>();
  Stored stored(server);
  IndexEngine& engine = *EngineOf(*stored.index);
  const std::vector<uint64_t> gone = DeriveItemKeys({"v5"}, engine.data_subkey());
  server->Of("DATA").erase(gone[0]);
  server->Of("DATA")[12345] = {1, 2, 3};
  LogCapture log;
  stored.index->TrainIndex(Training());
  ExpectTrainedWithout(*stored.index, 3, stored.ids, "v5", log);
}

struct ReAddFault {
  std::string label;
  std::string method;
  std::string store;
  int nth;
  std::string message;
  bool holds_records = true;  // else the move reads every record again
};

class TrainReAddFault : public ::testing::TestWithParam<ReAddFault> {};

// What a training failure that could be undone at once adds to its cause.
constexpr const char* kUndone =
    "; the training was undone: the index is untrained with every item found, and the call may be repeated";

// A failure once the lists are cleared puts every item back into list 0 of
// an untrained index, stored as such, and reports the original error.
TEST_P(TrainReAddFault, KeepsEveryItem) {
  const ReAddFault& c = GetParam();
  auto server = std::make_shared<FakeServer>();
  Stored stored(server);
  if (!c.holds_records) testing::IndexInspector::SetTrainingHoldBudget(*stored.index, 0);
  LogCapture log;
  server->FailNth(c.method, c.nth, c.store);
  ExpectThrowWithMessage<std::runtime_error>([&] { stored.index->TrainIndex(Training()); }, c.message + kUndone);
  EXPECT_EQ(server->Of("DATA").count(kTrainingMarkerKey), 0u) << "the marker goes once the training is undone";
  EXPECT_FALSE(stored.index->IsTrained());
  EXPECT_TRUE(stored.index->quantizer->coarse_codebooks.empty());
  EXPECT_EQ(EngineOf(*stored.index)->RetrieveItems({0}).item_ids.size(), stored.ids.size());
  stored.ExpectEveryItemIntact(*stored.index);
  const std::vector<std::string> critical = log.Messages("CRITICAL");
  EXPECT_NE(std::find(critical.begin(), critical.end(),
                      "Training failed after the lists were cleared; storing every item in list 0 again."),
            critical.end());

  auto reopened = stored.Reopen();
  EXPECT_FALSE(reopened->IsTrained());
  stored.ExpectEveryItemIntact(*reopened);
  // The index can be trained once the stores work again.
  reopened->TrainIndex(Training());
  stored.ExpectEveryItemIntact(*reopened);
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, TrainReAddFault,
    ::testing::Values(
        ReAddFault{"clearing_lists", "DeleteIndex", "INDEX", 1, "injected failure"},
        // Records stay in the DATA store; with nothing held they are read
        // again for the move: reads 1 to 3 seed and train k-means and assign
        // the lists; read 4 is the move's.
        ReAddFault{"re_reading_records", "BatchGetVariable", "DATA", 4, "Error ingesting: injected failure", false},
        ReAddFault{"rewriting_params", "PushConfigItem", "CONFIG", 1, "injected failure"},
        ReAddFault{"field_summaries", "BatchPushVariable", "INDEX", 1,
                   "Error ingesting: Error updating metadata: injected failure"},
        ReAddFault{"label_entries", "BatchPushVariable", "INDEX", 2, "Error ingesting: injected failure"},
        ReAddFault{"records", "BatchPushVariable", "DATA", 1, "Error ingesting: injected failure"},
        // INDEX writes 1 and 2 mark the index as training and put that mark
        // back once the lists are emptied.
        ReAddFault{"counter_map", "PushItem", "INDEX", 3, "Error ingesting: injected failure"},
        ReAddFault{"serialized_index", "PushConfigItem", "CONFIG", 2, "injected failure"}),
    [](const ::testing::TestParamInfo<ReAddFault>& info) { return info.param.label; });

struct Interruption {
  std::string label;
  std::string method;  // the server goes away at this call, and stays away until the training returns
  std::string store;
  int nth;
  std::string message;  // the training's failure; empty: it succeeds
  bool marker_left;
  bool trained_after;  // what the next writer or load leaves
};

class InterruptedTraining : public ::testing::TestWithParam<Interruption> {};

constexpr const char* kLeft =
    "; the training could not be undone now: the next write call, train() or load_index of the index puts it back "
    "untrained with every item found";

// The server goes away while a training changes the lists, so that not even
// the undo can run. The next write call of the handle, or a new load,
// finishes the training (or undoes it) before anything else: every item is
// then read whole and found by an exhaustive query, and the index can be
// trained.
TEST_P(InterruptedTraining, IsFinishedByTheNextWriteCallOrLoad) {
  const Interruption& c = GetParam();
  for (const bool by_load : {false, true}) {
    SCOPED_TRACE(by_load ? "load" : "write call");
    auto server = std::make_shared<FakeServer>();
    Stored stored(server);
    LogCapture log;
    server->GoDownAt(c.method, c.nth, c.store);
    if (c.message.empty()) {
      stored.index->TrainIndex(Training());
    } else {
      ExpectThrowWithMessage<std::runtime_error>([&] { stored.index->TrainIndex(Training()); }, c.message);
    }
    server->down = false;
    EXPECT_EQ(server->Of("DATA").count(kTrainingMarkerKey), c.marker_left ? 1u : 0u);
    std::unique_ptr<EncryptedIndex> reopened;
    EncryptedIndex* next = stored.index.get();
    if (by_load) {
      reopened = stored.Reopen();
      next = reopened.get();
    } else {
      stored.index->Delete({"never stored"});
    }
    EXPECT_EQ(server->Of("DATA").count(kTrainingMarkerKey), 0u);
    EXPECT_EQ(next->IsTrained(), c.trained_after);
    stored.ExpectEveryItemIntact(*next);
    if (!c.trained_after) {
      next->TrainIndex(Training());
      stored.ExpectEveryItemIntact(*next);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, InterruptedTraining,
    ::testing::Values(
        Interruption{"storing_the_marker", "PushItem", "DATA", 1, "server down; nothing of this call was stored",
                     false, false},
        Interruption{"clearing_lists", "DeleteIndex", "INDEX", 1, std::string("server down") + kLeft, true, false},
        Interruption{"moving_records", "BatchPushVariable", "DATA", 1,
                     std::string("Error ingesting: server down") + kLeft, true, false},
        Interruption{"serialized_index", "PushConfigItem", "CONFIG", 2, std::string("server down") + kLeft, true,
                     false},
        Interruption{"removing_the_marker", "DeleteItem", "DATA", 1, "", true, true}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return info.param.label; });

// A client with the GPU flag that opens a stored index is refused before
// the training reads or changes anything.
TEST(EncryptedIndexTrainTest, AnEngineWithTheGpuFlagIsRefusedBeforeAnythingIsRead) {
  auto server = std::make_shared<FakeServer>();
  Stored stored(server);
  Client gpu_client = ServerClient(server);
  gpu_client.gpu_accelerate = true;
  auto loaded = gpu_client.LoadIndex("items", testing::kIndexKey, 0, nullptr);
  server->calls.clear();
  ExpectThrowWithMessage<std::runtime_error>([&] { loaded->TrainIndex(Training()); }, kCuda);
  EXPECT_TRUE(server->calls.empty());
  stored.ExpectEveryItemIntact(*stored.index);
}

// Training stores the items again a bounded chunk at a time. A failure
// after some chunks already sit in their new lists still loses no item:
// every item, stored or not, goes back into list 0 with its contents. The
// move takes each item's record from what the assignment held, or reads it
// again past what was held (none, the first of two chunks, all): either
// way every item ends whole in its list.
TEST(EncryptedIndexTrainTest, AFailureAfterSomeChunksAreStoredKeepsEveryItem) {
  const Matrix<float> vectors = ClusteredVectors(4, 11250, 2, 11);
  const std::vector<std::string> ids = NumberedIds(vectors.rows);
  std::vector<std::vector<uint8_t>> contents;
  for (const std::string& id : ids) contents.push_back(Bytes("contents of " + id));
  const auto expect_every_item = [&](EncryptedIndex& index) {
    const std::vector<ItemRecord> items = index.Get(ids, {});
    ASSERT_EQ(items.size(), ids.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].id, ids[i]);
      EXPECT_EQ(items[i].vector, std::vector<float>(vectors.Row(i), vectors.Row(i) + 2));
      EXPECT_EQ(items[i].contents, contents[i]);
    }
  };
  // 40,000 items make one chunk at this width; a held item takes its row
  // and two strings.
  constexpr uint64_t kFirstChunk = 40000 * (2 * sizeof(float) + 2 * sizeof(std::string)) + 40000 * 8;
  for (const uint64_t held : {uint64_t{0}, kFirstChunk, uint64_t{1} << 30}) {
    SCOPED_TRACE("hold budget " + std::to_string(held));
    auto server = std::make_shared<FakeServer>();
    Client client = ServerClient(server);
    auto index = NewIndex(client, 2, 4, DistanceMetric::SquaredEuclidean);
    testing::IndexInspector::SetTrainingHoldBudget(*index, held);
    index->Upsert(vectors, ids, contents, {});
    // The first chunk's records (40,000 of 45,000 at this width) take four
    // DATA writes; the fifth belongs to the second chunk.
    server->FailNth("BatchPushVariable", 5, "DATA");
    ExpectThrowWithMessage<std::runtime_error>([&] { index->TrainIndex(Training()); },
                                               std::string("Error ingesting: injected failure") + kUndone);
    EXPECT_FALSE(index->IsTrained());
    EXPECT_EQ(EngineOf(*index)->RetrieveItems({0}).item_ids.size(), ids.size());
    expect_every_item(*index);
    index->TrainIndex(Training());
    expect_every_item(*index);
    uint64_t listed = 0;
    for (uint32_t list = 0; list < 4; ++list) listed += EngineOf(*index)->RetrieveItems({list}).item_ids.size();
    EXPECT_EQ(listed, ids.size());
  }
}

// An engine failure while adding to a trained index is reported with one
// prefix and logged once.
TEST(EncryptedIndexTrainTest, EngineFailureOfATrainedUpsertIsWrappedOnce) {
  constexpr const char* kFailedUpsert =
      "Error ingesting: injected failure; 0 of 1 items of this call were stored and are found; the call may be "
      "repeated";
  auto server = std::make_shared<FakeServer>();
  Stored stored(server);
  stored.index->TrainIndex(Training());
  server->FailNth("BatchPushVariable", 1, "DATA");
  LogCapture log;
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { stored.index->Upsert(Matrix<float>({0, 0, 0}, 3), {"new"}, {}, {}); }, kFailedUpsert);
  EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{kFailedUpsert});
}

struct OutOfMemoryCase {
  std::string label;
  bool trained;
  std::string store;
  std::string method;
  std::string operation;  // "query", "train" or "upsert"
};

class OutOfMemory : public ::testing::TestWithParam<OutOfMemoryCase> {};

// Running out of memory leaves as std::bad_alloc (MemoryError in Python),
// never as a store failure, and a training still keeps every item.
TEST_P(OutOfMemory, LeavesAsItself) {
  const OutOfMemoryCase& c = GetParam();
  auto server = std::make_shared<FakeServer>();
  auto plan = std::make_shared<testing::OutOfMemoryPlan>();
  Client client = ServerClient(server);
  client.store_factory = testing::OutOfMemoryStoreFactory(server, plan);
  Stored stored(client);
  if (c.trained) stored.index->TrainIndex(Training());
  *plan = {c.store, c.method, 1};
  if (c.operation == "query") {
    EXPECT_THROW(stored.index->Query(stored.vectors, Params(5, 3)), std::bad_alloc);
  } else if (c.operation == "upsert") {
    EXPECT_THROW(stored.index->Upsert(Matrix<float>({0, 0, 0}, 3), {"new"}, {}, {}), std::bad_alloc);
  } else {
    EXPECT_THROW(stored.index->TrainIndex(Training()), std::bad_alloc);
  }
  EXPECT_EQ(plan->countdown, 0);
  EXPECT_EQ(stored.index->IsTrained(), c.trained);
  stored.ExpectEveryItemIntact(*stored.index);
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, OutOfMemory,
    ::testing::Values(OutOfMemoryCase{"query_untrained", false, "DATA", "BatchGetVariable", "query"},
                      OutOfMemoryCase{"query_trained", true, "DATA", "BatchGetVariable", "query"},
                      OutOfMemoryCase{"upsert_trained", true, "DATA", "BatchPushVariable", "upsert"},
                      OutOfMemoryCase{"train_fetch", false, "DATA", "BatchGetVariable", "train"},
                      OutOfMemoryCase{"train_re_add", false, "DATA", "BatchPushVariable", "train"}),
    [](const ::testing::TestParamInfo<OutOfMemoryCase>& info) { return info.param.label; });

TEST(EncryptedIndexTrainTest, TrainQuantizersReplacesTheCodebookOnlyOnSuccess) {
  Client client = MemoryClient();
  auto index = NewIndex(client, 2, 2, DistanceMetric::Euclidean);
  index->TrainQuantizers(Matrix<float>({0, 0, 0, 1, 9, 9, 9, 8}, 2), Training());
  ASSERT_EQ(index->quantizer->coarse_codebooks.size(), 1u);
  const std::vector<float> trained = index->quantizer->coarse_codebooks[0].centroids.data;
  EXPECT_FALSE(index->IsTrained());  // the flag is the caller's business
  EXPECT_THROW(index->TrainQuantizers(Matrix<float>(), Training()), std::invalid_argument);
  EXPECT_EQ(index->quantizer->coarse_codebooks.at(0).centroids.data, trained);
}

struct SerializeRefusalCase {
  std::string label;
  bool deleted;
  Matrix<float> vectors;
  bool runtime_error;
  std::string message;
};

class TrainAndSerializeRefusal : public ::testing::TestWithParam<SerializeRefusalCase> {};

TEST_P(TrainAndSerializeRefusal, TrainsNothing) {
  const SerializeRefusalCase& c = GetParam();
  Client client = MemoryClient();
  auto index = NewIndex(client, 4, 2, DistanceMetric::Euclidean);
  if (c.deleted) index->DeleteIndex();
  LogCapture log;
  const auto call = [&] { index->TrainAndSerialize(c.vectors, Training(), false); };
  if (c.runtime_error) {
    ExpectThrowWithMessage<std::runtime_error>(call, c.message);
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{c.message});
  } else {
    ExpectThrowWithMessage<std::invalid_argument>(call, c.message);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.message});
  }
  EXPECT_FALSE(index->IsTrained());
  EXPECT_TRUE(index->quantizer->coarse_codebooks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, TrainAndSerializeRefusal,
    ::testing::Values(
        SerializeRefusalCase{"not_connected", true, Matrix<float>(4, 4), true, kNotConnected},
        SerializeRefusalCase{"no_vectors", false, Matrix<float>(0, 4), false, "Training vectors cannot be empty."},
        SerializeRefusalCase{"no_vectors_no_width", false, Matrix<float>(), false,
                             "Training vectors cannot be empty."},
        SerializeRefusalCase{"narrow", false, Matrix<float>(4, 3), false,
                             "The dimension of the vectors provided (3) doesn't match the index configuration (4)."},
        SerializeRefusalCase{"wide", false, Matrix<float>(4, 5), false,
                             "The dimension of the vectors provided (5) doesn't match the index configuration (4)."}),
    [](const ::testing::TestParamInfo<SerializeRefusalCase>& info) { return info.param.label; });

TEST(EncryptedIndexTrainTest, TrainAndSerializeReturnsTheTrainedIndex) {
  for (bool delete_index : {false, true}) {
    SCOPED_TRACE(delete_index);
    auto server = std::make_shared<FakeServer>();
    Stored stored(server);
    const Matrix<float> training = ClusteredVectors(3, 20, 3, 77);
    // Fewer vectors than lists are no refusal here, and a trained index is trained again.
    stored.index->TrainAndSerialize(Matrix<float>({1, 2, 3}, 3), Training(), false);
    const std::vector<uint8_t> bytes = stored.index->TrainAndSerialize(training, Training(0), delete_index);
    EXPECT_TRUE(stored.index->IsTrained());
    ASSERT_NE(EngineOf(*stored.index), nullptr);
    const SerializedIndexContents contents = DeserializeIndex(bytes);
    EXPECT_EQ(contents.index_name, "items");
    EXPECT_TRUE(contents.is_trained);
    EXPECT_EQ(contents.config->dimension, 3u);
    EXPECT_EQ(contents.config->NLists(), 3u);
    ASSERT_EQ(contents.quantizer.coarse_codebooks.size(), 1u);
    const Matrix<float>& centroids = contents.quantizer.coarse_codebooks[0].centroids;
    EXPECT_EQ(centroids.data, stored.index->quantizer->coarse_codebooks.at(0).centroids.data);
    // No iterations: the centroids are seeds, each one of the training vectors.
    for (uint64_t r = 0; r < centroids.rows; ++r) {
      bool found = false;
      for (uint64_t i = 0; i < training.rows && !found; ++i) {
        found = std::equal(centroids.Row(r), centroids.Row(r) + 3, training.Row(i));
      }
      EXPECT_TRUE(found) << "centroid " << r;
    }
    if (delete_index) {
      EXPECT_TRUE(stored.index->Get(stored.ids, {}).empty());
      EXPECT_TRUE(server->config_items.empty());
    } else {
      EXPECT_EQ(stored.index->Get(stored.ids, {}).size(), stored.ids.size());
    }
    // The bytes make a trained index on in-memory stores.
    auto loaded = MemoryClient().LoadSerializedIndex(bytes, testing::kIndexKey, nullptr);
    EXPECT_TRUE(loaded->IsTrained());
    EXPECT_EQ(loaded->quantizer->coarse_codebooks.at(0).centroids.data, centroids.data);
  }
}

}  // namespace encrypted_index_train_test
}  // namespace tavrel

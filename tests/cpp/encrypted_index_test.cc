// EncryptedIndex: Upsert (validation, repeated ids, engine failures), Get,
// Delete and DeleteIndex, over in-memory and instrumented stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "core/unique_ids.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "testing/index_inspector.h"
#include "testing/fake_keystore.h"
#include "testing/log_capture.h"
#include "testing/team_size.h"

namespace tavrel {
namespace encrypted_index_test {

using testing::EngineOf;

using testing::FakeServer;
using testing::FakeStoreFactory;
using testing::LogCapture;

// The text that every call on a disconnected handle gives, both as thrown and as logged.
constexpr const char* kNotConnectedText =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling this function.";

// A fixed 32-byte key whose byte i is 0xA0 + i, running from 0xA0 up to 0xBF, shared by every test
// here.
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}();

DBConfig At(Location location) { return DBConfig{location, std::nullopt, std::nullopt}; }

// An untrained index of dimension 2 whose stores live on `server`.
std::unique_ptr<EncryptedIndex> IndexOn(const std::shared_ptr<FakeServer>& server, bool gpu = false) {
  // The client is configured for three REDIS stores, then store_factory is replaced so that all
  // stores live on the fake server.
  Client client(At(Location::REDIS), At(Location::REDIS), At(Location::REDIS), 0, gpu);
  client.store_factory = FakeStoreFactory(server);
  return client.CreateIndex("items", kKey, IndexIVFFlat(2, 4, DistanceMetric::Euclidean), 0, nullptr);
}

// Values are read row-major in rows of cols values: Rows({1, 2, 3, 4}) is two rows of two, and
// Rows({1, 2, 3}, 3) is one row of three.
Matrix<float> Rows(std::vector<float> values, uint64_t cols = 2) { return Matrix<float>(std::move(values), cols); }

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Returns what() of an Exception thrown by call, or "not thrown" if none is thrown; exceptions of
// other types propagate and fail the test.
template <typename Exception, typename Call>
std::string TextOf(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "not thrown";
}

struct UpsertCase {
  std::string label;
  Matrix<float> vectors;
  std::vector<std::string> ids;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  std::string message;
};

class UpsertRefusal : public ::testing::TestWithParam<UpsertCase> {};

// The call log is cleared after creation, so any store call made by the refused upsert would show
// up.
TEST_P(UpsertRefusal, LogsAndStoresNothing) {
  const UpsertCase& c = GetParam();
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  server->calls.clear();
  LogCapture log;
  EXPECT_EQ(TextOf<std::invalid_argument>([&] { index->Upsert(c.vectors, c.ids, c.contents, c.metadata); }),
            c.message);
  // Each refusal is logged exactly once at ERROR, with the thrown text.
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.message});
  EXPECT_TRUE(server->calls.empty());
}

// Empty contents and metadata lists are accepted elsewhere, so these cases give one entry for two
// vectors or two entries for one. The width case sends 3 values to an index of dimension 2.
INSTANTIATE_TEST_SUITE_P(
    EncryptedIndex, UpsertRefusal,
    ::testing::Values(
        UpsertCase{"nothing", Matrix<float>(), {}, {}, {}, "Vectors and IDs cannot be empty."},
        UpsertCase{"no_ids", Rows({1, 2}), {}, {}, {}, "Mismatch between the number of vectors and IDs."},
        UpsertCase{"more_ids", Rows({1, 2}), {"a", "b"}, {}, {}, "Mismatch between the number of vectors and IDs."},
        UpsertCase{"width", Rows({1, 2, 3}, 3), {"a"}, {}, {},
                   "The dimension of the vectors provided (3) doesn't match the index configuration (2)."},
        UpsertCase{"contents", Rows({1, 2, 3, 4}), {"a", "b"}, {Bytes("x")}, {},
                   "Mismatch between the number of vectors and items."},
        UpsertCase{"metadata", Rows({1, 2, 3, 4}), {"a", "b"}, {}, {"{}"},
                   "Mismatch between the number of vectors and metadata."},
        UpsertCase{"metadata_long", Rows({1, 2}), {"a"}, {}, {"{}", "{}"},
                   "Mismatch between the number of vectors and metadata."}),
    [](const ::testing::TestParamInfo<UpsertCase>& info) { return info.param.label; });

TEST(EncryptedIndexTest, UpsertThenGetEveryField) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  // b has empty contents and blank metadata, and c has the empty object, so each form is checked
  // through the round trip.
  index->Upsert(Rows({1, 2, 3, 4, 5, 6}), {"a", "b", "c"}, {Bytes("alpha"), {}, Bytes("gamma")},
                {"{\"k\": 1}", "", "{}"});
  // Items come back in the order requested (c, a, b), not in upsert order.
  const auto items = index->Get({"c", "a", "b"}, {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "c");
  EXPECT_EQ(items[0].vector, (std::vector<float>{5, 6}));
  EXPECT_EQ(items[0].contents, Bytes("gamma"));
  EXPECT_EQ(items[0].metadata, "{}");
  EXPECT_EQ(items[1].id, "a");
  EXPECT_EQ(items[1].metadata, "{\"k\": 1}");
  EXPECT_EQ(items[2].id, "b");
  EXPECT_TRUE(items[2].contents.empty());
  EXPECT_EQ(items[2].metadata, "");
}

// Include codes 0, 1 and 2 select vector, metadata and contents. Repeats do no harm, an unknown
// code like 7 selects nothing but the id, and an empty list selects everything.
TEST(EncryptedIndexTest, GetFillsOnlyTheRequestedFields) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2}), {"a"}, {Bytes("alpha")}, {"{\"k\": 1}"});
  struct Case {
    std::vector<int32_t> include;
    bool vector, metadata, contents;
  };
  for (const Case& c : {Case{{0}, true, false, false}, Case{{1}, false, true, false}, Case{{2}, false, false, true},
                        Case{{2, 0, 2}, true, false, true}, Case{{7}, false, false, false},
                        Case{{}, true, true, true}}) {
    const auto items = index->Get({"a"}, c.include);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "a");
    EXPECT_EQ(items[0].vector.empty(), !c.vector);
    EXPECT_EQ(items[0].metadata.empty(), !c.metadata);
    EXPECT_EQ(items[0].contents.empty(), !c.contents);
  }
}

TEST(EncryptedIndexTest, GetSkipsUnknownIdsAndRepeatsRequestedOnes) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2, 3, 4}), {"x", "y"}, {}, {});
  std::vector<std::string> ids;
  // The unknown m is skipped, while x, asked for twice, appears twice in request order.
  for (const auto& item : index->Get({"x", "m", "y", "x"}, {0})) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "x"}));

  LogCapture log;
  EXPECT_TRUE(index->Get({}, {}).empty());
  // Even an empty request logs its two INFO lines with a count of 0.
  EXPECT_EQ(log.Messages("INFO"), (std::vector<std::string>{"Get 0", "Retrieving 0 items"}));
}

TEST(EncryptedIndexTest, GetRefusesARecordWhoseLengthsOverrunIt) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  // An authentic record (encrypted under the data subkey) that claims a
  // 200-byte id in a 12-byte record.
  std::vector<uint8_t> record = {0, 0, 0, 0, 200, 0, 0, 0, 'a', 0, 0, 0};
  // Encrypted under the data subkey and pushed under a's derived key, the record decrypts in Get,
  // which must then parse it.
  const auto blob = BatchEncrypt({record}, EngineOf(*index)->data_subkey());
  const auto key = DeriveItemKeys({"a"}, EngineOf(*index)->data_subkey());
  EngineOf(*index)->data_store().BatchPushVariable(key, blob);
  // The error names the item by its place in the request, 0 here, not by its id.
  EXPECT_EQ(TextOf<std::runtime_error>([&] { index->Get({"a"}, {}); }), "Stored record of item 0 is malformed.");
}

TEST(EncryptedIndexTest, RepeatedIdsKeepTheFirstOccurrenceAndWarn) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  LogCapture log;
  ::testing::internal::CaptureStderr();
  // a appears at positions 0 and 2, and only position 0's vector, contents and metadata are kept.
  index->Upsert(Rows({1, 1, 2, 2, 3, 3}), {"a", "b", "a"}, {Bytes("first"), Bytes("b"), Bytes("second")},
                {"{\"n\": 1}", "", "{\"n\": 3}"});
  // The warning reaches standard error with a newline and the log once, however many repeats there
  // are.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: Duplicate IDs detected. Skipping duplicate IDs.\n");
  const auto warnings = log.Messages("WARNING");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Warning: Duplicate IDs detected. Skipping duplicate IDs."), 1);
  const auto items = index->Get({"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{1, 1}));
  EXPECT_EQ(items[0].contents, Bytes("first"));
  EXPECT_EQ(items[0].metadata, "{\"n\": 1}");
  EXPECT_EQ(items[1].vector, (std::vector<float>{2, 2}));
  // DATA holds two records, one for a and one for b.
  EXPECT_EQ(server->Of("DATA").size(), 2u);
}

TEST(EncryptedIndexTest, ALaterUpsertReplacesTheItem) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2}), {"a"}, {Bytes("old")}, {"{\"v\": 1}"});
  // The second upsert passes no contents or metadata, and the item loses its old ones instead of
  // keeping them.
  index->Upsert(Rows({3, 4}), {"a"}, {}, {});
  const auto items = index->Get({"a"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{3, 4}));
  EXPECT_TRUE(items[0].contents.empty());
  EXPECT_EQ(items[0].metadata, "");
  EXPECT_EQ(server->Of("DATA").size(), 1u);
}

TEST(EncryptedIndexTest, EngineFailuresAreReportedNotSwallowed) {
  struct Case {
    bool gpu;
    std::string fail_method;
    std::string fail_store;
    std::string message;
  };
  // The GPU case fails before any store call, while the other case makes the first DATA push fail.
  for (const Case& c : {Case{true, "", "", "Error ingesting: CUDA support is required"},
                        Case{false, "BatchPushVariable", "DATA", "Error ingesting: injected failure"}}) {
    auto server = std::make_shared<FakeServer>();
    auto index = IndexOn(server, c.gpu);
    if (!c.fail_method.empty()) server->FailNth(c.fail_method, 1, c.fail_store);
    LogCapture log;
    const std::string text = TextOf<std::runtime_error>([&] { index->Upsert(Rows({1, 2}), {"a"}, {}, {}); });
    // rfind at position 0 checks that the text begins with the message, since the injected text
    // may carry more after it.
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    // Either failure is logged once at CRITICAL, with the same text that was thrown.
    ASSERT_EQ(log.Messages("CRITICAL").size(), 1u);
    EXPECT_EQ(log.Messages("CRITICAL")[0], text);
    // In both cases nothing reaches DATA.
    EXPECT_TRUE(server->Of("DATA").empty());
  }
}

TEST(EncryptedIndexTest, DeleteRemovesRecordsAndContentsOnly) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2, 3, 4}), {"a", "b"}, {Bytes("A"), Bytes("B")}, {});
  const size_t index_entries = server->Of("INDEX").size();
  // An empty delete does nothing, and the unknown id is passed over.
  index->Delete({});
  index->Delete({"a", "never"});
  EXPECT_TRUE(index->Get({"a"}, {}).empty());
  EXPECT_EQ(index->Get({"b"}, {}).size(), 1u);
  EXPECT_EQ(server->Of("DATA").size(), 1u);
  EXPECT_EQ(server->Of("ITEMS").size(), 2u) << "b's contents and the items marker";
  // Delete removes data records and contents but not list entries, so the INDEX store keeps its
  // size.
  EXPECT_EQ(server->Of("INDEX").size(), index_entries) << "list entries stay";
}

TEST(EncryptedIndexTest, DeleteIndexClearsTheStoresAndDisconnects) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2}), {"a"}, {Bytes("A")}, {"{}"});
  // The handle is reset: no engine, no name, untrained, no config, a cleared key and no codebooks.
  index->DeleteIndex();
  EXPECT_EQ(EngineOf(*index), nullptr);
  EXPECT_EQ(index->IndexName(), "");
  EXPECT_FALSE(index->IsTrained());
  EXPECT_EQ(index->CopyIndexConfig(), nullptr);
  EXPECT_EQ(testing::IndexInspector::Key(*index), (std::array<uint8_t, 32>{}));
  EXPECT_TRUE(index->quantizer->coarse_codebooks.empty());
  // The data, items and config stores are emptied too.
  EXPECT_TRUE(server->Of("DATA").empty());
  EXPECT_TRUE(server->Of("ITEMS").empty());
  EXPECT_TRUE(server->config_items.empty());
}

TEST(EncryptedIndexTest, OperationsOnADeletedIndexReportNotConnected) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->DeleteIndex();
  LogCapture log;
  // Only Upsert throws logic_error, logged at ERROR; the four calls after it throw runtime_error,
  // each logged at CRITICAL, hence the count of 4.
  EXPECT_EQ(TextOf<std::logic_error>([&] { index->Upsert(Rows({1, 2}), {"a"}, {}, {}); }), kNotConnectedText);
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{kNotConnectedText});
  EXPECT_EQ(TextOf<std::runtime_error>([&] { index->Get({"a"}, {}); }), kNotConnectedText);
  EXPECT_EQ(TextOf<std::runtime_error>([&] { index->Delete({"a"}); }), kNotConnectedText);
  EXPECT_EQ(TextOf<std::runtime_error>([&] { index->DeleteIndex(); }), kNotConnectedText);
  EXPECT_EQ(TextOf<std::runtime_error>([&] { index->SerializeIndex(); }), kNotConnectedText);
  EXPECT_EQ(log.Messages("CRITICAL").size(), 4u);
}

// The deletion marker goes first and the CONFIG entries (with it) last: a
// failure of the marker's write deletes nothing; a later one leaves the
// index listed and marked, and the call made again finishes it.
TEST(EncryptedIndexTest, AFailedDeleteIndexLeavesTheIndexConnected) {
  struct Case {
    std::string method;
    std::string store;
    bool began;
    bool state_left = true;  // the INDEX store still holds the state entry, in its deleting phase
  };
  const std::string not_begun =
      "Could not delete index items: injected failure; the deletion did not begin, and the call made again deletes "
      "the index.";
  const std::string unfinished =
      "Could not delete index items: injected failure; the deletion did not finish. This call made again finishes "
      "it, and so does, from any process, create_index() with the same name and key followed by delete_index() on "
      "the index it returns.";
  // Only a failure of the marker's push, the first write, leaves the deletion not begun. When the
  // CONFIG clearing fails, the INDEX store is already emptied, so no state entry is left to refuse
  // calls.
  const std::vector<Case> cases = {
      {"PushConfigItem", "CONFIG", false},
      {"DeleteIndex", "DATA", true},
      {"DeleteIndex", "ITEMS", true},
      {"DeleteIndex", "INDEX", true},
      {"DeleteIndex", "CONFIG", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " of " + c.store);
    auto server = std::make_shared<FakeServer>();
    auto index = IndexOn(server);
    index->Upsert(Rows({1, 2}), {"a"}, {}, {});
    // The first call of that method on that store fails.
    server->FailNth(c.method, 1, c.store);
    EXPECT_EQ(TextOf<std::runtime_error>([&] { index->DeleteIndex(); }), c.began ? unfinished : not_begun);
    // Whatever fails, the handle stays connected under its name.
    EXPECT_NE(EngineOf(*index), nullptr);
    EXPECT_EQ(index->IndexName(), "items");
    // The listing entry items.ixb survives every failure, and the marker items.ixd exists exactly
    // when the deletion began.
    EXPECT_EQ(server->config_items.count("items.ixb"), 1u) << "listed until the end";
    EXPECT_EQ(server->config_items.count("items.ixd"), c.began ? 1u : 0u);
    if (!c.began) {
      // If the deletion did not begin, the index serves calls as before.
      EXPECT_EQ(index->Get({"a"}, {}).size(), 1u);
    } else if (c.state_left) {
      // Begun, the deletion refuses every other call, this handle's too.
      EXPECT_EQ(TextOf<std::runtime_error>([&] { index->Get({"a"}, {}); }),
                "Index items is being deleted: a delete_index() call began and has not finished. This handle "
                "serves no other call; delete_index() on it finishes the deletion.");
    }
    index->DeleteIndex();  // made again, it finishes
    EXPECT_EQ(EngineOf(*index), nullptr);
    // After the retry every store is empty and the config entries are gone.
    for (const char* store : {"INDEX", "DATA", "ITEMS"}) EXPECT_TRUE(server->Of(store).empty()) << store;
    EXPECT_TRUE(server->config_items.empty());
  }
}

// A deletion that stopped part-way (its process gone) left entries and its
// marker under the name and key; a new index of that name and key removes
// them first, so nothing of the deleted index comes back.
TEST(EncryptedIndexTest, ANewIndexUnderTheNameOfAnUnfinishedDeletionHoldsNothingOfIt) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2, 3, 4}), {"a", "b"}, {Bytes("A"), Bytes("B")}, {});
  // Failing the INDEX store's deletion leaves its entries behind, and the reset handle stands for
  // a process that never retries.
  server->FailNth("DeleteIndex", 1, "INDEX");
  EXPECT_THROW(index->DeleteIndex(), std::runtime_error);
  index.reset();
  ASSERT_GT(server->Of("INDEX").size(), 1u) << "the deletion stopped before the INDEX store";
  // Creating the same name under the same key clears what the earlier deletion left.
  auto again = IndexOn(server);
  EXPECT_TRUE(server->Of("DATA").empty());
  // The new counter map and the new index's state entry alone.
  EXPECT_EQ(server->Of("INDEX").size(), 2u);
  EXPECT_EQ(server->Of("INDEX").count(kCounterMapKey), 1u);
  EXPECT_EQ(server->Of("INDEX").count(kIndexStateKey), 1u);
  EXPECT_EQ(server->Of("ITEMS").size(), 1u) << "the new items marker alone";
  EXPECT_EQ(server->config_items.count("items.ixd"), 0u);
  again->Upsert(Rows({5, 6}), {"c"}, {}, {});
  // Only c comes back; a and b went with the cleared entries.
  const auto items = again->Get({"a", "b", "c"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "c");
}

// The same name under another key is another index: its unfinished
// deletion is neither finished nor taken over by a create under this key.
TEST(EncryptedIndexTest, AnUnfinishedDeletionUnderAnotherKeyKeepsTheName) {
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  index->Upsert(Rows({1, 2}), {"a"}, {}, {});
  server->FailNth("DeleteIndex", 1, "DATA");
  EXPECT_THROW(index->DeleteIndex(), std::runtime_error);
  const auto config_before = server->config_items;
  const auto data_before = server->Of("DATA");
  Client client(At(Location::REDIS), At(Location::REDIS), At(Location::REDIS), 0, false);
  client.store_factory = FakeStoreFactory(server);
  // Flipping the lowest bit of the first byte makes a different key.
  std::array<uint8_t, 32> other_key = kKey;
  other_key[0] ^= 1;
  // The create fails because the name is taken, and the config entries are left as they were.
  EXPECT_EQ(TextOf<std::runtime_error>([&] {
              client.CreateIndex("items", other_key, IndexIVFFlat(2, 4, DistanceMetric::Euclidean), 0, nullptr);
            }),
            "Failed to create index: Index name items already exists");
  EXPECT_EQ(server->config_items, config_before);
  index->DeleteIndex();  // its own handle still finishes it
  // DATA held a's record before the retry, so the retry had something to clear.
  EXPECT_FALSE(data_before.empty());
  EXPECT_TRUE(server->config_items.empty());
}

TEST(EncryptedIndexTest, LifecycleOnInMemoryStores) {
  auto index = Client(At(Location::MEMORY), At(Location::MEMORY), At(Location::MEMORY), 0, false)
                   .CreateIndex("memory", kKey, IndexIVFFlat(2, 3, DistanceMetric::Cosine), 0, nullptr);
  // The second upsert replaces b, giving it contents B and metadata {}.
  index->Upsert(Rows({1, 2, 3, 4}), {"a", "b"}, {Bytes("A"), {}}, {"{\"k\": 1}", ""});
  index->Upsert(Rows({5, 6}), {"b"}, {Bytes("B")}, {"{}"});
  auto items = index->Get({"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(items[0].contents, Bytes("A"));
  EXPECT_EQ(items[0].metadata, "{\"k\": 1}");
  EXPECT_EQ(items[1].vector, (std::vector<float>{5, 6}));
  EXPECT_EQ(items[1].contents, Bytes("B"));
  EXPECT_EQ(items[1].metadata, "{}");
  index->Delete({"a"});
  // After deleting a, only b remains, asked for with its vector only.
  items = index->Get({"a", "b"}, {0});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "b");
  index->DeleteIndex();
  EXPECT_EQ(EngineOf(*index), nullptr);
  // The deleted handle refuses Get with a runtime_error.
  EXPECT_THROW(index->Get({"b"}, {}), std::runtime_error);
}

TEST(EncryptedIndexTest, SharedByThreads) {
  auto index = Client(At(Location::MEMORY), At(Location::MEMORY), At(Location::MEMORY), 0, false)
                   .CreateIndex("shared", kKey, IndexIVFFlat(2, 1, DistanceMetric::Euclidean), 0, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each upsert, read and sometimes delete their own ids on one shared index.
    threads.emplace_back([&index, t] {
      for (int round = 0; round < 25; ++round) {
        const std::string id = std::to_string(t) + "-" + std::to_string(round);
        index->Upsert(Rows({float(t), float(round)}), {id}, {}, {});
        index->Get({id}, {});
        // Rounds 0, 5, 10, 15 and 20 delete, which is five ids per thread.
        if (round % 5 == 0) index->Delete({id});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> ids;
  for (int t = 0; t < 4; ++t) {
    for (int round = 0; round < 25; ++round) ids.push_back(std::to_string(t) + "-" + std::to_string(round));
  }
  // 100 ids minus the 20 deleted leaves 80.
  EXPECT_EQ(index->Get(ids, {}).size(), 80u);
}

TEST(UniqueIdsTest, FirstOccurrences) {
  EXPECT_EQ(FirstOccurrences({}), std::vector<size_t>{});
  // The empty string counts as an id, so positions 0, 1 and 3 hold the first a, b and empty
  // string.
  EXPECT_EQ(FirstOccurrences({"a", "b", "a", "", "b", ""}), (std::vector<size_t>{0, 1, 3}));
  std::vector<std::string> many;
  // The ids cycle through 300 values, so the first occurrences are exactly positions 0 to 299.
  for (int i = 0; i < 1000; ++i) many.push_back(std::to_string(i % 300));
  const auto first = FirstOccurrences(many);
  ASSERT_EQ(first.size(), 300u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], i);
}

// Positions of first occurrences worked out one id at a time.
std::vector<size_t> FirstOccurrencesOneByOne(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> seen;
  std::vector<size_t> first;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (seen.insert(ids[i]).second) first.push_back(i);
  }
  return first;
}

TEST(UniqueIdsTest, LargeBatchesOnAnyTeamAgreeWithOneByOne) {
  // A fixed seed keeps the ids and the shuffle the same on every run.
  std::mt19937 rng(29);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases;
  const size_t n = 120000;  // enough ids for a team
  {
    Case distinct{"distinct", {}};
    for (size_t i = 0; i < n; ++i) distinct.ids.push_back("b" + std::to_string(i));
    cases.push_back(std::move(distinct));
  }
  {
    // Each value repeats at scattered places; some ids are long (heap
    // strings), some differ only after a zero byte or in their last byte.
    Case repeats{"scattered repeats", {}};
    for (size_t i = 0; i < n; ++i) {
      const uint32_t v = rng() % 40000;
      std::string id = std::to_string(v);
      // Multiples of 3 get 40 extra x characters, multiples of 5 end with a zero byte and z, and
      // multiples of 15 get both.
      if (v % 3 == 0) id += std::string(40, 'x');
      if (v % 5 == 0) id += std::string(1, '\0') + "z";
      repeats.ids.push_back(std::move(id));
    }
    cases.push_back(std::move(repeats));
  }
  {
    Case same{"one id throughout", std::vector<std::string>(n, "same")};
    // The one empty id in the middle makes the expected answer positions 0 and n / 2.
    same.ids[n / 2] = "";
    cases.push_back(std::move(same));
  }
  {
    // A whole batch again, in another order, after itself.
    Case twice{"the batch twice", {}};
    for (size_t i = 0; i < n / 2; ++i) twice.ids.push_back("i" + std::to_string(i));
    std::vector<std::string> again = twice.ids;
    std::shuffle(again.begin(), again.end(), rng);
    // Every id in the second half repeats one from the first, so the answer is positions 0 to n /
    // 2 - 1.
    twice.ids.insert(twice.ids.end(), again.begin(), again.end());
    cases.push_back(std::move(twice));
  }
  testing::TeamSizeGuard guard;
  for (const Case& c : cases) {
    const std::vector<size_t> expected = FirstOccurrencesOneByOne(c.ids);
    // Each case is checked with teams of 1, 3 and 8 threads against the one-by-one answer.
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(FirstOccurrences(c.ids), expected) << c.name << ", " << threads << " threads";
    }
  }
}

}  // namespace encrypted_index_test
}  // namespace tavrel

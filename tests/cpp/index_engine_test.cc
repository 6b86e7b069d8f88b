/*
 * Tests IndexEngine against a fake server (FakeEngine) that records every store call and keeps
 * each store's entries in maps, and against engines built from MemoryParams. The golden tests open
 * stored blobs with the golden keys and compare them byte for byte with independently computed
 * constants. The other tests check several things: the order of store calls after `Forget()`,
 * batching, what a failed store call leaves behind, opening a stored index, deletion, results that
 * do not depend on team size, and that key bytes are wiped when objects are destroyed. Most tests
 * follow the same sequence: create or load, add a batch, then read back through RetrieveItems or
 * the stores.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_count.h"
#include "engine/codec.h"
#include "engine/engine_config.h"
#include "engine/index_engine.h"
#include "engine/item_deserializer.h"
#include "testing/engine_fixture.h"
#include "testing/engine_golden.h"
#include "testing/log_capture.h"
#include "testing/team_size.h"

namespace tavrel::testing {
namespace index_engine_test {

// ---------------------------------------------------------------------------
// Every stored byte of the golden index, against the independent generator.

TEST(IndexEngineGoldenTest, StoresExactlyTheIndependentlyComputedEntries) {
  FakeEngine fake;
  // Creating the engine must build the four stores in this order and place each one in its golden
  // partition.
  auto engine = fake.Create();
  EXPECT_EQ(fake.server->built, (std::vector<std::string>{"INDEX", "DATA", "CONFIG", "ITEMS"}));
  EXPECT_EQ(fake.server->partition_of, (std::map<std::string, uint64_t>{{"INDEX", testing::golden::kPartitionINDEX},
                                                                        {"CONFIG", testing::golden::kPartitionCONFIG},
                                                                        {"ITEMS", testing::golden::kPartitionITEMS},
                                                                        {"DATA", testing::golden::kPartitionDATA}}));
  // The three subkeys derived from the index key are read as kKeySize raw bytes and must equal the
  // golden subkeys exactly.
  EXPECT_EQ(Bytes(engine->data_subkey(), engine->data_subkey() + kKeySize), testing::golden::kDataSubkey);
  EXPECT_EQ(Bytes(engine->content_subkey(), engine->content_subkey() + kKeySize), testing::golden::kContentSubkey);
  EXPECT_EQ(Bytes(engine->centroid_metadata_subkey(), engine->centroid_metadata_subkey() + kKeySize),
            testing::golden::kCentroidSubkey);
  // After creation the config store holds only the parameters entry, which opens under the index
  // key to the marked config.
  ASSERT_EQ(fake.server->config_items.size(), 1u);
  EXPECT_EQ(Open(fake.server->config_items.at("golden-index.ixp"), testing::golden::kIndexKey),
            testing::golden::kEngineConfigMarked);
  // Creation marks the INDEX store (a counter map of zeros) and the ITEMS store.
  EXPECT_EQ(Open(fake.server->Of("INDEX").at(testing::golden::kCounterMapKey), testing::golden::kIndexKey),
            Bytes(4 * testing::golden::kLists, 0));
  // Before any add, ITEMS holds nothing but its marker.
  ASSERT_EQ(fake.server->Of("ITEMS").size(), 1u);
  EXPECT_EQ(Open(fake.server->Of("ITEMS").at(testing::golden::kItemsMarkerKey), testing::golden::kIndexKey),
            testing::golden::kItemsMarker);

  // State is checked after every batch, cumulatively, so a later add must leave every earlier
  // label entry intact.
  for (size_t b = 0; b < testing::golden::kBatches.size(); ++b) {
    engine->AddItems(BatchOf(GoldenItems(b)));
    const auto& index = fake.server->Of("INDEX");
    const auto& data = fake.server->Of("DATA");
    const auto& items = fake.server->Of("ITEMS");
    // Label entries of every batch so far, plus the counter map.
    size_t entries = 1;
    // Label entries are compared as stored ciphertext, not decrypted, so their encryption must
    // reproduce the golden bytes exactly; each label must appear once.
    for (size_t done = 0; done <= b; ++done) {
      for (const auto& g : testing::golden::kBatches[done]) {
        ASSERT_EQ(index.count(g.label), 1u) << g.id;
        EXPECT_EQ(index.at(g.label), g.entry) << g.id;
        ++entries;
      }
    }
    // Equality rules out stray entries: every golden label plus the single counter map.
    EXPECT_EQ(index.size(), entries);
    const Bytes& map = index.at(testing::golden::kCounterMapKey);
    // The counter map holds four bytes per list; with kLists lists, its sealed size is
    // CipherBlobSize(4 * kLists).
    EXPECT_EQ(map.size(), CipherBlobSize(4 * testing::golden::kLists));
    EXPECT_EQ(Open(map, testing::golden::kIndexKey), testing::golden::kCounterMaps[b]);
    // The latest version of each id, one record and one contents value per id.
    std::map<std::string, const testing::golden::Item*> latest;
    for (size_t done = 0; done <= b; ++done) {
      // A later batch overwrites the map slot for a reused id, so only its newest record and
      // contents are expected.
      for (const auto& g : testing::golden::kBatches[done]) latest[g.id] = &g;
    }
    // DATA holds one record per distinct id; ITEMS holds one contents value per id plus its
    // marker.
    EXPECT_EQ(data.size(), latest.size());
    EXPECT_EQ(items.size(), latest.size() + 1) << "and the items marker";
    for (const auto& [id, g] : latest) {
      ASSERT_EQ(data.count(g->data_key), 1u) << id;
      // Records open under the data subkey and contents under the content subkey, never under the
      // index key.
      EXPECT_EQ(Open(data.at(g->data_key), testing::golden::kDataSubkey), g->record) << id;
      ASSERT_EQ(items.count(g->content_key), 1u) << id;
      EXPECT_EQ(Open(items.at(g->content_key), testing::golden::kContentSubkey), g->contents) << id;
    }
  }
  // After the handle is released, the stored counter map must equal golden kCounterMaps[1].
  engine.reset();
  EXPECT_EQ(Open(fake.server->Of("INDEX").at(testing::golden::kCounterMapKey), testing::golden::kIndexKey), testing::golden::kCounterMaps[1]);
}

TEST(IndexEngineGoldenTest, SummariesAreReadUnderTheirDerivedKey) {
  FakeEngine fake;
  auto engine = fake.Create();
  const Bytes summary = {1, 2, 3, 4};
  // The summary is planted directly in INDEX, sealed under the centroid subkey, so the read must
  // derive the same key from the path.
  fake.server->Of("INDEX")[testing::golden::kSummaryKey] = testing::Seal(summary, testing::golden::kCentroidSubkey);
  // Results follow request order; the "size" path has no entry and comes back as an empty Bytes
  // rather than being dropped.
  EXPECT_EQ(engine->LoadCentroidMetadata({"size", testing::golden::kSummaryPath}), (std::vector<Bytes>{{}, summary}));
}

// ---------------------------------------------------------------------------
// Reading back.

TEST(IndexEngineTest, FetchesListsInRequestOrder) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf(GoldenItems(0)));
  const auto batch0 = GoldenItems(0);  // a -> 2, bb -> 0, "" -> 2
  // ListsOf splits the flat batch into three lists using its token offsets; list 2 keeps insertion
  // order, a then "".
  auto lists = ListsOf(engine->RetrieveItems({0, 1, 2}), 3);
  EXPECT_EQ(lists[0], std::vector<TestItem>{batch0[1]});
  EXPECT_TRUE(lists[1].empty());
  EXPECT_EQ(lists[2], (std::vector<TestItem>{batch0[0], batch0[2]}));
  // Reversing the request reverses the lists, so output order follows the request, not the list
  // numbers.
  lists = ListsOf(engine->RetrieveItems({2, 0}), 2);
  EXPECT_EQ(lists[0], (std::vector<TestItem>{batch0[0], batch0[2]}));
  EXPECT_EQ(lists[1], std::vector<TestItem>{batch0[1]});
}

TEST(IndexEngineTest, NoListsOrOnlyEmptyListsReadNothingButTheCounterMap) {
  FakeEngine fake;
  auto engine = fake.Create();
  // Forget drops the creation calls, so Calls() shows only the two retrievals below.
  fake.Forget();
  CandidateBatch none = engine->RetrieveItems({});
  // token_indices are prefix offsets with one more entry than lists requested, so an empty request
  // still yields {0}.
  EXPECT_EQ(none.token_indices, std::vector<uint64_t>{0});
  CandidateBatch empty = engine->RetrieveItems({0, 2});
  EXPECT_EQ(empty.token_indices, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(empty.item_ids.empty());
  // Empty lists trigger no label reads: each retrieval reads only the counter map.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"INDEX.GetItem", "INDEX.GetItem"}));
}

TEST(IndexEngineTest, ItemsAreReadBackByKeyAndDeletedByKey) {
  // This runs in memory, so the stores are reached directly through data_store() and
  // items_store().
  IndexEngine engine(MemoryParams(), &Logger::Instance());
  const auto items = GoldenItems(0);
  engine.AddItems(BatchOf(items));

  const std::vector<std::string> ids = {"bb", "missing", "a"};
  // Keys are derived per id under each subkey; "missing" maps to a key that holds nothing.
  const auto data_keys = DeriveItemKeys(ids, engine.data_subkey());
  const auto content_keys = DeriveItemKeys(ids, engine.content_subkey());
  auto records = BatchDecrypt(engine.data_store().BatchGetVariable(data_keys), engine.data_subkey());
  auto contents = BatchDecrypt(engine.items_store().BatchGetVariable(content_keys), engine.content_subkey());
  // The empty record read for "missing" is dropped, so two items come back, in request order: bb,
  // then a.
  const auto read = DeserializeItemRecords(records, contents, static_cast<uint64_t>(engine.payload_size()));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, "bb");
  // The golden item bb carries no metadata and no contents, which come back as empty.
  EXPECT_EQ(read[0].metadata, "");
  EXPECT_EQ(read[0].vector_bytes, testing::FloatBytes(items[1].vector));
  EXPECT_TRUE(read[0].contents.empty());
  EXPECT_EQ(read[1].id, "a");
  EXPECT_EQ(read[1].metadata, items[0].metadata);
  EXPECT_EQ(read[1].contents, items[0].contents);

  // Deleting by key removes records and contents; the list no longer shows the item.
  engine.DeleteItems({"a"});
  // Position 2 of the key vectors is the key of "a".
  EXPECT_TRUE(engine.data_store().BatchGetVariable({data_keys[2]}).at(0).empty());
  EXPECT_TRUE(engine.items_store().BatchGetVariable({content_keys[2]}).at(0).empty());
  const auto lists = ListsOf(engine.RetrieveItems({2}), 1);
  // Only the "" item is left in list 2 after the delete.
  EXPECT_EQ(lists[0], std::vector<TestItem>{items[2]});
}

TEST(DeserializeItemRecordsTest, SkipsUnreadableRecordsAndMovesContents) {
  const auto& g = testing::golden::kItems;
  std::vector<Bytes> records = {g[0].record, {}, Bytes(g[1].record.begin(), g[1].record.end() - 1), Bytes(7, 0),
                                g[2].record};
  std::vector<Bytes> contents = {{1}, {2}, {3}, {4}};  // one short: the last record has none
  // Records and contents pair by position, so record 0 takes {1} and record 4, past the end of
  // contents, gets none.
  const auto out = DeserializeItemRecords(records, contents, testing::golden::kPayloadSize);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[0].metadata, g[0].metadata);
  EXPECT_EQ(out[0].contents, Bytes{1});
  // Contents are moved into the output rather than copied, which leaves the source slot empty.
  EXPECT_TRUE(contents[0].empty()) << "moved out";
  EXPECT_EQ(out[1].id, "");
  EXPECT_EQ(out[1].metadata, g[2].metadata);
  // vector_bytes is cut to the payload size passed in.
  EXPECT_EQ(out[1].vector_bytes.size(), testing::golden::kPayloadSize);
  EXPECT_TRUE(out[1].contents.empty());
}

// ---------------------------------------------------------------------------
// Store calls, in the order that keeps data safe.

// The name (a deletion marker, then the parameters), then entries of
// another index of this name and key, then the marks of the stores, and
// the parameters last.
TEST(IndexEngineTest, CreateAsksForTheNameThenWritesTheParameters) {
  FakeEngine fake;
  auto engine = fake.Create();
  // Mapping calls to steps: the two CONFIG existence checks, then the INDEX and DATA reads for
  // entries left by an earlier index, then the two store marks, and the CONFIG push last.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"CONFIG.ConfigItemExists", "CONFIG.ConfigItemExists",
                                                    "INDEX.GetItem", "DATA.GetItem", "INDEX.PushItem",
                                                    "ITEMS.PushItem", "CONFIG.PushConfigItem"}));
}

TEST(IndexEngineTest, AddReplacesEarlierVersionsByWritingTheNewOnes) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf({Item("x", 0), Item("y", 1)}));
  fake.Forget();
  // y is re-added with a new value in a new list, alongside the new z.
  engine->AddItems(BatchOf({Item("y", 2, 2.0f), Item("z", 2)}));
  // Sequence: read the counter map, write the updated counters, look up existing records, then
  // write contents, labels, and records, in that order.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"INDEX.GetItem", "INDEX.PushItem", "DATA.BatchGetVariable",
                                                    "ITEMS.BatchPushVariable", "INDEX.BatchPushVariable",
                                                    "DATA.BatchPushVariable"}));
  // y's record is replaced rather than duplicated: x, y, z.
  EXPECT_EQ(fake.server->Of("DATA").size(), 3u) << "one record per id";
  // Without contents, the earlier contents go, once the new records are stored.
  fake.Forget();
  engine->AddItems(BatchOf({Item("x", 0, 3.0f), Item("w", 0)}, /*contents=*/false));
  // No contents are written here; the old contents are deleted only after the DATA push succeeds.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"INDEX.GetItem", "INDEX.PushItem", "DATA.BatchGetVariable",
                                                    "INDEX.BatchPushVariable", "DATA.BatchPushVariable",
                                                    "ITEMS.BatchDeleteItems"}));
  // calls[5] is the ITEMS delete; its count is 1 because w is new and only x had contents.
  EXPECT_EQ(fake.server->calls[5].count, 1u) << "only x existed";
  // y and z keep their contents, and x's contents are gone.
  EXPECT_EQ(fake.server->Of("ITEMS").size(), 3u) << "contents of y and z, and the items marker";
  const auto lists = ListsOf(engine->RetrieveItems({0, 1, 2}), 3);
  // x, re-added to list 0, appears once with its new value, followed by w.
  EXPECT_EQ(lists[0], (std::vector<TestItem>{Item("x", 0, 3.0f), Item("w", 0)}));
  EXPECT_EQ(lists[1], std::vector<TestItem>{Item("y", 2, 2.0f)}) << "the old entry leads to the new record";
  EXPECT_EQ(lists[2], std::vector<TestItem>{Item("z", 2)});
}

// An engine of two lists on a fake server, and 25,000 items alternating
// between them: three storage batches.
struct ThreeBatches {
  ThreeBatches() {
    // Two lists, with the thread count passed to GoldenParams.
    IndexEngineParams params = GoldenParams(4);
    params.vocab_size = 2;
    engine = fake.Create(params);
    // i % 2 alternates the items, so each list gets 12,500 of the 25,000.
    for (int i = 0; i < 25000; ++i) items.push_back(Item("item-" + std::to_string(i), i % 2));
  }
  FakeEngine fake;
  std::unique_ptr<IndexEngine> engine;
  std::vector<TestItem> items;
};

TEST(IndexEngineTest, RecordsGoToTheStoresTenThousandAtATime) {
  ThreeBatches three;
  FakeEngine& fake = three.fake;
  auto& engine = three.engine;
  const std::vector<TestItem>& items = three.items;
  fake.Forget();
  // Adding without contents keeps ITEMS out of the pushes.
  engine->AddItems(BatchOf(items, /*contents=*/false));
  std::vector<std::string> pushes;
  std::vector<size_t> counts;
  for (const auto& call : fake.server->calls) {
    if (call.method == "BatchPushVariable") {
      pushes.push_back(call.Name());
      counts.push_back(call.count);
    }
  }
  // Each storage batch writes its labels to INDEX before its records to DATA.
  EXPECT_EQ(pushes, (std::vector<std::string>{"INDEX.BatchPushVariable", "DATA.BatchPushVariable",
                                              "INDEX.BatchPushVariable", "DATA.BatchPushVariable",
                                              "INDEX.BatchPushVariable", "DATA.BatchPushVariable"}));
  // 25,000 items split into 10,000 + 10,000 + 5,000 per store.
  EXPECT_EQ(counts, (std::vector<size_t>{10000, 10000, 10000, 10000, 5000, 5000}));
  EXPECT_EQ(fake.server->Of("ITEMS").size(), 1u) << "no contents: the items marker alone";
  const auto batch = engine->RetrieveItems({1, 0});
  // List 1 holds the odd items at offsets 0 to 12,500, and list 0 holds the even ones from 12,500
  // on; each list starts with its lowest item.
  EXPECT_EQ(batch.token_indices, (std::vector<uint64_t>{0, 12500, 25000}));
  EXPECT_EQ(batch.item_ids[0], "item-1");
  EXPECT_EQ(batch.item_ids[12500], "item-0");
}

// While one batch goes to the stores the next one is encrypted beside it; a
// store failure still leaves exactly the batches before it stored, and the
// items of later batches nowhere, whatever the team.
TEST(IndexEngineTest, AFailedBatchLeavesOnlyTheEarlierBatchesStored) {
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const testing::TeamSizeGuard restore;
    omp_set_num_threads(threads);
    ThreeBatches three;
    // The second DATA batch push fails, after the first batch was fully stored.
    three.fake.server->FailNth("BatchPushVariable", 2, "DATA");
    EXPECT_THROW(three.engine->AddItems(BatchOf(three.items, /*contents=*/false)), std::runtime_error);
    // Only the first batch's 10,000 records remain, with either team size.
    EXPECT_EQ(three.fake.server->Of("DATA").size(), 10000u);
    const auto batch = three.engine->RetrieveItems({0, 1});
    // The second batch's INDEX push comes before its failed DATA push, yet retrieval still shows
    // only the first batch's 10,000 items.
    ASSERT_EQ(batch.item_ids.size(), 10000u);
    EXPECT_EQ(batch.item_ids.front(), "item-0");
    // The first batch alternates too, so each list holds 5,000 of its items.
    EXPECT_EQ(batch.token_indices, (std::vector<uint64_t>{0, 5000, 10000}));
  }
}

// Records are read a run at a time (8,192 of these 2 KiB records): on a
// store that copies values out the next run is looked up while the team
// decrypts one, on one that keeps them in this process the team looks each
// run up first. Either way every stored record reaches `use` once with its
// own bytes and absent keys are skipped, at any team size; a lookup that
// fails beside the decryption is thrown.
TEST(IndexEngineTest, RecordsAreReadOnceEachAcrossRuns) {
  // Each record carries a 2,048-byte payload; 20,000 are stored.
  constexpr uint64_t kWidth = 2048;
  constexpr size_t kStored = 20000;
  ItemBatch batch;
  batch.payloads.rows = kStored;
  batch.payloads.cols = kWidth;
  batch.payloads.data.resize(kStored * kWidth);
  for (size_t i = 0; i < kStored; ++i) {
    batch.item_ids.push_back("record-" + std::to_string(i));
    batch.input_tokens.push_back(static_cast<uint32_t>(i % 2));
    // Byte b of row i is (i * 31 + b) mod 256; for example, row 1 starts at 31. Rows differ, so a
    // record paired with the wrong row fails the memcmp.
    for (uint64_t b = 0; b < kWidth; ++b) batch.payloads.Row(i)[b] = static_cast<uint8_t>(i * 31 + b);
  }
  // Every tenth key read is one that was never stored.
  std::vector<std::string> ids;
  for (size_t i = 0; i < kStored; ++i) {
    // i % 9 == 0 puts an absent id before every ninth stored id.
    if (i % 9 == 0) ids.push_back("absent-" + std::to_string(i));
    // Stored ids are read in reverse insertion order, so lookups do not follow write order.
    ids.push_back(batch.item_ids[kStored - 1 - i]);
  }
  for (const bool in_memory : {false, true}) {
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(in_memory ? "memory" : "copying store") + ", " + std::to_string(threads) + " threads");
      testing::TeamSizeGuard guard;
      IndexEngineParams params = in_memory ? MemoryParams(threads) : GoldenParams(threads);
      params.vocab_size = 2;
      params.payload_size = kWidth;
      FakeEngine fake;
      // The in-memory engine keeps values in this process; the fake store is the one that copies
      // them out.
      auto engine = in_memory ? std::make_unique<IndexEngine>(params, &Logger::Instance()) : fake.Create(params);
      engine->AddItems(batch);
      const std::vector<uint64_t> keys = DeriveItemKeys(ids, engine->data_subkey());
      std::vector<int> seen(keys.size(), 0);
      std::vector<uint8_t> intact(keys.size(), 0);
      // The callback receives the key's position i, which indexes seen, intact, and ids.
      engine->ReadRecords(
          keys.data(), keys.size(),
          [&](uint64_t i, const DataRecordView& record) {
            ++seen[i];
            // The number after '-' picks the source row; for example, "record-42" is checked
            // against row 42.
            const size_t item = std::stoul(ids[i].substr(ids[i].find('-') + 1));
            intact[i] = record.id == ids[i] && record.payload.size == kWidth &&
                        std::memcmp(record.payload.data, batch.payloads.Row(item), kWidth) == 0;
          },
          RegionPlan::InAPass());
      for (size_t i = 0; i < keys.size(); ++i) {
        const bool stored = ids[i].rfind("record-", 0) == 0;
        // Every stored id is seen exactly once with its own bytes, and absent ids are never passed
        // to the callback.
        ASSERT_EQ(seen[i], stored ? 1 : 0) << ids[i];
        ASSERT_EQ(intact[i], stored ? 1 : 0) << ids[i];
      }
      if (!in_memory) {
        // Failure injection exists only on the fake server, so only the copying store is checked
        // for a propagated lookup error.
        fake.server->FailNth("BatchGetVariable", 2, "DATA");
        try {
          engine->ReadRecords(keys.data(), keys.size(), [](uint64_t, const DataRecordView&) {});
          FAIL() << "the second run's lookup failed";
        } catch (const std::runtime_error& e) {
          // The injected message must come out of ReadRecords unchanged.
          EXPECT_STREQ(e.what(), "injected failure");
        }
      }
    }
  }
}

TEST(IndexEngineTest, AnEmptyAddWritesOnlyTheCounterMap) {
  FakeEngine fake;
  auto engine = fake.Create();
  LogCapture log;
  fake.Forget();
  // An empty batch still reads and rewrites the counter map, and it logs one warning about the
  // missing payload.
  engine->AddItems(ItemBatch());
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"INDEX.GetItem", "INDEX.PushItem"}));
  EXPECT_EQ(log.Messages("WARNING"), (std::vector<std::string>{"No token payload provided, using empty payload"}));
  EXPECT_TRUE(log.Contains("Adding 0 Items"));
}

TEST(IndexEngineTest, ContentsAreStoredOnlyForBatchesThatHaveThem) {
  FakeEngine fake;
  auto engine = fake.Create();
  std::vector<TestItem> items = {Item("c", 0), Item("d", 0)};
  // d has empty contents but belongs to a batch that has contents.
  items[1].contents.clear();
  engine->AddItems(BatchOf(items));
  const auto& stored = fake.server->Of("ITEMS");
  ASSERT_EQ(stored.size(), 3u) << "two contents and the items marker";
  const auto keys = DeriveItemKeys({"c", "d"}, engine->content_subkey());
  // kBlobOverhead is the sealed size of zero bytes, so d's stored blob carries no plaintext.
  EXPECT_EQ(stored.at(keys[1]).size(), kBlobOverhead) << "empty contents still get a blob";
  // Re-adding without contents removes the earlier contents and stores none.
  engine->AddItems(BatchOf({Item("c", 0, 2.0f)}, /*contents=*/false));
  // c's contents are deleted; d's contents and the marker remain, two entries in all.
  EXPECT_EQ(stored.count(keys[0]), 0u);
  EXPECT_EQ(stored.size(), 2u);
}

// ---------------------------------------------------------------------------
// Opening a stored index.

TEST(IndexEngineTest, LoadExistingTakesSizesFromStorage) {
  FakeEngine fake;
  // The creating engine is a temporary, released at the end of this statement after storing batch
  // 0.
  fake.Create()->AddItems(BatchOf(GoldenItems(0)));
  IndexEngineParams other = GoldenParams();
  other.tree_depth = 7;
  other.vocab_size = 99;
  // Every size is set differently from the stored index, to show that Load ignores these fields.
  other.payload_size = 3;
  fake.Forget();
  auto engine = fake.Load(other);
  // The counter map is read with the index-state entry, in one request.
  EXPECT_EQ(fake.Calls(),
            (std::vector<std::string>{"CONFIG.LoadConfigItem", "INDEX.SetItemSize", "INDEX.BatchGetVariable"}));
  // 32 is the tree depth of the stored config, not the 7 passed in.
  EXPECT_EQ(engine->tree_depth(), 32);
  EXPECT_EQ(engine->vocab_size(), testing::golden::kLists);
  EXPECT_EQ(engine->payload_size(), static_cast<int64_t>(testing::golden::kPayloadSize));
  // Batch 0 puts bb in list 0 and a and "" in list 2, giving counters {1, 0, 2}.
  EXPECT_EQ(engine->counters(), (std::vector<uint32_t>{1, 0, 2}));
  const auto batch0 = GoldenItems(0);
  const auto lists = ListsOf(engine->RetrieveItems({2}), 1);
  EXPECT_EQ(lists[0], (std::vector<TestItem>{batch0[0], batch0[2]}));
  // It keeps adding where the stored counters stand.
  engine->AddItems(BatchOf(GoldenItems(1)));
  // Adding batch 1 after a load must reach the same counter map as the fresh engine in the golden
  // test.
  EXPECT_EQ(Open(fake.server->Of("INDEX").at(testing::golden::kCounterMapKey), testing::golden::kIndexKey), testing::golden::kCounterMaps[1]);
}

TEST(IndexEngineTest, LoadExistingFailures) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeServer&)> damage;
    std::string message;
  };
  const std::string ixp = "golden-index.ixp";
  // Each case creates and releases an index, damages its parameters entry, and expects Load to
  // fail with the exact message.
  const std::vector<Case> cases = {
      {"missing entry", [&](testing::FakeServer& s) { s.config_items.erase(ixp); },
       "Config item not found: golden-index.ixp"},
      {"flipped byte", [&](testing::FakeServer& s) { s.config_items[ixp][20] ^= 0x01; },
       "the key does not open index golden-index (Failed to decrypt 1 ciphertexts)"},
      {"empty value", [&](testing::FakeServer& s) { s.config_items[ixp].clear(); },
       "Data size must be a multiple of the number of columns"},
      {"empty plaintext",
       [&](testing::FakeServer& s) { s.config_items[ixp] = testing::Seal({}, testing::golden::kIndexKey); },
       "Could not deserialize index config: buffer is empty"},
      {"not a table",
       [&](testing::FakeServer& s) { s.config_items[ixp] = testing::SealRow(Bytes(40, 0xAB), testing::golden::kIndexKey); },
       "Could not deserialize index config: buffer is invalid"},
      {"negative list count",
       [&](testing::FakeServer& s) {
         // The second field is the list count; -1 is refused as an invalid buffer.
         s.config_items[ixp] = testing::SealRow(SerializeEngineParams({32, -1, 8, 8, ""}), testing::golden::kIndexKey);
       },
       "Could not deserialize index config: buffer is invalid"},
      // Sizes no index may have are refused before anything is sized by them.
      {"list count above the bound",
       [&](testing::FakeServer& s) {
         // (1 << 24) + 1 = 16,777,217 lists, one over the 16,777,216 bound.
         s.config_items[ixp] = testing::SealRow(SerializeEngineParams({32, (1 << 24) + 1, 8, 8, ""}), testing::golden::kIndexKey);
       },
       "n_lists cannot be above 16777216."},
      {"payload above the bound",
       [&](testing::FakeServer& s) {
         // (4 << 20) + 4 = 4,194,308 payload bytes is 1,048,577 four-byte floats, one over the
         // 1,048,576 dimension bound.
         s.config_items[ixp] = testing::SealRow(SerializeEngineParams({32, 3, (4 << 20) + 4, 8, ""}), testing::golden::kIndexKey);
       },
       "Vector dimension cannot be above 1048576."},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    fake.Create().reset();
    c.damage(*fake.server);
    fake.Forget();
    try {
      fake.Load();
      FAIL() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // Whatever the failure, the config read is the only store call made.
    for (const auto& call : fake.Calls()) EXPECT_EQ(call, "CONFIG.LoadConfigItem") << c.name << ": nothing else";
  }
}

TEST(IndexEngineTest, LoadingWithTheWrongKeyTouchesNoCounter) {
  FakeEngine fake;
  fake.Create()->AddItems(BatchOf(GoldenItems(0)));
  IndexEngineParams params = GoldenParams();
  // Flipping the top bit of the first key byte is enough to make the config unreadable.
  params.index_key[0] ^= 0x80;
  fake.Forget();
  try {
    fake.Load(params);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the key does not open index golden-index (Failed to decrypt 1 ciphertexts)");
  }
  // The load stops at the config, so the counter map is never read.
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"CONFIG.LoadConfigItem"});
}

TEST(IndexEngineTest, SerializedIndexEntryIsEncryptedUnderTheIndexKey) {
  FakeEngine fake;
  auto engine = fake.Create();
  const Bytes serialized = {9, 8, 7};
  engine->StoreSerializedIndex(serialized);
  const Bytes stored = fake.server->config_items.at("golden-index.ixb");
  // The stored value is the three plaintext bytes plus the fixed blob overhead.
  EXPECT_EQ(stored.size(), 3 + kBlobOverhead);
  EXPECT_EQ(Open(stored, testing::golden::kIndexKey), serialized);
  // LoadEncryptedConfig reads back exactly what was stored.
  EXPECT_EQ(engine->LoadEncryptedConfig("golden-index.ixb"), serialized);
  engine->StoreSerializedIndex(serialized);
  EXPECT_NE(fake.server->config_items.at("golden-index.ixb"), stored) << "a fresh IV for every write";
  // An empty serialized index is refused.
  EXPECT_THROW(engine->StoreSerializedIndex({}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Clearing an index.

TEST(IndexEngineTest, DeleteIndexKeepingTheConfig) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf(GoldenItems(0)));
  // false keeps the config: INDEX and DATA are cleared while ITEMS keeps its contents and marker.
  engine->DeleteIndex(false);
  EXPECT_TRUE(fake.server->Of("INDEX").empty());
  EXPECT_TRUE(fake.server->Of("DATA").empty());
  EXPECT_EQ(fake.server->Of("ITEMS").size(), 4u) << "three contents and the items marker";
  // The in-memory counters are reset along with the stores.
  EXPECT_EQ(engine->counters(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(Open(fake.server->config_items.at("golden-index.ixp"), testing::golden::kIndexKey),
            testing::golden::kEngineConfigMarked);
  // List 2 held a and "" before the delete; now it reads empty.
  EXPECT_TRUE(ListsOf(engine->RetrieveItems({0, 1, 2}), 3)[2].empty());
  engine.reset();
  EXPECT_TRUE(fake.server->Of("INDEX").empty()) << "a released handle writes nothing; no map reads as zeros";
}

TEST(IndexEngineTest, DeleteIndexAllLeavesNothingBehind) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf(GoldenItems(0)));
  engine->StoreSerializedIndex({1});
  // true also removes the config entries, including the serialized index stored above.
  engine->DeleteIndex(true);
  engine.reset();
  for (const char* store : {"INDEX", "DATA", "ITEMS", "CONFIG"}) EXPECT_TRUE(fake.server->Of(store).empty()) << store;
  EXPECT_TRUE(fake.server->config_items.empty());
}

TEST(IndexEngineTest, DeleteIndexReportsAStoreThatKeptItsEntries) {
  for (const std::string store : {"INDEX", "DATA", "ITEMS"}) {
    FakeEngine fake;
    auto engine = fake.Create();
    engine->AddItems(BatchOf(GoldenItems(0)));
    // A stuck store keeps its entries through deletion.
    fake.server->stuck.insert(store);
    const std::string word = store == "INDEX" ? "index" : store == "DATA" ? "data" : "items";
    try {
      engine->DeleteIndex(true);
      FAIL() << store;
    } catch (const std::runtime_error& e) {
      // The error names the store whose entries survived, in lowercase.
      EXPECT_EQ(std::string(e.what()), "Some items in the " + word + " backing store weren't deleted");
    }
  }
}

// ---------------------------------------------------------------------------
// Threads: the stored bytes and the fetched rows do not depend on the team size.

TEST(IndexEngineTest, SameEntriesAndRowsWhateverTheThreadCount) {
  struct Run {
    // Sorted maps make the comparison independent of write order.
    std::map<uint64_t, Bytes> index;  // label entries (counter map removed)
    std::map<uint64_t, Bytes> records;
    std::vector<std::vector<TestItem>> lists;
  };
  auto run = [](int threads, size_t n) {
    FakeEngine fake;
    auto engine = fake.Create(GoldenParams(threads));
    std::vector<TestItem> items;
    for (size_t i = 0; i < n; ++i) items.push_back(Item("id" + std::to_string(i), i % 3, static_cast<float>(i)));
    engine->AddItems(BatchOf(items));
    Run out;
    out.index = fake.server->Of("INDEX");
    // Only the label entries are compared, without the counter map.
    out.index.erase(kCounterMapKey);
    // Records are compared after decryption under the data subkey.
    for (const auto& [key, blob] : fake.server->Of("DATA")) out.records[key] = Open(blob, testing::golden::kDataSubkey);
    out.lists = ListsOf(engine->RetrieveItems({2, 0, 1}), 3);
    return out;
  };
  // Item i goes to list i % 3; results at 3 and 8 threads must match a single-thread run exactly.
  for (size_t n : {2, 7, 500}) {
    const Run one = run(1, n);
    // Each item produces exactly one label entry.
    EXPECT_EQ(one.index.size(), n);
    for (int threads : {3, 8}) {
      const Run other = run(threads, n);
      EXPECT_EQ(other.index, one.index) << n << " items, " << threads << " threads";
      EXPECT_EQ(other.records, one.records) << n << " items, " << threads << " threads";
      EXPECT_EQ(other.lists, one.lists) << n << " items, " << threads << " threads";
    }
  }
}

TEST(IndexEngineTest, ThreadCountOfZeroOrLessKeepsTheRuntimeDefaultAndAHugeOneIsCapped) {
  // The caller's team size is saved and restored at the end, because each engine constructor below
  // changes it.
  const int before = omp_get_max_threads();
  struct Case {
    int32_t cpu_threads;
    int expected;
  };
  // The cap must be at least kThreadsPerCpu, which the huge cases below rely on.
  ASSERT_GE(MaxTeamSize(), kThreadsPerCpu);
  // Zero and negative counts leave the 5 set just before, 2 is taken as given, and oversized
  // counts are clamped to MaxTeamSize().
  for (const Case& c : {Case{0, 5}, Case{-3, 5}, Case{2, 2}, Case{100000, MaxTeamSize()},
                        Case{INT32_MAX, MaxTeamSize()}}) {
    omp_set_num_threads(5);
    IndexEngine engine(MemoryParams(c.cpu_threads), &Logger::Instance());
    EXPECT_EQ(omp_get_max_threads(), c.expected) << c.cpu_threads;
  }
  omp_set_num_threads(before);
}

// However loaded the machine, a region may use at least the calling thread
// and never more CPUs than the runtime sees; answers between measurements
// come from the cache.
TEST(IndexEngineTest, IdleCpusStayWithinTheCpusTheRuntimeSees) {
  // IdleCpus must report at least the calling thread and at most the processors the runtime sees.
  const int cpus = omp_get_num_procs();
  for (int sample = 0; sample < 3; ++sample) {
    const int idle = IdleCpus();
    EXPECT_GE(idle, 1);
    EXPECT_LE(idle, cpus);
    // Sleeping past kIdleSampleMs lets each later sample come from a new measurement rather than
    // the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSampleMs + 20));
  }
}

// An engine's memory follows the lists it uses: seeds are derived for the
// lists items go to or are read from, never for every list up front.
TEST(IndexEngineTest, SeedsAreDerivedOnlyForTheListsUsed) {
  IndexEngineParams params = MemoryParams();
  // 1 << 24 = 16,777,216 lists, the upper bound; deriving every seed up front would be visible in
  // derived_seeds().
  params.vocab_size = 1 << 24;
  IndexEngine engine(params, &Logger::Instance());
  EXPECT_EQ(engine.derived_seeds(), 0u);
  const std::vector<TestItem> items = {Item("a", 3), Item("b", 9000000), Item("c", 3)};
  engine.AddItems(BatchOf(items));
  // Items go to only two lists, 3 and 9,000,000, so exactly two seeds exist.
  EXPECT_EQ(engine.derived_seeds(), 2u);
  const auto lists = ListsOf(engine.RetrieveItems({9000000, 3, 77}), 3);
  EXPECT_EQ(lists[0], std::vector<TestItem>{items[1]});
  EXPECT_EQ(lists[1], (std::vector<TestItem>{items[0], items[2]}));
  // List 77 was never written and reads empty.
  EXPECT_TRUE(lists[2].empty());
  // Reading list 77 may derive at most one more seed.
  EXPECT_LE(engine.derived_seeds(), 3u);
}

// ---------------------------------------------------------------------------
// Keys never outlive the engine.

// The bytes an object left in its storage after its destructor ran; read
// through volatile so the compiler keeps the reads.
template <size_t N>
Bytes Remains(const unsigned char (&storage)[N]) {
  // The volatile reads cannot be dropped as reads of dead storage.
  const volatile unsigned char* p = storage;
  Bytes out(N);
  for (size_t i = 0; i < N; ++i) out[i] = p[i];
  return out;
}

TEST(SecretKeyTest, WipesItselfWhenDestroyed) {
  // Placement new into raw storage keeps the bytes readable after the destructor runs.
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  auto* key = new (storage) SecretKey();
  std::fill(key->data(), key->data() + kKeySize, 0x5A);
  key->~SecretKey();
  // The whole object must be zeroed, not only its key bytes.
  EXPECT_EQ(Remains(storage), Bytes(sizeof(SecretKey), 0));
}

TEST(IndexEngineTest, DestroyedEngineLeavesNoKeyBytesInItsStorage) {
  alignas(IndexEngine) unsigned char storage[sizeof(IndexEngine)];
  // The engine is built in place so its own bytes can be searched after destruction.
  auto* engine = new (storage) IndexEngine(MemoryParams(), &Logger::Instance());
  engine->AddItems(BatchOf(GoldenItems(0)));  // builds the seeds too
  engine->~IndexEngine();
  const std::vector<const std::vector<uint8_t>*> secrets = {&testing::golden::kIndexKey, &testing::golden::kNameKey,
                                                            &testing::golden::kDataSubkey, &testing::golden::kContentSubkey,
                                                            &testing::golden::kCentroidSubkey};
  const Bytes remains = Remains(storage);
  for (const auto* secret : secrets) {
    // No secret, whether the index key, name key, or any of the subkeys, may appear anywhere in
    // the destroyed engine's bytes.
    EXPECT_EQ(std::search(remains.begin(), remains.end(), secret->begin(), secret->end()), remains.end());
  }
}

}  // namespace index_engine_test
}  // namespace tavrel::testing

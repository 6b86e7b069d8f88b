// The engine under damaged stores, failing stores and hostile batches.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/codec.h"
#include "engine/index_engine.h"
#include "engine/write_failure.h"
#include "testing/engine_fixture.h"
#include "testing/engine_golden.h"
#include "testing/log_capture.h"
#include "testing/out_of_memory_store.h"
#include "testing/team_size.h"

namespace tavrel::testing {
namespace engine_faults_test {

// Runs f and returns the what() text of the std::exception it throws, so each case can compare one
// string. An exception not derived from std::exception is not caught here and reaches the test
// itself.
std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // The tests compare against this exact text to check that a call succeeded, as in the second
  // create and the not-refused name cases.
  return "(nothing thrown)";
}

// Puts a chosen counter state in place directly, without going through AddItems. The counters are
// encoded and sealed under the golden index key, then written over the map kept under
// kCounterMapKey in the INDEX store.
void StoreCounterMap(FakeEngine& fake, const std::vector<uint32_t>& counters) {
  fake.server->Of("INDEX")[kCounterMapKey] = SealRow(EncodeCounterMap(counters), testing::golden::kIndexKey);
}

// Reads back the map a writer left. .at throws when no map is stored at all. A decode failure is
// recorded as a non-fatal expectation, and the vector is still returned.
std::vector<uint32_t> StoredCounters(FakeEngine& fake) {
  std::vector<uint32_t> counters;
  EXPECT_TRUE(DecodeCounterMap(Open(fake.server->Of("INDEX").at(kCounterMapKey), testing::golden::kIndexKey), &counters));
  return counters;
}

// ---------------------------------------------------------------------------
// The counter map.

TEST(CounterMapTest, LengthNotAMultipleOfFourIsAnError) {
  FakeEngine fake;
  auto engine = fake.Create();
  // The five bytes are sealed with the right key, so only the length check is left to fail: 5 is
  // not a multiple of 4.
  fake.server->Of("INDEX")[kCounterMapKey] = SealRow(Bytes(5, 1), testing::golden::kIndexKey);
  const std::string message = "The stored counter map is damaged: its length is not a multiple of 4 bytes";
  // After this, Calls() holds only the calls of the three attempts below.
  fake.Forget();
  LogCapture log;
  // Adding, fetching and loading each open the map, and each throws the same message. That is why
  // three identical ERROR lines are expected.
  EXPECT_EQ(ThrownBy([&] { engine->AddItems(BatchOf({Item("x", 0)})); }), message);
  EXPECT_EQ(ThrownBy([&] { engine->RetrieveItems({0}); }), message);
  EXPECT_EQ(ThrownBy([&] { fake.Load(); }), message);
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>(3, message));
  // Only reads and the item-size setting are allowed here, so none of the three failed attempts
  // wrote an item, entry or map.
  for (const auto& call : fake.Calls()) {
    EXPECT_TRUE(call == "INDEX.GetItem" || call == "INDEX.BatchGetVariable" || call == "CONFIG.LoadConfigItem" ||
                call == "INDEX.SetItemSize")
        << call;
  }
}

TEST(CounterMapTest, AnotherListCountIsResizedWithAWarning) {
  struct Case {
    std::vector<uint32_t> stored;
    std::vector<uint32_t> after_add;  // one item added to list 2
    std::string warning;
  };
  // The index has 3 lists. {4, 1} is padded with a 0 to {4, 1, 0}, and {4, 1, 0, 7, 7} is cut to
  // {4, 1, 0}. The add to list 2 then gives {4, 1, 1} in both cases.
  const std::vector<Case> cases = {
      {{4, 1}, {4, 1, 1}, "The stored counter map holds 2 lists but the index has 3; it is resized to 3 lists"},
      {{4, 1, 0, 7, 7}, {4, 1, 1}, "The stored counter map holds 5 lists but the index has 3; it is resized to 3 lists"},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    auto engine = fake.Create();
    StoreCounterMap(fake, c.stored);
    LogCapture log;
    engine->AddItems(BatchOf({Item("x", 2)}));
    EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{c.warning});
    EXPECT_EQ(StoredCounters(fake), c.after_add);
    // The item added after the resize is stored under list 2's new counter and is found there.
    EXPECT_EQ(ListsOf(engine->RetrieveItems({2}), 1)[0], std::vector<TestItem>{Item("x", 2)});
  }
}

// A reader keeps the map it opened last; whatever another writer (or a
// restore of older bytes) puts in the store must still be what it reads.
TEST(CounterMapTest, AReaderFollowsEveryStoredMap) {
  FakeEngine fake;
  auto writer = fake.Create();
  auto reader = fake.Load();
  // Fetches list 0 through the reader, not the writer. When ListsOf yields no list, the size
  // expectation records the failure and an empty list is returned, so the test does not index past
  // the end.
  const auto list0 = [&] {
    const std::vector<std::vector<TestItem>> lists = ListsOf(reader->RetrieveItems({0}), 1);
    EXPECT_EQ(lists.size(), 1u);
    return lists.empty() ? std::vector<TestItem>{} : lists[0];
  };
  EXPECT_TRUE(list0().empty());

  writer->AddItems(BatchOf({Item("a", 0)}));
  // Keeps the sealed bytes of the one-item map, so they can be put back further down.
  const Bytes one_item = fake.server->Of("INDEX").at(kCounterMapKey);
  EXPECT_EQ(list0(), std::vector<TestItem>{Item("a", 0)});
  // The reader's fetch opened the map the writer saved, so its counters follow it without a
  // reload.
  EXPECT_EQ(reader->counters(), (std::vector<uint32_t>{1, 0, 0}));

  writer->AddItems(BatchOf({Item("b", 0)}));
  EXPECT_EQ(list0(), (std::vector<TestItem>{Item("a", 0), Item("b", 0)}));
  EXPECT_EQ(reader->counters(), (std::vector<uint32_t>{2, 0, 0}));

  // Older bytes put back: the reader goes back to their counters, and the
  // writer's next add starts from them too.
  fake.server->Of("INDEX")[kCounterMapKey] = one_item;
  EXPECT_EQ(list0(), std::vector<TestItem>{Item("a", 0)});
  EXPECT_EQ(reader->counters(), (std::vector<uint32_t>{1, 0, 0}));
  // The writer starts from the restored {1, 0, 0}. Adding c to list 1 saves {1, 1, 0}, and nothing
  // past a is overwritten in list 0.
  writer->AddItems(BatchOf({Item("c", 1)}));
  EXPECT_EQ(StoredCounters(fake), (std::vector<uint32_t>{1, 1, 0}));
  // The reader does not see the writer's save until it next reads. Only its fetch at the next step
  // opens the new map and moves it to {1, 1, 0}.
  EXPECT_EQ(reader->counters(), (std::vector<uint32_t>{1, 0, 0}));
  reader->RetrieveItems({1});
  EXPECT_EQ(reader->counters(), (std::vector<uint32_t>{1, 1, 0}));

  // The same counters sealed anew are other bytes: opened and checked again.
  StoreCounterMap(fake, {1, 1, 0});
  // These counters equal the reader's current ones, yet the reader must open the new bytes rather
  // than keep its earlier decrypted map. Flipping a bit in them therefore makes its fetch fail on
  // decryption.
  fake.server->Of("INDEX").at(kCounterMapKey)[12] ^= 0x80;
  EXPECT_EQ(ThrownBy([&] { reader->RetrieveItems({0}); }), "Failed to decrypt 1 ciphertexts");
}

TEST(CounterMapTest, AFullListRefusesTheAddBeforeAnythingChanges) {
  FakeEngine fake;
  auto engine = fake.Create();
  const uint32_t last = testing::golden::kMoreLabels[1].counter;  // 2^32 - 2, the last value a list hands out
  // With list 0 at 4294967294, the batch puts p and r into list 0. That needs 4294967296 entries,
  // one over the 4294967295 limit, so the whole batch is refused. This includes q, although list 1
  // has room.
  StoreCounterMap(fake, {last, 0, 0});
  fake.Forget();
  EXPECT_EQ(ThrownBy([&] { engine->AddItems(BatchOf({Item("p", 0), Item("q", 1), Item("r", 0)})); }),
            "List 0 cannot take 2 more items: a list holds at most 4294967295 entries");
  // Only the map read happened: the refusal comes before any write.
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"INDEX.GetItem"});
  EXPECT_EQ(StoredCounters(fake), (std::vector<uint32_t>{last, 0, 0}));

  // A single item fits: list 0 moves from 4294967294 to 4294967295, the largest count a list can
  // hold.
  engine->AddItems(BatchOf({Item("p", 0)}));
  EXPECT_EQ(StoredCounters(fake), (std::vector<uint32_t>{0xFFFFFFFFu, 0, 0}));
  // The stored label entry is the golden mask XORed with p's data key, as 8 bytes. This is the
  // entry the golden table gives for that slot.
  const uint64_t data_key = DeriveItemKeys({"p"}, testing::golden::kDataSubkey.data())[0];
  Bytes entry(8);
  EncodeFixed64(entry.data(), testing::golden::kMoreLabels[1].mask ^ data_key);
  EXPECT_EQ(fake.server->Of("INDEX").at(testing::golden::kMoreLabels[1].label), entry);
  // List 0 is now full, so even a one-item add is refused.
  EXPECT_EQ(ThrownBy([&] { engine->AddItems(BatchOf({Item("s", 0)})); }),
            "List 0 cannot take 1 more items: a list holds at most 4294967295 entries");
}

// ---------------------------------------------------------------------------
// Destruction and deletion.

// A handle whose counter save failed is released after another process
// (a second engine on the same server) wrote: the release writes nothing, so
// the other process's counters stand and none of its items is lost.
TEST(EngineLifecycleTest, AStaleHandleWritesNothingWhenReleased) {
  FakeEngine fake;
  auto stale = fake.Create();
  // After this add the stored map is {1, 1, 0}.
  stale->AddItems(BatchOf({Item("a", 0), Item("b", 1)}));
  // Stale's next counter save fails, so c is never counted and the stored map stays {1, 1, 0}.
  fake.server->FailNth("PushItem", 1, "INDEX");
  EXPECT_EQ(ThrownBy([&] { stale->AddItems(BatchOf({Item("c", 0)})); }), "injected failure");
  auto other = fake.Load();
  // Other loads {1, 1, 0}. Adding d and e to list 0 and f to list 2 gives {3, 1, 1}.
  other->AddItems(BatchOf({Item("d", 0), Item("e", 0), Item("f", 2)}));
  const std::vector<uint32_t> advanced = StoredCounters(fake);
  EXPECT_EQ(advanced, (std::vector<uint32_t>{3, 1, 1}));
  fake.Forget();
  LogCapture log;
  stale.reset();
  EXPECT_TRUE(fake.Calls().empty()) << "a released handle writes nothing";
  EXPECT_TRUE(log.Messages("ERROR").empty());
  EXPECT_EQ(StoredCounters(fake), advanced);
  // The next write of either process reads the counters afresh: nothing is overwritten.
  other->AddItems(BatchOf({Item("g", 0)}));
  auto reader = fake.Load();
  const auto lists = ListsOf(reader->RetrieveItems({0, 1, 2}), 3);
  EXPECT_EQ(lists[0], (std::vector<TestItem>{Item("a", 0), Item("d", 0), Item("e", 0), Item("g", 0)}));
  EXPECT_EQ(lists[1], std::vector<TestItem>{Item("b", 1)});
  EXPECT_EQ(lists[2], std::vector<TestItem>{Item("f", 2)});
}

TEST(EngineLifecycleTest, NoCounterMapIsWrittenAfterTheIndexIsDeleted) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf(GoldenItems(0)));
  // Deleting the index with true empties the INDEX store. The release at the next step must not
  // write a fresh counter map back into it.
  engine->DeleteIndex(true);
  fake.Forget();
  engine.reset();
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(fake.server->Of("INDEX").empty());
}

// A create that fails part-way removes the entries it wrote, so the name
// is free again; a failed open writes nothing.
TEST(EngineLifecycleTest, AFailedCreateLeavesNothingAndAFailedOpenWritesNothing) {
  // Each of the two create writes is made to fail on its first call in turn.
  for (const std::string method : {"PushItem", "PushConfigItem"}) {
    SCOPED_TRACE(method);
    FakeEngine fake;
    fake.server->FailNth(method, 1);
    EXPECT_EQ(ThrownBy([&] { fake.Create(); }), "injected failure");
    // The partial create is undone: every store and the config entries are empty again.
    for (const char* store : {"INDEX", "DATA", "ITEMS"}) EXPECT_TRUE(fake.server->Of(store).empty()) << store;
    EXPECT_TRUE(fake.server->config_items.empty());
    fake.Forget();
    // Without a config entry the name is not taken, so a load fails and writes nothing.
    EXPECT_EQ(ThrownBy([&] { fake.Load(); }), "Config item not found: golden-index.ixp");
    EXPECT_EQ(fake.server->CallNames("PushItem"), std::vector<std::string>{});
    // Because nothing of the failed create is left, creating under the same name now succeeds.
    EXPECT_EQ(ThrownBy([&] { fake.Create(); }), "(nothing thrown)");
  }
}

TEST(EngineLifecycleTest, NegativeListCountIsRefused) {
  FakeEngine fake;
  IndexEngineParams params = GoldenParams();
  params.vocab_size = -2;
  // The negative count is refused before any store is built, which the empty built list checks.
  EXPECT_EQ(ThrownBy([&] { fake.Create(params); }), "The number of lists cannot be negative");
  EXPECT_TRUE(fake.server->built.empty());
}

// ---------------------------------------------------------------------------
// The name test asks a CONFIG store that keeps entries, whatever the INDEX location.

TEST(NameExistsTest, ExistingIndexIsNeverSilentlyOverwritten) {
  struct Case {
    Location config;
    Location index;
    bool refused;
  };
  // Refusal depends only on the config store. A POSTGRES or REDIS config refuses the second create
  // whatever the index location, while a MEMORY config does not.
  for (const Case& c : {Case{Location::POSTGRES, Location::MEMORY, true}, Case{Location::REDIS, Location::POSTGRES, true},
                        Case{Location::MEMORY, Location::POSTGRES, false}, Case{Location::MEMORY, Location::MEMORY, false}}) {
    FakeEngine fake;
    fake.Create()->AddItems(BatchOf(GoldenItems(0)));
    // A copy of the config bytes, to check that a refused create leaves them unchanged.
    const Bytes stored = fake.server->config_items.at("golden-index.ixp");
    IndexEngineParams params = GoldenParams();
    params.config_location.location = c.config;
    params.index_location.location = c.index;
    fake.Forget();
    LogCapture log;
    const std::string thrown = ThrownBy([&] { fake.Create(params); });
    const auto calls = fake.Calls();
    if (c.refused) {
      EXPECT_EQ(thrown, "Index name golden-index already exists");
      EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Index name golden-index already exists"});
      // A refusal makes exactly two existence checks and no write.
      EXPECT_EQ(calls, (std::vector<std::string>{"CONFIG.ConfigItemExists", "CONFIG.ConfigItemExists"}));
      EXPECT_EQ(fake.server->config_items.at("golden-index.ixp"), stored);
    } else {
      EXPECT_EQ(thrown, "(nothing thrown)");
      // With a memory config store there is no existence check before the config write.
      EXPECT_EQ(calls.front(), "CONFIG.PushConfigItem");
    }
  }
}

// ---------------------------------------------------------------------------
// AddItems checks the whole batch before anything changes.

// The payload rows of `payloads` viewed as float vectors, with `rows_off`
// rows and `values_off` values more (or fewer) than they hold.
VectorRows VectorsOf(const Matrix<uint8_t>& payloads, int rows_off, int values_off) {
  // The view points into payloads' buffer, so the matrix must outlive it. Columns are bytes per
  // row divided by 4. With 2 rows of 8 bytes, that is 2 floats per row and 4 values, and
  // values_off -1 makes it 3. Values are computed from the already adjusted row count.
  VectorRows rows;
  rows.data = reinterpret_cast<const float*>(payloads.data.data());
  rows.rows = payloads.rows + rows_off;
  rows.cols = payloads.cols / sizeof(float);
  rows.values = rows.rows * rows.cols + values_off;
  return rows;
}

TEST(AddItemsChecksTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    // Changes either the batch or the engine parameters, so that exactly one check fails.
    std::function<void(ItemBatch&, IndexEngineParams&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"list ids", [](ItemBatch& b, IndexEngineParams&) { b.input_tokens.pop_back(); },
       "The number of centroid Ids does not match the number item Ids."},
      {"contents", [](ItemBatch& b, IndexEngineParams&) { b.contents.pop_back(); },
       "The number of contents does not match the number of item IDs."},
      {"metadata", [](ItemBatch& b, IndexEngineParams&) { b.metadata.push_back("{}"); },
       "The number of metadata texts does not match the number of item IDs."},
      {"payload rows",
       [](ItemBatch& b, IndexEngineParams&) {
         // The data is shrunk along with the row count, so rows x cols still matches and only the
         // row-count check can trip.
         b.payloads.rows -= 1;
         b.payloads.data.resize(b.payloads.rows * b.payloads.cols);
       },
       "Mismatch between size of payload tokens and item IDs"},
      {"payload width",
       [](ItemBatch& b, IndexEngineParams&) {
         // Width 4 with data resized to match, so only the width check against the expected
         // payload size trips.
         b.payloads.cols = 4;
         b.payloads.data.resize(b.payloads.rows * 4);
       },
       "Payload column size does not match expected payload size"},
      {"payload bytes", [](ItemBatch& b, IndexEngineParams&) { b.payloads.data.pop_back(); },
       "The payload matrix does not hold rows x cols bytes."},
      {"no payload", [](ItemBatch& b, IndexEngineParams&) { b.payloads = Matrix<uint8_t>(); },
       "Mismatch between size of payload tokens and item IDs"},
      // The same rows viewed as vectors (the matrix then is not read).
      {"payload vector values",
       [](ItemBatch& b, IndexEngineParams&) { b.payload_vectors = VectorsOf(b.payloads, 0, -1); },
       "The payload matrix does not hold rows x cols bytes."},
      {"payload vector rows",
       [](ItemBatch& b, IndexEngineParams&) { b.payload_vectors = VectorsOf(b.payloads, -1, 0); },
       "Mismatch between size of payload tokens and item IDs"},
      {"payload vector width",
       [](ItemBatch& b, IndexEngineParams&) {
         // The view is kept self-consistent with 1 column (values equal rows), so only the width
         // check fails.
         b.payload_vectors = VectorsOf(b.payloads, 0, 0);
         b.payload_vectors.cols = 1;
         b.payload_vectors.values = b.payload_vectors.rows;
       },
       "Payload column size does not match expected payload size"},
      {"list id", [](ItemBatch& b, IndexEngineParams&) { b.input_tokens[1] = 3; },
       "List id 3 of item 1 is not below the number of lists (3)"},
      {"tree depth", [](ItemBatch&, IndexEngineParams& p) { p.tree_depth = 0; },
       "The number of round should be at least 1."},
      {"GPU", [](ItemBatch&, IndexEngineParams& p) { p.gpu_accelerate = true; },
       "CUDA support is required, but the library was built without CUDA. Please build and run the program with "
       "CUDA support (e.g., ./build.sh -cuda)."},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    ItemBatch batch = BatchOf({Item("x", 0), Item("y", 1)});
    IndexEngineParams params = GoldenParams();
    c.spoil(batch, params);
    // Creating with spoilt parameters succeeds: tree depth and GPU are refused only when items are
    // added.
    auto engine = fake.Create(params);
    // An earlier item, stored unless the engine itself is spoilt, in which
    // case this add is refused with the same message.
    const bool engine_spoilt = params.tree_depth != GoldenParams().tree_depth || params.gpu_accelerate != false;
    EXPECT_EQ(ThrownBy([&] { engine->AddItems(BatchOf({Item("old", 2)}, false, false)); }),
              engine_spoilt ? c.message : "(nothing thrown)")
        << c.name;
    // A snapshot of every store's contents, which the refused add must leave equal.
    const auto before = fake.server->partitions;
    fake.Forget();
    EXPECT_EQ(ThrownBy([&] { engine->AddItems(batch); }), c.message) << c.name;
    EXPECT_EQ(fake.server->partitions, before) << c.name;
    // A refused add may at most have read the counter map.
    for (const auto& call : fake.Calls()) EXPECT_EQ(call, "INDEX.GetItem") << c.name;
    // The GPU refusal comes even before the map is read.
    if (c.name == "GPU") {
      EXPECT_TRUE(fake.Calls().empty());
    }
  }
}

TEST(AddItemsChecksTest, WidthChecksLogTheirDetails) {
  struct Case {
    IndexEngineParams params;
    Matrix<uint8_t> payloads;
    std::string detail;
  };
  IndexEngineParams no_payload = GoldenParams();
  no_payload.payload_size = 0;
  // In the third case the payload size is 0, so the width check passes. Two rows are then given
  // with one payload row, and the row-range check logs every size.
  const std::vector<Case> cases = {
      {GoldenParams(), Matrix<uint8_t>(1, 8), "Mismatch between size of payload tokens (1) and item IDs (2)"},
      {GoldenParams(), Matrix<uint8_t>(2, 4),
       "Payload column size does not match expected payload size.\nPayload columns: 4\nExpected payload size: 8"},
      {no_payload, Matrix<uint8_t>(1, 4),
       "Mismatched sizes for inputs or invalid row range.\nnum_rows: 2\nitem_ids.size(): 2\nmetadata.size(): "
       "2\ninput_tokens.size(): 2\nstart_row: 0\npayloads.rows(): 1"},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    auto engine = fake.Create(c.params);
    ItemBatch batch = BatchOf({Item("x", 0), Item("y", 1)});
    batch.payloads = c.payloads;
    LogCapture log;
    EXPECT_THROW(engine->AddItems(batch), std::invalid_argument);
    // Each refusal logs exactly one ERROR line, carrying the sizes the thrown message leaves out.
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.detail});
  }
}

// A store step that fails part-way: the counter map moved on before anything
// was stored, every item keeps its earlier or its new version, every stored
// item is found, the failure says how many items were stored in full, and
// the add can be repeated.
TEST(AddItemsFailureTest, AFailingStoreStepLosesNothing) {
  struct Case {
    std::string method;
    std::string store;
    bool with_contents;
    int stored;  // items stored in full; -1: the failure came before any item write
    std::vector<uint32_t> counters;
  };
  // Before the failing add the map is {1, 1, 0}, with keep in list 0 and x in list 1. Saving the
  // counters for x and new, both in list 2, makes it {1, 1, 2}. Only a failing counter save leaves
  // {1, 1, 0}.
  const std::vector<Case> cases = {
      {"BatchGetVariable", "DATA", true, -1, {1, 1, 2}}, {"BatchPushVariable", "ITEMS", true, 0, {1, 1, 2}},
      {"BatchPushVariable", "INDEX", true, 0, {1, 1, 2}}, {"BatchPushVariable", "DATA", true, 0, {1, 1, 2}},
      {"BatchDeleteItems", "ITEMS", false, 2, {1, 1, 2}}, {"PushItem", "INDEX", true, -1, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    const std::string name = c.store + "." + c.method;
    FakeEngine fake;
    auto engine = fake.Create();
    engine->AddItems(BatchOf({Item("keep", 0), Item("x", 1)}));
    const std::vector<TestItem> batch = {Item("x", 2, 2.0f), Item("new", 2)};
    fake.server->FailNth(c.method, 1, c.store);
    fake.Forget();
    // PartlyStored is caught first so that its counts can be read. Any other runtime_error leaves
    // stored at -1.
    int stored = -1;
    try {
      engine->AddItems(BatchOf(batch, c.with_contents));
      ADD_FAILURE() << name << ": nothing thrown";
    } catch (const PartlyStored& e) {
      EXPECT_STREQ(e.what(), "injected failure") << name;
      EXPECT_EQ(e.total(), 2u) << name;
      stored = static_cast<int>(e.stored());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "injected failure") << name;
    }
    EXPECT_EQ(stored, c.stored) << name;
    const std::vector<std::string> calls = fake.Calls();
    ASSERT_GE(calls.size(), 2u) << name;
    // The first call reads the map. The second must save it, before any record or entry is
    // written.
    EXPECT_EQ(calls[1], "INDEX.PushItem") << name << ": counters are stored before anything else";
    EXPECT_EQ(StoredCounters(fake), c.counters) << name;
    auto lists = ListsOf(engine->RetrieveItems({0, 1, 2}), 3);
    EXPECT_EQ(lists[0], std::vector<TestItem>{Item("keep", 0)}) << name;
    const std::vector<TestItem> x_versions = {Item("x", 1), Item("x", 2, 2.0f)};
    // Whichever step failed, x is still found in list 1 or list 2.
    ASSERT_EQ(lists[1].size() + lists[2].size() >= 1, true) << name;
    const TestItem& x = lists[1].empty() ? lists[2][0] : lists[1][0];
    EXPECT_TRUE(x == x_versions[0] || x == x_versions[1]) << name << ": x has one of its versions";
    // Every item get() can read is found by a fetch of every list.
    for (const ItemRecord& record : engine->GetItems({"keep", "x", "new"}, ItemFieldMask{true, true, true})) {
      size_t found = 0;
      for (const auto& list : lists) {
        for (const TestItem& item : list) found += item.id == record.id;
      }
      EXPECT_EQ(found, 1u) << name << ": " << record.id;
    }

    engine->AddItems(BatchOf(batch, c.with_contents));
    lists = ListsOf(engine->RetrieveItems({0, 1, 2}), 3);
    // After the repeat, x's old entry in list 1 reads x's latest record. Since an item comes once
    // at its first occurrence, list 1 shows the new x and list 2 shows only new.
    EXPECT_EQ(lists[0], std::vector<TestItem>{Item("keep", 0)}) << name;
    EXPECT_EQ(lists[1], std::vector<TestItem>{Item("x", 2, 2.0f)}) << name;
    EXPECT_EQ(lists[2], std::vector<TestItem>{Item("new", 2)}) << name;
  }
}

// In-process stores take a storage batch's records while the next batch's
// entries go in on another thread. Whichever store runs out of memory
// part-way through a large add: every record a get() reads is found once
// through its entry, the earlier item stays, and the add repeated stores
// every item once.
TEST(AddItemsFailureTest, StoresWrittenSideBySideRunOutOfMemoryPartWay) {
  struct Case {
    std::string store;
    int nth;  // the store's failing BatchPushVariable, 1-based
  };
  const std::vector<Case> cases = {{"INDEX", 1}, {"INDEX", 3}, {"DATA", 1}, {"DATA", 2}, {"DATA", 4}};
  // Three full storage batches and a partial fourth, so failures can come in an early or a late
  // batch.
  const size_t n = 3 * kStorageBatchSize + 123;
  std::vector<TestItem> items;
  std::vector<std::string> ids = {"keep"};
  for (size_t i = 0; i < n; ++i) {
    // The items are spread round-robin over the golden lists.
    items.push_back(Item("item" + std::to_string(i), static_cast<uint32_t>(i % golden::kLists)));
    ids.push_back(items.back().id);
  }
  // How many times each id is found in the lists, and the ids get() reads.
  const auto found = [&](IndexEngine& engine) {
    std::map<std::string, int> times;
    for (const auto& list : ListsOf(engine.RetrieveItems({0, 1, 2}), 3)) {
      for (const TestItem& item : list) ++times[item.id];
    }
    std::vector<std::string> read;
    for (const ItemRecord& record : engine.GetItems(ids, ItemFieldMask{true, true, true})) read.push_back(record.id);
    return std::make_pair(times, read);
  };
  for (const Case& c : cases) {
    const std::string name = c.store + " " + std::to_string(c.nth);
    TeamSizeGuard team(4);
    auto plan = std::make_shared<OutOfMemoryPlan>();
    // Every in-memory store is wrapped so that it shares one plan. The failure can then be armed
    // after setup, and only on the store and call the case names.
    const backing_store::StoreFactory memory = [plan](const DBConfig& config, const std::string& index_name,
                                                      const uint64_t& index_hash,
                                                      const int& kind) -> std::unique_ptr<Keystore> {
      return std::make_unique<OutOfMemoryStore>(
          backing_store::CreateBackingStore(config, index_name, index_hash, kind), plan, StoreLabel(kind));
    };
    IndexEngine engine(MemoryParams(4), &Logger::Instance(), memory);
    engine.AddItems(BatchOf({Item("keep", 0)}));
    *plan = {c.store, "BatchPushVariable", c.nth};
    EXPECT_THROW(engine.AddItems(BatchOf(items, false)), std::bad_alloc) << name;
    auto [times, read] = found(engine);
    EXPECT_EQ(times["keep"], 1) << name;
    // Fewer ids are readable than were asked for, so the add stopped part-way.
    EXPECT_LT(read.size(), ids.size()) << name << ": the add stopped part-way";
    for (const std::string& id : read) EXPECT_EQ(times[id], 1) << name << ": " << id;

    engine.AddItems(BatchOf(items, false));
    std::tie(times, read) = found(engine);
    // After the repeat, every id, keep included, is readable in order and found exactly once.
    EXPECT_EQ(read, ids) << name;
    EXPECT_EQ(times.size(), ids.size()) << name;
    for (const std::string& id : ids) EXPECT_EQ(times[id], 1) << name << ": " << id;
  }
}

// ---------------------------------------------------------------------------
// Deleted and unreadable records, and damaged stored bytes.

TEST(FetchTest, DeletedAndUnreadableRecordsAreLeftOut) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf({Item("a", 0), Item("b", 0), Item("c", 0), Item("d", 1), Item("e", 2)}));
  const auto keys = DeriveItemKeys({"b", "c", "e"}, engine->data_subkey());
  auto& data = fake.server->Of("DATA");
  // b and e lose their records. c gets a sealed 5-byte value that opens but is no record.
  data.erase(keys[0]);                                             // deleted by id
  data[keys[1]] = testing::Seal(Bytes(5, 0), testing::golden::kDataSubkey);  // decrypts, but is no record
  data.erase(keys[2]);
  LogCapture log;
  // The lists are requested as 0, 2, 1, so lists[1] is list 2, which is empty once e is gone, and
  // lists[2] is list 1. In list 0, b is left out silently and c is left out as unreadable.
  const auto lists = ListsOf(engine->RetrieveItems({0, 2, 1}), 3);
  EXPECT_EQ(lists[0], std::vector<TestItem>{Item("a", 0)});
  EXPECT_TRUE(lists[1].empty());
  EXPECT_EQ(lists[2], std::vector<TestItem>{Item("d", 1)});
  // Only c counts as unreadable: records missing by id are left out without a warning.
  EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{"Left out 1 item records that could not be read"});
}

TEST(FetchTest, DamagedStoredBytesFailLoudly) {
  struct Case {
    std::string name;
    std::function<void(FakeEngine&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"record", [](FakeEngine& f) { f.server->Of("DATA").begin()->second[13] ^= 0x04; },
       "Decryption failed for one or more items"},
      {"record cut short", [](FakeEngine& f) { f.server->Of("DATA").begin()->second.resize(20); },
       "Decryption failed for one or more items"},
      {"counter map", [](FakeEngine& f) { f.server->Of("INDEX").at(kCounterMapKey)[12] ^= 0x80; },
       "Failed to decrypt 1 ciphertexts"},
      {"label entry width", [](FakeEngine& f) { f.server->Of("INDEX").at(testing::golden::kItems[1].label).push_back(0); },
       "stored value of another width"},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    auto engine = fake.Create();
    engine->AddItems(BatchOf(GoldenItems(0)));
    c.damage(fake);
    // Each kind of damage makes the fetch throw rather than quietly leaving items out.
    EXPECT_EQ(ThrownBy([&] { engine->RetrieveItems({0, 1, 2}); }), c.message) << c.name;
  }
}

TEST(FetchTest, LabelEntriesOfAnotherWidthAreRefused) {
  IndexEngine engine(MemoryParams(), &Logger::Instance());
  engine.AddItems(BatchOf(GoldenItems(0)));
  const uint64_t label = testing::golden::kItems[1].label;  // "bb", list 0
  // A 7-byte value under a real label, where entries are 8 bytes wide.
  engine.index_store().PushItem(label, Bytes(7, 0));
  EXPECT_EQ(ThrownBy([&] { engine.RetrieveItems({0}); }),
            "Exception in BatchGetItems: Key " + std::to_string(label) + " has unexpected value size: 7 (expected 8)");
  // The bad entry is removed and the store is made to report 4-byte items, so the engine's own
  // width check has to catch it.
  engine.index_store().DeleteItem(label);
  engine.index_store().SetItemSize(4);
  LogCapture log;
  EXPECT_EQ(ThrownBy([&] { engine.RetrieveItems({0}); }), "Invalid encrypted item ID size");
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Invalid encrypted item ID size\nExpected: 8\nActual: 4"});
}

TEST(FetchTest, RequestsOutsideTheIndexAreRefused) {
  FakeEngine fake;
  auto engine = fake.Create();
  fake.Forget();
  // Refused before any store is touched, even though list 0 is valid.
  EXPECT_EQ(ThrownBy([&] { engine->RetrieveItems({0, 3}); }), "List id 3 is not below the number of lists (3)");
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(FetchTest, GpuFlagRefusesEveryFetchThatReadsTheStores) {
  FakeEngine fake;
  IndexEngineParams params = GoldenParams();
  params.gpu_accelerate = true;
  auto engine = fake.Create(params);
  // An empty fetch reads no store, so the GPU flag does not refuse it.
  EXPECT_EQ(engine->RetrieveItems({}).token_indices, std::vector<uint64_t>{0});
  EXPECT_EQ(ThrownBy([&] { engine->RetrieveItems({1}); }),
            "CUDA support is required, but the library was built without CUDA. Please build and run the program with "
            "CUDA support (e.g., ./build.sh -cuda).");
}

// ---------------------------------------------------------------------------
// Items held by more than one list, and the list cache.

// The rows of lists a fresh engine without cache reads from the same stores.
std::vector<std::vector<TestItem>> FromStores(FakeEngine& fake, const std::vector<uint32_t>& lists) {
  // The reader shares the writer's server, so it sees exactly what the stores hold. It is released
  // before returning, so its release comes before the caller goes on.
  FakeEngine reader;
  reader.server = fake.server;
  auto engine = reader.Load(GoldenParams());
  auto out = ListsOf(engine->RetrieveItems(lists), lists.size());
  engine.reset();
  return out;
}

TEST(SharedItemTest, AnItemInTwoListsComesOnceAtItsFirstOccurrence) {
  for (uint64_t cache : {0, 4}) {
    FakeEngine fake;
    auto engine = fake.Create(GoldenParams(1, cache));
    engine->AddItems(BatchOf({Item("x", 0), Item("z", 0)}));
    // x is re-added to list 1 with new data. Its old entry in list 0 now reads this newer record,
    // x2.
    engine->AddItems(BatchOf({Item("x", 1, 2.0f), Item("y", 1)}));
    const TestItem x2 = Item("x", 1, 2.0f);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ListsOf(engine->RetrieveItems({0}), 1)[0], (std::vector<TestItem>{x2, Item("z", 0)})) << cache;
    EXPECT_EQ(ListsOf(engine->RetrieveItems({1}), 1)[0], (std::vector<TestItem>{x2, Item("y", 1)})) << cache;
    // Fetched together, x comes only in list 0, the first list asked for.
    auto lists = ListsOf(engine->RetrieveItems({0, 1}), 2);
    EXPECT_EQ(lists[0], (std::vector<TestItem>{x2, Item("z", 0)})) << cache;
    EXPECT_EQ(lists[1], std::vector<TestItem>{Item("y", 1)}) << cache;
    // Asked in the order 1, 0, 2, x now comes first in list 1's result and is left out of list
    // 0's.
    lists = ListsOf(engine->RetrieveItems({1, 0, 2}), 3);
    EXPECT_EQ(lists[0], (std::vector<TestItem>{x2, Item("y", 1)})) << cache;
    EXPECT_EQ(lists[1], std::vector<TestItem>{Item("z", 0)}) << cache;
    EXPECT_TRUE(lists[2].empty());
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(SharedItemTest, AnIdReAddedToItsListComesOnceWithItsLatestData) {
  FakeEngine fake;
  auto engine = fake.Create();
  engine->AddItems(BatchOf({Item("x", 0), Item("w", 0)}));
  engine->AddItems(BatchOf({Item("x", 0, 5.0f)}));
  // The re-add takes a third slot in list 0 (x, w, x), yet the fetch shows x once, at its first
  // place, with its latest data.
  EXPECT_EQ(engine->counters()[0], 3u);
  EXPECT_EQ(ListsOf(engine->RetrieveItems({0}), 1)[0], (std::vector<TestItem>{Item("x", 0, 5.0f), Item("w", 0)}));
}

// After every step the cached engine answers as the stores do.
TEST(ListCacheEngineTest, CachedListsNeverServeReplacedOrDeletedItems) {
  FakeEngine fake;
  auto engine = fake.Create(GoldenParams(1, 8));
  const std::vector<uint32_t> all = {0, 1, 2};
  ::testing::internal::CaptureStdout();
  // Compares the cached engine with a fresh reader of the same stores after each step.
  auto agree = [&](const std::string& step) {
    EXPECT_EQ(ListsOf(engine->RetrieveItems(all), 3), FromStores(fake, all)) << step;
  };
  engine->AddItems(BatchOf({Item("a", 0), Item("b", 0), Item("c", 1)}));
  agree("first add");
  fake.Forget();
  agree("served from the cache");
  // After Forget, the only label-entry read was the fresh reader's, so the cached engine answered
  // from its cache.
  EXPECT_TRUE(fake.server->CallNames("BatchGetItems").size() == 1) << "only the fresh reader read label entries";

  engine->AddItems(BatchOf({Item("d", 0)}));  // in step: appended to the cached list
  fake.Forget();
  agree("after an add in step");
  EXPECT_EQ(fake.server->CallNames("BatchGetItems").size(), 1u);

  engine->AddItems(BatchOf({Item("a", 2, 7.0f)}));  // re-added elsewhere
  agree("after a re-add");
  engine->AddItems(BatchOf({Item("c", 1, 8.0f)}));  // re-added to its own list
  agree("after a re-add to the same list");

  engine->DeleteItems({"b"});
  agree("after a delete");

  // The failed add must leave no trace of f in the cached lists.
  fake.server->FailNth("BatchPushVariable", 1, "DATA");
  EXPECT_THROW(engine->AddItems(BatchOf({Item("f", 0)})), std::runtime_error);
  agree("after a failed add");

  engine->DeleteIndex(false);
  agree("after clearing");
  ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Log lines never show credentials.

TEST(EngineLogTest, ConnectionStringsAreShownWithoutCredentials) {
  struct Case {
    std::optional<std::string> connection;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::string("postgresql://app:s3cret@db:5432/x?sslpassword=s3cret"), "host=db port=5432 dbname=x user=app"},
      {std::string("host=db user=app password=s3cret&more sslpassword=s3cret dbname=x"), "host=db dbname=x user=app"},
      {std::string("host=db password=s3cret more"),
       "an unreadable connection string (a word without \"=\" after the value of password (a value holding blanks "
       "must be quoted))"},
      {std::nullopt, "Memory"},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    IndexEngineParams params = GoldenParams();
    params.index_location.connection_string = c.connection;
    LogCapture log;
    // Each engine is released at once; only the log lines are checked.
    fake.Create(params).reset();
    fake.Load(params).reset();
    const auto info = log.Messages("INFO");
    EXPECT_EQ(info.front(), "Creating new index with db: " + c.shown);
    EXPECT_NE(std::find(info.begin(), info.end(), "Loading existing index with db: " + c.shown), info.end());
    // The secret value appears in no log line of any level.
    EXPECT_FALSE(log.Contains("s3cret"));
  }
}

}  // namespace engine_faults_test
}  // namespace tavrel::testing

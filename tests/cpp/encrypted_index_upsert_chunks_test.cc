// An upsert into an untrained index stores its items a bounded chunk at a
// time: every item of a call that spans chunks is stored in list 0 in call
// order, a failure part-way says how many items it left stored (and those
// are found), and a refusal the engine would make part-way still comes
// before anything is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "core/write_chunk.h"
#include "engine/codec.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "testing/error_text.h"
#include "testing/fake_keystore.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"

namespace tavrel {
namespace encrypted_index_upsert_chunks_test {

using testing::EngineOf;
using testing::ExpectThrowWithMessage;
using testing::FakeServer;
using testing::NewIndex;
using testing::NumberedIds;
using testing::ServerClient;

// Wide enough that a chunk is a single storage batch, so that the cases
// below stay small.
constexpr uint64_t kDimension = 160;

std::unique_ptr<EncryptedIndex> IndexOn(const std::shared_ptr<FakeServer>& server) {
  Client client = ServerClient(server);
  return NewIndex(client, kDimension, 4, DistanceMetric::SquaredEuclidean);
}

// Row i holds i + 0.5 followed by its column numbers: every row differs.
Matrix<float> NumberedRows(uint64_t n) {
  Matrix<float> rows(n, kDimension);
  for (uint64_t i = 0; i < n; ++i) {
    rows.Row(i)[0] = static_cast<float>(i) + 0.5f;
    for (uint64_t c = 1; c < kDimension; ++c) rows.Row(i)[c] = static_cast<float>(c);
  }
  return rows;
}

uint64_t ChunksOf(uint64_t n, uint64_t chunk) { return (n + chunk - 1) / chunk; }

// The ids list 0 holds, in list order.
std::vector<std::string> ListZero(EncryptedIndex& index) { return EngineOf(index)->RetrieveItems({0}).item_ids; }

// Every item Get reads is in list 0 (found by a query), once.
void ExpectEveryStoredItemListed(EncryptedIndex& index, const std::vector<std::string>& ids, size_t stored,
                                 const std::string& label) {
  const std::vector<ItemRecord> records = index.Get(ids, {});
  EXPECT_EQ(records.size(), stored) << label;
  std::vector<std::string> listed = ListZero(index);
  std::sort(listed.begin(), listed.end());
  for (const ItemRecord& record : records) {
    const auto found = std::equal_range(listed.begin(), listed.end(), record.id);
    EXPECT_EQ(found.second - found.first, 1) << label << ": " << record.id;
  }
}

TEST(UntrainedUpsertChunksTest, EveryItemOfACallAcrossChunksIsStoredInOrder) {
  const uint64_t chunk = WriteChunkItems(kDimension);
  ASSERT_EQ(chunk, kStorageBatchSize);
  struct Case {
    std::string label;
    uint64_t rows;
    bool contents;
    bool metadata;
    bool repeat_first_id_last;  // the last row repeats row 0's id and is skipped
  };
  const std::vector<Case> cases = {
      {"one short of a chunk", chunk - 1, false, false, false},
      {"one chunk", chunk, true, false, false},
      {"one past a chunk", chunk + 1, false, true, false},
      {"past two chunks", 2 * chunk + 1, true, true, false},
      {"a repeated id across a boundary", chunk + 2, true, true, true},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<FakeServer>();
    auto index = IndexOn(server);
    const Matrix<float> vectors = NumberedRows(c.rows);
    std::vector<std::string> ids = NumberedIds(c.rows);
    if (c.repeat_first_id_last) ids.back() = ids.front();
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> metadata;
    for (uint64_t i = 0; i < c.rows && c.contents; ++i) contents.push_back({static_cast<uint8_t>(i), 7});
    for (uint64_t i = 0; i < c.rows && c.metadata; ++i) metadata.push_back("{\"n\": " + std::to_string(i) + "}");
    const std::vector<std::string> unique(ids.begin(), ids.end() - (c.repeat_first_id_last ? 1 : 0));
    server->calls.clear();

    index->Upsert(vectors, ids, contents, metadata);

    // One counter save per chunk: the call went a chunk at a time.
    EXPECT_EQ(server->CallNames("PushItem").size(), ChunksOf(unique.size(), chunk)) << c.label;
    EXPECT_EQ(ListZero(*index), unique) << c.label;
    const std::vector<ItemRecord> records = index->Get(unique, {});
    ASSERT_EQ(records.size(), unique.size()) << c.label;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].id, unique[i]) << c.label;
      EXPECT_EQ(records[i].vector, std::vector<float>(vectors.Row(i), vectors.Row(i) + kDimension)) << c.label;
      EXPECT_EQ(records[i].contents, c.contents ? contents[i] : std::vector<uint8_t>()) << c.label;
      EXPECT_EQ(records[i].metadata, c.metadata ? metadata[i] : "") << c.label;
    }
  }
}

TEST(UntrainedUpsertChunksTest, AFailurePartWaySaysWhatItLeftAndTheCallCanBeRepeated) {
  const uint64_t chunk = WriteChunkItems(kDimension);
  const uint64_t n = 2 * chunk + 1;
  const std::string total = std::to_string(n);
  struct Case {
    std::string label;
    std::string method;
    std::string store;
    int nth;
    uint64_t stored;  // items the message says were stored
    std::string left;
  };
  const std::string some = "; " + std::to_string(chunk) + " of " + total +
                           " items of this call were stored and are found; the call may be repeated";
  const std::vector<Case> cases = {
      {"first counter save", "PushItem", "INDEX", 1, 0, "; nothing of this call was stored"},
      {"first records", "BatchPushVariable", "DATA", 1, 0,
       "; 0 of " + total + " items of this call were stored and are found; the call may be repeated"},
      {"second counter save", "PushItem", "INDEX", 2, chunk, some},
      {"second chunk's records", "BatchPushVariable", "DATA", 2, chunk, some},
      {"second chunk's label entries", "BatchPushVariable", "INDEX", 2, chunk, some},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<FakeServer>();
    auto index = IndexOn(server);
    const Matrix<float> vectors = NumberedRows(n);
    const std::vector<std::string> ids = NumberedIds(n);
    server->FailNth(c.method, c.nth, c.store);
    ExpectThrowWithMessage<std::runtime_error>([&] { index->Upsert(vectors, ids, {}, {}); },
                                                        "Error ingesting: injected failure" + c.left);
    const std::vector<std::string> first_items(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.stored));
    EXPECT_EQ(index->Get(first_items, {}).size(), c.stored) << c.label;
    ExpectEveryStoredItemListed(*index, ids, index->Get(ids, {}).size(), c.label);

    index->Upsert(vectors, ids, {}, {});
    ExpectEveryStoredItemListed(*index, ids, n, c.label);
    EXPECT_EQ(ListZero(*index).size(), n) << c.label;
  }
}

// List 0 can take the first chunk but not the whole call: the engine's
// refusal of the whole call comes before anything is stored.
TEST(UntrainedUpsertChunksTest, AListThatCannotTakeTheWholeCallRefusesItBeforeAnythingIsStored) {
  const uint64_t chunk = WriteChunkItems(kDimension);
  const uint64_t n = 2 * chunk + 1;
  auto server = std::make_shared<FakeServer>();
  auto index = IndexOn(server);
  const std::vector<uint32_t> counters = {static_cast<uint32_t>(kMaxCounter - chunk), 0, 0, 0};
  server->Of("INDEX")[kCounterMapKey] =
      EncryptRows(Matrix<uint8_t>(EncodeCounterMap(counters), counters.size() * sizeof(uint32_t)),
                  testing::IndexInspector::Key(*index).data())
          .data;
  const size_t records_before = server->Of("DATA").size();
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { index->Upsert(NumberedRows(n), NumberedIds(n), {}, {}); },
      "Error ingesting: List 0 cannot take " + std::to_string(n) +
          " more items: a list holds at most 4294967295 entries; nothing of this call was stored");
  EXPECT_EQ(server->Of("DATA").size(), records_before);
}

}  // namespace encrypted_index_upsert_chunks_test
}  // namespace tavrel

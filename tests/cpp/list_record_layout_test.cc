// Where an index on in-process stores keeps a list's records: one after
// another in counter order once training has moved every item, and a
// trained upsert's new records of one list together, so that a cold query
// reads a list's records as one stream. Items come in an order unrelated to
// their lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "core/logger.h"
#include "engine/index_engine.h"
#include "testing/engine_fixture.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"

namespace tavrel {
namespace list_record_layout_test {

using testing::BatchOf;
using testing::ClusteredVectors;
using testing::Item;
using testing::ListsOf;
using testing::MemoryParams;
using testing::TestItem;
using testing::EngineOf;
using testing::MemoryClient;
using testing::NewIndex;
using testing::NumberedIds;
using testing::Training;

constexpr uint64_t kLists = 4;
constexpr uint64_t kDimension = 8;

// The rows of `vectors` in a shuffled order.
Matrix<float> Shuffled(const Matrix<float>& vectors, uint32_t seed) {
  std::vector<uint64_t> order(vectors.rows);
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  Matrix<float> out(vectors.rows, vectors.cols);
  for (uint64_t i = 0; i < order.size(); ++i) std::copy_n(vectors.Row(order[i]), vectors.cols, out.Row(i));
  return out;
}

// Across every list, the records (in counter order) that do not start
// right where the record before them ends, its room rounded up to 16 bytes.
uint64_t BreaksInLists(IndexEngine& engine, uint64_t* records) {
  uint64_t breaks = 0;
  *records = 0;
  for (uint32_t list = 0; list < kLists; ++list) {
    const std::vector<uint64_t> keys = engine.ListItemKeys(list);
    std::vector<uint8_t> buffer;
    std::vector<ByteView> views;
    engine.data_store().SpeedHooks().BatchViewVariable(keys, buffer, views);
    EXPECT_TRUE(buffer.empty()) << "the records were not viewed in place";
    for (size_t i = 1; i < views.size(); ++i) {
      breaks += views[i].data != views[i - 1].data + (views[i - 1].size + 15) / 16 * 16;
    }
    *records += views.size();
  }
  return breaks;
}

TEST(ListRecordLayoutTest, AListsRecordsLieTogetherAfterTrainingAndTrainedUpserts) {
  Client client = MemoryClient();
  std::unique_ptr<EncryptedIndex> index = NewIndex(client, kDimension, kLists, DistanceMetric::Euclidean);
  const Matrix<float> first = Shuffled(ClusteredVectors(kLists, 500, kDimension, 5), 1);
  index->Upsert(first, NumberedIds(first.rows), {}, {});
  index->TrainIndex(Training());
  IndexEngine& engine = *EngineOf(*index);
  uint64_t records = 0;
  // The records, stored in an order unrelated to their lists, were moved
  // list by list: a break at most where the store began a chunk.
  EXPECT_LE(BreaksInLists(engine, &records), 2u);
  EXPECT_EQ(records, first.rows);

  // A trained upsert of new items: each list's new records come together,
  // after the list's earlier ones (one break per list where they meet).
  const Matrix<float> more = Shuffled(ClusteredVectors(kLists, 300, kDimension, 5), 2);
  index->Upsert(more, NumberedIds(more.rows, "more"), {}, {});
  EXPECT_LE(BreaksInLists(engine, &records), kLists + 2);
  EXPECT_EQ(records, first.rows + more.rows);
}

// Records go to the store list by list, but a batch that stores one id
// twice (in two lists, the later in the earlier list) keeps its own order:
// the later record wins, as it does on any store.
TEST(ListRecordLayoutTest, AnIdStoredTwiceInOneBatchKeepsItsLaterRecord) {
  IndexEngine engine(MemoryParams(), &Logger::Instance());
  const TestItem later = Item("a", 0, 2.0f);
  engine.AddItems(BatchOf({Item("a", 1, 1.0f), Item("b", 0), Item("c", 1), later}));
  const std::vector<std::vector<TestItem>> lists = ListsOf(engine.RetrieveItems({0}), 1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(std::find(lists[0].begin(), lists[0].end(), later), lists[0].end());
}

}  // namespace list_record_layout_test
}  // namespace tavrel

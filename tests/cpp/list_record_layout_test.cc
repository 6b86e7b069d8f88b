// Where an index on in-process stores keeps a list's records: a trained
// upsert's new records of one list lie together, in counter order, so that
// a cold query reads them as one stream. Items come in an order unrelated
// to their lists.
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

// Across every list, the records from the `from[list]`-th entry on (in
// counter order) that do not start right where the record before them
// ends, its room rounded up to 16 bytes; `counts` gets each list's entries.
uint64_t BreaksInLists(IndexEngine& engine, const std::vector<size_t>& from, std::vector<size_t>& counts) {
  uint64_t breaks = 0;
  counts.assign(kLists, 0);
  for (uint32_t list = 0; list < kLists; ++list) {
    const std::vector<uint64_t> keys = engine.ListItemKeys(list);
    std::vector<uint8_t> buffer;
    std::vector<ByteView> views;
    engine.data_store().SpeedHooks().BatchViewVariable(keys, buffer, views);
    EXPECT_TRUE(buffer.empty()) << "the records were not viewed in place";
    for (size_t i = from[list] + 1; i < views.size(); ++i) {
      breaks += views[i].data != views[i - 1].data + (views[i - 1].size + 15) / 16 * 16;
    }
    counts[list] = views.size();
  }
  return breaks;
}

TEST(ListRecordLayoutTest, ATrainedUpsertsRecordsOfAListLieTogether) {
  Client client = MemoryClient();
  std::unique_ptr<EncryptedIndex> index = NewIndex(client, kDimension, kLists, DistanceMetric::Euclidean);
  const Matrix<float> first = Shuffled(ClusteredVectors(kLists, 500, kDimension, 5), 1);
  index->Upsert(first, NumberedIds(first.rows), {}, {});
  index->TrainIndex(Training());
  IndexEngine& engine = *EngineOf(*index);
  std::vector<size_t> trained;
  // Trained in place: the records lie in the order they were first stored.
  EXPECT_GT(BreaksInLists(engine, std::vector<size_t>(kLists, 0), trained), first.rows / 2);

  const Matrix<float> more = Shuffled(ClusteredVectors(kLists, 300, kDimension, 5), 2);
  index->Upsert(more, NumberedIds(more.rows, "more"), {}, {});
  std::vector<size_t> counts;
  // At most a break where the store began a chunk.
  EXPECT_LE(BreaksInLists(engine, trained, counts), 1u);
  size_t total = 0;
  for (size_t list = 0; list < kLists; ++list) total += counts[list] - trained[list];
  EXPECT_EQ(total, more.rows);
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

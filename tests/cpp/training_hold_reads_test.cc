// train() on a store behind a connection reads the records it holds in as
// few calls as a wide run allows (a server then reads much of its table in
// one go), and a hold budget that ends inside such a run still holds whole
// chunks only: the items past it are read again by the assignment and the
// move, and every item ends in its list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "engine/index_engine.h"
#include "testing/fake_keystore.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"

namespace tavrel {
namespace training_hold_reads_test {

using testing::FakeServer;

// The key counts of the DATA store's reads, in order.
std::vector<uint64_t> DataReads(const FakeServer& server) {
  std::vector<uint64_t> reads;
  for (const testing::StoreCall& call : server.calls) {
    if (call.Name() == "DATA.BatchGetVariable") reads.push_back(call.count);
  }
  return reads;
}

TEST(TrainingHoldReadsTest, HeldRecordsComeInOneWideReadOfWholeChunks) {
  // 45,000 items of width 2: training's chunks are 40,000 and 5,000 items,
  // and a wide run covers both.
  constexpr uint64_t kItems = 45000;
  constexpr uint64_t kFirstChunk = 40000;
  // What holding the first chunk takes: its rows and two strings an item,
  // with room for its ids but not for a second chunk.
  constexpr uint64_t kFirstChunkBudget = kFirstChunk * (2 * sizeof(float) + 2 * sizeof(std::string)) + kFirstChunk * 8;
  struct Case {
    std::string name;
    uint64_t budget;
    uint64_t held;  // the first read's keys
  };
  const std::vector<Case> cases = {{"everything held", uint64_t{1} << 30, kItems},
                                   {"the first chunk held", kFirstChunkBudget, kFirstChunk}};
  const Matrix<float> vectors = testing::ClusteredVectors(4, kItems / 4, 2, 5);
  const std::vector<std::string> ids = testing::NumberedIds(vectors.rows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>();
    Client client = testing::ServerClient(server);
    auto index = testing::NewIndex(client, 2, 4, DistanceMetric::SquaredEuclidean);
    testing::IndexInspector::SetTrainingHoldBudget(*index, c.budget);
    index->Upsert(vectors, ids, {}, {});
    server->calls.clear();
    index->TrainIndex(testing::Training(0));
    ASSERT_TRUE(index->IsTrained());
    const std::vector<uint64_t> reads = DataReads(*server);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], c.held);
    if (c.held == kItems) {
      EXPECT_EQ(reads.size(), 1u) << "k-means, the assignment and the move read nothing more";
    } else {
      // The rest twice (the assignment and the move), beside what k-means draws of it.
      uint64_t keys = 0;
      for (const uint64_t n : reads) keys += n;
      EXPECT_GE(keys, kFirstChunk + 2 * (kItems - kFirstChunk));
    }
    uint64_t listed = 0;
    for (uint32_t list = 0; list < 4; ++list) {
      listed += testing::EngineOf(*index)->RetrieveItems({list}).item_ids.size();
    }
    EXPECT_EQ(listed, kItems);
  }
}

}  // namespace training_hold_reads_test
}  // namespace tavrel

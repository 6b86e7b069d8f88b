// train() on a store behind a connection: each record is read once and
// written once, however many rows k-means draws, while the records fit the
// training's hold budget.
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
namespace training_store_reads_test {

using testing::FakeServer;

uint64_t KeysOf(const FakeServer& server, const std::string& name) {
  uint64_t keys = 0;
  for (const testing::StoreCall& call : server.calls) keys += call.Name() == name ? call.count : 0;
  return keys;
}

TEST(TrainingStoreReadsTest, EachRecordIsReadOnceAndWrittenOnceWhateverKMeansDraws) {
  struct Case {
    std::string name;
    uint64_t batch_size;
    uint64_t max_iters;
  };
  // k-means draws its seeding sample only; then twenty times the items.
  const std::vector<Case> cases = {{"seeds only", 0, 0}, {"many passes", 100, 240}};
  for (const Case& c : cases) {
    auto server = std::make_shared<FakeServer>();
    Client client = testing::ServerClient(server);
    auto index = testing::NewIndex(client, 3, 3, DistanceMetric::Euclidean);
    const Matrix<float> vectors = testing::ClusteredVectors(3, 400, 3, 11);
    const std::vector<std::string> ids = testing::NumberedIds(vectors.rows);
    index->Upsert(vectors, ids, {}, std::vector<std::string>(ids.size(), "{\"n\": 1}"));
    server->calls.clear();
    TrainingConfig config = testing::Training(c.max_iters);
    config.batch_size = c.batch_size;
    index->TrainIndex(config);
    ASSERT_TRUE(index->IsTrained()) << c.name;
    EXPECT_EQ(KeysOf(*server, "DATA.BatchGetVariable"), ids.size()) << c.name;
    EXPECT_EQ(KeysOf(*server, "DATA.BatchPushVariable"), ids.size()) << c.name;
    uint64_t listed = 0;
    for (uint32_t list = 0; list < 3; ++list) {
      listed += testing::EngineOf(*index)->RetrieveItems({list}).item_ids.size();
    }
    EXPECT_EQ(listed, ids.size()) << c.name;
  }
}

}  // namespace training_store_reads_test
}  // namespace tavrel

// A training whose writer lock another process took over (its process or
// server stalled past the lock's expiry) fails saying so, not with whatever
// the other writer's changes made fail here (a record gone from under it).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "testing/error_text.h"
#include "testing/fake_keystore.h"
#include "testing/index_fixture.h"

namespace tavrel {
namespace training_lock_loss_test {

using testing::FakeServer;

constexpr const char* kLost =
    "Index items: this process lost its writer lock (it was not renewed in time: this process or the server "
    "stalled past its expiry); the call stopped and wrote nothing more";
constexpr const char* kNothingStored = "; nothing of this call was stored";
constexpr const char* kUndone =
    "; the training was undone: the index is untrained with every item found, and the call may be repeated";

TEST(TrainingLockLossTest, ATrainerThatLostItsLockSaysSo) {
  struct Case {
    const char* name;
    const char* method;  // the DATA store call that fails
    int nth;
    bool lost;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reading before the move, lock lost", "BatchGetVariable", 1, true, std::string(kLost) + kNothingStored},
      {"reading before the move, lock held", "BatchGetVariable", 1, false, "injected failure"},
      {"storing the marker, lock lost", "PushItem", 1, true, std::string(kLost) + kNothingStored},
      {"moving the items, lock lost", "BatchPushVariable", 1, true, std::string(kLost) + kUndone},
      {"moving the items, lock held", "BatchPushVariable", 1, false, std::string("Error ingesting: injected failure") + kUndone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>();
    server->locking = true;
    Client client = testing::ServerClient(server);
    auto index = testing::NewIndex(client, 3, 3, DistanceMetric::Euclidean);
    const Matrix<float> vectors = testing::ClusteredVectors(3, 8, 3, 5);
    const std::vector<std::string> ids = testing::NumberedIds(24);
    index->Upsert(vectors, ids, {}, {});
    server->FailNth(c.method, c.nth, "DATA");
    if (c.lost) server->lost_lock = kLost;
    EXPECT_EQ(testing::ErrorOf([&] { index->TrainIndex(testing::Training()); }), c.error);
    EXPECT_FALSE(index->IsTrained());
    server->lost_lock.clear();
    EXPECT_EQ(index->Get(ids, {}).size(), ids.size());
  }
}

}  // namespace training_lock_loss_test
}  // namespace tavrel

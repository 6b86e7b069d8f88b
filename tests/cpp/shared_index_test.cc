// Indexes kept in PostgreSQL or Redis, through the index core: several
// objects (as several processes would) changing one stored index.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/client.h"
#include "engine/index_engine.h"
#include "testing/index_inspector.h"
#include "testing/postgres_server.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace shared_index_test {

using testing::FreshTableName;
using testing::PostgresLocation;

// Every object uses the same key, so Open reads what Create stored. The lock is keyed by name and
// key.
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 9);
  return key;
}();
// Four-wide vectors over three lists keep the stored index small.
constexpr uint64_t kDim = 4;
constexpr uint64_t kLists = 3;

// Values are (first + i) % 7 + c * ((first + i) % 3); for item 4, column 2: 4 + 2 * 1 = 6. Vectors
// repeat, but the ids stay unique.
Matrix<float> Vectors(uint64_t first, uint64_t n) {
  std::vector<float> data(n * kDim);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t c = 0; c < kDim; ++c) data[i * kDim + c] = static_cast<float>((first + i) % 7 + c * ((first + i) % 3));
  }
  return Matrix<float>(std::move(data), kDim);
}

// "id-first" up to "id-(first + n - 1)", matching Vectors item for item.
std::vector<std::string> Ids(uint64_t first, uint64_t n) {
  std::vector<std::string> ids;
  for (uint64_t i = first; i < first + n; ++i) ids.push_back("id-" + std::to_string(i));
  return ids;
}

enum class Server { kPostgres, kRedis };

class SharedIndexTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (GetParam() == Server::kPostgres) {
      TAVREL_REQUIRE_POSTGRES();
      // On PostgreSQL the index, the config and the contents each get a fresh table; on Redis one
      // config serves all three.
      client_ = std::make_unique<Client>(PostgresLocation(FreshTableName("ix")),
                                         PostgresLocation(FreshTableName("cfg")),
                                         PostgresLocation(FreshTableName("contents")), 0, false);
    } else {
      TAVREL_REQUIRE_REDIS();
      const DBConfig redis = testing::RedisConfig(FreshTableName("cfg"), testing::SharedRedis()->Plain());
      client_ = std::make_unique<Client>(redis, redis, redis, 0, false);
    }
  }
  // Create stores a new index. Each Open loads another object over that same stored index, the way
  // another process would.
  std::unique_ptr<EncryptedIndex> Create() {
    return client_->CreateIndex(name_, kKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean), 0,
                                nullptr);
  }
  std::unique_ptr<EncryptedIndex> Open() { return client_->LoadIndex(name_, kKey, 0, nullptr); }
  void Add(EncryptedIndex& index, uint64_t first, uint64_t n) { index.Upsert(Vectors(first, n), Ids(first, n), {}, {}); }

  // Every id an exhaustive query finds, with repeats.
  static std::multiset<std::string> Found(EncryptedIndex& index) {
    // A top_k above any item count, with every list probed, makes the query return each stored
    // item.
    QueryParams params;
    params.top_k = 100000;
    params.n_probes = kLists;
    const QueryResults results = index.Query(Vectors(0, 1), params);
    std::multiset<std::string> ids;
    // counts[0] is how many results the single query vector got; the multiset keeps duplicates, so
    // an item stored twice shows up.
    for (int32_t k = 0; k < results.counts[0]; ++k) ids.insert(results.ids.Row(0)[k]);
    return ids;
  }

  std::unique_ptr<Client> client_;
  // The lock is keyed by the index (name and key), whatever its tables: tests
  // running at once use indexes of their own.
  const std::string name_ = FreshTableName("shared");
};

std::multiset<std::string> AsSet(uint64_t first, uint64_t n) {
  std::vector<std::string> ids = Ids(first, n);
  return std::multiset<std::string>(ids.begin(), ids.end());
}

// Two objects write in turn. Each continues from the stored state, so all 40 ids are present once
// after reopening.
TEST_P(SharedIndexTest, WritersTakeTurnsWithoutLosingItems) {
  auto first = Create();
  auto second = Open();
  Add(*first, 0, 10);
  Add(*second, 10, 10);  // continues from the counters the first one stored
  Add(*first, 20, 10);
  second.reset();  // a released object writes no stale counters back
  Add(*first, 30, 10);
  first.reset();
  auto reopened = Open();
  EXPECT_EQ(Found(*reopened), AsSet(0, 40));
}

TEST_P(SharedIndexTest, AWriterSeesTrainingDoneElsewhere) {
  auto writer = Create();
  Add(*writer, 0, 30);
  auto trainer = Open();
  // The trainer trains the stored index while the writer's own copy stays untrained.
  trainer->TrainIndex(TrainingConfig{});
  ASSERT_FALSE(writer->IsTrained());
  // Adding takes the stored codebooks first, so the writer becomes trained and its 10 items land
  // in the trained lists.
  Add(*writer, 30, 10);
  EXPECT_TRUE(writer->IsTrained()) << "the writer took the stored codebooks before adding";
  EXPECT_EQ(writer->quantizer->coarse_codebooks.size(), 1u);
  EXPECT_EQ(Found(*trainer), AsSet(0, 40));
  // Training again throws logic_error, because the stored index is already trained.
  EXPECT_THROW(writer->TrainIndex(TrainingConfig{}), std::logic_error) << "trained elsewhere";
}

TEST_P(SharedIndexTest, AWriterThatCannotGetTheLockStoresNothing) {
  auto index = Create();
  Add(*index, 0, 5);
  auto holder = Open();
  // The holder takes the writers' lock directly through the engine's store, for up to 1000 ms,
  // which outlasts the 100 ms the index waits.
  auto held = testing::EngineOf(*holder)->index_store().LockWriters(name_, std::chrono::milliseconds(1000));
  ASSERT_NE(held, nullptr);
  index->writer_lock_wait = std::chrono::milliseconds(100);
  const std::string busy =
      "Index " + name_ + " is being changed by another process: its writer lock was not free within 100 ms; nothing was "
      "written";
  // Add, Delete, TrainIndex and DeleteIndex each need the lock. Each must fail with the busy
  // message and leave the stored index unchanged.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { Add(*index, 5, 5); }, [&] { index->Delete(Ids(0, 1)); },
           [&] { index->TrainIndex(TrainingConfig{}); }, [&] { index->DeleteIndex(); }}) {
    try {
      change();
      ADD_FAILURE() << "changed without the lock";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(busy), std::string::npos) << e.what();
    }
  }
  held.reset();
  // After the lock is freed, only the first five items are stored. Get still finds id-0, and a
  // later Add goes through.
  EXPECT_EQ(Found(*holder), AsSet(0, 5));
  EXPECT_EQ(index->Get(Ids(0, 1), {}).size(), 1u);
  Add(*index, 5, 5);
  EXPECT_EQ(Found(*holder), AsSet(0, 10));
}

TEST_P(SharedIndexTest, AnIndexDeletedElsewhereTakesNoMoreChanges) {
  auto deleter = Create();
  auto writer = Open();
  Add(*deleter, 0, 5);
  // The deleter removes the stored index; the writer's object still holds it open.
  deleter->DeleteIndex();
  const std::string gone = "Index " + name_ + " was deleted by another process; this handle can no longer be used";
  try {
    Add(*writer, 5, 5);
    ADD_FAILURE() << "a deleted index took items";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(gone), std::string::npos) << e.what();
  }
  writer.reset();
  if (GetParam() == Server::kPostgres) {
    // On PostgreSQL the index table is left with no rows.
    EXPECT_EQ(testing::Sql("SELECT count(*) FROM " + *client_->index_location.table_name + ";"),
              (std::vector<std::vector<std::string>>{{"0"}}));
  } else {
    // Nothing of the old index came back: the name starts afresh.
    EXPECT_EQ(Found(*Create()), std::multiset<std::string>());
  }
}

// The test names end in Postgres or Redis, not a parameter number.
INSTANTIATE_TEST_SUITE_P(Stores, SharedIndexTest, ::testing::Values(Server::kPostgres, Server::kRedis),
                         [](const auto& info) { return info.param == Server::kPostgres ? "Postgres" : "Redis"; });

}  // namespace shared_index_test
}  // namespace tavrel

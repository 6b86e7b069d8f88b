// Connections that the server dropped between calls (a restart, an
// administrator's kill) are opened again by the next call of the same handle,
// and a writer takes the writer lock again before it writes: a lock that
// another holder took meanwhile keeps it waiting, and fencing still refuses
// the writes of a holder whose lock was taken over.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "engine/index_engine.h"
#include "stores/backing_store_factory.h"
#include "stores/postgres/postgres_keystore.h"
#include "stores/redis/redis_connection.h"
#include "stores/redis/redis_keystore.h"
#include "testing/error_text.h"
#include "testing/fencing_writes.h"
#include "testing/index_inspector.h"
#include "testing/postgres_server.h"
#include "testing/postgres_terminate.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace connection_healing_test {

using backing_store::BackingStoreKind;
using std::chrono::milliseconds;
using testing::ErrorOf;
using testing::fencing::Add;
using testing::fencing::Ids;
using testing::fencing::kDim;
using testing::fencing::kKey;
using testing::fencing::kLists;

enum class Store { kRedis, kPostgres };

// One place to keep an index, and a way to drop every connection the
// process under test has to it.
class Place {
 public:
  virtual ~Place() = default;
  virtual DBConfig Location(const std::string& table) const = 0;
  // The server ends the connections of the index's stores (and its lock).
  virtual void DropConnections(const std::string& table, uint64_t partition) = 0;
};

class RedisPlace final : public Place {
 public:
  RedisPlace() : server_(std::vector<std::string>{}) {}
  bool running() const { return server_.running(); }
  DBConfig Location(const std::string& table) const override { return testing::RedisConfig(table, server_.Plain()); }
  void DropConnections(const std::string&, uint64_t) override {
    // The server is this test's own: every other client is the index's.
    const auto raw = testing::RawRedis(server_.Plain());
    const backing_store::RedisReply reply = raw->Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    ASSERT_EQ(reply->type, REDIS_REPLY_INTEGER);
    ASSERT_GT(reply->integer, 0);
  }

 private:
  testing::PrivateRedisServer server_;
};

// Ends the sessions of the shared PostgreSQL server whose last statement
// holds one of `texts` (a store's table name, the lock statement of its
// partition). Other tests' sessions stay.
void TerminatePostgresSessions(const std::vector<std::string>& texts) {
  std::string where;
  for (size_t i = 0; i < texts.size(); ++i) where += (i > 0 ? " OR " : "") + ("query LIKE '%" + texts[i] + "%'");
  testing::TerminatePostgresSessions(where);
}

std::string LockStatement(uint64_t partition) { return "pg_advisory_lock(" + std::to_string(partition) + ")"; }

class PostgresPlace final : public Place {
 public:
  DBConfig Location(const std::string& table) const override { return testing::PostgresLocation(table); }
  void DropConnections(const std::string& table, uint64_t partition) override {
    TerminatePostgresSessions({table, LockStatement(partition)});
  }
};

class ConnectionHealingTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kRedis) {
      TAVREL_REQUIRE_REDIS();
      auto redis = std::make_unique<RedisPlace>();
      ASSERT_TRUE(redis->running());
      place_ = std::move(redis);
    } else {
      TAVREL_REQUIRE_POSTGRES();
      place_ = std::make_unique<PostgresPlace>();
    }
  }

  Client MakeClient() const {
    const DBConfig index = place_->Location(table_);
    const DBConfig config = place_->Location(config_table_);
    return Client(index, config, index, 0, false);
  }

  std::unique_ptr<Place> place_;
  const std::string table_ = testing::FreshTableName("heal");
  const std::string config_table_ = testing::FreshTableName("heal_cfg");
  const std::string name_ = testing::UniqueName("healing");
};

TEST_P(ConnectionHealingTest, AWriterWhoseConnectionsWereDroppedTakesTheLockAgainBeforeItWrites) {
  Client client = MakeClient();
  client.CreateIndex(name_, kKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean), 0, nullptr);
  auto writer = client.LoadIndex(name_, kKey, 0, nullptr);
  writer->writer_lock_wait = milliseconds(300);
  Add(*writer, "a");

  const uint64_t partition =
      GetParam() == Store::kPostgres
          ? dynamic_cast<backing_store::PostgresKeystore&>(testing::EngineOf(*writer)->index_store()).hashed_index_name()
          : 0;
  place_->DropConnections(table_, partition);
  // Meanwhile another process holds the writer lock.
  auto other = client.LoadIndex(name_, kKey, 0, nullptr);
  auto held = testing::EngineOf(*other)->index_store().LockWriters(name_, milliseconds(1000));

  // The writer's call opens new connections and waits for the lock; it
  // writes nothing while the other holds it.
  const std::string refused = ErrorOf([&] { Add(*writer, "b"); });
  EXPECT_NE(refused.find("Index " + name_ +
                         " is being changed by another process: its writer lock was not free within 300 ms; "
                         "nothing was written"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(other->Get(Ids("b", 40), {}).empty());

  held.reset();
  Add(*writer, "b");  // the same handle, without being opened again
  auto fresh = client.LoadIndex(name_, kKey, 0, nullptr);
  EXPECT_EQ(fresh->Get(Ids("a", 40), {}).size() + fresh->Get(Ids("b", 40), {}).size(), 80u);
}

TEST_P(ConnectionHealingTest, AReaderWhoseConnectionsWereDroppedAnswersAtItsNextCall) {
  Client client = MakeClient();
  client.CreateIndex(name_, kKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean), 0, nullptr);
  auto writer = client.LoadIndex(name_, kKey, 0, nullptr);
  Add(*writer, "a");
  auto reader = client.LoadIndex(name_, kKey, 0, nullptr);
  EXPECT_EQ(reader->Get(Ids("a", 40), {}).size(), 40u);
  const uint64_t partition =
      GetParam() == Store::kPostgres
          ? dynamic_cast<backing_store::PostgresKeystore&>(testing::EngineOf(*reader)->index_store()).hashed_index_name()
          : 0;
  place_->DropConnections(table_, partition);

  EXPECT_EQ(reader->Get(Ids("a", 40), {}).size(), 40u);
  QueryParams params;
  params.top_k = 100;
  params.n_probes = kLists;
  const QueryResults results = reader->Query(Matrix<float>(std::vector<float>(kDim, 1.0f), kDim), params);
  EXPECT_EQ(results.counts[0], 40);
}

INSTANTIATE_TEST_SUITE_P(Stores, ConnectionHealingTest, ::testing::Values(Store::kRedis, Store::kPostgres),
                         [](const auto& info) { return info.param == Store::kRedis ? "Redis" : "Postgres"; });

// A write of a store fenced by a writer lock after the server dropped
// connections: whether the lock was lost meanwhile, and the call's error ("":
// the write is stored).
struct FencedWriteCase {
  const char* name;
  bool lock_lost;
  std::string error;
};

// A Redis store fenced by its writer lock whose connections the server
// dropped: its next write goes over a new connection, under the same fence.
TEST(RedisReconnectFencingTest, AWriteAfterReconnectingIsFencedByTheLock) {
  TAVREL_REQUIRE_REDIS();
  const std::vector<FencedWriteCase> cases = {
      {"lock taken over", true,
       "Index idx: this process lost its writer lock (another process holds its entry: the server refused this "
       "call's write); the call stopped and wrote nothing more"},
      {"lock still ours", false, ""},
  };
  for (const FencedWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateRedisServer server(std::vector<std::string>{});
    ASSERT_TRUE(server.running());
    backing_store::RedisKeystore store(testing::RedisConfig("cfg", server.Plain()), "idx", 77,
                                       static_cast<int>(BackingStoreKind::INDEX));
    auto lock = store.LockWriters("idx", milliseconds(1000));
    store.FenceWrites(lock.get());
    const auto raw = testing::RawRedis(server.Plain());
    ASSERT_EQ(raw->Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"})->type, REDIS_REPLY_INTEGER);
    std::string lock_key(8, '\0');
    for (int i = 0; i < 8; ++i) lock_key[i] = static_cast<char>((store.hashed_index_name() >> (8 * i)) & 0xff);
    lock_key += ".lock";
    if (c.lock_lost) ASSERT_EQ(raw->Command({"SET", lock_key, "another-holder"})->type, REDIS_REPLY_STATUS);

    EXPECT_EQ(ErrorOf([&] { store.PushItem(5, {1, 2, 3}); }), c.error);
    EXPECT_EQ(store.GetItem(5), c.error.empty() ? std::vector<uint8_t>({1, 2, 3}) : std::vector<uint8_t>());
    lock.reset();
  }
}

// While this process holds a PostgreSQL writer lock, a store fenced by it
// whose connection the server ended opens a new one only when the lock's
// session is still sound; else the call fails as one that lost its lock, and
// after the lock's release the store reconnects.
TEST(PostgresReconnectUnderLockTest, AStoreReconnectsUnderTheLockOnlyWhileTheLockLives) {
  TAVREL_REQUIRE_POSTGRES();
  const std::vector<FencedWriteCase> cases = {
      {"the lock's session ended too", true,
       "Index idx: this process lost its writer lock (its PostgreSQL connection was closed); the call stopped and "
       "wrote nothing more"},
      {"the lock's session lives", false, ""},
  };
  for (const FencedWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index_table = testing::FreshTableName("heal_lock");
    const std::string data_table = testing::FreshTableName("heal_data");
    const uint64_t hash = testing::RandomU64() >> 1;  // the lock's key: no other test's
    auto index_store = backing_store::CreateBackingStore(testing::PostgresLocation(index_table), "idx", hash, 0);
    auto data_store = backing_store::CreateBackingStore(testing::PostgresLocation(data_table), "idx", hash, 3);
    data_store->PushItem(1, {1});
    auto lock = index_store->LockWriters("idx", milliseconds(1000));
    data_store->FenceWrites(lock.get());
    EXPECT_EQ(lock->LostMessage(), "");
    if (c.lock_lost) {
      TerminatePostgresSessions({data_table, LockStatement(hash)});
    } else {
      TerminatePostgresSessions({data_table});
    }

    EXPECT_EQ(lock->LostMessage(), c.error);
    EXPECT_EQ(ErrorOf([&] { data_store->PushItem(2, {2}); }), c.error);
    lock.reset();
    EXPECT_EQ(data_store->GetItem(2), c.error.empty() ? std::vector<uint8_t>({2}) : std::vector<uint8_t>());
    EXPECT_EQ(data_store->GetItem(1), std::vector<uint8_t>({1}));
    EXPECT_NE(index_store->LockWriters("idx", milliseconds(1000)), nullptr) << "the lock store reconnects too";
  }
}

TEST(RedisClusterRedirectTest, ARedirectSaysTheServerRunsInClusterMode) {
  const std::string cluster =
      ": it runs in cluster mode, which this store cannot use (an index's hashes and its writer lock live in one "
      "database); give the location of a standalone server";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MOVED 3999 127.0.0.1:6381", "the server redirected the command (MOVED 3999 127.0.0.1:6381)" + cluster},
      {"ASK 3999 127.0.0.1:6381", "the server redirected the command (ASK 3999 127.0.0.1:6381)" + cluster},
      {"ERR unknown command 'FOO'", "ERR unknown command 'FOO'"},
      {"MOVEDX 1", "MOVEDX 1"},
      {"OOM command not allowed", "OOM command not allowed"},
  };
  for (const auto& [reply, text] : cases) {
    EXPECT_EQ(backing_store::ClusterRedirectText(reply), text) << reply;
  }
}

}  // namespace connection_healing_test
}  // namespace tavrel

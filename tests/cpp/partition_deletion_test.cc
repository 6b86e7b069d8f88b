// A store's deletion of an index's partition on the real servers: in steps,
// each its own statement or script, so that no step outlives the call bound
// however large the partition; a failure keeps the steps done and the call
// made again finishes; other partitions of the table or database stay; and
// under the writer lock every step is fenced like any other write.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/keystore.h"
#include "stores/redis/redis_keystore.h"
#include "testing/error_text.h"
#include "testing/fake_redis.h"
#include "testing/log_capture.h"
#include "testing/postgres_server.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace partition_deletion_test {

using backing_store::BackingStoreKind;
using backing_store::CreateBackingStore;
using backing_store::Keystore;
using testing::ErrorOf;
using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

// Stores `count` values of 24 bytes under keys first, first + 1, ... in
// batches of `batch`.
void Fill(Keystore& store, uint64_t first, uint64_t count, uint64_t batch = 5000) {
  for (uint64_t begin = 0; begin < count; begin += batch) {
    std::vector<uint64_t> keys;
    for (uint64_t k = begin; k < std::min(count, begin + batch); ++k) keys.push_back(first + k);
    store.BatchPushVariable(keys, std::vector<Bytes>(keys.size(), Bytes(24, 7)));
  }
}

// How many entries and steps the store's INFO line says it removed.
struct Removal {
  uint64_t entries = 0;
  uint64_t steps = 0;
};
Removal RemovalLogged(const LogCapture& log, const std::string& unit) {
  const std::regex line("Index successfully deleted from (Postgres|Redis) \\((\\d+) " + unit + " in (\\d+) steps\\)");
  for (const std::string& message : log.Messages("INFO")) {
    std::smatch m;
    if (std::regex_match(message, m, line)) return {std::stoull(m[2]), std::stoull(m[3])};
  }
  return {};
}

// ---------------------------------------------------------------------------
// PostgreSQL: bounded DELETE statements, each committed.

class PostgresPartitionDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override { TAVREL_REQUIRE_POSTGRES(); }
  std::unique_ptr<Keystore> Store(uint64_t hash) {
    return CreateBackingStore(testing::PostgresLocation(table_), "idx", hash, static_cast<int>(BackingStoreKind::DATA));
  }
  uint64_t Rows(uint64_t partition_hash) {
    return std::stoull(testing::Sql("SELECT count(*) FROM " + table_ + " WHERE index_name = " +
                                    std::to_string(partition_hash + 3) + ";")[0][0]);
  }
  const std::string table_ = testing::FreshTableName("steps");
};

TEST_F(PostgresPartitionDeletionTest, APartitionGoesInStepsAndItsNeighboursStay) {
  auto target = Store(1000);
  auto neighbour = Store(2000);
  // The two partitions' rows lie mixed in the table.
  for (uint64_t part = 0; part < 5; ++part) {
    Fill(*target, part * 10000, 10000);
    Fill(*neighbour, 1000000 + part * 7, 7);
  }
  LogCapture log;
  target->DeleteIndex();
  EXPECT_EQ(Rows(1000), 0u);
  EXPECT_EQ(Rows(2000), 35u);
  const Removal removal = RemovalLogged(log, "rows");
  EXPECT_EQ(removal.entries, 50000u);
  EXPECT_GE(removal.steps, 3u) << "no more than 20,000 rows in the first two steps";
  // An empty partition is one step that finds nothing.
  LogCapture again;
  target->DeleteIndex();
  EXPECT_EQ(RemovalLogged(again, "rows").steps, 1u);
}

TEST_F(PostgresPartitionDeletionTest, AFailedStepKeepsTheStepsBeforeItAndTheCallMadeAgainFinishes) {
  auto target = Store(1000);
  Fill(*target, 0, 50000);
  // The server refuses the 15,001st row deleted: the first step (10,000
  // rows) is done, the second fails whole.
  testing::Sql("CREATE SEQUENCE " + table_ + "_deleted; CREATE FUNCTION " + table_ +
               "_refuse() RETURNS trigger AS $$ BEGIN IF nextval('" + table_ +
               "_deleted') > 15000 THEN RAISE EXCEPTION 'refused for the test'; END IF; RETURN OLD; END $$ "
               "LANGUAGE plpgsql; CREATE TRIGGER " + table_ + "_refuse BEFORE DELETE ON " + table_ +
               " FOR EACH ROW EXECUTE FUNCTION " + table_ + "_refuse();");
  const std::string error = ErrorOf([&] { target->DeleteIndex(); });
  EXPECT_TRUE(testing::StartsWith(error, "Failed to delete index: ERROR:  refused for the test")) << error;
  EXPECT_EQ(Rows(1000), 40000u);
  testing::Sql("DROP TRIGGER " + table_ + "_refuse ON " + table_ + ";");
  target->DeleteIndex();
  EXPECT_EQ(Rows(1000), 0u);
}

// ---------------------------------------------------------------------------
// Redis: one script run per step, fenced under the writer lock.

class RedisPartitionDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_REDIS();
    raw_ = testing::RawRedis(testing::SharedRedis()->Plain());
  }
  std::unique_ptr<Keystore> Store(BackingStoreKind kind, uint64_t hash) {
    return CreateBackingStore(testing::RedisConfig(table_, testing::SharedRedis()->Plain()), "idx", hash,
                              static_cast<int>(kind));
  }
  uint64_t Fields(uint64_t partition) {
    std::string key(8, '\0');
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(partition >> (8 * i));
    return static_cast<uint64_t>(raw_->Command({"HLEN", key})->integer);
  }
  const std::string table_ = testing::UniqueName("cfg");
  const uint64_t hash_ = testing::RandomU64() >> 1;
  std::unique_ptr<backing_store::RedisConnection> raw_;
};

TEST_F(RedisPartitionDeletionTest, APartitionGoesInStepsAndItsNeighboursStay) {
  auto target = Store(BackingStoreKind::DATA, hash_);
  auto neighbour = Store(BackingStoreKind::ITEMS, hash_);
  Fill(*target, 0, 12000);
  Fill(*neighbour, 0, 9);
  LogCapture log;
  target->DeleteIndex();
  EXPECT_EQ(Fields(hash_ + 3), 0u);
  EXPECT_EQ(Fields(hash_ + 2), 9u);
  const Removal removal = RemovalLogged(log, "fields");
  EXPECT_EQ(removal.entries, 12000u);
  EXPECT_GE(removal.steps, 3u) << "about 5,000 fields a step";
  neighbour->DeleteIndex();
}

TEST_F(RedisPartitionDeletionTest, UnderALostWriterLockNoStepRemovesAnything) {
  auto index = Store(BackingStoreKind::INDEX, hash_);
  auto target = Store(BackingStoreKind::DATA, hash_);
  Fill(*target, 0, 6000);
  const auto lock = index->LockWriters("idx", std::chrono::milliseconds(5000));
  target->FenceWrites(lock.get());
  // Another writer took the lock entry over.
  std::string lock_key(8, '\0');
  for (int i = 0; i < 8; ++i) lock_key[i] = static_cast<char>(hash_ >> (8 * i));
  raw_->Command({"SET", lock_key + ".lock", "another writer's token"});
  const std::string error = ErrorOf([&] { target->DeleteIndex(); });
  EXPECT_EQ(error,
            "Index idx: this process lost its writer lock (another process holds its entry: the server refused this "
            "call's write); the call stopped and wrote nothing more");
  EXPECT_EQ(Fields(hash_ + 3), 6000u);
  raw_->Command({"DEL", lock_key + ".lock"});
  target->FenceWrites(nullptr);
  target->DeleteIndex();
}

// Only a step's own answer (the next cursor and how many fields went) counts
// as done: any other shape fails the call, naming what came.
TEST(RedisDeletionStepReplyTest, AReplyOfAnotherShapeFailsTheCall) {
  const std::vector<std::pair<std::string, std::string>> replies = {
      {":3\r\n", "integer 3"},
      {"*1\r\n$1\r\n0\r\n", "an array of 1 elements"},
      {"*2\r\n:0\r\n:3\r\n", "an array of 2 elements"},
      {"*2\r\n$1\r\n0\r\n:-2\r\n", "an array of 2 elements"},
      {"$-1\r\n", "nil"},
  };
  for (const auto& [bytes, described] : replies) {
    SCOPED_TRACE(described);
    testing::FakeRedisServer server([&](const std::vector<std::string>& args) -> testing::FakeReply {
      if (args[0] == "HLEN") return {":3\r\n"};
      if (args[0] == "EVAL") return {bytes};
      return {};
    });
    backing_store::RedisKeystore store(testing::RedisConfig("cfg", server.Location()), "ix", 1000,
                                       static_cast<int>(BackingStoreKind::DATA));
    EXPECT_EQ(ErrorOf([&] { store.DeleteIndex(); }),
              "Deleting the index's fields failed: Protocol error: unexpected reply (" + described + ")");
  }
}

}  // namespace partition_deletion_test
}  // namespace tavrel

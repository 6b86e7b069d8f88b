/*
 * Checks a Redis-backed keystore, built through the backing-store factory, against a live server,
 * reading the server through a separate raw connection to see the exact bytes other programs would
 * find. Each fixture instance gets its own table name, index name and random partition id, so
 * tests that share one server never touch each other's keys. Make opens a store of a given kind on
 * the shared plain endpoint unless another connection string is passed. The tests cover key and
 * field layout, binary values, database selection, error and out-of-memory replies, reconnection,
 * config items, deletion, refusals, log lines, large pipelines on plain and TLS transports, and
 * index listing through Client.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client.h"
#include "stores/backing_store_factory.h"
#include "stores/redis/redis_keystore.h"
#include "testing/log_capture.h"
#include "testing/error_text.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace redis_keystore_test {

using backing_store::BackingStoreKind;
using backing_store::CreateBackingStore;
using backing_store::Keystore;
using backing_store::RedisConnection;
using backing_store::RedisKeystore;
using testing::LogCapture;
using testing::RawRedis;
using testing::ErrorOf;
using testing::SharedRedis;
using testing::StartsWith;
using testing::Text;
using Bytes = std::vector<uint8_t>;

// Encodes v as 8 little-endian bytes, lowest byte first, so 0x0102 gives 02 01 followed by six
// zero bytes; the tests use it as the raw name of a partition's hash (Le64(hash_)) and of an
// item's field (Le64(key)).
std::string Le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Copies the whole string, including embedded NUL bytes, because the iterator range is bounded by
// size() and not by a terminator.
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Returns the field names of one hash, sorted so that comparisons do not depend on the order in
// which Redis lists them; a hash that does not exist gives an empty list.
std::vector<std::string> Fields(RedisConnection& raw, const std::string& hash) {
  auto reply = raw.Command({"HKEYS", hash});
  std::vector<std::string> out;
  for (size_t i = 0; i < reply->elements; ++i) out.push_back(Text(*reply->element[i]));
  std::sort(out.begin(), out.end());
  return out;
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_REDIS();
    // raw_ talks to the shared server on the database the stores use by default, which is where
    // the tests check what a store wrote or planted.
    raw_ = RawRedis(SharedRedis()->Plain());
  }

  // An empty connection selects the shared plain endpoint. table_, index_ and hash_ are read at
  // call time, so a test that reassigns hash_ must do so before its first Make.
  std::unique_ptr<Keystore> Make(BackingStoreKind kind, const std::string& connection = "") {
    return CreateBackingStore(testing::RedisConfig(table_, connection.empty() ? SharedRedis()->Plain() : connection),
                              index_, hash_, static_cast<int>(kind));
  }

  std::string table_ = testing::UniqueName("cfg");
  std::string index_ = testing::UniqueName("ix");
  // Partition id of the stores this fixture makes; their entries live in the Redis hash named
  // Le64(hash_).
  uint64_t hash_ = testing::RandomU64();
  std::unique_ptr<RedisConnection> raw_;
};

// ---------------------------------------------------------------------------
// What other programs see in the database.

TEST_F(RedisStoreTest, HashKeysAndFieldsAreLittleEndianBytes) {
  hash_ = 0x0102030405060708ull;  // its own database, so no other test meets this fixed id
  // Database 5 is used only by this test, so the fixed id cannot collide with a random one from
  // another test.
  const std::string db5 = "host:127.0.0.1,port:" + SharedRedis()->port + ",db:5";
  auto raw5 = RawRedis(db5);
  const std::string hash_key("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  // Clears whatever an earlier run left under the fixed id before the field count is checked
  // below.
  raw5->Command({"DEL", hash_key});

  auto index = Make(BackingStoreKind::INDEX, db5);
  auto config = Make(BackingStoreKind::CONFIG, db5);
  index->PushItem(1, {0xAA, 0x00, 0xBB});
  index->PushItem(~uint64_t{0}, {0x01});  // the counter map's key
  // One 8-byte row of sevens under key 0x1122334455667788; its field must be that key's
  // little-endian bytes 88 77 66 55 44 33 22 11.
  index->BatchPushItems({0x1122334455667788ull}, Matrix<uint8_t>(Bytes(8, 7), 8));
  // Config items go to the hash named by the table, under the field index_ + ".ixp", and not into
  // the partition hash.
  config->PushConfigItem(index_ + ".ixp", {0x00, 0x0D, 0x0A});

  // Field Le64(1); the stored value keeps its inner zero byte.
  EXPECT_EQ(Text(*raw5->Command({"HGET", hash_key, std::string("\x01\0\0\0\0\0\0\0", 8)})), std::string("\xAA\0\xBB", 3));
  EXPECT_EQ(Text(*raw5->Command({"HGET", hash_key, std::string(8, '\xFF')})), "\x01");
  EXPECT_EQ(Text(*raw5->Command({"HGET", hash_key, "\x88\x77\x66\x55\x44\x33\x22\x11"})), std::string(8, '\x07'));
  // Three fields come from the three pushed keys; the config item is not counted here.
  EXPECT_EQ(raw5->Command({"HLEN", hash_key})->integer, 3);
  EXPECT_EQ(Text(*raw5->Command({"HGET", table_, index_ + ".ixp"})), std::string("\0\r\n", 3));
  // The CONFIG store's own partition (id + 1) is never written.
  EXPECT_EQ(raw5->Command({"EXISTS", Le64(hash_ + 1)})->integer, 0);
  EXPECT_EQ(config->GetItemCount(), 0u) << "config items are not entries of a partition";
  // And bytes planted by another program read back through the store.
  raw5->Command({"HSET", hash_key, Le64(42), std::string("\0\0x", 3)});
  EXPECT_EQ(index->GetItem(42), (Bytes{0, 0, 'x'}));
  // Cleanup is needed because this test's id and database are fixed and would otherwise leave data
  // behind for the next run.
  index->DeleteIndex();
  config->DeleteIndex();
}

TEST_F(RedisStoreTest, BinaryValuesRoundTripUnchanged) {
  auto store = Make(BackingStoreKind::DATA);
  // Values chosen to break text handling: zero bytes, bytes that look like protocol framing, a 1
  // MiB value and a single 0xFF byte.
  const std::vector<Bytes> values = {
      Bytes{0, 0, 0},
      AsBytes("\r\n$-1\r\n*3\r\n"),
      Bytes(1 << 20, 0xFF),  // 1 MiB
      Bytes{0xFF},
  };
  store->BatchPushVariable({1, 2, 3, 4}, values);
  // Keys come back in the order asked, not the order written; absent key 5 reads as an empty
  // value.
  EXPECT_EQ(store->BatchGetVariable({4, 3, 2, 1, 5}), (std::vector<Bytes>{values[3], values[2], values[1], values[0], {}}));
  store->PushItem(9, values[1]);
  EXPECT_EQ(store->GetItem(9), values[1]);
  store->PushConfigItem(std::string("n\0ul.ixb", 8), values[0]);
  EXPECT_EQ(store->LoadConfigItem(std::string("n\0ul.ixb", 8)), values[0]);
  EXPECT_TRUE(store->ConfigItemExists(std::string("n\0ul.ixb", 8)));
  EXPECT_FALSE(store->ConfigItemExists("n"));
}

TEST_F(RedisStoreTest, TheDatabaseNumberIsSelectedOrRefused) {
  const std::string port = SharedRedis()->port;
  // A blank before the database number is accepted and the store lands on database 3.
  auto store = Make(BackingStoreKind::INDEX, "host:127.0.0.1,port:" + port + ",db: 3");
  store->PushItem(5, {1});
  auto raw3 = RawRedis("host:127.0.0.1,port:" + port + ",db:3");
  EXPECT_EQ(raw3->Command({"HEXISTS", Le64(hash_), Le64(5)})->integer, 1);
  // raw_ is on the default database, which must not hold the partition.
  EXPECT_EQ(raw_->Command({"EXISTS", Le64(hash_)})->integer, 0) << "database 0 holds nothing of it";
  store->DeleteIndex();

  // Each of these indexes is refused by the server at store creation, with the server's reply text
  // carried into the error.
  for (const std::string db : {"16", "-1"}) {
    LogCapture log;
    const std::string expected = "Failed to select Redis database: unexpected reply: ERR DB index is out of range";
    EXPECT_EQ(ErrorOf([&] { Make(BackingStoreKind::INDEX, "host:127.0.0.1,port:" + port + ",db:" + db); }), expected);
    // The factory logs the failure once at CRITICAL, with the same text behind its own prefix.
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{"Failed to create backing store: " + expected});
  }
}

// Error replies fail every operation, and the connection stays usable.
TEST_F(RedisStoreTest, ErrorRepliesAreFailuresNeverSuccess) {
  auto store = Make(BackingStoreKind::INDEX);
  // Turning the partition key and the table key into plain strings makes every hash command on
  // them get a WRONGTYPE error reply.
  raw_->Command({"SET", Le64(hash_), "a string, not a hash"});
  raw_->Command({"SET", table_, "a string, not a hash"});
  const std::string wrongtype = "WRONGTYPE Operation against a key holding the wrong kind of value";
  // name labels a failing case, call runs one store operation, and error is the prefix that
  // operation puts before the server's reply text.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PushItem", [&] { store->PushItem(1, {1}); }, "HSET command failed: "},
      {"BatchPushVariable", [&] { store->BatchPushVariable({1, 2}, {{1}, {2}}); },
       "HSET command failed in batch execution: "},
      {"BatchPushItems", [&] { store->BatchPushItems({1}, Matrix<uint8_t>(Bytes(8), 8)); },
       "HSET command failed in batch execution: "},
      {"GetItem", [&] { store->GetItem(1); }, "HGET command failed: "},
      {"BatchGetVariable", [&] { store->BatchGetVariable({1, 2}); }, "HMGET command failed: "},
      {"BatchGetItems", [&] { store->BatchGetItems({1, 2}); }, "HMGET command failed: "},
      {"DeleteItem", [&] { store->DeleteItem(1); }, "HDEL command failed: "},
      {"BatchDeleteItems", [&] { store->BatchDeleteItems({1, 2}); }, "HDEL command failed: "},
      {"GetItemCount", [&] { store->GetItemCount(); }, "HLEN command failed: "},
      {"PushConfigItem", [&] { store->PushConfigItem("a.ixp", {1}); }, "Redis HSET error: "},
      {"LoadConfigItem", [&] { store->LoadConfigItem("a.ixp"); }, "Redis HGET error: "},
      {"ConfigItemExists", [&] { store->ConfigItemExists("a.ixp"); }, "Redis HEXISTS error: "},
  };
  // Each operation must throw exactly prefix plus server text and log one ERROR line with the same
  // text.
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(ErrorOf(c.call), c.error + wrongtype) << c.name;
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.error + wrongtype}) << c.name;
  }
  // Once the strings are gone the same store works again, which shows that no error reply was left
  // unread on its connection.
  raw_->Command({"DEL", Le64(hash_), table_});
  store->BatchPushVariable({1, 2}, {{1}, {2}});
  store->PushConfigItem("a.ixp", {3});
  EXPECT_EQ(store->GetItemCount(), 2u);
  EXPECT_EQ(store->LoadConfigItem("a.ixp"), Bytes{3});
}

TEST_F(RedisStoreTest, OutOfMemoryFailsTheWriteAndLeavesTheConnectionWorking) {
  // A private server capped at 3 MB that refuses writes instead of evicting keys, so running out
  // of memory becomes an error reply.
  testing::PrivateRedisServer server({"--maxmemory", "3mb", "--maxmemory-policy", "noeviction"});
  ASSERT_TRUE(server.running());
  auto store = Make(BackingStoreKind::DATA, server.Plain());
  const std::string oom = "OOM command not allowed when used memory > 'maxmemory'.";
  std::string error;
  uint64_t next_key = 0;
  // Up to 100 batches of 64 values of 16 KiB, each batch about 1 MiB, stopping at the first error;
  // 100 MiB is far past the 3 MB cap, so a refusal is expected.
  for (int batch = 0; batch < 100 && error.empty(); ++batch) {
    std::vector<uint64_t> keys;
    for (int i = 0; i < 64; ++i) keys.push_back(next_key++);
    error = ErrorOf([&] { store->BatchPushVariable(keys, std::vector<Bytes>(keys.size(), Bytes(16 << 10, 1))); });
  }
  EXPECT_EQ(error, "HSET command failed in batch execution: " + oom);
  // Single writes too (the pipeline's own input buffer is freed meanwhile, so
  // a few may still fit).
  const auto first_failure = [](const std::function<void(int)>& write) {
    for (int i = 0; i < 1000; ++i) {
      const std::string e = ErrorOf([&] { write(i); });
      if (!e.empty()) return e;
    }
    return std::string();
  };
  // next_key keeps counting past the batch keys, so single writes never overwrite an item that is
  // already stored.
  EXPECT_EQ(first_failure([&](int) { store->PushItem(next_key++, Bytes(16 << 10, 1)); }),
            "HSET command failed: " + oom);
  // Config writes go to the table hash and report the same OOM text behind the config prefix.
  EXPECT_EQ(first_failure([&](int i) { store->PushConfigItem(std::to_string(i) + ".ixp", Bytes(16 << 10, 1)); }),
            "Redis HSET error: " + oom);
  // Every reply was read: the same connection answers reads and frees memory.
  const uint64_t stored = store->GetItemCount();
  EXPECT_GT(stored, 0u);
  // Fewer items than keys tried, because some writes were refused, yet more than none.
  EXPECT_LT(stored, next_key) << "some writes were refused";
  // Key 0, from the first batch, survived the later refusals.
  EXPECT_EQ(store->GetItem(0), Bytes(16 << 10, 1));
  // Deleting the partition frees memory, so the next single write fits again.
  store->DeleteIndex();
  store->PushItem(1, {1});
  EXPECT_EQ(store->GetItemCount(), 1u);
}

// A connection the server ended (a killed client, a server gone) is opened
// again by the store's next call: while the server is gone every call fails
// saying it could not connect again, and once it is back calls work again.
TEST_F(RedisStoreTest, ALostConnectionIsOpenedAgainByTheNextCall) {
  // Two ways for a connection to end: the server drops the store's clients, or the whole server
  // process dies.
  enum class Loss { kClientKilled, kServerKilled };
  for (Loss loss : {Loss::kClientKilled, Loss::kServerKilled}) {
    SCOPED_TRACE(loss == Loss::kClientKilled ? "client killed" : "server killed");
    // A fresh server on each pass, so the second pass never sees data from the first.
    testing::PrivateRedisServer server({});
    ASSERT_TRUE(server.running());
    auto store = Make(BackingStoreKind::INDEX, server.Plain());
    // Second store on the same partition id, used to exercise the pipelined batch path next to the
    // single-command path.
    auto batch = Make(BackingStoreKind::DATA, server.Plain());
    store->PushItem(1, {1});
    if (loss == Loss::kClientKilled) {
      // CLIENT KILL with SKIPME yes closes every normal client except the one sending the command,
      // so both stores' connections end without their knowing.
      RawRedis(server.Plain())->Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    } else {
      server.Kill();
      // While the server is down each call fails at once with this text behind its own command
      // prefix.
      const std::string refused = "could not connect again after an earlier failure: Failed to connect to Redis: ";
      EXPECT_TRUE(StartsWith(ErrorOf([&] { store->GetItem(1); }), "HGET command failed: " + refused));
      EXPECT_TRUE(StartsWith(ErrorOf([&] { store->GetItemCount(); }), "HLEN command failed: " + refused));
      EXPECT_TRUE(StartsWith(ErrorOf([&] { batch->BatchPushVariable({1, 2}, {{1}, {2}}); }),
                             "HSET command failed in batch execution: " + refused));
      server.Start();  // the same port, without the data (no persistence)
      ASSERT_TRUE(server.running());
      // The restarted server starts empty, so item 1 is written again before the shared checks
      // below.
      store->PushItem(1, {1});
    }
    // In the killed-client case this is the first call after the loss, so it must reconnect and
    // still find the data.
    EXPECT_EQ(store->GetItem(1), (Bytes{1}));
    EXPECT_EQ(store->GetItemCount(), 1u);
    batch->BatchPushVariable({1, 2}, {{1}, {2}});
    EXPECT_EQ(batch->BatchGetVariable({1, 2}), (std::vector<Bytes>{{1}, {2}}));
  }
}

// ---------------------------------------------------------------------------
// Config items and deletion.

TEST_F(RedisStoreTest, ConfigItemsAreSharedByTableAndAbsentNamesFailClearly) {
  // CONFIG and ITEMS stores built on the same table read and write the same config hash.
  auto config = Make(BackingStoreKind::CONFIG);
  auto other = Make(BackingStoreKind::ITEMS);
  EXPECT_FALSE(config->ConfigItemExists(index_ + ".ixp"));
  other->PushConfigItem(index_ + ".ixp", {1, 2});
  EXPECT_TRUE(config->ConfigItemExists(index_ + ".ixp"));
  EXPECT_EQ(config->LoadConfigItem(index_ + ".ixp"), (Bytes{1, 2}));
  struct Case {
    std::string name;
    std::string shown;
  };
  // The thrown message shows the name with a trailing ".ixb" removed, while the log line shows the
  // name exactly as given; "ab" has no suffix and is shown unchanged.
  for (const Case& c : {Case{"idx.ixb", "idx"}, Case{"ab", "ab"}}) {
    LogCapture log;
    EXPECT_EQ(ErrorOf([&] { config->LoadConfigItem(c.name); }), "Index name '" + c.shown + "' does not exist in Redis.");
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Index name '" + c.name + "' does not exist in Redis."});
  }
}

TEST_F(RedisStoreTest, DeletingAnIndexRemovesExactlyItsOwnEntries) {
  const std::string a = index_;
  // Only a.ixp and a.ixb belong to index a; a+"b.ixb" is another index whose name starts with a,
  // a+".ixbX" has a longer suffix, and other.* belongs to another index.
  for (const std::string& field : {a + ".ixp", a + ".ixb", a + "b.ixb", a + ".ixbX", std::string("other.ixp"),
                                   std::string("other.ixb")}) {
    raw_->Command({"HSET", table_, field, "v"});
  }
  auto index = Make(BackingStoreKind::INDEX);
  auto config = Make(BackingStoreKind::CONFIG);
  index->PushItem(1, {1});
  {
    LogCapture log;
    index->DeleteIndex();
    config->DeleteIndex();
    // The first deletion finds entries in both places, so it logs no warnings.
    EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{});
  }
  EXPECT_EQ(raw_->Command({"EXISTS", Le64(hash_)})->integer, 0);
  // Only the exact fields of index a are removed; lookalike fields and other indexes stay.
  EXPECT_EQ(Fields(*raw_, table_), (std::vector<std::string>{a + ".ixbX", a + "b.ixb", "other.ixb", "other.ixp"}));

  LogCapture log;
  index->DeleteIndex();
  config->DeleteIndex();
  // A second deletion finds nothing and warns once per store: the index store names its numeric
  // id, the config store names the index name.
  EXPECT_EQ(log.Messages("WARNING"), (std::vector<std::string>{"No index found with name " + std::to_string(hash_) +
                                                                   " to delete.",
                                                               "No config items of index " + a + " to delete."}));
}

// ---------------------------------------------------------------------------
// Refusals and log lines.

TEST_F(RedisStoreTest, MalformedBatchesAreRefusedWithTheirMessages) {
  auto store = Make(BackingStoreKind::INDEX);
  struct Case {
    std::function<void()> call;
    std::string error_line;
    std::string thrown;
  };
  // The thrown text is fixed, while the logged ERROR line carries the counts that caused the
  // refusal.
  const std::vector<Case> cases = {
      {[&] { store->BatchPushVariable({}, {}); }, "No keys provided for batch insertion",
       "No keys provided for batch insertion"},
      {[&] { store->BatchPushVariable({1, 2}, {{1}, {2}, {3}}); }, "Mismatch between number of keys (2) and batch size (3)",
       "Mismatch between number of keys and batch size"},
      {[&] { store->BatchPushItems({1}, Matrix<uint8_t>(Bytes(16), 16)); },
       "Amount of data 16 must be divisible by the size of each value 8",
       "Amount of data must be divisible by the size of each value"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // A call that returns fails the case; an exception of another type escapes the try and fails
    // the test.
    try {
      c.call();
      ADD_FAILURE() << c.thrown;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.thrown);
    }
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.error_line});
  }
  // A 4-byte value written through the variable-width path into a store whose fixed items are 8
  // bytes wide.
  store->BatchPushVariable({5}, {Bytes(4, 1)});
  LogCapture log;
  // The fixed-width read names key 5 even though absent key 6 comes first in the request, and it
  // logs the same text at ERROR.
  EXPECT_EQ(ErrorOf([&] { store->BatchGetItems({6, 5}); }), "Key 5 has unexpected value size: 4 (expected 8)");
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Key 5 has unexpected value size: 4 (expected 8)"});
  // The refused read leaves the stored item in place.
  EXPECT_EQ(store->GetItemCount(), 1u);
}

TEST_F(RedisStoreTest, SuccessfulCallsLogTheirInfoLines) {
  auto store = Make(BackingStoreKind::INDEX);
  LogCapture log;
  // An empty value in a batch is written like any other value.
  store->BatchPushVariable({1, 2}, {{1}, {}});
  store->GetItem(3);
  store->BatchGetVariable({});
  store->BatchGetItems({});
  store->BatchDeleteItems({});
  store->BatchDeleteItems({1});
  // A read of absent key 3 still logs success; empty batch reads and deletes log their INFO line,
  // and only BatchGetItems and BatchDeleteItems add a WARNING after it.
  EXPECT_EQ(log.Lines(), (std::vector<testing::LogLine>{
                             {"INFO", "Pushing 2 items to Redis"},
                             {"INFO", "Items successfully pushed to Redis"},
                             {"INFO", "Getting item from Redis"},
                             {"INFO", "Item successfully retrieved from Redis"},
                             {"INFO", "Getting 0 items from Redis"},
                             {"INFO", "Getting 0 items from Redis"},
                             {"WARNING", "No keys provided for batch retrieval"},
                             {"INFO", "Deleting 0 items from Redis"},
                             {"WARNING", "No keys provided for batch deletion"},
                             {"INFO", "Deleting 1 items from Redis"},
                             {"INFO", "Items successfully deleted from Redis"},
                         }));
}

// Large pipelines move through partial writes and reads, on both transports.
class RedisLargeBatchTest : public RedisStoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RedisLargeBatchTest, TwentyThousandValuesRoundTrip) {
  // The parameter picks the transport: true for the TLS endpoint, false for the plain one.
  auto store = Make(BackingStoreKind::DATA, GetParam() ? SharedRedis()->Tls() : SharedRedis()->Plain());
  std::vector<uint64_t> keys(20000);
  std::vector<Bytes> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Multiplying by 7919 keeps the keys distinct but far from consecutive.
    keys[i] = i * 7919;
    values[i] = Bytes(200, static_cast<uint8_t>(i));
    // The fill carries i's low byte and the first byte carries its high byte, so all 20000 values
    // differ and a value read back under the wrong key shows up.
    values[i][0] = static_cast<uint8_t>(i >> 8);
  }
  store->BatchPushVariable(keys, values);
  EXPECT_EQ(store->BatchGetVariable(keys), values);
  store->BatchDeleteItems(keys);
  EXPECT_EQ(store->GetItemCount(), 0u);
}

// A batch read is several pipelined commands whose replies span many socket
// reads: values of every size (one longer than a whole read), absent keys
// and empty values come back in key order through every read call.
TEST_P(RedisLargeBatchTest, ReadsOverSeveralCommandsKeepEveryValueInItsPlace) {
  auto store = Make(BackingStoreKind::DATA, GetParam() ? SharedRedis()->Tls() : SharedRedis()->Plain());
  std::vector<uint64_t> keys(4000);
  std::vector<Bytes> values(keys.size());
  std::vector<uint64_t> stored;
  std::vector<Bytes> stored_values;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Distinct, widely spread keys, each offset by 5.
    keys[i] = i * 104729 + 5;
    // Every fifth key, starting at index 3, is never written, so its expected value stays empty.
    if (i % 5 == 3) continue;  // absent
    // Sizes run from 1 to 3000 bytes, and index 1234 gets 200000 bytes, more than one socket read
    // holds.
    values[i] = Bytes(i == 1234 ? 200000 : 1 + (i * 37) % 3000, static_cast<uint8_t>(i));
    values[i][0] = static_cast<uint8_t>(i >> 8);
    stored.push_back(keys[i]);
    stored_values.push_back(values[i]);
  }
  store->BatchPushVariable(stored, stored_values);
  // keys[3] is one of the absent keys, so after this it holds a stored empty value, and its
  // expected value is still empty.
  store->PushItem(keys[3], {});  // a stored empty value reads as empty too
  for (int round = 0; round < 2; ++round) {  // the second read is sized by the first
    SCOPED_TRACE(round);
    EXPECT_EQ(store->BatchGetVariable(keys), values);
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    // Fills one flat byte buffer plus keys.size()+1 offsets, where value i spans offsets[i] to
    // offsets[i+1]; absent and empty values therefore span nothing.
    store->SpeedHooks().BatchGetVariableInto(keys, bytes, offsets);
    ASSERT_EQ(offsets.size(), keys.size() + 1);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(Bytes(bytes.begin() + offsets[i], bytes.begin() + offsets[i + 1]), values[i]) << i;
    }
    EXPECT_EQ(offsets.back(), bytes.size());
  }
  store->DeleteIndex();

  // Fixed width: rows of a width that takes many commands.
  auto rows_store = Make(BackingStoreKind::INDEX, GetParam() ? SharedRedis()->Tls() : SharedRedis()->Plain());
  constexpr size_t kWidth = 3000;
  // Rows of 3000 bytes; 2000 of them make a 6 MB batch.
  rows_store->SetItemSize(kWidth);
  Matrix<uint8_t> rows(2000, kWidth);
  std::vector<uint64_t> row_keys(rows.rows);
  for (size_t i = 0; i < rows.rows; ++i) {
    row_keys[i] = i * 31 + 1;
    std::fill(rows.Row(i), rows.Row(i) + kWidth, static_cast<uint8_t>(i));
    // The last byte carries i's high byte, so rows 0 and 256 differ.
    rows.Row(i)[kWidth - 1] = static_cast<uint8_t>(i >> 8);
  }
  rows_store->BatchPushItems(row_keys, rows);
  row_keys.push_back(999999999);  // absent: a zero row
  const Matrix<uint8_t> read = rows_store->BatchGetItems(row_keys);
  ASSERT_EQ(read.rows, row_keys.size());
  ASSERT_EQ(read.cols, kWidth);
  EXPECT_TRUE(std::equal(rows.data.begin(), rows.data.end(), read.data.begin()));
  // The extra absent key's row must be all zeros.
  EXPECT_TRUE(std::all_of(read.Row(rows.rows), read.Row(rows.rows) + kWidth, [](uint8_t b) { return b == 0; }));
  rows_store->DeleteIndex();
}

// A fenced write runs each command through a script, whose arguments must
// fit the script's stack however small and many the values are.
TEST_P(RedisLargeBatchTest, AFencedBatchOfManySmallValuesIsWrittenWhole) {
  auto store = Make(BackingStoreKind::INDEX, GetParam() ? SharedRedis()->Tls() : SharedRedis()->Plain());
  std::vector<uint64_t> keys(20000);
  Matrix<uint8_t> rows(keys.size(), 8);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = i + 1;
    std::fill(rows.Row(i), rows.Row(i) + 8, static_cast<uint8_t>(i));
  }
  {
    // Writers are locked for up to 5 s, and the lock object is owned by this block.
    auto lock = store->LockWriters(index_, std::chrono::milliseconds(5000));
    // From here on, writes run through the fencing script under this lock.
    store->FenceWrites(lock.get());
    store->BatchPushItems(keys, rows);
    store->BatchDeleteItems(std::vector<uint64_t>(keys.begin(), keys.begin() + 10000));
    // Fencing is switched off before the lock is destroyed at the end of the block.
    store->FenceWrites(nullptr);
  }
  EXPECT_EQ(store->GetItemCount(), 10000u);
  const Matrix<uint8_t> read = store->BatchGetItems(keys);
  ASSERT_EQ(read.rows, keys.size());
  // The 10000 deleted keys read as zero rows, and the rest match what was written.
  EXPECT_TRUE(std::all_of(read.data.begin(), read.data.begin() + 10000 * 8, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(read.data.begin() + 10000 * 8, read.data.end(), rows.data.begin() + 10000 * 8));
  store->DeleteIndex();
}

// Names the two instances after their transport: false is Plain and true is Tls.
INSTANTIATE_TEST_SUITE_P(Transports, RedisLargeBatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------
// Listing.

TEST_F(RedisStoreTest, ListingReadsTheSerializedIndexEntriesOfTheConfigHash) {
  const DBConfig config = testing::RedisConfig(table_, SharedRedis()->Plain());
  // A configuration that keeps data in memory and not in Redis.
  const DBConfig memory{Location::MEMORY, {}, {}};
  Client client(config, config, config, 0, false);
  // Nothing is listed while the table hash does not exist.
  EXPECT_EQ(client.ListIndexes(), std::vector<std::string>{});
  // Only fields ending exactly in ".ixb" with a non-empty name before the suffix count: a.ixb and
  // b.ixb qualify, while ".ixb", "c.ixp" and "d.ixbb" do not.
  for (const char* field : {"b.ixp", "b.ixb", "a.ixb", ".ixb", "c.ixp", "d.ixbb"}) {
    raw_->Command({"HSET", table_, field, "v"});
  }
  EXPECT_EQ(client.ListIndexes(), (std::vector<std::string>{"a", "b"}));
  // With only the second config on Redis, the same list comes back.
  EXPECT_EQ(Client(memory, config, memory, 0, false).ListIndexes(), (std::vector<std::string>{"a", "b"}));

  const DBConfig broken = testing::RedisConfig(table_, "host:127.0.0.1,port:" + SharedRedis()->port);
  // A connection string without a db key fails the listing with the settings reader's message.
  EXPECT_EQ(ErrorOf([&] { Client(broken, broken, broken, 0, false).ListIndexes(); }), "Missing Redis key: 'db'");
}

}  // namespace redis_keystore_test
}  // namespace tavrel

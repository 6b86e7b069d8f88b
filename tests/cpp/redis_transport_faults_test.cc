// The Redis store against servers that misbehave: a scripted fake server
// (stalls, drips, cuts, huge lengths, replies of the wrong type) and a fault
// proxy in front of the real server. Every call ends by its own time limit
// (shortened here) with a clear error; no write is reported as done that
// the server did not answer as done; no reply is read past its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stores/redis/redis_keystore.h"
#include "testing/error_text.h"
#include "testing/fake_redis.h"
#include "testing/fault_proxy.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace redis_transport_faults_test {

using backing_store::BackingStoreKind;
using backing_store::RedisKeystore;
using backing_store::RedisTimeLimits;
using std::chrono::milliseconds;
using testing::ErrorOf;
using testing::FakeRedisServer;
using testing::FakeReply;
using testing::FaultProxy;
using How = FakeReply::How;
using Bytes = std::vector<uint8_t>;

// The first limit is the one the connection setup and its SELECT and PING run under (300 ms in
// their errors). The second is the one each data command runs under (400 ms in the HGET, HMGET,
// HSET and HLEN errors).
constexpr RedisTimeLimits kLimits{milliseconds(300), milliseconds(400)};

std::unique_ptr<RedisKeystore> Store(const std::string& location, BackingStoreKind kind = BackingStoreKind::INDEX,
                                     const RedisTimeLimits& limits = kLimits) {
  // Every store built here uses index name "ix" with hash 1000, so the fake server sees the same
  // keys in each case. Only the kind and the limits change.
  return std::make_unique<RedisKeystore>(testing::RedisConfig("cfg", location), "ix", 1000,
                                         static_cast<int>(kind), limits);
}

// A fake server that answers `command` as `reply` and everything else as a
// working server would for these tests.
testing::FakeScript Answer(const std::string& command, const FakeReply& reply) {
  return [=](const std::vector<std::string>& args) -> FakeReply {
    // The misanswered command is checked first, so it overrides the SET and EVAL defaults below.
    // That is how the lock case stalls its SET.
    if (args[0] == command) return reply;
    if (args[0] == "SET") return {"+OK\r\n"};
    if (args[0] == "EVAL") return {":1\r\n"};
    return {};
  };
}

// ---------------------------------------------------------------------------
// Time: one deadline per call, however the reply trickles in.

struct StallCase {
  std::string name;
  std::string command;  // the one the server misanswers
  FakeReply reply;
  // When this is null, building the store is the whole call. The stall must then surface from the
  // constructor's SELECT or PING.
  std::function<void(RedisKeystore&)> call;  // null: connecting is the call
  std::string error;
};

class RedisStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(RedisStallTest, EndsByItsLimitWithAClearError) {
  const StallCase& c = GetParam();
  FakeRedisServer server(Answer(c.command, c.reply));
  const std::string error = ErrorOf([&] {
    auto store = Store(server.Location());
    // The store is built inside ErrorOf, so a failure while connecting is caught and compared like
    // a failure of the call itself.
    if (c.call) c.call(*store);
  });
  EXPECT_EQ(error, c.error);
}

// Each 120 ms gap is under the 300 ms setup limit, so only a deadline over the whole reply, not
// one per read, can end it.
const FakeReply kDripOk{"+OK\r\n", How::kDrip, milliseconds(120)};
const FakeReply kStall{"", How::kStall};
const FakeReply kCut{"", How::kCut};
// This is a bulk string of 40 bytes. Dripped with 40 ms gaps, no single gap nears the 400 ms
// command limit, but the reply as a whole does.
const std::string kValue40 = "$40\r\n" + std::string(40, 'v') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, RedisStallTest,
    ::testing::Values(
        // Each gap of the drip is shorter than the limit; the whole reply is not.
        StallCase{"select_dripped", "SELECT", kDripOk, nullptr,
                  "Failed to select Redis database (db=0): Timed out after 300 ms waiting for a reply"},
        StallCase{"select_stalled", "SELECT", kStall, nullptr,
                  "Failed to select Redis database (db=0): Timed out after 300 ms waiting for a reply"},
        StallCase{"ping_stalled", "PING", kStall, nullptr,
                  "Connection verification failed: PING command failed: Timed out after 300 ms waiting for a reply"},
        StallCase{"ping_answered_otherwise", "PING", {"+OK\r\n"}, nullptr,
                  "Connection verification failed: PING command failed: unexpected reply"},
        StallCase{"read_dripped", "HGET", {kValue40, How::kDrip, milliseconds(40)},
                  [](RedisKeystore& s) { s.GetItem(1); },
                  "HGET command failed: Timed out after 400 ms waiting for a reply"},
        StallCase{"batch_read_stalled", "HMGET", kStall, [](RedisKeystore& s) { s.BatchGetVariable({1, 2}); },
                  "HMGET command failed: Timed out after 400 ms waiting for a reply"},
        StallCase{"batch_write_dripped", "HSET", {":1\r\n", How::kDrip, milliseconds(300)},
                  [](RedisKeystore& s) { s.BatchPushVariable({1}, {{1, 2}}); },
                  "HSET command failed in batch execution: Timed out after 400 ms waiting for a reply"},
        StallCase{"delete_cut", "HDEL", kCut, [](RedisKeystore& s) { s.BatchDeleteItems({1, 2}); },
                  "HDEL command failed: Server closed the connection"},
        StallCase{"count_stalled", "HLEN", kStall, [](RedisKeystore& s) { s.GetItemCount(); },
                  "HLEN command failed: Timed out after 400 ms waiting for a reply"},
        StallCase{"lock_stalled", "SET", kStall,
                  [](RedisKeystore& s) { s.LockWriters("ix", milliseconds(300)); },
                  "Could not take the writer lock of index ix: Timed out after 300 ms waiting for a reply"}),
    [](const auto& info) { return info.param.name; });

// The call that met the failure fails with it; the next one starts on a new
// connection (connecting, SELECT, PING and the cluster check again).
TEST(RedisStallTest, AFailedConnectionIsReplacedByTheNextCall) {
  // Only HGET stalls. HSET answers as a working server would, so the second call shows whether the
  // store recovered.
  FakeRedisServer server([](const std::vector<std::string>& args) -> FakeReply {
    if (args[0] == "HGET") return kStall;
    if (args[0] == "HSET") return {":1\r\n"};
    return {};
  });
  auto store = Store(server.Location());
  // This first call breaks the connection mid-reply. Its timed-out HGET must not leave a late
  // answer to be read by the next command.
  EXPECT_EQ(ErrorOf([&] { store->GetItem(1); }), "HGET command failed: Timed out after 400 ms waiting for a reply");
  // An empty string means the push succeeded. It proves the store did not reuse the broken
  // connection.
  EXPECT_EQ(ErrorOf([&] { store->BatchPushVariable({1}, {{1}}); }), "");
  // The second SELECT, PING, INFO before HSET show that a new connection was set up from scratch
  // rather than the old one resumed.
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"SELECT", "PING", "INFO", "HGET", "SELECT", "PING", "INFO", "HSET"}));
}

// ---------------------------------------------------------------------------
// Size: a reply longer than its command can need is refused at its header.

struct SizeCase {
  std::string name;
  std::string command;
  // After this header the fake server keeps sending filler. A client that trusted the announced
  // length would keep reading.
  std::string header;  // then the server floods the client with filler
  std::function<void(RedisKeystore&)> call;
  std::string error;
};

class RedisReplySizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RedisReplySizeTest, IsRefusedBeforeItsDataIsRead) {
  const SizeCase& c = GetParam();
  FakeRedisServer server(Answer(c.command, {c.header, How::kFlood}));
  auto store = Store(server.Location());
  // A fixed item size of 8 gives the fixed-width reads their per-reply bound. The
  // fixed_width_value_too_long case is measured against it.
  store->SetItemSize(8);
  EXPECT_EQ(ErrorOf([&] { c.call(*store); }), c.error);
  // The client stopped reading at the header: what the server pushed fits in
  // the sockets' buffers, nowhere near the announced length.
  store.reset();
  // 64 << 20 is 64 MiB, far below any length announced in these headers. Had the client read the
  // data, the server would have pushed much more.
  EXPECT_LT(server.flooded_bytes(), uint64_t{64} << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RedisReplySizeTest,
    ::testing::Values(
        SizeCase{"huge_value_in_batch_read", "HMGET", "*2\r\n$9999999999\r\n",
                 [](RedisKeystore& s) { s.BatchGetVariable({1, 2}); },
                 "HMGET command failed: Protocol error: a reply string of 9999999999 bytes, more than this command "
                 "can need (4294967520 bytes per reply)"},
        SizeCase{"huge_array", "HMGET", "*9999999999\r\n", [](RedisKeystore& s) { s.BatchGetVariable({1, 2}); },
                 "HMGET command failed: Protocol error: a reply array of 9999999999 elements, more than this "
                 "command can need (2)"},
        SizeCase{"nested_arrays", "HMGET", "*2\r\n*2\r\n", [](RedisKeystore& s) { s.BatchGetVariable({1, 2}); },
                 "HMGET command failed: Protocol error: a reply array of 2 elements, more than this command can "
                 "need (2)"},
        SizeCase{"fixed_width_value_too_long", "HMGET", "*3\r\n$100000\r\n",
                 [](RedisKeystore& s) { s.BatchGetItems({1, 2, 3}); },
                 "HMGET command failed: Protocol error: a reply string of 100000 bytes, more than this command can "
                 "need (65536 bytes per reply)"},
        SizeCase{"huge_single_value", "HGET", "$3000000000\r\n", [](RedisKeystore& s) { s.GetItem(1); },
                 "HGET command failed: Protocol error: a reply string of 3000000000 bytes, more than this command "
                 "can need (2147483744 bytes per reply)"},
        SizeCase{"array_for_a_count", "HLEN", "*5\r\n", [](RedisKeystore& s) { s.GetItemCount(); },
                 "HLEN command failed: Protocol error: a reply array of 5 elements, more than this command can "
                 "need (0)"},
        SizeCase{"endless_status_line", "HLEN", "+", [](RedisKeystore& s) { s.GetItemCount(); },
                 "HLEN command failed: Protocol error: a reply line longer than 65536 bytes"},
        SizeCase{"not_the_protocol", "HLEN", "?1\r\n", [](RedisKeystore& s) { s.GetItemCount(); },
                 "HLEN command failed: Protocol error: a reply starting with byte 0x3f is not of the Redis "
                 "protocol"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Writes: only the integer a command gives counts as done.

struct WriteCall {
  std::string name;
  std::string command;  // what the server sees
  std::string failure;  // the call's failure text
  // This kind is passed to the store, so each call runs against a store of the kind it belongs to
  // (config calls on CONFIG, deletes on ITEMS, and so on).
  BackingStoreKind kind;
  std::function<void(RedisKeystore&)> call;
};

std::vector<WriteCall> WriteCalls() {
  using K = BackingStoreKind;
  // PushConfigItem's failure text differs from the others. The shared error suffix is appended to
  // whichever text is listed here.
  return {
      {"PushItem", "HSET", "HSET command failed", K::INDEX, [](RedisKeystore& s) { s.PushItem(1, {1}); }},
      {"BatchPushItems", "HSET", "HSET command failed in batch execution", K::INDEX,
       [](RedisKeystore& s) { s.BatchPushItems({1, 2}, Matrix<uint8_t>(Bytes(16, 7), 8)); }},
      {"BatchPushVariable", "HSET", "HSET command failed in batch execution", K::DATA,
       [](RedisKeystore& s) { s.BatchPushVariable({1, 2}, {{1}, {2, 3}}); }},
      {"DeleteItem", "HDEL", "HDEL command failed", K::ITEMS, [](RedisKeystore& s) { s.DeleteItem(1); }},
      {"BatchDeleteItems", "HDEL", "HDEL command failed", K::ITEMS, [](RedisKeystore& s) { s.BatchDeleteItems({1}); }},
      {"DeleteIndex(config)", "HDEL", "HDEL command failed", K::CONFIG, [](RedisKeystore& s) { s.DeleteIndex(); }},
      {"PushConfigItem", "HSET", "Redis HSET error", K::CONFIG,
       [](RedisKeystore& s) { s.PushConfigItem("ix.ixb", {1, 2}); }},
  };
}

TEST(RedisWriteReplyTest, AReplyOfAnotherShapeFailsEveryWriteCommand) {
  // Each reply is well-formed but of a shape a write must not accept. A string or status "OK",
  // nil, an empty array and integers other than the one the command gives all count as failure. An
  // integer of -1 or 7 shows that any integer is not enough.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"$2\r\nOK\r\n", "a string of 2 bytes"}, {"*0\r\n", "an array of 0 elements"},
      {"+OK\r\n", "status OK"},                {"$-1\r\n", "nil"},
      {":-1\r\n", "integer -1"},               {":7\r\n", "integer 7"},
  };
  for (const WriteCall& w : WriteCalls()) {
    for (const auto& [bytes, described] : replies) {
      SCOPED_TRACE(w.name + " answered " + described);
      // A new server and store are made for every pair, so a refused reply in one case cannot
      // leave the connection out of step for the next.
      FakeRedisServer server(Answer(w.command, {bytes}));
      auto store = Store(server.Location(), w.kind);
      store->SetItemSize(8);
      EXPECT_EQ(ErrorOf([&] { w.call(*store); }),
                w.failure + ": Protocol error: unexpected reply to " + w.command + " (" + described + ")");
    }
  }
}

TEST(RedisWriteReplyTest, TheIntegerItsCommandGivesIsSuccess) {
  for (const WriteCall& w : WriteCalls()) {
    SCOPED_TRACE(w.name);
    // ":1" is accepted by every listed write. Together with the test above, this separates the
    // accepted integer from the refused ones.
    FakeRedisServer server(Answer(w.command, {":1\r\n"}));
    auto store = Store(server.Location(), w.kind);
    store->SetItemSize(8);
    EXPECT_EQ(ErrorOf([&] { w.call(*store); }), "");
  }
}

TEST(RedisWriteReplyTest, AMalformedLockReplyFailsAtOnceAndIsNotTakenForABusyLock) {
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"$2\r\nOK\r\n", "a string of 2 bytes"},
      {":1\r\n", "integer 1"},
      {"+QUEUED\r\n", "status QUEUED"},
      {"*0\r\n", "an array of 0 elements"},
  };
  for (const auto& [bytes, described] : replies) {
    SCOPED_TRACE(described);
    FakeRedisServer server(Answer("SET", {bytes}));
    auto store = Store(server.Location());
    // The wait of 30 s is far longer than the test may take. A malformed reply taken for a busy
    // lock would retry until then instead of failing at once.
    EXPECT_EQ(ErrorOf([&] { store->LockWriters("ix", milliseconds(30000)); }),
              "Could not take the writer lock of index ix: Protocol error: unexpected reply to SET NX (" + described +
                  ")");
    // The setup sequence appears twice, once for the store and once more before SET. There is
    // exactly one SET, so the malformed reply was not retried.
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"SELECT", "PING", "INFO", "SELECT", "PING", "INFO", "SET"}));
  }
}

// A fenced write: the server runs it through the token-checking script.
TEST(RedisWriteReplyTest, AFencedWriteRefusedByTheServerFailsThisAndEveryLaterWrite) {
  std::atomic<int> evals{0};
  FakeRedisServer server([&](const std::vector<std::string>& args) -> FakeReply {
    if (args[0] == "SET") return {"+OK\r\n"};
    // A fenced HSET arrives as EVAL with the word HSET at args[6]. Other EVALs, such as lock
    // renewals, fall through to ":1" below.
    if (args[0] == "EVAL" && args.size() > 6 && args[6] == "HSET") {
      // The first fenced write gets ":2", accepted for two fields. Every later one gets ":-1",
      // which the store reads as its token having been replaced.
      return {++evals == 1 ? ":2\r\n" : ":-1\r\n"};  // then the entry holds another token
    }
    if (args[0] == "EVAL") return {":1\r\n"};
    return {};
  });
  auto store = Store(server.Location());
  {
    auto lock = store->LockWriters("ix", milliseconds(1000));
    // After this, the store's writes go through the token-checking script instead of plain HSET
    // and HDEL.
    store->FenceWrites(lock.get());
    // This write takes the ":2" answer and must succeed. Only the next one meets the refusal.
    store->BatchPushVariable({1, 2}, {{1}, {2}});
    const std::string lost =
        "Index ix: this process lost its writer lock (another process holds its entry: the server refused this "
        "call's write); the call stopped and wrote nothing more";
    // This is the first write answered ":-1". It fails with the loss message.
    EXPECT_EQ(ErrorOf([&] { store->BatchPushVariable({3}, {{3}}); }), lost);
    // The lock is already known lost, so these two fail with the same text without asking the
    // server. The evals count below confirms this.
    EXPECT_EQ(ErrorOf([&] { store->PushItem(9, {9}); }), lost);
    EXPECT_EQ(ErrorOf([&] { store->BatchDeleteItems({1}); }), lost);
  }
  // Released, the lost lock still refuses what its holder would write without it.
  EXPECT_NE(ErrorOf([&] { store->PushItem(9, {9}); }), "");
  // Only two fenced HSETs reached the server: the accepted one and the refused one. Every later
  // write was stopped in the client.
  EXPECT_EQ(evals.load(), 2);
  const std::vector<std::string> commands = server.Commands();
  // Zero plain HSET and HDEL commands show that no write slipped past the fence, not even after
  // release.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "HSET"), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "HDEL"), 0);
}

// ---------------------------------------------------------------------------
// Pipelines: a batch large enough to go as several commands, one of which
// the server refuses or answers in another shape. The call fails with that
// reply (nothing is reported done), every reply is still read, and the next
// call on the same connection works.

struct PipelineCase {
  std::string name;
  std::string command;  // the one whose second occurrence is misanswered
  // The argument is how many keys a HMGET carried or how many fields a HSET carried. Replies can
  // then match or differ from the batch's real size.
  std::function<std::string(size_t keys)> reply;  // given the command's number of keys or fields
  std::function<void(RedisKeystore&)> call;
  std::string error;
};

class RedisPipelineTest : public ::testing::TestWithParam<PipelineCase> {};

// A working server's answer to HMGET (every key absent) and to writes.
FakeReply Working(const std::vector<std::string>& args) {
  if (args[0] == "HMGET") {
    // An HMGET's args are the command, the hash key, then one field per item. For ["HMGET", k, f1,
    // f2], size 4 gives "*2" followed by two "$-1" nils.
    std::string reply = "*" + std::to_string(args.size() - 2) + "\r\n";
    for (size_t i = 2; i < args.size(); ++i) reply += "$-1\r\n";
    return {reply};
  }
  // HSET's args after the command and key come in field/value pairs. For ["HSET", k, f1, v1, f2,
  // v2], (6-2)/2 = 2 gives ":2".
  if (args[0] == "HSET") return {":" + std::to_string((args.size() - 2) / 2) + "\r\n"};
  if (args[0] == "HDEL") return {":0\r\n"};
  return {};
}

TEST_P(RedisPipelineTest, AFailureInTheMiddleFailsTheCallAndKeepsTheConnectionInStep) {
  const PipelineCase& c = GetParam();
  std::atomic<int> seen{0};
  FakeRedisServer server([&](const std::vector<std::string>& args) -> FakeReply {
    // The second occurrence is chosen so that at least one command before it succeeded. HSET
    // halves the count because its args are pairs.
    if (args[0] == c.command && ++seen == 2) return {c.reply((args.size() - 2) / (args[0] == "HSET" ? 2 : 1))};
    return Working(args);
  });
  // Limits no slow machine reaches: these cases are about replies, not time.
  auto store = Store(server.Location(), BackingStoreKind::DATA, {milliseconds(30000), milliseconds(60000)});
  // An item size of 600 makes the fixed-width reads wide enough that 5000 keys are split into
  // several commands.
  store->SetItemSize(600);
  EXPECT_EQ(ErrorOf([&] { c.call(*store); }), c.error);
  // Seeing more than two commands shows the misanswered one sat between others, and the ones after
  // it were still sent and answered.
  EXPECT_GT(seen.load(), 2);  // the batch went as more than two commands
  // This runs on the same store after the failure. Had any reply of the failed batch been left
  // unread, this HMGET would read that stale reply instead of its two nils.
  EXPECT_EQ(store->BatchGetVariable({1, 2}), std::vector<Bytes>(2));
}

std::vector<uint64_t> ManyKeys() {
  // The keys run from 1 to 5000, enough to force each batch call below into several pipelined
  // commands.
  std::vector<uint64_t> keys(5000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
  return keys;
}

std::function<std::string(size_t)> Fixed(const std::string& reply) {
  return [reply](size_t) { return reply; };
}

INSTANTIATE_TEST_SUITE_P(
    Batches, RedisPipelineTest,
    ::testing::Values(
        PipelineCase{"read_refused", "HMGET", Fixed("-ERR busy\r\n"),
                     [](RedisKeystore& s) { s.BatchGetVariable(ManyKeys()); }, "HMGET command failed: ERR busy"},
        PipelineCase{"read_of_another_count", "HMGET", Fixed("*1\r\n$-1\r\n"),
                     [](RedisKeystore& s) { s.BatchGetItems(ManyKeys()); },
                     "HMGET command failed: expected an array of 829 values, got reply type 2 with 1 elements"},
        PipelineCase{"read_with_a_value_of_another_type", "HMGET",
                     [](size_t keys) {
                       // The count is right but the first value is an integer. The check must look
                       // at each element, not just the array's length.
                       std::string reply = "*" + std::to_string(keys) + "\r\n:1\r\n";
                       for (size_t i = 1; i < keys; ++i) reply += "$-1\r\n";
                       return reply;
                     },
                     [](RedisKeystore& s) {
                       std::vector<uint8_t> bytes;
                       std::vector<uint64_t> offsets;
                       s.BatchGetVariableInto(ManyKeys(), bytes, offsets);
                     },
                     "HMGET command failed: unexpected value type 3"},
        PipelineCase{"write_refused", "HSET", Fixed("-OOM command not allowed when used memory > 'maxmemory'.\r\n"),
                     [](RedisKeystore& s) {
                       // Each of the 5000 values is 100 bytes, so the push goes out as several
                       // HSETs, the second of which is refused for memory.
                       s.BatchPushVariable(ManyKeys(), std::vector<Bytes>(ManyKeys().size(), Bytes(100, 1)));
                     },
                     "HSET command failed in batch execution: OOM command not allowed when used memory > "
                     "'maxmemory'."},
        PipelineCase{"delete_answered_otherwise", "HDEL", Fixed("+OK\r\n"),
                     [](RedisKeystore& s) { s.BatchDeleteItems(ManyKeys()); },
                     "HDEL command failed: Protocol error: unexpected reply to HDEL (status OK)"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The real server behind a fault proxy.

class RedisProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_REDIS();
    // The proxy forwards to the shared real server's port. Each test sets its mode to choose how
    // replies pass through.
    proxy_ = std::make_unique<FaultProxy>(std::stoi(testing::SharedRedis()->port));
  }
  std::unique_ptr<FaultProxy> proxy_;
  // A random hash keeps this test's keys apart from other tests and runs on the same shared
  // server.
  uint64_t hash_ = testing::RandomU64();
};

TEST_F(RedisProxyTest, DrippedStalledAndCutRepliesEndTheCallByItsLimit) {
  auto store = std::make_unique<RedisKeystore>(testing::RedisConfig("cfg", proxy_->Location()), "ix", hash_, 3,
                                               kLimits);
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t k = 0; k < 20; ++k) {
    keys.push_back(k);
    values.emplace_back(100, static_cast<uint8_t>(k));
  }
  // The data is written and read back through the proxy in pass mode first, so later failures come
  // from the modes, not from the data.
  store->BatchPushVariable(keys, values);
  EXPECT_EQ(store->BatchGetVariable(keys), values);

  // The reply arrives in pieces 20 ms apart. The whole 20-value reply cannot finish within the 400
  // ms command limit.
  proxy_->set_mode(FaultProxy::Mode::kDrip, milliseconds(20));
  EXPECT_EQ(ErrorOf([&] { store->BatchGetVariable(keys); }),
            "HMGET command failed: Timed out after 400 ms waiting for a reply");

  proxy_->set_mode(FaultProxy::Mode::kStall);
  // A stalled proxy stops the setup of a new store at its SELECT, within the 300 ms setup limit.
  EXPECT_EQ(ErrorOf([&] { RedisKeystore(testing::RedisConfig("cfg", proxy_->Location()), "ix", hash_, 3, kLimits); }),
            "Failed to select Redis database (db=0): Timed out after 300 ms waiting for a reply");

  proxy_->set_mode(FaultProxy::Mode::kPass);
  // A new store is built after the stall, so this read runs on a connection set up while the proxy
  // passed data.
  auto fresh = std::make_unique<RedisKeystore>(testing::RedisConfig("cfg", proxy_->Location()), "ix", hash_, 3,
                                               kLimits);
  EXPECT_EQ(fresh->BatchGetVariable(keys), values);
  proxy_->set_mode(FaultProxy::Mode::kCut);
  const std::string error = ErrorOf([&] { fresh->BatchDeleteItems(keys); });
  // A cut can reach the client either as an end of stream or as a reset, depending on timing, so
  // either message is accepted.
  EXPECT_TRUE(error == "HDEL command failed: Server closed the connection" ||
              error == "HDEL command failed: Connection reset by peer")
      << error;
  proxy_->set_mode(FaultProxy::Mode::kPass);
  // Cleanup goes straight to the real server, bypassing the proxy, so the test's keys are removed
  // whatever mode the proxy was left in.
  RedisKeystore(testing::RedisConfig("cfg", testing::SharedRedis()->Plain()), "ix", hash_, 3).DeleteIndex();
}

}  // namespace redis_transport_faults_test
}  // namespace tavrel

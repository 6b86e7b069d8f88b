/*
 * These tests exercise the Redis writer lock of one index against a real server. The lock is an
 * entry at the index hash's eight little-endian bytes plus ".lock", holding a 32-character token
 * with a millisecond expiry. Each store takes the lock through its own connection, while a
 * separate raw connection reads, plants, shortens or overwrites the entry to stand in for other
 * processes, expiry and take-over. The cases check that the entry is held by one writer at a time
 * and renewed while held. They also check that it is removed only by its owner, that it blocks
 * others only until it expires, and that it ends without error when the server is gone, including
 * when a holder in a child process is killed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "stores/backing_store_factory.h"
#include "stores/redis/redis_keystore.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"
#include "testing/programs.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace redis_writer_lock_test {

using backing_store::RedisKeystore;
using backing_store::RedisLockTiming;
using backing_store::WriterLock;
using std::chrono::milliseconds;
using testing::ErrorOf;
using testing::SharedRedis;
using testing::Text;

// Builds the 8-byte little-endian form of v, lowest byte first. For v = 1 this is byte 1 followed
// by seven zero bytes.
std::string Le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Stores of one index, as several processes would hold them; each has a
// connection of its own.
class RedisWriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_REDIS();
    raw_ = testing::RawRedis(SharedRedis()->Plain());
  }

  // An empty connection means the shared server. Each call makes a new store with its own
  // connection and the fixture's current timing, so timing_ must be set before the call.
  std::unique_ptr<RedisKeystore> Store(const std::string& connection = "") {
    auto store = std::make_unique<RedisKeystore>(
        testing::RedisConfig("cfg", connection.empty() ? SharedRedis()->Plain() : connection), "ix", hash_, 0);
    store->set_lock_timing(timing_);
    return store;
  }

  // This builds the exact error a lock attempt gives when the entry stays taken for the whole
  // wait.
  std::string Busy(milliseconds wait) const {
    return "Index ix is being changed by another process: its writer lock was not free within " +
           std::to_string(wait.count()) + " ms; nothing was written";
  }

  std::string LockKey() const { return Le64(hash_) + ".lock"; }

  // Watches the lock's entry until its holder has renewed it `renewals`
  // times and it has lived at least `lived` since the call: a renewal shows
  // as the remaining time going up. Fails when the entry is gone meanwhile.
  void WatchRenewals(int renewals, milliseconds lived) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    long long last = raw_->Command({"PTTL", LockKey()})->integer;
    int seen = 0;
    // The loop keeps watching until both conditions hold: enough renewals seen and enough time
    // passed.
    while (seen < renewals || std::chrono::steady_clock::now() - start < lived) {
      // PTTL gives a negative value once the key is gone. An expired entry ends the watch as a
      // failure instead of looping.
      ASSERT_GT(last, 0) << "the entry expired after " << seen << " renewals";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "renewed " << seen << " times in a minute";
      std::this_thread::sleep_for(milliseconds(10));
      const long long ttl = raw_->Command({"PTTL", LockKey()})->integer;
      // Between renewals the remaining time only falls, so a rise means the holder reset the
      // expiry.
      if (ttl > last) ++seen;
      last = ttl;
    }
  }

  uint64_t hash_ = testing::RandomU64();
  RedisLockTiming timing_;
  std::unique_ptr<backing_store::RedisConnection> raw_;
};

TEST_F(RedisWriterLockTest, OneWriterAtATimeAndOtherIndexesAreFree) {
  auto first = Store();
  auto second = Store();
  auto lock = first->LockWriters("ix", milliseconds(1000));
  ASSERT_NE(lock, nullptr);
  const std::string token = Text(*raw_->Command({"GET", LockKey()}));
  EXPECT_EQ(token.size(), 32u);
  const long long ttl = raw_->Command({"PTTL", LockKey()})->integer;
  EXPECT_GT(ttl, 0);
  // The entry is set with an expiry no longer than the configured one.
  EXPECT_LE(ttl, timing_.expiry.count());

  EXPECT_EQ(ErrorOf([&] { second->LockWriters("ix", milliseconds(100)); }), Busy(milliseconds(100)));
  const uint64_t other_hash = hash_ + 7;
  RedisKeystore other(testing::RedisConfig("cfg", SharedRedis()->Plain()), "other", other_hash, 0);
  // Another hash gives another lock key. A wait of 0 still succeeds, because the held lock of "ix"
  // does not touch it.
  EXPECT_NE(other.LockWriters("other", milliseconds(0)), nullptr);

  // A writer waiting when the holder lets go gets the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(100));
    lock.reset();
  });
  EXPECT_NE(second->LockWriters("ix", milliseconds(5000)), nullptr);
  release.join();
  // The lock returned above is a temporary, destroyed at the end of its statement. That releases
  // the entry again.
  EXPECT_EQ(raw_->Command({"EXISTS", LockKey()})->integer, 0) << "released again";
}

TEST_F(RedisWriterLockTest, ADeadHoldersEntryBlocksOnlyUntilItExpires) {
  // A process that died holding the lock left its entry behind; it expires
  // only once the first attempt has been refused.
  raw_->Command({"SET", LockKey(), "token-of-a-dead-process", "PX", "60000"});
  auto store = Store();
  EXPECT_EQ(ErrorOf([&] { store->LockWriters("ix", milliseconds(50)); }), Busy(milliseconds(50)));
  // Shortening the planted entry to 300 ms lets it expire well within the 5000 ms wait below.
  raw_->Command({"PEXPIRE", LockKey(), "300"});
  EXPECT_NE(store->LockWriters("ix", milliseconds(5000)), nullptr);
}

TEST_F(RedisWriterLockTest, TheHolderRenewsTheExpiryWhileItWorks) {
  timing_.expiry = milliseconds(1000);
  timing_.renew_every = milliseconds(100);
  auto holder = Store();
  auto waiter = Store();
  auto lock = holder->LockWriters("ix", milliseconds(1000));
  // The watch lasts past the first expiry, so the entry could only have survived through renewals.
  WatchRenewals(3, timing_.expiry + milliseconds(100));  // beyond the first expiry
  EXPECT_EQ(ErrorOf([&] { waiter->LockWriters("ix", milliseconds(100)); }), Busy(milliseconds(100)));
  lock.reset();
  EXPECT_NE(waiter->LockWriters("ix", milliseconds(0)), nullptr);
}

TEST_F(RedisWriterLockTest, OnlyTheOwnerRemovesTheEntry) {
  testing::LogCapture log;
  timing_.renew_every = milliseconds(50);
  auto store = Store();
  auto lock = store->LockWriters("ix", milliseconds(1000));
  // The entry expired and another writer took it meanwhile.
  raw_->Command({"SET", LockKey(), "someone-else", "PX", "10000"});
  // The next renewal finds the entry gone, says so and stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!log.Contains("The writer lock of index ix was lost")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no renewal noticed the loss";
    std::this_thread::sleep_for(milliseconds(10));
  }
  lock.reset();
  EXPECT_EQ(Text(*raw_->Command({"GET", LockKey()})), "someone-else");
  // The new token's 10 s expiry has barely fallen, so the former holder neither deleted nor
  // renewed the entry after seeing it lost.
  EXPECT_GT(raw_->Command({"PTTL", LockKey()})->integer, 9000) << "not renewed by the former holder";
}

TEST_F(RedisWriterLockTest, ALockOutlivingItsServerEndsQuietly) {
  testing::PrivateRedisServer server({});
  ASSERT_TRUE(server.running());
  auto store = Store(server.Plain());
  auto lock = store->LockWriters("ix", milliseconds(1000));
  server.Kill();
  // Releasing must not throw even though the server it would release on is gone.
  EXPECT_NO_THROW(lock.reset());
  EXPECT_EQ(ErrorOf([&] { store->LockWriters("ix", milliseconds(100)); }),
            "Could not take the writer lock of index ix: Failed to connect to Redis: Connection refused");
}

TEST_F(RedisWriterLockTest, AKilledHolderBlocksOthersOnlyUntilTheExpiry) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The holder: tests/cpp/programs/redis_lock_holder.cc.
  const std::string holder = testing::ProgramPath("redis_lock_holder");
  const std::string connection = SharedRedis()->Plain();
  const std::string hash = std::to_string(hash_);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(holder.c_str(), holder.c_str(), connection.c_str(), hash.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char c = 0;
  while (said.find("locked\n") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  ASSERT_NE(said.find("locked\n"), std::string::npos) << said;

  auto store = Store();
  // Renewals show the child holds the entry. Before the kill, another store must be refused.
  WatchRenewals(2, milliseconds(0));  // the living holder renews
  EXPECT_EQ(ErrorOf([&] { store->LockWriters("ix", milliseconds(100)); }), Busy(milliseconds(100)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Nobody releases the killed child's entry, so this succeeds only if the entry expires within
  // the 5000 ms wait.
  EXPECT_NE(store->LockWriters("ix", milliseconds(5000)), nullptr) << "the dead holder's entry expired";
}

}  // namespace redis_writer_lock_test
}  // namespace tavrel

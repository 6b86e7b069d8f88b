/*
 * Holds a Redis writer lock as an entry set only if absent, with a random token as its value and
 * an expiry. Take retries with jitter until the entry is set or the wait runs out. A renewal
 * thread, started by the first Take and stopped only by the destructor, extends the expiry while
 * the entry is held and not lost. mutex_ guards all state and the single connection both threads
 * use. generation_ tells the renewal thread that a hold began or ended.
 */
#include "stores/redis_writer_lock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "core/logger.h"

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both scripts act only while the entry still holds the caller's token, so a
// holder whose entry expired never touches the next holder's.
constexpr const char* kRenewScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) end return 0";
constexpr const char* kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";

// Turns 16 random bytes from OpenSSL into 32 lowercase hex characters. Failing to get them fails
// the lock attempt.
std::string RandomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for a lock token");
  static const char* kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

RedisLockKeeper::RedisLockKeeper(std::unique_ptr<RedisConnection> connection, const RedisLockTiming& timing)
    : connection_(std::move(connection)), timing_(timing) {}

// stop_ is set under the mutex so the renewal thread cannot miss the wakeup before it is joined.
RedisLockKeeper::~RedisLockKeeper() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

bool RedisLockKeeper::Busy() {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_;
}

bool RedisLockKeeper::Broken() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connection_->broken();
}

void RedisLockKeeper::Take(const std::string& key, const std::string& index_name, milliseconds wait) {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::string token = RandomToken();
  // PX needs at least 1 ms, so a zero or negative expiry is raised to 1.
  const std::string expiry = std::to_string(std::max<int64_t>(1, timing_.expiry.count()));
  const Clock::time_point deadline = Clock::now() + wait;
  std::minstd_rand jitter(std::random_device{}());
  auto fail = [&](const std::string& text) -> void {
    tavrel::EngineLogger().Error(text);
    throw std::runtime_error(text);
  };
  for (;;) {
    RedisReply reply;
    try {
      // NX sets the entry only when it is absent, and PX makes it expire unless renewed.
      reply = connection_->Command({"SET", key, token, "NX", "PX", expiry});
    } catch (const RedisIoError& e) {
      fail("Could not take the writer lock of index " + index_name + ": " + e.what());
    }
    if (reply->type == REDIS_REPLY_STATUS) break;  // OK: ours
    // Any other reply means another holder's entry exists, so the loop waits and retries.
    if (reply->type == REDIS_REPLY_ERROR) {
      fail("Could not take the writer lock of index " + index_name + ": " + std::string(reply->str, reply->len));
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      fail("Index " + index_name + " is being changed by another process: its writer lock was not free within " +
           std::to_string(wait.count()) + " ms; nothing was written");
    }
    // Waiting writers spread out so they do not all retry at once. No entry
    // is held meanwhile, so the renewal thread has nothing to do.
    const auto pause = timing_.retry_every / 2 + milliseconds(jitter() % (timing_.retry_every.count() + 1));
    // With retry_every at 100 ms the pause is 50 to 150 ms, cut short at the deadline. The mutex
    // is let go while sleeping.
    guard.unlock();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    guard.lock();
  }
  held_ = true;
  lost_ = false;
  // A new generation makes a renewal thread still timing an earlier hold start over with this
  // one's renewal time.
  ++generation_;
  key_ = key;
  token_ = token;
  index_name_ = index_name;
  next_renewal_ = Clock::now() + timing_.renew_every;
  // One thread serves every hold of this keeper.
  if (!renewer_.joinable()) renewer_ = std::thread([this] { RenewWhileHeld(); });
  guard.unlock();
  wake_.notify_all();
}

void RedisLockKeeper::Release() noexcept {
  try {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!held_) return;
    held_ = false;
    ++generation_;
    try {
      // After a lost renewal the entry may belong to another holder, so the script is skipped.
      // Even when it runs, it deletes only an entry still holding this token.
      if (!lost_) connection_->Command({"EVAL", kReleaseScript, "1", key_, token_});
    } catch (const std::exception& e) {
      tavrel::EngineLogger().Warning("Could not release the writer lock of index " + index_name_ + ": " + e.what());
    }
    guard.unlock();
    wake_.notify_all();
  } catch (...) {
  }
}

void RedisLockKeeper::RenewWhileHeld() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stop_) {
    if (!held_ || lost_) {
      wake_.wait(guard, [this] { return stop_ || (held_ && !lost_); });
      continue;
    }
    const uint64_t generation = generation_;
    // wait_until returns true when stop_ or a generation change woke it, and false at the renewal
    // time, when renewal runs.
    if (wake_.wait_until(guard, next_renewal_, [&] { return stop_ || generation_ != generation; })) continue;
    try {
      const std::string expiry = std::to_string(timing_.expiry.count());
      RedisReply reply = connection_->Command({"EVAL", kRenewScript, "1", key_, token_, expiry});
      // pexpire answers 1 when it set the expiry, and the script answers 0 when the entry no
      // longer holds this token.
      if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) {
        next_renewal_ = Clock::now() + timing_.renew_every;
        continue;
      }
      tavrel::EngineLogger().Error("The writer lock of index " + index_name_ +
                                   " expired before its holder finished; another process may change the index");
    } catch (const std::exception& e) {
      tavrel::EngineLogger().Error("Could not renew the writer lock of index " + index_name_ + ": " + e.what());
    } catch (...) {
    }
    lost_ = true;  // renewing again could only extend another holder's entry
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store

#include "stores/redis_writer_lock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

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

class RedisWriterLock final : public WriterLock {
 public:
  RedisWriterLock(std::shared_ptr<RedisConnection> connection, std::string key, std::string token, std::string index_name,
                  const RedisLockTiming& timing)
      : connection_(std::move(connection)), key_(std::move(key)), token_(std::move(token)),
        index_name_(std::move(index_name)), timing_(timing) {
    renewer_ = std::thread([this] { RenewUntilReleased(); });
  }

  ~RedisWriterLock() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
    }
    wake_.notify_all();
    renewer_.join();
    try {
      connection_->Command({"EVAL", kReleaseScript, "1", key_, token_});
    } catch (const std::exception& e) {
      // The entry expires by itself.
      try {
        tavrel::EngineLogger().Warning("Could not release the writer lock of index " + index_name_ + ": " + e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  }

 private:
  void RenewUntilReleased() {
    const std::string expiry = std::to_string(timing_.expiry.count());
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, timing_.renew_every, [this] { return released_; })) {
      try {
        RedisReply reply = connection_->Command({"EVAL", kRenewScript, "1", key_, token_, expiry});
        if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) continue;
        tavrel::EngineLogger().Error("The writer lock of index " + index_name_ +
                                     " expired before its holder finished; another process may change the index");
      } catch (const std::exception& e) {
        tavrel::EngineLogger().Error("Could not renew the writer lock of index " + index_name_ + ": " + e.what());
      } catch (...) {
      }
      return;  // lost: renewing again could only extend another holder's entry
    }
  }

  std::shared_ptr<RedisConnection> connection_;
  std::string key_;
  std::string token_;
  std::string index_name_;
  RedisLockTiming timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread renewer_;
};

}  // namespace

std::unique_ptr<WriterLock> TakeRedisWriterLock(std::shared_ptr<RedisConnection> connection, const std::string& key,
                                                const std::string& index_name, milliseconds wait,
                                                const RedisLockTiming& timing) {
  const std::string token = RandomToken();
  const std::string expiry = std::to_string(std::max<int64_t>(1, timing.expiry.count()));
  const Clock::time_point deadline = Clock::now() + wait;
  std::minstd_rand jitter(std::random_device{}());
  auto fail = [&](const std::string& text) -> void {
    tavrel::EngineLogger().Error(text);
    throw std::runtime_error(text);
  };
  for (;;) {
    RedisReply reply;
    try {
      reply = connection->Command({"SET", key, token, "NX", "PX", expiry});
    } catch (const RedisIoError& e) {
      fail("Could not take the writer lock of index " + index_name + ": " + e.what());
    }
    if (reply->type == REDIS_REPLY_STATUS) break;  // OK: ours
    if (reply->type == REDIS_REPLY_ERROR) {
      fail("Could not take the writer lock of index " + index_name + ": " + std::string(reply->str, reply->len));
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      fail("Index " + index_name + " is being changed by another process: its writer lock was not free within " +
           std::to_string(wait.count()) + " ms; nothing was written");
    }
    // Waiting writers spread out so they do not all retry at once.
    const auto pause = timing.retry_every / 2 + milliseconds(jitter() % (timing.retry_every.count() + 1));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
  }
  return std::make_unique<RedisWriterLock>(std::move(connection), key, token, index_name, timing);
}

}  // namespace tavrel_encrypted_index::internal::backing_store

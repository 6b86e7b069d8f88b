#include "stores/redis/redis_writer_lock.h"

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

// A lock command waits at least this long for its answer, however little of
// the wait is left.
constexpr milliseconds kLeastCommandTime{250};
// Releasing waits at most this long: the entry expires by itself anyway.
constexpr milliseconds kReleaseTime{5000};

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

RedisLockKeeper::RedisLockKeeper(std::unique_ptr<RedisConnection> connection, const RedisLockTiming& timing,
                                 std::string location)
    : connection_(std::move(connection)), timing_(timing), location_(std::move(location)) {}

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
  return connection_->Stale();
}

void RedisLockKeeper::Take(const std::string& key, const std::string& index_name, milliseconds wait) {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::string token = RandomToken();
  const std::string expiry = std::to_string(std::max<int64_t>(1, timing_.expiry.count()));
  const Clock::time_point deadline = Clock::now() + wait;
  std::minstd_rand jitter(std::random_device{}());
  auto fail = [&](const std::string& text) -> void {
    tavrel::EngineLogger().Error(text);
    throw std::runtime_error(text);
  };
  const std::string cannot = "Could not take the writer lock of index " + index_name + ": ";
  Clock::time_point sent;
  for (;;) {
    RedisReply reply;
    sent = Clock::now();
    try {
      // Every attempt ends by the wait's deadline, and like any command
      // within the call limit (a stalled server fails the take, not the
      // whole wait); a tiny wait still gives the server a moment to answer.
      const milliseconds limit = std::min(wait, connection_->call_limit());
      connection_->StartOperation(std::max(std::min(deadline, sent + limit), sent + kLeastCommandTime), limit);
      connection_->Append({"SET", key, token, "NX", "PX", expiry});
      reply = connection_->ReadReply();
    } catch (const RedisIoError& e) {
      fail(cannot + e.what());
    }
    if (reply->type == REDIS_REPLY_STATUS && std::string_view(reply->str, reply->len) == "OK") break;  // ours
    if (reply->type == REDIS_REPLY_ERROR) fail(cannot + ClusterRedirectText(std::string_view(reply->str, reply->len)));
    if (reply->type != REDIS_REPLY_NIL) {
      // Not an answer SET NX gives: whether the entry was set is unknown, and
      // a server that answers so cannot be trusted with the lock.
      const std::string why = "Protocol error: unexpected reply to SET NX (" + DescribeReply(*reply) + ")";
      connection_->Abandon(why);
      fail(cannot + why);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      fail("Index " + index_name + " is being changed by another process: its writer lock was not free within " +
           std::to_string(wait.count()) + " ms; nothing was written");
    }
    // Waiting writers spread out so they do not all retry at once. No entry
    // is held meanwhile, so the renewal thread has nothing to do.
    const auto pause = timing_.retry_every / 2 + milliseconds(jitter() % (timing_.retry_every.count() + 1));
    guard.unlock();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    guard.lock();
  }
  held_ = true;
  lost_ = false;
  lost_why_.clear();
  lease_until_ = sent + timing_.expiry;
  ++generation_;
  key_ = key;
  token_ = token;
  index_name_ = index_name;
  next_renewal_ = Clock::now() + timing_.renew_every;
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
      if (!lost_) {
        // Short: the entry expires by itself if the server does not answer.
        const milliseconds limit = std::min(connection_->call_limit(), kReleaseTime);
        connection_->StartOperation(Clock::now() + limit, limit);
        connection_->Append({"EVAL", kReleaseScript, "1", key_, token_});
        RedisReply reply = connection_->ReadReply();
        if (reply->type != REDIS_REPLY_INTEGER || (reply->integer != 0 && reply->integer != 1)) {
          tavrel::EngineLogger().Warning("Could not release the writer lock of index " + index_name_ +
                                         ": unexpected reply (" + DescribeReply(*reply) + ")");
        }
      }
    } catch (const std::exception& e) {
      tavrel::EngineLogger().Warning("Could not release the writer lock of index " + index_name_ + ": " + e.what());
    }
    guard.unlock();
    wake_.notify_all();
  } catch (...) {
  }
}

std::optional<WriterFence> RedisLockKeeper::FenceForWrite() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A lock lost stays lost after its release, until the next take: what a
  // failed holder would write without the lock (its stale counters, say)
  // is refused too.
  if (!held_ && !lost_) return std::nullopt;
  if (held_ && !lost_ && Clock::now() >= lease_until_) {
    SetLost("it was not renewed in time: this process or the server stalled past its expiry");
  }
  if (lost_) {
    const std::string text = LostText();
    tavrel::EngineLogger().Error(text);
    throw std::runtime_error(text);
  }
  return WriterFence{key_, token_};
}

void RedisLockKeeper::MarkLost(const std::string& why) noexcept {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_ && !lost_) SetLost(why);
  } catch (...) {
  }
}

std::string RedisLockKeeper::LostMessage() {
  std::lock_guard<std::mutex> guard(mutex_);
  return LostText();
}

std::string RedisLockKeeper::LostNow() noexcept {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_ && !lost_ && Clock::now() >= lease_until_) {
      SetLost("it was not renewed in time: this process or the server stalled past its expiry");
    }
    return lost_ ? LostText() : std::string();
  } catch (...) {
    return "the writer lock's state could not be read";
  }
}

std::string RedisLockKeeper::LostText() const {
  return "Index " + index_name_ + ": this process lost its writer lock (" + lost_why_ +
         "); the call stopped and wrote nothing more";
}

void RedisLockKeeper::SetLost(const std::string& why) {
  lost_ = true;  // renewing again could only extend another holder's entry
  lost_why_ = why;
}

void RedisLockKeeper::RenewWhileHeld() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stop_) {
    if (!held_ || lost_) {
      wake_.wait(guard, [this] { return stop_ || (held_ && !lost_); });
      continue;
    }
    const uint64_t generation = generation_;
    if (wake_.wait_until(guard, next_renewal_, [&] { return stop_ || generation_ != generation; })) continue;
    std::string why;
    try {
      const Clock::time_point sent = Clock::now();
      if (sent >= lease_until_) {
        why = "it was not renewed in time: this process or the server stalled past its expiry";
      } else {
        // A renewal after the lease ends could only find the entry gone.
        connection_->StartOperation(lease_until_, std::chrono::duration_cast<milliseconds>(lease_until_ - sent));
        const std::string expiry = std::to_string(timing_.expiry.count());
        connection_->Append({"EVAL", kRenewScript, "1", key_, token_, expiry});
        RedisReply reply = connection_->ReadReply();
        if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) {
          lease_until_ = sent + timing_.expiry;
          next_renewal_ = Clock::now() + timing_.renew_every;
          continue;
        }
        why = reply->type == REDIS_REPLY_INTEGER && reply->integer == 0
                  ? "its entry expired or another process took it"
                  : "renewing it had an unexpected reply (" + DescribeReply(*reply) + ")";
      }
    } catch (const std::exception& e) {
      why = std::string("renewing it failed: ") + e.what();
    } catch (...) {
      why = "renewing it failed";
    }
    try {
      SetLost(why);
      tavrel::EngineLogger().Error("The writer lock of index " + index_name_ + " was lost (" + why +
                                   "); the call holding it fails at its next write");
    } catch (...) {
      lost_ = true;
    }
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store

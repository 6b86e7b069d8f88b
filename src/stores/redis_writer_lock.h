// The writer lock of an index kept in Redis: one entry beside the index's
// hashes (its INDEX partition key + ".lock") holding a random token, set
// with NX and an expiry. Only the owner removes it (compare-and-delete
// script); while it is held, a thread renews the expiry (compare-and-expire),
// so a long change such as training keeps it, and a process that died
// holding it blocks other writers only until the expiry. Programs that do not
// know the entry ignore it.
//
// A RedisLockKeeper owns the connection the lock commands go over (never the
// store's) and the renewal thread; it holds at most one entry at a time and
// serialises every use of its connection, so the thread and the writer never
// share it at once. The thread lives as long as the keeper, so taking and
// releasing a lock costs two commands and no thread start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "stores/keystore.h"
#include "stores/redis_connection.h"

namespace tavrel_encrypted_index::internal::backing_store {

struct RedisLockTiming {
  std::chrono::milliseconds expiry{30000};       // how long a dead holder blocks writers at most
  std::chrono::milliseconds renew_every{10000};  // the holder renews the expiry this often
  std::chrono::milliseconds retry_every{20};     // a waiting writer tries again this often (with jitter)
};

class RedisLockKeeper {
 public:
  RedisLockKeeper(std::unique_ptr<RedisConnection> connection, const RedisLockTiming& timing);
  ~RedisLockKeeper();  // stops the renewal thread; the entry, if still held, expires by itself
  RedisLockKeeper(const RedisLockKeeper&) = delete;
  RedisLockKeeper& operator=(const RedisLockKeeper&) = delete;

  // Whether an entry is held (a second lock needs another keeper), or the
  // connection failed (it is of no further use).
  bool Busy();
  bool Broken();

  // Sets the entry `key`, waiting at most `wait` while another holder has it;
  // then std::runtime_error "Index " + index_name + " is being changed by
  // another process: its writer lock was not free within N ms; nothing was
  // written". An error reply or a failed connection: std::runtime_error
  // "Could not take the writer lock of index " + index_name + ": " + reason.
  // Requires !Busy().
  void Take(const std::string& key, const std::string& index_name, std::chrono::milliseconds wait);
  // Removes the entry if it is still this keeper's; never throws (a failure
  // is logged, and the entry expires by itself).
  void Release() noexcept;

 private:
  void RenewWhileHeld();

  std::unique_ptr<RedisConnection> connection_;
  RedisLockTiming timing_;
  std::mutex mutex_;  // guards the connection and everything below
  std::condition_variable wake_;
  bool stop_ = false;
  bool held_ = false;
  bool lost_ = false;        // renewal found the entry gone: stop renewing it
  uint64_t generation_ = 0;  // changes with every take and release
  std::string key_, token_, index_name_;
  std::chrono::steady_clock::time_point next_renewal_;
  std::thread renewer_;  // started at the first take
};

// The lock handed to the index: releases the keeper's entry when destroyed.
class RedisWriterLock final : public WriterLock {
 public:
  explicit RedisWriterLock(std::shared_ptr<RedisLockKeeper> keeper) : keeper_(std::move(keeper)) {}
  ~RedisWriterLock() override { keeper_->Release(); }

 private:
  std::shared_ptr<RedisLockKeeper> keeper_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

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
//
// Fencing: a holder that stalls (its process stopped, its server paused)
// past the expiry has lost the entry to the next writer without knowing it.
// So the stores write under the lock only through FenceForWrite: while the
// lock is held, a store in the lock's own database sends each write as a
// script that checks the token and writes in one step (redis_keystore.h),
// and every store refuses to write once the lock is known lost or its lease
// ran out on this side's clock. Once lost, a lock stays lost: the call that
// held it fails, and nothing more of it is written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "stores/keystore.h"
#include "stores/redis/redis_connection.h"

namespace tavrel_encrypted_index::internal::backing_store {

struct RedisLockTiming {
  std::chrono::milliseconds expiry{30000};       // how long a dead holder blocks writers at most
  std::chrono::milliseconds renew_every{10000};  // the holder renews the expiry this often
  std::chrono::milliseconds retry_every{20};     // a waiting writer tries again this often (with jitter)
};

// What a write made under the lock carries: the entry and this holder's token.
struct WriterFence {
  std::string key;
  std::string token;
};

class RedisLockKeeper {
 public:
  // `location` names the database the entry lives in (RedisLocationName).
  RedisLockKeeper(std::unique_ptr<RedisConnection> connection, const RedisLockTiming& timing, std::string location);
  ~RedisLockKeeper();  // stops the renewal thread; the entry, if still held, expires by itself
  RedisLockKeeper(const RedisLockKeeper&) = delete;
  RedisLockKeeper& operator=(const RedisLockKeeper&) = delete;

  // Whether an entry is held (a second lock needs another keeper), or the
  // connection failed or was ended by the server (it is of no further use:
  // the next lock gets a keeper with a new connection).
  bool Busy();
  bool Broken();

  // Sets the entry `key`, waiting at most `wait` in all (every command
  // included) while another holder has it; then std::runtime_error "Index " +
  // index_name + " is being changed by another process: its writer lock was
  // not free within N ms; nothing was written". An error reply, a reply of
  // another shape than +OK or nil, or a failed connection:
  // std::runtime_error "Could not take the writer lock of index " +
  // index_name + ": " + reason. Requires !Busy().
  void Take(const std::string& key, const std::string& index_name, std::chrono::milliseconds wait);
  // Removes the entry if it is still this keeper's; never throws (a failure
  // is logged, and the entry expires by itself).
  void Release() noexcept;

  // For a store about to write: no value when no lock is held (the write is
  // not fenced), the fence while it is held. A lock lost (MarkLost, a failed
  // or refused renewal) or whose lease ran out: std::runtime_error
  // LostMessage(), and the store writes nothing; so also after the lost
  // lock's release, until the keeper takes a lock again.
  std::optional<WriterFence> FenceForWrite();
  // A fenced write was refused by the server: the entry is not ours any more.
  void MarkLost(const std::string& why) noexcept;
  // "Index NAME: this process lost its writer lock (" + why + "); the call
  // stopped and wrote nothing more"
  std::string LostMessage();
  // Empty while a held entry is surely ours; LostMessage() once it is lost
  // or its lease ran out. Never throws.
  std::string LostNow() noexcept;
  const std::string& location() const { return location_; }

 private:
  void RenewWhileHeld();
  void SetLost(const std::string& why);  // under mutex_
  std::string LostText() const;          // under mutex_: LostMessage()'s text

  std::unique_ptr<RedisConnection> connection_;
  RedisLockTiming timing_;
  const std::string location_;
  std::mutex mutex_;  // guards the connection and everything below
  std::condition_variable wake_;
  bool stop_ = false;
  bool held_ = false;
  bool lost_ = false;        // the entry is not ours any more: stop renewing it
  std::string lost_why_;
  // Until when the entry is surely ours: the expiry counted from when the
  // last SET or renewal that the server confirmed was sent.
  std::chrono::steady_clock::time_point lease_until_;
  uint64_t generation_ = 0;  // changes with every take and release
  std::string key_, token_, index_name_;
  std::chrono::steady_clock::time_point next_renewal_;
  std::thread renewer_;  // started at the first take
};

// The lock handed to the index: releases the keeper's entry when destroyed.
class RedisWriterLock final : public WriterLock {
 public:
  explicit RedisWriterLock(std::shared_ptr<RedisLockKeeper> keeper)
      : WriterLock(WriteFences{keeper, nullptr}), keeper_(std::move(keeper)) {}
  ~RedisWriterLock() override { keeper_->Release(); }
  std::string LostMessage() const override { return keeper_->LostNow(); }
  const std::shared_ptr<RedisLockKeeper>& keeper() const { return keeper_; }

 private:
  std::shared_ptr<RedisLockKeeper> keeper_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

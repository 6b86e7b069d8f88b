// The writer lock of an index kept in Redis: one entry beside the index's
// hashes (its INDEX partition key + ".lock") holding a random token, set
// with NX and an expiry. Only the owner removes it (compare-and-delete
// script); while held, a thread of the lock renews the expiry, so a long
// change such as training keeps it, and a process that died holding it
// blocks other writers only until the expiry. Programs that do not know the
// entry ignore it.
//
// The lock works over a connection of its own, never the store's: the
// renewal thread and the store's operations never share a connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "stores/keystore.h"
#include "stores/redis_connection.h"

namespace tavrel_encrypted_index::internal::backing_store {

struct RedisLockTiming {
  std::chrono::milliseconds expiry{30000};       // how long a dead holder blocks writers at most
  std::chrono::milliseconds renew_every{10000};  // the holder renews the expiry this often
  std::chrono::milliseconds retry_every{20};     // a waiting writer tries again this often (with jitter)
};

// Takes the lock entry `key` over `connection`, which the returned lock
// shares with nobody while it lives (the caller opens another connection for
// a second lock meanwhile). Waits at most `wait`; then std::runtime_error "Index " + index_name
// + " is being changed by another process: its writer lock was not free
// within N ms; nothing was written". An error reply or a failed connection:
// std::runtime_error "Could not take the writer lock of index " + name + ": " + reason.
std::unique_ptr<WriterLock> TakeRedisWriterLock(std::shared_ptr<RedisConnection> connection, const std::string& key,
                                                const std::string& index_name, std::chrono::milliseconds wait,
                                                const RedisLockTiming& timing);

}  // namespace tavrel_encrypted_index::internal::backing_store

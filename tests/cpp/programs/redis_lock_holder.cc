// Takes the writer lock of one index kept in Redis, says so, and holds it
// until killed: the holder that redis_writer_lock_test.cc kills to show that
// a dead holder blocks other writers only until the lock's expiry.
//
// usage: tavrel_redis_lock_holder CONNECTION INDEX_HASH
// Prints "locked" on standard output once it holds the lock (renewed every
// 100 ms, expiring 1.5 s after the last renewal), then sleeps for a minute.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "stores/redis/redis_keystore.h"
#include "testing/redis_server.h"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  namespace backing_store = tavrel::backing_store;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONNECTION INDEX_HASH\n", argv[0]);
    return 2;
  }
  backing_store::RedisKeystore store(tavrel::testing::RedisConfig("cfg", argv[1]), "ix", std::stoull(argv[2]), 0);
  backing_store::RedisLockTiming timing;
  timing.expiry = milliseconds(1500);
  timing.renew_every = milliseconds(100);
  store.set_lock_timing(timing);
  auto lock = store.LockWriters("ix", milliseconds(5000));
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

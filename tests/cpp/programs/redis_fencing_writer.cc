// The first writer of redis_fencing_test.cc: adds batch "a" to an index kept
// in Redis, says so, waits for the test's word, then adds batch "b" and
// tells how that went. Its writer lock expires 600 ms after its last renewal
// (renewed every 150 ms), so a test that stalls it can let another writer in.
//
// usage: tavrel_redis_fencing_writer CONNECTION TABLE INDEX_NAME
// Talks to the test over descriptors 3 (lines to the test: "a", then
// "b stored" or "b failed: <error>") and 4 (one byte from the test: go on).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/index_engine.h"
#include "stores/redis/redis_keystore.h"
#include "testing/error_text.h"
#include "testing/fencing_writes.h"
#include "testing/index_inspector.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  using namespace tavrel::testing::fencing;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CONNECTION TABLE INDEX_NAME\n", argv[0]);
    return 2;
  }
  Client client = RedisClient(argv[1], argv[2]);
  auto index = client.LoadIndex(argv[3], kKey, 0, nullptr);
  backing_store::RedisLockTiming timing;
  timing.expiry = std::chrono::milliseconds(600);
  timing.renew_every = std::chrono::milliseconds(150);
  dynamic_cast<backing_store::RedisKeystore&>(tavrel::testing::EngineOf(*index)->index_store()).set_lock_timing(timing);
  auto say = [](const std::string& text) { (void)!::write(kToParent, text.data(), text.size()); };
  Add(*index, "a");
  say("a\n");
  char go = 0;
  if (::read(kFromParent, &go, 1) != 1) return 0;
  const std::string error = tavrel::testing::ErrorOf([&] { Add(*index, "b"); });
  say(error.empty() ? "b stored\n" : "b failed: " + error + "\n");
  return 0;
}

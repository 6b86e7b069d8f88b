// The engine takes the writer lock of its stores and fences them by it, and
// answers what the index core reads of them: the core asks the engine,
// never the stores.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/index_engine.h"
#include "testing/engine_fixture.h"

namespace tavrel {
namespace engine_writer_lock_test {

using std::chrono::milliseconds;
using Fenced = std::map<std::string, const backing_store::WriterLock*>;

// With a lock from the INDEX store, every store of the index is tied to it
// and the held lock tells when another process took it over; without one
// (stores one process holds alone) every store is left unfenced.
TEST(EngineWriterLockTest, TheLockFencesEveryStoreOfTheIndex) {
  for (const bool locking : {true, false}) {
    SCOPED_TRACE(locking ? "locking stores" : "stores without a lock");
    testing::FakeEngine fake;
    const auto engine = fake.Create();
    fake.server->locking = locking;
    fake.server->fenced.clear();
    const IndexWriterLock lock = engine->LockWriters(milliseconds(100));
    EXPECT_EQ(static_cast<bool>(lock), locking);
    const backing_store::WriterLock* held = lock.held();
    EXPECT_EQ(held != nullptr, locking);
    EXPECT_EQ(fake.server->fenced, (Fenced{{"INDEX", held}, {"DATA", held}, {"CONFIG", held}, {"ITEMS", held}}));
    EXPECT_EQ(lock.LostMessage(), "");
    fake.server->lost_lock = "Index x: this process lost its writer lock (taken over)";
    EXPECT_EQ(lock.LostMessage(), locking ? fake.server->lost_lock : "");
  }
}

// The counter map as stored (sealed), which moves with every batch stored;
// the DATA store's entry count, which counts records; and whether the
// records are kept in this process (only the in-memory store does).
TEST(EngineWriterLockTest, WhatTheCoreReadsOfTheStoresComesFromTheEngine) {
  testing::FakeEngine fake;
  const auto engine = fake.Create();
  const std::vector<uint8_t> before = engine->StoredCounterMap();
  EXPECT_EQ(before, fake.server->Of("INDEX").at(kCounterMapKey));
  EXPECT_EQ(engine->StoredRecordCount(), 0u);

  engine->AddItems(testing::BatchOf({testing::Item("a", 0), testing::Item("b", 1), testing::Item("c", 1)}));
  const std::vector<uint8_t> after = engine->StoredCounterMap();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, fake.server->Of("INDEX").at(kCounterMapKey));
  EXPECT_EQ(engine->StoredRecordCount(), 3u);
  EXPECT_EQ(fake.server->Of("DATA").size(), 3u);

  EXPECT_FALSE(engine->RecordsInProcess());
  EXPECT_TRUE(IndexEngine(testing::MemoryParams(), &Logger::Instance()).RecordsInProcess());
}

}  // namespace engine_writer_lock_test
}  // namespace tavrel

// What a cold fetch keeps from one query to the next: its per-entry arrays
// (SpareScratch), handed to one fetch at a time and kept only while small
// enough, and the names of a scored fetch's chosen items (LateNames).
#include "engine/fetch_scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/late_names.h"

namespace tavrel {
namespace fetch_scratch_test {

constexpr uint64_t kBound = 1 << 20;

// Fills a scratch as a fetch of `entries` entries would.
void UseFor(FetchScratch& scratch, uint64_t entries) {
  scratch.keys.assign(entries, 7);
  scratch.readable.assign(entries, 1);
}

TEST(SpareScratch, HandsTheKeptArraysToOneFetchAtATime) {
  auto pool = std::make_shared<SpareScratch>();
  const FetchScratch* kept = nullptr;
  {
    std::shared_ptr<FetchScratch> held = pool->Take(kBound);
    UseFor(*held, 10);
    // A fetch while the first still holds its arrays gets arrays of its own.
    std::shared_ptr<FetchScratch> other = pool->Take(kBound);
    ASSERT_NE(other.get(), held.get());
    UseFor(*other, 1000);
    kept = other.get();
    other.reset();  // kept: nothing else is
  }                 // `held` is freed: one set is kept at a time
  // What was given back first is kept, emptied, with its room.
  std::shared_ptr<FetchScratch> again = pool->Take(kBound);
  EXPECT_EQ(again.get(), kept);
  EXPECT_TRUE(again->keys.empty());
  EXPECT_TRUE(again->readable.empty());
  EXPECT_GE(again->keys.capacity(), 1000u);
}

TEST(SpareScratch, FreesArraysLargerThanTheBound) {
  auto pool = std::make_shared<SpareScratch>();
  {
    std::shared_ptr<FetchScratch> held = pool->Take(kBound);
    UseFor(*held, kBound);  // more bytes than the bound
  }
  // The next fetch starts from nothing.
  EXPECT_EQ(pool->Take(kBound)->Bytes(), 0u);
}

TEST(SpareScratch, ArraysHeldPastThePoolStillGoBack) {
  std::shared_ptr<FetchScratch> held;
  {
    auto pool = std::make_shared<SpareScratch>();
    held = pool->Take(kBound);
  }
  UseFor(*held, 10);
  held.reset();  // the pool lives on in what it handed out until then
}

TEST(LateNames, NamesOnlyWhatWasAddedAndKeepsEarlierNames) {
  LateNames names;
  EXPECT_EQ(names.Add({9, 3, 9}), (std::vector<uint64_t>{3, 9}));
  names.IdSlot(3)->assign("three");
  names.TextSlot(9)->assign("{\"n\": 9}");
  // A later call adds only what is new; names filled in stay with their items.
  EXPECT_EQ(names.Add({5, 3, 12, 1}), (std::vector<uint64_t>{1, 5, 12}));
  names.IdSlot(12)->assign("twelve");
  EXPECT_EQ(names.Id(3), "three");
  EXPECT_EQ(names.Metadata(9), "{\"n\": 9}");
  EXPECT_EQ(names.Id(12), "twelve");
  EXPECT_EQ(names.Id(5), "");
  EXPECT_EQ(names.Id(4), "");
  EXPECT_EQ(names.Metadata(4), "");
  EXPECT_EQ(names.IdSlot(4), nullptr);
}

// Names made on demand by the scan's workers: each item named once however
// many threads ask, every thread seeing the same names, and an item whose
// record no longer reads flagged, never given a name.
TEST(LateNames, NamesOnDemandOnceAcrossThreads) {
  constexpr uint64_t kItems = 200;
  constexpr uint64_t kUnreadable = 37;
  std::vector<std::atomic<int>> calls(kItems);
  LateNames names([&](uint64_t item, std::string& id, std::string& text) {
    calls[item].fetch_add(1);
    if (item == kUnreadable) return false;
    id = "id-" + std::to_string(item);
    text = "{\"n\": " + std::to_string(item) + "}";
    return true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; round < 3; ++round) {
        for (uint64_t i = 0; i < kItems; ++i) {
          const uint64_t item = (i * 7 + static_cast<uint64_t>(t) * 13) % kItems;
          if (item == kUnreadable) continue;
          const std::string& id = names.Id(item);
          if (id != "id-" + std::to_string(item) || names.Metadata(item) != "{\"n\": " + std::to_string(item) + "}") {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(names.failed());
  for (uint64_t item = 0; item < kItems; ++item) {
    if (item != kUnreadable) EXPECT_EQ(calls[item].load(), 1) << "item " << item;
  }
  EXPECT_EQ(names.Id(kUnreadable), "");
  EXPECT_TRUE(names.failed());
}

}  // namespace fetch_scratch_test
}  // namespace tavrel

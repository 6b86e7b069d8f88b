/*
 * Drives ListCache through inserts of fetched lists, per-item additions, splits of a query's list
 * ids into hits and misses, and evictions, checking recency order and what Split prints. Each test
 * builds its own cache with a capacity counted in lists. Split takes list ids plus a counter
 * vector indexed by list id, and a cached list is served only while its stored counter equals that
 * vector's entry. Entry builds a CacheEntry from an id with fixed bytes and a JSON text, and Ids
 * turns an uncached list into an empty vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/list_cache.h"

namespace tavrel {
namespace list_cache_test {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

CacheEntry Entry(const std::string& id) { return {id, std::vector<uint8_t>{1, 2}, "{\"id\":\"" + id + "\"}"}; }

std::vector<std::string> Ids(const CachedList* block) {
  return block == nullptr ? std::vector<std::string>() : block->item_ids;
}

TEST(ListCacheTest, CapacityZeroMissesEverythingSilently) {
  ListCache cache(0);
  cache.InsertFetchedList(1, 1, {Entry("a")});
  // List 2 is not cached and has a non-zero counter below, yet nothing is printed at capacity
  // zero.
  cache.RecordAddedItem(2, 0, Entry("b"));
  CaptureStdout();
  CacheSplit split = cache.Split({1, 2, 1}, {0, 1, 1});
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(split.hit_and_miss, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(split.cache_misses, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_TRUE(split.cache_hit.empty());
  EXPECT_EQ(split.hit_entry_count, 0u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ListCacheTest, LeastRecentlyUsedListIsEvictedFirst) {
  ListCache cache(2);
  // Ten counters of 1, so every list id used here matches the stored counter 1 and hits.
  std::vector<uint32_t> counters(10, 1);
  cache.InsertFetchedList(5, 1, {Entry("five")});
  cache.InsertFetchedList(7, 1, {Entry("seven")});
  // RecencyOrder lists the most recent first; inserting 9 into the full cache drops 5, the least
  // recent.
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{7, 5}));
  cache.InsertFetchedList(9, 1, {Entry("nine")});
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{9, 7}));

  CacheSplit split = cache.Split({7}, counters);
  EXPECT_EQ(split.hit_and_miss, std::vector<bool>{true});
  ASSERT_EQ(split.cache_hit.size(), 1u);
  EXPECT_EQ(split.cache_hit[0]->item_ids, std::vector<std::string>{"seven"});
  EXPECT_EQ(split.hit_entry_count, 1u);
  // A hit moves the list to the front of the order.
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{7, 9}));
}

TEST(ListCacheTest, UncachedListsAreAnnouncedUnlessEmpty) {
  ListCache cache(4);
  CaptureStdout();
  // List 0 has counter 0, so it is a hit on an empty list without being cached; list 3 has counter
  // 2, is a miss, and is printed once per occurrence.
  CacheSplit split = cache.Split({3, 0, 3}, {0, 0, 0, 2});
  EXPECT_EQ(GetCapturedStdout(), "Token not found: 3\nToken not found: 3\n");
  EXPECT_EQ(split.hit_and_miss, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(split.cache_misses, (std::vector<uint32_t>{3, 3}));
  ASSERT_EQ(split.cache_hit.size(), 1u);
  EXPECT_TRUE(split.cache_hit[0]->empty());
  EXPECT_EQ(cache.size(), 0u) << "a split never inserts";
}

TEST(ListCacheTest, StaleListIsEvictedAndMissed) {
  ListCache cache(4);
  cache.InsertFetchedList(1, 2, {Entry("a"), Entry("b")});
  CaptureStdout();
  // Stored counter 2 against current 3: a miss, and the list is dropped so Peek finds nothing.
  CacheSplit split = cache.Split({1}, {0, 3});
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(split.cache_misses, std::vector<uint32_t>{1});
  EXPECT_EQ(cache.Peek(1), nullptr);
}

TEST(ListCacheTest, CountsTheCounterNotTheEntries) {
  // A list whose deleted item left no entry stays valid while its counter holds.
  ListCache cache(4);
  cache.InsertFetchedList(1, 3, {Entry("a"), Entry("c")});
  CacheSplit split = cache.Split({1}, {0, 3});
  EXPECT_EQ(split.hit_and_miss, std::vector<bool>{true});
  EXPECT_EQ(split.hit_entry_count, 2u);
}

TEST(ListCacheTest, AddedItemsKeepAListInStep) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> adds;  // list, counter value
    std::vector<std::string> list1;                   // entries of list 1 afterwards; empty = not cached
    std::string announced;
  };
  // An added item is appended when its counter equals the list's stored counter, which then
  // advances; a gap evicts; an uncached list at counter 0 starts anew; an uncached non-empty list
  // is only announced.
  const std::vector<Case> cases = {
      {"appends in step", {{1, 2}}, {"a", "b", "x0"}, ""},
      {"several items of one batch", {{1, 2}, {1, 3}}, {"a", "b", "x0", "x1"}, ""},
      {"out of step evicts", {{1, 5}}, {}, ""},
      {"empty uncached list is cached anew", {{2, 0}, {2, 1}}, {"a", "b"}, ""},
      {"non-empty uncached list is announced", {{3, 4}}, {"a", "b"}, "Token not found: 3\n"},
  };
  for (const Case& c : cases) {
    ListCache cache(4);
    cache.InsertFetchedList(1, 2, {Entry("a"), Entry("b")});
    CaptureStdout();
    for (size_t i = 0; i < c.adds.size(); ++i) {
      cache.RecordAddedItem(c.adds[i].first, c.adds[i].second, Entry("x" + std::to_string(i)));
    }
    EXPECT_EQ(GetCapturedStdout(), c.announced) << c.name;
    EXPECT_EQ(Ids(cache.Peek(1)), c.list1) << c.name;
  }
  ListCache cache(4);
  cache.RecordAddedItem(2, 0, Entry("x0"));
  cache.RecordAddedItem(2, 1, Entry("x1"));
  EXPECT_EQ(Ids(cache.Peek(2)), (std::vector<std::string>{"x0", "x1"}));
  // After two adds list 2 holds counter 2, so a split with counter 2 for list 2 hits both entries.
  EXPECT_EQ(cache.Split({2}, {0, 0, 2}).hit_entry_count, 2u);
}

TEST(ListCacheTest, AddingToAFullCacheEvictsTheLeastRecentList) {
  ListCache cache(1);
  cache.InsertFetchedList(1, 1, {Entry("a")});
  cache.RecordAddedItem(2, 0, Entry("b"));
  EXPECT_EQ(cache.RecencyOrder(), std::vector<uint32_t>{2});
}

TEST(ListCacheTest, InsertingAgainReplacesTheEntries) {
  ListCache cache(2);
  cache.InsertFetchedList(1, 2, {Entry("a"), Entry("b")});
  cache.InsertFetchedList(1, 2, {Entry("a"), Entry("b")});
  EXPECT_EQ(Ids(cache.Peek(1)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ListCacheTest, EvictsEveryListHoldingAGivenItem) {
  ListCache cache(8);
  cache.InsertFetchedList(1, 2, {Entry("a"), Entry("b")});
  cache.InsertFetchedList(2, 1, {Entry("c")});
  cache.InsertFetchedList(3, 2, {Entry("b"), Entry("")});
  cache.InsertFetchedList(4, 0, std::vector<CacheEntry>());
  // Lists 1 and 3 both hold b and go; list 4 holds nothing and list 2 only c, so they stay.
  cache.EvictListsHolding({"b"});
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{4, 2}));
  cache.EvictListsHolding({""});
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{4, 2})) << "the empty id held by no list";
  // A list holding the empty id is evicted by it like any other id.
  cache.InsertFetchedList(5, 1, {Entry("")});
  cache.EvictListsHolding({""});
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{4, 2}));
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.RecencyOrder().empty());
}

}  // namespace list_cache_test
}  // namespace tavrel

/*
 * Tests MergeResults, which joins lists served from the list cache with lists fetched from the
 * store into one candidate batch in request order. Helpers build the inputs: hit blocks from cache
 * entries, a fetched batch whose token_indices give each missed list's row range, and a CacheSplit
 * telling per requested list whether it was a hit. The tests check the output offsets, ids,
 * payloads and metadata, the caching of each missed list, dropping of items repeated across lists,
 * and the exact error text thrown and logged for each malformed input.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/merge.h"
#include "testing/log_capture.h"

namespace tavrel {
namespace merge_test {

// Payload bytes per output row; every Merge call passes this width.
constexpr uint64_t kWidth = 2;

// An entry whose payload is `width` copies of `fill` and whose metadata is "m" plus the id, so
// outputs can be traced back to their entry.
CacheEntry Entry(const std::string& id, uint8_t fill, size_t width = kWidth) {
  return {id, std::vector<uint8_t>(width, fill), "m" + id};
}

// The shared blocks of hit lists holding `lists`.
std::vector<CachedListPtr> Hits(const std::vector<std::vector<CacheEntry>>& lists) {
  std::vector<CachedListPtr> out;
  for (const auto& entries : lists) out.push_back(std::make_shared<const CachedList>(CachedList::Of(entries)));
  return out;
}

// A fetched batch of `ids` (payload row r filled with 100 + r) cut into `ranges`.
CandidateBatch Fetched(const std::vector<std::string>& ids, std::vector<uint64_t> token_indices) {
  // Payload bytes 100 + r mark fetched row r, telling fetched rows apart from hit entries, whose
  // fills are small.
  CandidateBatch b;
  b.item_ids = ids;
  b.token_indices = std::move(token_indices);
  b.payloads = Matrix<uint8_t>(ids.size(), kWidth);
  for (size_t r = 0; r < ids.size(); ++r) {
    for (size_t c = 0; c < kWidth; ++c) b.payloads.Row(r)[c] = static_cast<uint8_t>(100 + r);
    b.metadata.push_back("m" + ids[r]);
  }
  return b;
}

// MergeResults over the cache split that `flags`, `hits` and `misses` make.
void Merge(const std::vector<uint32_t>& lists, std::vector<bool> flags, std::vector<CachedListPtr> hits,
           std::vector<uint32_t> misses, const CandidateBatch& fetched, uint64_t rows,
           const std::vector<uint32_t>& counters, CandidateBatch& out, ListCache& cache,
           const std::vector<uint8_t>& moved = {}) {
  // Each flag says whether the list at that position was a hit; hits and misses are consumed in
  // the order their flags appear.
  CacheSplit split;
  split.hit_and_miss = std::move(flags);
  split.cache_hit = std::move(hits);
  split.cache_misses = std::move(misses);
  MergeResults(MergeSources{lists, split, fetched, moved}, MergeTarget{out, rows, kWidth, cache, counters});
}

// One zero offset per list plus the end offset, the shape MergeResults fills in.
CandidateBatch Prepared(size_t lists) {
  CandidateBatch out;
  out.token_indices.assign(lists + 1, 0);
  return out;
}

// With no lists the output keeps only the starting offset 0 and nothing is cached.
TEST(MergeResultsTest, NoListsGivesOneOffset) {
  ListCache cache(4);
  CandidateBatch out = Prepared(0);
  Merge({}, {}, {}, {}, CandidateBatch(), 0, {}, out, cache);
  EXPECT_EQ(out.token_indices, std::vector<uint64_t>{0});
  EXPECT_TRUE(out.item_ids.empty());
  EXPECT_EQ(cache.size(), 0u);
}

// Lists 3 and 8 are hits, list 5 a miss fetched as rows 0 to 3. Traced: list 3 adds a, b (end
// offset 2), list 5 adds c to f (6), list 8 adds h (7); payloads follow the same order: 1,1,2,2
// from hits, 100 to 103 from fetched rows, then 3,3.
TEST(MergeResultsTest, HitsAndMissesInRequestOrder) {
  ListCache cache(4);
  std::vector<uint32_t> counters(9, 0);
  counters[5] = 4;
  const std::vector<CachedListPtr> hits = Hits({{Entry("a", 1), Entry("b", 2)}, {Entry("h", 3)}});
  const CandidateBatch fetched = Fetched({"c", "d", "e", "f"}, {0, 4});
  CandidateBatch out = Prepared(3);
  Merge({3, 5, 8}, {true, false, true}, hits, {5}, fetched, 7, counters, out, cache);

  EXPECT_EQ(out.token_indices, (std::vector<uint64_t>{0, 2, 6, 7}));
  EXPECT_EQ(out.item_ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "h"}));
  EXPECT_EQ(out.metadata, (std::vector<std::string>{"ma", "mb", "mc", "md", "me", "mf", "mh"}));
  EXPECT_EQ(out.payloads.rows, 7u);
  EXPECT_EQ(out.payloads.data, (std::vector<uint8_t>{1, 1, 2, 2, 100, 100, 101, 101, 102, 102, 103, 103, 3, 3}));
  // The missed list is now cached with its four fetched entries, and a new split with the same
  // counters counts all four as hit entries.
  ASSERT_NE(cache.Peek(5), nullptr);
  EXPECT_EQ(cache.Peek(5)->size(), 4u);
  const CachedList& cached = *cache.Peek(5);
  EXPECT_EQ(cached.item_ids, (std::vector<std::string>{"c", "d", "e", "f"}));
  EXPECT_EQ(cached.metadata, (std::vector<std::string>{"mc", "md", "me", "mf"}));
  EXPECT_EQ(std::vector<uint8_t>(cached.Payload(3), cached.Payload(3) + cached.PayloadSize(3)),
            (std::vector<uint8_t>{103, 103}));
  EXPECT_EQ(cache.Split({5}, counters).hit_entry_count, 4u);
}

// A missed list with no fetched rows is still cached, as an empty block.
TEST(MergeResultsTest, NoRowsStillCachesEachMissedList) {
  ListCache cache(4);
  CandidateBatch out = Prepared(2);
  Merge({1, 2}, {false, false}, {}, {1, 2}, Fetched({}, {0, 0, 0}), 0, {0, 0, 0}, out, cache);
  EXPECT_EQ(out.token_indices, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.Peek(1)->empty());
}

// A hit entry with a 5-byte payload is cut to the 2-byte width; a cache of capacity 0 still serves
// the given hit block.
TEST(MergeResultsTest, LongerCachedPayloadIsCut) {
  ListCache cache(0);
  CandidateBatch out = Prepared(1);
  Merge({0}, {true}, Hits({{Entry("a", 9, 5)}}), {}, CandidateBatch(), 1, {1}, out, cache);
  EXPECT_EQ(out.payloads.data, (std::vector<uint8_t>{9, 9}));
}

// x and y are in the hit list 0 and again in fetched lists 1 and 2. Traced: list 0 gives x, y (2);
// list 1 gives z, and x is dropped (3); list 2 gives w, and y is dropped (4). Room for 6 rows,
// only 4 used.
TEST(MergeResultsTest, AnItemInTwoListsIsKeptAtItsFirstOccurrence) {
  ListCache cache(4);
  const std::vector<CachedListPtr> hits = Hits({{Entry("x", 1), Entry("y", 2)}});
  const CandidateBatch fetched = Fetched({"z", "x", "w", "y"}, {0, 2, 4});
  CandidateBatch out = Prepared(3);
  Merge({0, 1, 2}, {true, false, false}, hits, {1, 2}, fetched, 6, {2, 2, 2}, out, cache);
  EXPECT_EQ(out.item_ids, (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(out.token_indices, (std::vector<uint64_t>{0, 2, 3, 4}));
  EXPECT_EQ(out.payloads.rows, 4u);
  EXPECT_EQ(out.payloads.data.size(), 8u);
  EXPECT_EQ(out.metadata.size(), 4u);
  EXPECT_EQ(cache.Peek(1)->size(), 2u) << "the cached list keeps all its items";
}

// Repeated items are looked for whenever some list may share items: a hit
// list that says so, a fetched list holding a moved item, or fetched lists
// of unknown kind.
TEST(MergeResultsTest, RepeatsAreDroppedWheneverSomeListMayShareItems) {
  // `moved` holds one flag per missed list, in miss order; an empty vector leaves the fetched
  // lists' kind unknown.
  struct Case {
    std::string name;
    bool hit_may_share;
    std::vector<uint8_t> moved;
    std::vector<std::string> ids;
  };
  // Only when no list may share items are the repeats kept, giving all six ids.
  const std::vector<Case> cases = {
      {"hit list may share", true, {0, 0}, {"x", "y", "z", "w"}},
      {"a fetched list holds a moved item", false, {0, 1}, {"x", "y", "z", "w"}},
      {"fetched lists of unknown kind", false, {}, {"x", "y", "z", "w"}},
      {"no list shares", false, {0, 0}, {"x", "y", "z", "x", "w", "y"}},
  };
  for (const Case& c : cases) {
    ListCache cache(4);
    auto block = std::make_shared<CachedList>(CachedList::Of({Entry("x", 1), Entry("y", 2)}));
    block->may_share_items = c.hit_may_share;
    const CandidateBatch fetched = Fetched({"z", "x", "w", "y"}, {0, 2, 4});
    CandidateBatch out = Prepared(3);
    Merge({0, 1, 2}, {true, false, false}, {block}, {1, 2}, fetched, 6, {2, 2, 2}, out, cache,
                 c.moved);
    EXPECT_EQ(out.item_ids, c.ids) << c.name;
    EXPECT_EQ(out.token_indices.back(), c.ids.size()) << c.name;
    // The cached block for missed list 2 is marked as possibly sharing items when kinds are
    // unknown or its own moved flag is set.
    EXPECT_EQ(cache.Peek(2)->may_share_items, c.moved.empty() || c.moved[1] != 0) << c.name;
  }
}

// Each case breaks one input, and the thrown text names the check and the output row reached.
// "short payload" fails at row 1 on the 1-byte entry; "room" has two entries but space for one
// row; "miss offsets" lacks the end offset; "fetched row" claims two rows where one was fetched.
TEST(MergeResultsTest, FailuresCarryThePrefixAndTheRow) {
  struct Case {
    std::string name;
    std::vector<uint32_t> lists;
    std::vector<bool> flags;
    std::vector<std::vector<CacheEntry>> hits;
    std::vector<uint32_t> misses;
    CandidateBatch fetched;
    uint64_t num_results;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"flags", {1, 2}, {true}, {}, {}, CandidateBatch(), 0,
       "Size mismatch: query_tokens and hit_and_miss must have the same size. current_result_index: 0"},
      {"hits", {1, 2}, {true, true}, {{}}, {}, CandidateBatch(), 0,
       "Size mismatch: cache_hit must match the number of hits. current_result_index: 0"},
      {"misses", {1}, {false}, {}, {1, 2}, CandidateBatch(), 0,
       "Size mismatch: cache_misses must match the number of misses. current_result_index: 0"},
      {"hit index", {1}, {true}, {}, {}, CandidateBatch(), 0,
       "Cache hit index out of bounds. current_result_index: 0"},
      {"short payload", {1}, {true}, {{Entry("a", 1), Entry("s", 1, 1)}}, {}, CandidateBatch(), 2,
       "Insufficient payload size for item_id: s current_result_index: 1"},
      {"room", {1}, {true}, {{Entry("a", 1), Entry("b", 1)}}, {}, CandidateBatch(), 1,
       "Exceeded allocated size for merged_results. current_result_index: 1"},
      {"miss index", {1}, {false}, {}, {}, CandidateBatch(), 0,
       "Cache miss index out of bounds. current_result_index: 0"},
      {"miss offsets", {1}, {false}, {}, {1}, Fetched({"a"}, {0}), 1,
       "Cache miss token index out of bounds. current_result_index: 0"},
      {"fetched row", {1}, {false}, {}, {1}, Fetched({"a"}, {0, 2}), 2,
       "Cache miss result index out of bounds. current_result_index: 1"},
  };
  for (const Case& c : cases) {
    ListCache cache(4);
    CandidateBatch out = Prepared(c.lists.size());
    testing::LogCapture log;
    try {
      Merge(c.lists, c.flags, Hits(c.hits), c.misses, c.fetched, c.num_results, {0, 1, 1}, out, cache);
      FAIL() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error in MergeResults: " + c.message) << c.name;
    }
    const auto errors = log.Messages("ERROR");
    // Two ERROR lines are logged per failure; the second matches the thrown message.
    ASSERT_EQ(errors.size(), 2u) << c.name;
    EXPECT_EQ(errors[1], "Error in MergeResults: " + c.message);
  }
}

// A fetched batch whose payloads are narrower than the width, or that has no metadata, is refused
// at the first row with the item's id in the message.
TEST(MergeResultsTest, ShortFetchedPayloadAndMetadataAreRefused) {
  CandidateBatch narrow = Fetched({"a"}, {0, 1});
  narrow.payloads = Matrix<uint8_t>(1, 1);
  CandidateBatch no_metadata = Fetched({"a"}, {0, 1});
  no_metadata.metadata.clear();
  struct Case {
    CandidateBatch fetched;
    std::string message;
  };
  for (const Case& c : {Case{narrow, "Payload extraction index out of bounds for item_id: a"},
                        Case{no_metadata, "Metadata index out of bounds for item_id: a"}}) {
    ListCache cache(0);
    CandidateBatch out = Prepared(1);
    try {
      Merge({0}, {false}, {}, {0}, c.fetched, 1, {1}, out, cache);
      FAIL() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error in MergeResults: " + c.message + " current_result_index: 0");
    }
  }
}

}  // namespace merge_test
}  // namespace tavrel

// The label cache against the derivation without it: the same pairs over
// lists that grow, shrink (emptied and filled again), change seed or depth,
// and lose their kept pairs to the bound; the bound itself; a derivation
// that starts past the pairs the caller filled in; queries from several
// threads on one cache; and an engine's fetches through it as its lists
// grow and are rebuilt by a training.
#include <gtest/gtest.h>
#include <omp.h>

#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/index_engine.h"
#include "engine/label_cache.h"
#include "engine/labels.h"
#include "testing/engine_fixture.h"
#include "testing/team_size.h"

namespace tavrel {
namespace label_cache_test {

const std::vector<ListSeed>& Seeds() {
  static const std::vector<ListSeed> seeds = DeriveListSeeds(8, testing::golden::kIndexKey.data(), testing::golden::kNameKey.data());
  return seeds;
}

// The same lists under another name key: another index, other seeds.
const std::vector<ListSeed>& OtherSeeds() {
  static const std::vector<ListSeed> seeds = [] {
    std::vector<uint8_t> name_key = testing::golden::kNameKey;
    name_key[0] ^= 1;
    return DeriveListSeeds(8, testing::golden::kIndexKey.data(), name_key.data());
  }();
  return seeds;
}

struct Request {
  std::vector<uint32_t> lists;
  std::vector<uint32_t> counts;
  const std::vector<ListSeed>* seeds = &Seeds();
  int32_t depth = 32;
};

// Derives `request` through `cache` and checks every pair, and what `use`
// saw, against the derivation without a cache.
void ExpectSameAsUncached(LabelCache& cache, const Request& request, const std::string& where) {
  std::vector<uint64_t> want_labels, want_masks;
  DeriveListLabels(*request.seeds, request.depth, request.lists, request.counts, want_labels, want_masks);
  std::vector<uint64_t> labels = {1, 2, 3}, masks = {4, 5, 6};  // left over from an earlier call
  std::vector<uint64_t> seen(want_labels.size(), 0);
  cache.Derive(*request.seeds, request.depth, request.lists, request.counts, labels, masks,
               DerivationPlan(RegionPlan(), [&](uint64_t begin, uint64_t end) {
                 for (uint64_t e = begin; e < end; ++e) seen[e] = labels[e] ^ masks[e];
               }));
  ASSERT_EQ(labels.size(), want_labels.size()) << where;
  ASSERT_EQ(masks.size(), want_masks.size()) << where;
  EXPECT_EQ(labels, want_labels) << where;
  EXPECT_EQ(masks, want_masks) << where;
  for (size_t e = 0; e < seen.size(); ++e) {
    ASSERT_EQ(seen[e], want_labels[e] ^ want_masks[e]) << where << ", position " << e << " as its use saw it";
  }
  EXPECT_LE(cache.bytes(), cache.max_bytes()) << where;
}

constexpr uint64_t kRoomy = LabelCache::kDefaultBytes;
// Two lists of 1,000 positions and not a third.
constexpr uint64_t kTwoLists = 2 * (LabelCache::kListBytes + 1500 * LabelCache::kPairBytes);

struct Scenario {
  std::string name;
  uint64_t max_bytes;
  std::vector<Request> steps;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class LabelCacheScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(LabelCacheScenarioTest, GivesThePairsOfTheUncachedDerivation) {
  testing::TeamSizeGuard guard(3);
  LabelCache cache(GetParam().max_bytes);
  for (size_t s = 0; s < GetParam().steps.size(); ++s) {
    ExpectSameAsUncached(cache, GetParam().steps[s], GetParam().name + " step " + std::to_string(s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LabelCacheScenarioTest,
    ::testing::Values(
        Scenario{"lists_grow_between_queries",
                 kRoomy,
                 {{{2, 5}, {0, 1}}, {{2, 5}, {7, 1}}, {{5, 2}, {300, 7}}, {{2, 5, 6}, {4100, 301, 17}},
                  {{6, 2}, {5000, 4101}}}},
        Scenario{"lists_emptied_and_filled_again",
                 kRoomy,
                 {{{1, 3}, {2500, 40}}, {{1, 3}, {0, 0}}, {{3, 1}, {12, 2600}}}},
        Scenario{"same_list_twice_in_a_request", kRoomy, {{{4, 4}, {30, 90}}, {{4, 1, 4}, {120, 3, 120}}}},
        Scenario{"eviction_by_the_bound",
                 kTwoLists,
                 {{{0}, {1000}}, {{1}, {1000}}, {{0}, {1000}}, {{2}, {1000}}, {{1, 0, 2}, {1000, 1100, 900}},
                  {{1}, {1200}}}},
        Scenario{"list_longer_than_the_bound", kTwoLists, {{{3}, {5000}}, {{3}, {5200}}, {{3, 4}, {6000, 10}}}},
        Scenario{"bound_too_small_for_a_list", LabelCache::kListBytes, {{{1}, {50}}, {{1}, {60}}}},
        Scenario{"another_index_and_another_depth_reuse_nothing",
                 kRoomy,
                 {{{1, 2}, {600, 60}},
                  {{1, 2}, {600, 60}, &OtherSeeds()},
                  {{1, 2}, {600, 60}, &Seeds(), 20},
                  {{1, 2}, {700, 61}},
                  {{1}, {650}, &OtherSeeds(), 20}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// What stays after a sequence of requests, and what it costs: a list named
// last stays whole and the least recently used goes first; a list longer
// than the bound keeps its first positions.
TEST(LabelCacheTest, KeepsRecentListsWithinTheBound) {
  std::vector<uint64_t> labels, masks;
  LabelCache cache(kTwoLists);
  cache.Derive(Seeds(), 32, {0}, {1000}, labels, masks);
  cache.Derive(Seeds(), 32, {1}, {1000}, labels, masks);
  cache.Derive(Seeds(), 32, {0}, {10}, labels, masks);  // list 0 is now the more recent
  cache.Derive(Seeds(), 32, {2}, {1000}, labels, masks);
  EXPECT_EQ(cache.kept(Seeds()[0], 32), 1000u);
  EXPECT_EQ(cache.kept(Seeds()[1], 32), 0u);
  EXPECT_EQ(cache.kept(Seeds()[2], 32), 1000u);
  EXPECT_EQ(cache.kept(Seeds()[2], 31), 0u);
  EXPECT_EQ(cache.kept(OtherSeeds()[2], 32), 0u);
  EXPECT_LE(cache.bytes(), kTwoLists);
  EXPECT_GE(cache.bytes(), 2 * (LabelCache::kListBytes + 1000 * LabelCache::kPairBytes));

  cache.Derive(Seeds(), 32, {5}, {100000}, labels, masks);
  EXPECT_EQ(cache.kept(Seeds()[5], 32), (kTwoLists - LabelCache::kListBytes) / LabelCache::kPairBytes);
  EXPECT_EQ(cache.kept(Seeds()[0], 32), 0u);
  EXPECT_EQ(cache.kept(Seeds()[2], 32), 0u);
  EXPECT_LE(cache.bytes(), kTwoLists);

  LabelCache none(0);
  none.Derive(Seeds(), 32, {1}, {10}, labels, masks);
  EXPECT_EQ(none.kept(Seeds()[1], 32), 0u);
  EXPECT_EQ(none.bytes(), 0u);
}

// Positions below a list's first counter are the caller's: left as they
// are, handed to `use` like the rest; every other position is derived.
TEST(LabelCacheTest, DerivationFromFirstCountersLeavesTheFilledPositions) {
  testing::TeamSizeGuard guard(4);
  const std::vector<uint32_t> lists = {3, 0, 6, 1};
  const std::vector<uint32_t> counts = {5000, 40, 0, 2100};
  const std::vector<uint32_t> firsts = {4097, 40, 0, 1};
  std::vector<uint64_t> want_labels, want_masks;
  DeriveListLabels(Seeds(), 32, lists, counts, want_labels, want_masks);
  std::vector<uint64_t> labels(want_labels.size(), 0), masks(want_masks.size(), 0);
  std::vector<bool> filled(labels.size(), false);
  uint64_t start = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (uint64_t c = 0; c < firsts[i]; ++c) {
      labels[start + c] = ~want_labels[start + c];  // marks a position the call must not touch
      masks[start + c] = ~want_masks[start + c];
      filled[start + c] = true;
    }
    start += counts[i];
  }
  std::vector<int> uses(labels.size(), 0);
  DeriveListLabelsFrom(Seeds(), 32, lists, firsts, counts, labels, masks,
                       DerivationPlan(RegionPlan(), [&](uint64_t begin, uint64_t end) {
                         for (uint64_t e = begin; e < end; ++e) ++uses[e];
                       }));
  ASSERT_EQ(labels.size(), want_labels.size());
  for (size_t e = 0; e < labels.size(); ++e) {
    ASSERT_EQ(labels[e], filled[e] ? ~want_labels[e] : want_labels[e]) << "position " << e;
    ASSERT_EQ(masks[e], filled[e] ? ~want_masks[e] : want_masks[e]) << "position " << e;
    ASSERT_EQ(uses[e], 1) << "position " << e;
  }
}

TEST(LabelCacheTest, RefusesWhatTheDerivationRefuses) {
  struct Case {
    std::vector<uint32_t> lists, firsts, counts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {0, 0}, {3}, "Label derivation needs one counter per list, got 2 lists and 1 counters"},
      {{1, 8}, {0, 0}, {3, 4}, "List id 8 has no seed among 8 lists"},
      {{1, 2}, {0}, {3, 4}, "Label derivation needs one first counter per list, got 2 lists and 1 first counters"},
      {{1, 2}, {0, 5}, {3, 4}, "List 2 starts its derivation at counter 5, past its 4 entries"},
  };
  LabelCache cache;
  for (const Case& c : cases) {
    std::vector<uint64_t> labels, masks;
    try {
      DeriveListLabelsFrom(Seeds(), 32, c.lists, c.firsts, c.counts, labels, masks);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    if (c.firsts.size() != c.lists.size() || c.message.find("starts") != std::string::npos) continue;
    try {
      cache.Derive(Seeds(), 32, c.lists, c.counts, labels, masks);
      ADD_FAILURE() << "the cache accepted: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(cache.bytes(), 0u);
}

// Queries from several threads on one cache, with a bound that makes them
// evict one another's lists: every thread gets the uncached pairs.
TEST(LabelCacheTest, ThreadsQueryingOneCacheGetTheUncachedPairs) {
  testing::TeamSizeGuard guard(2);
  constexpr int kThreads = 4;
  constexpr int kQueries = 40;
  // Every list's pairs up to its longest count, derived once without a cache.
  constexpr uint32_t kLongest = 1800;
  std::vector<std::vector<uint64_t>> want_labels(Seeds().size()), want_masks(Seeds().size());
  for (uint32_t list = 0; list < Seeds().size(); ++list) {
    DeriveListLabels(Seeds(), 32, {list}, {kLongest}, want_labels[list], want_masks[list]);
  }
  LabelCache cache(3 * (LabelCache::kListBytes + 1200 * LabelCache::kPairBytes));
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      std::vector<uint64_t> labels, masks;
      for (int q = 0; q < kQueries && failures[t].empty(); ++q) {
        std::vector<uint32_t> lists = {static_cast<uint32_t>(random() % Seeds().size()),
                                       static_cast<uint32_t>(random() % Seeds().size())};
        std::vector<uint32_t> counts = {static_cast<uint32_t>(random() % kLongest),
                                        static_cast<uint32_t>(random() % kLongest)};
        cache.Derive(Seeds(), 32, lists, counts, labels, masks);
        if (labels.size() != static_cast<size_t>(counts[0]) + counts[1]) {
          failures[t] = "query " + std::to_string(q) + " gave " + std::to_string(labels.size()) + " pairs";
          break;
        }
        for (size_t k = 0, at = 0; k < 2; at += counts[k++]) {
          for (uint32_t c = 0; c < counts[k]; ++c) {
            if (labels[at + c] != want_labels[lists[k]][c] || masks[at + c] != want_masks[lists[k]][c]) {
              failures[t] = "query " + std::to_string(q) + ", list " + std::to_string(lists[k]) + ", counter " +
                            std::to_string(c);
              break;
            }
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_LE(cache.bytes(), cache.max_bytes());
}


// One engine fetches its lists as they grow, and after they are emptied and
// filled again as a training does (each item moved to another list), through
// the store calls (a server store) and through the shared readers (memory):
// every fetch finds exactly the items of each list, as a freshly loaded
// engine, which derives every label anew, finds them.
TEST(LabelCacheTest, AnEngineFindsEveryItemAsItsListsGrowAndAreRebuilt) {
  using testing::Item;
  using testing::TestItem;
  constexpr uint32_t kLists = 3;
  std::vector<TestItem> first, second, moved;
  for (int i = 0; i < 40; ++i) first.push_back(Item("first-" + std::to_string(i), static_cast<uint32_t>(i % 2)));
  for (int i = 0; i < 2100; ++i) second.push_back(Item("second-" + std::to_string(i), static_cast<uint32_t>(i % 3)));
  for (const auto& batch : {first, second}) {
    for (TestItem item : batch) {
      item.list = (item.list + 1) % kLists;
      moved.push_back(item);
    }
  }
  // The items of each list, in the order they entered it.
  const auto expected = [&](const std::vector<std::vector<TestItem>>& batches) {
    std::vector<std::vector<TestItem>> lists(kLists);
    for (const auto& batch : batches) {
      for (const TestItem& item : batch) lists[item.list].push_back(item);
    }
    return lists;
  };
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "memory" : "server store");
    IndexEngineParams params = in_memory ? testing::MemoryParams(2) : testing::GoldenParams(2);
    params.vocab_size = kLists;
    params.payload_size = 2 * sizeof(float);
    testing::FakeEngine fake;
    auto engine = in_memory ? std::make_unique<IndexEngine>(params, &Logger::Instance()) : fake.Create(params);
    const auto check = [&](const std::vector<std::vector<TestItem>>& want, const std::string& when) {
      EXPECT_EQ(testing::ListsOf(engine->RetrieveItems({0, 1, 2}), kLists), want) << when;
      EXPECT_EQ(testing::ListsOf(engine->RetrieveItems({2, 1, 0}), kLists),
                (std::vector<std::vector<TestItem>>{want[2], want[1], want[0]}))
          << when << ", again";
      if (!in_memory) {
        EXPECT_EQ(testing::ListsOf(fake.Load(params)->RetrieveItems({0, 1, 2}), kLists), want) << when;
      }
    };
    engine->AddItems(testing::BatchOf(first));
    check(expected({first}), "first batch");
    engine->AddItems(testing::BatchOf(second));
    check(expected({first, second}), "lists grown");
    engine->ClearLists();
    check(expected({}), "lists emptied");
    std::vector<std::string> ids;
    for (const TestItem& item : moved) ids.push_back(item.id);
    engine->StoreMoved(testing::BatchOf(moved, false), DeriveItemKeys(ids, engine->data_subkey()));
    check(expected({moved}), "lists rebuilt");
  }
}

}  // namespace label_cache_test
}  // namespace tavrel

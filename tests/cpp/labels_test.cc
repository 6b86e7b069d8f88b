// List seeds, labels and masks against the per-entry chain computed by Python
// (testing/crypto_golden.py), and the shared-prefix walk against the
// per-entry chain of this code.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <utility>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sleeping_team.h"
#include "engine/crypto/crypto.h"
#include "engine/label_tree.h"
#include "engine/labels.h"
#include "engine/list_seeds.h"
#include "testing/crypto_golden.h"
#include "testing/team_size.h"

namespace tavrel {
namespace labels_test {

using Bytes = std::vector<uint8_t>;

// Derives the seeds on the first call and keeps them for the whole test binary, so every test
// compares against one shared set; C++ initialises a function-local static exactly once, even when
// the first call comes from inside an OpenMP team.
const std::vector<ListSeed>& GoldenSeeds() {
  static const std::vector<ListSeed> seeds =
      DeriveListSeeds(testing::crypto_golden::kSeedListCount, testing::crypto_golden::kIndexKey.data(), testing::crypto_golden::kNameKey.data());
  return seeds;
}

// SHA3-256 over each entry's label then mask, 8 bytes big-endian each: the
// form in which the Python reference summarises a whole list.
Bytes ListDigest(const uint64_t* labels, const uint64_t* masks, size_t count) {
  Bytes bytes;
  // Each entry contributes two 64-bit values of 8 bytes each, so 16 bytes per entry.
  bytes.reserve(count * 16);
  for (size_t i = 0; i < count; ++i) {
    for (uint64_t v : {labels[i], masks[i]}) {
      // Shifts of 56, 48, ..., 0 emit the most significant byte first; for example the value
      // 0x0102 gives six zero bytes, then 0x01, then 0x02.
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  const Digest d = Sha3_256(bytes.data(), bytes.size());
  return Bytes(d.begin(), d.end());
}

TEST(ListSeedTest, MatchesReference) {
  const std::vector<ListSeed>& seeds = GoldenSeeds();
  // Stops the test before indexing if the count is off; only the sampled SeedCase lists are then
  // compared byte for byte.
  ASSERT_EQ(seeds.size(), testing::crypto_golden::kSeedListCount);
  for (const testing::crypto_golden::SeedCase& c : testing::crypto_golden::kSeedCases) {
    EXPECT_EQ(Bytes(seeds[c.list].begin(), seeds[c.list].end()), c.seed) << "list " << c.list;
  }
  // Zero lists is not an error: it yields an empty vector.
  EXPECT_TRUE(DeriveListSeeds(0, testing::crypto_golden::kIndexKey.data(), testing::crypto_golden::kNameKey.data()).empty());
  try {
    // The count is a 64-bit value, so 2^32 + 1 reaches the check without truncating; the message
    // reports it as 4294967297.
    DeriveListSeeds((uint64_t{1} << 32) + 1, testing::crypto_golden::kIndexKey.data(), testing::crypto_golden::kNameKey.data());
    // FAIL returns from the test, so this line is reached only if no exception was thrown.
    FAIL() << "accepted more lists than 32-bit ids";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot derive seeds for 4294967297 lists: list ids are 32-bit");
  }
}

// The table derives a list's seed when the list is first named, the same
// bytes as the eager derivation, and refuses ids past the list count before
// deriving anything.
TEST(ListSeedTableTest, DerivesOnFirstUseTheSameSeeds) {
  ListSeedTable table;
  EXPECT_EQ(table.derived(), 0u);
  // Ids 258, 1, 258, 7: positions map each requested id to its slot in seeds, and the repeated 258
  // reuses slot 0, so three distinct ids yield three seeds in first-seen order.
  const SeedSelection first = table.Select({258, 1, 258, 7}, testing::crypto_golden::kSeedListCount, testing::crypto_golden::kIndexKey.data(),
                                           testing::crypto_golden::kNameKey.data());
  EXPECT_EQ(first.positions, (std::vector<uint32_t>{0, 1, 0, 2}));
  ASSERT_EQ(first.seeds.size(), 3u);
  EXPECT_EQ(first.seeds[0], GoldenSeeds()[258]);
  EXPECT_EQ(first.seeds[1], GoldenSeeds()[1]);
  EXPECT_EQ(first.seeds[2], GoldenSeeds()[7]);
  // derived() counts seeds computed so far, which is three distinct ids, not four requests.
  EXPECT_EQ(table.derived(), 3u);

  // 7 was derived by the first call, so only 2 is new and the count rises by one to 4; the
  // returned seeds still follow this call's order.
  const SeedSelection again = table.Select({7, 2}, testing::crypto_golden::kSeedListCount, testing::crypto_golden::kIndexKey.data(),
                                           testing::crypto_golden::kNameKey.data());
  EXPECT_EQ(again.seeds[0], GoldenSeeds()[7]);
  EXPECT_EQ(again.seeds[1], GoldenSeeds()[2]);
  EXPECT_EQ(table.derived(), 4u);

  try {
    // 259 equals the list count, one past the last valid id 258; the whole call must throw before
    // the valid id 3 is derived, which derived() staying at 4 confirms.
    table.Select({3, 259}, testing::crypto_golden::kSeedListCount, testing::crypto_golden::kIndexKey.data(), testing::crypto_golden::kNameKey.data());
    FAIL() << "accepted a list id past the list count";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "List id 259 has no seed among 259 lists");
  }
  EXPECT_EQ(table.derived(), 4u);
  // An empty request with zero lists returns no seeds rather than throwing.
  EXPECT_TRUE(table.Select({}, 0, testing::crypto_golden::kIndexKey.data(), testing::crypto_golden::kNameKey.data()).seeds.empty());

  // A few items among very many lists find their places another way: the
  // same selection.
  ListSeedTable wide;
  // The same ids with a list count of 2^30; positions and seeds must equal the first selection's
  // exactly.
  const SeedSelection sparse = wide.Select({258, 1, 258, 7}, uint64_t{1} << 30, testing::crypto_golden::kIndexKey.data(),
                                           testing::crypto_golden::kNameKey.data());
  EXPECT_EQ(sparse.positions, first.positions);
  EXPECT_EQ(sparse.seeds, first.seeds);
}

TEST(LabelTest, PerEntryChainMatchesReference) {
  // Each golden case names a list, counter and depth; the label and the mask must both equal the
  // values the Python reference recorded.
  for (const testing::crypto_golden::LabelCase& c : testing::crypto_golden::kLabelCases) {
    uint64_t label = 0, mask = 0;
    DeriveLabel(GoldenSeeds()[c.list], c.counter, c.depth, &label, &mask);
    EXPECT_EQ(label, c.label) << "list " << c.list << " counter " << c.counter << " depth " << c.depth;
    EXPECT_EQ(mask, c.mask) << "list " << c.list << " counter " << c.counter << " depth " << c.depth;
  }
}

TEST(LabelTest, ItemLabelsMatchReferenceOnAnyTeamSize) {
  testing::TeamSizeGuard guard;
  std::vector<uint32_t> tokens, counters;
  std::vector<uint64_t> data_keys;
  for (const testing::crypto_golden::LabelCase& c : testing::crypto_golden::kLabelCases) {
    // Only depth-32 cases are kept because DeriveItemLabels is called at depth 32; the check loop
    // skips the same cases in the same order, so index i lines up.
    if (c.depth != 32) continue;
    tokens.push_back(c.list);
    counters.push_back(c.counter);
    // Keys are the item's position plus one, times one constant, modulo 2^64; the first item gets
    // twice the constant, so each item XORs a different key.
    data_keys.push_back(0x0123456789abcdefULL * (tokens.size() + 1));
  }
  // Team sizes 1, 3 and 8 must all produce the golden values.
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    std::vector<uint64_t> labels, masked;
    DeriveItemLabels(GoldenSeeds(), 32, tokens, counters, data_keys, labels, masked);
    size_t i = 0;
    for (const testing::crypto_golden::LabelCase& c : testing::crypto_golden::kLabelCases) {
      if (c.depth != 32) continue;
      EXPECT_EQ(labels[i], c.label) << threads << " threads, item " << i;
      // The second output is the mask XORed with the item's data key, not the bare mask.
      EXPECT_EQ(masked[i], c.mask ^ data_keys[i]) << threads << " threads, item " << i;
      ++i;
    }
  }
}

TEST(LabelTest, ListLabelsMatchReference) {
  testing::TeamSizeGuard guard;
  std::vector<uint32_t> lists, counts;
  for (const testing::crypto_golden::ListDigestCase& c : testing::crypto_golden::kListDigestCases) {
    if (c.depth != 32) continue;
    lists.push_back(c.list);
    counts.push_back(c.count);
  }
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    // Each list alone, at its own depth.
    for (const testing::crypto_golden::ListDigestCase& c : testing::crypto_golden::kListDigestCases) {
      std::vector<uint64_t> labels, masks;
      // Each list alone at its own depth, so cases at depths other than 32 are covered here too.
      DeriveListLabels(GoldenSeeds(), c.depth, {c.list}, {c.count}, labels, masks);
      // One entry per counter value 0 to count-1, so the output length equals the count.
      ASSERT_EQ(labels.size(), c.count);
      EXPECT_EQ(ListDigest(labels.data(), masks.data(), c.count), c.digest)
          << "list " << c.list << " count " << c.count << " depth " << c.depth << ", " << threads << " threads";
    }
    // The depth-32 lists in one call, list after list.
    std::vector<uint64_t> labels, masks;
    DeriveListLabels(GoldenSeeds(), 32, lists, counts, labels, masks);
    // start is the offset of list k's first entry in the concatenated output; with counts 5 and 3
    // the second list occupies entries 5 to 7.
    size_t start = 0;
    size_t k = 0;
    for (const testing::crypto_golden::ListDigestCase& c : testing::crypto_golden::kListDigestCases) {
      if (c.depth != 32) continue;
      EXPECT_EQ(ListDigest(labels.data() + start, masks.data() + start, counts[k]), c.digest)
          << "list " << c.list << " in one call, " << threads << " threads";
      start += counts[k++];
    }
    // Every entry consumed means the one call put nothing between or after the lists.
    EXPECT_EQ(start, labels.size());
  }
}

// Work on derived entries sees each entry once, already derived, and work
// beside the derivation runs once on the calling thread; either one's
// exception comes out of the call. The same on a team of sleeping workers,
// alone and under a claimed plan, whose short derivations (a cold query's
// few lists) split into chunks of their own.
TEST(LabelTest, ListLabelsHandDerivedEntriesToTheirUse) {
  testing::TeamSizeGuard guard;
  // Counts of 1 and 0 sit between larger lists; the first count set totals 26001 entries and the
  // second 1601, one large and one short derivation.
  const std::vector<uint32_t> lists = {3, 0, 7, 1};
  SleepingTeam sleeping_team(true);
  const struct {
    int threads;
    SleepingTeam* sleeping;
    bool claimed;
  } plans[] = {{1, nullptr, false}, {4, nullptr, false}, {4, &sleeping_team, false}, {3, &sleeping_team, true},
               {8, &sleeping_team, true}};
  for (const std::vector<uint32_t>& counts :
       {std::vector<uint32_t>{9000, 1, 0, 17000}, std::vector<uint32_t>{700, 1, 0, 900}}) {
    std::vector<uint64_t> want_labels, want_masks;
    // A plain call without a plan gives the outputs every planned run must reproduce.
    DeriveListLabels(GoldenSeeds(), 32, lists, counts, want_labels, want_masks);
    for (const auto& [threads, sleeping, claimed] : plans) {
      SCOPED_TRACE(std::to_string(threads) + (sleeping != nullptr ? " sleeping" : "") + (claimed ? " claimed" : "") +
                   ", " + std::to_string(want_labels.size()) + " entries");
      omp_set_num_threads(threads);
      const RegionPlan plan = claimed ? RegionPlan::Claimed(sleeping) : RegionPlan::Alone(sleeping);
      std::vector<uint64_t> labels, masks;
      // seen_labels records what the use callback read from labels at each entry, proving the
      // entry was written before it was handed over; uses counts handovers per entry.
      std::vector<uint64_t> seen_labels(want_labels.size(), 0);
      std::vector<int> uses(want_labels.size(), 0);
      int beside_runs = 0;
      const std::thread::id caller = std::this_thread::get_id();
      bool beside_on_caller = false;
      DeriveListLabels(GoldenSeeds(), 32, lists, counts, labels, masks,
                       DerivationPlan(
                           plan,
                           [&](uint64_t begin, uint64_t end) {
                             for (uint64_t e = begin; e < end; ++e) {
                               seen_labels[e] = labels[e];
                               ++uses[e];
                             }
                           },
                           [&] {
                             // beside_on_caller is overwritten on each run, so together with
                             // beside_runs equal to 1 it shows the single run was on the calling
                             // thread.
                             ++beside_runs;
                             beside_on_caller = std::this_thread::get_id() == caller;
                           }));
      EXPECT_EQ(labels, want_labels);
      EXPECT_EQ(masks, want_masks);
      EXPECT_EQ(seen_labels, want_labels);
      // Every entry handed over exactly once: none skipped, none twice.
      EXPECT_EQ(std::count(uses.begin(), uses.end(), 1), static_cast<long>(uses.size()));
      EXPECT_EQ(beside_runs, 1);
      EXPECT_TRUE(beside_on_caller);

      // No use callback is passed here, so only the beside work runs, and its exception must
      // surface from DeriveListLabels.
      EXPECT_THROW(DeriveListLabels(GoldenSeeds(), 32, lists, counts, labels, masks,
                                    DerivationPlan(plan, nullptr, [] { throw std::length_error("beside"); })),
                   std::length_error);
      EXPECT_THROW(DeriveListLabels(GoldenSeeds(), 32, lists, counts, labels, masks,
                                    DerivationPlan(plan,
                                                   [&](uint64_t, uint64_t end) {
                                                     // the last chunk's
                                                     if (end == want_labels.size()) throw std::length_error("use");
                                                   })),
                   std::length_error);
    }
  }
}

// The walk shares rounds between neighbouring counters; every label and mask
// must still equal the per-entry chain's.
void ExpectListsMatchChain(const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counts,
                           int32_t depth) {
  std::vector<uint64_t> labels, masks;
  // All lists in one call, then each entry recomputed alone with DeriveLabel at its counter; pos
  // runs across the concatenated output.
  DeriveListLabels(GoldenSeeds(), depth, lists, counts, labels, masks);
  size_t pos = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (uint32_t n = 0; n < counts[i]; ++n, ++pos) {
      uint64_t label = 0, mask = 0;
      DeriveLabel(GoldenSeeds()[lists[i]], n, depth, &label, &mask);
      ASSERT_EQ(labels[pos], label) << "list " << lists[i] << " counter " << n << " depth " << depth;
      ASSERT_EQ(masks[pos], mask) << "list " << lists[i] << " counter " << n << " depth " << depth;
    }
  }
  // Exactly the sum of the counts was produced, nothing past the last list.
  ASSERT_EQ(pos, labels.size());
  ASSERT_EQ(pos, masks.size());
}

TEST(LabelTest, ListWalkEqualsPerEntryChain) {
  testing::TeamSizeGuard guard;
  const std::vector<std::vector<uint32_t>> count_sets = {
      {0}, {1}, {2}, {3}, {5}, {17}, {64}, {65}, {1023}, {10000},
      {0, 3, 0, 1, 2},  // empty lists between others
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {300, 7, 129, 2},
      {2000, 100, 3000, 0, 2050},  // lists across the chunks threads take
  };
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    for (const std::vector<uint32_t>& counts : count_sets) {
      std::vector<uint32_t> lists;
      // Spreads lists with i * 97 modulo the seed count: positions 0, 1 and 2 pick lists 0, 97 and
      // 194.
      for (size_t i = 0; i < counts.size(); ++i) lists.push_back(static_cast<uint32_t>((i * 97) % testing::crypto_golden::kSeedListCount));
      SCOPED_TRACE(std::to_string(counts.size()) + " lists, " + std::to_string(threads) + " threads");
      ExpectListsMatchChain(lists, counts, 32);
    }
    // The same list twice in one call starts its walk over.
    ExpectListsMatchChain({4, 4}, {40, 40}, 32);
  }
}

TEST(LabelTest, ListWalkEqualsChainAtOtherDepths) {
  testing::TeamSizeGuard guard;
  // Three threads throughout; this test varies depth instead of team size, including 31 and the
  // negative depth -3, which must also agree with the chain.
  omp_set_num_threads(3);
  // 0: every counter shares one label; 1 and 5: counters wrap every 2 and 32
  // entries (runs up to the wrap go level by level, longer ones through the
  // walker); 33 and 40: deeper than the counter, bits are reused.
  for (int32_t depth : {0, 1, 5, 31, 33, 40, -3}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // Counts 100 and 37 pass the depth-5 wrap of 32 several times and once; 32 and 20 reach it
    // exactly and fall short; a single list of 2 is the smallest run.
    ExpectListsMatchChain({1, 2}, {100, 37}, depth);
    ExpectListsMatchChain({1, 2}, {32, 20}, depth);
    ExpectListsMatchChain({3}, {2}, depth);
  }
  uint64_t a_label, a_mask, b_label, b_mask;
  // 3 and 35 are exactly one 32-entry wrap apart at depth 5, so both outputs must match.
  DeriveLabel(GoldenSeeds()[1], 3, 5, &a_label, &a_mask);
  DeriveLabel(GoldenSeeds()[1], 3 + 32, 5, &b_label, &b_mask);
  EXPECT_EQ(a_label, b_label);
  EXPECT_EQ(a_mask, b_mask);
}

TEST(LabelTest, BatchedRunsEqualChain) {
  const std::vector<ListSeed>& seeds = GoldenSeeds();
  // Runs anywhere in the counter range, across pass boundaries (2048) and
  // ending at the last counter.
  const std::pair<uint64_t, uint64_t> runs[] = {
      {0, 1}, {0, 8}, {5, 9}, {1000, 5000}, {4095, 3}, {(uint64_t{1} << 32) - 17, 17},
      {(uint64_t{1} << 31) - 1000, 2100}};
  // One batcher serves every run below, so state left by one run must not affect the next.
  LabelBatcher batcher(32);
  // The runs cover start at 0, short runs, 1000 to 5999 across 2048 and 4096, 4095 to 4097 across
  // 4096, the last 17 counters ending at 2^32 - 1, and a run across 2^31.
  for (const auto& [first, count] : runs) {
    // Derive is only used on runs Serves accepts, so each run is checked for acceptance first.
    ASSERT_TRUE(LabelBatcher::Serves(32, first, count));
    std::vector<uint64_t> labels(count), masks(count);
    batcher.Derive(seeds[2], first, count, labels.data(), masks.data());
    // Runs longer than 64 are sampled every 37th counter to bound the per-entry chain cost;
    // shorter runs are checked in full.
    for (uint64_t i = 0; i < count; i += (count > 64 ? 37 : 1)) {
      uint64_t label, mask;
      DeriveLabel(seeds[2], static_cast<uint32_t>(first + i), 32, &label, &mask);
      ASSERT_EQ(labels[i], label) << "counter " << first + i;
      ASSERT_EQ(masks[i], mask) << "counter " << first + i;
    }
    uint64_t label, mask;
    // Sampling can skip the final entry, so it is checked on its own; for the run at 2^32 - 17
    // that is counter 2^32 - 1.
    DeriveLabel(seeds[2], static_cast<uint32_t>(first + count - 1), 32, &label, &mask);
    EXPECT_EQ(labels.back(), label);
    EXPECT_EQ(masks.back(), mask);
  }
  // Refused: a run reaching one past the last 32-bit counter, and the depth 5, 0 and 33 requests
  // shown.
  EXPECT_FALSE(LabelBatcher::Serves(32, (uint64_t{1} << 32) - 1, 2));
  EXPECT_FALSE(LabelBatcher::Serves(5, 30, 3));
  EXPECT_FALSE(LabelBatcher::Serves(0, 0, 1));
  EXPECT_FALSE(LabelBatcher::Serves(33, 0, 1));
}

TEST(LabelTest, WalkerInAnyOrderEqualsChain) {
  // The fixed seed 7 makes the 3000-step sequence reproducible across runs.
  std::mt19937 rng(7);
  const std::vector<ListSeed>& seeds = GoldenSeeds();
  for (int32_t depth : {32, 5, 40}) {
    // One walker per depth takes requests that jump between four lists and unrelated counters, so
    // its state must never leak a wrong shared prefix into a result.
    LabelWalker walker(depth);
    for (int step = 0; step < 3000; ++step) {
      const uint32_t list = rng() % 4;
      uint32_t counter = 0;
      switch (rng() % 4) {
        case 0: counter = rng(); break;
        // 0xFFFFFFFF minus 0, 1 or 2: the three highest counters.
        case 1: counter = 0xFFFFFFFFu - rng() % 3; break;
        case 2: counter = rng() % 16; break;
        // The step itself gives counters that mostly rise, interleaved with the random jumps.
        default: counter = step; break;
      }
      uint64_t label, mask, want_label, want_mask;
      walker.Derive(seeds[list], counter, &label, &mask);
      DeriveLabel(seeds[list], counter, depth, &want_label, &want_mask);
      ASSERT_EQ(label, want_label) << "step " << step << " list " << list << " counter " << counter;
      ASSERT_EQ(mask, want_mask) << "step " << step << " list " << list << " counter " << counter;
    }
  }
}

void ExpectItemsMatchChain(const std::vector<uint32_t>& tokens, const std::vector<uint32_t>& counters,
                           const std::vector<uint64_t>& data_keys) {
  const size_t n = tokens.size();
  // Both outputs start with a stale value; the size checks then show they end with exactly n
  // entries and none left over.
  std::vector<uint64_t> labels{99}, masked{99};  // outputs are resized
  DeriveItemLabels(GoldenSeeds(), 32, tokens, counters, data_keys, labels, masked);
  ASSERT_EQ(labels.size(), n);
  ASSERT_EQ(masked.size(), n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t label, mask;
    DeriveLabel(GoldenSeeds()[tokens[i]], counters[i], 32, &label, &mask);
    ASSERT_EQ(labels[i], label) << "item " << i << " of " << n;
    ASSERT_EQ(masked[i], mask ^ data_keys[i]) << "item " << i << " of " << n;
  }
}

TEST(LabelTest, ItemLabelsEqualChainForUnsortedItems) {
  testing::TeamSizeGuard guard;
  std::mt19937 rng(11);
  // Scattered counters with repeats; then runs of consecutive counters as an
  // upsert hands them out (one longer than a batch pass), shuffled, with a
  // repeated counter inside a run and a run ending at the last counter.
  std::vector<uint32_t> tokens, counters;
  std::vector<uint64_t> data_keys;
  for (int i = 0; i < 500; ++i) {
    tokens.push_back(rng() % 5);
    // Every seventh item uses the top counter 0xFFFFFFFF; the others fall in 0 to 199 across five
    // lists, so repeats are likely.
    counters.push_back(i % 7 == 0 ? 0xFFFFFFFFu : rng() % 200);
  }
  const size_t scattered = tokens.size();
  const struct { uint32_t list; uint32_t first; uint32_t count; } runs[] = {
      {3, 100, 100}, {1, 0, 50}, {4, 7, 2500}, {0, 0xFFFFFFFFu - 39, 40}, {3, 150, 20}};
  for (const auto& run : runs) {
    for (uint32_t c = 0; c < run.count; ++c) {
      tokens.push_back(run.list);
      counters.push_back(run.first + c);
    }
  }
  // Only the run items after the scattered prefix are permuted: shuffle holds their indices from
  // scattered to the end, and the permuted values are copied back over that same region.
  std::vector<size_t> shuffle(tokens.size() - scattered);
  std::iota(shuffle.begin(), shuffle.end(), scattered);
  std::shuffle(shuffle.begin(), shuffle.end(), rng);
  std::vector<uint32_t> run_tokens, run_counters;
  for (size_t i : shuffle) run_tokens.push_back(tokens[i]), run_counters.push_back(counters[i]);
  std::copy(run_tokens.begin(), run_tokens.end(), tokens.begin() + scattered);
  std::copy(run_counters.begin(), run_counters.end(), counters.begin() + scattered);
  // Each key joins two 32-bit draws into a full 64-bit value.
  for (size_t i = 0; i < tokens.size(); ++i) data_keys.push_back((uint64_t{rng()} << 32) | rng());

  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Prefixes of 0, 1, 2, 7 and 500 items lie inside the scattered part; the whole set then adds
    // the shuffled runs.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{500}}) {
      ExpectItemsMatchChain({tokens.begin(), tokens.begin() + n}, {counters.begin(), counters.begin() + n},
                            {data_keys.begin(), data_keys.begin() + n});
    }
    ExpectItemsMatchChain(tokens, counters, data_keys);
  }
}

TEST(LabelTest, ItemLabelsOfALargeUpsertAgreeOnEveryTeam) {
  // Counters as an upsert hands them out: each list's next counter, in item
  // order, lists interleaved at random; enough items for a team to share.
  testing::TeamSizeGuard guard;
  std::mt19937 rng(29);
  const size_t n = 60000;
  // next holds each list's next counter; one list starts 9000 below the highest counter so its run
  // climbs toward the top of the range.
  std::vector<uint32_t> next = {0, 5, 17, 0xFFFFFFFFu - 9000, 300, 0, 2};
  std::vector<uint32_t> tokens(n), counters(n);
  std::vector<uint64_t> data_keys(n);
  for (size_t i = 0; i < n; ++i) {
    tokens[i] = static_cast<uint32_t>(rng() % next.size());
    // Post-increment hands out each list's counters consecutively in item order, interleaved
    // across lists.
    counters[i] = next[tokens[i]]++;
    data_keys[i] = (uint64_t{rng()} << 32) | rng();
  }
  // One thread gives the reference outputs, spot-checked every 331st item against the chain; teams
  // of 3 and 8 must then reproduce them exactly.
  omp_set_num_threads(1);
  std::vector<uint64_t> alone_labels, alone_masked;
  DeriveItemLabels(GoldenSeeds(), 32, tokens, counters, data_keys, alone_labels, alone_masked);
  ASSERT_EQ(alone_labels.size(), n);
  for (size_t i = 0; i < n; i += 331) {
    uint64_t label, mask;
    DeriveLabel(GoldenSeeds()[tokens[i]], counters[i], 32, &label, &mask);
    ASSERT_EQ(alone_labels[i], label) << "item " << i;
    ASSERT_EQ(alone_masked[i], mask ^ data_keys[i]) << "item " << i;
  }
  for (int threads : {3, 8}) {
    omp_set_num_threads(threads);
    std::vector<uint64_t> labels, masked;
    DeriveItemLabels(GoldenSeeds(), 32, tokens, counters, data_keys, labels, masked);
    EXPECT_EQ(labels, alone_labels) << threads << " threads";
    EXPECT_EQ(masked, alone_masked) << threads << " threads";
  }
}

TEST(LabelTest, RefusesInconsistentInputsBeforeAnyWork) {
  std::vector<uint64_t> labels, masks;
  try {
    // ADD_FAILURE, unlike FAIL, lets the test continue, so all four malformed calls are tried;
    // each is wrong in one way only.
    DeriveItemLabels(GoldenSeeds(), 32, {1, 2}, {0}, {5, 6}, labels, masks);
    ADD_FAILURE() << "accepted mismatched lengths";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Label derivation needs one list id, counter and data key per item, got 2, 1 and 2");
  }
  try {
    // 259 is one past the last seed, as the message reports 259 lists.
    DeriveItemLabels(GoldenSeeds(), 32, {1, 259}, {0, 0}, {5, 6}, labels, masks);
    ADD_FAILURE() << "accepted a list without a seed";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "List id 259 has no seed among 259 lists");
  }
  try {
    DeriveListLabels(GoldenSeeds(), 32, {1, 2}, {3}, labels, masks);
    ADD_FAILURE() << "accepted mismatched lengths";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Label derivation needs one counter per list, got 2 lists and 1 counters");
  }
  try {
    DeriveListLabels(GoldenSeeds(), 32, {1000}, {3}, labels, masks);
    ADD_FAILURE() << "accepted a list without a seed";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "List id 1000 has no seed among 259 lists");
  }
  // Outputs still empty after all four calls show none of them wrote before throwing.
  EXPECT_TRUE(labels.empty());
  EXPECT_TRUE(masks.empty());
}

TEST(LabelTest, DifferentKeysOrListsGiveUnrelatedLabels) {
  Bytes other_key = testing::crypto_golden::kIndexKey;
  // Flipping one bit of the index key yields a second seed set to compare against.
  other_key[0] ^= 1;
  const std::vector<ListSeed> other = DeriveListSeeds(2, other_key.data(), testing::crypto_golden::kNameKey.data());
  uint64_t l0, m0, l1, m1, l2, m2, l3, m3;
  DeriveLabel(GoldenSeeds()[1], 0, 32, &l0, &m0);
  DeriveLabel(GoldenSeeds()[1], 1, 32, &l1, &m1);  // differs from counter 0 in the last round only
  DeriveLabel(GoldenSeeds()[0], 0, 32, &l2, &m2);
  DeriveLabel(other[1], 0, 32, &l3, &m3);
  const std::vector<uint64_t> values = {l0, m0, l1, m1, l2, m2, l3, m3};
  for (size_t i = 0; i < values.size(); ++i) {
    // Pairwise inequality over all eight values covers neighbouring counters, different lists,
    // different keys, and labels against masks.
    for (size_t j = i + 1; j < values.size(); ++j) EXPECT_NE(values[i], values[j]) << i << " " << j;
  }
}

}  // namespace labels_test
}  // namespace tavrel

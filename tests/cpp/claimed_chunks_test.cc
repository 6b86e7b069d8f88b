// ClaimedChunks: items [0, n) cut into chunks that a region's workers
// claim, on an OpenMP team and on a sleeping team, with failures kept by
// FirstFailure.
#include "base/claimed_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/first_failure.h"
#include "base/parallel_work.h"
#include "base/sleeping_team.h"
#include "testing/team_size.h"

namespace tavrel {
namespace claimed_chunks_test {

struct ChunkCase {
  const char* name;
  uint64_t n;
  uint64_t size;
  int threads;
  bool sleeping;  // on a sleeping team rather than the OpenMP team
};

class ClaimedChunksTest : public ::testing::TestWithParam<ChunkCase> {
 protected:
  // Runs the region of the case's kind over `chunks`: work far above what
  // wakes a team, so every thread of the team is offered chunks.
  template <typename Part>
  void RunRegion(const ClaimedChunks& chunks, const Part& part) {
    const RegionPlan plan = GetParam().sleeping ? RegionPlan::Claimed(&sleeping_) : RegionPlan::InAPass();
    RunClaimingParts(1e12, plan, part, chunks.count());
  }

  SleepingTeam sleeping_{true};
};

TEST_P(ClaimedChunksTest, RunsEveryItemOnceInChunksOfTheGivenSize) {
  const ChunkCase& c = GetParam();
  const testing::TeamSizeGuard team(c.threads);
  ClaimedChunks chunks(c.n, c.size);
  EXPECT_EQ(chunks.count(), (c.n + c.size - 1) / c.size);
  std::vector<std::atomic<int>> runs(c.n);
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  std::atomic<int> bad_worker{0};
  RunRegion(chunks, [&](int worker) {
    if (worker < 0 || worker >= c.threads) ++bad_worker;
    chunks.ForEach([&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) ++runs[i];
      const std::lock_guard<std::mutex> lock(mutex);
      taken.emplace_back(begin, end);
    });
  });
  EXPECT_EQ(bad_worker.load(), 0);
  for (uint64_t i = 0; i < c.n; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
  ASSERT_EQ(taken.size(), chunks.count());
  for (const auto& [begin, end] : taken) {
    EXPECT_EQ(begin % c.size, 0u) << begin;
    EXPECT_EQ(end, std::min(c.n, begin + c.size)) << begin;
  }
  // Every chunk was claimed: one more claim finds none.
  uint64_t begin = 0;
  uint64_t end = 0;
  EXPECT_FALSE(chunks.Claim(&begin, &end));
}

// Several chunks fail, some long after others began: every other chunk
// still runs, and the failure that comes out is that of the lowest item,
// with its type, whichever worker met it and whenever.
class ChunkFailuresTest : public ClaimedChunksTest {};

TEST_P(ChunkFailuresTest, FailuresInSeveralChunksComeOutAsTheLowestItemsFailure) {
  const ChunkCase& c = GetParam();
  ASSERT_GE(c.n, 3 * c.size) << "the case needs three chunks or more";
  const testing::TeamSizeGuard team(c.threads);
  ClaimedChunks chunks(c.n, c.size);
  const uint64_t last = chunks.count() - 1;
  const auto fails = [&](uint64_t chunk) { return chunk == 1 || chunk == last || chunk == last / 2 + 1; };
  FirstFailure failure;
  std::vector<std::atomic<int>> runs(c.n);
  RunRegion(chunks, [&](int) {
    chunks.ForEach([&](uint64_t begin, uint64_t end) {
      failure.Run(begin, [&] {
        for (uint64_t i = begin; i < end; ++i) ++runs[i];
        const uint64_t chunk = begin / c.size;
        if (!fails(chunk)) return;
        if (chunk == 1) throw std::out_of_range("chunk " + std::to_string(chunk));
        throw std::length_error("chunk " + std::to_string(chunk));
      });
    });
  });
  for (uint64_t i = 0; i < c.n; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
  EXPECT_EQ(failure.lowest(), c.size);
  try {
    failure.RethrowIfAny();
    FAIL() << "no failure came out";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "chunk 1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regions, ClaimedChunksTest,
    ::testing::Values(ChunkCase{"empty", 0, 64, 4, false}, ChunkCase{"empty_sleeping", 0, 64, 4, true},
                      ChunkCase{"shorter_than_a_chunk", 5, 64, 4, false},
                      ChunkCase{"whole_chunks", 4096, 64, 4, false},
                      ChunkCase{"a_short_last_chunk", 1000, 64, 4, false},
                      ChunkCase{"one_thread", 1000, 64, 1, false},
                      ChunkCase{"chunks_of_one", 300, 1, 8, false},
                      ChunkCase{"sleeping", 1000, 64, 4, true},
                      ChunkCase{"sleeping_chunks_of_one", 300, 1, 8, true}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Regions, ChunkFailuresTest,
    ::testing::Values(ChunkCase{"a_short_last_chunk", 1000, 64, 4, false},
                      ChunkCase{"one_thread", 1000, 64, 1, false},
                      ChunkCase{"chunks_of_one", 300, 1, 8, false},
                      ChunkCase{"sleeping", 1000, 64, 4, true},
                      ChunkCase{"sleeping_chunks_of_one", 300, 1, 8, true}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST(ClaimedChunks, AChunkSizeOfZeroTakesOneItemAtATime) {
  ClaimedChunks chunks(3, 0);
  EXPECT_EQ(chunks.count(), 3u);
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  chunks.ForEach([&](uint64_t begin, uint64_t end) { taken.emplace_back(begin, end); });
  EXPECT_EQ(taken, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 2}, {2, 3}}));
}

}  // namespace claimed_chunks_test
}  // namespace tavrel

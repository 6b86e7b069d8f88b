// RunClaimingParts: which team a region's parts run on for work below what
// wakes an OpenMP team, by the region's plan.
#include "base/parallel_work.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavrel {
namespace parallel_work_test {

// Sets the calling thread's team size for one test.
class TeamSize {
 public:
  explicit TeamSize(int threads) : before_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~TeamSize() { omp_set_num_threads(before_); }

 private:
  int before_;
};

TEST(ClaimedWorkTeam, OnePerClaimedWorkerUpToTheTeam) {
  const TeamSize size(4);
  struct Case {
    double work_ns;
    double per_worker_ns;
    int team;
  };
  const Case cases[] = {
      {0.0, kClaimedWorkerNs, 1},
      {0.5 * kClaimedWorkerNs, kClaimedWorkerNs, 1},
      {2.5 * kClaimedWorkerNs, kClaimedWorkerNs, 2},
      {40.0 * kClaimedWorkerNs, kClaimedWorkerNs, 4},
      {40.0 * kClaimedWorkerNs, 0.0, 1},  // a plan for unclaimed work
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TeamForClaimedWork(c.work_ns, c.per_worker_ns), c.team)
        << c.work_ns << " ns of work, " << c.per_worker_ns << " ns per worker";
  }
}

// Regions of `pieces` pieces that each take a while, `work_ns` of work in
// the plan's eyes, `declared` pieces as RunClaimingParts is told: every
// piece must run once, on workers below the team size; returns whether any
// part but the calling thread's ran a piece.
bool PiecesRanBesideTheCaller(const RegionPlan& plan, double work_ns, int regions, size_t pieces,
                              uint64_t declared) {
  bool beside = false;
  // The caller's team size: a sleeping worker's own OpenMP setting is the
  // process default, which may be smaller (a process pinned to fewer CPUs).
  const int team = omp_get_max_threads();
  for (int region = 0; region < regions; ++region) {
    std::atomic<size_t> next{0};
    std::vector<std::atomic<int>> runs(pieces);
    std::atomic<bool> bad_worker{false};
    std::atomic<bool> other_worker{false};
    RunClaimingParts(work_ns, plan, [&](int worker) {
      if (worker < 0 || worker >= team) bad_worker = true;
      for (size_t piece = next++; piece < pieces; piece = next++) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++runs[piece];
        if (worker != 0) other_worker = true;
      }
    }, declared);
    EXPECT_FALSE(bad_worker) << region;
    for (size_t piece = 0; piece < pieces; ++piece) EXPECT_EQ(runs[piece], 1) << region << " piece " << piece;
    beside = beside || other_worker;
  }
  return beside;
}

TEST(RunClaimingParts, OnlyClaimedWorkOnASleepingTeamSplitsBelowATeamsWork) {
  const TeamSize size(4);
  SleepingTeam sleeping;
  const double work_ns = 8.0 * kClaimedWorkerNs;
  ASSERT_LT(work_ns, kMinTeamWorkNs);
  constexpr size_t kPieces = 40;
  struct Case {
    const char* plan_name;
    RegionPlan plan;
    uint64_t declared;
    bool splits;
  };
  const Case cases[] = {
      {"alone", RegionPlan::Alone(&sleeping), kPieces, false},
      {"claimed without a sleeping team", RegionPlan::Claimed(nullptr), kPieces, false},
      {"claimed", RegionPlan::Claimed(&sleeping), kPieces, true},
      {"claimed, pieces not told", RegionPlan::Claimed(&sleeping), UINT64_MAX, true},
      {"claimed, one piece told", RegionPlan::Claimed(&sleeping), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan_name);
    // Workers that sleep get a core within some of these regions even on a
    // busy machine; the calling thread alone takes every piece otherwise.
    EXPECT_EQ(PiecesRanBesideTheCaller(c.plan, work_ns, 20, kPieces, c.declared), c.splits);
  }
}

}  // namespace parallel_work_test
}  // namespace tavrel

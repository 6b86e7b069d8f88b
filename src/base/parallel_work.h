// Running a region's parts on a team sized by its work, on an OpenMP team or
// on a sleeping team when the machine is busy. The parts share out the work
// by claiming it (claimed_chunks.h).
#pragma once

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/parallel_errors.h"
#include "base/region_plan.h"
#include "base/sleeping_team.h"
#include "base/team_size.h"

namespace tavrel {

// Runs part(worker) for workers 0 .. team - 1 on an OpenMP team of `team`
// (the runtime may give fewer; omp_get_num_threads() inside a part tells),
// worker 0 the calling thread. A part's exception is rethrown once every
// part has ended.
template <typename Part>
void RunParts(int team, const Part& part) {
  ParallelErrors errors;
#pragma omp parallel num_threads(team) if (team > 1)
  errors.Run([&] { part(omp_get_thread_num()); });
  errors.RethrowIfAny();
}

// Runs part(worker) on a team for work that takes one thread about
// `work_ns`, each part claiming its share of the work as it goes (a part may
// find none left): on region.sleeping, with the team the work is worth, when
// given and the machine is too busy for that team (or whatever the load,
// when the team says so), or when region.claimed_per_worker_ns gives it
// more workers there than the OpenMP team would have; otherwise on an
// OpenMP team of TeamForWork(work_ns, region.per_worker_ns). Worker 0 is
// the calling thread. `pieces`, when given, is how many pieces the parts
// claim: no team is larger (a worker more would start, or wake, for
// nothing). A part's exception is rethrown once every part has ended.
template <typename Part>
void RunClaimingParts(double work_ns, const RegionPlan& region, const Part& part, uint64_t pieces = UINT64_MAX) {
  const int most = pieces < static_cast<uint64_t>(INT_MAX) ? std::max(1, static_cast<int>(pieces)) : INT_MAX;
  const int team = std::min(most, TeamForWork(work_ns, region.per_worker_ns));
  SleepingTeam* sleeping = region.sleeping;
  if (sleeping != nullptr) {
    const int by_work = std::min(most, std::max(TeamForWorkIgnoringLoad(work_ns, region.per_worker_ns),
                                                TeamForClaimedWork(work_ns, region.claimed_per_worker_ns)));
    if (by_work > (sleeping->whatever_the_load() ? 1 : team) && sleeping->TryRun(by_work, part)) return;
  }
  RunParts(team, part);
}

}  // namespace tavrel

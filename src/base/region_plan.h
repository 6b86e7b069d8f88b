// How a parallel region may run, decided by whoever knows the regions around
// it and handed to the function that opens it: the work per worker its team
// is sized by, the work a caller's per-item callback adds, the sleeping team
// it takes on a busy machine, and whether a team the region may reuse was
// just awake.
#pragma once

#include "base/team_size.h"

namespace tavrel {

class SleepingTeam;

struct RegionPlan {
  // Single-thread work per worker of the region's team (see team_size.h):
  // kMinTeamWorkNs for a region alone, kSpreadWorkNs for one of regions
  // that follow one another and keep the team awake.
  double per_worker_ns = kMinTeamWorkNs;
  // Single-thread time a caller's callback adds per item, counted with the
  // region's own work when the team is sized.
  double added_ns_per_item = 0.0;
  // The team the region takes when the machine is busy (see
  // RunClaimingParts); none: the OpenMP team. Not owned.
  SleepingTeam* sleeping = nullptr;
  // Whether the region follows one that ran on a team, whose workers it may
  // reuse for less work than would pay for waking them (a cold query's
  // scan after the fetch that decrypted its lists).
  bool team_awake = false;
  // Single-thread work per worker of `sleeping`, whatever the load, for a
  // region whose parts claim small pieces of work as they go (a cold
  // fetch's decryption): a worker the system gives no core in time finds
  // the work taken and the calling thread has only paid for waking it, so
  // such a region splits work far below kMinTeamWorkNs. 0: the region is
  // sized by per_worker_ns alone.
  double claimed_per_worker_ns = 0.0;

  // A region alone, on `sleeping` when the machine is busy.
  static RegionPlan Alone(SleepingTeam* sleeping = nullptr) {
    RegionPlan plan;
    plan.sleeping = sleeping;
    return plan;
  }
  // A region alone whose parts claim pieces of work small beside
  // kClaimedWorkerNs, on `sleeping` whenever that gives it more workers
  // than the OpenMP team would get.
  static RegionPlan Claimed(SleepingTeam* sleeping) {
    RegionPlan plan = Alone(sleeping);
    plan.claimed_per_worker_ns = sleeping != nullptr ? kClaimedWorkerNs : 0.0;
    return plan;
  }
  // One of regions that take turns with others which keep the team awake
  // (training's passes over every record, batch after batch of
  // encryption): as wide as its work, on the OpenMP team.
  static RegionPlan InAPass() {
    RegionPlan plan;
    plan.per_worker_ns = kSpreadWorkNs;
    return plan;
  }
};

}  // namespace tavrel

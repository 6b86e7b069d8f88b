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

  // A region alone, on `sleeping` when the machine is busy.
  static RegionPlan Alone(SleepingTeam* sleeping = nullptr) {
    RegionPlan plan;
    plan.sleeping = sleeping;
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

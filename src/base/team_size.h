// How many threads a region's work is worth.
//
// Waking a team costs some microseconds on an idle machine, and on a busy
// one up to a scheduler time slice per thread: a region ends only when its
// slowest worker has been given a core. So a region takes one thread per
// kMinTeamWorkNs of single-thread work, up to the team size: small work runs
// on the calling thread and wakes no one, and middling work wakes only the
// few threads it can keep busy. Regions that follow one another and are each
// worth a team spread wider (kSpreadWorkNs), since the regions around them
// keep the team awake.
//
// Work is stated as the single-thread time of the region in nanoseconds
// (units times the cost of a unit, see engine/work_costs.h and
// search/work_costs.h). Measured by bench/run.sh query-path and crypto.
#pragma once

#include <omp.h>

#include <algorithm>

#include "base/thread_count.h"

namespace tavrel {

// A thread is woken only for this much single-thread work: about what a busy
// machine may make it wait for a core.
constexpr double kMinTeamWorkNs = 1000000.0;
// Single-thread work per worker of a region whose team the regions around it
// wake anyway (a query batch's scan, the encryption of batch after batch).
constexpr double kSpreadWorkNs = 250000.0;

// Single-thread work per worker of a sleeping team whose parts claim their
// work in small pieces (RegionPlan::Claimed): about what waking a sleeping
// worker and sharing the work with it costs the calling thread
// (bench/run.sh single-query, cold 1-probe queries).
constexpr double kClaimedWorkerNs = 50000.0;

// Threads a region may take however busy the machine: a scheduler shares a
// busy core fairly, so a second thread still doubles the process's share,
// while more threads than idle cores wait on each other.
constexpr int kBusyMachineTeam = 2;

// Whether work of `work_ns` pays for waking a second thread at all.
inline bool WorthWakingATeam(double work_ns) { return work_ns >= 2.0 * kMinTeamWorkNs; }

// Threads the work is worth when every CPU is idle: 1 unless it is worth
// waking a team, otherwise one per `per_worker_ns`, at most the calling
// thread's team size.
inline int TeamForWorkIgnoringLoad(double work_ns, double per_worker_ns = kMinTeamWorkNs) {
  if (!WorthWakingATeam(work_ns)) return 1;
  const double by_work = work_ns / per_worker_ns;
  const int most = omp_get_max_threads();
  return by_work >= static_cast<double>(most) ? most : static_cast<int>(by_work);
}

// Workers of a sleeping team for claimed work: one per `per_worker_ns`
// (none given: 1), at most the calling thread's team size.
inline int TeamForClaimedWork(double work_ns, double per_worker_ns) {
  if (per_worker_ns <= 0.0) return 1;
  const double by_work = work_ns / per_worker_ns;
  const int most = omp_get_max_threads();
  return by_work >= static_cast<double>(most) ? most : std::max(1, static_cast<int>(by_work));
}

// TeamForWorkIgnoringLoad cut to the CPUs other work leaves idle (IdleCpus,
// looked at only when the work is worth a second thread), but never below
// kBusyMachineTeam: on a machine whose cores are all busy a region does not
// wait for many workers that each wait for a core.
inline int TeamForWork(double work_ns, double per_worker_ns = kMinTeamWorkNs) {
  const int by_work = TeamForWorkIgnoringLoad(work_ns, per_worker_ns);
  return by_work <= 1 ? by_work : std::min(by_work, std::max(kBusyMachineTeam, IdleCpus()));
}

// Threads for work that pays for a few workers whenever cores are idle,
// though not for waking them on a busy machine: a scan, whose rows come from
// memory at what one core can read, and work that follows a region whose
// team it may reuse before the workers sleep (a cold query's scan after its
// decryption). Work worth a team: TeamForWork(work_ns, kSpreadWorkNs).
// Below that, one per kSpreadWorkNs but only as many as there are idle
// CPUs, and 1 when fewer than two are idle: a worker that must wait for a
// busy core holds up the whole region.
inline int TeamForWorkOnIdleCpusOnly(double work_ns) {
  if (WorthWakingATeam(work_ns)) return TeamForWork(work_ns, kSpreadWorkNs);
  const int by_work = static_cast<int>(work_ns / kSpreadWorkNs);
  if (by_work < 2) return 1;
  const int team = std::min({by_work, omp_get_max_threads(), IdleCpus()});
  return team >= 2 ? team : 1;
}

}  // namespace tavrel

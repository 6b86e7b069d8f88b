/*
 * Caps a requested OpenMP team at kThreadsPerCpu times the processor count; a request of zero or
 * below means no change.
 */
#include "core/thread_count.h"

#include <omp.h>

#include <algorithm>

namespace tavrel {

int MaxTeamSize() { return kThreadsPerCpu * std::max(1, omp_get_num_procs()); }

int TeamSize(int64_t requested) {
  if (requested <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(requested, MaxTeamSize()));
}

void ApplyTeamSize(int64_t requested) {
  const int team = TeamSize(requested);
  // A result of zero leaves the current OpenMP team size as it is.
  if (team > 0) omp_set_num_threads(team);
}

}  // namespace tavrel

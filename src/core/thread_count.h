// The team size the library asks the OpenMP runtime for. A caller may give
// any count; the runtime is never asked for more than kThreadsPerCpu threads
// per logical CPU, because a team of tens of thousands of threads exhausts
// the process's stacks and ends it.
#pragma once

#include <cstdint>

namespace tavrel {

inline constexpr int kThreadsPerCpu = 4;

// The largest team the library asks for: kThreadsPerCpu x the logical CPUs
// the runtime sees (at least kThreadsPerCpu).
int MaxTeamSize();

// `requested` capped at MaxTeamSize(); 0 for a count of 0 or less, which
// leaves the runtime's default team size.
int TeamSize(int64_t requested);

// Makes TeamSize(requested) the calling thread's default team size; a count
// of 0 or less changes nothing.
void ApplyTeamSize(int64_t requested);

}  // namespace tavrel

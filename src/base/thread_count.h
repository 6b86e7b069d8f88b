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

// The CPUs this process may run on that other processes left idle lately,
// counting those this process kept busy itself as idle: between 1 and the
// CPUs the runtime sees. When every core is busy with other work, a thread
// woken for a region waits for a core (often behind the thread that woke
// it), so a region with more threads than idle CPUs ends later than one
// without. Measured from the system's CPU times, at most once per
// kIdleSampleMs (a cached answer costs a clock read); the first call, and a
// system without those counters, answers every CPU. Thread-safe.
inline constexpr int64_t kIdleSampleMs = 100;
int IdleCpus();

}  // namespace tavrel

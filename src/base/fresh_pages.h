// Faulting in a fresh buffer's pages on a team before its first writes.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/huge_pages.h"
#include "base/team_size.h"

namespace tavrel {

constexpr size_t kSmallPageBytes = 4096;
// Small pages in a huge page.
constexpr int64_t kPagesPerRun = static_cast<int64_t>(kHugePageBytes / kSmallPageBytes);
// Single-thread cost of one fresh byte's first write: the page fault and the
// kernel zeroing its page. Measured by bench/run.sh train (trained upsert).
constexpr double kFreshPageByteNs = 0.25;

// Writes one byte of every page of [data, data + bytes), which must hold
// nothing yet (memory just taken from the allocator), on a team of `team`
// threads. A large buffer's first writes otherwise pay the faults and the
// kernel's zeroing one page at a time on the thread that writes it.
inline void FaultInPagesOn(int team, void* data, size_t bytes) {
  volatile uint8_t* const first = static_cast<uint8_t*>(data);
  const int64_t pages = static_cast<int64_t>((bytes + kSmallPageBytes - 1) / kSmallPageBytes);
  // Runs of a huge page's worth of pages, taken as workers come free: a
  // huge page (of an aligned buffer) is faulted by one worker, and a worker
  // that waits for a core on a busy machine holds back one run, not half
  // the buffer (bench/run.sh upsert, the trained upsert).
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic, kPagesPerRun)
  for (int64_t page = 0; page < pages; ++page) first[page * static_cast<int64_t>(kSmallPageBytes)] = 0;
}

// FaultInPagesOn a team sized by the work.
inline void FaultInPages(void* data, size_t bytes) {
  FaultInPagesOn(TeamForWork(kFreshPageByteNs * static_cast<double>(bytes)), data, bytes);
}

// Resizes `values` to n elements (value-initialised, as resize does), the
// pages of the room it grows into faulted in on a team first: a per-item
// array of a large call otherwise pays its page faults on the calling
// thread while the zeroing writes it (bench/run.sh train, the trained
// upsert).
template <typename T>
void ResizeFresh(std::vector<T>& values, size_t n) {
  if (n <= values.size()) {
    values.resize(n);
    return;
  }
  // Made between the regions of a large call, whose team is still awake, so
  // faults below what wakes a sleeping team still take the idle CPUs; a
  // small array is left to resize alone.
  const size_t bytes = (n - values.size()) * sizeof(T);
  const int team = TeamForWorkOnIdleCpusOnly(kFreshPageByteNs * static_cast<double>(bytes));
  if (team > 1) {
    values.reserve(n);
    // The room past the last element holds no element yet: only its bytes
    // are touched.
    FaultInPagesOn(team, reinterpret_cast<uint8_t*>(values.data()) + values.size() * sizeof(T), bytes);
  }
  values.resize(n);
}

}  // namespace tavrel

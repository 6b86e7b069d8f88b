#include "engine/shared_views.h"

#include <algorithm>

#include "base/team_size.h"
#include "engine/work_costs.h"

namespace tavrel {

namespace {

// Keys a worker looks up at a time through a shared reader.
constexpr uint64_t kViewRun = 256;

}  // namespace

void ViewShared(const backing_store::SharedReader& reader, const uint64_t* keys, uint64_t n, ByteView* views) {
  const uint64_t runs = (n + kViewRun - 1) / kViewRun;
  const int team = TeamForWorkOnIdleCpusOnly(kStoreLookupNs * static_cast<double>(n));
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic, 4)
  for (uint64_t r = 0; r < runs; ++r) {
    const uint64_t at = r * kViewRun;
    reader.ViewEach(keys + at, static_cast<size_t>(std::min(kViewRun, n - at)), views + at);
  }
}

}  // namespace tavrel

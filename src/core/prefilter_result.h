// What pre-filtering leaves to probe selection: the lists that may hold a
// match and their centroids.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filter/prefilter.h"
#include "search/codebook.h"

namespace tavrel {

// Position p of CoarseCodebooks is the centroid of list lists()[p]; lists()
// is ascending. Shared with the index's pre-filter cache, never changed.
struct PreFilterResult {
  std::shared_ptr<const KeptLists> kept;

  const std::vector<uint32_t>& lists() const { return kept->lists; }
  // The codebooks probe selection reads: `whole` (the index's own) when
  // every list is kept, which spares a copy of it.
  const std::vector<Codebook>& CoarseCodebooks(const Quantizer& whole) const {
    return kept->every_list ? whole.coarse_codebooks : kept->restricted.coarse_codebooks;
  }
};

}  // namespace tavrel

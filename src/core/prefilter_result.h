// What pre-filtering leaves to probe selection: the lists that may hold a
// match and their centroids.
#pragma once

#include <cstdint>
#include <vector>

#include "search/codebook.h"

namespace tavrel {

// Position p of the restricted coarse codebook is the centroid of list
// lists[p]; `lists` is ascending.
struct PreFilterResult {
  std::vector<uint32_t> lists;
  Quantizer quantizer;  // coarse codebook restricted to `lists`; secondary copied
};

}  // namespace tavrel

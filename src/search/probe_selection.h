// Probe selection by kernel. SelectProbesCpu (search.h) dispatches on the
// metric to one of these twins, which differ only in the distance kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "search/distances.h"
#include "search/search.h"

namespace tavrel {

void SelectProbes(DistanceKernel kernel, ProbeSelection& out, const Matrix<float>& queries,
                  const std::vector<Codebook>& codebooks, uint64_t n_probes, float greedy_factor);

inline void SelectProbesSquaredEuclidean(ProbeSelection& out, const Matrix<float>& queries,
                                         const std::vector<Codebook>& codebooks,
                                         uint64_t n_probes, float greedy_factor) {
  SelectProbes(DistanceKernel::kSquaredEuclidean, out, queries, codebooks, n_probes, greedy_factor);
}

inline void SelectProbesCosine(ProbeSelection& out, const Matrix<float>& queries,
                               const std::vector<Codebook>& codebooks, uint64_t n_probes,
                               float greedy_factor) {
  SelectProbes(DistanceKernel::kCosine, out, queries, codebooks, n_probes, greedy_factor);
}

// Lists per query with widening: n_probes + n_probes * greedy_factor, the
// product formed in float and truncated; saturates instead of overflowing,
// and a negative or NaN product adds nothing.
uint64_t ExpandedProbeCount(uint64_t n_probes, float greedy_factor);

}  // namespace tavrel

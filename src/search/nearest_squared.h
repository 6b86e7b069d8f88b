// The argmin step of the squared kernel's nearest centroid, in wide lanes
// where the processor has them (NearestCentroids picks it once per call).
#pragma once

#include <cstdint>

namespace tavrel {

// For each of n columns j: nearest[j] = the first c < k minimising
// ((dots[j * k + c] * -2) + centroid_norms[c]) + vector_norms[j], each term
// rounded to float in that order; ties go to the lowest c, a NaN never
// wins, and a column whose k values are all NaN gives 0. k >= 1.
using NearestSquaredRun = void (*)(const float* dots, const float* centroid_norms, const float* vector_norms,
                                   uint64_t k, uint64_t n, uint64_t* nearest);

// The sixteen-lane form, or nullptr when the processor lacks AVX-512F.
NearestSquaredRun Avx512NearestSquared();

}  // namespace tavrel

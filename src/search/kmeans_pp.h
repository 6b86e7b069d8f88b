// KMeans++ seeding of one subspace: the first centre is a uniformly drawn
// sample, each further one a sample drawn with probability proportional to
// its distance (under the kernel) to the nearest centre chosen so far.
// Nothing excludes a sample already chosen, so a seeding set with fewer
// distinct vectors than k yields repeated centres.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "search/distances.h"

namespace tavrel {

// x: dsub x n samples, one per column (n >= 1). Draws the seeding set
// (`sample` distinct columns in random order when sample < n, else all of
// x) and returns the dsub x k centre matrix. Every call seeds its own
// generator from std::random_device.
arma::fmat KMeansPlusPlusInit(DistanceKernel kernel, const arma::fmat& x, uint64_t k,
                              uint64_t sample);
// The same with the generator seeded from `seed` (the seeding set, when
// sample < n, still comes from Armadillo's generator of the calling thread).
arma::fmat KMeansPlusPlusInit(DistanceKernel kernel, const arma::fmat& x, uint64_t k,
                              uint64_t sample, uint32_t seed);

inline arma::fmat KMeansPlusPlusInitSquaredEuclidean(const arma::fmat& x, uint64_t k,
                                                     uint64_t sample) {
  return KMeansPlusPlusInit(DistanceKernel::kSquaredEuclidean, x, k, sample);
}

inline arma::fmat KMeansPlusPlusInitCosine(const arma::fmat& x, uint64_t k, uint64_t sample) {
  return KMeansPlusPlusInit(DistanceKernel::kCosine, x, k, sample);
}

// The draw of a weighted pick, uniform in [0, total) for 32 random bits:
// the bits scaled by 2^-32 (kept below 1, which rounding alone can reach),
// times total. Formed by hand so that it is defined for any total,
// including 0, negative, infinite and NaN.
float DrawBelow(float total, uint32_t bits);

// The first position whose running sum is not below r, or cum.size() when
// there is none: a plain binary search, defined whatever order cum is in
// (rounding can make running sums of tiny negative weights decrease).
uint64_t FirstNotBelow(const std::vector<float>& cum, float r);

}  // namespace tavrel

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

// The same choice with the dot products formed in the kernel instead of read
// from a product: dot(j, c) is the sum over the d dimensions, in order, of
// vectors[j * d + t] * centroids[c * d + t] by fused multiply-adds from zero,
// which is how OpenBLAS's AVX-512 kernels form it for dimensions up to
// kFusedMaxDimension, and the own product kernel for any dimension (tested
// against the product; NearestCentroids uses this form only where the
// product sums this way, search/ranking_product.h). No k x n product is written and
// read back, which is most of an assignment's time for short vectors
// (bench/run.sh train).
struct NearestSquaredFused {
  // Packs the k centroids (centroid c at centroids + c * d) and their norms
  // into `scratch`, FusedScratchFloats(d, k) floats; returns where the
  // packed centroids start in it. Done once for every block searched
  // against the same centroids.
  const float* (*pack)(const float* centroids, uint64_t d, uint64_t k, const float* centroid_norms,
                       float* scratch) = nullptr;
  // nearest[j] for the n vectors (vector j at vectors + j * d, its norm
  // vector_norms[j]) against centroids packed by `pack`.
  void (*run)(const float* vectors, uint64_t d, uint64_t n, const float* packed, uint64_t k,
              const float* vector_norms, uint64_t* nearest) = nullptr;
};

// The fused form, or nullptr members when the processor lacks AVX-512F.
NearestSquaredFused Avx512NearestSquaredFused();

// Beyond this the product's own blocking wins and its sums may be split.
constexpr uint64_t kFusedMaxDimension = 192;

// Centroids are packed in panels of sixteen, taken three at a time, each
// panel dimension by dimension, then their norms; 16 more floats let the
// panels start on a cache line.
constexpr uint64_t kFusedPanelLanes = 16;
constexpr uint64_t kFusedPanelsPerStep = 3;
constexpr uint64_t FusedPanelSteps(uint64_t k) {
  return (k + kFusedPanelLanes * kFusedPanelsPerStep - 1) / (kFusedPanelLanes * kFusedPanelsPerStep);
}
constexpr uint64_t FusedScratchFloats(uint64_t d, uint64_t k) {
  return FusedPanelSteps(k) * kFusedPanelsPerStep * kFusedPanelLanes * (d + 1) + kFusedPanelLanes;
}

}  // namespace tavrel

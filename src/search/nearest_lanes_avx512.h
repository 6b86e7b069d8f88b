// Sixteen-lane steps of a first-minimum search, shared by the AVX-512
// nearest-centroid kernels. Include only inside a region compiled for
// AVX-512F (#pragma GCC target("avx512f")), after every other header.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "search/nearest_squared.h"

namespace tavrel::nearest_lanes {

// Lanes of `distance` (in `lanes`) whose centroid `index` becomes the lane's
// first minimum: below the lane's best, or the lane has no value yet (NaN)
// and the distance is not NaN. Centroids must come to a lane in increasing
// order, so an equal distance keeps the earlier one.
static inline void Take(__m512& best, __m512i& at, __m512 distance, __m512i index, __mmask16 lanes = 0xFFFF) {
  // Not (best <= distance) holds where distance < best and where best is
  // NaN: two compares, as few as the kernel's other work per distance.
  const __mmask16 valued = _mm512_mask_cmp_ps_mask(lanes, distance, distance, _CMP_ORD_Q);
  const __mmask16 taken = _mm512_mask_cmp_ps_mask(valued, best, distance, _CMP_NLE_UQ);
  best = _mm512_mask_mov_ps(best, taken, distance);
  at = _mm512_mask_mov_epi32(at, taken, index);
}

// The first minimum over the lanes, each holding the first minimum of the
// centroids it saw (or NaN when it saw none that is not NaN): by value,
// ties to the lower index; 0 when every lane is NaN.
static inline uint64_t FirstOfLanes(__m512 best, __m512i at) {
  const __mmask16 valued = _mm512_cmp_ps_mask(best, best, _CMP_ORD_Q);
  if (valued == 0) return 0;
  const float least = _mm512_mask_reduce_min_ps(valued, best);
  const __mmask16 at_least = _mm512_mask_cmp_ps_mask(valued, best, _mm512_set1_ps(least), _CMP_EQ_OQ);
  return static_cast<uint64_t>(_mm512_mask_reduce_min_epi32(at_least, at));
}

// Where the panels start in a scratch buffer: every load of a step is one
// cache line.
static inline float* AlignedPanels(float* scratch) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(scratch);
  return scratch + ((64 - start % 64) % 64) / sizeof(float);
}

// Packs k columns of d floats (column c at columns + c * d) into panels:
// panel p holds columns 16p .. 16p + 15, dimension by dimension, and the
// panels fill whole steps of kFusedPanelsPerStep, zero past column k.
// `panels` is aligned (AlignedPanels) and takes
// FusedPanelSteps(k) * kFusedPanelsPerStep * 16 * d floats.
static inline void PackPanels(const float* columns, uint64_t d, uint64_t k, float* panels) {
  constexpr uint64_t kLanes = kFusedPanelLanes;
  const uint64_t count = FusedPanelSteps(k) * kFusedPanelsPerStep;
  // Plain loops: no library template may be instantiated under this
  // region's target, where another file's copy of it could be replaced.
  for (uint64_t i = 0; i < count * kLanes * d; ++i) panels[i] = 0.0f;
  for (uint64_t c = 0; c < k; ++c) {
    float* panel = panels + (c / kLanes) * kLanes * d + c % kLanes;
    for (uint64_t t = 0; t < d; ++t) panel[t * kLanes] = columns[c * d + t];
  }
}

// dot[r][p] = the dot products of rows[r] with the sixteen columns of panel
// p of the step starting at `panel`, each summed over the d dimensions in
// order by fused multiply-adds from zero.
template <int kRows>
static inline void StepDots(const float* const* rows, uint64_t d, const float* panel,
                            __m512 (&dot)[kRows][kFusedPanelsPerStep]) {
  constexpr int kPanels = static_cast<int>(kFusedPanelsPerStep);
  constexpr uint64_t kLanes = kFusedPanelLanes;
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < kPanels; ++p) dot[r][p] = _mm512_setzero_ps();
  }
  for (uint64_t t = 0; t < d; ++t) {
    __m512 column[kPanels];
#pragma GCC unroll 4
    for (int p = 0; p < kPanels; ++p) column[p] = _mm512_load_ps(panel + p * kLanes * d + t * kLanes);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const __m512 value = _mm512_set1_ps(rows[r][t]);
#pragma GCC unroll 4
      for (int p = 0; p < kPanels; ++p) dot[r][p] = _mm512_fmadd_ps(value, column[p], dot[r][p]);
    }
  }
}

// The squared distance from a dot product, rounded as the scalar form
// ((dot * -2) + norm) + own rounds it: dot * -2 is -(dot + dot) exactly
// (overflow included), and no multiply-add can fuse into another rounding.
static inline __m512 SquaredDistance(__m512 dot, __m512 norm, __m512 own) {
  return _mm512_add_ps(_mm512_sub_ps(norm, _mm512_add_ps(dot, dot)), own);
}

}  // namespace tavrel::nearest_lanes

// Sixteen-lane steps of a first-minimum search, shared by the AVX-512
// nearest-centroid kernels. Include only inside a region compiled for
// AVX-512F (#pragma GCC target("avx512f")), after every other header.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tavrel::nearest_lanes {

// Lanes of `distance` (in `lanes`) whose centroid `index` becomes the lane's
// first minimum: below the lane's best, or the lane has no value yet (NaN)
// and the distance is not NaN. Centroids must come to a lane in increasing
// order, so an equal distance keeps the earlier one.
static inline void Take(__m512& best, __m512i& at, __m512 distance, __m512i index, __mmask16 lanes = 0xFFFF) {
  const __mmask16 less = _mm512_mask_cmp_ps_mask(lanes, distance, best, _CMP_LT_OQ);
  const __mmask16 first =
      _mm512_mask_cmp_ps_mask(_mm512_mask_cmp_ps_mask(lanes, best, best, _CMP_UNORD_Q), distance, distance, _CMP_ORD_Q);
  const __mmask16 taken = less | first;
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

// The squared distance from a dot product, rounded as the scalar form
// ((dot * -2) + norm) + own rounds it: dot * -2 is -(dot + dot) exactly
// (overflow included), and no multiply-add can fuse into another rounding.
static inline __m512 SquaredDistance(__m512 dot, __m512 norm, __m512 own) {
  return _mm512_add_ps(_mm512_sub_ps(norm, _mm512_add_ps(dot, dot)), own);
}

}  // namespace tavrel::nearest_lanes

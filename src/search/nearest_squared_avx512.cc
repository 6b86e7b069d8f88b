// The squared kernel's argmin in sixteen lanes. Each lane keeps the first
// minimum of the centroids it sees (c = lane, lane + 16, ...), and the lanes
// are then joined by value, ties to the lower index, so the result is the
// first minimum of the whole row.
//
// No multiply is used: dot * -2 is -(dot + dot) exactly (overflow
// included), and norm + (-(2 dot)) is norm - 2 dot, so each distance is
// rounded exactly as the scalar form rounds it and no multiply-add can be
// fused into a different rounding.
#include <immintrin.h>

#include <cstdint>

#include "search/nearest_squared.h"
#include "search/ranking.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace tavrel {
namespace {

void NearestSquared16(const float* dots, const float* centroid_norms, const float* vector_norms, uint64_t k,
                      uint64_t n, uint64_t* nearest) {
  const __m512i lane_index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(16);
  const uint64_t whole = k / 16 * 16;
  const __mmask16 tail = static_cast<__mmask16>((1u << (k - whole)) - 1);
  alignas(64) float lane_best[16];
  alignas(64) int32_t lane_at[16];
  for (uint64_t j = 0; j < n; ++j) {
    const float* dot = dots + j * k;
    const __m512 own = _mm512_set1_ps(vector_norms[j]);
    __m512 best = _mm512_set1_ps(__builtin_nanf(""));  // no lane has a value yet
    __m512i at = _mm512_setzero_si512();
    __m512i index = lane_index;
    const auto take = [&](__mmask16 lanes, const float* from_dot, const float* from_norm) {
      const __m512 d = _mm512_maskz_loadu_ps(lanes, from_dot);
      const __m512 norm = _mm512_maskz_loadu_ps(lanes, from_norm);
      const __m512 distance = _mm512_add_ps(_mm512_sub_ps(norm, _mm512_add_ps(d, d)), own);
      // Taken where it is below the lane's best, or where the lane has no
      // value yet and it is not NaN.
      const __mmask16 less = _mm512_mask_cmp_ps_mask(lanes, distance, best, _CMP_LT_OQ);
      const __mmask16 first = _mm512_mask_cmp_ps_mask(
          _mm512_mask_cmp_ps_mask(lanes, best, best, _CMP_UNORD_Q), distance, distance, _CMP_ORD_Q);
      const __mmask16 taken = less | first;
      best = _mm512_mask_mov_ps(best, taken, distance);
      at = _mm512_mask_mov_epi32(at, taken, index);
      index = _mm512_add_epi32(index, step);
    };
    uint64_t c = 0;
    for (; c < whole; c += 16) take(0xFFFF, dot + c, centroid_norms + c);
    if (tail != 0) take(tail, dot + c, centroid_norms + c);
    _mm512_store_ps(lane_best, best);
    _mm512_store_si512(lane_at, at);
    // A lane without a value holds NaN and never wins; all NaN gives 0.
    uint64_t chosen = 0;
    float chosen_value = __builtin_nanf("");
    for (int lane = 0; lane < 16; ++lane) {
      const float value = lane_best[lane];
      const uint64_t position = static_cast<uint64_t>(lane_at[lane]);
      if (DistanceLess(value, chosen_value) || (value == chosen_value && position < chosen)) {
        chosen = position;
        chosen_value = value;
      }
    }
    nearest[j] = chosen;
  }
}

}  // namespace

NearestSquaredRun Avx512NearestSquared() {
  return __builtin_cpu_supports("avx512f") ? &NearestSquared16 : nullptr;
}

}  // namespace tavrel

#pragma GCC pop_options

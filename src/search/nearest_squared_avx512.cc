// The squared kernel's argmin in sixteen lanes. Each lane keeps the first
// minimum of the centroids it sees (in increasing order), and the lanes are
// then joined by value, ties to the lower index, so the result is the first
// minimum of the whole row.
//
// No multiply is used: dot * -2 is -(dot + dot) exactly (overflow
// included), and norm + (-(2 dot)) is norm - 2 dot, so each distance is
// rounded exactly as the scalar form rounds it and no multiply-add can be
// fused into a different rounding.
#include <immintrin.h>

#include <cstdint>

#include "search/nearest_squared.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace tavrel {
namespace {

// Four independent sets of lanes take turns over the sixteen-centroid steps,
// so that no step waits for the one before it.
constexpr int kSets = 4;

void NearestSquared16(const float* dots, const float* centroid_norms, const float* vector_norms, uint64_t k,
                      uint64_t n, uint64_t* nearest) {
  const __m512i lane_index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const uint64_t whole = k / 16 * 16;
  const __mmask16 tail = static_cast<__mmask16>((1u << (k - whole)) - 1);
  for (uint64_t j = 0; j < n; ++j) {
    const float* dot = dots + j * k;
    const __m512 own = _mm512_set1_ps(vector_norms[j]);
    __m512 best[kSets];
    __m512i at[kSets];
    for (int s = 0; s < kSets; ++s) {
      best[s] = _mm512_set1_ps(__builtin_nanf(""));  // no lane has a value yet
      at[s] = _mm512_setzero_si512();
    }
    const auto take = [&](int s, __mmask16 lanes, uint64_t c) {
      const __m512 d = _mm512_maskz_loadu_ps(lanes, dot + c);
      const __m512 norm = _mm512_maskz_loadu_ps(lanes, centroid_norms + c);
      const __m512 distance = _mm512_add_ps(_mm512_sub_ps(norm, _mm512_add_ps(d, d)), own);
      // Taken where it is below the lane's best, or where the lane has no
      // value yet and it is not NaN.
      const __mmask16 less = _mm512_mask_cmp_ps_mask(lanes, distance, best[s], _CMP_LT_OQ);
      const __mmask16 first = _mm512_mask_cmp_ps_mask(
          _mm512_mask_cmp_ps_mask(lanes, best[s], best[s], _CMP_UNORD_Q), distance, distance, _CMP_ORD_Q);
      const __mmask16 taken = less | first;
      best[s] = _mm512_mask_mov_ps(best[s], taken, distance);
      at[s] = _mm512_mask_mov_epi32(at[s], taken, _mm512_add_epi32(lane_index, _mm512_set1_epi32(static_cast<int>(c))));
    };
    uint64_t c = 0;
    for (; c + kSets * 16 <= whole; c += kSets * 16) {
      for (int s = 0; s < kSets; ++s) take(s, 0xFFFF, c + 16 * s);
    }
    int s = 0;
    for (; c < whole; c += 16, ++s) take(s, 0xFFFF, c);
    if (tail != 0) take(s % kSets, tail, c);
    // Each lane holds the first minimum of the centroids it saw, or NaN when
    // it saw none that is not NaN. The sets are joined lane by lane, then
    // the lanes: by value, ties to the lower index, which gives the row's
    // first minimum (0 when every value is NaN).
    for (int t = 1; t < kSets; ++t) {
      const __mmask16 below = _mm512_cmp_ps_mask(best[t], best[0], _CMP_LT_OQ);
      const __mmask16 only = _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(best[0], best[0], _CMP_UNORD_Q), best[t],
                                                     best[t], _CMP_ORD_Q);
      const __mmask16 tie = _mm512_mask_cmplt_epi32_mask(_mm512_cmp_ps_mask(best[t], best[0], _CMP_EQ_OQ), at[t],
                                                         at[0]);
      const __mmask16 taken = below | only | tie;
      best[0] = _mm512_mask_mov_ps(best[0], taken, best[t]);
      at[0] = _mm512_mask_mov_epi32(at[0], taken, at[t]);
    }
    const __mmask16 valued = _mm512_cmp_ps_mask(best[0], best[0], _CMP_ORD_Q);
    uint64_t chosen = 0;
    if (valued != 0) {
      const float least = _mm512_mask_reduce_min_ps(valued, best[0]);
      const __mmask16 at_least = _mm512_mask_cmp_ps_mask(valued, best[0], _mm512_set1_ps(least), _CMP_EQ_OQ);
      chosen = static_cast<uint64_t>(_mm512_mask_reduce_min_epi32(at_least, at[0]));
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

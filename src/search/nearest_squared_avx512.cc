// The squared kernel's argmin in sixteen lanes. Each lane keeps the first
// minimum of the centroids it sees (in increasing order), and the lanes are
// then joined by value, ties to the lower index, so the result is the first
// minimum of the whole row.
//
// Each distance is rounded exactly as the scalar form rounds it
// (nearest_lanes::SquaredDistance).
#include <immintrin.h>

#include <cstdint>

#include "search/nearest_squared.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "search/nearest_lanes_avx512.h"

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
      nearest_lanes::Take(best[s], at[s], nearest_lanes::SquaredDistance(d, norm, own),
                          _mm512_add_epi32(lane_index, _mm512_set1_epi32(static_cast<int>(c))), lanes);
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
    nearest[j] = nearest_lanes::FirstOfLanes(best[0], at[0]);
  }
}

}  // namespace

NearestSquaredRun Avx512NearestSquared() {
  return __builtin_cpu_supports("avx512f") ? &NearestSquared16 : nullptr;
}

}  // namespace tavrel

#pragma GCC pop_options

// The squared kernel's nearest centroid with the dot products formed in
// registers: eight vectors against three panels of sixteen centroids at a
// time, each dot summed over the dimensions in order by fused multiply-adds,
// then turned into a distance and joined into each vector's per-lane first
// minimum at once. Panels come in increasing centroid order, so each lane
// keeps the first minimum of the centroids it sees; the lanes are joined as
// NearestSquared16 joins them.
#include <immintrin.h>

#include <cstdint>

#include "search/nearest_squared.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "search/nearest_lanes_avx512.h"

namespace tavrel {
namespace {

constexpr int kRows = 8;  // vectors per step
constexpr int kPanels = static_cast<int>(kFusedPanelsPerStep);
constexpr uint64_t kLanes = kFusedPanelLanes;

// The panels (nearest_lanes::PackPanels), then the centroids' norms; missing
// centroids (past k) have a NaN norm, so they never win.
const float* Pack(const float* centroids, uint64_t d, uint64_t k, const float* centroid_norms, float* scratch) {
  float* panels = nearest_lanes::AlignedPanels(scratch);
  nearest_lanes::PackPanels(centroids, d, k, panels);
  float* norms = panels + FusedPanelSteps(k) * kPanels * kLanes * d;
  const uint64_t count = FusedPanelSteps(k) * kPanels;
  for (uint64_t i = 0; i < count * kLanes; ++i) norms[i] = __builtin_nanf("");
  for (uint64_t c = 0; c < k; ++c) norms[c] = centroid_norms[c];
  return panels;
}

// Vectors rows[0 .. 7] (repeats of the last one past the end) against every
// panel; the first `count` results are written.
void NearestOfRows(const float* const* rows, const float* own_norms, uint64_t d, const float* panels,
                   const float* norms, uint64_t steps, int count, uint64_t* nearest) {
  const __m512i lane_index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512 best[kRows];
  __m512i at[kRows];
  __m512 own[kRows];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    best[r] = _mm512_set1_ps(__builtin_nanf(""));  // no lane has a value yet
    at[r] = _mm512_setzero_si512();
    own[r] = _mm512_set1_ps(own_norms[r]);
  }
  for (uint64_t step = 0; step < steps; ++step) {
    const float* panel = panels + step * kPanels * kLanes * d;
    __m512 dot[kRows][kPanels];
    nearest_lanes::StepDots<kRows>(rows, d, panel, dot);
#pragma GCC unroll 4
    for (int p = 0; p < kPanels; ++p) {
      const uint64_t first = (step * kPanels + p) * kLanes;
      const __m512 norm = _mm512_load_ps(norms + first);
      const __m512i index = _mm512_add_epi32(lane_index, _mm512_set1_epi32(static_cast<int>(first)));
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) {
        nearest_lanes::Take(best[r], at[r], nearest_lanes::SquaredDistance(dot[r][p], norm, own[r]), index);
      }
    }
  }
  for (int r = 0; r < count; ++r) nearest[r] = nearest_lanes::FirstOfLanes(best[r], at[r]);
}

void NearestSquaredFusedRows(const float* vectors, uint64_t d, uint64_t n, const float* panels, uint64_t k,
                             const float* vector_norms, uint64_t* nearest) {
  const uint64_t steps = FusedPanelSteps(k);
  const float* norms = panels + steps * kPanels * kLanes * d;
  for (uint64_t j = 0; j < n; j += kRows) {
    const int count = n - j < kRows ? static_cast<int>(n - j) : kRows;
    const float* rows[kRows];
    float own[kRows];
    for (int r = 0; r < kRows; ++r) {
      const uint64_t v = j + static_cast<uint64_t>(r < count ? r : count - 1);
      rows[r] = vectors + v * d;
      own[r] = vector_norms[v];
    }
    NearestOfRows(rows, own, d, panels, norms, steps, count, nearest + j);
  }
}

}  // namespace

NearestSquaredFused Avx512NearestSquaredFused() {
  NearestSquaredFused fused;
  if (__builtin_cpu_supports("avx512f")) {
    fused.pack = &Pack;
    fused.run = &NearestSquaredFusedRows;
  }
  return fused;
}

}  // namespace tavrel

#pragma GCC pop_options

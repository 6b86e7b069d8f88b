// Dot products in dimension order, sixteen columns a lane set: eight rows
// against three panels at a time as the fused nearest-centroid kernel takes
// them, each lane's sum formed by fused multiply-adds from zero, then
// written out instead of compared. Rows left over after the blocks of eight
// go one at a time, so a lone query pays for one row, not eight.
#include <immintrin.h>

#include <cstdint>

#include "search/in_order_dots.h"
#include "search/nearest_squared.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "search/nearest_lanes_avx512.h"

namespace tavrel {
namespace {

constexpr int kPanels = static_cast<int>(kFusedPanelsPerStep);
constexpr uint64_t kLanes = kFusedPanelLanes;

const float* PackColumns(const float* columns, uint64_t d, uint64_t k, float* scratch) {
  float* panels = nearest_lanes::AlignedPanels(scratch);
  nearest_lanes::PackPanels(columns, d, k, panels);
  return panels;
}

// The kRows rows from `block` on against every panel, into out[r * k + c].
template <int kRows>
void DotsOfRows(const float* packed, uint64_t d, uint64_t k, const float* block, float* out) {
  const float* rows[kRows];
  for (int r = 0; r < kRows; ++r) rows[r] = block + r * d;
  const uint64_t steps = FusedPanelSteps(k);
  for (uint64_t step = 0; step < steps; ++step) {
    __m512 dot[kRows][kPanels];
    nearest_lanes::StepDots<kRows>(rows, d, packed + step * kPanels * kLanes * d, dot);
#pragma GCC unroll 4
    for (int p = 0; p < kPanels; ++p) {
      const uint64_t first = (step * kPanels + p) * kLanes;
      if (first >= k) break;
      const uint64_t lanes = k - first < kLanes ? k - first : kLanes;
      const __mmask16 mask = static_cast<__mmask16>((uint32_t{1} << lanes) - 1);
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) _mm512_mask_storeu_ps(out + r * k + first, mask, dot[r][p]);
    }
  }
}

void Dots(const float* packed, uint64_t d, uint64_t k, const float* rows, uint64_t n, float* out) {
  constexpr uint64_t kBlock = 8;
  uint64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) DotsOfRows<kBlock>(packed, d, k, rows + j * d, out + j * k);
  for (; j < n; ++j) DotsOfRows<1>(packed, d, k, rows + j * d, out + j * k);
}

}  // namespace

InOrderDots Avx512InOrderDots() {
  InOrderDots run;
  if (__builtin_cpu_supports("avx512f")) {
    run.pack = &PackColumns;
    run.dots = &Dots;
  }
  return run;
}

}  // namespace tavrel

#pragma GCC pop_options

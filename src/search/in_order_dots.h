// Dot products summed in dimension order, the sums the product of a BLAS
// library's AVX-512 kernels forms for short vectors: the fused
// nearest-centroid kernel forms the same ones (search/nearest_squared.h), so
// where a library runs other kernels (its oldest, on a processor it does not
// know), the rankings that would take its product take these instead and
// every one of them still agrees with the assignment (search/ranking_product.h).
#pragma once

#include <cstdint>

namespace tavrel {

// Packs k columns of d floats (column c at columns + c * d) for InOrderDots
// into a buffer of FusedScratchFloats(d, k) floats; returns where the packed
// columns start in it.
using PackColumnsRun = const float* (*)(const float* columns, uint64_t d, uint64_t k, float* scratch);

// For j < n and c < k: out[j * k + c] = the sum over t < d, in order, of
// rows[j * d + t] * column c's t-th value, by fused multiply-adds from zero
// (zero when d is 0). `packed` is what PackColumnsRun returned for the k
// columns.
using InOrderDotsRun = void (*)(const float* packed, uint64_t d, uint64_t k, const float* rows, uint64_t n,
                                float* out);

struct InOrderDots {
  PackColumnsRun pack = nullptr;
  InOrderDotsRun dots = nullptr;
};

// The sixteen-lane form, or nullptr members when the processor lacks AVX-512F.
InOrderDots Avx512InOrderDots();

}  // namespace tavrel

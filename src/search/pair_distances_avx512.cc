// The AVX-512 kernel set: sixteen lanes, fused multiply-adds, masked loads
// for the last components.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "search/pair_distances.h"

// Everything below up to pop_options may use the wider instructions; it is
// all internal to this file, so no other file can pick up a copy of it.
#pragma GCC push_options
#pragma GCC target("avx512f")

#include "search/pair_runs.h"

namespace tavrel {
namespace {

// Sum of sixteen lanes: high half onto low half three times, then the last
// two. (The zero-masked forms of the shuffle and extract compile to the
// plain instructions; the plain intrinsics trip GCC 12's uninitialised-value
// warning inside its own header.)
inline float Total512(__m512 v) {
  const __m512 halves_swapped = _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(1, 0, 3, 2));
  const __m512d sum = _mm512_castps_pd(_mm512_add_ps(v, halves_swapped));
  const __m256 s8 = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, sum, 0));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

struct Avx512Lanes {
  using V = __m512;
  static constexpr uint64_t kWidth = 16;
  static V Zero() { return _mm512_setzero_ps(); }
  static V Load(const float* p) { return _mm512_loadu_ps(p); }
  static V LoadFirst(const float* p, uint64_t n) {
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);  // masked-off lanes are not read
  }
  static V Sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V MulAdd(V a, V b, V acc) { return _mm512_fmadd_ps(a, b, acc); }
  static float Total(V v) { return Total512(v); }
};

const PairKernels kAvx512 = {"avx512", &SquaredRun<Avx512Lanes>, &CosineRun<Avx512Lanes>,
                             &SquaredNormOf<Avx512Lanes>, &SquaredNormsRun<Avx512Lanes>,
                             &CosineNormedRun<Avx512Lanes>, &SquaredManyRun<Avx512Lanes>,
    &CosineNormedManyRun<Avx512Lanes>, &CosineManyRun<Avx512Lanes>,
    &SquaredItem<Avx512Lanes>, &CosineItem<Avx512Lanes>};

}  // namespace
}  // namespace tavrel

#pragma GCC pop_options

namespace tavrel {

const PairKernels* Avx512PairKernels() { return __builtin_cpu_supports("avx512f") ? &kAvx512 : nullptr; }

}  // namespace tavrel

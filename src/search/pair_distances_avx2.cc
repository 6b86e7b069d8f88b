// The AVX2 + FMA kernel set: eight lanes, fused multiply-adds.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "search/pair_distances.h"

// Everything below up to pop_options may use the wider instructions; it is
// all internal to this file, so no other file can pick up a copy of it.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "search/pair_runs.h"

namespace tavrel {
namespace {

// Sum of eight lanes: high half onto low half, then pairs, then the last two.
inline float Total256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

struct Avx2Lanes {
  using V = __m256;
  static constexpr uint64_t kWidth = 8;
  static V Zero() { return _mm256_setzero_ps(); }
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static V LoadFirst(const float* p, uint64_t n) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
    return _mm256_maskload_ps(p, mask);  // masked-off lanes are not read
  }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V MulAdd(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
  static float Total(V v) { return Total256(v); }
};

const PairKernels kAvx2 = {"avx2", &SquaredRun<Avx2Lanes>, &CosineRun<Avx2Lanes>,
                           &SquaredNormOf<Avx2Lanes>, &SquaredNormsRun<Avx2Lanes>,
                           &CosineNormedRun<Avx2Lanes>, &SquaredManyRun<Avx2Lanes>,
    &CosineNormedManyRun<Avx2Lanes>, &CosineManyRun<Avx2Lanes>,
    &SquaredItem<Avx2Lanes>, &CosineItem<Avx2Lanes>};

}  // namespace
}  // namespace tavrel

#pragma GCC pop_options

namespace tavrel {

const PairKernels* Avx2PairKernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr;
}

}  // namespace tavrel

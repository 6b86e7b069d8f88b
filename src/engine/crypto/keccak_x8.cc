// SHA3-256 of many independent inputs (32-byte values, or messages padded
// to whole rate blocks): eight Keccak states side by side in AVX-512
// registers (lane i of the eight states in one register), where the
// processor has AVX-512F; one state at a time elsewhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/crypto/keccak.h"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which -Wuninitialized reports at every inlined use (fixed in later GCC).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
// Set only on x86-64 with a GCC-compatible compiler, this compiles the eight-wide kernels; whether
// they run is decided at run time by HaveX8, so the rest of the build need not target AVX-512.
#define TAVREL_HAVE_X8 1
#endif

namespace tavrel {

#ifdef TAVREL_HAVE_X8
namespace {

// The helpers carry the avx512f target themselves so their intrinsics compile inside the avx512f
// functions below; forced inlining keeps them from becoming calls.
#define TAVREL_X8 __attribute__((target("avx512f"), always_inline)) inline

// Combines the five lanes of one column, element-wise across the eight states, in two
// ternary-logic instructions; the round macro builds its d values from these.
TAVREL_X8 __m512i Xor5(__m512i a, __m512i b, __m512i c, __m512i d, __m512i e) {
  return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
}

// a ^ (~b & c) in one instruction.
TAVREL_X8 __m512i Chi(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0xD2); }

// One round over eight states, as in the scalar permutation.
#define TAVREL_KECCAK_ROUND_X8(A, E, rc) \
  do { \
    const __m512i c0 = Xor5(A##00, A##05, A##10, A##15, A##20); \
    const __m512i c1 = Xor5(A##01, A##06, A##11, A##16, A##21); \
    const __m512i c2 = Xor5(A##02, A##07, A##12, A##17, A##22); \
    const __m512i c3 = Xor5(A##03, A##08, A##13, A##18, A##23); \
    const __m512i c4 = Xor5(A##04, A##09, A##14, A##19, A##24); \
    const __m512i d0 = _mm512_xor_si512(c4, _mm512_rol_epi64(c1, 1)); \
    const __m512i d1 = _mm512_xor_si512(c0, _mm512_rol_epi64(c2, 1)); \
    const __m512i d2 = _mm512_xor_si512(c1, _mm512_rol_epi64(c3, 1)); \
    const __m512i d3 = _mm512_xor_si512(c2, _mm512_rol_epi64(c4, 1)); \
    const __m512i d4 = _mm512_xor_si512(c3, _mm512_rol_epi64(c0, 1)); \
    { \
      const __m512i b0 = _mm512_xor_si512(A##00, d0); \
      const __m512i b1 = _mm512_rol_epi64(_mm512_xor_si512(A##06, d1), 44); \
      const __m512i b2 = _mm512_rol_epi64(_mm512_xor_si512(A##12, d2), 43); \
      const __m512i b3 = _mm512_rol_epi64(_mm512_xor_si512(A##18, d3), 21); \
      const __m512i b4 = _mm512_rol_epi64(_mm512_xor_si512(A##24, d4), 14); \
      E##00 = _mm512_xor_si512(Chi(b0, b1, b2), (rc)); \
      E##01 = Chi(b1, b2, b3); \
      E##02 = Chi(b2, b3, b4); \
      E##03 = Chi(b3, b4, b0); \
      E##04 = Chi(b4, b0, b1); \
    } \
    { \
      const __m512i b0 = _mm512_rol_epi64(_mm512_xor_si512(A##03, d3), 28); \
      const __m512i b1 = _mm512_rol_epi64(_mm512_xor_si512(A##09, d4), 20); \
      const __m512i b2 = _mm512_rol_epi64(_mm512_xor_si512(A##10, d0), 3); \
      const __m512i b3 = _mm512_rol_epi64(_mm512_xor_si512(A##16, d1), 45); \
      const __m512i b4 = _mm512_rol_epi64(_mm512_xor_si512(A##22, d2), 61); \
      E##05 = Chi(b0, b1, b2); \
      E##06 = Chi(b1, b2, b3); \
      E##07 = Chi(b2, b3, b4); \
      E##08 = Chi(b3, b4, b0); \
      E##09 = Chi(b4, b0, b1); \
    } \
    { \
      const __m512i b0 = _mm512_rol_epi64(_mm512_xor_si512(A##01, d1), 1); \
      const __m512i b1 = _mm512_rol_epi64(_mm512_xor_si512(A##07, d2), 6); \
      const __m512i b2 = _mm512_rol_epi64(_mm512_xor_si512(A##13, d3), 25); \
      const __m512i b3 = _mm512_rol_epi64(_mm512_xor_si512(A##19, d4), 8); \
      const __m512i b4 = _mm512_rol_epi64(_mm512_xor_si512(A##20, d0), 18); \
      E##10 = Chi(b0, b1, b2); \
      E##11 = Chi(b1, b2, b3); \
      E##12 = Chi(b2, b3, b4); \
      E##13 = Chi(b3, b4, b0); \
      E##14 = Chi(b4, b0, b1); \
    } \
    { \
      const __m512i b0 = _mm512_rol_epi64(_mm512_xor_si512(A##04, d4), 27); \
      const __m512i b1 = _mm512_rol_epi64(_mm512_xor_si512(A##05, d0), 36); \
      const __m512i b2 = _mm512_rol_epi64(_mm512_xor_si512(A##11, d1), 10); \
      const __m512i b3 = _mm512_rol_epi64(_mm512_xor_si512(A##17, d2), 15); \
      const __m512i b4 = _mm512_rol_epi64(_mm512_xor_si512(A##23, d3), 56); \
      E##15 = Chi(b0, b1, b2); \
      E##16 = Chi(b1, b2, b3); \
      E##17 = Chi(b2, b3, b4); \
      E##18 = Chi(b3, b4, b0); \
      E##19 = Chi(b4, b0, b1); \
    } \
    { \
      const __m512i b0 = _mm512_rol_epi64(_mm512_xor_si512(A##02, d2), 62); \
      const __m512i b1 = _mm512_rol_epi64(_mm512_xor_si512(A##08, d3), 55); \
      const __m512i b2 = _mm512_rol_epi64(_mm512_xor_si512(A##14, d4), 39); \
      const __m512i b3 = _mm512_rol_epi64(_mm512_xor_si512(A##15, d0), 41); \
      const __m512i b4 = _mm512_rol_epi64(_mm512_xor_si512(A##21, d1), 2); \
      E##20 = Chi(b0, b1, b2); \
      E##21 = Chi(b1, b2, b3); \
      E##22 = Chi(b2, b3, b4); \
      E##23 = Chi(b3, b4, b0); \
      E##24 = Chi(b4, b0, b1); \
    } \
  } while (0)

// Declares 25 registers, one per Keccak lane, each holding that lane for all eight states. The
// round macro reads one set and writes the other, so two sets are declared and used alternately.
#define TAVREL_KECCAK_LANES_X8(P)                                                    \
  __m512i P##00, P##01, P##02, P##03, P##04, P##05, P##06, P##07, P##08, P##09, \
      P##10, P##11, P##12, P##13, P##14, P##15, P##16, P##17, P##18, P##19,     \
      P##20, P##21, P##22, P##23, P##24

// Hashes eight consecutive values in place.
__attribute__((target("avx512f"))) void Sha3_256Lanes8(Lanes* values) {
  // Lane j of value k sits at values[k][j]: gather with a stride of 4 lanes.
  const __m512i stride = _mm512_set_epi64(28, 24, 20, 16, 12, 8, 4, 0);
  // The header's static_assert packs each value into 32 bytes, so lane j of value k is base[4 * k
  // + j]; gather indices count lanes, and the scale of 8 turns them into byte offsets.
  uint64_t* base = values[0].data();
  // Mask 0xFF selects all eight elements, so zero is only the merge source the gathers require.
  const __m512i zero = _mm512_setzero_si512();
  TAVREL_KECCAK_LANES_X8(a);
  TAVREL_KECCAK_LANES_X8(e);
  // Element k reads base[j + 4 * k]: for example, element 3 of a02 reads base[14], which is
  // values[3][2].
  a00 = _mm512_mask_i64gather_epi64(zero, 0xFF, stride, base + 0, 8);
  a01 = _mm512_mask_i64gather_epi64(zero, 0xFF, stride, base + 1, 8);
  a02 = _mm512_mask_i64gather_epi64(zero, 0xFF, stride, base + 2, 8);
  a03 = _mm512_mask_i64gather_epi64(zero, 0xFF, stride, base + 3, 8);
  // The one padded block of a 32-byte message (see Sha3_256Lanes).
  a04 = _mm512_set1_epi64(0x06);
  // Every other rate lane and all capacity lanes start at zero.
  a05 = a06 = a07 = a08 = a09 = a10 = a11 = a12 = a13 = a14 = a15 = zero;
  // Lane 16 is the last of the 17 rate lanes (136 / 8), which is where the single block's closing
  // padding goes.
  a16 = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
  a17 = a18 = a19 = a20 = a21 = a22 = a23 = a24 = zero;
  // Two rounds per iteration, a to e and then e back to a. After 24 rounds the state is in a
  // again, with no copies between rounds.
  for (int round = 0; round < 24; round += 2) {
    // All eight states take the same round constant, broadcast to every element.
    TAVREL_KECCAK_ROUND_X8(a, e, _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[round])));
    TAVREL_KECCAK_ROUND_X8(e, a, _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[round + 1])));
  }
  // Only the first four lanes (32 bytes) are the digest. They are scattered back over the inputs'
  // slots, so the hash is in place.
  _mm512_i64scatter_epi64(base + 0, stride, a00, 8);
  _mm512_i64scatter_epi64(base + 1, stride, a01, 8);
  _mm512_i64scatter_epi64(base + 2, stride, a02, 8);
  _mm512_i64scatter_epi64(base + 3, stride, a03, 8);
}

// Absorbs eight padded messages of `blocks` rate blocks each.
__attribute__((target("avx512f"))) void Sha3_256FirstLanesX8(const uint64_t* lanes, size_t blocks,
                                                            uint64_t first[8]) {
  // Lane j of message k sits at lanes[k * blocks * 17 + j]: gather with the
  // stride of one message.
  const long long message = static_cast<long long>(blocks * kSha3RateLanes);
  // Element k starts k * message lanes in. For example, with blocks = 2, message is 34, and
  // element 3 reads lanes[102 + b * 17 + n].
  const __m512i stride =
      _mm512_set_epi64(7 * message, 6 * message, 5 * message, 4 * message, 3 * message, 2 * message, message, 0);
  const __m512i zero = _mm512_setzero_si512();
  TAVREL_KECCAK_LANES_X8(a);
  TAVREL_KECCAK_LANES_X8(e);
  // Every state starts from all-zero lanes, as Keccak absorption requires.
  a00 = a01 = a02 = a03 = a04 = a05 = a06 = a07 = a08 = a09 = a10 = a11 = a12 = zero;
  a13 = a14 = a15 = a16 = a17 = a18 = a19 = a20 = a21 = a22 = a23 = a24 = zero;
  // For each block, the 17 rate lanes of every message are XORed into lanes 0..16, and then all
  // eight states are permuted; lanes 17..24 take no input. With blocks = 0 nothing is absorbed,
  // and every output is zero.
  for (size_t b = 0; b < blocks; ++b) {
    // This offsets the gathers to block b inside each message; the stride still separates the
    // messages.
    const uint64_t* block = lanes + b * kSha3RateLanes;
#define TAVREL_ABSORB_X8(j, n) \
  a##j = _mm512_xor_si512(a##j, _mm512_mask_i64gather_epi64(zero, 0xFF, stride, block + (n), 8))
    TAVREL_ABSORB_X8(00, 0);
    TAVREL_ABSORB_X8(01, 1);
    TAVREL_ABSORB_X8(02, 2);
    TAVREL_ABSORB_X8(03, 3);
    TAVREL_ABSORB_X8(04, 4);
    TAVREL_ABSORB_X8(05, 5);
    TAVREL_ABSORB_X8(06, 6);
    TAVREL_ABSORB_X8(07, 7);
    TAVREL_ABSORB_X8(08, 8);
    TAVREL_ABSORB_X8(09, 9);
    TAVREL_ABSORB_X8(10, 10);
    TAVREL_ABSORB_X8(11, 11);
    TAVREL_ABSORB_X8(12, 12);
    TAVREL_ABSORB_X8(13, 13);
    TAVREL_ABSORB_X8(14, 14);
    TAVREL_ABSORB_X8(15, 15);
    TAVREL_ABSORB_X8(16, 16);
#undef TAVREL_ABSORB_X8
    // These are the same paired rounds as the in-place hash, finishing in a.
    for (int round = 0; round < 24; round += 2) {
      TAVREL_KECCAK_ROUND_X8(a, e, _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[round])));
      TAVREL_KECCAK_ROUND_X8(e, a, _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[round + 1])));
    }
  }
  // Element k of lane 0 is message k's first digest lane. The unaligned store means first needs no
  // 64-byte alignment.
  _mm512_storeu_si512(first, a00);
}

#undef TAVREL_KECCAK_ROUND_X8
#undef TAVREL_KECCAK_LANES_X8
#undef TAVREL_X8

// The CPU is queried once: a function-local static is initialised on first call, and that
// initialisation is thread-safe.
bool HaveX8() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
}

}  // namespace
#endif  // TAVREL_HAVE_X8

// This is the one-state version of the absorption above, with the same lane layout. It returns
// lane 0 of the final state, which is 0 when blocks is 0.
uint64_t Sha3_256FirstLane(const uint64_t* lanes, size_t blocks) {
  uint64_t state[kKeccakLanes] = {};
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t j = 0; j < kSha3RateLanes; ++j) state[j] ^= lanes[b * kSha3RateLanes + j];
    KeccakF1600(state);
  }
  return state[0];
}

// When AVX-512F is missing, the fallback hashes the eight messages one by one at the same offsets
// (k * blocks * 17 lanes), so both paths fill first identically.
void Sha3_256FirstLanes8(const uint64_t* lanes, size_t blocks, uint64_t first[8]) {
#ifdef TAVREL_HAVE_X8
  if (HaveX8()) {
    Sha3_256FirstLanesX8(lanes, blocks, first);
    return;
  }
#endif
  for (size_t k = 0; k < 8; ++k) first[k] = Sha3_256FirstLane(lanes + k * blocks * kSha3RateLanes, blocks);
}

void Sha3_256LanesBatch(Lanes* values, size_t count) {
  size_t done = 0;
#ifdef TAVREL_HAVE_X8
  if (HaveX8()) {
    // Every full group of eight consecutive values goes through one eight-wide pass.
    for (; done + 8 <= count; done += 8) Sha3_256Lanes8(values + done);
    // One 8-lane pass costs about one and a half single hashes, so a tail
    // of two or more goes through it in a padded copy (the narrow levels of
    // a label tree, bench/run.sh upsert --trained).
    const size_t tail = count - done;
    // A tail of one value falls through to the scalar loop below. For example, count = 19 gives
    // two passes (done = 16), and the tail of 3 is hashed in a padded copy; with count = 17, the
    // tail of 1 goes scalar.
    if (tail >= 2) {
      // The zeroed slots give the unused elements defined input; their digests are computed and
      // dropped, and only tail entries are copied back.
      Lanes padded[8] = {};
      std::copy(values + done, values + count, padded);
      Sha3_256Lanes8(padded);
      std::copy(padded, padded + tail, values + done);
      return;
    }
  }
#endif
  // This handles all values when the eight-wide path is not compiled or the CPU lacks AVX-512F,
  // and otherwise only a tail of one. In and out may be the same array for Sha3_256Lanes, so the
  // result overwrites each value.
  for (; done < count; ++done) Sha3_256Lanes(values[done].data(), values[done].data());
}

}  // namespace tavrel

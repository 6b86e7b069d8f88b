// GcmOpener on x86-64: AES rounds by AESENC, the GCM hash by PCLMULQDQ over
// byte-reversed blocks (each product shifted by one bit and reduced modulo
// x^128 + x^7 + x^2 + x + 1), a group of blocks hashed per reduction while
// the group's counter blocks are ciphered. The wide kernel does both four
// blocks an instruction, in groups of 16 blocks, the last one under byte
// masks. Sealing ciphers a group, then hashes its ciphertext (the
// wide kernel while ciphering the next group). Elsewhere
// GcmOpenerSupported() is false and the library seals and opens every blob.
#include "engine/crypto/gcm_opener.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrel {

#if defined(__x86_64__)

bool GcmOpenerSupported() {
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
}

GcmOpener::Width GcmOpener::Widest() {
  const bool wide = __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq") &&
                    __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx2");
  return wide ? Width::k64 : Width::k16;
}

#pragma GCC push_options
#pragma GCC target("aes,pclmul,ssse3,sse4.1")

namespace {

constexpr int kRounds = GcmOpener::kRounds;
constexpr size_t kBlock = 16;
// Counter blocks the narrow kernel ciphers at once, enough to keep the AES
// unit busy, and blocks it hashes per reduction.
constexpr size_t kLanes = 8;
constexpr size_t kPowers = GcmOpener::kHashPowers;
static_assert(kLanes <= kPowers, "a narrow group's powers are kept");

// kKeptBytes + kBlock - n: a mask that keeps a block's first n bytes.
alignas(16) constexpr uint8_t kKeptBytes[2 * kBlock] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i ReversedBytes() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
inline __m128i ByteReversed(__m128i x) { return _mm_shuffle_epi8(x, ReversedBytes()); }

// x ^ x<<32 ^ x<<64 ^ x<<96: the running XOR of a key-schedule step's words.
inline __m128i RunningXor(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// Two round keys of the AES-256 schedule from the two before them.
template <int kRcon>
inline void ExpandPair(__m128i& even, __m128i& odd, __m128i* out, bool second = true) {
  even = _mm_xor_si128(RunningXor(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, kRcon), 0xff));
  out[0] = even;
  if (!second) return;
  odd = _mm_xor_si128(RunningXor(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
  out[1] = odd;
}

inline __m128i Encrypt(__m128i x, const __m128i* keys) {
  x = _mm_xor_si128(x, keys[0]);
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; ++r) x = _mm_aesenc_si128(x, keys[r]);
  return _mm_aesenclast_si128(x, keys[kRounds]);
}

// A 256-bit carry-less product, not yet reduced.
struct Wide {
  __m128i lo;
  __m128i hi;
};

inline Wide Product(__m128i a, __m128i b) {
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(mid, 8)),
          _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(mid, 8))};
}

inline void Accumulate(Wide& sum, const Wide& p) {
  sum.lo = _mm_xor_si128(sum.lo, p.lo);
  sum.hi = _mm_xor_si128(sum.hi, p.hi);
}

// The field element of a product of byte-reversed elements: the 256 bits
// shifted left by one (the bit order GCM uses), then reduced.
inline __m128i Reduce(Wide w) {
  __m128i lo = w.lo;
  __m128i hi = w.hi;
  __m128i lo_carry = _mm_srli_epi32(lo, 31);
  __m128i hi_carry = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(lo_carry, 12);
  hi_carry = _mm_slli_si128(hi_carry, 4);
  lo_carry = _mm_slli_si128(lo_carry, 4);
  lo = _mm_or_si128(lo, lo_carry);
  hi = _mm_or_si128(_mm_or_si128(hi, hi_carry), across);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i a_high = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, a_high);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

inline __m128i Multiply(__m128i a, __m128i b) { return Reduce(Product(a, b)); }

// Counter block `counter` of a blob whose first counter block is `first`.
inline __m128i CounterBlock(__m128i first, uint32_t counter) {
  return _mm_insert_epi32(first, static_cast<int>(__builtin_bswap32(counter)), 3);
}

// kLanes counter blocks from `counter` on, with the first round key added.
inline void StartLanes(__m128i* b, __m128i first, uint32_t counter, const __m128i* keys) {
#pragma GCC unroll 8
  for (size_t j = 0; j < kLanes; ++j) {
    b[j] = _mm_xor_si128(CounterBlock(first, counter + static_cast<uint32_t>(j)), keys[0]);
  }
}

// The remaining rounds of lanes started by StartLanes.
inline void FinishLanes(__m128i* b, const __m128i* keys) {
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; ++r) {
    const __m128i key = keys[r];
#pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesenc_si128(b[j], key);
  }
#pragma GCC unroll 8
  for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesenclast_si128(b[j], keys[kRounds]);
}

// H^(kPowers - i) for i = 0 .. kPowers - 1, so that a group of m blocks
// multiplies its block j by powers[kPowers - m + j].
using HashPowers = const __m128i*;

// Hashes blocks i .. blocks - 1 (block(i) gives each byte-reversed) into x,
// up to kLanes blocks per reduction.
template <typename BlockAt>
inline __m128i HashFrom(__m128i x, size_t i, size_t blocks, const BlockAt& block, HashPowers powers) {
  while (i < blocks) {
    const size_t m = std::min(kLanes, blocks - i);
    const HashPowers p = powers + (kPowers - m);
    Wide sum = Product(_mm_xor_si128(x, block(i)), p[0]);
    for (size_t j = 1; j < m; ++j) Accumulate(sum, Product(block(i + j), p[j]));
    x = Reduce(sum);
    i += m;
  }
  return x;
}

// kShiftedDown + kBlock - n: a shuffle that moves a block's last n bytes
// to its start and zeroes the rest.
alignas(16) constexpr uint8_t kShiftedDown[2 * kBlock] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The plaintext's partial last block (its `tail` bytes ending at `end`),
// zero-padded, read without touching memory past the plaintext.
inline __m128i PartialBlock(const uint8_t* end, size_t size, size_t tail) {
  if (size >= kBlock) return _mm_shuffle_epi8(Load(end - kBlock), Load(kShiftedDown + kBlock - tail));
  alignas(16) uint8_t last[kBlock] = {};
  std::memcpy(last, end - tail, tail);
  const __m128i block = Load(last);
  OPENSSL_cleanse(last, sizeof(last));
  return block;
}

// Encrypts plaintext bytes `at` .. size - 1 into out from counter `counter`
// on, kLanes counter blocks at once, the last fewer than kLanes blocks too
// (their unused lanes idle: one pass costs the AES unit's latency, not its
// throughput). Out has room for kBlock bytes past size (a blob's tag), which
// the partial last block's zero padding fills. Returns that block's
// ciphertext, zero-padded (zero without a partial block).
__m128i CipherNarrow(const uint8_t* plaintext, size_t size, uint8_t* out, __m128i first, const __m128i* keys,
                     size_t at, uint32_t counter) {
  __m128i b[kLanes];
  const auto cipher_lanes = [&] {
    StartLanes(b, first, counter, keys);
    FinishLanes(b, keys);
  };
  for (; at + kLanes * kBlock <= size; at += kLanes * kBlock, counter += kLanes) {
    cipher_lanes();
#pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
      Store(out + at + j * kBlock, _mm_xor_si128(b[j], Load(plaintext + at + j * kBlock)));
    }
  }
  if (at == size) return _mm_setzero_si128();
  const size_t full = (size - at) / kBlock;
  const size_t tail = (size - at) % kBlock;
  cipher_lanes();
  __m128i last = _mm_setzero_si128();
#pragma GCC unroll 8
  for (size_t j = 0; j < kLanes; ++j) {
    if (j < full) Store(out + at + j * kBlock, _mm_xor_si128(b[j], Load(plaintext + at + j * kBlock)));
    if (j == full && tail != 0) {
      last = _mm_and_si128(_mm_xor_si128(b[j], PartialBlock(plaintext + size, size, tail)),
                           Load(kKeptBytes + kBlock - tail));
    }
  }
  Store(out + at + full * kBlock, last);
  return last;
}

// The hash of a blob's ciphertext (size bytes; whole blocks from `at` on,
// the partial last block given zero-padded) and lengths block, continuing
// from x; returned byte-reversed.
__m128i HashCiphertext(const uint8_t* text, size_t size, __m128i last, __m128i x, size_t at, HashPowers powers) {
  const size_t full = size / kBlock;
  const size_t tail = size % kBlock;
  const __m128i padded = ByteReversed(last);
  const __m128i lengths = _mm_set_epi64x(0, static_cast<long long>(size) * 8);
  const size_t blocks = full + (tail != 0) + 1;
  const auto block = [&](size_t i) {
    if (i < full) return ByteReversed(Load(text + i * kBlock));
    return i + 1 < blocks ? padded : lengths;
  };
  return HashFrom(x, at / kBlock, blocks, block, powers);
}

// Where one blob's opening stands: the blocks before `at` (bytes) are
// decrypted and hashed into x, the next counter is `counter`.
struct OpenState {
  __m128i x;
  size_t at;
  uint32_t counter;
};

// The narrow kernel from `state` to the blob's end: decrypts into `out`,
// hashes the rest of the ciphertext and the lengths block (no associated
// data), and returns the hash byte-reversed; `mask` becomes counter 1's
// block, which masks the tag. Each group of kLanes blocks is hashed, with
// one reduction, while its counter blocks are ciphered, so the hash's chain
// through the reductions runs beside the AES rounds.
__m128i FinishNarrow(const uint8_t* text, size_t size, uint8_t* out, __m128i first, const __m128i* keys,
                     HashPowers powers, OpenState state, __m128i& mask) {
  __m128i x = state.x;
  uint32_t counter = state.counter;
  size_t at = state.at;
  const HashPowers group_powers = powers + (kPowers - kLanes);
  for (; at + kLanes * kBlock <= size; at += kLanes * kBlock, counter += kLanes) {
    // Unrolled so that the lanes stay in registers.
    __m128i b[kLanes];
    StartLanes(b, first, counter, keys);
    Wide sum = Product(_mm_xor_si128(x, ByteReversed(Load(text + at))), group_powers[0]);
#pragma GCC unroll 8
    for (size_t j = 1; j < kLanes; ++j) {
      Accumulate(sum, Product(ByteReversed(Load(text + at + j * kBlock)), group_powers[j]));
    }
    x = Reduce(sum);
    FinishLanes(b, keys);
#pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
      Store(out + at + j * kBlock, _mm_xor_si128(b[j], Load(text + at + j * kBlock)));
    }
  }

  // Fewer than kLanes blocks are left, and a partial one.
  const size_t full = size / kBlock;
  const size_t tail = size % kBlock;
  // The partial block, read whole (the tag follows it in the blob), its
  // bytes past the ciphertext zeroed: copied in byte by byte it would be
  // read back before the copy's stores could pass it on.
  const __m128i partial = _mm_and_si128(Load(text + full * kBlock), Load(kKeptBytes + kBlock - tail));
  mask = Encrypt(first, keys);
  x = HashCiphertext(text, size, partial, x, at, powers);
  for (; at + kBlock <= size; at += kBlock, ++counter) {
    Store(out + at, _mm_xor_si128(Encrypt(CounterBlock(first, counter), keys), Load(text + at)));
  }
  if (tail != 0) {
    alignas(16) uint8_t last[kBlock];
    Store(last, _mm_xor_si128(Encrypt(CounterBlock(first, counter), keys), partial));
    std::memcpy(out + at, last, tail);
    OPENSSL_cleanse(last, sizeof(last));
  }
  return x;
}

}  // namespace

#pragma GCC push_options
#pragma GCC target("aes,pclmul,ssse3,sse4.1,avx2,avx512f,avx512bw,vaes,vpclmulqdq")

namespace {

// Blocks the wide kernel ciphers and hashes per group: four registers.
constexpr size_t kWideGroup = 16;
static_assert(kWideGroup == kPowers, "a wide group's powers are kept");

inline __m512i Load4(const uint8_t* p) { return _mm512_loadu_si512(p); }

// x in every lane (masked, as XorLanes).
inline __m512i Broadcast(__m128i x) { return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), x); }

inline __m512i ByteReversed4(__m512i x) {
  return _mm512_shuffle_epi8(x, Broadcast(ReversedBytes()));
}

// The XOR of v's four lanes. (Masked extracts: the unmasked ones start from
// an undefined register, which the compiler warns of.)
inline __m128i XorLanes(__m512i v) {
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(static_cast<__mmask8>(0xFF), v, 0),
                                        _mm512_maskz_extracti64x4_epi64(static_cast<__mmask8>(0xFF), v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// Sums of four-lane carry-less products: low, high and middle halves.
struct Wide4 {
  __m512i lo;
  __m512i hi;
  __m512i mid;
};

inline void Accumulate4(Wide4& sum, __m512i a, __m512i b) {
  sum.lo = _mm512_xor_si512(sum.lo, _mm512_clmulepi64_epi128(a, b, 0x00));
  sum.hi = _mm512_xor_si512(sum.hi, _mm512_clmulepi64_epi128(a, b, 0x11));
  sum.mid = _mm512_xor_si512(sum.mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(a, b, 0x10),
                                                       _mm512_clmulepi64_epi128(a, b, 0x01)));
}

// A blob's counter blocks from counter 2 on, four a register: the IV in
// every lane, each lane's counter (kept little-endian in its last word)
// byte-swapped in.
class WideCounters {
 public:
  explicit WideCounters(__m128i first)
      : iv_(Broadcast(_mm_insert_epi32(first, 0, 3))),
        swap_counter_(Broadcast(
            _mm_set_epi8(12, 13, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128))),
        step_(_mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0)),
        counters_(_mm512_set_epi32(5, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0)) {}

  __m512i Next() {
    const __m512i blocks = _mm512_or_si512(iv_, _mm512_shuffle_epi8(counters_, swap_counter_));
    counters_ = _mm512_add_epi32(counters_, step_);
    return blocks;
  }

 private:
  __m512i iv_;
  __m512i swap_counter_;
  __m512i step_;
  __m512i counters_;
};

// The next kWideGroup counter blocks (the first 4 * N of them), with the
// first round key added.
template <size_t N = 4>
inline void StartGroup(WideCounters& counters, const __m128i* keys, __m512i* b) {
  const __m512i key0 = Broadcast(keys[0]);
#pragma GCC unroll 4
  for (size_t k = 0; k < N; ++k) b[k] = _mm512_xor_si512(counters.Next(), key0);
}

// The remaining rounds of a group (its first N registers) started by
// StartGroup.
template <size_t N = 4>
inline void GroupRounds(const __m128i* keys, __m512i* b) {
  const uint8_t* key_bytes = reinterpret_cast<const uint8_t*>(keys);
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; ++r) {
    const __m512i key = Broadcast(Load(key_bytes + 16 * r));
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) b[k] = _mm512_aesenc_epi128(b[k], key);
  }
  const __m512i last_key = Broadcast(keys[kRounds]);
#pragma GCC unroll 4
  for (size_t k = 0; k < N; ++k) b[k] = _mm512_aesenclast_epi128(b[k], last_key);
}

// GroupRounds, each block then XORed with `in`'s into `out`.
inline void FinishGroup(const __m128i* keys, __m512i* b, const uint8_t* in, uint8_t* out) {
  GroupRounds(keys, b);
#pragma GCC unroll 4
  for (size_t k = 0; k < 4; ++k) _mm512_storeu_si512(out + 64 * k, _mm512_xor_si512(b[k], Load4(in + 64 * k)));
}

// The bytes of `count` that fall in the 64 from `from` on, as a mask.
inline __mmask64 ChunkMask(size_t count, size_t from) {
  if (count <= from) return 0;
  const size_t n = count - from;
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// The four lanes' products summed, not yet reduced.
inline Wide Sum4(const Wide4& sum) {
  const __m128i mid = XorLanes(sum.mid);
  return {_mm_xor_si128(XorLanes(sum.lo), _mm_slli_si128(mid, 8)),
          _mm_xor_si128(XorLanes(sum.hi), _mm_srli_si128(mid, 8))};
}

inline __m128i Reduce4(const Wide4& sum) { return Reduce(Sum4(sum)); }

// x, then kWideGroup ciphertext blocks (four registers), hashed with one
// reduction.
inline __m128i HashGroup(__m128i x, const __m512i* text, HashPowers powers) {
  const uint8_t* power_bytes = reinterpret_cast<const uint8_t*>(powers);
  Wide4 sum = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  const __m512i carried = _mm512_zextsi128_si512(x);
  Accumulate4(sum, _mm512_xor_si512(carried, ByteReversed4(text[0])), Load4(power_bytes));
#pragma GCC unroll 3
  for (size_t k = 1; k < 4; ++k) Accumulate4(sum, ByteReversed4(text[k]), Load4(power_bytes + 64 * k));
  return Reduce4(sum);
}

inline __m128i HashGroup(__m128i x, const uint8_t* text, HashPowers powers) {
  const __m512i blocks[4] = {Load4(text), Load4(text + 64), Load4(text + 128), Load4(text + 192)};
  return HashGroup(x, blocks, powers);
}

constexpr size_t kWideGroupBytes = kWideGroup * kBlock;

// The hash of a blob's last ciphertext blocks after its whole groups:
// `rest` bytes, fewer than kWideGroup blocks, in N registers that hold
// zeros past them, hashed after x with the lengths block of a `size`-byte
// ciphertext, with one reduction while the powers reach. Returns the hash
// byte-reversed.
template <size_t N>
inline __m128i HashRest(const __m512i* text, size_t rest, size_t size, HashPowers powers, __m128i x) {
  const __m128i lengths = _mm_set_epi64x(0, static_cast<long long>(size) * 8);
  const size_t blocks = (rest + kBlock - 1) / kBlock;
  // The lengths block joins the rest's reduction while the powers reach.
  const bool lengths_apart = blocks == 0 || blocks == kPowers;
  if (blocks != 0) {
    // Block j of the rest is multiplied by H^(blocks - j), or by
    // H^(blocks + 1 - j) when the lengths block follows in the same sum.
    const size_t top = blocks + (lengths_apart ? 0 : 1);
    const uint8_t* rest_powers = reinterpret_cast<const uint8_t*>(powers + (kPowers - top));
    Wide4 sum = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) {
      __m512i hashed_text = ByteReversed4(text[k]);
      if (k == 0) hashed_text = _mm512_xor_si512(hashed_text, _mm512_zextsi128_si512(x));
      Accumulate4(sum, hashed_text,
                  _mm512_maskz_loadu_epi8(ChunkMask(blocks * kBlock, 64 * k), rest_powers + 64 * k));
    }
    Wide total = Sum4(sum);
    if (!lengths_apart) {
      Accumulate(total, Product(lengths, powers[kPowers - 1]));
      return Reduce(total);
    }
    x = Reduce(total);
  }
  return Multiply(_mm_xor_si128(x, lengths), powers[kPowers - 1]);
}

// The rest of a blob after its whole groups: rest bytes at `text`, fewer
// than kWideGroup blocks, in N registers, deciphered from the counters'
// next blocks into out under byte masks (nothing read or written past the
// ciphertext or the plaintext) and hashed by HashRest while they are
// ciphered. Returns the hash byte-reversed.
template <size_t N>
__m128i OpenRest(const uint8_t* text, size_t rest, size_t size, uint8_t* out, WideCounters& counters,
                 const __m128i* keys, HashPowers powers, __m128i x) {
  __m512i b[N];
  StartGroup<N>(counters, keys, b);
  __m512i in[N];
#pragma GCC unroll 4
  for (size_t k = 0; k < N; ++k) in[k] = _mm512_maskz_loadu_epi8(ChunkMask(rest, 64 * k), text + 64 * k);
  const __m128i hash = HashRest<N>(in, rest, size, powers, x);
  GroupRounds<N>(keys, b);
#pragma GCC unroll 4
  for (size_t k = 0; k < N; ++k) {
    _mm512_mask_storeu_epi8(out + 64 * k, ChunkMask(rest, 64 * k), _mm512_xor_si512(b[k], in[k]));
  }
  return hash;
}

// The wide kernel: each whole group is hashed while its counter blocks are
// ciphered, then the rest takes OpenRest with as few registers as it fills
// (bench/run.sh crypto). Returns the hash byte-reversed.
__m128i DecryptAndHashWide(const uint8_t* text, size_t size, uint8_t* out, __m128i first, const __m128i* keys,
                           HashPowers powers) {
  WideCounters counters(first);
  __m128i x = _mm_setzero_si128();
  size_t at = 0;
  for (; at + kWideGroupBytes <= size; at += kWideGroupBytes) {
    __m512i b[4];
    StartGroup(counters, keys, b);
    x = HashGroup(x, text + at, powers);
    FinishGroup(keys, b, text + at, out + at);
  }
  const size_t rest = size - at;
  switch ((rest + 63) / 64) {
    case 0:
      return HashRest<0>(nullptr, 0, size, powers, x);
    case 1:
      return OpenRest<1>(text + at, rest, size, out + at, counters, keys, powers, x);
    case 2:
      return OpenRest<2>(text + at, rest, size, out + at, counters, keys, powers, x);
    case 3:
      return OpenRest<3>(text + at, rest, size, out + at, counters, keys, powers, x);
    default:
      return OpenRest<4>(text + at, rest, size, out + at, counters, keys, powers, x);
  }
}

// Sealing by the wide kernel: each group's ciphertext is hashed while the
// next group's counter blocks are ciphered. The rest, fewer than
// kWideGroup blocks, takes one more group under byte masks (nothing is read
// or written past the plaintext or the ciphertext) and one reduction, so a
// short record costs one pass of the AES unit's latency. Returns the hash
// byte-reversed.
__m128i EncryptAndHashWide(const uint8_t* plaintext, size_t size, uint8_t* out, __m128i first, const __m128i* keys,
                           HashPowers powers) {
  WideCounters counters(first);
  __m128i x = _mm_setzero_si128();
  size_t at = 0;
  // The last whole group's ciphertext, kept for hashing beside the next.
  __m512i previous[4] = {};
  for (; at + kWideGroupBytes <= size; at += kWideGroupBytes) {
    __m512i b[4];
    StartGroup(counters, keys, b);
    if (at > 0) x = HashGroup(x, previous, powers);
    GroupRounds(keys, b);
#pragma GCC unroll 4
    for (size_t k = 0; k < 4; ++k) {
      previous[k] = _mm512_xor_si512(b[k], Load4(plaintext + at + 64 * k));
      _mm512_storeu_si512(out + at + 64 * k, previous[k]);
    }
  }
  const size_t rest = size - at;
  __m512i b[4];
  StartGroup(counters, keys, b);
  if (at > 0) x = HashGroup(x, previous, powers);
  GroupRounds(keys, b);
  __m512i text[4];
#pragma GCC unroll 4
  for (size_t k = 0; k < 4; ++k) {
    const __mmask64 kept = ChunkMask(rest, 64 * k);
    const __m512i in = _mm512_maskz_loadu_epi8(kept, plaintext + at + 64 * k);
    text[k] = _mm512_maskz_mov_epi8(kept, _mm512_xor_si512(b[k], in));
    _mm512_mask_storeu_epi8(out + at + 64 * k, kept, text[k]);
  }
  return HashRest<4>(text, rest, size, powers, x);
}

}  // namespace

#pragma GCC pop_options

GcmOpener::GcmOpener(const uint8_t* key, Width width) : width_(width) {
  __m128i keys[kRounds + 1];
  __m128i even = Load(key);
  __m128i odd = Load(key + kBlock);
  keys[0] = even;
  keys[1] = odd;
  ExpandPair<0x01>(even, odd, keys + 2);
  ExpandPair<0x02>(even, odd, keys + 4);
  ExpandPair<0x04>(even, odd, keys + 6);
  ExpandPair<0x08>(even, odd, keys + 8);
  ExpandPair<0x10>(even, odd, keys + 10);
  ExpandPair<0x20>(even, odd, keys + 12);
  ExpandPair<0x40>(even, odd, keys + 14, false);
  // powers[kPowers - p] = H^p.
  __m128i powers[kPowers];
  const __m128i h = ByteReversed(Encrypt(_mm_setzero_si128(), keys));
  powers[kPowers - 1] = h;
  for (size_t p = 2; p <= kPowers; ++p) powers[kPowers - p] = Multiply(powers[kPowers - p + 1], h);
  std::memcpy(round_keys_, keys, sizeof(round_keys_));
  std::memcpy(hash_powers_, powers, sizeof(hash_powers_));
  OPENSSL_cleanse(keys, sizeof(keys));
  OPENSSL_cleanse(powers, sizeof(powers));
}

bool GcmOpener::Open(const uint8_t* blob, size_t text_size, uint8_t* plaintext) const {
  const __m128i* keys = reinterpret_cast<const __m128i*>(round_keys_);
  const HashPowers powers = reinterpret_cast<const __m128i*>(hash_powers_);
  const uint8_t* text = blob + 12;
  // The IV and counter 1; a blob is longer than a block (it ends in the tag).
  const __m128i first = CounterBlock(Load(blob), 1);
  __m128i mask;
  __m128i hash;
  if (width_ == Width::k64) {
    // Counter 1's block first, so that it is ciphered beside the rest.
    mask = Encrypt(first, keys);
    hash = DecryptAndHashWide(text, text_size, plaintext, first, keys, powers);
  } else {
    hash = FinishNarrow(text, text_size, plaintext, first, keys, powers, OpenState{_mm_setzero_si128(), 0, 2}, mask);
  }
  // All sixteen tag bytes compared at once, with no early exit.
  const __m128i difference = _mm_xor_si128(_mm_xor_si128(ByteReversed(hash), mask), Load(text + text_size));
  if (_mm_testz_si128(difference, difference) != 0) return true;
  OPENSSL_cleanse(plaintext, text_size);
  return false;
}

void GcmOpener::Seal(const uint8_t* iv, const uint8_t* plaintext, size_t size, uint8_t* blob) const {
  const __m128i* keys = reinterpret_cast<const __m128i*>(round_keys_);
  const HashPowers powers = reinterpret_cast<const __m128i*>(hash_powers_);
  uint8_t* text = blob + 12;
  alignas(16) uint8_t first_bytes[kBlock] = {};
  std::memcpy(first_bytes, iv, 12);
  first_bytes[kBlock - 1] = 1;
  std::memcpy(blob, iv, 12);
  const __m128i first = Load(first_bytes);
  const __m128i mask = Encrypt(first, keys);
  __m128i hash;
  if (width_ == Width::k64) {
    hash = EncryptAndHashWide(plaintext, size, text, first, keys, powers);
  } else {
    const __m128i last = CipherNarrow(plaintext, size, text, first, keys, 0, 2);
    hash = HashCiphertext(text, size, last, _mm_setzero_si128(), 0, powers);
  }
  Store(text + size, _mm_xor_si128(ByteReversed(hash), mask));
}

#pragma GCC pop_options

#else  // not x86-64

bool GcmOpenerSupported() { return false; }

GcmOpener::Width GcmOpener::Widest() { return Width::k16; }

GcmOpener::GcmOpener(const uint8_t*, Width width) : width_(width) {
  std::memset(round_keys_, 0, sizeof(round_keys_));
  std::memset(hash_powers_, 0, sizeof(hash_powers_));
}

bool GcmOpener::Open(const uint8_t*, size_t, uint8_t*) const { return false; }

void GcmOpener::Seal(const uint8_t*, const uint8_t*, size_t, uint8_t*) const {}

#endif

GcmOpener::~GcmOpener() {
  OPENSSL_cleanse(round_keys_, sizeof(round_keys_));
  OPENSSL_cleanse(hash_powers_, sizeof(hash_powers_));
}

}  // namespace tavrel

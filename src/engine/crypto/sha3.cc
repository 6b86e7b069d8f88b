// SHA3-256 (FIPS 202): Keccak-f[1600] with rate 136 bytes and domain byte
// 0x06. The permutation keeps all 25 lanes in locals and runs two unrolled
// rounds per step, swapping the roles of the two lane sets, so no lane is
// copied between rounds.
#include <cstring>

#include "engine/crypto/crypto.h"
#include "engine/crypto/keccak.h"

namespace tavrel {
namespace {

constexpr size_t kRate = 136;
constexpr uint8_t kDomainByte = 0x06;
constexpr uint8_t kLastPadByte = 0x80;

inline uint64_t Rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// One round: theta, rho and pi folded into the inputs of chi, then iota.
// Lane x + 5y of state A goes to the same lane of state E.
#define TAVREL_KECCAK_ROUND(A, E, rc) \
  do { \
    const uint64_t c0 = A##00 ^ A##05 ^ A##10 ^ A##15 ^ A##20; \
    const uint64_t c1 = A##01 ^ A##06 ^ A##11 ^ A##16 ^ A##21; \
    const uint64_t c2 = A##02 ^ A##07 ^ A##12 ^ A##17 ^ A##22; \
    const uint64_t c3 = A##03 ^ A##08 ^ A##13 ^ A##18 ^ A##23; \
    const uint64_t c4 = A##04 ^ A##09 ^ A##14 ^ A##19 ^ A##24; \
    const uint64_t d0 = c4 ^ Rotl(c1, 1); \
    const uint64_t d1 = c0 ^ Rotl(c2, 1); \
    const uint64_t d2 = c1 ^ Rotl(c3, 1); \
    const uint64_t d3 = c2 ^ Rotl(c4, 1); \
    const uint64_t d4 = c3 ^ Rotl(c0, 1); \
    { \
      const uint64_t b0 = A##00 ^ d0, b1 = Rotl(A##06 ^ d1, 44), b2 = Rotl(A##12 ^ d2, 43); \
      const uint64_t b3 = Rotl(A##18 ^ d3, 21), b4 = Rotl(A##24 ^ d4, 14); \
      E##00 = b0 ^ (~b1 & b2) ^ (rc); \
      E##01 = b1 ^ (~b2 & b3); \
      E##02 = b2 ^ (~b3 & b4); \
      E##03 = b3 ^ (~b4 & b0); \
      E##04 = b4 ^ (~b0 & b1); \
    } \
    { \
      const uint64_t b0 = Rotl(A##03 ^ d3, 28), b1 = Rotl(A##09 ^ d4, 20), b2 = Rotl(A##10 ^ d0, 3); \
      const uint64_t b3 = Rotl(A##16 ^ d1, 45), b4 = Rotl(A##22 ^ d2, 61); \
      E##05 = b0 ^ (~b1 & b2); \
      E##06 = b1 ^ (~b2 & b3); \
      E##07 = b2 ^ (~b3 & b4); \
      E##08 = b3 ^ (~b4 & b0); \
      E##09 = b4 ^ (~b0 & b1); \
    } \
    { \
      const uint64_t b0 = Rotl(A##01 ^ d1, 1), b1 = Rotl(A##07 ^ d2, 6), b2 = Rotl(A##13 ^ d3, 25); \
      const uint64_t b3 = Rotl(A##19 ^ d4, 8), b4 = Rotl(A##20 ^ d0, 18); \
      E##10 = b0 ^ (~b1 & b2); \
      E##11 = b1 ^ (~b2 & b3); \
      E##12 = b2 ^ (~b3 & b4); \
      E##13 = b3 ^ (~b4 & b0); \
      E##14 = b4 ^ (~b0 & b1); \
    } \
    { \
      const uint64_t b0 = Rotl(A##04 ^ d4, 27), b1 = Rotl(A##05 ^ d0, 36), b2 = Rotl(A##11 ^ d1, 10); \
      const uint64_t b3 = Rotl(A##17 ^ d2, 15), b4 = Rotl(A##23 ^ d3, 56); \
      E##15 = b0 ^ (~b1 & b2); \
      E##16 = b1 ^ (~b2 & b3); \
      E##17 = b2 ^ (~b3 & b4); \
      E##18 = b3 ^ (~b4 & b0); \
      E##19 = b4 ^ (~b0 & b1); \
    } \
    { \
      const uint64_t b0 = Rotl(A##02 ^ d2, 62), b1 = Rotl(A##08 ^ d3, 55), b2 = Rotl(A##14 ^ d4, 39); \
      const uint64_t b3 = Rotl(A##15 ^ d0, 41), b4 = Rotl(A##21 ^ d1, 2); \
      E##20 = b0 ^ (~b1 & b2); \
      E##21 = b1 ^ (~b2 & b3); \
      E##22 = b2 ^ (~b3 & b4); \
      E##23 = b3 ^ (~b4 & b0); \
      E##24 = b4 ^ (~b0 & b1); \
    } \
  } while (0)

#define TAVREL_KECCAK_LANES(P)                                                       \
  uint64_t P##00, P##01, P##02, P##03, P##04, P##05, P##06, P##07, P##08, P##09, \
      P##10, P##11, P##12, P##13, P##14, P##15, P##16, P##17, P##18, P##19,      \
      P##20, P##21, P##22, P##23, P##24

// Chi's and-not and the rotations are single instructions from BMI1/BMI2 on,
// which takes a third off the permutation; the loader picks the build that
// fits the processor.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TAVREL_KECCAK_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TAVREL_KECCAK_CLONES
#endif

}  // namespace

TAVREL_KECCAK_CLONES void KeccakF1600(uint64_t s[kKeccakLanes]) {
  TAVREL_KECCAK_LANES(a);
  TAVREL_KECCAK_LANES(e);
  a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
  a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
  a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
  a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
  a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int round = 0; round < 24; round += 2) {
    TAVREL_KECCAK_ROUND(a, e, kKeccakRoundConstants[round]);
    TAVREL_KECCAK_ROUND(e, a, kKeccakRoundConstants[round + 1]);
  }
  s[0] = a00, s[1] = a01, s[2] = a02, s[3] = a03, s[4] = a04;
  s[5] = a05, s[6] = a06, s[7] = a07, s[8] = a08, s[9] = a09;
  s[10] = a10, s[11] = a11, s[12] = a12, s[13] = a13, s[14] = a14;
  s[15] = a15, s[16] = a16, s[17] = a17, s[18] = a18, s[19] = a19;
  s[20] = a20, s[21] = a21, s[22] = a22, s[23] = a23, s[24] = a24;
}

#undef TAVREL_KECCAK_ROUND
#undef TAVREL_KECCAK_LANES
#undef TAVREL_KECCAK_CLONES

void Sha3_256Lanes(const uint64_t in[4], uint64_t out[4]) {
  // The one padded block of a 32-byte message: domain byte right after the
  // message (byte 32, lane 4), the final pad bit in byte 135 (lane 16).
  uint64_t s[kKeccakLanes] = {};
  s[0] = in[0];
  s[1] = in[1];
  s[2] = in[2];
  s[3] = in[3];
  s[4] = kDomainByte;
  s[16] = static_cast<uint64_t>(kLastPadByte) << 56;
  KeccakF1600(s);
  out[0] = s[0];
  out[1] = s[1];
  out[2] = s[2];
  out[3] = s[3];
}

namespace {

void XorBlock(uint64_t s[kKeccakLanes], const uint8_t* block) {
  for (size_t lane = 0; lane < kRate / 8; ++lane) s[lane] ^= LoadLe64(block + 8 * lane);
}

Digest DigestOf(const uint64_t s[4]) {
  Digest digest;
  for (size_t lane = 0; lane < 4; ++lane) StoreLe64(digest.data() + 8 * lane, s[lane]);
  return digest;
}

void Sha3State(const uint8_t* data, size_t size, uint64_t s[kKeccakLanes]) {
  std::memset(s, 0, sizeof(uint64_t) * kKeccakLanes);
  for (; size >= kRate; data += kRate, size -= kRate) {
    XorBlock(s, data);
    KeccakF1600(s);
  }
  uint8_t last[kRate] = {};
  if (size > 0) std::memcpy(last, data, size);
  last[size] ^= kDomainByte;  // size < kRate; with size 135 both land in byte 135 (0x86)
  last[kRate - 1] ^= kLastPadByte;
  XorBlock(s, last);
  KeccakF1600(s);
}

}  // namespace

Digest Sha3_256(const uint8_t* data, size_t size) {
  uint64_t s[kKeccakLanes];
  Sha3State(data, size, s);
  return DigestOf(s);
}

Digest Sha3_256(const Digest& input) {
  uint64_t in[4], out[4];
  for (size_t lane = 0; lane < 4; ++lane) in[lane] = LoadLe64(input.data() + 8 * lane);
  Sha3_256Lanes(in, out);
  return DigestOf(out);
}

uint64_t Sha3_256ToU64(const Digest& input) {
  uint64_t in[4], out[4];
  for (size_t lane = 0; lane < 4; ++lane) in[lane] = LoadLe64(input.data() + 8 * lane);
  Sha3_256Lanes(in, out);
  return LanePrefixU64(out[0]);
}

uint64_t Sha3_256BytesToU64(const uint8_t* data, size_t size) {
  uint64_t s[kKeccakLanes];
  Sha3State(data, size, s);
  return LanePrefixU64(s[0]);
}

uint64_t DigestPrefixU64(const uint8_t* digest) { return LanePrefixU64(LoadLe64(digest)); }

}  // namespace tavrel

// Lane-level SHA3-256 for code that hashes 32-byte values in bulk (the label
// chains): no byte shuffling between rounds of a chain.
// A lane is 8 state bytes read little-endian, as the Keccak state orders them.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrel {

constexpr int kKeccakLanes = 25;

// Keccak-f[1600], 24 rounds, in place.
void KeccakF1600(uint64_t state[kKeccakLanes]);

// SHA3-256 of the 32 bytes held in 4 lanes; the digest as 4 lanes.
void Sha3_256Lanes(const uint64_t in[4], uint64_t out[4]);

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void StoreLe64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

// The first 8 digest bytes read big-endian, from the digest's first lane.
inline uint64_t LanePrefixU64(uint64_t lane0) { return __builtin_bswap64(lane0); }

}  // namespace tavrel

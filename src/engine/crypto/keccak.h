// Lane-level SHA3-256 for code that hashes 32-byte values in bulk (the label
// chains): no byte shuffling between rounds of a chain, and a batch form that
// hashes many independent values side by side.
// A lane is 8 state bytes read little-endian, as the Keccak state orders them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel {

constexpr int kKeccakLanes = 25;

// Iota's constants of the 24 rounds.
inline constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Keccak-f[1600], 24 rounds, in place.
void KeccakF1600(uint64_t state[kKeccakLanes]);

// SHA3-256 of the 32 bytes held in 4 lanes; the digest as 4 lanes. in and
// out may be the same.
void Sha3_256Lanes(const uint64_t in[4], uint64_t out[4]);

// SHA3-256's rate: the message bytes one permutation absorbs.
constexpr size_t kSha3RateBytes = 136;
constexpr size_t kSha3RateLanes = kSha3RateBytes / 8;

// Messages already padded to whole rate blocks, as lanes: one padded message
// is `blocks` * kSha3RateLanes lanes, message k of a group of eight starts at
// lanes + k * blocks * kSha3RateLanes.
// Writes the first digest lane of each of the eight; side by side where the
// processor allows.
void Sha3_256FirstLanes8(const uint64_t* lanes, size_t blocks, uint64_t first[8]);
// The first digest lane of one such message.
uint64_t Sha3_256FirstLane(const uint64_t* lanes, size_t blocks);

// A 32-byte value as 4 lanes.
using Lanes = std::array<uint64_t, 4>;
static_assert(sizeof(Lanes) == 32, "lanes must be packed");

// Replaces each of `count` 32-byte values by its SHA3-256 digest; eight at a
// time where the processor allows.
void Sha3_256LanesBatch(Lanes* values, size_t count);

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

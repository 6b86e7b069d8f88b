// Positions of distinct 64-bit keys (data keys read from label entries) in
// order of first occurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tavrel {

// Positions of distinct 64-bit keys in order of first occurrence: a flat
// table with linear probing, sized once for all keys of a fetch.
class KeyPositions {
 public:
  explicit KeyPositions(uint64_t keys) {
    while ((uint64_t{1} << bits_) < 2 * keys) ++bits_;
    slots_.assign(size_t{1} << bits_, Slot());
  }

  // The key's position, and whether this call gave it `next`.
  std::pair<uint32_t, bool> Insert(uint64_t key, uint32_t next) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == kFree) {
        slot = {key, next};
        return {next, true};
      }
      if (slot.key == key) return {slot.position, false};
    }
  }

  // Asks for the slot a later Insert(key) starts at: keys are random, so
  // each insert misses the cache unless its slot was asked for ahead.
  void Prefetch(uint64_t key) const { __builtin_prefetch(&slots_[Home(key)], 1); }

 private:
  // Fibonacci hashing spreads keys a store could have chosen to collide.
  size_t Home(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> (64 - bits_); }

  static constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
  struct Slot {
    uint64_t key = 0;
    uint32_t position = kFree;
  };
  unsigned bits_ = 4;
  std::vector<Slot> slots_;
};

}  // namespace tavrel

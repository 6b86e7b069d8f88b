// Positions of distinct 64-bit keys (data keys read from label entries) in
// order of first occurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrel {

// Positions of distinct 64-bit keys in order of first occurrence: a flat
// table with linear probing, sized for all keys of a fetch. A table kept
// for the next fetch (Reset) is emptied by a new generation, not by
// writing every slot again.
class KeyPositions {
 public:
  KeyPositions() = default;
  explicit KeyPositions(uint64_t keys) { Reset(keys); }

  // Empties the table for `keys` keys, reusing its slots when they are of
  // the size those keys take or up to four times that: one query's lists
  // are longer or shorter than the last one's, and a table remade whenever
  // they cross a power of two would be refilled at most queries.
  void Reset(uint64_t keys) {
    constexpr unsigned kSpareBits = 2;
    unsigned bits = 4;
    while ((uint64_t{1} << bits) < 2 * keys) ++bits;
    ++generation_;
    if (bits_ < bits || bits_ > bits + kSpareBits || generation_ == 0) {
      bits_ = bits;
      generation_ = 1;
      slots_.assign(size_t{1} << bits_, Slot());
    }
  }

  // The key's position, and whether this call gave it `next`.
  std::pair<uint32_t, bool> Insert(uint64_t key, uint32_t next) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = {key, next, generation_};
        return {next, true};
      }
      if (slot.key == key) return {slot.position, false};
    }
  }

  // Asks for the slot a later Insert(key) starts at: keys are random, so
  // each insert misses the cache unless its slot was asked for ahead.
  void Prefetch(uint64_t key) const { __builtin_prefetch(&slots_[Home(key)], 1); }

  uint64_t bytes() const { return slots_.capacity() * sizeof(Slot); }
  size_t slot_count() const { return slots_.size(); }

 private:
  // Fibonacci hashing spreads keys a store could have chosen to collide.
  size_t Home(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> (64 - bits_); }

  // A slot is taken when it holds the table's generation (0 is never one).
  struct Slot {
    uint64_t key = 0;
    uint32_t position = 0;
    uint32_t generation = 0;
  };
  unsigned bits_ = 0;
  uint32_t generation_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace tavrel

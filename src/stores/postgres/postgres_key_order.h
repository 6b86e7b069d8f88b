// A batch read's keys in the order of their decimal text, as the item table's
// key index holds them. The server sorts a key set before it looks the keys
// up; handed one already in that order, it finds it sorted at once, and its
// lookups walk the index in order (bench/run.sh postgres: the single cold
// query). Splitting the ordered keys into ranges gives each part of a split
// read a stretch of the index of its own.
//
// The order is byte order of the text, which is what every collation gives
// strings of digits; a server whose collation orders them otherwise still
// answers the same, only slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrel_encrypted_index::internal::backing_store {

class TextOrderedKeys {
 public:
  explicit TextOrderedKeys(const std::vector<uint64_t>& keys);

  // The keys in text order (repeats kept, side by side).
  const std::vector<uint64_t>& keys() const { return keys_; }
  // Where keys()[i] stands in the caller's key list.
  size_t position(size_t i) const { return positions_[i]; }
  // The ordered indexes [first, last) within [begin, end) that hold `key`
  // (first == last when none does). `hint`: the index the caller expects it
  // at, tried before the lookup, so keys met in order cost no lookup.
  std::pair<size_t, size_t> Find(uint64_t key, size_t begin, size_t end, size_t hint) const;

 private:
  // A key's rank in text order: its digits read as a 20-digit number
  // (shorter texts padded with zeros on the right), then its length.
  static unsigned __int128 Rank(uint64_t key);
  size_t Slot(uint64_t key) const;

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> positions_;
  // Open addressing over the distinct keys: 1 + the first ordered index
  // holding the key, 0 for a free slot; at most half full.
  std::vector<uint32_t> slots_;
  int shift_ = 64;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

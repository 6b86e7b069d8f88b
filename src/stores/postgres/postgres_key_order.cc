/*
 * Sorts a read's keys into the byte order of their decimal texts without formatting them, and
 * keeps each key's place in the caller's list. A power-of-two open-addressing table over the
 * distinct keys then maps a key that comes back in a row to its run of ordered indexes. The
 * constructor fills that table, and Find probes it, both through Slot and shift_.
 */
#include "stores/postgres/postgres_key_order.h"

#include <algorithm>
#include <stdexcept>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr int kMostDigits = 20;  // of a uint64_t
constexpr int kLengthBits = 5;   // enough for 20

constexpr uint64_t kPowersOfTen[kMostDigits] = {1ULL,
                                                10ULL,
                                                100ULL,
                                                1000ULL,
                                                10000ULL,
                                                100000ULL,
                                                1000000ULL,
                                                10000000ULL,
                                                100000000ULL,
                                                1000000000ULL,
                                                10000000000ULL,
                                                100000000000ULL,
                                                1000000000000ULL,
                                                10000000000000ULL,
                                                100000000000000ULL,
                                                1000000000000000ULL,
                                                10000000000000000ULL,
                                                100000000000000000ULL,
                                                1000000000000000000ULL,
                                                10000000000000000000ULL};

// Most keys are long: counted down from the longest.
int Digits(uint64_t key) {
  // Key 0 stops at one digit, since the loop never goes below 1.
  int digits = kMostDigits;
  while (digits > 1 && key < kPowersOfTen[digits - 1]) --digits;
  return digits;
}

constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;

}  // namespace

unsigned __int128 TextOrderedKeys::Rank(uint64_t key) {
  const int digits = Digits(key);
  // The product can pass 2^64 (key 9 gives 9·10^19), and the shift adds five bits more. Keys 42,
  // 420 and 5 pad to 42·10^18, 42·10^18 and 5·10^19. The length then puts "42" before "420", and
  // both come before "5".
  const unsigned __int128 padded = static_cast<unsigned __int128>(key) * kPowersOfTen[kMostDigits - digits];
  return (padded << kLengthBits) | static_cast<unsigned>(digits);
}

TextOrderedKeys::TextOrderedKeys(const std::vector<uint64_t>& keys) {
  // Positions and the stored index + 1 must fit a uint32_t.
  if (keys.size() >= UINT32_MAX) throw std::length_error("Too many keys for one read");
  struct Entry {
    unsigned __int128 rank;
    uint32_t position;
  };
  std::vector<Entry> entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) entries[i] = {Rank(keys[i]), static_cast<uint32_t>(i)};
  // Equal keys have equal ranks, so repeats end up side by side.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  keys_.resize(keys.size());
  positions_.resize(keys.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    positions_[i] = entries[i].position;
    keys_[i] = keys[entries[i].position];
  }
  // This is the smallest power of two that is at least twice the key count, and never below 2. For
  // example, 3 keys give 8 slots, and shift_ 61 keeps the product's top 3 bits.
  size_t capacity = 2;
  while (capacity < 2 * keys.size()) capacity *= 2;
  shift_ = 64 - __builtin_ctzll(capacity);
  slots_.assign(capacity, 0);
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i != 0 && keys_[i] == keys_[i - 1]) continue;  // a run of one key has one slot, at its first index
    size_t slot = Slot(keys_[i]);
    while (slots_[slot] != 0) slot = (slot + 1) & (capacity - 1);
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

size_t TextOrderedKeys::Slot(uint64_t key) const { return static_cast<size_t>((key * kHashMultiplier) >> shift_); }

std::pair<size_t, size_t> TextOrderedKeys::Find(uint64_t key, size_t begin, size_t end, size_t hint) const {
  size_t first = hint;
  // A hint that holds the key is taken as first. Earlier copies of the key before it are not
  // looked for.
  if (hint < begin || hint >= end || keys_[hint] != key) {
    size_t slot = Slot(key);
    for (;; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == 0) return {begin, begin};
      if (keys_[slots_[slot] - 1] == key) break;
    }
    // The run's first index may lie before begin, so it is clamped. If the run ends before begin,
    // or starts at or past end, no index matches and the result is empty.
    first = std::max<size_t>(slots_[slot] - 1, begin);
  }
  size_t last = first;
  while (last < end && keys_[last] == key) ++last;
  // An empty result is always {begin, begin}.
  return last > first ? std::make_pair(first, last) : std::make_pair(begin, begin);
}

}  // namespace tavrel_encrypted_index::internal::backing_store

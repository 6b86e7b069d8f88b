/*
 * Sorts a key list into the order in which their decimal texts compare byte by byte, and keeps
 * each key's original position beside it. Rank maps a key to a 128-bit number with that order. The
 * constructor sorts by rank into parallel arrays, and Find binary-searches those ranks for a key's
 * run of equal entries.
 */
#include "stores/postgres_key_order.h"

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

// Gives the digit count of the decimal text: 0 and 9 give 1, 10 gives 2, and the largest keys give
// 20.
int Digits(uint64_t key) {
  int digits = 1;
  while (digits < kMostDigits && key >= kPowersOfTen[digits]) ++digits;
  return digits;
}

}  // namespace

unsigned __int128 TextOrderedKeys::Rank(uint64_t key) {
  const int digits = Digits(key);
  // Padding to 20 digits compares keys digit by digit, and the length breaks ties in favour of the
  // shorter text. For example, 9 pads to 9·10^19 and ranks above 10 (10^19), as "9" > "10"; 1 and
  // 10 both pad to 10^19, and 1 comes first, as "1" does before "10". Distinct keys never share a
  // rank.
  const unsigned __int128 padded = static_cast<unsigned __int128>(key) * kPowersOfTen[kMostDigits - digits];
  return (padded << kLengthBits) | static_cast<unsigned>(digits);
}

TextOrderedKeys::TextOrderedKeys(const std::vector<uint64_t>& keys) {
  // Positions are stored as uint32_t.
  if (keys.size() > UINT32_MAX) throw std::length_error("Too many keys for one read");
  struct Entry {
    unsigned __int128 rank;
    uint32_t position;
  };
  std::vector<Entry> entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) entries[i] = {Rank(keys[i]), static_cast<uint32_t>(i)};
  // Equal keys have equal ranks, and std::sort leaves their positions in no set order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  ranks_.resize(keys.size());
  keys_.resize(keys.size());
  positions_.resize(keys.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    ranks_[i] = entries[i].rank;
    positions_[i] = entries[i].position;
    keys_[i] = keys[entries[i].position];
  }
}

std::pair<size_t, size_t> TextOrderedKeys::Find(uint64_t key, size_t begin, size_t end, size_t hint) const {
  size_t first = hint;
  // A hint inside [begin, end) that already holds the key skips the search; the run then starts at
  // the hint, not at any earlier equal entry.
  if (hint < begin || hint >= end || keys_[hint] != key) {
    const unsigned __int128 rank = Rank(key);
    first = static_cast<size_t>(std::lower_bound(ranks_.begin() + begin, ranks_.begin() + end, rank) - ranks_.begin());
    // When the key is not found, the result is an empty range at the place where the key would go.
    if (first == end || keys_[first] != key) return {first, first};
  }
  size_t last = first + 1;
  while (last < end && keys_[last] == key) ++last;
  return {first, last};
}

}  // namespace tavrel_encrypted_index::internal::backing_store

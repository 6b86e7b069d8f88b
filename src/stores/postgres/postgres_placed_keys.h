// The keys of a batch read whose rows have a remembered place
// (postgres_row_places.h), in page order. The server fetches a set of places
// in that order and answers rows in it, so each returned row finds its keys
// at the next place of its stretch, without a key lookup; a row met out of
// order is found by a binary search all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "stores/postgres/postgres_arrays.h"
#include "stores/postgres/postgres_row_places.h"

namespace tavrel_encrypted_index::internal::backing_store {

class PlacedKeys {
 public:
  // The keys of `keys` that have a place in `places`; a key asked twice
  // is here twice, beside itself.
  PlacedKeys(const std::vector<uint64_t>& keys, const RowPlaces& places);

  size_t size() const { return entries_.size(); }
  // Different places among them.
  size_t places() const { return places_; }
  // Where entry i's key stands in the caller's key list.
  size_t position(size_t i) const { return entries_[i].position; }
  // Bounds of `parts` stretches of about even size (parts + 1 entries, from
  // 0 to size()); no place is split between two stretches.
  std::vector<size_t> Split(size_t parts) const;
  // The different places of entries [begin, end) as a tid[] parameter.
  void Tids(size_t begin, size_t end, BinaryArray& array) const;
  // The entries [first, last) within [begin, end) at `place` (first == last
  // when none is); `hint`, where the caller expects it, is tried first.
  std::pair<size_t, size_t> At(uint64_t place, size_t begin, size_t end, size_t hint) const;

 private:
  // Orders the entries by place, then by position.
  void SortByPlace();

  struct Entry {
    uint64_t place;
    uint64_t position;
  };
  std::vector<Entry> entries_;
  size_t places_ = 0;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

#include "stores/postgres/postgres_placed_keys.h"

#include <algorithm>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// Keys whose places are looked for at a time: their slots are fetched
// together, so the table's cache misses overlap.
constexpr size_t kFindRun = 16;
// Below this many entries a comparison sort is as quick as the radix sort.
constexpr size_t kRadixSortFrom = 2048;
constexpr int kDigitBits = 16;
constexpr int kPlaceBits = 48;  // a 32-bit page and a 16-bit line

}  // namespace

void PlacedKeys::SortByPlace() {
  if (entries_.size() < kRadixSortFrom) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.place != b.place ? a.place < b.place : a.position < b.position;
    });
    return;
  }
  // Stable passes over 16-bit digits of the place, lowest first, so the
  // entries of one place stay in the order they came in (by position); a
  // digit every place shares (the page's high half, mostly) costs no pass.
  std::vector<Entry> moved(entries_.size());
  std::vector<size_t> starts(size_t{1} << kDigitBits);
  constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
  for (int shift = 0; shift < kPlaceBits; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const Entry& e : entries_) ++starts[(e.place >> shift) & kDigitMask];
    if (starts[(entries_[0].place >> shift) & kDigitMask] == entries_.size()) continue;
    size_t next = 0;
    for (size_t& start : starts) {
      const size_t count = start;
      start = next;
      next += count;
    }
    for (const Entry& e : entries_) moved[starts[(e.place >> shift) & kDigitMask]++] = e;
    entries_.swap(moved);
  }
}

PlacedKeys::PlacedKeys(const std::vector<uint64_t>& keys, const RowPlaces& places) {
  entries_.reserve(keys.size());
  uint64_t found[kFindRun];
  for (size_t first = 0; first < keys.size(); first += kFindRun) {
    const size_t n = std::min(kFindRun, keys.size() - first);
    places.FindEach(keys.data() + first, n, found);
    for (size_t i = 0; i < n; ++i) {
      if (found[i] != RowPlaces::kNone) entries_.push_back({found[i], first + i});
    }
  }
  SortByPlace();
  for (size_t i = 0; i < entries_.size(); ++i) places_ += i == 0 || entries_[i].place != entries_[i - 1].place;
}

std::vector<size_t> PlacedKeys::Split(size_t parts) const {
  std::vector<size_t> bounds(parts + 1, entries_.size());
  bounds[0] = 0;
  for (size_t p = 1; p < parts; ++p) {
    size_t at = std::max(bounds[p - 1], entries_.size() * p / parts);
    while (at > 0 && at < entries_.size() && entries_[at].place == entries_[at - 1].place) ++at;
    bounds[p] = at;
  }
  return bounds;
}

void PlacedKeys::Tids(size_t begin, size_t end, BinaryArray& array) const {
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) count += i == begin || entries_[i].place != entries_[i - 1].place;
  array.Start(BinaryArray::kTid, count, count * BinaryArray::kTidBytes);
  for (size_t i = begin; i < end; ++i) {
    if (i == begin || entries_[i].place != entries_[i - 1].place) array.AppendTid(entries_[i].place);
  }
}

std::pair<size_t, size_t> PlacedKeys::At(uint64_t place, size_t begin, size_t end, size_t hint) const {
  size_t first = hint;
  if (hint < begin || hint >= end || entries_[hint].place != place) {
    first = static_cast<size_t>(
        std::lower_bound(entries_.begin() + begin, entries_.begin() + end, place,
                         [](const Entry& e, uint64_t p) { return e.place < p; }) -
        entries_.begin());
  }
  size_t last = first;
  while (last < end && entries_[last].place == place) ++last;
  return {first, last};
}

}  // namespace tavrel_encrypted_index::internal::backing_store

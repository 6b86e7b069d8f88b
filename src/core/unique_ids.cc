#include "core/unique_ids.h"

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bucket_order.h"
#include "base/fresh_pages.h"
#include "base/parallel_errors.h"
#include "base/team_size.h"
#include "search/work_costs.h"

namespace tavrel {

namespace {

// Ids are split into parts by the top bits of their hash; each part's table
// is small enough to stay in a core's cache while its ids are checked.
constexpr unsigned kPartBits = 8;
constexpr size_t kParts = size_t{1} << kPartBits;

// Marks repeated[i] for every id of one part (positions `members`,
// ascending) that an earlier id of the part equals, and counts them. Open
// addressing over (hash, position) pairs, at most half full; equal ids have
// equal hashes, so ids are compared only when their whole hashes match.
size_t MarkRepeatsInPart(const std::vector<std::string>& ids, const std::vector<uint64_t>& hashes,
                         const size_t* members, size_t count, std::vector<uint8_t>& repeated,
                         std::vector<std::pair<uint64_t, size_t>>& table) {
  size_t capacity = 16;
  while (capacity < 2 * count) capacity <<= 1;
  constexpr size_t kEmpty = SIZE_MAX;
  table.assign(capacity, {0, kEmpty});
  const size_t mask = capacity - 1;
  size_t marked = 0;
  for (size_t m = 0; m < count; ++m) {
    const size_t i = members[m];
    const uint64_t hash = hashes[i];
    size_t slot = static_cast<size_t>(hash) & mask;
    for (; table[slot].second != kEmpty; slot = (slot + 1) & mask) {
      if (table[slot].first == hash && ids[table[slot].second] == ids[i]) {
        repeated[i] = 1;
        ++marked;
        break;
      }
    }
    if (table[slot].second == kEmpty) table[slot] = {hash, i};
  }
  return marked;
}

}  // namespace

std::vector<size_t> FirstOccurrences(const std::vector<std::string>& ids) {
  const size_t n = ids.size();
  std::vector<uint64_t> hashes;
  ResizeFresh(hashes, n);
  std::vector<uint8_t> repeated(n, 0);
  const int team = TeamForWork(kIdCheckNs * static_cast<double>(n));
  // Hashes, then the ids of each part in ascending position, then each
  // part on its own.
  const std::hash<std::string_view> hash;
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    // Mixed, so that both the top bits (the part) and the low bits (the
    // slot) depend on every bit of the string hash.
    uint64_t h = hash(std::string_view(ids[static_cast<size_t>(i)])) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    hashes[static_cast<size_t>(i)] = h;
  }
  const BucketOrder parts = OrderByBucket(n, kParts, team, [&](size_t i) { return hashes[i] >> (64 - kPartBits); });
  ParallelErrors errors;  // only a part's table allocation can fail
  std::atomic<size_t> next_part{0};
  std::atomic<size_t> repeats{0};
#pragma omp parallel num_threads(team) if (team > 1)
  errors.Run([&] {
    std::vector<std::pair<uint64_t, size_t>> table;
    for (size_t p = next_part++; p < kParts && !errors.Failed(); p = next_part++) {
      repeats += MarkRepeatsInPart(ids, hashes, parts.order.data() + parts.starts[p],
                                   parts.starts[p + 1] - parts.starts[p], repeated, table);
    }
  });
  errors.RethrowIfAny();

  std::vector<size_t> first;
  if (repeats == 0) {  // the usual batch: every position, written by the team
    ResizeFresh(first, n);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static)
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) first[static_cast<size_t>(i)] = static_cast<size_t>(i);
    return first;
  }
  first.reserve(n - repeats);
  for (size_t i = 0; i < n; ++i) {
    if (!repeated[i]) first.push_back(i);
  }
  return first;
}

}  // namespace tavrel

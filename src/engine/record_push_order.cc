#include "engine/record_push_order.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "base/team_size.h"
#include "engine/work_costs.h"

namespace tavrel {
namespace {

// The bits of a set of slots for `count` keys: at least twice as many slots.
unsigned SetBits(size_t count) {
  unsigned bits = 4;
  while ((size_t{1} << bits) < 2 * count) ++bits;
  return bits;
}

// Whether keys[0, count) holds one key twice, through `set` (2^bits slots,
// left dirty).
bool HoldsAKeyTwice(const uint64_t* keys, size_t count, unsigned bits, uint64_t* set) {
  const size_t slots = size_t{1} << bits;
  std::memset(set, 0, slots * sizeof(uint64_t));
  bool zero = false;  // the empty slot's mark, as a key
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = keys[i];
    if (key == 0) {
      if (zero) return true;
      zero = true;
      continue;
    }
    size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    for (; set[at] != 0; at = (at + 1) & (slots - 1)) {
      if (set[at] == key) return true;
    }
    set[at] = key;
  }
  return false;
}

// Counting sort of one run by list; `starts` holds n_lists + 1 counters.
void OrderRun(const uint32_t* lists, size_t count, uint64_t n_lists, uint32_t* starts, uint32_t* order) {
  std::fill(starts, starts + n_lists + 1, 0u);
  for (size_t i = 0; i < count; ++i) ++starts[lists[i] + 1];
  for (uint64_t l = 0; l < n_lists; ++l) starts[l + 1] += starts[l];
  for (size_t i = 0; i < count; ++i) order[starts[lists[i]]++] = static_cast<uint32_t>(i);
}

}  // namespace

void OrderRunsByList(const std::vector<uint32_t>& lists, const std::vector<uint64_t>& keys, uint64_t n_lists,
                     size_t run, std::vector<uint32_t>& order) {
  const size_t n = lists.size();
  order.resize(n);
  if (n == 0 || run == 0) return;
  const unsigned bits = SetBits(std::min(run, n));
  const size_t slots = size_t{1} << bits;
  const size_t runs = (n + run - 1) / run;
  const int team = std::min<int>(TeamForWork(kOrderRecordNs * static_cast<double>(n)), static_cast<int>(runs));
  // Each worker's counters and set; a list count far above a run's length
  // would make the counters cost more than the run: those runs are sorted.
  const bool counted = n_lists <= 4 * run;
  std::vector<uint32_t> starts(counted ? static_cast<size_t>(team) * (n_lists + 1) : 0);
  std::vector<uint64_t> sets(static_cast<size_t>(team) * slots);
  std::vector<uint64_t> sorted(counted ? 0 : n);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic, 1)
  for (int64_t r = 0; r < static_cast<int64_t>(runs); ++r) {
    const size_t worker = static_cast<size_t>(omp_get_thread_num());
    const size_t first = static_cast<size_t>(r) * run;
    const size_t count = std::min(run, n - first);
    uint32_t* out = order.data() + first;
    if (HoldsAKeyTwice(keys.data() + first, count, bits, sets.data() + worker * slots)) {
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(i);
    } else if (counted) {
      OrderRun(lists.data() + first, count, n_lists, starts.data() + worker * (n_lists + 1), out);
    } else {
      uint64_t* pairs = sorted.data() + first;
      for (size_t i = 0; i < count; ++i) pairs[i] = uint64_t{lists[first + i]} << 32 | i;
      std::sort(pairs, pairs + count);
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(pairs[i]);
    }
  }
}

}  // namespace tavrel

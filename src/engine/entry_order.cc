// OrderEntries: one pass over a fetch's entries with an open-addressed map
// from data key to item.
#include "engine/entry_order.h"

namespace tavrel {

// Builds a fresh scratch for one call, so the map and last-list room are freed on return instead
// of serving the next fetch.
EntryOrder OrderEntries(const std::vector<uint64_t>& keys, const std::vector<uint32_t>& counts, bool by_entry) {
  EntryOrder order;
  EntryOrderScratch scratch;
  OrderEntries(keys, counts, by_entry, order, scratch);
  return order;
}

void OrderEntries(const std::vector<uint64_t>& keys, const std::vector<uint32_t>& counts, bool by_entry,
                  EntryOrder& order, EntryOrderScratch& scratch) {
  const uint64_t total = keys.size();
  KeyPositions& position = scratch.positions;
  std::vector<uint32_t>& last_list = scratch.last_list;
  position.Reset(total);
  order.distinct.clear();
  order.first_entry.clear();
  order.taken.clear();
  last_list.clear();
  order.distinct.reserve(total);
  order.first_entry.reserve(total);
  order.taken.reserve(total);
  order.list_end.assign(counts.size(), 0);
  order.shared_items = false;
  last_list.reserve(total);
  // Slots asked for this many entries ahead (bench/run.sh single-query).
  constexpr uint64_t kAhead = 16;
  // Warms the slots of the first kAhead keys; the loop then asks for the slot kAhead entries past
  // the one it inserts.
  for (uint64_t e = 0; e < total && e < kAhead; ++e) position.Prefetch(keys[e]);
  uint64_t e = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    for (uint32_t c = 0; c < counts[k]; ++c, ++e) {
      if (e + kAhead < total) position.Prefetch(keys[e + kAhead]);
      // The offered index is distinct.size(), so a new key gets the next number (0, 1, 2, ...) and
      // `at` indexes distinct, first_entry and last_list alike.
      const auto [at, inserted] = position.Insert(keys[e], static_cast<uint32_t>(order.distinct.size()));
      if (inserted) {
        order.distinct.push_back(keys[e]);
        order.first_entry.push_back(static_cast<uint32_t>(e));
        last_list.push_back(static_cast<uint32_t>(k));
      } else if (last_list[at] == k) {
        continue;
      } else {
        last_list[at] = static_cast<uint32_t>(k);
        order.shared_items = true;
      }
      // Example: keys A B A | B A C, counts 3 3: distinct A B C, first_entry 0 1 5, taken 0 1 1 0
      // 2 (by_entry 0 1 1 0 5), list_end 2 5, shared_items true.
      order.taken.push_back(by_entry ? order.first_entry[at] : at);
    }
    order.list_end[k] = order.taken.size();
  }
}

}  // namespace tavrel

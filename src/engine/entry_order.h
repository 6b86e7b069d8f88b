// EntryOrder: which list entries of a fetch name which item, so that each
// item is read once and each list keeps its items in counter order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/key_positions.h"

namespace tavrel {

struct EntryOrder {
  std::vector<uint64_t> distinct;     // the distinct data keys, in the order first met
  std::vector<uint32_t> first_entry;  // per distinct key: the entry that first named it
  std::vector<uint32_t> taken;        // per kept entry, list after list: its item (see OrderEntries)
  std::vector<size_t> list_end;       // per list: the end of its kept entries in `taken`
  bool shared_items = false;          // some item stands in more than one list
};

// What ordering the entries works with besides the order itself: kept from
// one fetch to the next, so that a fetch of a size met before writes into
// pages it already has.
struct EntryOrderScratch {
  KeyPositions positions;
  std::vector<uint32_t> last_list;  // per distinct key: the last list that took it
};

// The order of the entries whose data keys are `keys`, counts[k] of them for
// list k, list after list. An entry naming a key its own list named before
// (an id re-added to the same list) is dropped; one naming a key an earlier
// list named is kept and marks the lists as sharing items. Items are
// numbered by their distinct key (0, 1, ... in `distinct` order), or with
// by_entry by the entry that first named them. keys.size() must be the sum
// of counts and below 2^32.
EntryOrder OrderEntries(const std::vector<uint64_t>& keys, const std::vector<uint32_t>& counts, bool by_entry);

// The same into `order`, whose vectors (and the scratch's) keep their room.
void OrderEntries(const std::vector<uint64_t>& keys, const std::vector<uint32_t>& counts, bool by_entry,
                  EntryOrder& order, EntryOrderScratch& scratch);

}  // namespace tavrel

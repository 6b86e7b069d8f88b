/*
 * Keeps at most kMaxFilters entries in a small vector searched linearly by filter key, stamping
 * each use with an increasing clock so Remember can reuse the least recently used entry once full.
 */
#include "engine/list_memo.h"

#include <algorithm>
#include <utility>

namespace tavrel {

const std::vector<uint32_t>* ListMemo::Find(const std::string& filter_key, uint64_t rows) {
  for (Entry& entry : entries_) {
    if (entry.filter_key != filter_key) continue;
    // A key found with another row count gives null and leaves the entry for Remember to
    // overwrite.
    if (entry.rows != rows) return nullptr;
    entry.last_use = ++clock_;
    return &entry.kept;
  }
  return nullptr;
}

void ListMemo::Remember(const std::string& filter_key, uint64_t rows, std::vector<uint32_t> kept) {
  auto slot = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.filter_key == filter_key; });
  if (slot == entries_.end()) {
    if (entries_.size() < kMaxFilters) {
      slot = entries_.insert(entries_.end(), Entry());
    } else {
      slot = std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    }
    slot->filter_key = filter_key;
  }
  slot->rows = rows;
  slot->kept = std::move(kept);
  slot->last_use = ++clock_;
}

}  // namespace tavrel

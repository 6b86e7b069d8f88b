#include "core/unique_ids.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tavrel {

std::vector<size_t> FirstOccurrences(const std::vector<std::string>& ids) {
  // Open addressing over positions into `ids`, at most half full.
  size_t capacity = 16;
  while (capacity < 2 * ids.size()) capacity <<= 1;
  constexpr size_t kEmpty = SIZE_MAX;
  std::vector<size_t> slots(capacity, kEmpty);
  const size_t mask = capacity - 1;
  const std::hash<std::string_view> hash;

  std::vector<size_t> first;
  first.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string_view id(ids[i]);
    size_t slot = hash(id) & mask;
    bool repeated = false;
    while (slots[slot] != kEmpty) {
      if (std::string_view(ids[slots[slot]]) == id) {
        repeated = true;
        break;
      }
      slot = (slot + 1) & mask;
    }
    if (repeated) continue;
    slots[slot] = i;
    first.push_back(i);
  }
  return first;
}

}  // namespace tavrel

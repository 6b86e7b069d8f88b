/*
 * Gives JSON values a hash that JsonEqual values share, so ValueSet can keep pointers sorted by
 * that hash and answer membership with a binary search, then JsonEqual over the entries with the
 * same hash. EqualityGroups holds one such set per field path to test a document's field values.
 */
#include "filter/value_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "filter/json_numbers.h"

namespace tavrel {

namespace {

// Folds value into seed; the result depends on order, so an array's elements hash in sequence.
uint64_t Mix(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

uint64_t NumberHash(const Json& number) {
  double d;
  if (number.is_number_unsigned()) {
    d = static_cast<double>(number.get<uint64_t>());
  } else if (number.is_number_integer()) {
    d = static_cast<double>(number.get<int64_t>());
  } else {
    d = number.get<double>();
  }
  if (d == 0) d = 0;  // -0.0 equals 0
  // The double's bits are hashed, so 3, 3u and 3.0 all share one hash.
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Mix(1, bits);
}

}  // namespace

uint64_t JsonEqualHash(const Json& value) {
  if (value.is_number()) return NumberHash(value);
  if (value.is_string()) return Mix(2, std::hash<std::string>()(value.get_ref<const std::string&>()));
  if (value.is_boolean()) return Mix(3, value.get<bool>() ? 1 : 0);
  if (value.is_array()) {
    uint64_t hash = Mix(4, value.size());
    for (const Json& element : value) hash = Mix(hash, JsonEqualHash(element));
    return hash;
  }
  if (value.is_object()) {
    uint64_t hash = Mix(5, value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      hash = Mix(Mix(hash, std::hash<std::string>()(it.key())), JsonEqualHash(it.value()));
    }
    return hash;
  }
  return Mix(6, static_cast<uint64_t>(value.type()));  // null and kinds JSON text cannot hold
}

ValueSet::ValueSet(const std::vector<const Json*>& values) {
  entries_.reserve(values.size());
  for (const Json* value : values) entries_.emplace_back(JsonEqualHash(*value), value);
  // Only the hash orders entries; equal hashes stay in any order, which Contains allows for by
  // scanning the whole run.
  std::sort(entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool ValueSet::Contains(const Json& value) const {
  const uint64_t hash = JsonEqualHash(value);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                             [](const auto& entry, uint64_t h) { return entry.first < h; });
  // Every entry with this hash is tested, since values with equal hashes are kept apart rather
  // than merged.
  for (; it != entries_.end() && it->first == hash; ++it) {
    if (JsonEqual(*it->second, value)) return true;
  }
  return false;
}

}  // namespace tavrel

namespace tavrel {

bool EqualityGroups::AnyHolds(const Json& document) const {
  for (const auto& [path, values] : fields) {
    const Json* value = FindFieldPath(document, path);
    if (value == nullptr) continue;
    if (!value->is_array()) {
      if (values.Contains(*value)) return true;
      continue;
    }
    // An array value holds when any element is in the set, e.g. ["a","b"] against a set holding
    // "b".
    for (const Json& element : *value) {
      if (values.Contains(element)) return true;
    }
  }
  return false;
}

}  // namespace tavrel

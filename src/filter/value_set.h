// A set of JSON values looked up under the filter language's equality
// (JsonEqual: 1 equals 1.0, an integer and a double compare as doubles,
// values of different kinds never equal), so that a "$in" or "$nin" operand
// of thousands of values costs a lookup per tested value, not a scan.
//
// Equality between numbers is not transitive (2^53 + 1 and 2^53 are unequal
// integers, yet each equals the double 2^53), so the set does not merge
// equal values: it keeps every value under a hash that equal values share
// (numbers hash by their nearest double) and tests each value of the hash
// with JsonEqual.
//
// Threading: read-only once built; may be shared by threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter.h"

namespace tavrel {

// A hash of `value` that JsonEqual values share.
uint64_t JsonEqualHash(const Json& value);

class ValueSet {
 public:
  // The values; they must outlive the set.
  explicit ValueSet(const std::vector<const Json*>& values);

  // True when some value of the set is JsonEqual to `value`.
  bool Contains(const Json& value) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<uint64_t, const Json*>> entries_;  // ascending by hash
};

}  // namespace tavrel

namespace tavrel {

// The members of a "$or" or "$nor" that are all equalities, each a filter
// {path: {"$eq": v}}: per path, the set of its values. Such a member holds
// for a document exactly when one equality does, which is one lookup per
// path (per element of an array value) instead of a test per member.
struct EqualityGroups {
  std::vector<std::pair<std::string, ValueSet>> fields;  // in the order the paths first appear

  // True when some equality holds for `document`. Raises nothing.
  bool AnyHolds(const Json& document) const;
};

}  // namespace tavrel

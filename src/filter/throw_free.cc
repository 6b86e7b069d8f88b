#include "filter/throw_free.h"

#include <string>

namespace tavrel {

namespace {

bool SubFilterNeverThrows(const Json& filter, size_t depth);

// An operator of a field condition: whether it can raise on any value.
bool OperatorNeverThrows(const std::string& op, const Json& operand) {
  if (op == "$eq" || op == "$ne" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$in" ||
      op == "$nin") {
    return true;
  }
  if (op == "$exists") return operand.is_boolean();
  if (op == "$type") {
    if (!operand.is_string()) return false;
    const std::string& kind = operand.get_ref<const std::string&>();
    return kind == "string" || kind == "number" || kind == "boolean" || kind == "array" || kind == "object";
  }
  return false;
}

// The members of a logical "$and", "$or" or "$nor" as the evaluator visits
// them: an array's elements, an object's member values, nothing for null,
// any other value as one sub-filter.
bool LogicalMembersNeverThrow(const Json& members, size_t depth) {
  if (members.is_null()) return true;
  if (!members.is_structured()) return SubFilterNeverThrows(members, depth);
  for (const Json& member : members) {
    if (!SubFilterNeverThrows(member, depth)) return false;
  }
  return true;
}

bool SubFilterNeverThrows(const Json& filter, size_t depth) {
  if (!filter.is_object()) return filter.is_null() || (filter.is_array() && filter.empty());
  // The matcher refuses deeper filters when it is built; this bound only
  // keeps the walk's recursion finite for any input.
  if (depth > kMaxJsonDepth + 1) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!LogicalMembersNeverThrow(value, depth + 1)) return false;
    } else if (key == "$not") {
      if (!SubFilterNeverThrows(value, depth + 1)) return false;
    } else if (value.is_object()) {
      for (auto op = value.begin(); op != value.end(); ++op) {
        if (!OperatorNeverThrows(op.key(), op.value())) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool EvaluationNeverThrows(const Json& filter) { return SubFilterNeverThrows(filter, 0); }

}  // namespace tavrel

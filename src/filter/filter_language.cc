// Parsing, normal form and top-level validation of filters.
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "filter/json_depth.h"

namespace tavrel {

namespace {

// The operators a field condition may use: ValidateFilters refuses any other, and NormalizeAt
// leaves their operands as written.
const std::set<std::string>& SupportedFilterOperators() {
  static const std::set<std::string> operators = {"$eq", "$ne",    "$gt",    "$gte", "$lt",  "$lte",
                                                  "$exists", "$regex", "$in", "$nin", "$type"};
  return operators;
}

// The only dollar keys accepted at the top level; ValidateFilters does not look inside their
// values.
const std::unordered_set<std::string>& LogicalFilterOperators() {
  static const std::unordered_set<std::string> operators = {"$and", "$or", "$nor", "$not"};
  return operators;
}

bool BeginsWithDollar(const std::string& key) { return !key.empty() && key.front() == '$'; }

[[noreturn]] void Refuse(const std::string& message) {
  LogAndThrow<std::invalid_argument>(IndexLogger(), message);
}

void NormalizeAt(Json& filter, size_t depth);

// A field's condition: an object with an operator key is normalised as a
// filter of its own (its plain keys become field members); anything else
// is an implicit equality.
void NormalizeCondition(Json& condition, size_t depth) {
  if (condition.is_object()) {
    // One dollar key is enough to treat the whole object as a filter, so {"$gt": 1, "x": 2} keeps
    // "$gt" and "x" becomes {"$eq": 2}.
    for (const auto& member : condition.items()) {
      if (BeginsWithDollar(member.key())) {
        NormalizeAt(condition, depth + 1);
        return;
      }
    }
  }
  // Anything else, including an object of plain keys only, is wrapped: 5 becomes {"$eq": 5}.
  Json wrapped = Json::object();
  wrapped["$eq"] = std::move(condition);
  condition = std::move(wrapped);
}

void NormalizeAt(Json& filter, size_t depth) {
  if (!filter.is_object()) return;
  // Depth counts filter levels from 1 at the top, and the refusal comes before recursing any
  // further.
  if (depth > kMaxJsonDepth) RefuseTooDeep("Filters");
  for (auto& member : filter.items()) {
    const std::string& key = member.key();
    Json& value = member.value();
    if (!BeginsWithDollar(key)) {
      NormalizeCondition(value, depth);
    } else if (SupportedFilterOperators().count(key) != 0) {
      // Operands stay as the caller wrote them: equality with a stored
      // object must see the object, not a rewritten filter.
    } else if (value.is_array()) {
      // Elements of an array under a dollar key such as "$and" are normalised as filters of their
      // own; depth grows by two, one for the array and one for the element.
      for (Json& element : value) {
        if (element.is_object()) NormalizeAt(element, depth + 2);
      }
    } else if (value.is_object()) {
      // An object under a dollar key that is no field operator, such as "$not", is normalised as a
      // sub-filter.
      NormalizeAt(value, depth + 1);
    }
  }
}

}  // namespace

bool IsEmptyFilter(const Json& filter) {
  return filter.is_null() || ((filter.is_object() || filter.is_array()) && filter.empty());
}

Json ParseFilter(const std::string& text) {
  // An empty text is the empty filter and is not parsed.
  if (text.empty()) return Json::object();
  Json filter;
  try {
    filter = Json::parse(text);
  } catch (const Json::exception& e) {  // out_of_range too: a number beyond a double
    throw std::invalid_argument("Invalid JSON format for filters: " + std::string(e.what()));
  }
  // Checked without recursion before NormalizeFilter recurses over the value.
  if (ExceedsDepth(filter, kMaxJsonDepth)) RefuseTooDeep("Filters");
  // Null, {} and [] are returned unnormalised and unvalidated.
  if (IsEmptyFilter(filter)) return filter;
  NormalizeFilter(filter);
  ValidateFilters(filter);
  return filter;
}

void NormalizeFilter(Json& filter) { NormalizeAt(filter, 1); }

void ValidateFilters(const Json& filter) {
  if (!filter.is_object()) Refuse("The filters argument must be a JSON object.");
  if (filter.size() != 1) Refuse("The filters argument must contain exactly one top-level filter.");
  const auto top = filter.begin();
  const std::string& field = top.key();
  // Only the key of a logical top member is checked; its operands are not validated here.
  if (BeginsWithDollar(field)) {
    if (LogicalFilterOperators().count(field) == 0) {
      Refuse("The top-level filter must be one of: $and, $or, $nor, $not.");
    }
    return;
  }
  const Json& condition = top.value();
  if (!condition.is_object()) Refuse("The field condition must be a JSON object.");
  // After normalisation a plain field holds an object, so {"a": {"$gt": 1, "$lt": 5}} is refused
  // here.
  if (condition.size() != 1) {
    Refuse("A single field can only have one condition. Found multiple conditions for field: " + field);
  }
  const std::string& op = condition.begin().key();
  const Json& operand = condition.begin().value();
  if (SupportedFilterOperators().count(op) == 0) Refuse("Unsupported operator: " + op + " for field: " + field);
  // An empty array passes; only null and {} are refused.
  if (operand.is_null() || (operand.is_object() && operand.empty())) {
    Refuse("Invalid query: Operator `" + op + "` cannot have an empty object or null as a value.");
  }
}

}  // namespace tavrel

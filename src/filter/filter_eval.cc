// Exact evaluation of a normalised filter against one metadata document.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "filter/filter.h"
#include "filter/json_elements.h"
#include "filter/json_numbers.h"
#include "filter/pruned_document.h"
#include "filter/regex.h"
#include "filter/value_set.h"

namespace tavrel {

namespace {

// `text` == `literal`, without a call for the literal's length: evaluation
// compares operator and logical names once per member per document.
template <size_t N>
bool Is(const std::string& text, const char (&literal)[N]) {
  // N - 1 leaves out the literal's terminating NUL. For example, Is(op, "$eq") requires a size of
  // 3.
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

bool EqualsSomeElement(const Json& value, const Json& candidates) {
  // Each candidate is compared first, with `value` as the second argument of JsonEqual.
  return AnyElement(candidates, [&](const Json& candidate) { return JsonEqual(candidate, value); });
}

// Numbers only (booleans are not numbers), compared as CompareNumbers does;
// `holds` reads the sign of value - operand.
template <typename Holds>
bool Ordered(const Json& value, const Json& operand, Holds holds) {
  // A non-numeric operand never holds, whether or not the value is an array.
  if (!operand.is_number()) return false;
  const auto test = [&](const Json& x) { return x.is_number() && holds(CompareNumbers(x, operand)); };
  // An array value holds when any numeric element holds, and other elements are skipped. For
  // example, [1, "a", 5] with "$gt" 4 holds through the 5.
  if (!value.is_array()) return test(value);
  for (const Json& element : value) {
    if (test(element)) return true;
  }
  return false;
}

// Raises the JSON library's own type error for an operand of the wrong kind.
template <typename T>
void RequireKind(const Json& operand) {
  (void)operand.get<T>();
}

// The outcome of one operator on a missing field: only "$exists" with the
// boolean false and "$nin" hold; nothing raises.
bool HoldsWhenMissing(const std::string& op, const Json& operand) {
  // A non-boolean "$exists" operand simply fails here, whereas OperatorHolds raises a type error
  // for it on a present field.
  if (Is(op, "$exists")) return operand.is_boolean() && !operand.get<bool>();
  // "$in" fails on a missing field, and every other operator fails too.
  return Is(op, "$nin");
}

}  // namespace

bool FilterMatcher::Matches(const Json& document, RegexScratch& scratch) const {
  return MatchesAt(filter_, document, scratch, 0);
}

bool FilterMatcher::MatchesAt(const Json& filter, const Json& document, RegexScratch& scratch,
                              size_t depth) const {
  if (!filter.is_object()) {
    // A null or [] sub-filter holds for every document. An object with no members also holds,
    // because the loop below runs zero times.
    if (filter.is_null() || (filter.is_array() && filter.empty())) return true;
    (void)filter.begin().key();  // the JSON library's invalid_iterator error for a scalar sub-filter
    return false;
  }
  // The filter was checked against kMaxJsonDepth when the matcher was built,
  // so this recursion is bounded.
  const auto holds = [&](const Json& sub) { return MatchesAt(sub, document, scratch, depth + 1); };
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    bool member_holds;
    if (Is(key, "$and")) {
      // "$and" holds when no sub-filter fails.
      member_holds = !AnyElement(value, [&](const Json& sub) { return !holds(sub); });
    } else if (Is(key, "$or") || Is(key, "$nor")) {
      // The groups are keyed by the address of the member's value inside filter_. The lookup is
      // skipped entirely when no groups were built.
      const auto grouped = equalities_.empty() ? equalities_.end() : equalities_.find(&value);
      const bool any = grouped != equalities_.end() ? grouped->second->AnyHolds(document) : AnyElement(value, holds);
      // "$nor" negates the same "any" that "$or" uses.
      member_holds = Is(key, "$or") ? any : !any;
    } else if (Is(key, "$not")) {
      member_holds = !holds(value);
    } else {
      member_holds = FieldHolds(key, value, document, scratch);
    }
    if (!member_holds) return false;
  }
  return true;
}

bool FilterMatcher::FieldHolds(const std::string& path, const Json& condition, const Json& document,
                               RegexScratch& scratch) const {
  const Json* value = FindFieldPath(document, path);
  if (!condition.is_object()) {
    // A '$' key in filter position read as a field: implicit equality, a
    // missing field counting as null.
    return value != nullptr ? JsonEqual(*value, condition) : condition.is_null();
  }
  if (value == nullptr) {
    // An empty condition fails on a missing field but holds on a present one. For example, {"a":
    // {}} matches {"a": 1} but not {}.
    if (condition.empty()) return false;
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      // HoldsWhenMissing never raises, so a badly typed operand goes unreported when its field is
      // missing.
      if (!HoldsWhenMissing(it.key(), it.value())) return false;
    }
    return true;
  }
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    if (!OperatorHolds(it.key(), it.value(), *value, scratch)) return false;
  }
  return true;
}

bool FilterMatcher::OperatorHolds(const std::string& op, const Json& operand, const Json& value,
                                  RegexScratch& scratch) const {
  // For an array value, "$eq" holds only when some element equals the operand. For example, [1, 2]
  // with "$eq" [1, 2] fails unless one element is itself [1, 2].
  if (Is(op, "$eq")) return value.is_array() ? EqualsSomeElement(operand, value) : JsonEqual(value, operand);
  if (Is(op, "$ne")) return value.is_array() ? !EqualsSomeElement(operand, value) : !JsonEqual(value, operand);
  if (Is(op, "$gt")) return Ordered(value, operand, [](int sign) { return sign > 0; });
  if (Is(op, "$gte")) return Ordered(value, operand, [](int sign) { return sign >= 0; });
  if (Is(op, "$lt")) return Ordered(value, operand, [](int sign) { return sign < 0; });
  if (Is(op, "$lte")) return Ordered(value, operand, [](int sign) { return sign <= 0; });
  if (Is(op, "$exists")) {
    // A non-boolean operand raises the JSON library's type error. On a present field, true holds
    // and false fails.
    if (!operand.is_boolean()) RequireKind<bool>(operand);
    return operand.get<bool>();
  }
  if (Is(op, "$regex")) {
    // A non-string value fails before the operand is checked, so a wrongly typed operand raises
    // only when a string value reaches it.
    if (!value.is_string()) return false;
    if (!operand.is_string()) RequireKind<std::string>(operand);
    return RegexHolds(operand, value.get_ref<const std::string&>(), scratch);
  }
  if (Is(op, "$in") || Is(op, "$nin")) {
    bool found = false;
    // An empty array value finds nothing, so "$in" fails and "$nin" holds.
    if (value.is_array()) {
      for (const Json& element : value) {
        if (InOperand(operand, element)) {
          found = true;
          break;
        }
      }
    } else {
      found = InOperand(operand, value);
    }
    return Is(op, "$in") ? found : !found;
  }
  if (Is(op, "$type")) {
    if (!operand.is_string()) RequireKind<std::string>(operand);
    const std::string& kind = operand.get_ref<const std::string&>();
    if (Is(kind, "string")) return value.is_string();
    if (Is(kind, "number")) return value.is_number();
    if (Is(kind, "boolean")) return value.is_boolean();
    if (Is(kind, "array")) return value.is_array();
    if (Is(kind, "object")) return value.is_object();
    // An unknown type name is one of the evaluator's own errors, as is an unknown operator below.
    throw std::invalid_argument("Unsupported type in $type operator: " + kind);
  }
  throw std::invalid_argument("Unsupported operator: " + op);
}

bool FilterMatcher::InOperand(const Json& operand, const Json& value) const {
  // The sets are keyed by the operand's address in filter_. Small operands have no set and are
  // scanned element by element.
  if (!value_sets_.empty()) {
    const auto set = value_sets_.find(&operand);
    if (set != value_sets_.end()) return set->second->Contains(value);
  }
  return EqualsSomeElement(value, operand);
}

bool FilterMatcher::RegexHolds(const Json& operand, const std::string& subject, RegexScratch& scratch) const {
  const auto known = regex_of_operand_.find(&operand);
  std::unique_ptr<Regex> own;
  const Regex* regex;
  if (known != regex_of_operand_.end()) {
    regex = known->second;
  } else {  // not reachable from filter_, but cheap to honour
    own = std::make_unique<Regex>(operand.get_ref<const std::string&>());
    regex = own.get();
  }
  // This raises the same message the constructor uses for a pattern that does not compile.
  if (!regex->compiled()) {
    throw std::invalid_argument("Invalid regex pattern: " + regex->pattern() + "\nError: " + regex->error());
  }
  return regex->Search(subject, scratch);
}

const Json* FindFieldPath(const Json& document, const std::string& path) {
  const Json* current = &document;
  size_t start = 0;
  while (true) {
    // A non-object at any step, including the document itself, ends the path, which is how array
    // values are never indexed.
    if (!current->is_object()) return nullptr;
    const size_t dot = path.find('.', start);
    const std::string_view segment =
        std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const auto found = current->find(segment);
    if (found == current->end()) return nullptr;
    current = &found.value();
    // Only a final null counts as missing; a null earlier in the path fails the object check on
    // the next pass.
    if (dot == std::string::npos) return current->is_null() ? nullptr : current;
    start = dot + 1;
  }
}

bool MatchesFilter(const Json& filter, const Json& document) {
  try {
    // A new matcher is built on each call, so every "$regex" is compiled again for every document.
    const FilterMatcher matcher(filter);
    RegexScratch scratch;
    return matcher.Matches(document, scratch);
  } catch (const std::invalid_argument& e) {
    LogFilterError(e.what());
    throw;
  }
}

}  // namespace tavrel

// What a FilterMatcher prepares once for the documents it will test: its
// compiled "$regex" operands and the hashed sets of its large "$in"/"$nin"
// operands and "$or"/"$nor" equalities. The walk reaches sub-filters and
// conditions exactly as evaluation does.
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "filter/json_depth.h"
#include "filter/pruned_document.h"
#include "filter/regex.h"
#include "filter/value_set.h"

namespace tavrel {

namespace {

// Operands with fewer values are scanned: a scan of a few is as fast as a
// lookup.
constexpr size_t kLookupValues = 16;

bool IsLogical(const std::string& key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Elements of a logical member's value or a "$in" operand as evaluation
// reads them: an array's elements, an object's member values, a scalar as
// itself, nothing for null.
std::vector<const Json*> ElementsOf(const Json& value) {
  std::vector<const Json*> elements;
  if (value.is_null()) return elements;
  if (!value.is_structured()) {
    elements.push_back(&value);
    return elements;
  }
  elements.reserve(value.size());
  for (const Json& element : value) elements.push_back(&element);
  return elements;
}

// The path and value of a filter {path: {"$eq": v}}, or nulls.
std::pair<const std::string*, const Json*> EqualityOf(const Json& filter) {
  if (!filter.is_object() || filter.size() != 1) return {nullptr, nullptr};
  const auto member = filter.begin();
  const std::string& path = member.key();
  if (!path.empty() && path[0] == '$') return {nullptr, nullptr};
  const Json& condition = member.value();
  if (!condition.is_object() || condition.size() != 1 || condition.begin().key() != "$eq") return {nullptr, nullptr};
  return {&path, &condition.begin().value()};
}

[[noreturn]] void RefusePattern(const Regex& regex) {
  throw std::invalid_argument("Invalid regex pattern: " + regex.pattern() + "\nError: " + regex.error());
}

// Calls on_operator(op, operand) for each operator of each field condition
// and on_logical(key, value) for each "$or"/"$nor" member, reaching
// sub-filters as evaluation does.
template <typename OnOperator, typename OnLogical>
void WalkFilter(const Json& filter, OnOperator& on_operator, OnLogical& on_logical) {
  if (!filter.is_object()) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (IsLogical(key)) {
      if (key != "$and") on_logical(key, value);
      for (const Json* sub : ElementsOf(value)) WalkFilter(*sub, on_operator, on_logical);
    } else if (key == "$not") {
      WalkFilter(value, on_operator, on_logical);
    } else if (value.is_object()) {
      for (auto op = value.begin(); op != value.end(); ++op) on_operator(op.key(), op.value());
    }
  }
}

}  // namespace

FilterMatcher::FilterMatcher(Json filter) : filter_(std::move(filter)) {
  // Normalisation adds at most one level on any path of a filter as written.
  if (ExceedsDepth(filter_, kMaxJsonDepth + 1)) RefuseTooDeep("Filters");
  root_fields_ = RootFieldsOf(filter_);
  auto on_operator = [this](const std::string& op, const Json& operand) {
    if (op == "$regex" && operand.is_string()) {
      const std::string& pattern = operand.get_ref<const std::string&>();
      auto found = patterns_.find(pattern);
      if (found == patterns_.end()) found = patterns_.emplace(pattern, std::make_unique<Regex>(pattern)).first;
      if (!found->second->compiled()) RefusePattern(*found->second);
      regex_of_operand_.emplace(&operand, found->second.get());
    } else if ((op == "$in" || op == "$nin") && operand.is_structured() && operand.size() >= kLookupValues) {
      value_sets_.emplace(&operand, std::make_unique<ValueSet>(ElementsOf(operand)));
    }
  };
  auto on_logical = [this](const std::string&, const Json& members) { PrepareEqualities(members); };
  WalkFilter(filter_, on_operator, on_logical);
}

FilterMatcher::~FilterMatcher() = default;

void FilterMatcher::PrepareEqualities(const Json& members) {
  if (!members.is_structured() || members.size() < kLookupValues) return;
  std::vector<std::pair<const std::string*, std::vector<const Json*>>> by_path;
  std::unordered_map<std::string, size_t> slot_of;
  for (const Json& member : members) {
    const auto [path, value] = EqualityOf(member);
    if (path == nullptr) return;  // not all equalities: evaluated member by member
    const auto slot = slot_of.emplace(*path, by_path.size());
    if (slot.second) by_path.emplace_back(path, std::vector<const Json*>());
    by_path[slot.first->second].second.push_back(value);
  }
  auto groups = std::make_unique<EqualityGroups>();
  groups->fields.reserve(by_path.size());
  for (const auto& [path, values] : by_path) groups->fields.emplace_back(*path, ValueSet(values));
  equalities_.emplace(&members, std::move(groups));
}

void CheckRegexPatterns(const Json& filter) {
  // Only compiled: nothing is searched, and no set is built.
  std::unordered_map<std::string, bool> checked;
  auto on_operator = [&checked](const std::string& op, const Json& operand) {
    if (op != "$regex" || !operand.is_string()) return;
    const std::string& pattern = operand.get_ref<const std::string&>();
    if (!checked.emplace(pattern, true).second) return;
    const Regex regex(pattern, Regex::kCheckOnly);
    if (regex.compiled()) return;
    const std::string message = "Invalid regex pattern: " + pattern + "\nError: " + regex.error();
    LogFilterError(message);
    throw std::invalid_argument(message);
  };
  auto on_logical = [](const std::string&, const Json&) {};
  WalkFilter(filter, on_operator, on_logical);
}

void LogFilterError(const std::string& message) {
  std::string line;
  line.reserve(message.size() + 8);
  for (const char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  IndexLogger().Critical(line);
}

}  // namespace tavrel

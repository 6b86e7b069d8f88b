#include "filter/prefilter.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/logger.h"
#include "filter/json_elements.h"
#include "filter/json_numbers.h"
#include "filter/summary_walk.h"

namespace tavrel {

namespace {

// "$in" operands with fewer values are judged value by value.
constexpr size_t kSummaryLookupValues = 16;

// A large "$in" operand as a list's summary entry judges it: the hashes of
// its strings and booleans, the double bounds of its numbers (ascending;
// both ends rise together), and whether it holds a value of another kind,
// which no summary can rule out.
struct InLookup {
  std::vector<uint32_t> hashes;  // ascending
  std::vector<DoubleBounds> numbers;
  bool other = false;
};

bool IsLogicalKey(const std::string& key) { return key == "$and" || key == "$or"; }

// Judges lists one after another; remembers, per field condition, whether
// an item lacking the field satisfies it.
class ListJudge {
 public:
  explicit ListJudge(const MetadataSummaryMap& summaries) : summaries_(summaries) {}

  bool MayMatch(const Json& filter, uint32_t list_id) {
    if (!filter.is_object()) {
      if (filter.is_null() || (filter.is_array() && filter.empty())) return true;
      (void)filter.begin().key();  // the JSON library's invalid_iterator error
      return true;
    }
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      bool passes = true;
      if (key == "$and") {
        passes = !AnyElement(value, [&](const Json& sub) { return !MayMatch(sub, list_id); });
      } else if (key == "$or") {
        passes = AnyElement(value, [&](const Json& sub) { return MayMatch(sub, list_id); });
      } else if (!key.empty() && key[0] == '$') {
        passes = true;  // "$not", "$nor" and '$' keys read as fields cannot be judged
      } else {
        passes = FieldMayMatch(key, value, list_id);
      }
      if (!passes) return false;
    }
    return true;
  }

 private:
  bool FieldMayMatch(const std::string& path, const Json& condition, uint32_t list_id) {
    if (!condition.is_object() || (!path.empty() && path[0] == '.')) return true;
    if (HoldsWhenMissing(path, condition)) return true;
    const auto field = summaries_.find(path);
    if (field == summaries_.end()) return false;
    const auto entry = field->second.find(list_id);
    if (entry == field->second.end()) return false;
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      if (!OperatorMayHold(it.key(), it.value(), entry->second)) return false;
    }
    return true;
  }

  // Asked of the exact evaluator itself, on a document without the field.
  bool HoldsWhenMissing(const std::string& path, const Json& condition) {
    const auto known = missing_.find(&condition);
    if (known != missing_.end()) return known->second;
    const bool holds = MatchesFilter(Json{{path, condition}}, Json::object());
    missing_.emplace(&condition, holds);
    return holds;
  }

  // Hash lists are ascending once merged; one read from elsewhere may not be.
  bool HasHash(const FieldSummary& entry, uint32_t hash) {
    const std::vector<uint32_t>& hashes = entry.value_hashes;
    auto sorted = sorted_.find(&entry);
    if (sorted == sorted_.end()) sorted = sorted_.emplace(&entry, std::is_sorted(hashes.begin(), hashes.end())).first;
    return ContainsHash(hashes, sorted->second, hash);
  }

  bool EqualMayHold(const Json& operand, const FieldSummary& entry) {
    if (operand.is_number()) {
      const DoubleBounds d = BoundsOf(operand);
      return entry.min <= d.hi && d.lo <= entry.max;
    }
    uint32_t hash;
    if (operand.is_string()) {
      hash = Crc32OfString(operand.get_ref<const std::string&>());
    } else if (operand.is_boolean()) {
      hash = summary_walk::BooleanHash(operand.get<bool>());
    } else {
      return true;
    }
    return HasHash(entry, hash);
  }

  // "$in" as the item test reads its operand: an array's elements, an
  // object's member values, a scalar as itself, nothing for null.
  bool InMayHold(const Json& operand, const FieldSummary& entry) {
    if (operand.is_null()) return false;
    if (!operand.is_structured()) return EqualMayHold(operand, entry);
    if (operand.size() >= kSummaryLookupValues) return LookupMayHold(LookupOf(operand), entry);
    for (const Json& element : operand) {
      if (EqualMayHold(element, entry)) return true;
    }
    return false;
  }

  const InLookup& LookupOf(const Json& operand) {
    const auto known = lookups_.find(&operand);
    if (known != lookups_.end()) return known->second;
    InLookup lookup;
    for (const Json& element : operand) {
      if (element.is_number()) {
        lookup.numbers.push_back(BoundsOf(element));
      } else if (element.is_string()) {
        lookup.hashes.push_back(Crc32OfString(element.get_ref<const std::string&>()));
      } else if (element.is_boolean()) {
        lookup.hashes.push_back(summary_walk::BooleanHash(element.get<bool>()));
      } else {
        lookup.other = true;
      }
    }
    std::sort(lookup.hashes.begin(), lookup.hashes.end());
    std::sort(lookup.numbers.begin(), lookup.numbers.end(),
              [](const DoubleBounds& a, const DoubleBounds& b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); });
    return lookups_.emplace(&operand, std::move(lookup)).first->second;
  }

  // As some element passing EqualMayHold, in logarithmic time per probe.
  bool LookupMayHold(const InLookup& lookup, const FieldSummary& entry) {
    if (lookup.other) return true;
    // The first number whose upper bound reaches the list's minimum has the
    // lowest lower bound of all that do.
    const auto number = std::lower_bound(lookup.numbers.begin(), lookup.numbers.end(), entry.min,
                                         [](const DoubleBounds& d, double min) { return d.hi < min; });
    if (number != lookup.numbers.end() && number->lo <= entry.max) return true;
    const std::vector<uint32_t>& hashes = entry.value_hashes;
    if (lookup.hashes.size() <= hashes.size()) {
      for (uint32_t hash : lookup.hashes) {
        if (HasHash(entry, hash)) return true;
      }
      return false;
    }
    for (uint32_t hash : hashes) {
      if (std::binary_search(lookup.hashes.begin(), lookup.hashes.end(), hash)) return true;
    }
    return false;
  }

  bool OperatorMayHold(const std::string& op, const Json& operand, const FieldSummary& entry) {
    if (op == "$eq") return EqualMayHold(operand, entry);
    if (op == "$in") return InMayHold(operand, entry);
    if (!operand.is_number()) return true;
    // An operand without an exact double is judged by the doubles around it:
    // the lower one where the list's values must exceed it, the upper one
    // where they must stay below it.
    const DoubleBounds d = BoundsOf(operand);
    if (op == "$gt") return entry.max > d.lo;
    if (op == "$gte") return entry.max >= d.lo;
    if (op == "$lt") return entry.min < d.hi;
    if (op == "$lte") return entry.min <= d.hi;
    return true;  // "$ne", "$nin", "$exists", "$regex", "$type", other names
  }

  const MetadataSummaryMap& summaries_;
  std::unordered_map<const Json*, bool> missing_;
  std::unordered_map<const FieldSummary*, bool> sorted_;
  std::unordered_map<const Json*, InLookup> lookups_;
};

}  // namespace

void CollectFilterFields(const Json& filter, std::set<std::string>& paths, const std::string& prefix) {
  if (filter.is_array()) {
    for (const Json& element : filter) CollectFilterFields(element, paths, prefix);
    return;
  }
  if (!filter.is_object()) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    if (IsLogicalKey(key)) {
      AnyElement(it.value(), [&](const Json& element) {
        CollectFilterFields(element, paths, prefix);
        return false;
      });
    } else if (key.empty() || key[0] != '$') {
      const std::string path = summary_walk::JoinPath(prefix, key);
      paths.insert(path);
      CollectFilterFields(it.value(), paths, path);
    }
  }
}

bool ListMayMatchFilter(const MetadataSummaryMap& summaries, const Json& filter, uint32_t list_id) {
  return ListJudge(summaries).MayMatch(filter, list_id);
}

std::vector<uint32_t> ListsThatMayMatch(const MetadataSummaryMap& summaries, const Json& filter, uint32_t n_lists) {
  ListJudge judge(summaries);
  std::vector<uint32_t> kept;
  for (uint32_t list = 0; list < n_lists; ++list) {
    if (judge.MayMatch(filter, list)) kept.push_back(list);
  }
  return kept;
}

Quantizer RestrictQuantizerToLists(const Quantizer& quantizer, const std::vector<uint32_t>& lists) {
  Quantizer restricted;
  restricted.secondary_codebooks = quantizer.secondary_codebooks;
  for (const Codebook& codebook : quantizer.coarse_codebooks) {
    const uint64_t cols = codebook.centroids.cols;
    std::vector<float> rows;
    rows.reserve(lists.size() * cols);
    for (uint32_t list : lists) {
      if (list >= codebook.centroids.rows) {
        throw std::out_of_range("List " + std::to_string(list) + " has no centroid in the codebook.");
      }
      const float* row = codebook.centroids.Row(list);
      rows.insert(rows.end(), row, row + cols);
    }
    Codebook kept;
    kept.n_centroids = static_cast<int32_t>(lists.size());
    kept.centroids = cols == 0 ? Matrix<float>() : Matrix<float>(std::move(rows), cols);
    restricted.coarse_codebooks.push_back(std::move(kept));
  }
  return restricted;
}

std::shared_ptr<const KeptLists> EveryList(uint32_t n_lists) {
  auto kept = std::make_shared<KeptLists>();
  kept->lists.resize(n_lists);
  std::iota(kept->lists.begin(), kept->lists.end(), 0u);
  kept->every_list = true;
  return kept;
}

std::shared_ptr<const KeptLists> KeepLists(const Quantizer& quantizer, std::vector<uint32_t> lists,
                                           uint32_t n_lists) {
  // Ascending and distinct, so as many as there are lists means all of them.
  if (lists.size() == n_lists) return EveryList(n_lists);
  auto kept = std::make_shared<KeptLists>();
  kept->restricted = RestrictQuantizerToLists(quantizer, lists);
  kept->lists = std::move(lists);
  return kept;
}

}  // namespace tavrel

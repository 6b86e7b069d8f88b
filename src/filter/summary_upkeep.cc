#include "filter/summary_upkeep.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "filter/summary_walk.h"

namespace tavrel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Folds each occurrence into the facts of its path and the item's list.
class FoldingSink {
 public:
  explicit FoldingSink(std::map<std::string, SummaryUpdate::PathFacts>& paths) : paths_(paths) {}

  void SetList(uint32_t list_id) { list_id_ = list_id; }

  std::vector<uint32_t>& Begin(const std::string& path) {
    auto it = paths_.find(path);
    if (it == paths_.end()) it = paths_.emplace(path, SummaryUpdate::PathFacts{}).first;
    current_ = &it->second[list_id_];
    return current_->hashes;
  }

  void End(const std::string&, double min, double max) {
    const bool non_numeric_pair = min == kRangeSentinelLow && max == kRangeSentinelHigh;
    const bool empty_range = min == kRangeSentinelHigh && max == kRangeSentinelLow;
    if (!non_numeric_pair) {
      current_->merge_min = std::min(current_->merge_min, min);
      current_->merge_max = std::max(current_->merge_max, max);
    }
    if (!empty_range) {
      current_->test_min = std::min(current_->test_min, min);
      current_->test_max = std::max(current_->test_max, max);
    }
  }

 private:
  std::map<std::string, SummaryUpdate::PathFacts>& paths_;
  uint32_t list_id_ = 0;
  SummaryUpdate::ListFacts* current_ = nullptr;
};

// True when some fact is not yet in `old`: a list without an entry, a value
// outside its range (strings and booleans count, as the non-numeric pair),
// or a hash it lacks.
bool Widens(const FieldSummaryMap& old, const SummaryUpdate::PathFacts& facts) {
  for (const auto& [list_id, list] : facts) {
    const auto entry = old.find(list_id);
    if (entry == old.end()) return true;
    const FieldSummary& stored = entry->second;
    if (stored.min > list.test_min || list.test_max > stored.max) return true;
    const bool sorted = std::is_sorted(stored.value_hashes.begin(), stored.value_hashes.end());
    for (uint32_t hash : list.hashes) {
      if (!ContainsHash(stored.value_hashes, sorted, hash)) return true;
    }
  }
  return false;
}

void MergeFacts(FieldSummaryMap& map, const SummaryUpdate::PathFacts& facts) {
  for (const auto& [list_id, list] : facts) {
    FieldSummary& node = map[list_id];
    node.list_id = list_id;
    node.min = list.merge_min < node.min ? list.merge_min : node.min;
    node.max = list.merge_max > node.max ? list.merge_max : node.max;
    std::vector<uint32_t>& hashes = node.value_hashes;
    hashes.insert(hashes.end(), list.hashes.begin(), list.hashes.end());
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  }
}

}  // namespace

SummaryUpdate::ListFacts::ListFacts()
    : merge_min(kInfinity), merge_max(-kInfinity), test_min(kInfinity), test_max(-kInfinity) {}

SummaryUpdate::SummaryUpdate(const std::vector<std::string>& metadata, const std::vector<uint32_t>& list_ids) {
  if (metadata.size() != list_ids.size()) {
    throw std::invalid_argument("Mismatch between the number of metadata texts and list ids.");
  }
  FoldingSink sink(paths_);
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (metadata[i].empty()) continue;
    const nlohmann::json document = nlohmann::json::parse(metadata[i]);
    sink.SetList(list_ids[i]);
    summary_walk::Walk(document, "", sink);
  }
}

std::vector<std::string> SummaryUpdate::Paths() const {
  std::vector<std::string> names;
  names.reserve(paths_.size());
  for (const auto& entry : paths_) names.push_back(entry.first);
  return names;
}

std::vector<uint8_t> SummaryUpdate::Apply(const std::string& path, std::vector<uint8_t> stored) const {
  const PathFacts& facts = paths_.at(path);
  FieldSummaryMap map;
  if (!stored.empty()) map = DecodeStoredSummary(stored);
  if (!stored.empty() && !Widens(map, facts)) return stored;
  MergeFacts(map, facts);
  return WriteFieldSummaryBuffer(map);
}

}  // namespace tavrel

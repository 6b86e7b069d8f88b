#include "filter/summary_upkeep.h"

#include <nlohmann/json.hpp>

#include <omp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/first_failure.h"
#include "filter/summary_rewrite.h"
#include "filter/summary_stream.h"
#include "filter/summary_walk.h"

namespace tavrel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this many items an upsert's metadata is summarised on the calling thread.
constexpr size_t kParallelItems = 512;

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
    MergeListFacts(node, list);
  }
}

}  // namespace

SummaryUpdate::ListFacts::ListFacts()
    : merge_min(kInfinity), merge_max(-kInfinity), test_min(kInfinity), test_max(-kInfinity) {}

SummaryUpdate::SummaryUpdate(const std::vector<std::string>& metadata, const std::vector<uint32_t>& list_ids) {
  if (metadata.size() != list_ids.size()) {
    throw std::invalid_argument("Mismatch between the number of metadata texts and list ids.");
  }
  const size_t n = metadata.size();
  const int threads = n < kParallelItems ? 1 : std::max(1, omp_get_max_threads());
  // Parsing dominates (the texts are folded while parsed, without building
  // documents), so items are split over the team, each thread
  // folding into facts of its own; the folds are merged afterwards (folding
  // does not depend on the order of the items).
  std::vector<std::map<std::string, PathFacts>> partial(static_cast<size_t>(threads));
  // Items above the lowest failed one cannot change the outcome: the
  // failure of the first failing item, as a pass in item order gives.
  FirstFailure failure;
#pragma omp parallel num_threads(threads)
  {
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    FoldingSink sink(partial[t]);
    summary_walk::StreamingWalk<FoldingSink> walk(sink);
#pragma omp for schedule(static)
    for (size_t i = 0; i < n; ++i) {
      if (i > failure.lowest() || metadata[i].empty()) continue;
      failure.Run(i, [&] {
        sink.SetList(list_ids[i]);
        walk.Run(metadata[i]);
      });
    }
  }
  failure.RethrowIfAny();

  paths_ = std::move(partial[0]);
  for (size_t t = 1; t < partial.size(); ++t) {
    for (auto& [path, lists] : partial[t]) {
      PathFacts& into = paths_[path];
      for (auto& [list_id, facts] : lists) {
        ListFacts& to = into[list_id];
        to.merge_min = std::min(to.merge_min, facts.merge_min);
        to.merge_max = std::max(to.merge_max, facts.merge_max);
        to.test_min = std::min(to.test_min, facts.test_min);
        to.test_max = std::max(to.test_max, facts.test_max);
        to.hashes.insert(to.hashes.end(), facts.hashes.begin(), facts.hashes.end());
      }
    }
  }
  for (auto& [path, lists] : paths_) {
    for (auto& [list_id, facts] : lists) {
      std::sort(facts.hashes.begin(), facts.hashes.end());
      facts.hashes.erase(std::unique(facts.hashes.begin(), facts.hashes.end()), facts.hashes.end());
    }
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
  if (!stored.empty()) {
    // Read where it lies: the cost follows the lists this upsert touches
    // and the copy of the buffer, not a decoding of every list.
    VerifyStoredSummary(stored);
    const StoredSummary in_place(stored);
    if (in_place.usable()) return in_place.WidenedBy(facts) ? in_place.Merged(facts) : stored;
    map = DecodeStoredSummary(stored);
    if (!Widens(map, facts)) return stored;
  }
  MergeFacts(map, facts);
  return WriteFieldSummaryBuffer(map);
}

}  // namespace tavrel

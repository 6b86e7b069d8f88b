#include "filter/prefilter_cache.h"

#include <utility>

namespace tavrel {

namespace {

// What a decoded summary holds on the heap, near enough to bound it.
size_t HeldBytes(const std::string& path, const FieldSummaryMap& summary) {
  // A map node carries its links besides the entry.
  constexpr size_t kNodeBytes = sizeof(FieldSummaryMap::value_type) + 4 * sizeof(void*);
  size_t bytes = path.size() + summary.size() * kNodeBytes;
  for (const auto& entry : summary) bytes += entry.second.value_hashes.capacity() * sizeof(uint32_t);
  return bytes;
}

size_t HeldBytes(const KeptLists& kept) {
  size_t bytes = kept.lists.capacity() * sizeof(uint32_t);
  for (const Codebook& codebook : kept.restricted.coarse_codebooks) {
    bytes += codebook.centroids.data.capacity() * sizeof(float);
  }
  return bytes;
}

}  // namespace

void PrefilterCache::Check(const std::vector<uint8_t>& stamp) {
  if (stamp.empty() || stamp != stamp_) {
    Forget();
    stamp_ = stamp;
  } else if (summary_bytes_ > kMaxHeldBytes) {
    // Dropped only here, before a query asks for its paths, so that none it
    // holds goes while it judges. Judgements made stay: they hold their own
    // result.
    summaries_.clear();
    absent_.clear();
    summary_bytes_ = 0;
  }
}

void PrefilterCache::Forget() {
  stamp_.clear();
  summaries_.clear();
  absent_.clear();
  summary_bytes_ = 0;
  judged_.clear();
  kept_bytes_ = 0;
}

const PrefilterCache::Judged* PrefilterCache::Find(const std::string& filter_text) const {
  const auto found = judged_.find(filter_text);
  return found == judged_.end() ? nullptr : &found->second;
}

void PrefilterCache::Remember(const std::string& filter_text, Judged judged) {
  if (stamp_.empty()) return;
  const size_t bytes = filter_text.size() + HeldBytes(*judged.kept);
  if (judged_.size() >= kMaxFilters || kept_bytes_ + bytes > kMaxHeldBytes) {
    judged_.clear();
    kept_bytes_ = 0;
  }
  if (judged_.insert_or_assign(filter_text, std::move(judged)).second) kept_bytes_ += bytes;
}

std::vector<std::string> PrefilterCache::Missing(const std::set<std::string>& paths) const {
  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    if (summaries_.count(path) == 0 && absent_.count(path) == 0) missing.push_back(path);
  }
  return missing;
}

void PrefilterCache::Hold(const std::string& path, FieldSummaryMap summary) {
  summary_bytes_ += HeldBytes(path, summary);
  summaries_.insert_or_assign(path, std::move(summary));
}

void PrefilterCache::HoldAbsent(const std::string& path) {
  if (absent_.insert(path).second) summary_bytes_ += path.size();
}

}  // namespace tavrel

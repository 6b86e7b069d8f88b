// IndexEngine: reading lists from the cache and the stores (the cold
// fetch itself is engine/cold_fetch.h).
#include "engine/index_engine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/team_size.h"
#include "engine/merge.h"
#include "engine/number_text.h"
#include "engine/work_costs.h"

namespace tavrel {

namespace {

// What a cold fetch's per-entry arrays may hold and still be kept for the
// next fetch: about what a batch reading every stored item once takes
// (keys, record views, label pairs, entry order and its table, slot marks),
// and at least enough for a small index's batches.
constexpr uint64_t kMostScratchBytesPerItem = 128;
constexpr uint64_t kMinKeptScratchBytes = uint64_t{16} << 20;

}  // namespace

// ---------------------------------------------------------------------------
// Reading lists and summaries

CacheSplit IndexEngine::PrepareFetch(const std::vector<uint32_t>& list_ids) {
  for (uint32_t list : list_ids) {
    if (static_cast<int64_t>(list) >= vocab_size_) {
      LogAndThrow<std::invalid_argument>(*logger_, "List id " + Num(list) + " is not below the number of lists (" +
                                                  Num(static_cast<uint64_t>(vocab_size_)) + ")");
    }
  }
  // Counters read with the index-state entry at the start of this call are
  // taken as they are; any later fetch reads them again.
  if (counters_fresh_) {
    counters_fresh_ = false;
  } else {
    LoadCounterMap();
  }
  CacheSplit split = cache_.Split(list_ids, counters_);
  if (!split.cache_misses.empty()) {
    // The fetch's regions take the sleeping team's workers, whose wake-up
    // then runs beside the checks and seed selection before them: as many
    // as its widest region, the opening of its records, will claim work for.
    uint64_t entries = 0;
    for (uint32_t list : split.cache_misses) entries += counters_[list];
    const uint64_t record_bytes = static_cast<uint64_t>(payload_size_) + kBlobOverhead;
    busy_team_->Rouse(TeamForClaimedWork(OpenWorkNs(entries, entries * record_bytes), kClaimedWorkerNs));
    CheckCpuOnly();
    const size_t missed = split.cache_misses.size();
    if (static_cast<uint64_t>(vocab_size_) < missed) {
      LogAndThrow<std::invalid_argument>(*logger_, "Number of centroid not matching the number of seeds.",
                                    "Number of centroid not matching the number of seeds.\nCentroid Ids: " +
                                        Num(missed) + " Seeds: " + Num(static_cast<uint64_t>(vocab_size_)));
    }
    CheckTreeDepth(*logger_);
  }
  return split;
}

CandidateBatch IndexEngine::RetrieveItems(const std::vector<uint32_t>& list_ids) {
  CacheSplit split = PrepareFetch(list_ids);
  FetchedLists fetched;
  if (!split.cache_misses.empty()) {
    const std::shared_ptr<FetchScratch> scratch = TakeScratch();
    RowSlots slots(static_cast<uint64_t>(payload_size_), *scratch);
    fetched = FetchCold(Entries(), FetchRequest(split.cache_misses), slots, *scratch);
  }
  return MergeLists(list_ids, split, fetched);
}

std::shared_ptr<FetchScratch> IndexEngine::TakeScratch() {
  uint64_t stored = 0;
  for (uint32_t count : counters_) stored += count;
  return spare_scratch_->Take(std::max(kMinKeptScratchBytes, stored * kMostScratchBytesPerItem));
}

CandidateBatch IndexEngine::MergeLists(const std::vector<uint32_t>& list_ids, const CacheSplit& split,
                                       FetchedLists& fetched) {
  // Without the cache every list is fetched; unless lists share an item the
  // fetched rows are the result as they stand.
  if (!cache_.enabled() && !split.cache_misses.empty() && !fetched.shared_items) return std::move(fetched.rows);
  CandidateBatch result;
  result.token_indices.assign(list_ids.size() + 1, 0);
  const uint64_t num_results = split.hit_entry_count + fetched.rows.item_ids.size();
  try {
    MergeResults(MergeSources{list_ids, split, fetched.rows, fetched.moved},
                 MergeTarget{result, num_results, static_cast<uint64_t>(payload_size_), cache_, counters_});
  } catch (const std::exception& e) {
    LogAndThrow<std::runtime_error>(*logger_, std::string("Error in MergeResults: ") + e.what());
  }
  return result;
}

EntrySource IndexEngine::Entries() {
  EntrySource from;
  from.index_store = index_store_.get();
  from.data_store = data_store_.get();
  from.data_key = data_subkey_.data();
  from.tree_depth = static_cast<int32_t>(tree_depth_);
  from.entry_size = item_id_size_;
  from.payload_size = static_cast<uint64_t>(payload_size_);
  from.busy_team = busy_team_.get();
  from.logger = logger_;
  from.labels = &label_cache_;
  return from;
}

ColdFetchRequest IndexEngine::FetchRequest(const std::vector<uint32_t>& lists) {
  std::vector<uint32_t> counts(lists.size());
  for (size_t k = 0; k < lists.size(); ++k) counts[k] = counters_[lists[k]];
  return ColdFetchRequest{lists, std::move(counts), [this, &lists] { return SelectSeeds(lists); }};
}

}  // namespace tavrel

// IndexEngine::RetrieveLists: a request's lists viewed where they lie.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel_work.h"
#include "engine/index_engine.h"
#include "engine/late_rows.h"
#include "engine/payload_rows.h"
#include "engine/work_costs.h"

namespace tavrel {

namespace {


// Fetched rows whose payloads lie in a block of their own.
struct FetchedRows {
  std::shared_ptr<const CandidateBatch> rows;
  std::shared_ptr<const uint8_t> payloads;
};

// A cached block's rows; its payloads hold one vector per item.
ListRows RowsOf(const CachedList& block) {
  ListRows rows;
  rows.count = block.size();
  if (rows.count != 0) {
    rows.ids = block.item_ids.data();
    rows.metadata = block.metadata.data();
    // Only the pair kernels read these rows, through loads that may alias bytes.
    rows.vectors = reinterpret_cast<const float*>(block.payloads.data());
    rows.memo = &block.memo;
  }
  return rows;
}

// Fetched list j of `rows` (its entries token_indices[j] .. [j + 1]), with
// its vectors in `payloads` (`width` bytes per row), or none when the fetch
// kept no payloads.
ListRows FetchedListRows(const CandidateBatch& rows, size_t j, const uint8_t* payloads, uint64_t width) {
  ListRows view;
  const uint64_t begin = rows.token_indices[j];
  view.count = rows.token_indices[j + 1] - begin;
  if (view.count != 0) {
    view.ids = rows.item_ids.data() + begin;
    view.metadata = rows.metadata.data() + begin;
    // Only the pair kernels read these rows, through loads that may alias bytes.
    if (payloads != nullptr) view.vectors = reinterpret_cast<const float*>(payloads + begin * width);
  }
  return view;
}

}  // namespace

CandidateLists IndexEngine::RetrieveLists(const std::vector<uint32_t>& list_ids, RegionPlan* scan_region,
                                          bool names_later) {
  CacheSplit split = PrepareFetch(list_ids);
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  // Cached blocks keep every name.
  names_later = names_later && !cache_.enabled();
  FetchedLists fetched;
  std::shared_ptr<FetchScratch> scratch;
  if (!split.cache_misses.empty()) {
    scratch = TakeScratch();
    BlockSlots slots(width, spare_block_, *scratch, names_later);
    fetched = FetchCold(Entries(), FetchRequest(split.cache_misses), slots, *scratch);
  }

  // A fetch worth a team decrypted its records on one, whose workers the
  // scan right after may reuse.
  if (scan_region != nullptr) {
    const uint64_t n_fetched = fetched.rows.token_indices.empty() ? 0 : fetched.rows.token_indices.back();
    *scan_region = RegionPlan::Alone(busy_team_.get());
    scan_region->team_awake = WorthWakingATeam(OpenWorkNs(n_fetched, n_fetched * width));
  }
  // Only the merge drops an item met again in a later list of the request.
  bool may_share = fetched.MayShareItems();
  for (const CachedListPtr& block : split.cache_hit) may_share = may_share || block->may_share_items;
  bool in_place = !(list_ids.size() > 1 && may_share);
  for (const CachedListPtr& block : split.cache_hit) {
    in_place = in_place && block->payloads.size() == block->size() * width;
  }
  if (!in_place) {
    // The merge tells items apart by their ids: a fetch that named none is
    // made again with every name (lists sharing items are rare).
    if (!fetched.records.empty()) return RetrieveLists(list_ids, scan_region, false);
    if (fetched.payload_block) {
      // The merge reads the payloads from the rows.
      const uint8_t* block = fetched.payload_block.get();
      fetched.rows.payloads.data.assign(block, block + fetched.rows.item_ids.size() * width);
      fetched.rows.payloads.rows = fetched.rows.item_ids.size();
      fetched.payload_block.reset();
    }
    auto merged = std::make_shared<const CandidateBatch>(MergeLists(list_ids, split, fetched));
    const VectorRows vectors = PayloadVectorView(merged->payloads);
    return CandidateLists::Over(merged, vectors.data, vectors.cols);
  }

  if (width % sizeof(float) != 0) throw std::runtime_error("Stored payloads are not whole float32 vectors.");
  if (!fetched.records.empty()) return ViewNamedLater(fetched, std::move(scratch));
  auto rows = std::make_shared<const CandidateBatch>(std::move(fetched.rows));
  // The fetched payloads: in their own block, or the rows' payload matrix.
  const uint8_t* const payloads = fetched.payload_block ? fetched.payload_block.get() : rows->payloads.data.data();
  // What keeps a fetched list's rows alive: the rows, and the block if any.
  std::shared_ptr<const void> fetched_owner = rows;
  if (fetched.payload_block) {
    fetched_owner = std::make_shared<const FetchedRows>(FetchedRows{rows, fetched.payload_block});
  }
  CandidateLists out;
  out.set_dimension(width / sizeof(float));
  size_t hit = 0;
  size_t miss = 0;
  for (size_t i = 0; i < list_ids.size(); ++i) {
    if (split.hit_and_miss[i]) {
      const CachedListPtr& block = split.cache_hit[hit++];
      out.Add(RowsOf(*block), block);
      continue;
    }
    const uint64_t begin = rows->token_indices[miss];
    const uint64_t end = rows->token_indices[miss + 1];
    if (cache_.enabled()) {
      // The list goes into the cache as one block, which the scan then reads.
      auto block = CachedList::OfFetched(*rows, begin, end, payloads, width, width, fetched.moved[miss] != 0);
      out.Add(RowsOf(*block), block);
      cache_.InsertFetchedList(list_ids[i], counters_[list_ids[i]], std::move(block));
    } else {
      out.Add(FetchedListRows(*rows, miss, payloads, width), fetched_owner);
    }
    ++miss;
  }
  return out;
}

CandidateLists IndexEngine::ViewNamedLater(FetchedLists& fetched, std::shared_ptr<FetchScratch> scratch) {
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  auto late = std::make_shared<LateRows>(std::move(fetched.rows), std::move(fetched.records), std::move(scratch));
  late->payloads = std::move(fetched.payload_block);
  const uint8_t* const payloads = late->payloads ? late->payloads.get() : late->batch.payloads.data.data();
  const std::shared_ptr<const LateRows> rows = std::move(late);
  CandidateLists out;
  out.set_dimension(width / sizeof(float));
  const size_t n_lists = rows->batch.token_indices.size() - 1;
  for (size_t j = 0; j < n_lists; ++j) {
    ListRows view = UnnamedListRows(rows->batch, j);
    // Only the pair kernels read these rows, through loads that may alias bytes.
    if (view.count != 0) view.vectors = reinterpret_cast<const float*>(payloads + rows->batch.token_indices[j] * width);
    out.Add(view, rows);
  }
  out.set_late_names(std::make_shared<const LateNames>(RecordNamer(rows, data_subkey_.data(), width)));
  return out;
}

namespace {

// The scored rows as lists viewed for a scan, and what names the few
// items that make a result when the records were viewed in the store.
void ViewScoredRows(FetchedLists& fetched, size_t n_lists, uint64_t width, IndexEngine::ScoredLists& out,
                    std::shared_ptr<FetchScratch> scratch,
                    std::function<void(const std::vector<uint64_t>&, const std::vector<ByteView>&, LateNames&)> name) {
  CandidateLists lists;
  lists.set_dimension(width / sizeof(float));
  out.name_items = nullptr;
  if (fetched.records.empty()) {
    auto rows = std::make_shared<CandidateBatch>(std::move(fetched.rows));
    for (size_t j = 0; j < n_lists; ++j) lists.Add(FetchedListRows(*rows, j, nullptr, width), rows);
  } else {
    auto rows = std::make_shared<const LateRows>(std::move(fetched.rows), std::move(fetched.records),
                                                   std::move(scratch));
    for (size_t j = 0; j < n_lists; ++j) lists.Add(UnnamedListRows(rows->batch, j), rows);
    auto names = std::make_shared<LateNames>();
    lists.set_late_names(names);
    out.name_items = [name = std::move(name), rows, names](const std::vector<uint64_t>& items) {
      name(items, rows->records, *names);
    };
  }
  out.lists = std::move(lists);
}

}  // namespace

bool IndexEngine::RetrieveScored(const std::vector<uint32_t>& list_ids, const PayloadScore& score,
                                 ScoredLists& out, const RecordKeep* keep) {
  if (cache_.enabled()) return false;
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  if (width % sizeof(float) != 0) throw std::runtime_error("Stored payloads are not whole float32 vectors.");
  CacheSplit split = PrepareFetch(list_ids);
  if (!split.cache_hit.empty() || split.cache_misses.size() != list_ids.size()) return false;
  std::shared_ptr<FetchScratch> scratch = TakeScratch();
  ScoreSlots slots(width, score, *scratch, keep);
  FetchedLists fetched = FetchCold(Entries(), FetchRequest(split.cache_misses), slots, *scratch);
  // As RetrieveLists: only the merge drops an item met again in a later list.
  if (list_ids.size() > 1 && fetched.MayShareItems()) return false;
  const uint64_t n_items = fetched.rows.token_indices.back();
  if (fetched.scores.size() != n_items || (!fetched.records.empty() && fetched.records.size() != n_items)) {
    throw std::logic_error("A scored fetch gave another number of scores or records than items");
  }

  out.scores = std::move(fetched.scores);
  ViewScoredRows(fetched, list_ids.size(), width, out, std::move(scratch),
                 [this](const std::vector<uint64_t>& items, const std::vector<ByteView>& records,
                        LateNames& names) { NameScoredItems(items, records, names); });
  return true;
}

bool IndexEngine::RetrieveBatchScored(const std::vector<uint32_t>& list_ids,
                                      const std::function<bool(const std::vector<uint64_t>& starts)>& begin,
                                      const EntryScore& score, ScoredLists& out) {
  if (cache_.enabled() || batch_scoring_declined_) return false;
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  if (width % sizeof(float) != 0) throw std::runtime_error("Stored payloads are not whole float32 vectors.");
  // Only a store that shows its records where it keeps them lets each
  // entry's record be scored in its own slot.
  if (!data_store_->SpeedHooks().ReaderForThreads()) return false;
  CacheSplit split = PrepareFetch(list_ids);
  if (!split.cache_hit.empty() || split.cache_misses.size() != list_ids.size()) return false;
  ColdFetchRequest request = FetchRequest(split.cache_misses);
  std::vector<uint64_t> starts(list_ids.size() + 1, 0);
  for (size_t j = 0; j < list_ids.size(); ++j) starts[j + 1] = starts[j] + request.counts[j];
  // Lists without entries read nothing to score, and say nothing of the
  // lists of later batches.
  if (starts.back() == 0 || !begin(starts)) return false;
  std::shared_ptr<FetchScratch> scratch = TakeScratch();
  FetchedLists fetched;
  std::vector<uint64_t> item_entries;
  if (!FetchScoredInChunks(list_ids, request, starts, score, *scratch, fetched, item_entries)) {
    batch_scoring_declined_ = true;
    return false;
  }
  out.item_entries = std::move(item_entries);
  const uint64_t n_items = fetched.rows.token_indices.back();
  const uint64_t n_entries = out.item_entries.empty() ? n_items : out.item_entries.size();
  if (n_entries != n_items || (!fetched.records.empty() && fetched.records.size() != n_items)) {
    throw std::logic_error("A scored batch fetch gave other rows than its entries");
  }
  ViewScoredRows(fetched, list_ids.size(), width, out, std::move(scratch),
                 [this](const std::vector<uint64_t>& items, const std::vector<ByteView>& records,
                        LateNames& names) { NameScoredItems(items, records, names); });
  return true;
}

void IndexEngine::NameScoredItems(const std::vector<uint64_t>& items, const std::vector<ByteView>& records,
                                  LateNames& names) {
  for (uint64_t item : items) {
    if (item >= records.size()) throw std::out_of_range("Item " + std::to_string(item) + " was not fetched");
  }
  const std::vector<uint64_t> added = names.Add(items);
  std::vector<ByteView> views;
  views.reserve(added.size());
  for (uint64_t item : added) views.push_back(records[item]);
  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  std::vector<uint8_t> named(added.size(), 0);
  // The named records lie apart in the store and out of every cache (the
  // fetch that read them went on through many more), so each costs its
  // read from memory besides its opening.
  RegionPlan region;
  region.added_ns_per_item = kUncachedRecordNs;
  DecryptEach(
      views, data_subkey_.data(),
      [&](uint64_t j, const uint8_t* plaintext, uint64_t size) {
        DataRecordView view;
        if (!GetDataRecord(ByteView(plaintext, size), payload_size, &view)) return;
        names.IdSlot(added[j])->assign(view.id);
        names.TextSlot(added[j])->assign(view.metadata);
        named[j] = 1;
      },
      WorkPlan(region));
  // Each of these records was read moments ago.
  if (std::find(named.begin(), named.end(), 0) != named.end()) {
    throw std::runtime_error("An item record read for this query could not be read again");
  }
}

}  // namespace tavrel

// IndexEngine::RetrieveInChunks: a batch's lists fetched, handed over and
// released a chunk of lists at a time; FetchScoredInChunks: a scored
// batch's lists fetched and scored the same way.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/batch_score_slots.h"
#include "engine/index_engine.h"
#include "engine/late_rows.h"
#include "engine/work_costs.h"

namespace tavrel {

namespace {

// What an entry holds while its chunk is read, beside its payload: its
// data key, record view, label pair, place in the entry order and slot
// marks (engine/fetch_scratch.h), and its record view kept for naming.
constexpr uint64_t kChunkEntryBytes = 96;
// Chunks per request at the most, but for chunks of the engine's least
// size: each chunk costs its regions, a few milliseconds on a busy machine
// (bench/run.sh query-path, row "chunks"), while a chunk of an eighth of
// the request still holds a small part of the index's memory.
constexpr uint64_t kMostChunks = 8;

// Lists [begin, end) of a request.
struct ListChunk {
  size_t begin;
  size_t end;
};

// The request's lists in order, cut where the next list would take a chunk
// beyond `chunk_bytes` (each chunk holds at least one list).
std::vector<ListChunk> CutIntoChunks(const std::vector<uint32_t>& counts, uint64_t entry_bytes,
                                     uint64_t chunk_bytes) {
  std::vector<ListChunk> chunks;
  size_t begin = 0;
  uint64_t bytes = 0;
  for (size_t j = 0; j < counts.size(); ++j) {
    const uint64_t list_bytes = uint64_t{counts[j]} * entry_bytes;
    if (j > begin && bytes + list_bytes > chunk_bytes) {
      chunks.push_back({begin, j});
      begin = j;
      bytes = 0;
    }
    bytes += list_bytes;
  }
  if (begin < counts.size()) chunks.push_back({begin, counts.size()});
  return chunks;
}

}  // namespace

bool IndexEngine::RetrieveInChunks(const std::vector<uint32_t>& list_ids, const ChunkScan& scan,
                                   CandidateLists& names, NameItems& name_items) {
  // Records are named later only where the stores show them.
  if (cache_.enabled() || chunks_declined_ || item_id_size_ != static_cast<int64_t>(kLabelEntrySize) ||
      !data_store_->SpeedHooks().ReaderForThreads() || !index_store_->SpeedHooks().ReaderForThreads()) {
    return false;
  }
  const CacheSplit split = PrepareFetch(list_ids);
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  if (width % sizeof(float) != 0) throw std::runtime_error("Stored payloads are not whole float32 vectors.");
  const ColdFetchRequest whole = FetchRequest(split.cache_misses);  // the cache is off: every list
  uint64_t total = 0;
  for (uint32_t count : whole.counts) total += count;
  const uint64_t entry_bytes = width + kChunkEntryBytes;
  const uint64_t chunk_bytes = std::max(fetch_chunk_bytes_, total * entry_bytes / kMostChunks);
  // Each fetched item's record, by its number in the request.
  auto all = std::make_shared<LateRows>(CandidateBatch(), std::vector<ByteView>(total), nullptr);
  uint64_t first_item = 0;
  for (const ListChunk& chunk : CutIntoChunks(whole.counts, entry_bytes, chunk_bytes)) {
    const std::vector<uint32_t> lists(list_ids.begin() + chunk.begin, list_ids.begin() + chunk.end);
    ColdFetchRequest request{lists, std::vector<uint32_t>(whole.counts.begin() + chunk.begin,
                                                          whole.counts.begin() + chunk.end),
                             [this, &lists] { return SelectSeeds(lists); }};
    std::shared_ptr<FetchScratch> scratch = TakeScratch();
    BlockSlots slots(width, spare_block_, *scratch, true);
    FetchedLists fetched = FetchCold(Entries(), request, slots, *scratch);
    const uint64_t n_fetched = fetched.rows.token_indices.back();
    // Items met again in another list, or records not viewed (so named
    // already): the request takes RetrieveLists.
    if ((list_ids.size() > 1 && fetched.MayShareItems()) || fetched.records.size() != n_fetched) {
      chunks_declined_ = true;
      return false;
    }
    std::copy(fetched.records.begin(), fetched.records.end(), all->records.begin() + first_item);
    RegionPlan scan_region = RegionPlan::Alone(busy_team_.get());
    scan_region.team_awake = WorthWakingATeam(OpenWorkNs(n_fetched, n_fetched * width));
    scan(ViewNamedLater(fetched, std::move(scratch)), chunk.begin, first_item, scan_region);
    first_item += n_fetched;
  }
  names = CandidateLists();
  names.set_dimension(width / sizeof(float));
  ListRows every;
  every.count = first_item;
  names.Add(every, all);
  auto late = std::make_shared<LateNames>();
  names.set_late_names(late);
  name_items = [this, all, late](const std::vector<uint64_t>& items) { NameScoredItems(items, all->records, *late); };
  return true;
}

namespace {

// Appends a chunk's rows to `out` (rows [first_row, ...) of the request,
// lists [first_list, ...)), and each row's entry to item_entries once some
// chunk left an entry out (`chunk_entries`: the chunk's rows' entries, or
// empty when row i is the chunk's entry i).
void AppendScoredChunk(const FetchedLists& chunk, const std::vector<uint64_t>& chunk_entries, size_t first_list,
                       uint64_t first_entry, FetchedLists& out, std::vector<uint64_t>& item_entries) {
  const uint64_t first_row = out.records.size();
  const uint64_t rows = chunk.rows.token_indices.back();
  if (chunk.records.size() != rows) throw std::logic_error("A scored batch fetch gave other rows than its entries");
  if (!chunk_entries.empty() && item_entries.empty()) {
    // Every earlier row was its own entry.
    item_entries.reserve(first_row + rows);
    for (uint64_t row = 0; row < first_row; ++row) item_entries.push_back(row);
  }
  if (!chunk_entries.empty()) {
    for (uint64_t entry : chunk_entries) item_entries.push_back(first_entry + entry);
  } else if (!item_entries.empty()) {
    for (uint64_t row = 0; row < rows; ++row) item_entries.push_back(first_entry + row);
  }
  for (size_t k = 0; k + 1 < chunk.rows.token_indices.size(); ++k) {
    out.rows.token_indices[first_list + k + 1] = first_row + chunk.rows.token_indices[k + 1];
  }
  out.records.insert(out.records.end(), chunk.records.begin(), chunk.records.end());
}

}  // namespace

bool IndexEngine::FetchScoredInChunks(const std::vector<uint32_t>& list_ids, const ColdFetchRequest& whole,
                                      const std::vector<uint64_t>& starts, const EntryScore& score,
                                      FetchScratch& scratch, FetchedLists& out, std::vector<uint64_t>& item_entries) {
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  const uint64_t total = starts.back();
  const uint64_t chunk_bytes = std::max(fetch_chunk_bytes_, total * kChunkEntryBytes / kMostChunks);
  out = FetchedLists();
  out.rows.token_indices.assign(list_ids.size() + 1, 0);
  out.rows.payloads.cols = width;
  out.records.reserve(total);
  item_entries.clear();
  for (const ListChunk& chunk : CutIntoChunks(whole.counts, kChunkEntryBytes, chunk_bytes)) {
    const std::vector<uint32_t> lists(list_ids.begin() + chunk.begin, list_ids.begin() + chunk.end);
    ColdFetchRequest request{lists, std::vector<uint32_t>(whole.counts.begin() + chunk.begin,
                                                          whole.counts.begin() + chunk.end),
                             [this, &lists] { return SelectSeeds(lists); }};
    // The chunk's entries are numbered from its first one in the request.
    const uint64_t first_entry = starts[chunk.begin];
    BatchScoreSlots slots(width, score, scratch, first_entry);
    FetchedLists fetched = FetchCold(Entries(), request, slots, scratch);
    // As RetrieveLists: only the merge drops an item met again in a later list.
    if (!slots.scored() || (list_ids.size() > 1 && fetched.MayShareItems())) return false;
    AppendScoredChunk(fetched, slots.row_entries(), chunk.begin, first_entry, out, item_entries);
    // The chunk's record array goes back to the scratch for the next chunk.
    fetched.records.clear();
    if (scratch.records.capacity() == 0) scratch.records.swap(fetched.records);
  }
  return true;
}

}  // namespace tavrel

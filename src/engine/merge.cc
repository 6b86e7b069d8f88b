#include "engine/merge.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/huge_pages.h"
#include "core/logger.h"
#include "engine/number_text.h"

namespace tavrel {

namespace {

// Logs the detailed line and throws the short message as E.
template <typename E>
[[noreturn]] void Fail(const std::string& message, const std::string& detail) {
  LogAndThrow<E>(message, message + "\n" + detail);
}

// Ids already written, in a flat table with linear probing sized once for
// all rows of a merge: no allocation per row. The ids are viewed, not
// copied, so they must outlive the set.
class IdSet {
 public:
  explicit IdSet(uint64_t ids) {
    while ((uint64_t{1} << bits_) < 2 * ids) ++bits_;
    slots_.assign(size_t{1} << bits_, Slot());
  }

  // False when `id` was inserted before.
  bool Insert(const std::string& id) {
    const uint64_t hash = std::hash<std::string_view>()(id);
    const size_t mask = slots_.size() - 1;
    for (size_t i = (hash * 0x9E3779B97F4A7C15ull) >> (64 - bits_);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == nullptr) {
        slot = {hash, &id};
        return true;
      }
      if (slot.hash == hash && *slot.id == id) return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const std::string* id = nullptr;
  };
  unsigned bits_ = 4;
  std::vector<Slot> slots_;
};

// Appends payload bytes a run at a time: rows that follow each other in
// their source are appended by one copy. The destination is reserved up
// front and never zero-filled first.
class RunAppender {
 public:
  explicit RunAppender(std::vector<uint8_t>& to) : to_(to) {}

  void Add(const uint8_t* from, uint64_t n) {
    if (length_ != 0 && from == from_ + length_) {
      length_ += n;
      return;
    }
    Flush();
    from_ = from;
    length_ = n;
  }
  // Made before the source rows may go away.
  void Flush() {
    if (length_ != 0) to_.insert(to_.end(), from_, from_ + length_);
    length_ = 0;
  }

 private:
  std::vector<uint8_t>& to_;
  const uint8_t* from_ = nullptr;
  uint64_t length_ = 0;
};

class Merger {
 public:
  Merger(uint64_t num_results, uint64_t payload_size, bool dedupe, CandidateBatch& out)
      : num_results_(num_results), payload_size_(payload_size), dedupe_(dedupe), out_(out),
        seen_(dedupe ? num_results : 0), appender_(out.payloads.data) {}

  uint64_t row() const { return row_; }

  // Made before each row is looked at.
  void CheckRoom() const {
    if (row_ >= num_results_) {
      Fail<std::out_of_range>("Exceeded allocated size for merged_results.",
                              "current_result_index: " + Num(row_) + "\nnum_results: " + Num(num_results_));
    }
  }

  // Writes one row unless its item was already written for an earlier list.
  // `id` and `payload` must outlive the merger's next Flush.
  void Put(const std::string& id, const uint8_t* payload, const std::string& metadata) {
    if (dedupe_ && !seen_.Insert(id)) return;
    out_.item_ids[row_] = id;
    if (payload_size_ != 0) appender_.Add(payload, payload_size_);
    out_.metadata[row_] = metadata;
    ++row_;
  }

  void Flush() { appender_.Flush(); }

 private:
  uint64_t num_results_;
  uint64_t payload_size_;
  bool dedupe_;
  CandidateBatch& out_;
  IdSet seen_;
  RunAppender appender_;
  uint64_t row_ = 0;
};

void CheckSizes(const std::vector<uint32_t>& query_tokens, const std::vector<bool>& hit_and_miss,
                const std::vector<CachedListPtr>& cache_hit, const std::vector<uint32_t>& cache_misses) {
  if (hit_and_miss.size() != query_tokens.size()) {
    Fail<std::invalid_argument>("Size mismatch: query_tokens and hit_and_miss must have the same size.",
                                "query_tokens size: " + Num(query_tokens.size()) +
                                    "\nhit_and_miss size: " + Num(hit_and_miss.size()));
  }
  const uint64_t hits = static_cast<uint64_t>(std::count(hit_and_miss.begin(), hit_and_miss.end(), true));
  const uint64_t misses = hit_and_miss.size() - hits;
  if (!cache_hit.empty() && cache_hit.size() != hits) {
    Fail<std::invalid_argument>("Size mismatch: cache_hit must match the number of hits.",
                                "cache_hit size: " + Num(cache_hit.size()) + "\nhit_and_miss count: " + Num(hits));
  }
  if (!cache_misses.empty() && cache_misses.size() != misses) {
    Fail<std::invalid_argument>("Size mismatch: cache_misses must match the number of misses.",
                                "cache_misses size: " + Num(cache_misses.size()) +
                                    "\nhit_and_miss count: " + Num(misses));
  }
}

// Sizes the merged batch for `num_results` rows of `payload_size` bytes and
// `n_lists` lists; rows are trimmed to those written once the merge ends.
void PrepareMerged(uint64_t num_results, uint64_t payload_size, size_t n_lists, CandidateBatch& merged) {
  merged.item_ids.assign(num_results, std::string());
  merged.payloads.cols = payload_size;
  merged.payloads.data.clear();
  merged.payloads.data.reserve(num_results * payload_size);
  // Written once into fresh memory: huge pages save most of its page faults.
  AdviseHugePages(merged.payloads.data.data(), merged.payloads.data.capacity());
  merged.metadata.assign(num_results, std::string());
  merged.token_indices.assign(n_lists + 1, 0);
}

// Rows of a cached block, in order.
void MergeCachedList(const CachedList& block, uint64_t payload_size, Merger& merger) {
  for (size_t r = 0; r < block.size(); ++r) {
    merger.CheckRoom();
    if (block.PayloadSize(r) < payload_size) {
      Fail<std::length_error>("Insufficient payload size for item_id: " + block.item_ids[r],
                              "token payload size: " + Num(block.PayloadSize(r)) +
                                  "\npayload_size: " + Num(payload_size));
    }
    merger.Put(block.item_ids[r], block.Payload(r), block.metadata[r]);
  }
  merger.Flush();
}

// Rows begin .. end of the fetched lists, in order.
void MergeFetchedList(const CandidateBatch& fetched, uint64_t begin, uint64_t end, uint64_t payload_size,
                      Merger& merger) {
  const uint64_t fetched_bytes = fetched.payloads.rows * fetched.payloads.cols;
  for (uint64_t r = begin; r < end; ++r) {
    merger.CheckRoom();
    if (r >= fetched.item_ids.size()) {
      Fail<std::out_of_range>("Cache miss result index out of bounds.",
                              "cache miss index: " + Num(r) +
                                  "\ncache_miss_result.item_ids.size(): " + Num(fetched.item_ids.size()));
    }
    const std::string& id = fetched.item_ids[r];
    const uint64_t start = r * fetched.payloads.cols;
    if (start + payload_size > fetched_bytes) {
      Fail<std::length_error>("Payload extraction index out of bounds for item_id: " + id,
                              "start_idx: " + Num(start) + "\nend_idx: " + Num(start + payload_size) +
                                  "\ncache_miss_result.payloads.size(): " + Num(fetched_bytes));
    }
    if (r >= fetched.metadata.size()) {
      Fail<std::out_of_range>("Metadata index out of bounds for item_id: " + id,
                              "metadata index: " + Num(r) +
                                  "\ncache_miss_result.metadata.size(): " + Num(fetched.metadata.size()));
    }
    const uint8_t* payload = fetched.payloads.data.data() + start;
    merger.Put(id, payload, fetched.metadata[r]);
  }
  merger.Flush();
}

// Whether an item may stand in two lists of the request: some fetched list
// holds a moved item (or no one knows), or some hit block may share items.
bool MayShareItems(const MergeSources& from) {
  bool may_share = from.fetched_moved.size() != from.split.cache_misses.size();
  for (uint8_t moved : from.fetched_moved) may_share = may_share || moved != 0;
  for (const CachedListPtr& block : from.split.cache_hit) {
    may_share = may_share || block == nullptr || block->may_share_items;
  }
  return may_share;
}

// Hit list `hit` of the split, in order.
void MergeHit(const MergeSources& from, size_t hit, uint64_t payload_size, Merger& merger) {
  const std::vector<CachedListPtr>& blocks = from.split.cache_hit;
  if (hit >= blocks.size()) {
    Fail<std::out_of_range>("Cache hit index out of bounds.",
                            "cache_hit_index: " + Num(hit) + "\ncache_hit.size(): " + Num(blocks.size()));
  }
  MergeCachedList(*blocks[hit], payload_size, merger);
}

// Missed list `miss` of the split, in order, then into the cache as one block.
void MergeMiss(const MergeSources& from, const MergeTarget& into, size_t miss, Merger& merger) {
  const std::vector<uint32_t>& misses = from.split.cache_misses;
  if (miss >= misses.size()) {
    Fail<std::out_of_range>("Cache miss index out of bounds.",
                            "cache_miss_index: " + Num(miss) + "\ncache_misses.size(): " + Num(misses.size()));
  }
  const CandidateBatch& fetched = from.fetched;
  if (miss + 1 >= fetched.token_indices.size()) {
    Fail<std::out_of_range>("Cache miss token index out of bounds.",
                            "cache_miss_index: " + Num(miss) +
                                "\ncache_miss_result.token_indices.size(): " + Num(fetched.token_indices.size()));
  }
  const uint64_t begin = fetched.token_indices[miss];
  const uint64_t end = fetched.token_indices[miss + 1];
  MergeFetchedList(fetched, begin, end, into.payload_size, merger);
  if (!into.cache.enabled()) return;
  // Every row was checked by the merge, so the block may copy them.
  const std::vector<uint8_t>& moved = from.fetched_moved;
  const bool may_share = moved.size() != misses.size() || moved[miss] != 0;
  const uint32_t list = misses[miss];
  into.cache.InsertFetchedList(list, into.counters.at(list),
                               CachedList::OfFetched(fetched, begin, end, fetched.payloads.data.data(),
                                                     fetched.payloads.cols, into.payload_size, may_share));
}

}  // namespace

void MergeResults(const MergeSources& from, const MergeTarget& into) {
  const std::vector<uint32_t>& lists = from.lists;
  CandidateBatch& merged = into.merged;
  Merger merger(into.rows, into.payload_size, lists.size() > 1 && MayShareItems(from), merged);
  try {
    CheckSizes(lists, from.split.hit_and_miss, from.split.cache_hit, from.split.cache_misses);
    PrepareMerged(into.rows, into.payload_size, lists.size(), merged);
    size_t hit = 0;
    size_t miss = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (from.split.hit_and_miss[i]) {
        MergeHit(from, hit++, into.payload_size, merger);
      } else {
        MergeMiss(from, into, miss++, merger);
      }
      merged.token_indices[i + 1] = merger.row();
    }
  } catch (const std::exception& e) {
    LogAndThrow(std::string("Error in MergeResults: ") + e.what() + " current_result_index: " + Num(merger.row()));
  }
  // Rows of items kept at an earlier list are not written: trim to what was.
  const uint64_t rows = merger.row();
  merged.item_ids.resize(rows);
  merged.metadata.resize(rows);
  merged.payloads.rows = rows;
  merged.payloads.data.resize(rows * into.payload_size);
}

}  // namespace tavrel

// The k nearest candidates of one query, as the list scan collects them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "search/ranking.h"

namespace tavrel {

// Entries order by (distance, id, metadata text): strings compare byte by
// byte, a shorter prefix first; NaN distances come after every number. The
// holder is a max-heap under that order with at most k entries. A candidate
// enters while fewer than k are held; once full, only a strictly smaller
// distance than the greatest entry's displaces that entry, so a candidate
// at the greatest kept distance is dropped whatever its id.
//
// Entries name items by position in the candidate batch, so offering a
// candidate copies no string. One holder serves one worker, query after query.
class TopKHolder {
 public:
  struct Entry {
    float distance;
    uint64_t item;
  };

  // ids and metadata are the batch's, one per item; metadata may be empty
  // (every text then counts as empty). Both must outlive the holder.
  TopKHolder(const std::vector<std::string>& ids, const std::vector<std::string>& metadata) noexcept
      : ids_(ids), metadata_(metadata) {}

  // Empties the holder for a query keeping at most k entries.
  void Reset(uint64_t k) {
    k_ = k;
    heap_.clear();
    heap_.reserve(k);
  }

  void Offer(float distance, uint64_t item) {
    if (heap_.size() < k_) {
      heap_.push_back({distance, item});
      std::push_heap(heap_.begin(), heap_.end(), Less());
    } else if (k_ != 0 && DistanceLess(distance, heap_.front().distance)) {
      std::pop_heap(heap_.begin(), heap_.end(), Less());
      heap_.back() = {distance, item};
      std::push_heap(heap_.begin(), heap_.end(), Less());
    }
  }

  // The held entries in ascending order; the holder must be Reset before reuse.
  const std::vector<Entry>& SortAscending() {
    std::sort_heap(heap_.begin(), heap_.end(), Less());
    return heap_;
  }

  const std::string& Metadata(uint64_t item) const {
    return metadata_.empty() ? kNoText : metadata_[item];
  }

 private:
  struct EntryLess {
    const TopKHolder* holder;
    bool operator()(const Entry& a, const Entry& b) const {
      if (DistanceLess(a.distance, b.distance)) return true;
      if (DistanceLess(b.distance, a.distance)) return false;
      const int by_id = holder->ids_[a.item].compare(holder->ids_[b.item]);
      if (by_id != 0) return by_id < 0;
      return holder->Metadata(a.item) < holder->Metadata(b.item);
    }
  };
  EntryLess Less() const { return EntryLess{this}; }

  static inline const std::string kNoText;

  const std::vector<std::string>& ids_;
  const std::vector<std::string>& metadata_;
  uint64_t k_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace tavrel

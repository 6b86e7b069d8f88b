// The k nearest candidates of one query, as the list scan collects them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/candidate_lists.h"
#include "search/ranking.h"

namespace tavrel {

// The rule the holder reproduces. A query's scan order is its probed lists
// in column order, each list's items ascending. Offered in that order to a
// max-heap of at most k entries, ordered by (distance, id, metadata text)
// with strings compared byte by byte (a shorter prefix first) and NaN
// distances after every number, a candidate enters while fewer than k are
// held, and once the heap is full only a strictly smaller distance than the
// greatest entry's displaces that entry: a candidate at the greatest kept
// distance is dropped whatever its id.
//
// What that heap ends with: call a candidate admitted when fewer than k
// candidates at or below its distance precede it in scan order; the heap
// ends with the k smallest admitted candidates by (distance, id, metadata).
// All candidates below D, the k-th smallest distance, are admitted and kept;
// at D the admitted ones are those among the first k candidates at or below
// D in scan order. So the result depends on the candidates and their scan
// positions only, not on the order in which they are offered: the holder
// takes candidates in any order, each with its position (probe column,
// batch row), keeps the 2k - 1 smallest by (distance, position), which hold
// every candidate below D and the first k at D, and applies the rule when
// the query is finished.
//
// Entries name items by their number among the candidates, so offering a
// candidate copies no string. One holder serves one query at a time.
class TopKHolder {
 public:
  // The scan order (distance, column, item) is kept packed: `key` holds the
  // distance as an unsigned number of the same order (every NaN one value
  // above all numbers, -0 as +0) over the column, so that the order is two
  // integer comparisons without branches.
  struct Entry {
    uint64_t key;
    uint64_t item;     // the item's number among the candidates
    float distance;
    uint32_t column;   // probe column of the item's list: with `item`, the scan position
  };

  // The candidates must outlive the holder.
  explicit TopKHolder(const CandidateLists& candidates) noexcept : candidates_(&candidates) {}

  // Empties the holder for a query keeping at most k entries (k < 2^63).
  void Reset(uint64_t k) {
    k_ = k;
    capacity_ = k == 0 ? 0 : 2 * k - 1;
    heap_.clear();
    heap_.reserve(std::min<uint64_t>(capacity_, kReserveLimit));  // a huge k grows only with what arrives
    greatest_ = std::numeric_limits<float>::infinity();
  }

  void Offer(float distance, uint64_t column, uint64_t item) {
    // Most candidates of a long scan lie beyond the greatest kept distance:
    // one comparison turns them away (false for NaN on either side, which
    // takes the full comparison).
    if (distance > greatest_) return;
    Keep(Entry{KeyOf(distance, column), item, distance, static_cast<uint32_t>(column)});
  }

  // Offers what another holder of the same query kept (before its Finish):
  // a holder keeps the smallest of what it was offered by the scan order,
  // so holders that shared out a query's candidates, merged, keep exactly
  // what one holder offered them all would.
  void Merge(const TopKHolder& other) {
    for (const Entry& entry : other.heap_) {
      if (!(entry.distance > greatest_)) Keep(entry);
    }
  }

  // Offers items first .. first + count - 1 of one list at `column`, with
  // their distances. Most chunks of a long scan lie wholly beyond the
  // greatest kept distance: one vector comparison turns each away.
  void OfferRun(const float* distances, uint64_t count, uint64_t column, uint64_t first) {
    constexpr uint64_t kChunk = 8;
    uint64_t j = 0;
    for (; j + kChunk <= count; j += kChunk) {
      bool any = false;
      for (uint64_t i = 0; i < kChunk; ++i) any |= !(distances[j + i] > greatest_);  // NaN counts as any
      if (!any) continue;
      for (uint64_t i = 0; i < kChunk; ++i) Offer(distances[j + i], column, first + j + i);
    }
    for (; j < count; ++j) Offer(distances[j], column, first + j);
  }

  // Exchanges what the two holders keep (their query's entries and k),
  // each holder keeping the candidates it names items among: a scan of a
  // batch's lists chunk by chunk carries each query's holder from one
  // chunk's scan to the next this way.
  void SwapHeld(TopKHolder& other) noexcept {
    std::swap(k_, other.k_);
    std::swap(capacity_, other.capacity_);
    std::swap(greatest_, other.greatest_);
    heap_.swap(other.heap_);
  }

  // The entries kept so far, in no order; Finish chooses from them.
  const std::vector<Entry>& held() const { return heap_; }

  // The kept entries, ascending by (distance, id, metadata); the holder must
  // be Reset before reuse.
  const std::vector<Entry>& Finish() {
    std::sort(heap_.begin(), heap_.end(), ScanOrder{});
    if (heap_.size() > k_) KeepAdmitted();
    std::sort(heap_.begin(), heap_.end(), ResultLess{this});
    return heap_;
  }

  const std::string& Id(uint64_t item) const { return candidates_->Id(item); }
  const std::string& Metadata(uint64_t item) const { return candidates_->Metadata(item); }

 private:
  void Keep(const Entry& entry) {
    if (heap_.size() < capacity_) {
      heap_.push_back(entry);
      std::push_heap(heap_.begin(), heap_.end(), ScanOrder{});
      if (heap_.size() == capacity_) greatest_ = heap_.front().distance;
    } else if (capacity_ != 0 && ScanLess(entry, heap_.front())) {
      ReplaceGreatest(entry);
      greatest_ = heap_.front().distance;
    }
  }

  static bool Before(const Entry& a, const Entry& b) {
    return a.column != b.column ? a.column < b.column : a.item < b.item;
  }
  // Columns are below 2^31: a plan's width never exceeds its lists.
  static uint64_t KeyOf(float distance, uint64_t column) {
    uint32_t bits;
    const float d = distance + 0.0f;  // -0 becomes +0
    std::memcpy(&bits, &d, sizeof bits);
    // Negative numbers reversed below the positive ones, which keep their order.
    bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    if (std::isnan(distance)) bits = 0xFFFFFFFFu;
    return static_cast<uint64_t>(bits) << 32 | column;
  }
  static bool ScanLess(const Entry& a, const Entry& b) {
    return (a.key < b.key) | ((a.key == b.key) & (a.item < b.item));
  }
  // The same order as an object, so that the heap algorithms inline it.
  struct ScanOrder {
    bool operator()(const Entry& a, const Entry& b) const { return ScanLess(a, b); }
  };

  // The full heap's greatest entry gives way to `entry`, which is smaller:
  // one pass down from the top instead of a pop and a push. The heap keeps
  // the same entries either way, and only they matter: Finish sorts them.
  void ReplaceGreatest(const Entry& entry) {
    const uint64_t n = heap_.size();
    Entry* h = heap_.data();
    uint64_t i = 0;
    for (;;) {
      uint64_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n) child += ScanLess(h[child], h[child + 1]);
      if (!ScanLess(entry, h[child])) break;
      h[i] = h[child];
      i = child;
    }
    h[i] = entry;
  }

  struct ResultLess {
    const TopKHolder* holder;
    bool operator()(const Entry& a, const Entry& b) const {
      if (DistanceLess(a.distance, b.distance)) return true;
      if (DistanceLess(b.distance, a.distance)) return false;
      const int by_id = holder->Id(a.item).compare(holder->Id(b.item));
      if (by_id != 0) return by_id < 0;
      return holder->Metadata(a.item) < holder->Metadata(b.item);
    }
  };

  // heap_ is sorted by (distance, position) and holds more than k entries:
  // keeps those below D and the k - (that many) smallest admitted at D.
  void KeepAdmitted() {
    const float boundary = heap_[k_ - 1].distance;
    const auto at_boundary = [boundary](const Entry& e) {
      return !DistanceLess(e.distance, boundary) && !DistanceLess(boundary, e.distance);
    };
    uint64_t below = 0;
    while (!at_boundary(heap_[below])) ++below;  // below < k: entry k - 1 is at D
    uint64_t boundary_end = k_;
    while (boundary_end < heap_.size() && at_boundary(heap_[boundary_end])) ++boundary_end;

    // Entries at D come in scan order; one is admitted while the entries
    // before it at or below D number fewer than k.
    earlier_.assign(heap_.begin(), heap_.begin() + below);
    std::sort(earlier_.begin(), earlier_.end(), Before);
    uint64_t admitted_end = below;
    uint64_t below_before = 0;
    for (uint64_t j = below; j < boundary_end; ++j) {
      while (below_before < below && Before(earlier_[below_before], heap_[j])) ++below_before;
      if (below_before + (j - below) >= k_) break;
      admitted_end = j + 1;
    }
    const auto first_admitted = heap_.begin() + below;
    std::partial_sort(first_admitted, heap_.begin() + k_, heap_.begin() + admitted_end, ResultLess{this});
    heap_.resize(k_);
  }

  static constexpr uint64_t kReserveLimit = 4096;

  const CandidateLists* candidates_;
  uint64_t k_ = 0;
  uint64_t capacity_ = 0;
  float greatest_ = std::numeric_limits<float>::infinity();  // the top's distance once full
  std::vector<Entry> heap_;
  std::vector<Entry> earlier_;  // the entries below D, in scan order
};

}  // namespace tavrel

// FetchFilter: a filter tested on each record as a scored fetch decrypts
// it, so items that fail it are never offered to the scan. Each thread that
// tests a text gets its own readers and regex scratch, owned by the filter
// and freed with it.
//
// An item cannot enter a query's k nearest once k kept items lie strictly
// nearer: each thread keeps the k smallest scores it kept, and shares the
// greatest of them once it has k; an item scored beyond its own or the
// shared one is only checked for being readable, not evaluated,
// where the filter's evaluation cannot raise an error (EvaluationNeverThrows),
// so leaving it out changes neither the results nor the failures.
//
// A text the filter cannot read, or an evaluation that throws, is not
// reported here: the item is left out and failed() turns true, and the
// caller takes the path that filters the fetched lists whole, which reports
// the failure as a filtering in item order does. After a failure no
// further text is tested.
//
// Threading: Keeps may run on many threads at once; failed() is read after
// they have finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "filter/filter.h"

namespace tavrel {

class FetchFilter {
 public:
  // `top_k`: the number of nearest items the query asks for; the scores
  // Keeps is given grow with distance (a NaN score is never passed over).
  FetchFilter(std::unique_ptr<const FilterMatcher> matcher, uint64_t top_k);
  ~FetchFilter();
  FetchFilter(const FetchFilter&) = delete;
  FetchFilter& operator=(const FetchFilter&) = delete;

  // Whether the item whose metadata text is `text` (empty: no metadata)
  // and whose score is `score` satisfies the filter and may be among the
  // nearest; false after any failure.
  bool Keeps(std::string_view text, float score) noexcept;
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Whether each item passed over had at least k kept items strictly
  // nearer, `kept_scores` being the scores of the items offered to the
  // scan (an item read twice in a list is tested twice but offered once,
  // so what each thread kept alone may overcount). False: the caller takes
  // the path that filters the fetched lists whole. Read after the fetch.
  bool PassedOverOnlyBeyondNearest(const std::vector<float>& kept_scores) const;

  // Keeps as a scored fetch calls it (`context`: the filter).
  static bool KeepsRecord(void* context, std::string_view text, float score) {
    return static_cast<FetchFilter*>(context)->Keeps(text, score);
  }

 private:
  struct Scratch;
  Scratch& ThreadScratch();
  // Lowers bound_ to `bound` where that is lower.
  void Lower(float bound);

  std::unique_ptr<const FilterMatcher> matcher_;
  // How many kept scores each thread holds to pass items over; 0: none.
  const uint64_t nearest_;
  const uint64_t serial_;  // tells this filter's scratch from an earlier filter's
  std::atomic<bool> failed_{false};
  // The least score beyond the k nearest some thread kept: no item scored
  // above it can be among the nearest.
  std::atomic<float> bound_{std::numeric_limits<float>::infinity()};
  std::mutex scratch_mutex_;
  std::vector<std::unique_ptr<Scratch>> scratch_;
};

// The matcher of `filter`; a "$regex" operand that does not compile is
// logged at CRITICAL and thrown, as FilterMatcher's constructor throws it.
std::unique_ptr<const FilterMatcher> LoggedMatcher(Json filter);

}  // namespace tavrel

// FetchFilter: a filter tested on each record as a scored fetch decrypts
// it, so items that fail it are never offered to the scan. Each thread that
// tests a text gets its own reader and regex scratch, owned by the filter
// and freed with it.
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
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "filter/filter.h"

namespace tavrel {

class FetchFilter {
 public:
  explicit FetchFilter(std::unique_ptr<const FilterMatcher> matcher);
  ~FetchFilter();
  FetchFilter(const FetchFilter&) = delete;
  FetchFilter& operator=(const FetchFilter&) = delete;

  // Whether the item whose metadata text is `text` (empty: no metadata)
  // satisfies the filter; false after any failure.
  bool Keeps(std::string_view text) noexcept;
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  struct Scratch;
  Scratch& ThreadScratch();

  std::unique_ptr<const FilterMatcher> matcher_;
  const uint64_t serial_;  // tells this filter's scratch from an earlier filter's
  std::atomic<bool> failed_{false};
  std::mutex scratch_mutex_;
  std::vector<std::unique_ptr<Scratch>> scratch_;
};

// The matcher of `filter`; a "$regex" operand that does not compile is
// logged at CRITICAL and thrown, as FilterMatcher's constructor throws it.
std::unique_ptr<const FilterMatcher> LoggedMatcher(Json filter);

}  // namespace tavrel

// The failure of the lowest-numbered item among work that threads share, so
// that a parallel pass fails as a pass over the items in order would.
//
// Workers run each item through Run(item, body) (or hand a failure to
// Capture); the failure of the lowest item wins, whatever thread met it
// first, and of two failures of one item the first captured stays. Nothing
// escapes Run, so no exception crosses an OpenMP region or a thread's
// body; the caller rethrows after the region:
//
//   FirstFailure failure;
//   #pragma omp parallel for
//   for (uint64_t i = 0; i < n; ++i) {
//     if (i > failure.lowest()) continue;  // the outcome is decided below i
//     failure.Run(i, [&] { Work(i); });
//   }
//   failure.RethrowIfAny();
//
// Capturing takes a lock held only to compare and store, so it may run on
// any thread: an OpenMP worker, a sleeping team's, a std::thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

namespace tavrel {

class FirstFailure {
 public:
  // lowest() while nothing failed.
  static constexpr uint64_t kNone = UINT64_MAX;

  FirstFailure() = default;
  FirstFailure(const FirstFailure&) = delete;
  FirstFailure& operator=(const FirstFailure&) = delete;

  // Runs body(); if it throws, captures the exception for `item`. Returns
  // whether the body returned.
  template <typename Body>
  bool Run(uint64_t item, Body&& body) noexcept {
    try {
      std::forward<Body>(body)();
      return true;
    } catch (...) {
      Capture(item, std::current_exception());
      return false;
    }
  }

  // Keeps `error` when `item` is below every item captured so far.
  void Capture(uint64_t item, std::exception_ptr error) noexcept {
    while (lock_.test_and_set(std::memory_order_acquire)) {
    }
    if (!first_ || item < first_item_) {
      first_item_ = item;
      first_ = std::move(error);
      lowest_.store(item, std::memory_order_relaxed);
    }
    lock_.clear(std::memory_order_release);
    failed_.store(true, std::memory_order_relaxed);
  }

  bool Failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

  // The lowest item captured so far (kNone before any): work on items above
  // it can no longer change the outcome.
  uint64_t lowest() const noexcept { return lowest_.load(std::memory_order_relaxed); }

  // After the work, on the calling thread: the lowest item's exception
  // (null when none failed), and the same rethrown.
  std::exception_ptr first() const noexcept { return first_; }
  void RethrowIfAny() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;  // guards first_item_ and first_
  uint64_t first_item_ = kNone;
  std::exception_ptr first_;
  std::atomic<uint64_t> lowest_{kNone};
  std::atomic<bool> failed_{false};
};

}  // namespace tavrel

// Carries exceptions out of OpenMP regions. An exception must never cross a
// region's boundary (the runtime would end the process), so every worker body
// runs through Run(), which keeps the first exception thrown by any worker;
// the calling thread rethrows it, with its type intact (std::bad_alloc stays
// std::bad_alloc), once the region has ended:
//
//   ParallelErrors errors;
//   #pragma omp parallel for
//   for (uint64_t i = 0; i < n; ++i) {
//     if (errors.Failed()) continue;  // the outcome is an error anyway
//     errors.Run([&] { Work(i); });
//   }
//   errors.RethrowIfAny();
//
// Worksharing constructs stay outside Run(): every thread of a team must
// reach them, whether or not its earlier work failed.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

namespace tavrel {

class ParallelErrors {
 public:
  ParallelErrors() = default;
  ParallelErrors(const ParallelErrors&) = delete;
  ParallelErrors& operator=(const ParallelErrors&) = delete;

  template <typename Body>
  void Run(Body&& body) noexcept {
    try {
      std::forward<Body>(body)();
    } catch (...) {
      Capture(std::current_exception());
    }
  }

  bool Failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

  // On the calling thread, after the region: throws the first captured exception.
  void RethrowIfAny() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  void Capture(std::exception_ptr error) noexcept {
#pragma omp critical(tavrel_parallel_errors)
    {
      if (!first_) first_ = std::move(error);
    }
    failed_.store(true, std::memory_order_relaxed);
  }

  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
};

}  // namespace tavrel

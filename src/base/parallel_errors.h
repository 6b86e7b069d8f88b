// Carries exceptions out of OpenMP regions. An exception must never cross a
// region's boundary (the runtime would end the process), so every worker body
// runs through Run(), which keeps the first exception thrown by any worker
// (a FirstFailure whose work is one item: the first captured stays);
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

#include <utility>

#include "base/first_failure.h"

namespace tavrel {

class ParallelErrors {
 public:
  ParallelErrors() = default;
  ParallelErrors(const ParallelErrors&) = delete;
  ParallelErrors& operator=(const ParallelErrors&) = delete;

  template <typename Body>
  void Run(Body&& body) noexcept {
    failure_.Run(0, std::forward<Body>(body));
  }

  bool Failed() const noexcept { return failure_.Failed(); }

  // On the calling thread, after the region: throws the first captured exception.
  void RethrowIfAny() { failure_.RethrowIfAny(); }

 private:
  FirstFailure failure_;
};

}  // namespace tavrel

// How a parallel step runs among the work around it, in one value that the
// caller who knows that work hands to the step: the plan of the step's
// region (its team's size, the sleeping team it takes on a busy machine)
// and the caller's serial work that runs inside the region beside the
// step's, so that the step's workers and that work overlap. A step reads
// its inputs and writes its outputs; everything about threads comes in here.
#pragma once

#include <functional>
#include <utility>

#include "base/parallel_errors.h"
#include "base/region_plan.h"

namespace tavrel {

struct WorkPlan {
  explicit WorkPlan(const RegionPlan& plan = RegionPlan(), std::function<void()> first = nullptr,
                    std::function<void()> second = nullptr)
      : region(plan), beside(std::move(first)), beside_too(std::move(second)) {}

  RegionPlan region;
  // Serial work the calling thread runs inside the step's region before it
  // joins the step (on a team of one: first). It must touch nothing the
  // step reads or writes.
  std::function<void()> beside;
  // More serial work, run at the same time as `beside` on a second thread
  // where the step has room for one (see the step), else after `beside` on
  // the calling thread, and not once `beside` failed.
  std::function<void()> beside_too;

  bool has_beside() const { return static_cast<bool>(beside) || static_cast<bool>(beside_too); }
  // Threads the pieces beside take when each has one of its own.
  int beside_threads() const { return (beside ? 1 : 0) + (beside_too ? 1 : 0); }
};

// Runs the pieces of `plan` that fall to thread `thread` of a region,
// their exceptions kept in `errors`: with `apart`, `beside` on thread 0 and
// `beside_too` on thread 1, else both on thread 0, one after the other.
inline void RunBeside(const WorkPlan& plan, int thread, bool apart, ParallelErrors& errors) noexcept {
  if (thread == 0) {
    if (plan.beside) errors.Run(plan.beside);
    if (!apart && plan.beside_too && !errors.Failed()) errors.Run(plan.beside_too);
  } else if (thread == 1 && apart && plan.beside_too) {
    errors.Run(plan.beside_too);
  }
}

}  // namespace tavrel

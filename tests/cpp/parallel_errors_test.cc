/*
 * Checks that an exception thrown inside an OpenMP loop body, run through ParallelErrors, reaches
 * the caller of the loop with its own type and message, and that nothing is thrown when no body
 * fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "base/parallel_errors.h"
#include "testing/team_size.h"

namespace tavrel {
namespace parallel_errors_test {

using namespace testing;

// A parallel loop whose body throws make(i) at every index i with i % every == every - 1.
template <typename Make>
void LoopThatThrows(uint64_t n, uint64_t every, Make make, std::atomic<uint64_t>& completed) {
  ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (uint64_t i = 0; i < n; ++i) {
    // Once Failed() reports true, the remaining indices skip their bodies, so `completed` counts
    // only the bodies that ran.
    if (errors.Failed()) continue;
    errors.Run([&] {
      if (i % every == every - 1) throw make(i);
      completed.fetch_add(1);
    });
  }
  errors.RethrowIfAny();
}

TEST(ParallelErrorsTest, ExceptionsOfWorkersReachTheCallerWithTheirType) {
  TeamSizeGuard threads(8);
  std::atomic<uint64_t> completed{0};
  EXPECT_THROW(LoopThatThrows(
                   1000, 7, [](uint64_t) { return std::bad_alloc(); }, completed),
               std::bad_alloc);

  try {
    // With n = 1000 and every = 1000, only i = 999 satisfies 999 % 1000 == 999, so the message
    // must be "index 999".
    LoopThatThrows(
        1000, 1000, [](uint64_t i) { return std::invalid_argument("index " + std::to_string(i)); },
        completed);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "index 999");
  }
}

TEST(ParallelErrorsTest, NoFailureRunsEveryBodyAndThrowsNothing) {
  TeamSizeGuard threads(8);
  std::atomic<uint64_t> completed{0};
  // With every = 501 and i < 500, i % 501 never reaches 500, so no body throws and all 500
  // complete.
  EXPECT_NO_THROW(LoopThatThrows(
      500, 501, [](uint64_t) { return std::runtime_error("never"); }, completed));
  EXPECT_EQ(completed.load(), 500u);
}

}  // namespace parallel_errors_test
}  // namespace tavrel

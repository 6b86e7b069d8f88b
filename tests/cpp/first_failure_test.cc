// FirstFailure: the failure of the lowest item wins, whatever order the
// failures come in and whatever thread meets them.
#include "base/first_failure.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/team_size.h"

namespace tavrel {
namespace first_failure_test {

// What a FirstFailure rethrows, as "<type>: <message>".
std::string Rethrown(FirstFailure& failure) {
  try {
    failure.RethrowIfAny();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  }
  return "nothing";
}

struct Captured {
  uint64_t item;
  const char* message;
};

struct OrderCase {
  const char* name;
  std::vector<Captured> captures;  // in the order they happen
  uint64_t lowest;
  std::string rethrown;
};

class FirstFailureOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FirstFailureOrder, KeepsTheLowestItemsFailure) {
  const OrderCase& c = GetParam();
  FirstFailure failure;
  for (const Captured& captured : c.captures) {
    failure.Capture(captured.item, std::make_exception_ptr(std::runtime_error(captured.message)));
  }
  EXPECT_EQ(failure.Failed(), !c.captures.empty());
  EXPECT_EQ(failure.lowest(), c.lowest);
  EXPECT_EQ(Rethrown(failure), c.rethrown);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, FirstFailureOrder,
    ::testing::Values(OrderCase{"none", {}, FirstFailure::kNone, "nothing"},
                      OrderCase{"one", {{4, "four"}}, 4, "runtime_error: four"},
                      OrderCase{"lower_later", {{9, "nine"}, {2, "two"}, {5, "five"}}, 2, "runtime_error: two"},
                      OrderCase{"lower_first", {{2, "two"}, {9, "nine"}}, 2, "runtime_error: two"},
                      OrderCase{"same_item_keeps_the_first", {{3, "first"}, {3, "second"}}, 3, "runtime_error: first"},
                      OrderCase{"item_zero", {{7, "seven"}, {0, "zero"}, {0, "again"}}, 0, "runtime_error: zero"},
                      OrderCase{"the_largest_item", {{FirstFailure::kNone, "last"}}, FirstFailure::kNone,
                                "runtime_error: last"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(FirstFailure, RunCapturesWhatTheBodyThrowsWithItsType) {
  FirstFailure failure;
  int ran = 0;
  EXPECT_TRUE(failure.Run(8, [&] { ++ran; }));
  EXPECT_FALSE(failure.Failed());
  EXPECT_FALSE(failure.Run(8, [] { throw std::bad_alloc(); }));
  EXPECT_FALSE(failure.Run(3, [] { throw std::invalid_argument("item 3"); }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(failure.lowest(), 3u);
  EXPECT_EQ(Rethrown(failure), "invalid_argument: item 3");
}

// Every seventh item of a parallel loop fails: the outcome is item 6's
// failure however the team is made up and however its threads are
// scheduled, and no item at or below the lowest failure is skipped.
TEST(FirstFailure, AParallelLoopFailsAsAPassInItemOrderWould) {
  constexpr int64_t kItems = 5000;
  for (int threads : {1, 3, 8}) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (reversed ? ", last items first" : ""));
      const testing::TeamSizeGuard team(threads);
      FirstFailure failure;
      std::vector<std::atomic<int>> runs(kItems);
#pragma omp parallel for schedule(dynamic, 3)
      for (int64_t k = 0; k < kItems; ++k) {
        const uint64_t i = static_cast<uint64_t>(reversed ? kItems - 1 - k : k);
        if (i > failure.lowest()) continue;
        failure.Run(i, [&] {
          ++runs[i];
          if (i % 7 == 6) throw std::invalid_argument("item " + std::to_string(i));
        });
      }
      EXPECT_EQ(Rethrown(failure), "invalid_argument: item 6");
      for (uint64_t i = 0; i <= 6; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// Threads that are not OpenMP workers capture into one FirstFailure too.
TEST(FirstFailure, ThreadsOfTheirOwnCaptureIntoOne) {
  FirstFailure failure;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 6; ++t) {
    threads.emplace_back([&failure, t] {
      for (uint64_t i = t; i < 600; i += 6) {
        failure.Run(i, [i] {
          if (i >= 100) throw std::runtime_error("item " + std::to_string(i));
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failure.lowest(), 100u);
  EXPECT_EQ(Rethrown(failure), "runtime_error: item 100");
}

}  // namespace first_failure_test
}  // namespace tavrel

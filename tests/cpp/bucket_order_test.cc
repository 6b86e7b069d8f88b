// OrderByBucket against a stable sort by bucket, on teams of several sizes
// (more threads than positions included), and ResizeFresh keeping what a
// vector held.
#include "base/bucket_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/fresh_pages.h"

namespace tavrel {
namespace bucket_order_test {

// Checks OrderByBucket against a reference built here: every position is stably sorted by its
// bucket, so positions that share a bucket keep their ascending order, and starts must mark where
// each bucket's run begins in that order.
TEST(BucketOrderTest, GroupsByBucketInAscendingPositions) {
  struct Case {
    size_t n;
    size_t buckets;
  };
  // The cases cover no positions, a single bucket, more buckets than positions (5 in 300, 30000 in
  // 40000) so that most buckets stay empty, and large counts spread over a few or many buckets.
  const Case cases[] = {{0, 1}, {1, 1}, {5, 300}, {1000, 1}, {100000, 7}, {100000, 707}, {30000, 40000}};
  // A fixed seed gives the same buckets on every run, so a failure can be repeated.
  std::mt19937_64 random(3);
  for (const Case& c : cases) {
    std::vector<uint32_t> bucket(c.n);
    // Skewed: half the positions in bucket 0, the rest spread.
    for (uint32_t& b : bucket) b = random() % 2 == 0 ? 0 : static_cast<uint32_t>(random() % c.buckets);
    // Counts per bucket are the widths that starts must give each bucket, checked below as
    // starts[b + 1] - starts[b].
    std::vector<size_t> counts(c.buckets, 0);
    for (uint32_t b : bucket) ++counts[b];
    std::vector<size_t> expected(c.n);
    std::iota(expected.begin(), expected.end(), size_t{0});
    // A stable sort keeps positions in index order within a bucket; for example, buckets {2, 0, 2,
    // 0} give the order {1, 3, 0, 2}.
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) { return bucket[a] < bucket[b]; });
    // Every team size must give the same result; a team of 8 exceeds the positions of the 0- and
    // 1-position cases.
    for (int team : {1, 2, 3, 8}) {
      const BucketOrder got = OrderByBucket(c.n, c.buckets, team, [&](size_t i) { return bucket[i]; });
      ASSERT_EQ(got.order, expected) << c.n << " in " << c.buckets << ", team " << team;
      // One entry per bucket plus a closing one, so bucket b spans [starts[b], starts[b + 1]) of
      // order.
      ASSERT_EQ(got.starts.size(), c.buckets + 1);
      for (size_t b = 0; b < c.buckets; ++b) {
        ASSERT_EQ(got.starts[b + 1] - got.starts[b], counts[b]) << "bucket " << b << ", team " << team;
      }
      ASSERT_EQ(got.starts[c.buckets], c.n);
    }
  }
}

TEST(ResizeFreshTest, KeepsTheElementsAndValueInitialisesTheRest) {
  std::vector<uint64_t> numbers = {7, 8, 9};
  // Grows by 2^20 elements, which is far more than the three elements held.
  ResizeFresh(numbers, 3 + (size_t{1} << 20));
  ASSERT_EQ(numbers.size(), 3 + (size_t{1} << 20));
  // 7 + 8 + 9 = 24: the elements that were held survive the growth.
  EXPECT_EQ(numbers[0] + numbers[1] + numbers[2], 24u);
  EXPECT_TRUE(std::all_of(numbers.begin() + 3, numbers.end(), [](uint64_t v) { return v == 0; }));
  // Shrinking keeps the leading elements and drops the rest.
  ResizeFresh(numbers, 2);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{7, 8}));

  std::vector<std::string> ids;
  // A type with a constructor must also come out value-initialised, as empty strings.
  ResizeFresh(ids, 100000);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); }));
}

}  // namespace bucket_order_test
}  // namespace tavrel

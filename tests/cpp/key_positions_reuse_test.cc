// KeyPositions kept from fetch to fetch: a table up to four times larger than a
// fetch needs serves it as it is (fetches of lists of other lengths would
// otherwise refill it whenever they cross a power of two), one far larger
// is made smaller, and either way the positions are those of a fresh table.
#include "engine/key_positions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel {
namespace key_positions_reuse_test {

struct ResetCase {
  std::string label;
  uint64_t before;  // keys the table was last sized for
  uint64_t now;     // keys of the next fetch
  bool kept;        // whether the table keeps its slots
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.label; }

class KeyPositionsReuseTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(KeyPositionsReuseTest, KeepsATableNotFarLargerThanNeeded) {
  const ResetCase& c = GetParam();
  KeyPositions positions(c.before);
  // Keys of the earlier fetch stay in the kept slots under an older generation.
  for (uint64_t k = 0; k < c.before; ++k) positions.Insert(k * 7919 + 1, static_cast<uint32_t>(k));
  const size_t slots_before = positions.slot_count();
  positions.Reset(c.now);
  EXPECT_EQ(positions.slot_count(), c.kept ? slots_before : KeyPositions(c.now).slot_count());
  // Each key of the new fetch is new once, then found at its first position.
  for (uint64_t k = 0; k < c.now; ++k) {
    const auto [at, inserted] = positions.Insert(k * 7919 + 1, static_cast<uint32_t>(k));
    ASSERT_TRUE(inserted) << k;
    ASSERT_EQ(at, k);
  }
  for (uint64_t k = 0; k < c.now; ++k) {
    const auto [at, inserted] = positions.Insert(k * 7919 + 1, 999999);
    ASSERT_FALSE(inserted) << k;
    ASSERT_EQ(at, k);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, KeyPositionsReuseTest,
    ::testing::Values(ResetCase{"same_size", 700, 700, true}, ResetCase{"half", 1000, 400, true},
                      ResetCase{"a_quarter", 2048, 512, true}, ResetCase{"far_smaller", 1000, 60, false},
                      ResetCase{"larger", 400, 1000, false}, ResetCase{"none_after_many", 5000, 0, false}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.label; });

}  // namespace key_positions_reuse_test
}  // namespace tavrel

// OrderEntries: which entries of a fetch a list keeps, and which item each
// names, numbered by distinct key or by the entry that first named it.
#include "engine/entry_order.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrel {
namespace entry_order_test {

struct OrderCase {
  std::string label;
  std::vector<uint64_t> keys;
  std::vector<uint32_t> counts;
  std::vector<uint64_t> distinct;
  std::vector<uint32_t> first_entry;
  std::vector<uint32_t> taken_by_key;
  std::vector<uint32_t> taken_by_entry;
  std::vector<size_t> list_end;
  bool shared_items;
};

class OrderEntriesTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderEntriesTest, KeepsEachListsFirstEntryPerItem) {
  const OrderCase& c = GetParam();
  for (bool by_entry : {false, true}) {
    SCOPED_TRACE(by_entry);
    const EntryOrder order = OrderEntries(c.keys, c.counts, by_entry);
    EXPECT_EQ(order.distinct, c.distinct);
    EXPECT_EQ(order.first_entry, c.first_entry);
    EXPECT_EQ(order.taken, by_entry ? c.taken_by_entry : c.taken_by_key);
    EXPECT_EQ(order.list_end, c.list_end);
    EXPECT_EQ(order.shared_items, c.shared_items);
  }
}

// One scratch serving fetch after fetch (as the engine keeps it) must order
// each as a fresh one would: no key of an earlier fetch may count as met,
// whether the next fetch's table is of the same size or another.
TEST_P(OrderEntriesTest, KeptScratchOrdersLikeAFreshOne) {
  const OrderCase& c = GetParam();
  // Earlier fetches sharing keys with this one: the same, a larger and a
  // smaller set of entries.
  std::vector<uint64_t> larger = c.keys;
  for (uint64_t k = 0; k < 40; ++k) larger.push_back(1000 + k);
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint32_t>>> earlier = {
      {c.keys, c.counts},
      {larger, {static_cast<uint32_t>(larger.size())}},
      {{c.keys.front()}, {1}}};
  for (bool by_entry : {false, true}) {
    SCOPED_TRACE(by_entry);
    EntryOrder order;
    EntryOrderScratch scratch;
    for (const auto& [keys, counts] : earlier) {
      OrderEntries(keys, counts, by_entry, order, scratch);
      OrderEntries(c.keys, c.counts, by_entry, order, scratch);
      EXPECT_EQ(order.distinct, c.distinct);
      EXPECT_EQ(order.first_entry, c.first_entry);
      EXPECT_EQ(order.taken, by_entry ? c.taken_by_entry : c.taken_by_key);
      EXPECT_EQ(order.list_end, c.list_end);
      EXPECT_EQ(order.shared_items, c.shared_items);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, OrderEntriesTest,
    ::testing::Values(
        OrderCase{"every_item_once", {7, 0, ~uint64_t{0}, 9}, {1, 3}, {7, 0, ~uint64_t{0}, 9}, {0, 1, 2, 3},
                  {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 4}, false},
        // Key 5 re-added to its own list: the later entry is dropped.
        OrderCase{"twice_in_one_list", {5, 6, 5, 8}, {4}, {5, 6, 8}, {0, 1, 3}, {0, 1, 2}, {0, 1, 3}, {3}, false},
        // Key 5 in lists 0 and 2, twice in list 2: kept once per list.
        OrderCase{"in_two_lists", {5, 6, 7, 5, 9, 5}, {2, 1, 3}, {5, 6, 7, 9}, {0, 1, 2, 4}, {0, 1, 2, 0, 3},
                  {0, 1, 2, 0, 4}, {2, 3, 5}, true},
        OrderCase{"empty_lists", {3}, {0, 1, 0}, {3}, {0}, {0}, {0}, {0, 1, 1}, false}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.label; });

}  // namespace entry_order_test
}  // namespace tavrel

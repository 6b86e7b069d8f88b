// Where the in-process store's table keeps its longer values: values lie
// in the order they were put, the chunks they leave are freed, a
// compaction keeps that order, and a put that cannot get memory changes
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "stores/memory/value_table.h"
#include "testing/value_table_model.h"

namespace tavrel {
namespace value_table_layout_test {

using backing_store::ValueTable;
using Bytes = testing::TableBytes;
using Model = testing::TableModel;

// Every key of the model, read both ways.
void ExpectValues(const ValueTable& table, const Model& model) { testing::ExpectSame(table, model, {}); }

// Each key's place among the longer values; the keys in `order` must lie
// one after another in that order.
void ExpectInOrder(const ValueTable& table, const std::vector<uint64_t>& order) {
  uint64_t before = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    uint64_t position = 0;
    ASSERT_TRUE(table.ArenaPosition(order[i], &position)) << order[i];
    if (i > 0) {
      ASSERT_GT(position, before) << "key " << order[i] << " at " << i;
    }
    before = position;
  }
}

Bytes ValueOf(uint64_t key, size_t size, int round) {
  Bytes value(size);
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(key * 31 + i + round);
  return value;
}

// Values put under new keys lie one after another in the order they were
// put. Replaced by longer values (which take fresh room), they lie in the
// order of the replacing puts, read back intact, and the chunks left
// holding none of them are freed.
TEST(ValueTableLayoutTest, ValuesLieInTheOrderTheyArePutAndEmptiedChunksAreFreed) {
  constexpr uint64_t kKeys = 20000;
  const std::vector<size_t> sizes = {150, 176, 16, 600, 90};
  ValueTable table;
  ValueTable fresh;  // the longer values put once
  Model model;
  std::vector<uint64_t> order;
  for (uint64_t key = 1; key <= kKeys; ++key) order.push_back(key * 7919 % 100003);
  for (uint64_t key : order) {
    model[key] = ValueOf(key, sizes[key % sizes.size()], 0);
    table.Put(key, model[key].data(), model[key].size());
  }
  std::vector<uint64_t> longer;
  for (uint64_t key : order) {
    if (model[key].size() > 16) longer.push_back(key);
  }
  ExpectInOrder(table, longer);
  const size_t chunks_before = table.arena_chunks();
  std::shuffle(longer.begin(), longer.end(), std::mt19937_64(7));
  for (uint64_t key : longer) {
    model[key] = ValueOf(key, model[key].size() + 200, 1);
    table.Put(key, model[key].data(), model[key].size());
    fresh.Put(key, model[key].data(), model[key].size());
  }
  ExpectValues(table, model);
  ExpectInOrder(table, longer);
  // At most the chunk being filled when the replacing began (which holds
  // replacing values too) is left of the chunks before, and the bytes held
  // are about those of the longer values put once (an eighth more room
  // each: a value that grew may grow again in place).
  ASSERT_GE(chunks_before, 5u);
  EXPECT_LE(table.arena_chunks(), fresh.arena_chunks() + 1);
  EXPECT_LE(table.arena_bytes(), fresh.arena_bytes() + fresh.arena_bytes() / 4);
}

// Values put in order, then most of them erased or replaced by longer
// values put elsewhere until a compaction frees the garbage: the values
// still held keep their order, and read back intact.
TEST(ValueTableLayoutTest, ACompactionKeepsTheOrderOfTheValues) {
  constexpr uint64_t kKeys = 30000;
  ValueTable table;
  Model model;
  std::vector<uint64_t> order;
  for (uint64_t key = 1; key <= kKeys; ++key) order.push_back(key * 7919 % 100003);
  for (uint64_t key : order) {
    model[key] = ValueOf(key, 200, 0);
    table.Put(key, model[key].data(), model[key].size());
  }
  ExpectInOrder(table, order);
  const uint64_t filled = table.arena_bytes();
  std::mt19937_64 random(3);
  std::vector<uint64_t> kept;
  for (uint64_t key : order) {
    if (random() % 4 != 0) {
      ASSERT_TRUE(table.Erase(key));
      model.erase(key);
    } else {
      kept.push_back(key);
    }
  }
  // Replaced by longer values (new room at the end) until a compaction runs.
  uint64_t most = table.arena_bytes();
  for (int round = 2; table.arena_bytes() >= most && round < 40; ++round) {
    most = std::max(most, table.arena_bytes());
    for (size_t i = 0; i < kept.size(); i += 2) {
      model[kept[i]] = ValueOf(kept[i], 200 + 40 * static_cast<size_t>(round), round);
      table.Put(kept[i], model[kept[i]].data(), model[kept[i]].size());
    }
  }
  ASSERT_LT(table.arena_bytes(), most) << "no compaction ran";
  EXPECT_LT(table.arena_bytes(), filled);
  ExpectValues(table, model);
  // The values never replaced keep their order among themselves.
  std::vector<uint64_t> untouched;
  for (size_t i = 1; i < kept.size(); i += 2) untouched.push_back(kept[i]);
  ExpectInOrder(table, untouched);
}

// A put whose room cannot be had (more bytes than any machine holds) fails
// with std::bad_alloc before reading its bytes, and leaves every value, its
// place and the chunks as they were: for a new key, a key held in its slot
// and a key held in the arena.
TEST(ValueTableLayoutTest, AFailedPutChangesNothing) {
  ValueTable table;
  Model model;
  for (uint64_t key = 1; key <= 500; ++key) {
    model[key] = ValueOf(key, key % 3 == 0 ? 8 : 300, 0);
    table.Put(key, model[key].data(), model[key].size());
  }
  const uint8_t byte = 1;
  constexpr uint64_t kTooLarge = uint64_t{1} << 60;
  for (const uint64_t key : {uint64_t{1000}, uint64_t{3}, uint64_t{4}}) {
    uint64_t position = 0;
    const bool held = table.ArenaPosition(4, &position);
    const uint64_t bytes = table.arena_bytes();
    const size_t chunks = table.arena_chunks();
    EXPECT_THROW(table.Put(key, &byte, kTooLarge), std::bad_alloc) << key;
    ExpectValues(table, model);
    uint64_t after = 0;
    EXPECT_EQ(table.ArenaPosition(4, &after), held);
    EXPECT_EQ(after, position);
    EXPECT_EQ(table.arena_bytes(), bytes);
    EXPECT_EQ(table.arena_chunks(), chunks);
  }
}

}  // namespace value_table_layout_test
}  // namespace tavrel

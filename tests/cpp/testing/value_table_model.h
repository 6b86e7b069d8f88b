// Test helpers for the in-process store's table: an ordered map as the
// model it is checked against, and the check itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "stores/memory/value_table.h"

namespace tavrel::testing {

using TableBytes = std::vector<uint8_t>;
using TableModel = std::map<uint64_t, TableBytes>;

inline TableBytes Seen(ByteView value) { return TableBytes(value.data, value.data + value.size); }

// Every key of the model, and the absent ones, read both ways: one at a
// time and through the batch lookup, which must visit each present key once.
inline void ExpectSame(const backing_store::ValueTable& table, const TableModel& model,
                       const std::vector<uint64_t>& absent) {
  ASSERT_EQ(table.size(), model.size());
  std::vector<uint64_t> keys = absent;
  for (const auto& [key, value] : model) {
    bool found = false;
    const ByteView got = table.Find(key, &found);
    ASSERT_TRUE(found) << key;
    ASSERT_EQ(Seen(got), value) << key;
    keys.push_back(key);
  }
  std::vector<int> visits(keys.size(), 0);
  table.FindEach(keys.data(), keys.size(), [&](size_t i, ByteView value) {
    ++visits[i];
    EXPECT_EQ(Seen(value), model.at(keys[i])) << keys[i];
  });
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(visits[i], i < absent.size() ? 0 : 1) << keys[i];
  for (uint64_t key : absent) {
    bool found = true;
    table.Find(key, &found);
    EXPECT_FALSE(found) << key;
  }
}

}  // namespace tavrel::testing

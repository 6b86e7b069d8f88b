// The order a batch read sends its keys in: the byte order of their decimal
// text, and the lookups that take the server's rows back to the asked keys.
#include "stores/postgres/postgres_key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrel {
namespace postgres_key_order_test {

using tavrel_encrypted_index::internal::backing_store::TextOrderedKeys;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(TextOrderedKeysTest, KeysComeInTheByteOrderOfTheirTextAndMapBack) {
  std::mt19937_64 random(11);
  std::vector<uint64_t> many(3000);
  for (uint64_t& key : many) key = random() >> (random() % 64);  // every length of text
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {7},
      {10, 9, 1, 100, 0, 11, 101, 2},                           // prefixes of each other
      {kMax, 10000000000000000000ULL, 9999999999999999999ULL,  // 20 and 19 digits
       1844674407370955161ULL, 18446744073709551614ULL, 1},
      {5, 5, 50, 5, 500, 50},  // repeats
      many,
  };
  for (const std::vector<uint64_t>& keys : cases) {
    SCOPED_TRACE("keys " + std::to_string(keys.size()));
    const TextOrderedKeys ordered(keys);
    std::vector<std::string> texts;
    for (uint64_t key : keys) texts.push_back(std::to_string(key));
    std::sort(texts.begin(), texts.end());
    ASSERT_EQ(ordered.keys().size(), keys.size());
    std::vector<int> seen(keys.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(std::to_string(ordered.keys()[i]), texts[i]) << "at " << i;
      ASSERT_LT(ordered.position(i), keys.size());
      EXPECT_EQ(keys[ordered.position(i)], ordered.keys()[i]);
      ++seen[ordered.position(i)];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(keys.size()));  // a permutation
    // Without a hint every key is looked up: each finds all of its copies,
    // a key not in the set finds none.
    for (uint64_t key : keys) {
      const auto [first, last] = ordered.Find(key, 0, keys.size(), keys.size());
      ASSERT_EQ(static_cast<long>(last - first), std::count(keys.begin(), keys.end(), key)) << "key " << key;
      for (size_t i = first; i < last; ++i) ASSERT_EQ(ordered.keys()[i], key);
      const uint64_t other = key ^ 0x8000000000000001ULL;
      if (std::count(keys.begin(), keys.end(), other) == 0) {
        const auto [none_first, none_last] = ordered.Find(other, 0, keys.size(), keys.size());
        EXPECT_EQ(none_first, none_last) << "key " << other;
      }
    }
  }
}

TEST(TextOrderedKeysTest, FindGivesEveryCopyOfAKeyWithinTheRangeWhateverTheHint) {
  const std::vector<uint64_t> keys = {30, 4, 4, 300, 2, 4, 31, 3};
  const TextOrderedKeys ordered(keys);  // 2 3 30 300 31 4 4 4
  const size_t n = keys.size();
  struct Case {
    uint64_t key;
    size_t begin, end, hint;
    std::pair<size_t, size_t> found;
  };
  const std::vector<Case> cases = {
      {2, 0, n, 0, {0, 1}},     // at the hint
      {300, 0, n, 3, {3, 4}},
      {300, 0, n, 0, {3, 4}},   // past the hint
      {3, 0, n, 7, {1, 2}},     // before it
      {4, 0, n, 5, {5, 8}},     // repeats, hint at the first
      {4, 0, n, n, {5, 8}},     // hint out of range
      {4, 0, 6, 0, {5, 6}},     // the range cuts the repeats
      {4, 6, n, 5, {6, 8}},     // a hint before the range
      {30, 3, n, 3, {3, 3}},    // outside the range: none
      {5, 0, n, 0, {8, 8}},     // absent
      {1, 0, n, 0, {0, 0}},
      {29, 0, n, 2, {2, 2}},
  };
  for (const Case& c : cases) {
    const auto [first, last] = ordered.Find(c.key, c.begin, c.end, c.hint);
    EXPECT_EQ(first == last, c.found.first == c.found.second) << "key " << c.key << " hint " << c.hint;
    if (c.found.first != c.found.second) {
      EXPECT_EQ(first, c.found.first) << "key " << c.key << " hint " << c.hint;
      EXPECT_EQ(last, c.found.second) << "key " << c.key << " hint " << c.hint;
    }
    for (size_t i = first; i < last; ++i) EXPECT_EQ(ordered.keys()[i], c.key);
  }
}

}  // namespace postgres_key_order_test
}  // namespace tavrel

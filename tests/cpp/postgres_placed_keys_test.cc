// The keys of a batch read that have a remembered place, in page order: every
// placed key is there once per time it was asked, none without a place;
// stretches never split a place and together send each place once; a row's
// place finds exactly its entries whatever the hint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "stores/postgres/postgres_arrays.h"
#include "stores/postgres/postgres_placed_keys.h"
#include "stores/postgres/postgres_row_places.h"

namespace tavrel {
namespace postgres_placed_keys_test {

using tavrel_encrypted_index::internal::backing_store::BinaryArray;
using tavrel_encrypted_index::internal::backing_store::PlacedKeys;
using tavrel_encrypted_index::internal::backing_store::RowPlaces;

uint64_t PlaceOf(uint64_t page, uint64_t line) { return page << 16 | line; }

// The places of a binary tid[] parameter, checked against its header.
std::vector<uint64_t> TidsOf(const std::string& bytes) {
  const auto u32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  std::vector<uint64_t> places;
  if (bytes.size() < 12 || u32(0) != 1 || u32(8) != BinaryArray::kTid) {
    ADD_FAILURE() << "not a one-dimensional tid[]";
    return places;
  }
  const uint32_t count = u32(12);
  EXPECT_EQ(bytes.size(), 20 + count * (4 + BinaryArray::kTidBytes));
  for (size_t at = 20; at + 4 + BinaryArray::kTidBytes <= bytes.size(); at += 4 + BinaryArray::kTidBytes) {
    EXPECT_EQ(u32(at), BinaryArray::kTidBytes);
    places.push_back(RowPlaces::FromTid(bytes.data() + at + 4, BinaryArray::kTidBytes));
  }
  EXPECT_EQ(places.size(), count);
  return places;
}

struct Read {
  RowPlaces places;
  std::vector<uint64_t> keys;
};

// Keys 0..199 asked in a scrambled order; even keys have a place (pages
// descending as keys grow, a few lines per page), odd ones none; key 10 is
// asked three times and key 7 twice; keys 40 and 42 share a place (one of
// them stale), as do 60 and 62.
Read MixedRead() {
  Read r;
  for (uint64_t k = 0; k < 200; k += 2) r.places.Remember(k, PlaceOf(1000 - k / 6, 1 + k % 6));
  r.places.Remember(42, PlaceOf(1000 - 40 / 6, 1 + 40 % 6));
  r.places.Remember(62, PlaceOf(1000 - 60 / 6, 1 + 60 % 6));
  for (uint64_t i = 0; i < 200; ++i) r.keys.push_back((i * 73) % 200);
  r.keys.insert(r.keys.begin() + 50, 10);
  r.keys.push_back(10);
  r.keys.push_back(7);
  return r;
}

TEST(PostgresPlacedKeys, HoldsEveryPlacedKeyOnceForEachTimeItIsAskedInPlaceOrder) {
  const Read r = MixedRead();
  const PlacedKeys placed(r.keys, r.places);
  std::multiset<size_t> expected;
  std::set<uint64_t> distinct;
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const uint64_t place = r.places.Find(r.keys[i]);
    if (place == RowPlaces::kNone) continue;
    expected.insert(i);
    distinct.insert(place);
  }
  ASSERT_EQ(placed.size(), expected.size());
  EXPECT_EQ(placed.places(), distinct.size());
  std::multiset<size_t> seen;
  uint64_t last_place = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    seen.insert(placed.position(i));
    const uint64_t place = r.places.Find(r.keys[placed.position(i)]);
    EXPECT_LE(last_place, place) << "entry " << i;
    last_place = place;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(PlacedKeys(r.keys, RowPlaces()).size(), 0u);
}

TEST(PostgresPlacedKeys, LargeReadsComeInPlaceThenPositionOrder) {
  // Reads of many keys: places on low and high pages (every 16-bit digit
  // of a place differs somewhere), or all on the first page (the page
  // digits shared); some keys asked twice, some places shared by keys.
  struct Case {
    const char* name;
    uint64_t page_stride;
  };
  for (const Case& c : {Case{"pages spread", 0x10001}, Case{"one page", 0}}) {
    RowPlaces places;
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 6000; ++k) {
      const uint64_t page = (k * 7919 % 3001) * c.page_stride;
      if (k % 5 != 0) places.Remember(k, PlaceOf(page, 1 + (k * 31) % 4000 / (k % 7 == 0 ? 2 : 1)));
      keys.push_back(k);
      if (k % 9 == 0) keys.push_back(k);
    }
    std::reverse(keys.begin(), keys.end());
    const PlacedKeys placed(keys, places);
    std::vector<std::pair<uint64_t, size_t>> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t place = places.Find(keys[i]);
      if (place != RowPlaces::kNone) expected.emplace_back(place, i);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(placed.size(), expected.size()) << c.name;
    for (size_t i = 0; i < placed.size(); ++i) {
      ASSERT_EQ(placed.position(i), expected[i].second) << c.name << ", entry " << i;
    }
  }
}

TEST(PostgresPlacedKeys, StretchesNeverSplitAPlaceAndSendEachPlaceOnce) {
  const Read r = MixedRead();
  const PlacedKeys placed(r.keys, r.places);
  for (size_t parts : {1, 2, 3, 4, 7, 60}) {
    const std::vector<size_t> bounds = placed.Split(parts);
    ASSERT_EQ(bounds.size(), parts + 1);
    EXPECT_EQ(bounds.front(), 0u);
    EXPECT_EQ(bounds.back(), placed.size());
    std::vector<uint64_t> sent;
    for (size_t p = 0; p < parts; ++p) {
      ASSERT_LE(bounds[p], bounds[p + 1]) << parts << " parts";
      BinaryArray array;
      placed.Tids(bounds[p], bounds[p + 1], array);
      const std::vector<uint64_t> tids = TidsOf(array.bytes());
      sent.insert(sent.end(), tids.begin(), tids.end());
    }
    // Each place once, in order: no place went to two stretches.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << parts << " parts";
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << parts << " parts";
    EXPECT_EQ(sent.size(), placed.places()) << parts << " parts";
  }
}

TEST(PostgresPlacedKeys, APlaceFindsExactlyItsEntriesWhateverTheHint) {
  const Read r = MixedRead();
  const PlacedKeys placed(r.keys, r.places);
  const size_t n = placed.size();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t place = r.places.Find(r.keys[placed.position(i)]);
    size_t first = i, last = i + 1;
    while (first > 0 && r.places.Find(r.keys[placed.position(first - 1)]) == place) --first;
    while (last < n && r.places.Find(r.keys[placed.position(last)]) == place) ++last;
    for (size_t hint : {first, size_t{0}, n - 1, n, last, size_t{12345}}) {
      EXPECT_EQ(placed.At(place, 0, n, hint), std::make_pair(first, last)) << "entry " << i << " hint " << hint;
    }
    // Within a stretch that starts past the place, nothing.
    const auto outside = placed.At(place, last, n, first);
    EXPECT_EQ(outside.first, outside.second) << "entry " << i;
  }
  // Places no key has, below, between and above the others.
  for (uint64_t place : {PlaceOf(0, 1), PlaceOf(990, 6), PlaceOf(5000, 1)}) {
    const auto none = placed.At(place, 0, n, 0);
    EXPECT_EQ(none.first, none.second) << place;
  }
}

}  // namespace postgres_placed_keys_test
}  // namespace tavrel

// The places a PostgreSQL store remembers for the rows it read: a place is
// found again under its key whatever else was remembered since, a key never
// remembered has none, the table takes no new key past its bound, and a
// tid of another length than the server's binary form gives none.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stores/postgres/postgres_row_places.h"

namespace tavrel {
namespace postgres_row_places_test {

using tavrel_encrypted_index::internal::backing_store::RowPlaces;

TEST(PostgresRowPlaces, PlacesAreFoundUnderTheirKeysAsTheTableGrows) {
  RowPlaces places;
  EXPECT_EQ(places.Find(5), RowPlaces::kNone);
  // Keys spread and clustered, 0 and the largest among them, past several
  // growths of the table; every fifth key remembered twice (the later
  // place wins).
  std::vector<uint64_t> keys = {0, UINT64_MAX, 1, 2, 3};
  for (uint64_t i = 0; i < 5000; ++i) keys.push_back(i * 0x9E3779B97F4A7C15ull + 17);
  for (uint64_t i = 0; i < 3000; ++i) keys.push_back(1000000 + i);
  const auto place_of = [](size_t i) { return (uint64_t{i} << 16) | 1; };
  for (size_t i = 0; i < keys.size(); ++i) {
    places.Remember(keys[i], i % 5 == 0 ? 99 : place_of(i));
    if (i % 5 == 0) places.Remember(keys[i], place_of(i));
  }
  EXPECT_EQ(places.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(places.Find(keys[i]), place_of(i)) << "key " << keys[i];
  EXPECT_EQ(places.Find(4), RowPlaces::kNone);
  // Looked up many at a time, the same places, absent keys among them.
  std::vector<uint64_t> asked = {4, keys[3], 6, keys[keys.size() - 1], keys[0]};
  for (size_t i = 0; i < keys.size(); i += 7) asked.push_back(keys[i]);
  std::vector<uint64_t> found(asked.size(), 12345);
  places.FindEach(asked.data(), asked.size(), found.data());
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(found[i], places.Find(asked[i])) << "key " << asked[i];
  places.Remember(4, RowPlaces::kNone);  // no place is not remembered
  EXPECT_EQ(places.size(), keys.size());
  places.Clear();
  EXPECT_EQ(places.size(), 0u);
  EXPECT_EQ(places.Find(keys[7]), RowPlaces::kNone);
  places.FindEach(asked.data(), asked.size(), found.data());
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(found[i], RowPlaces::kNone) << "key " << asked[i];
}

TEST(PostgresRowPlaces, KeysPastTheBoundHaveNoPlace) {
  RowPlaces places;
  const auto key_of = [](uint64_t i) { return i * 7919 + 3; };
  constexpr uint64_t kPast = 100;
  for (uint64_t i = 0; i < RowPlaces::kMaxKeys + kPast; ++i) places.Remember(key_of(i), (i << 16) | 1);
  EXPECT_EQ(places.size(), RowPlaces::kMaxKeys);
  for (uint64_t i = 0; i < RowPlaces::kMaxKeys + kPast; ++i) {
    ASSERT_EQ(places.Find(key_of(i)), i < RowPlaces::kMaxKeys ? (i << 16) | 1 : RowPlaces::kNone) << "key " << i;
  }
  // A key that has a place still takes a new one.
  places.Remember(key_of(5), 77);
  EXPECT_EQ(places.Find(key_of(5)), 77u);
  EXPECT_EQ(places.size(), RowPlaces::kMaxKeys);
}

TEST(PostgresRowPlaces, TidsReadFromTheirBinaryForm) {
  struct Case {
    std::string bytes;
    uint64_t place;
  };
  const std::vector<Case> cases = {
      {std::string("\x00\x00\x00\x00\x00\x01", 6), 1},
      {std::string("\x00\x00\x01\x02\x00\x03", 6), (uint64_t{0x102} << 16) | 3},
      {std::string("\xff\xff\xff\xfe\xff\xff", 6), (uint64_t{0xfffffffe} << 16) | 0xffff},
      {std::string("\x00\x00\x00\x01\x00", 5), RowPlaces::kNone},
      {std::string("\x00\x00\x00\x01\x00\x01\x00", 7), RowPlaces::kNone},
      {std::string(), RowPlaces::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RowPlaces::FromTid(c.bytes.data(), static_cast<int>(c.bytes.size())), c.place)
        << "length " << c.bytes.size();
  }
}

}  // namespace postgres_row_places_test
}  // namespace tavrel

// The in-process store's table against an ordered map doing the same
// operations: replacing, erasing (with the runs of colliding keys that
// follow a hole shifted back), values kept beside their key or in the
// arena, empty values, growth in place and compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "stores/memory/value_table.h"
#include "testing/value_table_model.h"

namespace tavrel {
namespace value_table_test {

using backing_store::ValueTable;
using Bytes = testing::TableBytes;
using Model = testing::TableModel;
using testing::ExpectSame;

// The most the arena may hold: the live values (with the eighth more room
// a value that grew takes) twice over, plus the first chunk, the slots (a
// compaction waits until its garbage outweighs them) and the largest value
// (the chunk it may have begun).
uint64_t GarbageBound(const ValueTable& table, const Model& model) {
  uint64_t live = 0;
  uint64_t largest = 0;
  for (const auto& [key, value] : model) {
    if (value.size() > 16) live += (value.size() + value.size() / 8 + 15) / 16 * 16;
    largest = std::max<uint64_t>(largest, value.size());
  }
  return 2 * live + (64u << 10) + table.slot_bytes() + largest + 16;
}

struct Workload {
  const char* name;
  uint64_t key_space;  // small spaces replace and erase the same keys often
  std::vector<uint64_t> sizes;
  int operations;
};

class ValueTableTest : public ::testing::TestWithParam<Workload> {};

TEST_P(ValueTableTest, AnswersAsAMapThroughPutsAndErases) {
  const Workload& w = GetParam();
  std::mt19937_64 random(w.key_space * 31 + w.sizes.size());
  ValueTable table;
  Model model;
  const uint64_t extremes[] = {0, ~uint64_t{0}};  // keys like the counter map's
  for (int op = 0; op < w.operations; ++op) {
    const uint64_t pick = random() % (w.key_space + 2);
    const uint64_t key = pick < 2 ? extremes[pick] : random() % w.key_space * 0x1000003 + 1;
    if (random() % 3 == 0) {
      EXPECT_EQ(table.Erase(key), model.erase(key) == 1) << key;
    } else {
      Bytes value(w.sizes[random() % w.sizes.size()]);
      for (uint8_t& b : value) b = static_cast<uint8_t>(random());
      EXPECT_EQ(table.Put(key, value.data(), value.size()), model.count(key) == 1) << key;
      model[key] = value;
    }
    if (op % 997 == 0) ExpectSame(table, model, {12345, 2});
  }
  ExpectSame(table, model, {12345, 2});

  // Garbage never outgrows the live values and the slots by much.
  EXPECT_LE(table.arena_bytes(), GarbageBound(table, model));

  ValueTable moved(std::move(table));
  ExpectSame(moved, model, {});
  for (const auto& [key, value] : model) EXPECT_TRUE(moved.Erase(key));
  ExpectSame(moved, Model(), {1, 2, 3});
}

// A batch put is the puts one after another: repeated keys within a batch
// (the last one wins), growth part-way, values written over in place, and
// empty values skipped or stored as asked; some batches are long enough for
// a run of new keys to stop the search for held values, and then meet keys
// that are present again.
TEST_P(ValueTableTest, BatchPutsAnswerAsPutsInTurn) {
  const Workload& w = GetParam();
  std::mt19937_64 random(w.key_space * 17 + w.sizes.size());
  ValueTable table;
  Model model;
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (int op = 0; op < w.operations / 8; ++op) {
    const size_t n = 1 + random() % (op % 10 == 0 ? 400 : 40);
    keys.resize(n);
    values.resize(n);
    for (size_t i = 0; i < n; ++i) {
      keys[i] = random() % w.key_space * 0x1000003 + 1;
      values[i].assign(random() % 5 == 0 ? 0 : w.sizes[random() % w.sizes.size()], 0);
      for (uint8_t& b : values[i]) b = static_cast<uint8_t>(random());
    }
    const bool skip_empty = op % 2 == 0;
    table.PutEach(keys.data(), n, skip_empty, [&](size_t i) { return ByteView{values[i].data(), values[i].size()}; });
    for (size_t i = 0; i < n; ++i) {
      if (!values[i].empty() || !skip_empty) model[keys[i]] = values[i];
    }
    if (random() % 4 == 0) {
      const uint64_t gone = keys[random() % n];
      EXPECT_EQ(table.Erase(gone), model.erase(gone) == 1) << gone;
    }
    if (op % 97 == 0) ExpectSame(table, model, {12345, 2});
  }
  ExpectSame(table, model, {12345, 2});
}

// Keys 1 .. count, each with `size` bytes of its own.
void PutKeysFromOne(uint64_t count, size_t size, ValueTable& table, Model& model) {
  for (uint64_t key = 1; key <= count; ++key) {
    const Bytes value(size, static_cast<uint8_t>(key));
    table.Put(key, value.data(), value.size());
    model[key] = value;
  }
}

// Records re-encrypted under their own key (training moves every one) keep
// their length: replacing them must not leave a garbage copy each time.
TEST(ValueTableReplaceTest, AValueThatFitsItsRoomIsWrittenOverInPlace) {
  ValueTable table;
  Model model;
  PutKeysFromOne(1000, 600, table, model);
  const uint64_t before = table.arena_bytes();
  for (int round = 0; round < 3; ++round) {
    for (uint64_t key = 1; key <= 1000; ++key) {
      const Bytes value(600, static_cast<uint8_t>(key * 7 + round));
      EXPECT_EQ(table.Put(key, value.data(), value.size()), model.count(key) == 1) << key;
      model[key] = value;
    }
  }
  // So does a value whose length changes within the 16 bytes its room is
  // rounded to (600 takes 608).
  for (const size_t size : {593, 608, 600}) {
    const Bytes value(size, static_cast<uint8_t>(size));
    EXPECT_TRUE(table.Put(9, value.data(), value.size()));
    model[9] = value;
    ExpectSame(table, model, {});
  }
  EXPECT_EQ(table.arena_bytes(), before);
  // A value that outgrows its room moves to one an eighth larger than it
  // needs, where it keeps growing in place; shrunk to a small part of that
  // room, it moves again.
  const auto put_9 = [&](size_t size) {
    const Bytes value(size, static_cast<uint8_t>(size));
    table.Put(9, value.data(), value.size());
    model[9] = value;
    ExpectSame(table, model, {});
    return table.arena_bytes();
  };
  const uint64_t grown = put_9(640);
  EXPECT_EQ(grown, before + 720);
  EXPECT_EQ(put_9(700), grown);
  EXPECT_EQ(put_9(720), grown);
  EXPECT_EQ(put_9(100), grown + 112);
  // A value written over with its own bytes (a view of itself) stays intact.
  bool found = false;
  const ByteView own = table.Find(5, &found);
  ASSERT_TRUE(found);
  table.Put(5, own.data, own.size);
  // Another length still replaces it.
  const Bytes longer(700, 9);
  table.Put(6, longer.data(), longer.size());
  model[6] = longer;
  ExpectSame(table, model, {0, 1001});
}

// A long value that grows by a little at every write, among many values
// held in their slots (a field summary among an index's label entries):
// the garbage its earlier copies leave stays bounded, and the compactions
// that free it keep every value.
TEST(ValueTableCompactionTest, ALongValueRewrittenAmongShortOnesStaysBounded) {
  ValueTable table;
  Model model;
  PutKeysFromOne(2000, 8, table, model);
  constexpr uint64_t kSummary = uint64_t{1} << 40;
  for (uint64_t size = 2000; size < 200000; size += 100) {
    const Bytes summary(size, static_cast<uint8_t>(size / 100));
    table.Put(kSummary, summary.data(), summary.size());
    model[kSummary] = summary;
    // The copies the value outgrows add up to about 1.6 MB, the bound to
    // about 0.9 MB: compactions must have freed them.
    ASSERT_LE(table.arena_bytes(), GarbageBound(table, model)) << size;
  }
  ExpectSame(table, model, {0, 2001});
}

// A reserved table takes the promised entries without growing, keeps what
// it held across the reserve, and a smaller reserve changes nothing.
TEST(ValueTableReserveTest, TheReservedEntriesFitWithoutGrowing) {
  ValueTable table;
  Model model;
  for (uint64_t key = 1; key <= 100; ++key) {
    const Bytes value(key % 2 == 0 ? 8 : 40, static_cast<uint8_t>(key));
    table.Put(key, value.data(), value.size());
    model[key] = value;
  }
  table.Reserve(50000);
  const uint64_t reserved = table.capacity();
  EXPECT_GE(reserved, 50000u);
  ExpectSame(table, model, {0, 101});
  table.Reserve(10);
  EXPECT_EQ(table.capacity(), reserved);
  for (uint64_t key = 101; key <= 50000; ++key) {
    const Bytes value(8, static_cast<uint8_t>(key * 3));
    table.Put(key, value.data(), value.size());
    model[key] = value;
  }
  EXPECT_EQ(table.capacity(), reserved);
  ExpectSame(table, model, {0, 50001});
}

// The key whose slot hash is `hash`: the table hashes by multiplying with
// an odd constant, which has an inverse.
uint64_t KeyHashedTo(uint64_t hash) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t inverse = kMultiplier;
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMultiplier * inverse;
  return hash * inverse;
}

// The table grows where its slots lie, moving every key in one pass: keys
// spread evenly, keys whose runs wrap around the table's end (and whose new
// places would pass it), and keys packed at its start, grown by one
// doubling or by a large reserve, then erased and written again.
TEST(ValueTableGrowthTest, EveryKeyIsFoundAfterTheTableGrowsInPlace) {
  struct Case {
    const char* name;
    uint64_t top_bits_from;  // hashes lie in [from, from + span) << 40
    uint64_t span;
    uint64_t reserve;  // 0: grown by the Put past capacity
  };
  const std::vector<Case> cases = {
      {"spread, doubled", 0, uint64_t{1} << 24, 0},
      {"near the end, doubled", (uint64_t{1} << 24) - 64, 64, 0},
      {"near the end, reserved", (uint64_t{1} << 24) - 64, 64, 100000},
      {"at the start, doubled", 0, 64, 0},
      {"spread, reserved", 0, uint64_t{1} << 24, 100000},
  };
  for (const Case& c : cases) {
    ValueTable table;
    Model model;
    std::mt19937_64 random(c.span + c.reserve);
    table.Reserve(1000);
    const uint64_t fill = table.capacity();
    std::vector<uint64_t> keys;
    while (keys.size() <= fill) {
      const uint64_t hash = ((c.top_bits_from + random() % c.span) << 40) | (random() & ((uint64_t{1} << 40) - 1));
      keys.push_back(KeyHashedTo(hash));
    }
    auto put = [&](uint64_t key, uint64_t size) {
      const Bytes value(size, static_cast<uint8_t>(key));
      EXPECT_EQ(table.Put(key, value.data(), value.size()), model.count(key) == 1) << key;
      model[key] = value;
    };
    for (size_t i = 0; i < fill; ++i) put(keys[i], i % 2 == 0 ? 8 : 40);
    ASSERT_EQ(table.capacity(), fill) << c.name;
    if (c.reserve != 0) table.Reserve(c.reserve);
    put(keys[fill], 24);
    EXPECT_GT(table.capacity(), fill) << c.name;
    ExpectSame(table, model, {0, 1});
    for (size_t i = 0; i < keys.size(); i += 3) {
      EXPECT_TRUE(table.Erase(keys[i])) << c.name;
      model.erase(keys[i]);
    }
    ExpectSame(table, model, {keys[0], keys[3]});
    for (size_t i = 0; i < keys.size(); i += 3) put(keys[i], 17);
    ExpectSame(table, model, {0, 1});
  }
}

// A table large enough to grow on a team: keys spread evenly, with runs
// of a few hundred colliding keys at the places where the team's parts and
// the waves of moves meet (a run just below half the table moves up into
// its own wave and is put back), and one wrapping around the end. Grown by
// one doubling, then by a reserve that quadruples it.
TEST(ValueTableGrowthTest, ALargeTableGrowsOnATeam) {
  constexpr unsigned kSlotBits = 18;
  ValueTable table;
  Model model;
  std::mt19937_64 random(kSlotBits);
  table.Reserve((uint64_t{1} << kSlotBits) * 7 / 10);
  const uint64_t fill = table.capacity();
  ASSERT_EQ(fill, (uint64_t{1} << kSlotBits) * 7 / 10);
  const uint64_t slots = uint64_t{1} << kSlotBits;
  const auto key_at = [&](uint64_t home) {
    return KeyHashedTo(((home % slots) << (64 - kSlotBits)) | (random() >> kSlotBits));
  };
  std::vector<uint64_t> keys;
  for (const uint64_t home : {slots / 4, slots / 3, slots / 2, 2 * slots / 3, 3 * slots / 4, slots}) {
    for (int i = 0; i < 300; ++i) keys.push_back(key_at(home - 100 + static_cast<uint64_t>(i % 3)));
  }
  while (keys.size() <= fill) keys.push_back(key_at(random()));
  auto put = [&](uint64_t key, uint64_t size) {
    const Bytes value(size, static_cast<uint8_t>(key));
    table.Put(key, value.data(), value.size());
    model[key] = value;
  };
  for (size_t i = 0; i < fill; ++i) put(keys[i], i % 2 == 0 ? 8 : 40);
  ASSERT_EQ(table.capacity(), fill);
  put(keys[fill], 24);
  ASSERT_GT(table.capacity(), fill);
  ExpectSame(table, model, {0, 1});
  table.Reserve(4 * table.capacity());
  ExpectSame(table, model, {0, 1});
  for (size_t i = 0; i < keys.size(); i += 2) {
    ASSERT_TRUE(table.Erase(keys[i]));
    model.erase(keys[i]);
  }
  ExpectSame(table, model, {keys[0], keys[2]});
}

// Batch after batch prepared with ReserveMore: new keys, keys written over
// in place, keys whose value changes length, and a batch larger than it
// announced. The table answers as the model after each batch and takes the
// announced entries without growing.
TEST(ValueTableReserveTest, BatchesAfterReserveMoreAnswerAsAMap) {
  ValueTable table;
  Model model;
  std::mt19937_64 random(29);
  uint64_t next_key = 1;
  for (int round = 0; round < 6; ++round) {
    const uint64_t fresh = 3000 + 1000 * static_cast<uint64_t>(round);
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < fresh; ++k) keys.push_back(next_key++);
    // Earlier keys again: half the same length (in place), half another.
    for (int k = 0; k < 500 && !model.empty(); ++k) keys.push_back(1 + random() % (next_key - fresh - 1));
    std::vector<Bytes> values(keys.size());
    uint64_t fresh_bytes = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto held = model.find(keys[i]);
      const uint64_t size = held != model.end() && i % 2 == 0 ? held->second.size() : 17 + random() % 600;
      values[i] = Bytes(size, static_cast<uint8_t>(random()));
      if (i < fresh) fresh_bytes += size;
    }
    // The last round announces half of what it stores.
    const bool under = round == 5;
    table.ReserveMore(under ? fresh / 2 : fresh, under ? fresh_bytes / 2 : fresh_bytes);
    const uint64_t capacity = table.capacity();
    EXPECT_GE(capacity, table.size() + (under ? fresh / 2 : fresh));
    table.PutEach(keys.data(), keys.size(), /*skip_empty=*/false,
                  [&](size_t i) { return ByteView{values[i].data(), values[i].size()}; });
    for (size_t i = 0; i < keys.size(); ++i) model[keys[i]] = values[i];
    if (!under) {
      EXPECT_EQ(table.capacity(), capacity) << round;
    }
    ExpectSame(table, model, {0, next_key});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, ValueTableTest,
    ::testing::Values(Workload{"label_entries", 5000, {8}, 20000},
                      Workload{"records", 300, {600, 17, 1000}, 20000},
                      Workload{"mixed_with_empty_values", 40, {0, 1, 16, 17, 700, 5000}, 8000},
                      Workload{"few_keys_many_erases", 6, {8, 600}, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace value_table_test
}  // namespace tavrel

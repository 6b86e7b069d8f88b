// The in-process store's move (ValueTable::Replace): values replaced in
// the order they are read together come to lie in that order, each in the
// next block of its room, by swapping blocks with the values there; every
// key reads its own intact value after every step, and the arena holds no
// second copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stores/memory/value_table.h"
#include "testing/value_table_model.h"

namespace tavrel {
namespace value_table_move_test {

using backing_store::ValueTable;
using Bytes = testing::TableBytes;
using Model = testing::TableModel;

constexpr uint64_t kKeys = 3000;

Bytes ValueOf(uint64_t key, size_t size, int round) {
  Bytes value(size);
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(key * 131 + i * 7 + round);
  return value;
}

enum class Kind {
  kMoveAll,   // every key, in a shuffled order
  kMoveHalf,  // the first half of a shuffled order
  kMoveOne,   // one key already moved, again
  kPutNew,    // a new key put (the move ends)
  kErase,     // a key erased (the move ends)
  kGrow,      // every key moved with a value too long for its room
};

struct Step {
  Kind kind;
  uint32_t seed;
  // Whether the keys of this step must lie, per value size, in the order
  // they were moved (a step that starts a move).
  bool ordered;
};

struct MoveCase {
  std::string name;
  std::vector<size_t> sizes;  // key k's value: sizes[k % sizes.size()] bytes
  std::vector<Step> steps;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// Per value size, the longer values of the keys of `order` lie at rising
// addresses.
void ExpectOrderPerSize(const ValueTable& table, const std::vector<uint64_t>& order) {
  std::map<size_t, const uint8_t*> last;
  for (uint64_t key : order) {
    bool found = false;
    const ByteView value = table.Find(key, &found);
    ASSERT_TRUE(found) << key;
    if (value.size <= 16) continue;  // kept in its slot
    if (last.count(value.size) != 0) {
      ASSERT_GT(value.data, last[value.size]) << "key " << key << " of size " << value.size;
    }
    last[value.size] = value.data;
  }
}

class Mover {
 public:
  explicit Mover(const std::vector<size_t>& sizes) : sizes_(sizes) {
    for (uint64_t key = 1; key <= kKeys; ++key) Add(key * 7919 % 100003 + 1);
  }

  // Replaces `keys` with fresh values of `extra` more bytes, in batches.
  void Move(const std::vector<uint64_t>& keys, size_t extra) {
    ++round_;
    std::vector<Bytes> values;
    for (uint64_t key : keys) {
      model_[key] = ValueOf(key, model_[key].size() + extra, round_);
      values.push_back(model_[key]);
    }
    constexpr size_t kBatch = 257;
    for (size_t first = 0; first < keys.size(); first += kBatch) {
      const size_t n = std::min(kBatch, keys.size() - first);
      table_.ReplaceEach(keys.data() + first, n, [&](size_t i) {
        return ByteView{values[first + i].data(), values[first + i].size()};
      });
    }
  }

  void Run(const Step& step) {
    std::vector<uint64_t> keys;
    for (const auto& [key, value] : model_) keys.push_back(key);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(step.seed));
    const uint64_t arena_before = table_.arena_bytes();
    switch (step.kind) {
      case Kind::kMoveAll:
        Move(keys, 0);
        break;
      case Kind::kMoveHalf:
        keys.resize(keys.size() / 2);
        Move(keys, 0);
        break;
      case Kind::kMoveOne:
        keys = {last_moved_.empty() ? keys[0] : last_moved_[step.seed % last_moved_.size()]};
        Move(keys, 0);
        break;
      case Kind::kPutNew:
        Add(200000 + step.seed);
        return;
      case Kind::kErase:
        table_.Erase(keys[0]);
        model_.erase(keys[0]);
        return;
      case Kind::kGrow:
        Move(keys, 40);
        last_moved_ = keys;
        return;
    }
    last_moved_ = keys;
    // Swapped, never copied: the arena holds what it held.
    EXPECT_EQ(table_.arena_bytes(), arena_before);
    if (step.ordered) ExpectOrderPerSize(table_, keys);
  }

  const ValueTable& table() const { return table_; }
  const Model& model() const { return model_; }

 private:
  void Add(uint64_t key) {
    model_[key] = ValueOf(key, sizes_[key % sizes_.size()], 0);
    table_.Put(key, model_[key].data(), model_[key].size());
  }

  std::vector<size_t> sizes_;
  ValueTable table_;
  Model model_;
  std::vector<uint64_t> last_moved_;
  int round_ = 0;
};

class ValueTableMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ValueTableMoveTest, EveryKeyKeepsItsValueAndMovedKeysLieInOrder) {
  Mover mover(GetParam().sizes);
  for (size_t s = 0; s < GetParam().steps.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    mover.Run(GetParam().steps[s]);
    testing::ExpectSame(mover.table(), mover.model(), {999999999});
  }
}

const Step kAll{Kind::kMoveAll, 1, true};
// A change that ends the move after enough replacements that the next one
// starts a move from the first block.
const Step kGrowAll{Kind::kGrow, 17, false};

INSTANTIATE_TEST_SUITE_P(
    Moves, ValueTableMoveTest,
    ::testing::Values(
        MoveCase{"EqualSizes", {144}, {kAll, {Kind::kMoveAll, 2, true}}},
        // Inline values (16 bytes and less) stay in their slots among the moved ones.
        MoveCase{"MixedSizes", {40, 144, 16, 600, 150, 8}, {kAll, {Kind::kMoveAll, 3, true}}},
        // A key moved twice takes a second block, and a value of its size
        // then finds none left and stays where it is.
        MoveCase{"AKeyMovedTwice",
                 {144, 40},
                 {{Kind::kMoveHalf, 4, false},
                  {Kind::kMoveOne, 5, false},
                  {Kind::kMoveOne, 6, false},
                  {Kind::kMoveHalf, 7, false},
                  {Kind::kMoveAll, 8, false},
                  kGrowAll,
                  kAll}},
        MoveCase{"OtherChangesEndTheMove",
                 {144, 600},
                 {{Kind::kMoveHalf, 9, false},
                  {Kind::kPutNew, 1, false},
                  {Kind::kMoveHalf, 10, false},
                  {Kind::kErase, 11, false},
                  {Kind::kMoveOne, 12, false},
                  {Kind::kMoveAll, 13, false},
                  kGrowAll,
                  {Kind::kPutNew, 2, false},
                  kAll}},
        MoveCase{"ValuesTooLongForTheirRoom", {144, 40}, {{Kind::kMoveHalf, 14, false}, kGrowAll, kAll}}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

}  // namespace value_table_move_test
}  // namespace tavrel

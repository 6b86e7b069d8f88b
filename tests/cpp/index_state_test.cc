// The index-state entry: its encoding, and what an engine learns from it
// when another engine on the same stores (another process) trains the
// index, deletes items, or deletes the index and creates it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/index_engine.h"
#include "engine/index_state.h"
#include "testing/engine_fixture.h"
#include "testing/engine_golden.h"
#include "testing/error_text.h"

namespace tavrel::testing {
namespace index_state_test {

TEST(IndexStateCodecTest, ReadsWhatItWroteAndNothingElse) {
  IndexState state = NewIndexState();
  state.phase = IndexPhase::kTraining;
  state.generation = 7;
  state.deletions = uint64_t{1} << 40;
  const std::vector<uint8_t> bytes = EncodeIndexState(state);
  IndexState read;
  ASSERT_TRUE(DecodeIndexState(bytes, &read));
  EXPECT_EQ(read.phase, IndexPhase::kTraining);
  EXPECT_EQ(read.incarnation, state.incarnation);
  EXPECT_EQ(read.generation, 7u);
  EXPECT_EQ(read.deletions, uint64_t{1} << 40);
  EXPECT_NE(NewIndexState().incarnation, NewIndexState().incarnation);

  struct Damage {
    const char* label;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  const std::vector<Damage> damages = {
      {"another version", [](std::vector<uint8_t>& b) { b[0] = 2; }},
      {"an unknown phase", [](std::vector<uint8_t>& b) { b[1] = 3; }},
      {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"one byte more", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
  };
  for (const Damage& damage : damages) {
    std::vector<uint8_t> damaged = bytes;
    damage.apply(damaged);
    IndexState untouched;
    untouched.generation = 99;
    EXPECT_FALSE(DecodeIndexState(damaged, &untouched)) << damage.label;
    EXPECT_EQ(untouched.generation, 99u) << damage.label;
  }
}

// Two engines of one index on one fake server: `here` keeps its view while
// `elsewhere` changes the index; `here`'s next check tells what changed.
struct TwoEngines {
  FakeEngine fake;
  std::unique_ptr<IndexEngine> here;
  std::unique_ptr<IndexEngine> elsewhere;

  explicit TwoEngines(uint64_t cache_lists = 0) {
    auto created = fake.Create(GoldenParams(1, cache_lists));
    created->StoreSerializedIndex({1, 2, 3});  // a new index's first serialized form brings its entry
    created->AddItems(BatchOf({Item("a", 0), Item("b", 0), Item("c", 1)}));
    here = std::move(created);
    elsewhere = fake.Load();
  }
};

struct Change {
  std::string label;
  std::function<void(TwoEngines&)> make;
  bool changed, reload, training;
  std::string refusal;  // empty: no refusal
};

class IndexStateChangeTest : public ::testing::TestWithParam<Change> {};

TEST_P(IndexStateChangeTest, TheNextCheckTellsWhatAnotherEngineChanged) {
  const Change& c = GetParam();
  TwoEngines engines;
  EXPECT_FALSE(engines.here->CheckIndexState().changed);
  c.make(engines);
  if (!c.refusal.empty()) {
    EXPECT_EQ(ErrorOf([&] { engines.here->CheckIndexState(); }), c.refusal);
    EXPECT_EQ(ErrorOf([&] { engines.here->CheckIndexState(); }), c.refusal) << "refused again";
    return;
  }
  const IndexEngine::Freshness seen = engines.here->CheckIndexState();
  EXPECT_EQ(seen.changed, c.changed);
  EXPECT_EQ(seen.reload_serialized, c.reload);
  EXPECT_EQ(seen.training_elsewhere, c.training);
  // Seen once, the change is no news; a training under way stays one.
  const IndexEngine::Freshness again = engines.here->CheckIndexState();
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.training_elsewhere, c.training);
}

const char* const kDeleted =
    "Index golden-index was deleted by another process; this handle can no longer be used";
const char* const kRecreated =
    "Index golden-index was deleted and created again by another process since it was opened here; open it again "
    "with load_index";

INSTANTIATE_TEST_SUITE_P(
    Engine, IndexStateChangeTest,
    ::testing::Values(
        Change{"nothing", [](TwoEngines&) {}, false, false, false, ""},
        Change{"items_added", [](TwoEngines& e) { e.elsewhere->AddItems(BatchOf({Item("d", 2)})); }, false, false,
               false, ""},
        Change{"items_deleted", [](TwoEngines& e) { e.elsewhere->DeleteItems({"a"}); }, true, false, false, ""},
        Change{"training_begun", [](TwoEngines& e) { e.elsewhere->MarkTraining(); }, true, false, true, ""},
        Change{"lists_emptied_while_training",
               [](TwoEngines& e) {
                 e.elsewhere->StoreTrainingMarker({1, 2});
                 e.elsewhere->MarkTraining();
                 e.here->CheckIndexState();
                 e.fake.server->Of("INDEX").clear();  // the moment between emptying and the entry put back
               },
               false, false, true, ""},
        Change{"trained",
               [](TwoEngines& e) {
                 e.elsewhere->MarkTraining();
                 e.elsewhere->StoreSerializedIndex({4, 5, 6});
               },
               true, true, false, ""},
        Change{"index_deleted", [](TwoEngines& e) { e.elsewhere->DeleteIndex(true); }, false, false, false,
               kDeleted},
        Change{"index_deleted_and_created_again",
               [](TwoEngines& e) {
                 e.elsewhere->DeleteIndex(true);
                 e.fake.Create()->StoreSerializedIndex({7});
               },
               false, false, false, kRecreated},
        Change{"entry_damaged",
               [](TwoEngines& e) { e.fake.server->Of("INDEX")[kIndexStateKey] = SealRow({1, 0, 3}, golden::kIndexKey); },
               false, false, false, "The stored state entry of index golden-index is damaged"}),
    [](const ::testing::TestParamInfo<Change>& info) { return info.param.label; });

// An index of an older build has no entry: it is served as it is, and the
// first write under the lock gives it one, which other engines then follow.
TEST(IndexStateTest, AnIndexWithoutAnEntryIsServedAndGetsOneAtTheFirstWrite) {
  FakeEngine fake;
  auto older = fake.Create();
  older->AddItems(BatchOf({Item("a", 0)}));
  auto here = fake.Load();
  const IndexEngine::Freshness seen = here->CheckIndexState();
  EXPECT_FALSE(seen.changed || seen.reload_serialized || seen.training_elsewhere);
  EXPECT_EQ(here->RetrieveItems({0}).item_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(fake.server->Of("INDEX").count(kIndexStateKey), 0u);
  auto writer = fake.Load();
  writer->CheckIndexState();
  writer->EnsureIndexState();
  ASSERT_EQ(fake.server->Of("INDEX").count(kIndexStateKey), 1u);
  EXPECT_TRUE(here->CheckIndexState().reload_serialized) << "met for the first time";
  writer->DeleteIndex(true);
  EXPECT_EQ(ErrorOf([&] { here->CheckIndexState(); }), kDeleted);
}

// A training that stopped after emptying the INDEX store left no entry. An
// engine that gives the index one before the training is finished says it
// is under way, so that readers keep reading the marked items rather than
// lists that are not whole.
TEST(IndexStateTest, AnEntryGivenBeforeAnUnfinishedTrainingEndsSaysItIsUnderWay) {
  TwoEngines engines;
  engines.elsewhere->StoreTrainingMarker({1, 2});
  engines.elsewhere->MarkTraining();
  engines.fake.server->Of("INDEX").clear();  // emptied; the trainer stopped before the entry was put back
  auto writer = engines.fake.Load();
  writer->CheckIndexState();
  writer->EnsureIndexState();
  auto reader = engines.fake.Load();
  EXPECT_TRUE(reader->CheckIndexState().training_elsewhere);
  // Once the training is finished, the entry says so.
  writer->MarkReady();
  writer->DropTrainingMarker();
  EXPECT_FALSE(reader->CheckIndexState().training_elsewhere);
}

// A training stopped after emptying the INDEX store leaves no entry; the
// writer that gives it one keeps the incarnation the training found, so a
// handle that saw the index before goes on serving it.
TEST(IndexStateTest, AnEntryGivenBackAfterAnEmptyingKeepsTheIncarnation) {
  TwoEngines engines;
  engines.here->CheckIndexState();
  engines.elsewhere->CheckIndexState();
  engines.elsewhere->StoreTrainingMarker({1, 2});
  engines.elsewhere->MarkTraining();
  engines.fake.server->Of("INDEX").clear();
  auto writer = engines.fake.Load();
  writer->CheckIndexState();
  writer->EnsureIndexState();
  EXPECT_TRUE(engines.here->CheckIndexState().training_elsewhere);
  std::vector<uint64_t> keys;
  ASSERT_TRUE(writer->LoadTrainingMarker(keys));
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2}));
  writer->MarkReady();
  writer->DropTrainingMarker();
  const IndexEngine::Freshness seen = engines.here->CheckIndexState();
  EXPECT_FALSE(seen.training_elsewhere);
  EXPECT_TRUE(seen.reload_serialized);
}

// A list cached before another engine deleted one of its items is not
// served again: the deletion changed the entry the check reads.
TEST(IndexStateTest, AListCachedBeforeADeletionElsewhereIsReadAgain) {
  TwoEngines engines(/*cache_lists=*/4);
  engines.here->CheckIndexState();
  ASSERT_EQ(engines.here->RetrieveItems({0}).item_ids, (std::vector<std::string>{"a", "b"}));
  engines.elsewhere->DeleteItems({"a"});
  engines.here->CheckIndexState();
  EXPECT_EQ(engines.here->RetrieveItems({0}).item_ids, std::vector<std::string>{"b"});
}

// The check reads the counter map with the entry, and the fetch that
// follows takes those counters: a query costs no read more than before.
TEST(IndexStateTest, TheFetchAfterACheckReadsNoCounterMap) {
  TwoEngines engines;
  engines.fake.Forget();
  engines.here->CheckIndexState();
  engines.here->RetrieveItems({0, 1});
  const std::vector<std::string> calls = engines.fake.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "INDEX.BatchGetVariable"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "INDEX.GetItem"), 0);
  // A fetch without a check first reads the counters itself.
  engines.fake.Forget();
  engines.here->RetrieveItems({0});
  const std::vector<std::string> alone = engines.fake.Calls();
  EXPECT_EQ(std::count(alone.begin(), alone.end(), "INDEX.GetItem"), 1);
}

}  // namespace index_state_test
}  // namespace tavrel::testing

// A cold fetch from a store behind a connection reads its label entries and
// its records in runs, one read beside the work on the run before (and, from
// stores whose reads may run beside each other's, each group's records on a
// thread of their own as soon as the group's entries are in): every entry is
// read once, the rows are those of a store that views in place, and a failed
// run fails the fetch with the earliest failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/index_engine.h"
#include "testing/engine_fixture.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"

namespace tavrel::testing {
namespace store_fetch_runs_test {

// `n` items spread over the golden index's lists, unevenly so that the
// runs end inside lists and between them.
std::vector<TestItem> ManyItems(size_t n) {
  std::vector<TestItem> items;
  for (size_t i = 0; i < n; ++i) items.push_back(Item("item-" + std::to_string(i), i % 7 == 0 ? 0 : 1 + i % 2));
  return items;
}

void AddInBatches(IndexEngine& engine, const std::vector<TestItem>& items) {
  constexpr size_t kBatch = 4000;
  for (size_t first = 0; first < items.size(); first += kBatch) {
    const size_t end = std::min(items.size(), first + kBatch);
    engine.AddItems(BatchOf(std::vector<TestItem>(items.begin() + first, items.begin() + end)));
  }
}

size_t KeysOf(const FakeServer& server, const std::string& name) {
  size_t keys = 0;
  for (const StoreCall& call : server.calls) keys += call.Name() == name ? call.count : 0;
  return keys;
}

// The stores' reads one after another, or beside each other's.
struct ReadMode {
  const char* name;
  bool beside;
};

class StoreFetchRunsTest : public ::testing::TestWithParam<ReadMode> {};

TEST_P(StoreFetchRunsTest, EveryEntryIsReadOnceAndTheRowsAreTheInProcessOnes) {
  struct Case {
    size_t items;
    size_t label_reads;   // groups of whole lists
    size_t record_reads;  // runs (one per group when read beside the entries)
  };
  const std::vector<Case> cases = GetParam().beside ? std::vector<Case>{{900, 1, 1}, {12000, 2, 2}, {21000, 2, 2}}
                                                    : std::vector<Case>{{900, 1, 1}, {12000, 1, 2}, {21000, 2, 3}};
  for (const Case& c : cases) {
    const std::vector<TestItem> items = ManyItems(c.items);
    IndexEngine memory(MemoryParams(2), &Logger::Instance());
    AddInBatches(memory, items);
    FakeEngine fake;
    fake.server->reads_alongside = GetParam().beside;
    auto engine = fake.Create(GoldenParams(2));
    AddInBatches(*engine, items);
    fake.Forget();
    const std::vector<uint32_t> lists = {2, 0, 1};
    const auto fetched = ListsOf(engine->RetrieveItems(lists), 3);
    EXPECT_EQ(fetched, ListsOf(memory.RetrieveItems(lists), 3)) << c.items;
    size_t rows = 0;
    for (const auto& list : fetched) rows += list.size();
    EXPECT_EQ(rows, c.items);
    EXPECT_EQ(KeysOf(*fake.server, "INDEX.BatchGetItems"), c.items);
    EXPECT_EQ(KeysOf(*fake.server, "DATA.BatchGetVariable"), c.items);
    EXPECT_EQ(fake.server->CallNames("BatchGetItems").size(), c.label_reads) << c.items;
    EXPECT_EQ(fake.server->CallNames("BatchGetVariable").size(), c.record_reads) << c.items;
  }
}

TEST_P(StoreFetchRunsTest, AFailedRunFailsTheFetchWithTheEarliestFailure) {
  struct Case {
    std::string name;
    std::function<void(FakeEngine&)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"second label group", [](FakeEngine& f) { f.server->FailNth("BatchGetItems", 2, "INDEX"); },
       "injected failure"},
      {"second record run", [](FakeEngine& f) { f.server->FailNth("BatchGetVariable", 2, "DATA"); },
       "injected failure"},
      {"first record run", [](FakeEngine& f) { f.server->FailNth("BatchGetVariable", 1, "DATA"); },
       "injected failure"},
      // The first run's records fail to open while the second run's read
      // fails: the records come first.
      {"damaged records, then a failed read",
       [](FakeEngine& f) {
         for (auto& [key, record] : f.server->Of("DATA")) record[13] ^= 0x04;
         f.server->FailNth("BatchGetVariable", 2, "DATA");
       },
       "Decryption failed for one or more items"},
  };
  for (const Case& c : cases) {
    LogCapture log;  // each damaged record is logged
    FakeEngine fake;
    fake.server->reads_alongside = GetParam().beside;
    auto engine = fake.Create(GoldenParams(2));
    AddInBatches(*engine, ManyItems(21000));
    fake.Forget();
    c.fault(fake);
    EXPECT_EQ(ErrorOf([&] { engine->RetrieveItems({0, 1, 2}); }), c.message) << c.name;
    // The engine reads on once the store answers again.
    if (c.name.rfind("damaged", 0) == 0) continue;
    size_t rows = 0;
    for (const auto& list : ListsOf(engine->RetrieveItems({0, 1, 2}), 3)) rows += list.size();
    EXPECT_EQ(rows, 21000u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, StoreFetchRunsTest,
                         ::testing::Values(ReadMode{"OneAfterAnother", false}, ReadMode{"Beside", true}),
                         [](const ::testing::TestParamInfo<ReadMode>& info) { return std::string(info.param.name); });

}  // namespace store_fetch_runs_test
}  // namespace tavrel::testing

// Whether the locations an index is opened through hold it, judged from the
// entries creation wrote: for an index made now, a missing counter map or
// items marker always means a wrong location; for an index of an older
// build (neither entry, unmarked parameters) only what it must have had; and
// an index whose deletion did not finish is refused whatever else is there.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/index_engine.h"
#include "stores/config_entries.h"
#include "testing/engine_fixture.h"
#include "testing/engine_golden.h"
#include "testing/log_capture.h"

namespace tavrel::testing {
namespace stored_here_test {

const std::string kName = golden::kIndexName;
const std::string kIndexLocation =
    "Index " + kName +
    " is not stored in the index location (PostgreSQL table tavrel_items): none of its entries are there; check the "
    "location. Nothing was opened or written.";
const std::string kItemsLocation =
    "Index " + kName +
    " is not stored in the items location (PostgreSQL table tavrel_items): its entries are not there; check the "
    "location. Nothing was opened or written.";
const std::string kPartlyDeleted =
    "Index " + kName +
    " is partly deleted: a delete_index() call did not finish. To finish the deletion, call create_index() with "
    "the same name and key (it removes what is left) and then delete_index() on the index it returns.";

// What an older build left: parameters without the note, no items marker,
// and a counter map only once something was written.
void MakeOlder(FakeServer& server, bool written) {
  server.config_items[kName + ".ixp"] = SealRow(golden::kEngineConfig, golden::kIndexKey);
  server.Of("ITEMS").erase(golden::kItemsMarkerKey);
  if (!written) server.Of("INDEX").erase(golden::kCounterMapKey);
}

struct Case {
  std::string name;
  std::function<void(FakeServer&)> change;  // what the stores hold instead of the index as created
  bool trained;                             // what its serialized form says
  std::string refusal;                      // "" when it opens
  bool warned = false;                      // opened with a warning that nothing tells its location
};

class StoredHereTest : public ::testing::TestWithParam<Case> {};

TEST_P(StoredHereTest, OpensOnlyWhereTheIndexIs) {
  const Case& c = GetParam();
  FakeEngine fake;
  fake.Create();
  c.change(*fake.server);
  auto engine = fake.Load();
  fake.Forget();
  LogCapture log;
  std::string thrown;
  try {
    engine->CheckStoredHere(GoldenParams(), c.trained);
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, c.refusal);
  if (!c.refusal.empty()) EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.refusal});
  EXPECT_EQ(log.Contains("has no entries in its index location yet"), c.warned);
  for (const std::string& call : fake.Calls()) {
    EXPECT_EQ(call.find("Push"), std::string::npos) << "opening writes nothing: " << call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locations, StoredHereTest,
    ::testing::Values(
        Case{"as_created", [](FakeServer&) {}, false, ""},
        Case{"no_counter_map", [](FakeServer& s) { s.Of("INDEX").clear(); }, false, kIndexLocation},
        Case{"no_items_marker", [](FakeServer& s) { s.Of("ITEMS").clear(); }, false, kItemsLocation},
        Case{"training_under_way", [](FakeServer& s) {
               s.Of("INDEX").clear();
               s.Of("DATA")[kTrainingMarkerKey] = {1};
             }, true, ""},
        Case{"deletion_unfinished", [](FakeServer& s) { s.config_items[kName + ".ixd"] = {1}; }, false,
             kPartlyDeleted},
        Case{"older_and_written", [](FakeServer& s) { MakeOlder(s, true); }, true, ""},
        Case{"older_never_written", [](FakeServer& s) { MakeOlder(s, false); }, false, "", true},
        Case{"older_trained_elsewhere", [](FakeServer& s) { MakeOlder(s, false); }, true, kIndexLocation}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace stored_here_test
}  // namespace tavrel::testing

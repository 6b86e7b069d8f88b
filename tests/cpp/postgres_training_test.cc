// Training an index kept in PostgreSQL, whose move writes each batch's label
// entries and records at the same time over the two stores' connections.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "engine/index_engine.h"
#include "stores/postgres/postgres_keystore.h"
#include "testing/index_inspector.h"
#include "testing/postgres_server.h"

namespace tavrel {
namespace postgres_training_test {

using backing_store::PostgresKeystore;
using testing::FreshTableName;
using testing::PostgresLocation;
using testing::Sql;

constexpr uint64_t kDim = 4;
constexpr uint64_t kLists = 3;
constexpr uint64_t kItems = 300;

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  return key;
}();

std::vector<float> Row(uint64_t i) {
  return {static_cast<float>(i % 5), static_cast<float>(i % 7), static_cast<float>(i % 3), static_cast<float>(i)};
}

// Upserts Row(i) as "item-<i>" for i below kItems; returns the ids.
std::vector<std::string> UpsertRows(EncryptedIndex& index) {
  std::vector<float> rows;
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < kItems; ++i) {
    const std::vector<float> row = Row(i);
    rows.insert(rows.end(), row.begin(), row.end());
    ids.push_back("item-" + std::to_string(i));
  }
  index.Upsert(Matrix<float>(std::move(rows), kDim), ids, {}, {});
  return ids;
}

// Every item is read back whole and an exhaustive query finds each once.
void ExpectEveryItem(EncryptedIndex& index, const std::vector<std::string>& ids) {
  const std::vector<ItemRecord> items = index.Get(ids, {});
  ASSERT_EQ(items.size(), ids.size());
  for (uint64_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, ids[i]);
    EXPECT_EQ(items[i].vector, Row(i));
  }
  QueryParams params;
  params.top_k = kItems * 2;
  params.n_probes = kLists;
  const QueryResults results = index.Query(Matrix<float>(Row(0), kDim), params);
  ASSERT_EQ(results.counts.at(0), static_cast<int32_t>(kItems));
  std::multiset<std::string> found;
  for (int32_t k = 0; k < results.counts[0]; ++k) found.insert(results.ids.Row(0)[k]);
  EXPECT_EQ(found, std::multiset<std::string>(ids.begin(), ids.end()));
}

// The server refuses the move's label entries or its records (each
// written beside the other) and then the undo's: the training fails, its
// marker stays, and once the server takes writes again the next load puts
// every item back, untrained, and the index trains.
TEST(PostgresTrainingTest, AMoveWhoseEntriesOrRecordsAreRefusedLosesNoItem) {
  TAVREL_REQUIRE_POSTGRES();
  const struct {
    const char* what;
    bool records;         // else the label entries
    const char* allowed;  // the rows of that store the server still takes
  } cases[] = {
      // Label entries are 8 bytes; the counter map, also in the INDEX store, is longer.
      {"label entries", false, "octet_length(value) <> 8"},
      // Records of this index are short; the training marker, also in the DATA store, is longer.
      {"records", true, "octet_length(value) > 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = FreshTableName("train_ix");
    Client client(PostgresLocation(table), PostgresLocation(FreshTableName("train_cfg")),
                  PostgresLocation(FreshTableName("train_contents")), 0, false);
    auto index = client.CreateIndex("trained", kKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean),
                                    0, nullptr);
    const std::vector<std::string> ids = UpsertRows(*index);
    IndexEngine& engine = *testing::EngineOf(*index);
    const auto& store =
        dynamic_cast<const PostgresKeystore&>(c.records ? engine.data_store() : engine.index_store());
    const std::string partition = std::to_string(store.hashed_index_name());
    Sql("ALTER TABLE " + table + " ADD CONSTRAINT refused CHECK (index_name <> " + partition + " OR " + c.allowed +
        ") NOT VALID;");
    std::string error;
    try {
      index->TrainIndex(TrainingConfig());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("the next write call, train() or load_index of the index puts it back untrained"),
              std::string::npos)
        << error;
    Sql("ALTER TABLE " + table + " DROP CONSTRAINT refused;");
    index.reset();
    auto reopened = client.LoadIndex("trained", kKey, 0, nullptr);
    EXPECT_FALSE(reopened->IsTrained());
    ExpectEveryItem(*reopened, ids);
    reopened->TrainIndex(TrainingConfig());
    EXPECT_TRUE(reopened->IsTrained());
    ExpectEveryItem(*reopened, ids);
    reopened->DeleteIndex();
  }
}

// Items deleted before training leave their entries in list 0 and take
// their records: training tells which records are still stored by the
// store's presence check, which reads no value, and leaves the deleted
// items out.
TEST(PostgresTrainingTest, ItemsDeletedBeforeTrainingAreLeftOut) {
  TAVREL_REQUIRE_POSTGRES();
  Client client(PostgresLocation(FreshTableName("deleted_ix")), PostgresLocation(FreshTableName("deleted_cfg")),
                PostgresLocation(FreshTableName("deleted_contents")), 0, false);
  auto index = client.CreateIndex("deleted", kKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean), 0,
                                  nullptr);
  const std::vector<std::string> ids = UpsertRows(*index);
  std::vector<std::string> deleted;
  std::vector<std::string> kept;
  for (uint64_t i = 0; i < kItems; ++i) (i % 4 == 1 ? deleted : kept).push_back(ids[i]);
  index->Delete(deleted);
  index->TrainIndex(TrainingConfig());
  ASSERT_TRUE(index->IsTrained());
  EXPECT_TRUE(index->Get(deleted, {}).empty());
  QueryParams params;
  params.top_k = kItems * 2;
  params.n_probes = kLists;
  const QueryResults results = index->Query(Matrix<float>(Row(0), kDim), params);
  std::multiset<std::string> found;
  for (int32_t k = 0; k < results.counts.at(0); ++k) found.insert(results.ids.Row(0)[k]);
  EXPECT_EQ(found, std::multiset<std::string>(kept.begin(), kept.end()));
  index->DeleteIndex();
}

}  // namespace postgres_training_test
}  // namespace tavrel

// PostgresKeystore and the PostgreSQL listing against the real test server:
// layouts, statement effects, messages, and the faults the store refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/postgres/postgres_keystore.h"
#include "stores/postgres/postgres_tables.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"
#include "testing/postgres_server.h"
#include "testing/scoped_store_bounds.h"

namespace tavrel {
namespace postgres_keystore_test {

using testing::ErrorOf;
using testing::StartsWith;

using backing_store::BackingStoreKind;
using backing_store::CreateBackingStore;
using backing_store::Keystore;
using backing_store::ListIndexesFromPostgres;
using testing::FreshTableName;
using testing::LogCapture;
using testing::PostgresLocation;
using testing::Sql;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;

constexpr uint64_t kCounterMapKey = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kHash = 1000;

std::unique_ptr<Keystore> Store(const std::string& table, BackingStoreKind kind, uint64_t hash = kHash,
                                const std::string& index_name = "idx") {
  return CreateBackingStore(PostgresLocation(table), index_name, hash, static_cast<int>(kind));
}

class PostgresKeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override { TAVREL_REQUIRE_POSTGRES(); }
  const std::string table_ = FreshTableName("items");
  const std::string config_table_ = FreshTableName("config");
};

// ---------------------------------------------------------------------------
// Tables

TEST_F(PostgresKeystoreTest, NewTablesGetTheLayoutsAndAreVerifiedOnce) {
  Store(config_table_, BackingStoreKind::CONFIG);
  Store(table_, BackingStoreKind::DATA);
  const std::string columns = "SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE "
                              "table_name = '";
  EXPECT_EQ(Sql(columns + config_table_ + "' ORDER BY ordinal_position;"),
            (Rows{{"index_name", "character varying", "NO"}, {"config", "bytea", "NO"}}));
  EXPECT_EQ(Sql(columns + table_ + "' ORDER BY ordinal_position;"),
            (Rows{{"key", "character varying", "NO"}, {"value", "bytea", "NO"}, {"index_name", "bigint", "NO"}}));
  // A second store on an existing table creates nothing.
  LogCapture log;
  Store(table_, BackingStoreKind::INDEX, kHash + 7)->PushItem(1, {1});
  EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{});
}

TEST_F(PostgresKeystoreTest, FoundTablesAreUsedAsTheyAreUnlessTheInsertCannotRun) {
  // A found table is not verified: a TEXT value column is accepted.
  Sql("CREATE TABLE " + table_ + " (key VARCHAR(255) PRIMARY KEY, value TEXT NOT NULL, index_name BIGINT NOT NULL);");
  EXPECT_NO_THROW(Store(table_, BackingStoreKind::DATA));
  // Without a unique key the insert cannot be prepared, and the store is not built.
  const std::string loose = FreshTableName("loose");
  Sql("CREATE TABLE " + loose + " (key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT NOT NULL);");
  LogCapture log;
  const std::string error = ErrorOf([&] { Store(loose, BackingStoreKind::DATA); });
  EXPECT_TRUE(StartsWith(error, "Failed to prepare batch insert statement: ")) << error;
  EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{"Failed to create backing store: " + error});
}

TEST_F(PostgresKeystoreTest, SchemaMismatchIsReported) {
  Sql("CREATE TABLE " + table_ + " (key VARCHAR(255) PRIMARY KEY, value TEXT NOT NULL, index_name BIGINT NOT NULL);");
  backing_store::PostgresSession session(backing_store::PgConninfo::Parse(*testing::PostgresConnectionString()),
                                         backing_store::StoreBounds{}, "connecting");
  const backing_store::Deadline deadline = session.CallDeadline();
  EXPECT_EQ(ErrorOf([&] { backing_store::VerifyTableSchema(session, deadline, table_, false); }),
            "Table " + table_ + " exists but does not match the expected schema.");
  EXPECT_EQ(ErrorOf([&] { backing_store::VerifyTableSchema(session, deadline, "no_such_table", false); }), "")
      << "a table without columns passes";
}

TEST_F(PostgresKeystoreTest, RefusedConstructionsLeaveNoConnectionOpen) {
  struct Case {
    DBConfig config;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const std::string application = FreshTableName("refused");
  const std::string conn = testing::NamedConnectionString(application);
  const std::string bad_name =
      "Invalid table name: a table name must consist of letters, digits and underscores, must not start with a "
      "digit and must be at most 63 bytes long";
  Sql("CREATE TABLE " + table_ + " (key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT NOT NULL);");
  const std::vector<Case> cases = {
      {{Location::POSTGRES, {}, conn}, "table_name is not set in DBConfig."},
      {{Location::POSTGRES, std::string("t"), {}}, "Database connection string is missing in the configuration."},
      {{Location::POSTGRES, {}, {}}, "Database connection string is missing in the configuration."},
      {{Location::POSTGRES, std::string("bad-name"), conn}, bad_name},
      {{Location::POSTGRES, std::string("x; DROP TABLE y"), conn}, bad_name},
      {{Location::POSTGRES, std::string("1abc"), conn}, bad_name},
      {{Location::POSTGRES, std::string(64, 'a'), conn}, bad_name},
      {{Location::POSTGRES, std::string(""), conn}, bad_name},
      {{Location::POSTGRES, std::string("t\xc3\xa4"), conn}, bad_name},
      {{Location::POSTGRES, std::string("t", 1) + std::string(1, '\0'), conn}, bad_name},
      {{Location::POSTGRES, table_, conn}, "Failed to prepare batch insert statement: "},
      {{Location::POSTGRES, std::string("t"), std::string("host=127.0.0.1 port=1 connect_timeout=2")},
       "Postgres connection error: "},
      // Reserved words cannot stand unquoted where a table name goes.
      {{Location::POSTGRES, std::string("select"), conn},
       "Invalid table name: select is a reserved word in PostgreSQL and cannot name a table unquoted"},
      {{Location::POSTGRES, std::string("User"), conn},
       "Invalid table name: user is a reserved word in PostgreSQL and cannot name a table unquoted"},
      {{Location::POSTGRES, std::string("ORDER"), conn},
       "Invalid table name: order is a reserved word in PostgreSQL and cannot name a table unquoted"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf([&] { CreateBackingStore(c.config, "n", 1, 0); });
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_TRUE(StartsWith(error, c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(testing::OpenConnectionsSettleAt(application, 0), 0)
      << ::testing::PrintToString(Sql("SELECT state, query, backend_type FROM pg_stat_activity WHERE application_name = '" + application + "';"));
  EXPECT_EQ(Sql("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('t', '1abc', 'bad-name', "
                "'select', 'user', 'order');"),
            (Rows{{"0"}}));
  EXPECT_EQ(ErrorOf([&] { CreateBackingStore(PostgresLocation(table_), std::string("a\0b", 3), 1, 1); }),
            "Index names cannot hold a NUL byte");
}

TEST_F(PostgresKeystoreTest, OpeningWithoutCreationLeavesAMissingTableToTheFirstWrite) {
  const auto opened = [](const std::string& table, BackingStoreKind kind) {
    DBConfig location = PostgresLocation(table);
    location.create_missing_table = false;
    return CreateBackingStore(location, "idx", kHash, static_cast<int>(kind));
  };
  const auto tables = [&] {
    return Sql("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('" + table_ + "', '" +
               config_table_ + "');")[0][0];
  };
  auto config = opened(config_table_, BackingStoreKind::CONFIG);
  auto data = opened(table_, BackingStoreKind::DATA);
  // Reads find nothing and deletions delete nothing, and none makes a table.
  EXPECT_EQ(ErrorOf([&] { config->LoadConfigItem("idx.ixp"); }), "Index name 'idx' does not exist in Postgres.");
  EXPECT_FALSE(config->ConfigItemExists("idx.ixp"));
  config->DeleteIndex();
  EXPECT_EQ(data->GetItem(1), Bytes{});
  EXPECT_EQ(data->BatchGetVariable({1, 2}), (std::vector<Bytes>{{}, {}}));
  EXPECT_EQ(data->BatchGetItems({1}).Row(0)[0], 0);
  EXPECT_EQ(data->GetItemCount(), 0u);
  data->BatchDeleteItems({1});
  data->DeleteItem(1);
  data->CheckFreeForNewIndex();
  data->DeleteIndex();
  EXPECT_EQ(tables(), "0");

  // The first write makes the table with its layout; a store opened before
  // then finds it too.
  auto reader = opened(table_, BackingStoreKind::DATA);
  data->BatchPushVariable({1}, {{7}});
  config->PushConfigItem("idx.ixp", {9});
  EXPECT_EQ(tables(), "2");
  EXPECT_EQ(reader->BatchGetVariable({1}), (std::vector<Bytes>{{7}}));
  EXPECT_EQ(config->LoadConfigItem("idx.ixp"), Bytes{9});
  EXPECT_EQ(Sql("SELECT data_type FROM information_schema.columns WHERE table_name = '" + table_ +
                "' ORDER BY ordinal_position;"),
            (Rows{{"character varying"}, {"bytea"}, {"bigint"}}));
}

TEST_F(PostgresKeystoreTest, MixedCaseTableNamesReachOneTable) {
  const std::string name = "Mixed_" + config_table_;
  auto config = Store(name, BackingStoreKind::CONFIG);
  config->PushConfigItem("m.ixb", {1});
  EXPECT_EQ(ListIndexesFromPostgres(PostgresLocation(name)), std::vector<std::string>{"m"});
  EXPECT_EQ(Sql("SELECT index_name FROM mixed_" + config_table_ + ";"), (Rows{{"m.ixb"}}));
}

// ---------------------------------------------------------------------------
// Item operations

TEST_F(PostgresKeystoreTest, BatchesOfSeveralStatementsAreOneTransaction) {
  auto store = Store(table_, BackingStoreKind::DATA);
  std::vector<uint64_t> keys(12500);
  std::vector<Bytes> values(12500);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = i;
    values[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
  }
  store->BatchPushVariable(keys, values);
  EXPECT_EQ(store->GetItemCount(), 12500u);
  EXPECT_EQ(store->BatchGetVariable(keys), values);

  // A later statement of the batch fails: nothing of the earlier ones
  // stays, also when the batch goes straight to the upserts.
  store->DeleteIndex();
  Sql("ALTER TABLE " + table_ + " ADD CONSTRAINT no_2100 CHECK (key <> '12100');");
  EXPECT_EQ(ErrorOf([&] { store->SpeedHooks().BatchReplaceVariable(keys, values); }),
            "Error executing Batch Push: no row of this batch was stored");
  EXPECT_EQ(store->GetItemCount(), 0u);
  LogCapture log;
  EXPECT_EQ(ErrorOf([&] { store->BatchPushVariable(keys, values); }),
            "Error executing Batch Push: no row of this batch was stored");
  EXPECT_EQ(store->GetItemCount(), 0u);
  const auto errors = log.Messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(StartsWith(errors[0], "Postgres query execution failed: ")) << errors[0];
  // The server's detail quotes the refused row: its key never reaches the log.
  EXPECT_EQ(errors[0].find("12100"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find("DETAIL"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "Error executing Batch Push: no row of this batch was stored");
  // The connection is usable afterwards (the transaction was ended).
  store->PushItem(1, {1});
  EXPECT_EQ(store->GetItem(1), Bytes{1});
}

// A statement also ends at a bound on its bytes of values: large values go
// over several statements, still in one transaction.
TEST_F(PostgresKeystoreTest, LargeValuesSplitOverStatementsAreOneTransaction) {
  auto store = Store(table_, BackingStoreKind::DATA);
  const std::vector<uint64_t> keys = {1, 2, 3};
  std::vector<Bytes> values;
  for (uint8_t k = 1; k <= 3; ++k) values.push_back(Bytes(size_t{5} << 20, k));
  Sql("ALTER TABLE " + table_ + " ADD CONSTRAINT no_3 CHECK (key <> '3');");
  EXPECT_EQ(ErrorOf([&] { store->BatchPushVariable(keys, values); }),
            "Error executing Batch Push: no row of this batch was stored");
  EXPECT_EQ(store->GetItemCount(), 0u);
  Sql("ALTER TABLE " + table_ + " DROP CONSTRAINT no_3;");
  store->BatchPushVariable(keys, values);
  EXPECT_EQ(store->BatchGetVariable(keys), values);
}

// A batch goes in one COPY while all of its keys are new to the table, and
// as upserts once any of them is stored, or at once when the caller says
// they are stored (replace), rightly or not: either way every row ends as
// sent, once, and nothing of the abandoned COPY stays.
TEST_F(PostgresKeystoreTest, BatchesOfNewAndStoredKeysEndAsSent) {
  struct Case {
    const char* what;
    std::vector<uint64_t> keys;
    uint8_t fill;
    bool replace = false;
  };
  const std::vector<Case> cases = {
      {"all new", {1, 2, 3, 4}, 1},
      {"all stored", {4, 3, 2, 1}, 2},
      {"one stored key last", {10, 11, 12, 4}, 3},
      {"one stored key first", {1, 20, 21, 22}, 4},
      {"new again", {30, 31}, 5},
      {"replacing stored keys", {1, 2, 30, 31}, 6, true},
      {"replacing with one new key", {40, 2, 3}, 7, true},
      {"replacing only new keys", {50, 51}, 8, true},
  };
  auto store = Store(table_, BackingStoreKind::DATA);
  std::map<uint64_t, Bytes> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> values;
    for (const uint64_t key : c.keys) {
      values.push_back(Bytes(3 + key % 4, c.fill));
      expected[key] = values.back();
    }
    if (c.replace) {
      store->SpeedHooks().BatchReplaceVariable(c.keys, values);
    } else {
      store->BatchPushVariable(c.keys, values);
    }
    std::vector<uint64_t> keys;
    std::vector<Bytes> stored;
    for (const auto& [key, value] : expected) {
      keys.push_back(key);
      stored.push_back(value);
    }
    EXPECT_EQ(store->BatchGetVariable(keys), stored);
    EXPECT_EQ(Sql("SELECT count(*) FROM " + table_ + ";"), (Rows{{std::to_string(expected.size())}}));
  }
}

// A batch that waits on another writer's row past its deadline is given up
// within it, and leaves nothing behind: the rows stored before stay.
TEST_F(PostgresKeystoreTest, ABatchHeldUpByAnotherWriterEndsByItsDeadline) {
  std::unique_ptr<Keystore> store;
  {
    const testing::ScopedStoreBounds bounds(std::chrono::milliseconds(5000), std::chrono::milliseconds(800));
    store = Store(table_, BackingStoreKind::DATA);
  }
  store->PushItem(1, {1});
  // Another writer's open transaction holds key 7; the batch's COPY waits on
  // it early, while most of the batch (more than the sockets hold) is unsent.
  PGconn* other = PQconnectdb(testing::PostgresConnectionString()->c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  PQclear(PQexec(other, ("BEGIN; INSERT INTO " + table_ + " VALUES ('7', 'x', 5);").c_str()));
  std::vector<uint64_t> keys(20000);
  std::vector<Bytes> values(keys.size(), Bytes(2048, 9));
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i + 2;
  const std::string error = ErrorOf([&] { store->BatchPushVariable(keys, values); });
  PQclear(PQexec(other, "ROLLBACK;"));
  PQfinish(other);
  EXPECT_TRUE(StartsWith(error, "Error executing Batch Push: no row of this batch was stored: PostgreSQL did not "
                                "answer within 800 ms while writing a batch of items"))
      << error;
  EXPECT_EQ(Sql("SELECT key FROM " + table_ + ";"), (Rows{{"1"}}));
}

TEST_F(PostgresKeystoreTest, DuplicatesAndEmptyValues) {
  auto store = Store(table_, BackingStoreKind::DATA);
  store->BatchPushVariable({5, 7, 5}, {{'x'}, {'y'}, {'z'}});
  EXPECT_EQ(store->BatchGetVariable({5, 7}), (std::vector<Bytes>{{'z'}, {'y'}}));
  store->BatchPushVariable({5, 7, 5}, {{'x'}, {'y'}, {}});
  EXPECT_EQ(store->BatchGetVariable({5, 7}), (std::vector<Bytes>{{'x'}, {'y'}}));
  store->BatchPushItems({9, 9}, Matrix<uint8_t>(Bytes{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, 8));
  EXPECT_EQ(store->GetItem(9), Bytes(8, 2));

  LogCapture log;
  store->BatchPushVariable({20, 21}, {{}, {}});
  EXPECT_EQ(store->GetItemCount(), 3u);
  EXPECT_EQ(log.Messages("INFO"),
            (std::vector<std::string>{"Pushing 2 items to Postgres", "Items successfully pushed to Postgres"}));
  EXPECT_EQ(ErrorOf([&] { store->BatchPushVariable({1, 2}, {{1}}); }), "Mismatch between number of keys and values");
}

TEST_F(PostgresKeystoreTest, KeysAsDecimalTextAndValuesHoldingEveryByte) {
  auto store = Store(table_, BackingStoreKind::INDEX);
  Bytes every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  store->PushItem(0, every);
  store->PushItem(kCounterMapKey, {});
  store->BatchPushVariable({12345678901234567890ull}, {every});
  EXPECT_EQ(Sql("SELECT key, length(value), index_name FROM " + table_ + " ORDER BY key;"),
            (Rows{{"0", "256", "1000"}, {"12345678901234567890", "256", "1000"}, {"18446744073709551615", "0", "1000"}}));
  EXPECT_EQ(store->GetItem(0), every);
  EXPECT_EQ(store->GetItem(kCounterMapKey), Bytes{});
  EXPECT_EQ(store->BatchGetVariable({12345678901234567890ull, 3, 0}), (std::vector<Bytes>{every, {}, every}));
}

TEST_F(PostgresKeystoreTest, FixedWidthReadsCutAndPadOtherWidths) {
  auto store = Store(table_, BackingStoreKind::INDEX);
  store->BatchPushVariable({1, 2}, {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, Bytes{9, 9, 9, 9, 9}});
  Matrix<uint8_t> rows = store->BatchGetItems({1, 2, 3, 1});
  EXPECT_EQ(rows.cols, 8u);
  EXPECT_EQ(rows.data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 2, 3, 4, 5, 6, 7, 8}));
  store->SetItemSize(16);
  EXPECT_EQ(store->BatchGetItems({1}).data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0}));
  store->SetItemSize(0);
  EXPECT_EQ(ErrorOf([&] { store->BatchGetItems({1}); }), "Data size must be a multiple of the number of columns");
}

TEST_F(PostgresKeystoreTest, PartitionsOfOneTableStayApart) {
  auto mine = Store(table_, BackingStoreKind::DATA, kHash);
  auto other = Store(table_, BackingStoreKind::ITEMS, kHash + 50);
  mine->BatchPushVariable({1, 2, 3}, {{1}, {2}, {3}});
  other->BatchPushVariable({11, 12, 13, 14, 15}, {{1}, {2}, {3}, {4}, {5}});
  EXPECT_EQ(mine->BatchGetVariable({11, 1}), (std::vector<Bytes>{{}, {1}}));
  EXPECT_EQ(mine->GetItem(12), Bytes{});
  EXPECT_EQ(mine->BatchGetItems({13}).data, Bytes(8, 0));
  mine->BatchDeleteItems({11, 12});
  mine->DeleteItem(13);
  EXPECT_EQ(mine->GetItemCount(), 3u);
  EXPECT_EQ(other->GetItemCount(), 5u);
  mine->DeleteIndex();
  EXPECT_EQ(mine->GetItemCount(), 0u);
  EXPECT_EQ(other->GetItemCount(), 5u);
}

TEST_F(PostgresKeystoreTest, PartitionIdsClearBit63) {
  auto store = Store(table_, BackingStoreKind::DATA, ~uint64_t{0} - 1);  // (2^64 - 2 + 3) mod 2^64 = 1
  auto high = Store(table_, BackingStoreKind::INDEX, ~uint64_t{0});
  store->PushItem(1, {1});
  high->PushItem(2, {2});
  EXPECT_EQ(Sql("SELECT key, index_name FROM " + table_ + " ORDER BY key;"),
            (Rows{{"1", "1"}, {"2", "9223372036854775807"}}));
}

TEST_F(PostgresKeystoreTest, IndexesCannotShareAnItemTable) {
  const std::string shared =
      "Table " + table_ +
      " holds an entry of another index under the same key: each index needs its own table for its index and data "
      "stores";
  auto first = Store(table_, BackingStoreKind::INDEX, kHash);
  first->PushItem(kCounterMapKey, {1, 2, 3});
  first->BatchPushVariable({5}, {{5}});
  // A new index on the table is refused before it writes anything.
  EXPECT_EQ(ErrorOf([&] { Store(table_, BackingStoreKind::INDEX, kHash + 100)->CheckFreeForNewIndex(); }), shared);
  // Any write that would take over a row of another index fails whole.
  auto second = Store(table_, BackingStoreKind::DATA, kHash + 100);
  EXPECT_EQ(ErrorOf([&] { second->BatchPushVariable({6, 5}, {{6}, {6}}); }), shared);
  EXPECT_EQ(ErrorOf([&] { second->SpeedHooks().BatchReplaceVariable({6, 5}, {{6}, {6}}); }), shared);
  EXPECT_EQ(ErrorOf([&] { second->PushItem(kCounterMapKey, {9}); }), shared);
  EXPECT_EQ(second->GetItemCount(), 0u);
  EXPECT_EQ(first->GetItem(kCounterMapKey), (Bytes{1, 2, 3}));
  EXPECT_EQ(first->GetItem(5), Bytes{5});
  // The first index's store itself passes, and its own writes replace its rows.
  auto again = Store(table_, BackingStoreKind::INDEX, kHash);
  again->CheckFreeForNewIndex();
  again->PushItem(kCounterMapKey, {4});
  again->BatchPushVariable({5}, {{7}});
  EXPECT_EQ(first->BatchGetVariable({kCounterMapKey, 5}), (std::vector<Bytes>{{4}, {7}}));
}

TEST_F(PostgresKeystoreTest, FailedReadsAndCountsThrow) {
  auto store = Store(table_, BackingStoreKind::INDEX);
  auto config = Store(config_table_, BackingStoreKind::CONFIG);
  store->PushItem(kCounterMapKey, {1});
  Sql("DROP TABLE " + table_ + ";");
  Sql("DROP TABLE " + config_table_ + ";");
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->GetItem(kCounterMapKey); }), "Postgres get_item error: "));
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->GetItemCount(); }), "Failed to count items in Postgres: "));
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->BatchGetItems({1}); }), "Batch get failed: "));
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->BatchDeleteItems({1}); }), "Batch delete failed: "));
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->DeleteItem(1); }), "Delete Failed: "));
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->PushItem(1, {1}); }), "Postgres put_item error: "));
  EXPECT_TRUE(StartsWith(ErrorOf([&] { store->DeleteIndex(); }), "Failed to delete index: "));
  EXPECT_EQ(config->GetItemCount(), 0u) << "a config store counts no entries, without a statement";
}

TEST_F(PostgresKeystoreTest, EmptyRequestsSendNothing) {
  auto store = Store(table_, BackingStoreKind::DATA);
  LogCapture log;
  store->BatchDeleteItems({});
  EXPECT_EQ(store->BatchGetItems({}).rows, 0u);
  EXPECT_TRUE(store->BatchGetVariable({}).empty());
  EXPECT_EQ(ErrorOf([&] { store->BatchPushVariable({}, {}); }), "No keys provided for batch insertion");
  EXPECT_EQ(log.Lines(), (std::vector<testing::LogLine>{
                             {"INFO", "Deleting 0 items from Postgres"},
                             {"INFO", "Getting 0 items from Postgres"},
                             {"WARNING", "No keys provided for batch retrieval"},
                             {"INFO", "Getting 0 items from Postgres"},
                             {"WARNING", "No keys provided for batch retrieval"},
                             {"INFO", "Pushing 0 items to Postgres"},
                             {"ERROR", "No keys provided for batch insertion"},
                         }));
}

// ---------------------------------------------------------------------------
// Config items

TEST_F(PostgresKeystoreTest, ConfigItemsAreExactNames) {
  auto config = Store(config_table_, BackingStoreKind::CONFIG, kHash, "abc");
  config->PushConfigItem("abc.ixp", {1, 2});
  config->PushConfigItem("abc.ixp", {});
  EXPECT_EQ(config->LoadConfigItem("abc.ixp"), Bytes{});
  config->PushConfigItem("abc.ixb", {0, 255, 0});
  EXPECT_EQ(config->LoadConfigItem("abc.ixb"), (Bytes{0, 255, 0}));
  EXPECT_TRUE(config->ConfigItemExists("abc.ixp"));
  EXPECT_FALSE(config->ConfigItemExists("ABC.ixp"));
  EXPECT_FALSE(config->ConfigItemExists("abc"));
  EXPECT_FALSE(config->ConfigItemExists("abc.ix%"));

  struct Absent {
    std::string name, logged, thrown;
  };
  for (const Absent& c : {Absent{"abd.ixp", "abd.ixp", "abd"}, Absent{"ab", "ab", "ab"}}) {
    LogCapture log;
    EXPECT_EQ(ErrorOf([&] { config->LoadConfigItem(c.name); }), "Index name '" + c.thrown + "' does not exist in Postgres.");
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Index name '" + c.logged + "' does not exist in Postgres."});
  }
  const std::string nul("a\0b.ixp", 7);
  EXPECT_EQ(ErrorOf([&] { config->PushConfigItem(nul, {1}); }), "Config item names cannot hold a NUL byte");
  EXPECT_EQ(ErrorOf([&] { config->ConfigItemExists(nul); }), "Config item names cannot hold a NUL byte");
  EXPECT_EQ(ErrorOf([&] { config->LoadConfigItem(nul); }), "Config item names cannot hold a NUL byte");
  EXPECT_TRUE(StartsWith(ErrorOf([&] { config->PushConfigItem(std::string(252, 'n') + ".ixp", {1}); }),
                         "Postgres put_item error: "));

  auto items = Store(table_, BackingStoreKind::INDEX);
  EXPECT_EQ(ErrorOf([&] { items->PushConfigItem("abc.ixp", {1}); }),
            "Cannot store config items in a non-config keystore");
}

TEST_F(PostgresKeystoreTest, DeletingAConfigStoreRemovesOnlyItsIndexItems) {
  for (const std::string name : {"a", "ab", "a_c", "a%"}) {
    auto store = Store(config_table_, BackingStoreKind::CONFIG, kHash, name);
    store->PushConfigItem(name + ".ixp", {1});
    store->PushConfigItem(name + ".ixb", {1});
  }
  Store(config_table_, BackingStoreKind::CONFIG, kHash, "a")->DeleteIndex();
  Store(config_table_, BackingStoreKind::CONFIG, kHash, "a%")->DeleteIndex();
  EXPECT_EQ(Sql("SELECT index_name FROM " + config_table_ + " ORDER BY index_name;"),
            (Rows{{"a_c.ixb"}, {"a_c.ixp"}, {"ab.ixb"}, {"ab.ixp"}}));
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(PostgresKeystoreTest, ListingKeepsSerializedIndexEntriesInRowOrder) {
  Store(config_table_, BackingStoreKind::CONFIG);
  for (const char* name : {"a.ixp", "a.ixb", "bc.ixb", ".ixb", "x", "zz.ixb"}) {
    Sql("INSERT INTO " + config_table_ + " VALUES ('" + name + "', '\\x00');");
  }
  EXPECT_EQ(ListIndexesFromPostgres(PostgresLocation(config_table_)), (std::vector<std::string>{"a", "bc", "zz"}));
}

// The config table is made with the first index: before it, nothing is
// listed and nothing is logged.
TEST_F(PostgresKeystoreTest, ListingBeforeTheConfigTableExistsIsEmpty) {
  LogCapture log;
  EXPECT_EQ(ListIndexesFromPostgres(PostgresLocation(FreshTableName("not_yet"))), std::vector<std::string>{});
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{});
}

TEST_F(PostgresKeystoreTest, ListingFailures) {
  struct Case {
    DBConfig config;
    bool invalid_argument;
    std::string error;  // a prefix when it ends in ": "
  };
  const std::string application = FreshTableName("listing");
  const std::string conn = testing::NamedConnectionString(application);
  const std::string columnless = FreshTableName("columnless");
  Sql("CREATE TABLE " + columnless + " (x INTEGER);");
  const std::vector<Case> cases = {
      {{Location::POSTGRES, {}, conn}, true, "table_name is not set in DBConfig."},
      {{Location::POSTGRES, std::string("t"), {}}, true, "Database connection string is missing in the configuration."},
      {{Location::POSTGRES, std::string("t\"; DROP TABLE x; --"), conn}, true,
       "Invalid table name: a table name must consist of letters, digits and underscores, must not start with a "
       "digit and must be at most 63 bytes long"},
      {{Location::POSTGRES, std::string("t"), std::string("host=127.0.0.1 port=1 connect_timeout=2")}, false,
       "Failed to connect to PostgreSQL: "},
      {{Location::POSTGRES, columnless, conn}, false, "Failed to execute query: "},
      {{Location::POSTGRES, std::string("user"), conn}, true,
       "Invalid table name: user is a reserved word in PostgreSQL and cannot name a table unquoted"},
      {{Location::POSTGRES, std::string("t"), std::string("postgresql://app:Sup3r%zz@127.0.0.1/db")}, true,
       "Invalid PostgreSQL connection string: a bad percent escape in the password of the URI"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::string error;
    bool invalid = false;
    try {
      ListIndexesFromPostgres(c.config);
    } catch (const std::invalid_argument& e) {
      invalid = true;
      error = e.what();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(invalid, c.invalid_argument) << error;
    if (c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_TRUE(StartsWith(error, c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{error});
  }
  EXPECT_EQ(testing::OpenConnectionsSettleAt(application, 0), 0);
}

// ---------------------------------------------------------------------------
// Writer lock

TEST_F(PostgresKeystoreTest, WriterLockIsExclusiveBoundedAndDiesWithItsSession) {
  const std::string application = FreshTableName("holder");
  const DBConfig holder_location{Location::POSTGRES, table_, testing::NamedConnectionString(application)};
  auto holder = CreateBackingStore(holder_location, "idx", kHash, 0);
  auto waiter = Store(table_, BackingStoreKind::INDEX);
  auto other_index = Store(table_, BackingStoreKind::INDEX, kHash + 100);

  auto held = holder->LockWriters("idx", std::chrono::milliseconds(1000));
  ASSERT_NE(held, nullptr);
  EXPECT_NE(other_index->LockWriters("other", std::chrono::milliseconds(1000)), nullptr) << "locks are per index";
  LogCapture log;
  EXPECT_EQ(ErrorOf([&] { waiter->LockWriters("idx", std::chrono::milliseconds(100)); }),
            "Index idx is being changed by another process: its writer lock was not free within 100 ms; nothing "
            "was written");
  // The failed wait left the connection usable and without a lock timeout.
  EXPECT_EQ(waiter->GetItemCount(), 0u);
  held.reset();
  auto taken = waiter->LockWriters("idx", std::chrono::milliseconds(1000));
  ASSERT_NE(taken, nullptr);
  taken.reset();

  // A holder whose session ends (its process died) releases the lock at once.
  held = holder->LockWriters("idx", std::chrono::milliseconds(1000));
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + application + "';");
  EXPECT_NE(waiter->LockWriters("idx", std::chrono::milliseconds(5000)), nullptr);
  held.reset();  // its connection is gone: a warning, no exception
}

}  // namespace postgres_keystore_test
}  // namespace tavrel

// Large reads of the PostgreSQL store, split over extra connections of the
// store that run at once, against the real test server: the answers are
// those of an unsplit read, the connections stay few, and a failure of any
// connection fails the whole read. Every case runs with reads that look
// their keys up, with reads that scan the table, and with reads that fetch
// rows at the places earlier reads found them.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "stores/postgres/postgres_keystore.h"
#include "testing/error_text.h"
#include "testing/postgres_server.h"
#include "testing/postgres_terminate.h"
#include "testing/scoped_store_bounds.h"

namespace tavrel {
namespace postgres_read_pool_test {

using backing_store::BackingStoreKind;
using backing_store::PostgresKeystore;
using backing_store::PostgresReadPool;
using testing::ErrorOf;
using testing::FreshTableName;
using testing::NamedConnectionString;
using testing::OpenConnectionsSettleAt;
using testing::ScopedStoreBounds;
using testing::Sql;
using testing::StartsWith;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPart = PostgresKeystore::kKeysPerReadPart;
constexpr uint64_t kStored = 6 * kPart;  // keys 0 .. kStored - 1 hold values; larger keys are absent

// The value stored under `key`: its length and bytes vary with the key
// (some are empty on the server: BatchPushVariable skips them, so they read
// as absent).
Bytes ValueOf(uint64_t key) {
  Bytes value(key % 37, static_cast<uint8_t>(key * 7));
  if (!value.empty()) value[0] = static_cast<uint8_t>(key >> 8);
  return value;
}

// The read forms: keys looked up, the table scanned for them, and rows
// fetched at the places an earlier read found them (keys looked up first).
struct Form {
  const char* name;
  double scan_keys_per_page;
  bool by_places;
};
constexpr double kNeverScan = std::numeric_limits<double>::infinity();
const Form kLookUp{"LookUp", kNeverScan, false};
const Form kScan{"Scan", 0, false};
const Form kByPlaces{"ByPlaces", kNeverScan, true};

class PostgresReadPoolTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { TAVREL_REQUIRE_POSTGRES(); }

  std::unique_ptr<PostgresKeystore> Store(const std::string& index = "idx", uint64_t hash = 500,
                                          BackingStoreKind kind = BackingStoreKind::DATA) {
    const DBConfig location{Location::POSTGRES, table_, NamedConnectionString(application_)};
    auto store = std::make_unique<PostgresKeystore>(location, index, hash, static_cast<int>(kind));
    store->SetScanKeysPerPage(GetParam().scan_keys_per_page);
    store->SetFetchByPlaces(GetParam().by_places);
    return store;
  }
  static void Fill(PostgresKeystore& store) {
    std::vector<uint64_t> keys(kStored);
    std::vector<Bytes> values(kStored);
    for (uint64_t k = 0; k < kStored; ++k) {
      keys[k] = k;
      values[k] = ValueOf(k);
    }
    store.BatchPushVariable(keys, values);
  }
  // `count` keys: stored ones out of order, an absent one every fifth, a
  // repeat every seventh.
  static std::vector<uint64_t> Keys(size_t count) {
    std::vector<uint64_t> keys(count);
    for (size_t i = 0; i < count; ++i) {
      keys[i] = i % 5 == 4 ? kStored + i : (i * 7919) % kStored;
      if (i % 7 == 6) keys[i] = keys[i - 3];
    }
    return keys;
  }
  // Backends of the store: its own connection and those of its pool.
  int OpenConnections(int expected) const { return OpenConnectionsSettleAt(application_, expected); }
  // The pool's connections, once its opening thread has handed them over: the
  // server counts a connection before the thread has prepared the statement
  // on it, so the two counts settle one after the other.
  static size_t PooledSettleAt(const PostgresKeystore& store, size_t expected) {
    for (int i = 0; i < 250 && store.read_connections() != expected; ++i) ::usleep(20000);
    return store.read_connections();
  }

  const std::string table_ = FreshTableName("pool");
  const std::string application_ = FreshTableName("pool_app");
};

TEST_P(PostgresReadPoolTest, SplitReadsAnswerAsOneReadAndOpenFewConnections) {
  auto store = Store();
  Fill(*store);
  store->SetItemSize(24);
  struct Case {
    size_t keys;
    size_t pooled;  // extra connections open once the read has asked for them
  };
  // Sizes around each split point; the pool only grows, up to its bound.
  const std::vector<Case> cases = {
      {1, 0},
      {kPart, 0},
      {2 * kPart - 1, 0},
      {2 * kPart, 1},
      {2 * kPart + 1, 1},
      {3 * kPart - 1, 1},
      {3 * kPart, 2},
      {4 * kPart + 3, 3},
      {9 * kPart, PostgresReadPool::kMaxConnections},
      {kPart, PostgresReadPool::kMaxConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keys " + std::to_string(c.keys));
    const std::vector<uint64_t> keys = Keys(c.keys);
    // The first read asks for connections and runs on those open; once they
    // are, the same read is split over all of them.
    const std::vector<Bytes> first = store->BatchGetVariable(keys);
    EXPECT_EQ(OpenConnections(static_cast<int>(1 + c.pooled)), static_cast<int>(1 + c.pooled));
    EXPECT_EQ(PooledSettleAt(*store, c.pooled), c.pooled);
    const std::vector<Bytes> values = store->BatchGetVariable(keys);
    ASSERT_EQ(values.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(values[i], keys[i] < kStored ? ValueOf(keys[i]) : Bytes()) << "key " << keys[i];
    }
    ASSERT_EQ(first, values);
    // The same answers from reads of one part each.
    for (size_t start = 0; start < keys.size(); start += kPart) {
      const std::vector<uint64_t> slice(keys.begin() + start, keys.begin() + std::min(keys.size(), start + kPart));
      const std::vector<Bytes> alone = store->BatchGetVariable(slice);
      ASSERT_EQ(alone, std::vector<Bytes>(values.begin() + start, values.begin() + start + slice.size()));
    }
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    store->BatchGetVariableInto(keys, bytes, offsets);
    ASSERT_EQ(offsets.size(), keys.size() + 1);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(Bytes(bytes.begin() + offsets[i], bytes.begin() + offsets[i + 1]), values[i]) << "key " << keys[i];
    }
    const Matrix<uint8_t> rows = store->BatchGetItems(keys);
    ASSERT_EQ(rows.rows, keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      Bytes padded = values[i];
      padded.resize(24, 0);
      ASSERT_EQ(Bytes(rows.Row(i), rows.Row(i) + 24), padded) << "key " << keys[i];
    }
    EXPECT_EQ(store->read_connections(), c.pooled);
  }
  store.reset();
  EXPECT_EQ(OpenConnections(0), 0) << "the pool's connections close with the store";
}

TEST_P(PostgresReadPoolTest, APooledConnectionTheServerEndedIsReplacedWithoutFailingARead) {
  // The server ends a pooled connection while it is idle: after it served
  // a read, or while it waits, opened and prepared, for the read that takes
  // it over from the opening thread.
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "ended after serving a read" : "ended before any read took it");
    auto store = Store();
    Fill(*store);
    const std::vector<uint64_t> keys = Keys(4 * kPart);
    const std::vector<Bytes> expected = store->BatchGetVariable(keys);  // has the pool opened
    ASSERT_EQ(OpenConnections(4), 4);
    ASSERT_EQ(PooledSettleAt(*store, 3), 3u);
    if (served) ASSERT_EQ(store->BatchGetVariable(keys), expected);
    // The store's own connection was opened first: the last one opened is a
    // pooled one. The server ends it.
    const auto pids = Sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + application_ +
                          "' ORDER BY backend_start DESC LIMIT 1;");
    ASSERT_EQ(pids.size(), 1u);
    testing::TerminatePostgresSessions("pid = " + pids[0][0]);
    ASSERT_EQ(OpenConnections(3), 3);

    // The next read drops the ended connection before it would use it,
    // answers in full on the others, and has another opened in its place.
    EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(store->BatchGetVariable(keys), expected); }), "");
    EXPECT_EQ(OpenConnections(4), 4);
    EXPECT_EQ(PooledSettleAt(*store, 3), 3u);
    EXPECT_EQ(store->BatchGetVariable(keys), expected);
    store.reset();
    ASSERT_EQ(OpenConnections(0), 0);
  }
}

TEST_P(PostgresReadPoolTest, ALateSplitReadIsCancelledWithinItsDeadline) {
  std::unique_ptr<PostgresKeystore> store;
  {
    // Room for the first read, which opens the pool's connections: on a
    // slow machine that alone has taken over 500 ms.
    const ScopedStoreBounds bounds(std::chrono::milliseconds(5000), std::chrono::milliseconds(2000));
    store = Store();
  }
  Fill(*store);
  const std::vector<uint64_t> keys = Keys(4 * kPart);
  store->BatchGetVariable(keys);  // has the pool opened, under the same bounds
  ASSERT_EQ(OpenConnections(4), 4);
  ASSERT_EQ(PooledSettleAt(*store, 3), 3u);

  // Another session holds the table: every part waits past the deadline.
  PGconn* holder = PQconnectdb(testing::PostgresConnectionString()->c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, ("BEGIN; LOCK TABLE " + table_ + " IN ACCESS EXCLUSIVE MODE;").c_str()));
  const std::string error = ErrorOf([&] { store->BatchGetVariable(keys); });
  PQclear(PQexec(holder, "COMMIT;"));
  PQfinish(holder);
  EXPECT_TRUE(StartsWith(error, "PostgreSQL did not answer within 2000 ms while reading a batch of items; the "
                                "statement was cancelled"))
      << error;

  // Every connection stayed usable: the same read now answers in full.
  const std::vector<Bytes> values = store->BatchGetVariable(keys);
  ASSERT_EQ(values.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(values[i], keys[i] < kStored ? ValueOf(keys[i]) : Bytes()) << "key " << keys[i];
  }
  EXPECT_EQ(store->read_connections(), 3u);
}

TEST_P(PostgresReadPoolTest, RowsOfAnotherPartitionOrOfKeysNotAskedNeverLeakIn) {
  // The index's other store shares the table; its keys, and keys of this
  // store that share the asked keys' last digits, are stored but not asked.
  auto store = Store();
  auto other = Store("idx", 500, BackingStoreKind::INDEX);
  Fill(*store);
  constexpr uint64_t kApart = 1000000;  // keys k and k + kApart end in the same digits
  std::vector<uint64_t> others;
  std::vector<Bytes> other_values;
  std::vector<uint64_t> near;
  std::vector<Bytes> near_values;
  for (uint64_t k = 0; k < kStored; ++k) {
    others.push_back(2 * kApart + k);
    other_values.push_back(Bytes{1, 2, 3});
    if (k % 3 == 0) {
      near.push_back(kApart + k);
      near_values.push_back(Bytes{4, 5});
    }
  }
  other->BatchPushVariable(others, other_values);
  store->BatchPushVariable(near, near_values);

  struct Case {
    const char* what;
    std::vector<uint64_t> keys;
  };
  std::vector<uint64_t> dense = Keys(5 * kPart);
  std::vector<uint64_t> sparse = Keys(kPart + 5);
  std::vector<uint64_t> mixed = Keys(3 * kPart);
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = others[(i * 31) % others.size()];
  const std::vector<Case> cases = {
      {"most stored keys", dense},
      {"few stored keys", sparse},
      {"half of them the other store's", mixed},
      {"only the other store's", std::vector<uint64_t>(others.begin(), others.begin() + 2 * kPart)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Bytes> values = store->BatchGetVariable(c.keys);
    ASSERT_EQ(values.size(), c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      ASSERT_EQ(values[i], c.keys[i] < kStored ? ValueOf(c.keys[i]) : Bytes()) << "key " << c.keys[i];
    }
  }
  // The other store reads its own rows, and none of this store's.
  const std::vector<Bytes> theirs = other->BatchGetVariable(mixed);
  ASSERT_EQ(theirs.size(), mixed.size());
  for (size_t i = 0; i < mixed.size(); ++i) {
    ASSERT_EQ(theirs[i], mixed[i] >= 2 * kApart ? Bytes({1, 2, 3}) : Bytes()) << "key " << mixed[i];
  }
  // Nor does either store's presence check see the other's rows.
  std::vector<uint8_t> ours_present;
  std::vector<uint8_t> theirs_present;
  store->SpeedHooks().BatchHasValues(mixed, ours_present);
  other->SpeedHooks().BatchHasValues(mixed, theirs_present);
  ASSERT_EQ(ours_present.size(), mixed.size());
  ASSERT_EQ(theirs_present.size(), mixed.size());
  for (size_t i = 0; i < mixed.size(); ++i) {
    EXPECT_EQ(ours_present[i], mixed[i] < kStored && !ValueOf(mixed[i]).empty() ? 1 : 0) << "key " << mixed[i];
    EXPECT_EQ(theirs_present[i], mixed[i] >= 2 * kApart ? 1 : 0) << "key " << mixed[i];
  }
}

// Rows read once are fetched at their places next time; another writer's
// changes since leave those places stale, and the answers stay those of
// the table now.
TEST_P(PostgresReadPoolTest, RowsChangedByAnotherWriterAreReadAsTheyAreNow) {
  auto store = Store();
  auto writer = Store();  // another client of the same partition
  Fill(*store);
  const std::vector<uint64_t> keys = Keys(3 * kPart);
  ASSERT_EQ(store->BatchGetVariable(keys).size(), keys.size());  // places remembered

  // The writer rewrites every third stored key, deletes every fourth one
  // of the rest, and stores some of the absent keys.
  std::vector<uint64_t> rewritten, deleted, added;
  for (uint64_t k = 0; k < kStored; ++k) {
    if (k % 3 == 0) {
      rewritten.push_back(k);
    } else if (k % 4 == 0) {
      deleted.push_back(k);
    }
  }
  for (const uint64_t key : keys) {
    if (key >= kStored && key % 2 == 0) added.push_back(key);
  }
  const auto expected = [&](uint64_t key) {
    if (key >= kStored) return key % 2 == 0 ? Bytes{9, 9} : Bytes();
    if (key % 3 == 0) return Bytes{8, static_cast<uint8_t>(key)};
    if (key % 4 == 0) return Bytes();
    return ValueOf(key);
  };
  writer->BatchReplaceVariable(rewritten, [&] {
    std::vector<Bytes> v;
    for (const uint64_t k : rewritten) v.push_back(Bytes{8, static_cast<uint8_t>(k)});
    return v;
  }());
  writer->BatchDeleteItems(deleted);
  writer->BatchPushVariable(added, std::vector<Bytes>(added.size(), Bytes{9, 9}));

  // Twice: the first read finds stale places, the second the new ones.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Bytes> values = store->BatchGetVariable(keys);
    ASSERT_EQ(values.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(values[i], expected(keys[i])) << "key " << keys[i];
  }

  // Freed places taken by rows of other keys: the writer deletes every
  // row, the server reclaims the space, and other keys fill it.
  writer->DeleteIndex();
  Sql("VACUUM " + table_ + ";");
  std::vector<uint64_t> others(kStored);
  for (uint64_t k = 0; k < kStored; ++k) others[k] = 3 * kStored + k;
  writer->BatchPushVariable(others, std::vector<Bytes>(kStored, Bytes{7}));
  const std::vector<Bytes> gone = store->BatchGetVariable(keys);
  ASSERT_EQ(gone.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(gone[i], Bytes()) << "key " << keys[i];
  const std::vector<Bytes> theirs = store->BatchGetVariable(others);
  ASSERT_EQ(theirs.size(), others.size());
  for (size_t i = 0; i < others.size(); ++i) ASSERT_EQ(theirs[i], Bytes{7}) << "key " << others[i];
}

INSTANTIATE_TEST_SUITE_P(Forms, PostgresReadPoolTest, ::testing::Values(kLookUp, kScan, kByPlaces),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

}  // namespace postgres_read_pool_test
}  // namespace tavrel

/*
 * Tests the Keystore contract on every item store: the in-process memory store, a fake
 * server-backed store, Redis over plain and TLS connections, and PostgreSQL. Stores whose server
 * is not available skip. Each contract test gets a fresh store from its maker in SetUp with an
 * item size of 8, and it checks variable-length values, fixed-width rows and the SpeedHooks fast
 * paths against what BatchGetVariable returns. Further tests pin MemoryKeystore's exact log lines
 * and the life of its partitions, CreateBackingStore's partition ids and failures, and how
 * RedactConnectionString masks credentials.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/connection_string.h"
#include "stores/keystore.h"
#include "stores/memory/memory_keystore.h"
#include "testing/fake_keystore.h"
#include "testing/log_capture.h"
#include "testing/postgres_server.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace keystore_test {

using backing_store::BackingStoreKind;
using backing_store::CreateBackingStore;
using backing_store::Keystore;
using backing_store::MemoryKeystore;
using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

// Wraps bytes as a matrix of cols columns. Tests pass byte counts that do not fit the keys or the
// item size to reach the stores' batch checks.
Matrix<uint8_t> Rows(std::vector<uint8_t> bytes, uint64_t cols) { return Matrix<uint8_t>(std::move(bytes), cols); }

// ---------------------------------------------------------------------------
// The contract of keystore.h, run against every store that keeps items.

struct StoreMaker {
  std::string name;
  // nullptr when the store's server is not available.
  std::function<std::unique_ptr<Keystore>()> make;
  // False only for the PostgreSQL maker. The width test reads this flag to choose between
  // expecting a throw and expecting cut or padded rows.
  bool refuses_other_widths = true;  // else it cuts or pads them (PostgreSQL)
};

std::ostream& operator<<(std::ostream& os, const StoreMaker& m) { return os << m.name; }

class KeystoreContract : public ::testing::TestWithParam<StoreMaker> {
 protected:
  // A null store means the maker found no server. A name starting with "Redis" (which covers
  // RedisTls) goes to the Redis requirement, and any other null goes to the PostgreSQL one.
  void SetUp() override {
    store_ = GetParam().make();
    if (!store_) {  // only a server-backed maker comes back empty
      if (GetParam().name.rfind("Redis", 0) == 0) TAVREL_REQUIRE_REDIS();
      else TAVREL_REQUIRE_POSTGRES();
    }
  }
  std::unique_ptr<Keystore> store_;
};

// A store on a fresh partition of the shared Redis server; null without one.
std::unique_ptr<Keystore> SharedRedisStore(bool tls) {
  const testing::RedisServers* servers = testing::SharedRedis();
  if (servers == nullptr) return nullptr;
  const std::string connection = tls ? servers->Tls() : servers->Plain();
  // Every call takes a unique partition name and a random hash, so contract tests on the shared
  // server never see each other's keys.
  return CreateBackingStore(testing::RedisConfig(testing::UniqueName("contract"), connection), "contract",
                            testing::RandomU64(), static_cast<int>(BackingStoreKind::DATA));
}

TEST_P(KeystoreContract, PushReplacesAndLaterDuplicateWins) {
  // Key 1 appears twice in one batch and the later value 0xC wins. PushItem then replaces key 2,
  // absent key 3 reads empty, and the count is 2.
  store_->BatchPushVariable({1, 2, 1}, {{0xA}, {0xB}, {0xC}});
  store_->PushItem(2, {0xD, 0xE});
  EXPECT_EQ(store_->BatchGetVariable({1, 2, 3}), (std::vector<Bytes>{{0xC}, {0xD, 0xE}, {}}));
  EXPECT_EQ(store_->GetItemCount(), 2u);
}

// Values handed over are stored as copied ones are, and a copied list is
// left as it was.
TEST_P(KeystoreContract, HandedOverValuesStoreAsCopiedOnes) {
  const std::vector<Bytes> copied = {{1, 2}, {}, {3}};
  store_->BatchPushVariable({1, 2, 3}, copied);
  std::vector<Bytes> handed = {{1, 2}, {}, {3}, {4, 5, 6}};
  // Key 11 appears twice, so the later value {4,5,6} wins. Empty values are not stored (see the
  // next test), so keys 2 and 12 add nothing: the count is 1, 3, 11 and 13, which makes 4.
  store_->BatchPushVariable({11, 12, 13, 11}, std::move(handed));
  EXPECT_EQ(copied, (std::vector<Bytes>{{1, 2}, {}, {3}}));
  EXPECT_EQ(store_->BatchGetVariable({1, 2, 3}), (std::vector<Bytes>{{1, 2}, {}, {3}}));
  EXPECT_EQ(store_->BatchGetVariable({11, 12, 13}), (std::vector<Bytes>{{4, 5, 6}, {}, {3}}));
  EXPECT_EQ(store_->GetItemCount(), 4u);
}

TEST_P(KeystoreContract, EmptyVariableValueKeepsTheOldOneButPushItemStoresIt) {
  store_->BatchPushVariable({7}, {{1, 2, 3}});
  // Within a batch an empty value leaves key 7 at {1,2,3}, while key 8 is stored. PushItem stores
  // an empty value as an entry, so the count stays 2.
  store_->BatchPushVariable({7, 8}, {{}, {9}});
  EXPECT_EQ(store_->GetItem(7), (Bytes{1, 2, 3}));
  store_->PushItem(7, {});
  EXPECT_EQ(store_->GetItem(7), Bytes{});
  EXPECT_EQ(store_->GetItemCount(), 2u) << "an empty value pushed one by one is still an entry";
}

TEST_P(KeystoreContract, RefusesMalformedBatchesBeforeStoringAnything) {
  // The five malformed batches: no keys; one value for two keys; an empty matrix; 24 bytes at
  // width 8, which makes 3 rows for 2 keys; and 4-wide rows against an item size of 8. None may
  // leave anything stored.
  EXPECT_THROW(store_->BatchPushVariable({}, {}), std::invalid_argument);
  EXPECT_THROW(store_->BatchPushVariable({1, 2}, {{1}}), std::invalid_argument);
  EXPECT_THROW(store_->BatchPushItems({}, Matrix<uint8_t>()), std::invalid_argument);
  EXPECT_THROW(store_->BatchPushItems({1, 2}, Rows(Bytes(24, 1), 8)), std::invalid_argument);
  EXPECT_THROW(store_->BatchPushItems({1, 2}, Rows(Bytes(8, 1), 4)), std::invalid_argument);
  EXPECT_EQ(store_->GetItemCount(), 0u);
}

TEST_P(KeystoreContract, FixedWidthRowsRoundTripAndAbsentKeysReadAsZeroRows) {
  Bytes bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  // The 16 bytes become two 8-byte rows. Reading 11, 12, 10 returns the second half, eight zeros
  // for absent 12, then the first half, in the order asked.
  store_->BatchPushItems({10, 11}, Rows(bytes, 8));
  Matrix<uint8_t> got = store_->BatchGetItems({11, 12, 10});
  ASSERT_EQ(got.rows, 3u);
  ASSERT_EQ(got.cols, 8u);
  EXPECT_EQ(Bytes(got.Row(0), got.Row(0) + 8), Bytes(bytes.begin() + 8, bytes.end()));
  EXPECT_EQ(Bytes(got.Row(1), got.Row(1) + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(got.Row(2), got.Row(2) + 8), Bytes(bytes.begin(), bytes.begin() + 8));
  Matrix<uint8_t> none = store_->BatchGetItems({});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 0u);
}

TEST_P(KeystoreContract, ItemSizeChangesTheRowWidth) {
  // At the default width of 8, two absent keys read as 16 zero bytes. After SetItemSize(3), pushes
  // and reads use 3-byte rows.
  Matrix<uint8_t> fresh = store_->BatchGetItems({1, 2});
  EXPECT_EQ(fresh.rows, 2u);
  EXPECT_EQ(fresh.cols, 8u);
  EXPECT_EQ(fresh.data, Bytes(16, 0));
  store_->SetItemSize(3);
  store_->BatchPushItems({5}, Rows({1, 2, 3}, 3));
  EXPECT_EQ(store_->BatchGetItems({5}).data, (Bytes{1, 2, 3}));
}

// A stored value of another width than the item size (8 here) is a
// failure, never a silent truncation; only the PostgreSQL store, whose
// tables other programs share, cuts a longer value and zero-pads a shorter.
TEST_P(KeystoreContract, StoredValueOfAnotherWidthFailsOrIsCutAndPadded) {
  // The variable path stores 7 and 9 bytes under an item size of 8. The PostgreSQL answer is seven
  // 1s plus one zero pad, then the 9-byte value cut to eight 2s.
  store_->BatchPushVariable({5, 6}, {Bytes(7, 1), Bytes(9, 2)});
  if (GetParam().refuses_other_widths) {
    EXPECT_THROW(store_->BatchGetItems({5, 7}), std::runtime_error) << "shorter";
    EXPECT_THROW(store_->BatchGetItems({6}), std::runtime_error) << "longer";
    return;
  }
  const Matrix<uint8_t> got = store_->BatchGetItems({5, 6});
  ASSERT_EQ(got.rows, 2u);
  ASSERT_EQ(got.cols, 8u);
  Bytes want(7, 1);
  want.push_back(0);
  want.insert(want.end(), 8, 2);
  EXPECT_EQ(got.data, want);
}

TEST_P(KeystoreContract, DeletesIgnoreAbsentKeys) {
  store_->BatchPushVariable({1, 2, 3}, {{1}, {2}, {3}});
  // Absent keys 99 and 98 and an empty key list are ignored without error. DeleteIndex then
  // removes every entry, including the remaining key 3.
  store_->BatchDeleteItems({2, 99});
  store_->BatchDeleteItems({});
  store_->DeleteItem(98);
  store_->DeleteItem(1);
  EXPECT_EQ(store_->BatchGetVariable({1, 2, 3}), (std::vector<Bytes>{{}, {}, {3}}));
  EXPECT_EQ(store_->GetItem(2), Bytes{});
  store_->DeleteIndex();
  EXPECT_EQ(store_->GetItemCount(), 0u);
  EXPECT_EQ(store_->GetItem(3), Bytes{});
  EXPECT_TRUE(store_->BatchGetVariable({}).empty());
}

// Key sets of any size and of keys of any width read and delete exactly their
// own rows: repeated keys, absent keys, and keys of 1 to 20 digits.
TEST_P(KeystoreContract, BatchReadsAndDeletesTakeAnyKeySet) {
  // The keys run from 1 to 20 digits, including the two largest uint64 values, plus 3000
  // spread-out keys, which is 3007 in all.
  std::vector<uint64_t> keys = {0, 9, 10, 99, 100, 18446744073709551615ull, 18446744073709551614ull};
  for (uint64_t i = 1; i <= 3000; ++i) keys.push_back(1000003 * i + 7);
  std::vector<Bytes> values;
  for (uint64_t key : keys) values.push_back({static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)});
  store_->BatchPushVariable(keys, values);

  std::vector<uint64_t> asked = keys;
  // The added keys: 10 repeats keys[2], the maximum repeats keys[5], and 1, 101 and max-2 are
  // absent and read empty.
  asked.insert(asked.end(), {10, 18446744073709551615ull, 1, 101, 18446744073709551613ull});
  std::vector<Bytes> expected = values;
  expected.insert(expected.end(), {values[2], values[5], {}, {}, {}});
  EXPECT_EQ(store_->BatchGetVariable(asked), expected);

  // The slice removes keys[3] to keys[2906], together with absent key 5 and a repeat of keys[3].
  // That leaves the first 3 keys and the last 100: 103.
  std::vector<uint64_t> gone(keys.begin() + 3, keys.end() - 100);
  gone.push_back(5);  // absent
  gone.push_back(keys[3]);  // repeated
  store_->BatchDeleteItems(gone);
  EXPECT_EQ(store_->GetItemCount(), 103u);
  std::vector<Bytes> left(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i < 3 || i >= keys.size() - 100) left[i] = values[i];
  }
  EXPECT_EQ(store_->BatchGetVariable(keys), left);
}

// Reads of a few keys, as every call of an index makes, answer from the rows
// as they are now: before and after their rows were read once, rewritten
// (their rows move) or deleted, with absent and repeated keys in any order,
// at sizes on both sides of the stores' small-read forms.
TEST_P(KeystoreContract, SmallReadsFollowRewrittenAndDeletedRows) {
  std::map<uint64_t, Bytes> stored;
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t i = 1; i <= 40; ++i) {
    keys.push_back(7919 * i + 3);
    values.push_back({static_cast<uint8_t>(i), 0x00, static_cast<uint8_t>(i + 1)});
    stored[keys.back()] = values.back();
  }
  store_->BatchPushVariable(keys, values);
  // keys[0 .. n-2] backwards, keys[1] again and an absent key.
  std::vector<std::vector<uint64_t>> requests;
  // A request of n keys holds keys[n-2] down to keys[0], then keys[1] again and absent key 5. For
  // n = 1 that is just {keys[1], 5}, so the sizes are 2 to 41.
  for (const size_t n : {1, 2, 3, 4, 5, 16, 17, 40}) {
    std::vector<uint64_t> request(keys.rend() - static_cast<std::ptrdiff_t>(n - 1), keys.rend());
    request.push_back(keys[1]);
    request.push_back(5);
    requests.push_back(request);
  }
  const auto check = [&](const std::string& when) {
    for (const std::vector<uint64_t>& request : requests) {
      std::vector<Bytes> expected;
      // The expected answer comes from the stored map, which mirrors every write below, so each
      // check follows the current rows.
      for (uint64_t key : request) expected.push_back(stored.count(key) != 0 ? stored[key] : Bytes{});
      EXPECT_EQ(store_->BatchGetVariable(request), expected) << request.size() << " keys, " << when;
      EXPECT_EQ(store_->GetItem(request.front()), expected.front()) << when;
    }
  };
  check("first read");
  check("read again");
  // Every third key (i = 0, 3, ...) gets a new two-byte value. keys[1] and keys[2] are then
  // replaced through the speed hook, and keys[4] and keys[7] are deleted.
  for (size_t i = 0; i < keys.size(); i += 3) {
    stored[keys[i]] = {0xEE, static_cast<uint8_t>(i)};
    store_->PushItem(keys[i], stored[keys[i]]);
  }
  store_->SpeedHooks().BatchReplaceVariable({keys[1], keys[2]}, {{0xAB}, {0xCD, 0xEF}});
  stored[keys[1]] = {0xAB};
  stored[keys[2]] = {0xCD, 0xEF};
  store_->BatchDeleteItems({keys[4], keys[7]});
  stored.erase(keys[4]);
  stored.erase(keys[7]);
  check("after rewrites and deletions");
  check("read again after them");
}

// The values of a BatchGetVariableInto answer, after checking its offsets
// frame the buffer.
std::vector<Bytes> Spans(const Bytes& bytes, const std::vector<uint64_t>& offsets, size_t keys) {
  // Offsets hold one more entry than keys. They start at 0, end at the buffer size and never
  // decrease, and value i is the bytes between offsets i and i+1.
  EXPECT_EQ(offsets.size(), keys + 1);
  EXPECT_EQ(offsets.front(), 0u);
  EXPECT_EQ(offsets.back(), bytes.size());
  std::vector<Bytes> values;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    EXPECT_LE(offsets[i], offsets[i + 1]);
    values.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
  }
  return values;
}

TEST_P(KeystoreContract, BatchGetVariableIntoAnswersAsBatchGetVariableInOneBuffer) {
  // Outputs start with stale contents: the call replaces them.
  Bytes bytes = {9, 9, 9};
  std::vector<uint64_t> offsets = {5, 6};
  store_->SpeedHooks().BatchGetVariableInto({1, 2}, bytes, offsets);  // nothing stored yet
  EXPECT_EQ(Spans(bytes, offsets, 2), (std::vector<Bytes>{{}, {}}));

  const Bytes binary = {0x00, 0xFF, 0x0A, 0x00, 0x80, 0x0D};
  store_->BatchPushVariable({1, 2}, {{0xC}, binary});
  store_->PushItem(3, {});  // a stored empty value
  struct Case {
    std::string name;
    std::vector<uint64_t> keys;
    std::vector<Bytes> expected;
  };
  // Key 3 holds a stored empty value and reads like an absent key. "empty value last" checks that
  // the final offset still equals the buffer size.
  const std::vector<Case> cases = {
      {"no keys", {}, {}},
      {"absent keys", {7, 8}, {{}, {}}},
      {"mixed order", {2, 4, 1, 3}, {binary, {}, {0xC}, {}}},
      {"duplicates", {1, 2, 1, 1, 2}, {{0xC}, binary, {0xC}, {0xC}, binary}},
      {"empty value last", {2, 3}, {binary, {}}},
  };
  for (const Case& c : cases) {
    bytes = {9, 9, 9};
    offsets = {5, 6};
    store_->SpeedHooks().BatchGetVariableInto(c.keys, bytes, offsets);
    EXPECT_EQ(Spans(bytes, offsets, c.keys.size()), c.expected) << c.name;
    if (!c.keys.empty()) {
      EXPECT_EQ(store_->BatchGetVariable(c.keys), c.expected) << c.name;
    }
  }
}

TEST_P(KeystoreContract, BatchViewVariableShowsWhatBatchGetVariableReads) {
  std::vector<uint8_t> buffer = {9, 9};
  // The views vector starts with three entries and must come back with one per key. With nothing
  // stored, both views are empty.
  std::vector<ByteView> views(3);
  store_->SpeedHooks().BatchViewVariable({1, 2}, buffer, views);  // nothing stored yet
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].size + views[1].size, 0u);

  const Bytes record(600, 0x5A);  // longer than any value kept beside its key
  const Bytes binary = {0x00, 0xFF, 0x0A, 0x00, 0x80, 0x0D};
  store_->BatchPushVariable({1, 2, 5}, {{0xC}, binary, record});
  store_->PushItem(3, {});
  const std::vector<std::vector<uint64_t>> requests = {{}, {7, 8}, {2, 4, 1, 3, 5}, {5, 1, 5, 2, 5}};
  for (const std::vector<uint64_t>& keys : requests) {
    // Views are reset to two entries before each request, so the call must resize them both down
    // and up, to 0, 2 and 5 keys.
    views.assign(2, {});
    store_->SpeedHooks().BatchViewVariable(keys, buffer, views);
    ASSERT_EQ(views.size(), keys.size());
    std::vector<Bytes> seen;
    for (const ByteView& view : views) seen.emplace_back(view.data, view.data + view.size);
    if (!keys.empty()) {
      EXPECT_EQ(seen, store_->BatchGetVariable(keys)) << keys.size() << " keys";
    }
    // A store that reports views in place points its views at its own data, so the call leaves the
    // copy buffer empty.
    if (store_->SpeedHooks().Capabilities().views_in_place) {
      EXPECT_TRUE(buffer.empty()) << "a store that views in place copies nothing";
    }
  }
}

// The presence check tells for each key what a read of its value would:
// stored with at least one byte or not, in the order asked, over requests
// longer than one statement or command of a store.
TEST_P(KeystoreContract, BatchHasValuesTellsWhichKeysAReadWouldFind) {
  std::vector<uint8_t> present = {7, 7, 7};
  // The three stale 7s must become one 0 per key: nothing is stored, so nothing is present.
  store_->SpeedHooks().BatchHasValues({1, 2}, present);  // nothing stored yet
  EXPECT_EQ(present, (std::vector<uint8_t>{0, 0}));

  // Every third key of a long range holds a value, some deleted since; a
  // stored empty value and absent keys read as empty values.
  constexpr uint64_t kRange = 40000;
  std::vector<uint64_t> stored;
  std::vector<Bytes> values;
  // Keys 3, 6, ... 39999 each get 1 to 50 bytes (1 + key % 50), so every stored value has at least
  // one byte.
  for (uint64_t key = 3; key < kRange; key += 3) {
    stored.push_back(key);
    values.push_back(Bytes(1 + key % 50, static_cast<uint8_t>(key)));
  }
  store_->BatchPushVariable(stored, values);
  // Keys 30, 33 and 39990 are deleted, and key 40001 holds an empty value, which counts as not
  // present.
  store_->BatchDeleteItems({30, 33, 39990});
  store_->PushItem(kRange + 1, {});
  std::vector<uint64_t> everything(kRange + 2);
  // All 40002 keys from 40001 down to 0, in descending order, so the request is longer than one
  // store statement or command.
  for (uint64_t key = 0; key < everything.size(); ++key) everything[key] = kRange + 1 - key;  // descending
  struct Case {
    std::string name;
    std::vector<uint64_t> keys;
  };
  const std::vector<Case> cases = {
      {"no keys", {}},
      {"one stored", {3}},
      {"deleted, empty and absent", {30, kRange + 1, 4, 39990}},
      {"mixed order with repeats", {9, 10, 9, 33, 6, 6, 12}},
      {"a long range", everything},
  };
  for (const Case& c : cases) {
    present.assign(3, 7);
    store_->SpeedHooks().BatchHasValues(c.keys, present);
    ASSERT_EQ(present.size(), c.keys.size()) << c.name;
    const std::vector<Bytes> read = c.keys.empty() ? std::vector<Bytes>() : store_->BatchGetVariable(c.keys);
    for (size_t i = 0; i < c.keys.size(); ++i) {
      const uint64_t key = c.keys[i];
      // Present means a positive multiple of 3 below kRange that was not deleted. Key 0 is a
      // multiple of 3 but was never stored.
      const bool holds = key % 3 == 0 && key > 0 && key < kRange && key != 30 && key != 33 && key != 39990;
      ASSERT_EQ(present[i], holds ? 1 : 0) << c.name << ", key " << key;
      // The presence answer must also match what a read returns: 1 exactly when the value read is
      // not empty.
      ASSERT_EQ(present[i], read[i].empty() ? 0 : 1) << c.name << ", key " << key;
    }
  }
}

// A reader for threads (offered only by stores in this process) sees what
// the store calls read: null data for an absent key, an empty value as an
// entry, from several threads at once.
TEST_P(KeystoreContract, ReaderForThreadsSeesWhatTheStoreCallsRead) {
  // A reader for threads exists exactly when the store views in place, so stores that copy skip
  // the rest.
  EXPECT_EQ(store_->SpeedHooks().ReaderForThreads() != nullptr, store_->SpeedHooks().Capabilities().views_in_place);
  if (!store_->SpeedHooks().ReaderForThreads()) return;
  ByteView none[2];
  // Before any push the partition does not exist, and each view gets null data.
  store_->SpeedHooks().ReaderForThreads()->ViewEach(std::vector<uint64_t>{1, 2}.data(), 2, none);  // no partition yet
  EXPECT_EQ(none[0].data, nullptr);
  EXPECT_EQ(none[1].data, nullptr);

  const Bytes record(600, 0x5A);
  store_->BatchPushVariable({1, 2, 5}, {{0xC}, {0x00, 0xFF}, record});
  store_->PushItem(3, {});
  // Keys 4, 0 and the maximum are absent, key 3 holds an empty value, and key 5 (600 bytes)
  // repeats.
  const std::vector<uint64_t> keys = {2, 4, 1, 3, 5, 5, 0, ~uint64_t{0}};
  const std::vector<std::vector<uint8_t>> want = store_->BatchGetVariable(keys);
  const auto reader = store_->SpeedHooks().ReaderForThreads();
  EXPECT_EQ(reader->item_size(), 8u);
  std::vector<std::vector<ByteView>> seen(4, std::vector<ByteView>(keys.size()));
#pragma omp parallel for num_threads(4)
  for (int t = 0; t < 4; ++t) reader->ViewEach(keys.data(), keys.size(), seen[t].data());
  for (const std::vector<ByteView>& views : seen) {
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(Bytes(views[i].data, views[i].data + views[i].size), want[i]) << "key " << keys[i];
      // Keys 1, 2, 3 and 5 have entries. Key 3 is one even though it is empty, so its view has
      // non-null data with size 0, while absent keys get null.
      const bool stored = keys[i] >= 1 && keys[i] <= 5 && keys[i] != 4;
      EXPECT_EQ(views[i].data != nullptr, stored) << "key " << keys[i];
    }
  }
}

// The memory and fake makers always produce a store. The Redis makers return null without a shared
// server, and SetUp then skips them.
INSTANTIATE_TEST_SUITE_P(
    Stores, KeystoreContract,
    ::testing::Values(StoreMaker{"Memory", [] { return std::make_unique<MemoryKeystore>(42); }},
                      StoreMaker{"Fake",
                                 [] {
                                   return std::make_unique<testing::FakeKeystore>(
                                       std::make_shared<testing::FakeServer>(), "INDEX", 42, "x");
                                 }},
                      StoreMaker{"Redis", [] { return SharedRedisStore(false); }},
                      StoreMaker{"RedisTls", [] { return SharedRedisStore(true); }}),
    [](const auto& info) { return info.param.name; });

// PostgreSQL has its own instantiation because it is the one maker with refuses_other_widths
// false. It returns null without a connection string, and each run gets a fresh table.
INSTANTIATE_TEST_SUITE_P(Postgres, KeystoreContract,
                         ::testing::Values(StoreMaker{"Postgres",
                                                      []() -> std::unique_ptr<Keystore> {
                                                        if (!testing::PostgresConnectionString()) return nullptr;
                                                        return CreateBackingStore(
                                                            testing::PostgresLocation(
                                                                testing::FreshTableName("contract")),
                                                            "n", 42, 0);
                                                      },
                                                      false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// MemoryKeystore: its own messages and partition life.

TEST(MemoryKeystoreTest, BatchPushItemsMessages) {
  struct Case {
    std::vector<uint64_t> keys;
    Matrix<uint8_t> rows;
    std::string error_line;
    std::string thrown;
  };
  // Each malformed push logs one ERROR line with its numbers and throws a shorter message without
  // them. The INFO line naming the key count comes before the check, so it appears even for an
  // empty key list.
  const std::vector<Case> cases = {
      {{}, Matrix<uint8_t>(), "No keys provided for batch insertion", "No keys provided for batch insertion"},
      {{1, 2}, Rows(Bytes(24), 8), "Mismatch between number of keys (2) and batch size (3)",
       "Mismatch between number of keys and batch size"},
      {{1, 2}, Rows(Bytes(8), 4), "Amount of data (8) must be divisible by the size of each value (16)",
       "Amount of data must be divisible by the size of each value"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MemoryKeystore store(1);
    try {
      store.BatchPushItems(c.keys, c.rows);
      FAIL() << c.thrown;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.thrown);
    }
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.error_line});
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Pushing " + std::to_string(c.keys.size()) +
                                                             " items to Memory"});
  }
}

TEST(MemoryKeystoreTest, WrongWidthValueFailsWithBothErrorLines) {
  LogCapture log;
  MemoryKeystore store(1);
  // A 7-byte value under item size 8. Reading it as a row logs the detail, then logs and throws
  // that detail wrapped with the method name. Absent key 6 plays no part in the failure.
  store.BatchPushVariable({5}, {Bytes(7, 1)});
  const std::string detail = "Key 5 has unexpected value size: 7 (expected 8)";
  try {
    store.BatchGetItems({5, 6});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Exception in BatchGetItems: " + detail);
  }
  EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{detail, "Exception in BatchGetItems: " + detail}));
}

TEST(MemoryKeystoreTest, ReadsOfAnAbsentPartitionWarnAndNeverCreateIt) {
  LogCapture log;
  MemoryKeystore store(1);
  // Two absent rows are 2 × 8 = 16 zero bytes. None of these reads creates the partition, so the
  // DeleteIndex after them warns as well.
  EXPECT_EQ(store.BatchGetItems({1, 2}).data, Bytes(16, 0));
  EXPECT_EQ(store.BatchGetVariable({1, 2}), (std::vector<Bytes>{{}, {}}));
  EXPECT_EQ(store.GetItem(1), Bytes{});
  store.DeleteIndex();
  EXPECT_EQ(log.Messages("WARNING"),
            (std::vector<std::string>{"Index not found in MemoryKeystore. Returning default values.",
                                      "Index not found in MemoryKeystore. Returning default empty vectors.",
                                      "Index name not found in MemoryKeystore",
                                      "Cannot delete index. Index does not exist."}));
}

TEST(MemoryKeystoreTest, PartitionLifeFollowsBatchDeleteButNotDeleteItem) {
  struct Case {
    bool one_by_one;
    std::string delete_index_line;
  };
  // BatchDeleteItems removing the last keys also removes the partition, so DeleteIndex warns.
  // DeleteItem one by one leaves an empty partition, and DeleteIndex succeeds.
  for (const Case& c : {Case{false, "Cannot delete index. Index does not exist."},
                        Case{true, "Index successfully deleted from Memory"}}) {
    MemoryKeystore store(1);
    store.BatchPushVariable({1, 2}, {{1}, {2}});
    if (c.one_by_one) {
      store.DeleteItem(1);
      store.DeleteItem(2);
    } else {
      store.BatchDeleteItems({1, 2});
    }
    LogCapture log;
    store.DeleteIndex();
    EXPECT_TRUE(log.Contains(c.delete_index_line)) << c.one_by_one;
  }
}

TEST(MemoryKeystoreTest, CountCreatesThePartitionSoDeleteSucceeds) {
  MemoryKeystore store(1);
  // Counting creates the empty partition, so the DeleteIndex that follows logs only its two INFO
  // lines and no warning.
  EXPECT_EQ(store.GetItemCount(), 0u);
  LogCapture log;
  store.DeleteIndex();
  EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{});
  EXPECT_EQ(log.Messages("INFO"),
            (std::vector<std::string>{"Deleting index from Memory", "Index successfully deleted from Memory"}));
}

TEST(MemoryKeystoreTest, KeepsNoConfigItems) {
  MemoryKeystore store(1);
  // PushConfigItem accepts the item without keeping it. Exists then answers false, and
  // LoadConfigItem throws.
  store.PushConfigItem("a.ixp", {1, 2});
  EXPECT_FALSE(store.ConfigItemExists("a.ixp"));
  try {
    store.LoadConfigItem("a.ixp");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
}

TEST(MemoryKeystoreTest, SuccessfulCallsLogTheirInfoLines) {
  MemoryKeystore store(1);
  LogCapture log;
  store.BatchPushVariable({1}, {{1}});
  store.PushItem(3, {});
  store.GetItem(3);
  store.GetItem(4);
  store.BatchDeleteItems({});
  // The exact sequence of lines: reading key 3, which holds an empty value, reports it found,
  // while key 4 warns. An empty delete batch warns instead of throwing.
  EXPECT_EQ(log.Lines(), (std::vector<testing::LogLine>{
                             {"INFO", "Pushing 1 items to Memory"},
                             {"INFO", "Items successfully pushed to Memory"},
                             {"INFO", "Pushing item to Memory with key: 3"},
                             {"INFO", "Item successfully pushed to Memory"},
                             {"INFO", "Getting item from Memory"},
                             {"INFO", "Item found in Memory"},
                             {"INFO", "Getting item from Memory"},
                             {"WARNING", "Key not found in MemoryKeystore for index"},
                             {"INFO", "Deleting 0 items from Memory"},
                             {"WARNING", "No keys provided for batch deletion"},
                         }));
}

// ---------------------------------------------------------------------------
// The factory.

TEST(CreateBackingStoreTest, PartitionIdsAreConsecutiveAndWrap) {
  struct Case {
    uint64_t hash;
    BackingStoreKind kind;
    uint64_t partition;
  };
  const uint64_t max = ~uint64_t{0};
  // The partition id is the hash plus the kind's place in INDEX, CONFIG, ITEMS, DATA (0 to 3),
  // wrapping past 2^64: max + 3 gives 2. Every memory store starts at item size 8.
  for (const Case& c : {Case{1000, BackingStoreKind::INDEX, 1000}, Case{1000, BackingStoreKind::CONFIG, 1001},
                        Case{1000, BackingStoreKind::ITEMS, 1002}, Case{1000, BackingStoreKind::DATA, 1003},
                        Case{max, BackingStoreKind::INDEX, max}, Case{max, BackingStoreKind::DATA, 2}}) {
    auto store = CreateBackingStore(DBConfig{Location::MEMORY, {}, {}}, "n", c.hash, static_cast<int>(c.kind));
    auto* memory = dynamic_cast<MemoryKeystore*>(store.get());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->hashed_index_name(), c.partition);
    EXPECT_EQ(memory->item_size(), 8u);
  }
}

TEST(CreateBackingStoreTest, TwoMemoryStoresOfOneIndexShareNothing) {
  const DBConfig config{Location::MEMORY, {}, {}};
  // Same name, hash and kind, yet each memory store keeps its own map, so b never sees a's push.
  auto a = CreateBackingStore(config, "n", 5, 0);
  auto b = CreateBackingStore(config, "n", 5, 0);
  a->PushItem(1, {1});
  EXPECT_EQ(b->GetItem(1), Bytes{});
}

TEST(CreateBackingStoreTest, FailuresAndTheirLogLines) {
  struct Case {
    int location;
    bool invalid_argument;  // else std::runtime_error
    std::string text;
    std::string critical;
  };
  // Location 4 fails as a runtime_error, and its CRITICAL line carries a "Failed to create backing
  // store" prefix. Locations 3 and -1 throw invalid_argument and log the bare text.
  const std::vector<Case> cases = {
      {4, false, "Invalid location for backing store",
       "Failed to create backing store: Invalid location for backing store"},
      {3, true, "Invalid location for backing store", "Invalid location for backing store"},
      {-1, true, "Invalid location for backing store", "Invalid location for backing store"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The table and connection text are filled in, so only the location decides the failure.
    DBConfig config{static_cast<Location>(c.location), std::string("t"), std::string("host:h,port:1,db:0")};
    try {
      CreateBackingStore(config, "n", 1, 0);
      FAIL() << c.location;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument) << c.location;
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.invalid_argument) << c.location;
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{c.critical}) << c.location;
  }
}

// ---------------------------------------------------------------------------
// Connection strings in log lines.

TEST(RedactConnectionStringTest, MasksEveryCredential) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only password values become ***: key=value forms (any case, with spaces, quoted with escapes),
  // URL user info up to the last @ before the host, and password query parameters. Text with no
  // password, including "passwordless" and the host:port style, comes back unchanged.
  const std::vector<Case> cases = {
      {"host=db port=5432 user=app password=s3cret dbname=x", "host=db port=5432 user=app password=*** dbname=x"},
      {"password = 'with space\\' quote' host=db", "password = *** host=db"},
      {"host=db PASSWORD=Top", "host=db PASSWORD=***"},
      {"postgresql://app:s3cret@db:5432/x", "postgresql://app:***@db:5432/x"},
      {"postgres://app:pa/ss@w@rd@db/x?sslmode=require", "postgres://app:***@db/x?sslmode=require"},
      {"redis://:s3cret@cache:6379/0", "redis://:***@cache:6379/0"},
      {"postgresql://db/x?user=app&password=s3cret&sslmode=require",
       "postgresql://db/x?user=app&password=***&sslmode=require"},
      {"postgresql://app@db/x", "postgresql://app@db/x"},
      {"host:cache,port:6379,db:2,ssl:true", "host:cache,port:6379,db:2,ssl:true"},
      {"passwordless=1 host=db", "passwordless=1 host=db"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(backing_store::RedactConnectionString(c.in), c.out) << c.in;
}

}  // namespace keystore_test
}  // namespace tavrel

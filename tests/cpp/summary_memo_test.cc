// A field summary read back by the engine that read or wrote it last: its
// bytes compared with what the store holds now, and opened again whenever
// they differ, so another handle's write (here or in another process), older
// bytes put back, a damaged value and a failed write are all seen.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/index_engine.h"
#include "engine/summary_memo.h"
#include "testing/engine_fixture.h"
#include "testing/engine_golden.h"
#include "testing/error_text.h"
#include "testing/postgres_server.h"
#include "testing/redis_server.h"

namespace tavrel {
namespace summary_memo_test {

using testing::Bytes;
using testing::ErrorOf;
using testing::golden::kSummaryKey;
using testing::golden::kSummaryPath;

const std::string kOther = "size";

Bytes Summary(uint8_t fill, size_t size = 40) { return Bytes(size, fill); }

enum class Store { kInProcess, kRedis, kPostgres };

// Two engines (as two handles or processes would hold) on one stored index.
class SummaryMemoStoresTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kInProcess) {
      a_ = fake_.Create();
      b_ = fake_.Load();
      return;
    }
    IndexEngineParams params = testing::GoldenParams();
    if (GetParam() == Store::kRedis) {
      TAVREL_REQUIRE_REDIS();
      params.index_name = testing::UniqueName("memo");
      const DBConfig redis = testing::RedisConfig(testing::FreshTableName("memo"), testing::SharedRedis()->Plain());
      params.index_location = params.config_location = params.items_location = params.data_location = redis;
    } else {
      TAVREL_REQUIRE_POSTGRES();
      params.index_name = testing::FreshTableName("memo");
      params.index_location = params.data_location = testing::PostgresLocation(testing::FreshTableName("ix"));
      params.config_location = testing::PostgresLocation(testing::FreshTableName("cfg"));
      params.items_location = testing::PostgresLocation(testing::FreshTableName("items"));
    }
    a_ = std::make_unique<IndexEngine>(params, &Logger::Instance());
    b_ = IndexEngine::LoadExisting(params, &Logger::Instance());
  }

  void TearDown() override {
    if (a_ != nullptr && GetParam() != Store::kInProcess) a_->DeleteIndex(true);
  }

  testing::FakeEngine fake_;
  std::unique_ptr<IndexEngine> a_;
  std::unique_ptr<IndexEngine> b_;
};

TEST_P(SummaryMemoStoresTest, AnotherEnginesWriteIsReadInPlaceOfTheKeptSummary) {
  IndexEngine& a = *a_;
  IndexEngine& b = *b_;
  a.StoreCentroidMetadata({kSummaryPath, kOther}, {Summary(1), Summary(7)});
  EXPECT_EQ(a.LoadCentroidMetadata({kSummaryPath, kOther}), (std::vector<Bytes>{Summary(1), Summary(7)}));
  EXPECT_EQ(a.summary_memo().reused(), 2u) << "its own write is not decrypted again";

  EXPECT_EQ(b.LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(1)});
  EXPECT_EQ(b.summary_memo().reused(), 0u);
  b.StoreCentroidMetadata({kSummaryPath}, {Summary(2, 300)});
  EXPECT_EQ(a.LoadCentroidMetadata({kSummaryPath, kOther}), (std::vector<Bytes>{Summary(2, 300), Summary(7)}));
  EXPECT_EQ(a.summary_memo().reused(), 3u) << "only the untouched path comes from the memo";

  // The same summary written again is other bytes (a fresh nonce); a new
  // summary of the same length too.
  b.StoreCentroidMetadata({kSummaryPath}, {Summary(2, 300)});
  EXPECT_EQ(a.LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(2, 300)});
  b.StoreCentroidMetadata({kSummaryPath}, {Summary(3, 300)});
  EXPECT_EQ(a.LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(3, 300)});
  EXPECT_EQ(a.summary_memo().reused(), 3u);

  // Writes alternating between the two, each read by the other.
  for (uint8_t round = 4; round < 8; ++round) {
    IndexEngine& writer = round % 2 == 0 ? a : b;
    IndexEngine& reader = round % 2 == 0 ? b : a;
    writer.StoreCentroidMetadata({kSummaryPath}, {Summary(round)});
    EXPECT_EQ(reader.LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(round)}) << int(round);
    EXPECT_EQ(writer.LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(round)}) << int(round);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SummaryMemoStoresTest,
                         ::testing::Values(Store::kInProcess, Store::kRedis, Store::kPostgres),
                         [](const auto& info) {
                           return info.param == Store::kInProcess ? "InProcess"
                                  : info.param == Store::kRedis   ? "Redis"
                                                                  : "Postgres";
                         });

// Stored bytes changed under the engine's memo: older bytes put back, bytes
// damaged, the value removed. Each is read as stored.
TEST(SummaryMemoTest, ChangedStoredBytesAreOpenedAgain) {
  testing::FakeEngine fake;
  auto engine = fake.Create();
  std::map<uint64_t, Bytes>& index = fake.server->Of("INDEX");
  engine->StoreCentroidMetadata({kSummaryPath}, {Summary(1)});
  const Bytes first = index.at(kSummaryKey);
  engine->StoreCentroidMetadata({kSummaryPath}, {Summary(2)});
  EXPECT_TRUE(engine->summary_memo().Holds(kSummaryKey));

  index[kSummaryKey] = first;
  EXPECT_EQ(engine->LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(1)});
  EXPECT_EQ(engine->LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(1)});
  EXPECT_EQ(engine->summary_memo().reused(), 1u);

  index[kSummaryKey].back() ^= 0x01;
  EXPECT_EQ(ErrorOf([&] { engine->LoadCentroidMetadata({kSummaryPath}); }), "Decryption failed for one or more items");

  index.erase(kSummaryKey);
  EXPECT_EQ(engine->LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Bytes{}});
}

// A write that fails leaves nothing kept for its keys, neither the new
// summary nor the old one: what the store holds after it is not known.
TEST(SummaryMemoTest, AFailedWriteKeepsNothingForItsKeys) {
  testing::FakeEngine fake;
  auto engine = fake.Create();
  engine->StoreCentroidMetadata({kSummaryPath}, {Summary(1)});
  fake.server->FailNth("BatchPushVariable", 1, "INDEX");
  EXPECT_EQ(ErrorOf([&] { engine->StoreCentroidMetadata({kSummaryPath}, {Summary(2)}); }), "injected failure");
  EXPECT_FALSE(engine->summary_memo().Holds(kSummaryKey));
  EXPECT_EQ(engine->LoadCentroidMetadata({kSummaryPath}), std::vector<Bytes>{Summary(1)});
  EXPECT_EQ(engine->summary_memo().reused(), 0u);
  EXPECT_TRUE(engine->summary_memo().Holds(kSummaryKey)) << "what was read is kept again";
}

// The memo's bound: a summary over it is not kept, and keeping one that
// would pass it drops others first; nothing kept is handed out for bytes
// that differ by one bit or in length.
TEST(SummaryMemoTest, KeepsWithinItsBoundAndMatchesOnlyEqualBytes) {
  SummaryMemo memo;
  constexpr size_t kHalf = SummaryMemo::kMostBytes / 2;
  memo.Keep(1, Bytes(SummaryMemo::kMostBytes, 1), Bytes(1, 9));
  EXPECT_FALSE(memo.Holds(1));
  EXPECT_EQ(memo.bytes(), 0u);

  memo.Keep(1, Bytes(kHalf - 8, 1), Bytes(8, 9));
  memo.Keep(2, Bytes(16, 2), Bytes(8, 8));
  EXPECT_TRUE(memo.Holds(1));
  EXPECT_EQ(memo.bytes(), kHalf + 24);
  memo.Keep(3, Bytes(kHalf - 8, 3), Bytes(8, 7));
  EXPECT_FALSE(memo.Holds(1) && memo.Holds(2)) << "something was dropped to make room";
  EXPECT_TRUE(memo.Holds(3));
  EXPECT_LE(memo.bytes(), SummaryMemo::kMostBytes);

  Bytes plain;
  Bytes blob(kHalf - 8, 3);
  EXPECT_TRUE(memo.Find(3, blob, plain));
  EXPECT_EQ(plain, Bytes(8, 7));
  blob[blob.size() / 2] ^= 0x10;
  EXPECT_FALSE(memo.Find(3, blob, plain));
  blob.pop_back();
  EXPECT_FALSE(memo.Find(3, blob, plain));
  EXPECT_FALSE(memo.Find(4, Bytes(16, 2), plain));
  EXPECT_FALSE(memo.Find(3, Bytes{}, plain));
  EXPECT_EQ(memo.reused(), 1u);

  memo.Keep(5, Bytes{}, Bytes(4, 1));
  EXPECT_FALSE(memo.Holds(5)) << "an absent value is never kept";
  memo.Clear();
  EXPECT_EQ(memo.bytes(), 0u);
}

}  // namespace summary_memo_test
}  // namespace tavrel

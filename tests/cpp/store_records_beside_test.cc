// Cold queries on stores behind a connection, whose records are read beside
// the label entries (each group's on a thread of its own) and named late
// from the ciphertexts the fetch keeps: single queries, batches and filtered
// queries answer as an exhaustive search over the same items, on Redis and
// on PostgreSQL.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "testing/index_fixture.h"
#include "testing/postgres_server.h"
#include "testing/redis_server.h"

namespace store_records_beside_test {
namespace {

using tavrel::Client;
using tavrel::DistanceMetric;
using tavrel::Matrix;
using tavrel::testing::ExhaustiveHits;
using tavrel::testing::ExpectSameHits;
using tavrel::testing::HitsOf;
using tavrel::testing::Params;
using tavrel::testing::RowsOf;

enum class Server { kRedis, kPostgres };

class StoreRecordsBesideTest : public ::testing::TestWithParam<Server> {
 protected:
  std::unique_ptr<Client> MakeClient() {
    if (GetParam() == Server::kRedis) {
      const tavrel::testing::RedisServers* servers = tavrel::testing::SharedRedis();
      if (servers == nullptr) return nullptr;
      const tavrel::DBConfig redis =
          tavrel::testing::RedisConfig(tavrel::testing::FreshTableName("beside"), servers->Plain());
      return std::make_unique<Client>(redis, redis, redis, 0, false);
    }
    if (!tavrel::testing::PostgresConnectionString()) return nullptr;
    return std::make_unique<Client>(tavrel::testing::PostgresLocation(tavrel::testing::FreshTableName("beside_ix")),
                                    tavrel::testing::PostgresLocation(tavrel::testing::FreshTableName("beside_cfg")),
                                    tavrel::testing::PostgresLocation(tavrel::testing::FreshTableName("beside_it")),
                                    0, false);
  }
};

TEST_P(StoreRecordsBesideTest, ColdQueriesAnswerAsAnExhaustiveSearch) {
  std::unique_ptr<Client> client = MakeClient();
  if (!client) {
    if (GetParam() == Server::kRedis) TAVREL_REQUIRE_REDIS();
    TAVREL_REQUIRE_POSTGRES();
  }
  constexpr uint64_t kLists = 4;
  auto index = tavrel::testing::NewIndex(*client, 8, kLists, DistanceMetric::Euclidean, "beside");
  // 12,000 items over four lists: the fetch at every probe reads several
  // groups; every vector twice, so that distances tie.
  const Matrix<float> vectors =
      tavrel::testing::UpsertEveryVectorTwice(*index, tavrel::testing::ClusteredVectors(kLists, 1500, 8, 17));
  index->TrainIndex(tavrel::testing::Training());
  const std::vector<std::string> ids = tavrel::testing::NumberedIds(vectors.rows);
  // Items with {"n": 3}: every third item whose number is 3 modulo 5.
  std::vector<uint64_t> with_three;
  for (uint64_t i = 0; i < vectors.rows; i += 3) {
    if (i % 5 == 3) with_three.push_back(i);
  }
  std::vector<std::string> three_ids;
  for (const uint64_t i : with_three) three_ids.push_back(ids[i]);
  const Matrix<float> three_vectors = RowsOf(vectors, with_three);

  const std::vector<uint64_t> rows = {0, 1700, 3400, 5999, 11999};
  // An even number of hits: the two items of a tie are both in or both out
  // (a filtered query breaks a tie at the last place its own way).
  constexpr uint64_t kTopK = 24;
  const Matrix<float> queries = RowsOf(vectors, rows);
  struct Case {
    std::string name;
    bool batch;
    std::string filters;
  };
  const std::vector<Case> cases = {
      {"single queries", false, ""},
      {"a batch", true, ""},
      {"filtered single queries", false, "{\"n\": 3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool filtered = !c.filters.empty();
    for (uint64_t q = 0; q < (c.batch ? 1 : rows.size()); ++q) {
      const Matrix<float> asked = c.batch ? queries : RowsOf(queries, {q});
      const tavrel::QueryResults results = index->Query(asked, Params(kTopK, kLists, false, c.filters));
      for (uint64_t r = 0; r < asked.rows; ++r) {
        ExpectSameHits(HitsOf(results, r),
                       ExhaustiveHits(filtered ? three_vectors : vectors, filtered ? three_ids : ids, asked.Row(r),
                                      DistanceMetric::Euclidean, kTopK));
      }
    }
  }
  index->DeleteIndex();
}

INSTANTIATE_TEST_SUITE_P(Servers, StoreRecordsBesideTest, ::testing::Values(Server::kRedis, Server::kPostgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return std::string(info.param == Server::kRedis ? "Redis" : "Postgres");
                         });

}  // namespace
}  // namespace store_records_beside_test

// Client: index creation (validation, stored entries, clean-up after a failed
// creation), opening, building from serialized bytes, listing.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/fake_keystore.h"
#include "testing/log_capture.h"

namespace tavrel {
namespace client_test {

using testing::EngineOf;

using testing::FakeServer;
using testing::LogCapture;
using testing::ServerClient;

// One fixed key is shared by every test; the wrong-key check flips a single bit of it.
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  return key;
}();

// Only the location is set, with both optional fields left empty; ListIndexes below refuses such
// configs for lacking a table_name.
DBConfig At(Location location) { return DBConfig{location, std::nullopt, std::nullopt}; }

// All three locations are in memory, so no server is involved. A thread count of 0 leaves the
// OpenMP runtime as it is, as the thread test shows.
Client MemoryClient(int32_t cpu_threads = 0, bool gpu = false) {
  return Client(At(Location::MEMORY), At(Location::MEMORY), At(Location::MEMORY), cpu_threads, gpu);
}

// Returns the message of the std::invalid_argument that call throws. If call returns normally, it
// returns a fixed text, so the failing EXPECT_EQ shows what happened. Any other exception passes
// through.
template <typename Call>
std::string InvalidArgumentText(Call&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no std::invalid_argument";
}

// std::invalid_argument is not a std::runtime_error, so it gets its own clause. The prefix makes a
// validation error in place of the expected runtime failure visible in the compared text.
template <typename Call>
std::string RuntimeErrorText(Call&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return std::string("std::invalid_argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no std::runtime_error";
}

// The metric is kept as a raw integer and cast later, so values outside the enum, such as 3 and
// -1, can be given.
struct CreateCase {
  std::string name;
  std::array<uint8_t, 32> key;
  uint64_t dimension;
  uint64_t n_lists;
  int32_t metric;
  std::string message;
};

class CreateIndexRefusal : public ::testing::TestWithParam<CreateCase> {};

// FakeServer records each call it receives. An empty record shows that validation finishes before
// any store is reached. LogCapture shows that refusals log nothing at ERROR.
TEST_P(CreateIndexRefusal, ThrowsBeforeAnyStoreIsTouched) {
  const CreateCase& c = GetParam();
  auto server = std::make_shared<FakeServer>();
  Client client = ServerClient(server);
  IndexIVFFlat config(c.dimension, c.n_lists, static_cast<DistanceMetric>(c.metric));
  LogCapture log;
  EXPECT_EQ(InvalidArgumentText([&] { client.CreateIndex(c.name, c.key, config, 0, nullptr); }), c.message);
  EXPECT_TRUE(server->calls.empty());
  EXPECT_TRUE(log.Messages("ERROR").empty()) << "validation failures are not logged";
}

// When both dimension and n_lists are 0, the n_lists message is the one seen, so n_lists is
// checked first.
INSTANTIATE_TEST_SUITE_P(
    Client, CreateIndexRefusal,
    ::testing::Values(
        CreateCase{std::string(256, 'n'), kKey, 4, 2, 1, "Index name cannot be longer than 255 characters."},
        CreateCase{"", kKey, 4, 2, 1, "Index name cannot be an empty string."},
        CreateCase{"\xff\xfe", kKey, 4, 2, 1, "Index name must be valid UTF-8."},
        CreateCase{"caf\xc3", kKey, 4, 2, 1, "Index name must be valid UTF-8."},       // cut short
        CreateCase{"\xed\xa0\x80", kKey, 4, 2, 1, "Index name must be valid UTF-8."},  // a surrogate
        CreateCase{"x", {}, 4, 2, 1, "Index key cannot be an empty array."},
        CreateCase{"x", kKey, 4, 0, 1, "n_lists cannot be 0."},
        CreateCase{"x", kKey, 0, 2, 1, "Vector dimension cannot be 0."},
        CreateCase{"x", kKey, 0, 0, 1, "n_lists cannot be 0."},
        CreateCase{"x", kKey, 4, 2, 3, "Index metric must be Cosine, Euclidean or SquaredEuclidean."},
        CreateCase{"x", kKey, 4, 2, -1, "Index metric must be Cosine, Euclidean or SquaredEuclidean."}));

// 255 characters is the longest name accepted. A key whose only set byte is the last one is also
// accepted. A new, untrained index has no coarse codebooks.
TEST(ClientTest, CreateIndexBoundariesAreAccepted) {
  std::array<uint8_t, 32> last_byte_key{};
  last_byte_key[31] = 1;
  Client client = MemoryClient();
  auto index = client.CreateIndex(std::string(255, 'n'), last_byte_key, IndexIVFFlat(4, 2, DistanceMetric::Cosine),
                                  std::nullopt, nullptr);
  EXPECT_EQ(index->IndexName(), std::string(255, 'n'));
  EXPECT_FALSE(index->IsTrained());
  EXPECT_NE(EngineOf(*index), nullptr);
  EXPECT_TRUE(index->quantizer->coarse_codebooks.empty());
}

// Changing config after creation does not reach the index, which shows the index holds its own
// copy. The ".ixb" entry read back through the engine equals the serialized index. payload_size is
// the dimension times four here (8 → 32) and in the trained test below (3 → 12). vocab_size equals
// n_lists.
TEST(ClientTest, CreateIndexStoresBothConfigEntriesAndClonesTheConfiguration) {
  auto server = std::make_shared<FakeServer>();
  Client client = ServerClient(server);
  IndexIVFFlat config(8, 3, DistanceMetric::SquaredEuclidean, std::string("model"));
  auto index = client.CreateIndex("docs", kKey, config, 5, nullptr);
  config.dimension = 99;
  EXPECT_EQ(index->index_config->dimension, 8u);
  EXPECT_EQ(*index->index_config->embedding_model, "model");
  ASSERT_EQ(server->config_items.count("docs.ixp"), 1u);
  ASSERT_EQ(server->config_items.count("docs.ixb"), 1u);
  const std::vector<uint8_t> stored = EngineOf(*index)->LoadEncryptedConfig("docs.ixb");
  EXPECT_EQ(stored, index->SerializeIndex());
  EXPECT_EQ(EngineOf(*index)->payload_size(), 32);
  EXPECT_EQ(EngineOf(*index)->vocab_size(), 3);
  EXPECT_EQ(EngineOf(*index)->tree_depth(), 32);
}

// The second creation fails as a runtime_error carrying the "Failed to create index: " prefix, and
// the first index's entry is still the only one.
TEST(ClientTest, CreateIndexRefusesANameInUse) {
  auto server = std::make_shared<FakeServer>();
  Client client = ServerClient(server);
  auto first = client.CreateIndex("docs", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, nullptr);
  EXPECT_EQ(RuntimeErrorText([&] {
              client.CreateIndex("docs", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, nullptr);
            }),
            "Failed to create index: Index name docs already exists");
  EXPECT_EQ(server->config_items.count("docs.ixb"), 1u) << "the existing index is untouched";
}

// Failing the second PushConfigItem call makes creation fail after the ".ixp" entry was stored.
// Afterwards no config item and no partition entry remain, and the same name can be created again.
TEST(ClientTest, FailedCreationRemovesWhatItStoredSoTheNameIsFree) {
  auto server = std::make_shared<FakeServer>();
  Client client = ServerClient(server);
  // The second config write is the serialized index, after the ".ixp" entry.
  server->FailNth("PushConfigItem", 2, "CONFIG");
  EXPECT_EQ(RuntimeErrorText([&] {
              client.CreateIndex("docs", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, nullptr);
            }),
            "Failed to create index: injected failure");
  EXPECT_TRUE(server->config_items.empty());
  for (const auto& [partition, entries] : server->partitions) EXPECT_TRUE(entries.empty()) << partition;
  auto index = client.CreateIndex("docs", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, nullptr);
  EXPECT_EQ(index->IndexName(), "docs");
}

// A null logger sets the process logger to ERROR even when creation throws on validation. Passing
// the process logger keeps the level it was given. The last line restores ERROR so later tests
// start alike.
TEST(ClientTest, NullLoggerResetsTheProcessLoggerEvenWhenValidationFails) {
  Client client = MemoryClient();
  Logger::Instance().Configure(LogLevel::INFO, false, "");
  EXPECT_THROW(client.CreateIndex("", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, nullptr),
               std::invalid_argument);
  EXPECT_EQ(Logger::Instance().MinLevel(), LogLevel::ERROR);
  EXPECT_EQ(g_index_logger.load(), &Logger::Instance());

  Logger::Instance().Configure(LogLevel::WARNING, false, "");
  auto index = client.CreateIndex("x", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, &Logger::Instance());
  EXPECT_EQ(Logger::Instance().MinLevel(), LogLevel::WARNING);
  EXPECT_EQ(index->logger, &Logger::Instance());
  Logger::Instance().Configure(LogLevel::ERROR, false, "");
}

// Zero and negative counts leave omp_get_max_threads unchanged, yet GetCpuThreads still reports
// the value as given.
TEST(ClientTest, NonPositiveThreadCountsNeverReachTheRuntime) {
  const int before = omp_get_max_threads();
  for (int32_t threads : {0, -3}) {
    Client client = MemoryClient(threads);
    auto index = client.CreateIndex("t", kKey, IndexIVFFlat(4, 2, DistanceMetric::Euclidean), 0, nullptr);
    EXPECT_EQ(client.GetCpuThreads(), threads);
    EXPECT_EQ(omp_get_max_threads(), before);
  }
}

// Each of the three locations is made MEMORY in turn. An empty name still gets the memory message,
// so locations are checked before the name. With only server locations, the name error appears and
// no server call is made.
TEST(ClientTest, LoadIndexRefusesMemoryLocationsBeforeTheName) {
  for (int memory_at = 0; memory_at < 3; ++memory_at) {
    std::vector<DBConfig> locations(3, At(Location::REDIS));
    locations[memory_at] = At(Location::MEMORY);
    Client client(locations[0], locations[1], locations[2], 0, false);
    EXPECT_EQ(InvalidArgumentText([&] { client.LoadIndex("", kKey, 0, nullptr); }),
              "Memory location is not supported for loading an existing index.");
  }
  auto server = std::make_shared<FakeServer>();
  Client client = ServerClient(server);
  EXPECT_EQ(InvalidArgumentText([&] { client.LoadIndex("", kKey, 0, nullptr); }),
            "Index name cannot be an empty string.");
  EXPECT_TRUE(server->calls.empty());
}

TEST(ClientTest, LoadIndexOpensWhatCreateIndexStored) {
  auto server = std::make_shared<FakeServer>();
  Client client = ServerClient(server);
  {
    auto index = client.CreateIndex("docs", kKey, IndexIVFFlat(2, 3, DistanceMetric::Cosine), 0, nullptr);
    // Four floats at width 2 make two vectors. The second item's metadata is empty.
    index->Upsert(Matrix<float>({1, 2, 3, 4}, 2), std::vector<std::string>{"a", "b"}, {}, {"{\"k\": 1}", ""});
  }
  client.gpu_accelerate = true;  // an opened index never uses the GPU entry points
  auto index = client.LoadIndex("docs", kKey, 0, nullptr);
  EXPECT_EQ(index->IndexName(), "docs");
  EXPECT_FALSE(index->IsTrained());
  EXPECT_FALSE(index->use_gpu);
  EXPECT_EQ(index->index_config->dimension, 2u);
  EXPECT_EQ(index->index_config->NLists(), 3u);
  EXPECT_EQ(index->index_config->metric, DistanceMetric::Cosine);
  const auto items = index->Get({"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(items[0].metadata, "{\"k\": 1}");
  EXPECT_EQ(items[1].vector, (std::vector<float>{3, 4}));

  std::array<uint8_t, 32> wrong = kKey;
  wrong[0] ^= 1;
  EXPECT_THROW(client.LoadIndex("docs", wrong, 0, nullptr), std::runtime_error);
}

// Builds a serialized trained index: one codebook of 2 centroids of width 3, the rows {0, 0, 0}
// and {1, 1, 1}. With the last argument set to true, it loads as trained.
std::vector<uint8_t> TrainedBuffer(const std::string& name) {
  Quantizer quantizer;
  Codebook codebook;
  codebook.n_centroids = 2;
  codebook.centroids = Matrix<float>({0, 0, 0, 1, 1, 1}, 3);
  quantizer.coarse_codebooks.push_back(codebook);
  return SerializeIndex(name, IndexIVFFlat(3, 2, DistanceMetric::Euclidean), quantizer, true);
}

// Eleven bytes are refused as invalid even at a PostgreSQL location, so the buffer is decoded
// before locations are checked. A valid buffer is then refused there for not being all in memory.
TEST(ClientTest, LoadSerializedIndexRefusals) {
  Client memory = MemoryClient();
  EXPECT_EQ(InvalidArgumentText([&] { memory.LoadSerializedIndex({}, kKey, nullptr); }),
            "Could not deserialize index config: buffer is empty");
  EXPECT_EQ(InvalidArgumentText([&] { memory.LoadSerializedIndex(std::vector<uint8_t>(11, 1), kKey, nullptr); }),
            "Could not deserialize index config: buffer is invalid");
  Client postgres(At(Location::POSTGRES), At(Location::MEMORY), At(Location::MEMORY), 0, false);
  EXPECT_EQ(InvalidArgumentText([&] { postgres.LoadSerializedIndex(std::vector<uint8_t>(11, 1), kKey, nullptr); }),
            "Could not deserialize index config: buffer is invalid");
  EXPECT_EQ(InvalidArgumentText([&] { postgres.LoadSerializedIndex(TrainedBuffer("t"), kKey, nullptr); }),
            "All locations must be of type Memory for TrainAndSerialize.");
}

// A buffer can hold a config that CreateIndex would refuse. Loading it fails as a runtime_error
// with the "Failed to create index from serialized config: " prefix, and logs only the bare
// message at ERROR.
TEST(ClientTest, LoadSerializedIndexChecksWhatTheBufferHolds) {
  Client client = MemoryClient();
  struct Case {
    std::string name;
    uint64_t dimension;
    uint64_t n_lists;
    std::string message;
  };
  for (const Case& c : {Case{"", 3, 2, "Index name cannot be an empty string."},
                        Case{std::string(100000, 'n'), 3, 2, "Index name cannot be longer than 255 characters."},
                        Case{"\xff\xfe", 3, 2, "Index name must be valid UTF-8."},
                        Case{"z", 3, 0, "n_lists cannot be 0."}, Case{"z", 0, 2, "Vector dimension cannot be 0."}}) {
    LogCapture log;
    const auto bytes = SerializeIndex(c.name, IndexIVFFlat(c.dimension, c.n_lists, DistanceMetric::Euclidean),
                                      Quantizer{}, false);
    EXPECT_EQ(RuntimeErrorText([&] { client.LoadSerializedIndex(bytes, kKey, &Logger::Instance()); }),
              "Failed to create index from serialized config: " + c.message);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.message});
  }
}

// Serializing the loaded index again gives back the exact bytes. A null logger leaves the process
// logger in place.
TEST(ClientTest, LoadSerializedIndexOfATrainedIndex) {
  Client client = MemoryClient();
  auto index = client.LoadSerializedIndex(TrainedBuffer("trained"), kKey, nullptr);
  EXPECT_EQ(index->IndexName(), "trained");
  EXPECT_TRUE(index->IsTrained());
  ASSERT_EQ(index->quantizer->coarse_codebooks.size(), 1u);
  EXPECT_EQ(index->quantizer->coarse_codebooks[0].centroids.data, (std::vector<float>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(EngineOf(*index)->payload_size(), 12);
  EXPECT_EQ(index->SerializeIndex(), TrainedBuffer("trained"));
  EXPECT_EQ(index->logger, &Logger::Instance());
}

// A memory client lists no index. Each config below lacks a table_name, which At never sets, so
// ListIndexes refuses it.
TEST(ClientTest, ListIndexes) {
  EXPECT_TRUE(MemoryClient().ListIndexes().empty());
  // A PostgreSQL index location lists from the config location's table,
  // whatever that location's kind.
  Client postgres_index(At(Location::POSTGRES), At(Location::MEMORY), At(Location::MEMORY), 0, false);
  EXPECT_EQ(InvalidArgumentText([&] { postgres_index.ListIndexes(); }), "table_name is not set in DBConfig.");
  Client redis(At(Location::MEMORY), At(Location::REDIS), At(Location::MEMORY), 0, false);
  EXPECT_EQ(InvalidArgumentText([&] { redis.ListIndexes(); }), "table_name is not set in DBConfig.");
  Client postgres(At(Location::MEMORY), At(Location::POSTGRES), At(Location::MEMORY), 0, false);
  EXPECT_EQ(InvalidArgumentText([&] { postgres.ListIndexes(); }), "table_name is not set in DBConfig.");
}

}  // namespace client_test
}  // namespace tavrel

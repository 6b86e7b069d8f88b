// Test helper: the index and the batches that the Redis fencing test and
// its first writer (programs/redis_fencing_writer.cc) share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/matrix.h"
#include "testing/redis_server.h"

namespace tavrel::testing::fencing {

inline const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  return key;
}();
constexpr uint64_t kDim = 4;
constexpr uint64_t kLists = 3;
constexpr int kToParent = 3;  // the writer's descriptors for talking to the test
constexpr int kFromParent = 4;

inline std::vector<std::string> Ids(const std::string& batch, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(batch + "-" + std::to_string(i));
  return ids;
}

inline void Add(EncryptedIndex& index, const std::string& batch, int n = 40) {
  std::vector<float> data(n * kDim);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 7 + batch.size()) % 11);
  index.Upsert(Matrix<float>(std::move(data), kDim), Ids(batch, n), {}, {});
}

inline Client RedisClient(const std::string& location, const std::string& table) {
  const DBConfig redis = RedisConfig(table, location);
  return Client(redis, redis, redis, 0, false);
}

}  // namespace tavrel::testing::fencing

// Test helpers for engine tests: parameter records, batches, and readers of
// what an engine returned or stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "engine_golden.h"
#include "fake_keystore.h"

namespace tavrel::testing {

using Bytes = std::vector<uint8_t>;

// The golden index on server-backed locations (the fake factory ignores
// them, but the engine reads the CONFIG location and logs the INDEX one).
inline IndexEngineParams GoldenParams(int32_t cpu_threads = 1, uint64_t cache_lists = 0) {
  IndexEngineParams p;
  p.index_name = golden::kIndexName;
  std::copy(golden::kIndexKey.begin(), golden::kIndexKey.end(), p.index_key.begin());
  const DBConfig server{Location::POSTGRES, std::string("tavrel_items"), std::string("host=db dbname=x")};
  p.index_location = server;
  p.config_location = server;
  p.items_location = server;
  p.data_location = server;
  p.cpu_threads = cpu_threads;
  p.gpu_accelerate = false;
  p.max_cache_size = cache_lists;
  p.tree_depth = 32;
  p.vocab_size = golden::kLists;
  p.payload_size = golden::kPayloadSize;
  return p;
}

// The same index with every store in memory.
inline IndexEngineParams MemoryParams(int32_t cpu_threads = 1, uint64_t cache_lists = 0) {
  IndexEngineParams p = GoldenParams(cpu_threads, cache_lists);
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  p.index_location = p.config_location = p.items_location = p.data_location = memory;
  return p;
}

inline Bytes FloatBytes(const std::vector<float>& values) {
  Bytes out(values.size() * sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One item as a test writes it and reads it back.
struct TestItem {
  std::string id;
  uint32_t list = 0;
  std::vector<float> vector;  // golden::kPayloadSize / 4 values
  std::string metadata;
  Bytes contents;
  bool operator==(const TestItem& o) const {
    return id == o.id && vector == o.vector && metadata == o.metadata;  // list and contents are not returned
  }
};

inline std::ostream& operator<<(std::ostream& os, const TestItem& item) {
  os << "{'" << item.id << "' [";
  for (float v : item.vector) os << v << ",";
  return os << "] '" << item.metadata << "'}";
}

inline std::vector<TestItem> GoldenItems(size_t batch) {
  std::vector<TestItem> out;
  for (const auto& g : golden::kBatches[batch]) {
    out.push_back({g.id, g.list, {g.vector[0], g.vector[1]}, g.metadata, g.contents});
  }
  return out;
}

// An item with a recognisable vector and metadata.
inline TestItem Item(const std::string& id, uint32_t list, float version = 1.0f) {
  return {id, list, {static_cast<float>(id.size()), version}, "{\"id\":\"" + id + "\"}", Bytes(id.begin(), id.end())};
}

inline ItemBatch BatchOf(const std::vector<TestItem>& items, bool contents = true, bool metadata = true) {
  ItemBatch batch;
  std::vector<uint8_t> payload;
  uint64_t width = 0;
  for (const auto& item : items) {
    batch.input_tokens.push_back(item.list);
    batch.item_ids.push_back(item.id);
    const Bytes bytes = FloatBytes(item.vector);
    width = bytes.size();
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    if (contents) batch.contents.push_back(item.contents);
    if (metadata) batch.metadata.push_back(item.metadata);
  }
  batch.payloads.rows = items.size();
  batch.payloads.cols = width;
  batch.payloads.data = std::move(payload);
  return batch;
}

// The rows of each requested list, after checking the batch's invariants.
inline std::vector<std::vector<TestItem>> ListsOf(const CandidateBatch& batch, size_t lists) {
  EXPECT_EQ(batch.token_indices.size(), lists + 1);
  EXPECT_EQ(batch.item_ids.size(), batch.metadata.size());
  EXPECT_EQ(batch.payloads.rows, batch.item_ids.size());
  EXPECT_EQ(batch.payloads.data.size(), batch.payloads.rows * batch.payloads.cols);
  std::vector<std::vector<TestItem>> out(lists);
  if (batch.token_indices.size() != lists + 1 || batch.token_indices.front() != 0 ||
      batch.token_indices.back() != batch.item_ids.size()) {
    ADD_FAILURE() << "token_indices do not cover the rows";
    return out;
  }
  for (size_t j = 0; j < lists; ++j) {
    EXPECT_LE(batch.token_indices[j], batch.token_indices[j + 1]);
    for (uint64_t r = batch.token_indices[j]; r < batch.token_indices[j + 1]; ++r) {
      TestItem item;
      item.id = batch.item_ids[r];
      item.vector.resize(batch.payloads.cols / sizeof(float));
      std::memcpy(item.vector.data(), batch.payloads.Row(r), item.vector.size() * sizeof(float));
      item.metadata = batch.metadata[r];
      out[j].push_back(item);
    }
  }
  return out;
}

inline Bytes Open(const Bytes& blob, const std::vector<uint8_t>& key) { return BatchDecrypt({blob}, key.data())[0]; }
inline Bytes Seal(const Bytes& plaintext, const std::vector<uint8_t>& key) {
  return BatchEncrypt({plaintext}, key.data())[0];
}
inline Bytes SealRow(const Bytes& plaintext, const std::vector<uint8_t>& key) {
  return EncryptRows(Matrix<uint8_t>(Bytes(plaintext), plaintext.size()), key.data()).data;
}

// An engine of the golden index over a fake server.
struct FakeEngine {
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();

  std::unique_ptr<IndexEngine> Create(const IndexEngineParams& params = GoldenParams()) {
    return std::make_unique<IndexEngine>(params, &Logger::Instance(), FakeStoreFactory(server));
  }
  std::unique_ptr<IndexEngine> Load(const IndexEngineParams& params = GoldenParams()) {
    return IndexEngine::LoadExisting(params, &Logger::Instance(), FakeStoreFactory(server));
  }
  // The calls made since the last Forget().
  std::vector<std::string> Calls() const { return server->CallNames(); }
  void Forget() { server->calls.clear(); }
};

}  // namespace tavrel::testing

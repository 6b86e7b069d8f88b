// Plain records that cross between the index core and the storage engine.
// None is ever stored; each lives for one call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db_config.h"
#include "core/matrix.h"
#include "engine/vector_rows.h"

namespace tavrel {

// What an engine is built from. Disengaged optionals take the engine's defaults.
struct IndexEngineParams {
  std::string index_name;
  std::array<uint8_t, 32> index_key{};
  DBConfig index_location;
  DBConfig config_location;
  DBConfig items_location;
  DBConfig data_location;
  std::optional<int32_t> cpu_threads;
  std::optional<bool> gpu_accelerate;
  std::optional<uint64_t> max_cache_size;  // in lists; 0 turns the cache off
  int32_t tree_depth = 32;
  int32_t vocab_size = 0;     // number of lists
  uint64_t payload_size = 0;  // bytes per item: dimension * 4
};

// The items of one upsert. input_tokens, item_ids and payload rows have one
// entry per item; contents and metadata are empty or one entry per item.
struct ItemBatch {
  std::vector<uint32_t> input_tokens;  // list id of each item
  std::vector<std::string> item_ids;   // unique within the batch
  Matrix<uint8_t> payloads;            // float32 vector bytes, little-endian
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;   // JSON text, "" for none
  // When set (data not null), the vectors whose bytes are the payload rows,
  // read where the caller keeps them for the whole call, and `payloads` is
  // not read: an upsert then builds each record from the caller's rows
  // instead of copying every vector first.
  VectorRows payload_vectors;
};

// The items of an ordered sequence of lists. The rows of list i are
// token_indices[i] up to, not including, token_indices[i + 1]; the last
// entry is the row count.
struct CandidateBatch {
  std::vector<std::string> item_ids;
  std::vector<uint64_t> token_indices;
  Matrix<uint8_t> payloads;
  std::vector<std::string> metadata;
};

}  // namespace tavrel

// What the native query benchmarks build their index from: every row of a
// float matrix as an item of the list it was assigned to, named by its row
// number.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/matrix.h"
#include "engine/engine_types.h"
#include "search/search.h"

namespace tavrel {

// k-means settings the benchmarks train their lists with.
inline QuantizerTrainingConfig BenchTrainingConfig(uint64_t n_lists) {
  QuantizerTrainingConfig config;
  config.n_clusters = n_lists;
  config.max_iters = 100;
  config.batch_size = 2048;
  return config;
}

inline ItemBatch ItemsOfLists(const Matrix<float>& data, const Matrix<int32_t>& lists) {
  ItemBatch items;
  items.payloads = Matrix<uint8_t>(data.rows, data.cols * sizeof(float));
  std::memcpy(items.payloads.data.data(), data.data.data(), items.payloads.data.size());
  for (uint64_t i = 0; i < data.rows; ++i) {
    items.input_tokens.push_back(static_cast<uint32_t>(lists.data[i]));
    items.item_ids.push_back(std::to_string(i));
  }
  return items;
}

}  // namespace tavrel

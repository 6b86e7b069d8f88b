// The argument checks every store makes before a batch push sends or stores
// anything; each failure is logged at ERROR and thrown as
// std::invalid_argument.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/matrix.h"

namespace tavrel_encrypted_index::internal::backing_store {

inline void RefuseEmptyKeys(const std::vector<uint64_t>& keys) {
  if (!keys.empty()) return;
  tavrel::LogAndThrow<std::invalid_argument>("No keys provided for batch insertion");
}

// A non-empty key list, one row per key and rows of exactly item_size bytes.
inline void CheckFixedWidthBatch(const std::vector<uint64_t>& keys, const tavrel::Matrix<uint8_t>& rows,
                                 uint64_t item_size) {
  RefuseEmptyKeys(keys);
  auto& log = tavrel::EngineLogger();
  if (rows.rows != keys.size()) {
    log.Error("Mismatch between number of keys (" + std::to_string(keys.size()) + ") and batch size (" +
              std::to_string(rows.rows) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
  if (rows.rows * item_size != rows.rows * rows.cols) {
    log.Error("Amount of data (" + std::to_string(rows.rows * rows.cols) +
              ") must be divisible by the size of each value (" + std::to_string(keys.size() * item_size) + ")");
    throw std::invalid_argument("Amount of data must be divisible by the size of each value");
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store

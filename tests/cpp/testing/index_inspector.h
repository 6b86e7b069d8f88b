// Test access to what an EncryptedIndex keeps private: its engine and key.
#pragma once

#include <array>
#include <cstdint>

#include "core/encrypted_index.h"

namespace tavrel::testing {

struct IndexInspector {
  // Null when the index is not connected.
  static IndexEngine* Engine(EncryptedIndex& index) { return index.engine.get(); }
  static const std::array<uint8_t, 32>& Key(const EncryptedIndex& index) { return index.index_key; }
  // What training may hold of the records it reads for its move.
  static void SetTrainingHoldBudget(EncryptedIndex& index, uint64_t bytes) { index.training_hold_budget_ = bytes; }
};

inline IndexEngine* EngineOf(EncryptedIndex& index) { return IndexInspector::Engine(index); }

}  // namespace tavrel::testing

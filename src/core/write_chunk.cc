/*
 * Chooses how many items a write step handles: one to four storage batches, as many as fit in 6
 * MiB of float32 vectors.
 */
#include "core/write_chunk.h"

#include <algorithm>

#include "engine/index_engine.h"

namespace tavrel {

uint64_t WriteChunkItems(uint64_t dimension) {
  constexpr uint64_t kChunkBytes = uint64_t{6} << 20;
  constexpr uint64_t kMostBatches = 4;
  // A dimension of zero counts as one, so the division never divides by zero.
  const uint64_t batch_bytes = std::max<uint64_t>(dimension, 1) * sizeof(float) * kStorageBatchSize;
  return std::clamp<uint64_t>(kChunkBytes / batch_bytes, 1, kMostBatches) * kStorageBatchSize;
}

}  // namespace tavrel

// How many items a write that goes a bounded chunk at a time handles per
// step: training's move of the stored items, and an upsert into an
// untrained index.
#pragma once

#include <cstdint>

namespace tavrel {

// Whole storage batches, up to a few MiB of vectors and at most four
// batches, so that only that many vectors, records and texts exist at once.
// Within a step each batch is stored while the team encrypts the next, but
// the step's first encryption and last store have nothing beside them,
// which is why a step holds several batches where the width allows
// (bench/run.sh train-steps measures the move).
uint64_t WriteChunkItems(uint64_t dimension);

}  // namespace tavrel

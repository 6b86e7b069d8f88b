// The argument record of training.
#pragma once

#include <cstdint>

namespace tavrel {

struct TrainingConfig {
  uint64_t batch_size = 0;  // vectors per mini-batch pass; 0 means 1024
  uint64_t max_iters = 0;   // mini-batch passes; 0 keeps the KMeans++ seeds
  double tolerance = 0.0;   // carried to k-means, which applies no convergence test
  uint64_t max_memory = 0;  // budget in MB, 0 for none; carried only, nothing reads it
};

}  // namespace tavrel

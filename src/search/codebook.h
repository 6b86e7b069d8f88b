// Trained centroids of an index. Row r of the coarse codebook is the centroid
// of IVF list r.
#pragma once

#include <cstdint>
#include <vector>

#include "core/matrix.h"

namespace tavrel {

struct Codebook {
  int32_t n_centroids = 0;
  Matrix<float> centroids;  // one centroid per row, cols = vector dimension
};

struct Quantizer {
  std::vector<Codebook> coarse_codebooks;     // empty until trained, then one codebook
  std::vector<Codebook> secondary_codebooks;  // never filled here; kept and written as is
};

}  // namespace tavrel

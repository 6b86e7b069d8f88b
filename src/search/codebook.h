// Trained centroids of an index. Row r of the coarse codebook is the centroid
// of IVF list r.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/matrix.h"

namespace tavrel {

class CentroidTerms;  // search/distances.h

// Where probe selection keeps what it derives from a codebook's centroids
// alone (their norms, or their normalised copy), so that a query of one
// vector does not derive it again. Filled on first use; safe to read, fill
// and copy from several threads at once. The terms name the centroid
// buffer and shape they were made from and are used only while the
// codebook still holds that buffer: a copy, or a codebook given other
// centroids, makes its own. Centroids are never changed in place.
class CentroidTermsSlot {
 public:
  CentroidTermsSlot() = default;
  CentroidTermsSlot(const CentroidTermsSlot& other) : terms_(other.Load()) {}
  CentroidTermsSlot& operator=(const CentroidTermsSlot& other) {
    Store(other.Load());
    return *this;
  }

  std::shared_ptr<const CentroidTerms> Load() const { return std::atomic_load(&terms_); }
  void Store(std::shared_ptr<const CentroidTerms> terms) const { std::atomic_store(&terms_, std::move(terms)); }

 private:
  mutable std::shared_ptr<const CentroidTerms> terms_;
};

struct Codebook {
  int32_t n_centroids = 0;
  Matrix<float> centroids;  // one centroid per row, cols = vector dimension
  CentroidTermsSlot probe_terms;
};

struct Quantizer {
  std::vector<Codebook> coarse_codebooks;     // empty until trained, then one codebook
  std::vector<Codebook> secondary_codebooks;  // never filled here; kept and written as is
};

}  // namespace tavrel

// Checks of caller-given matrices and codebooks. They run before any work, so
// that no kernel reads past the memory a value really holds and a bad
// codebook is refused instead of yielding codes or probes that name no list.
// Each throws std::invalid_argument.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "engine/vector_rows.h"
#include "search/codebook.h"

namespace tavrel {

// Refuses `values` elements that are not rows x cols.
// `name` starts the message, e.g. "Query embeddings".
inline void CheckShape(uint64_t values, uint64_t rows, uint64_t cols, const char* name) {
  // rows * cols is formed only once it cannot overflow.
  const bool fits = cols == 0 ? values == 0 : rows <= values / cols && rows * cols == values;
  if (!fits) {
    throw std::invalid_argument(std::string(name) + " hold " + std::to_string(values) + " values, not " +
                                std::to_string(rows) + " x " + std::to_string(cols) + ".");
  }
}

// Refuses a matrix whose data does not hold rows x cols elements.
template <typename T>
void CheckShape(const Matrix<T>& m, const char* name) {
  CheckShape(m.data.size(), m.rows, m.cols, name);
}

inline void CheckShape(const VectorRows& m, const char* name) { CheckShape(m.values, m.rows, m.cols, name); }

// "No codebooks provided." for an empty vector.
void CheckHasCodebooks(const std::vector<Codebook>& codebooks);

// Refuses codebook `index` when its n_centroids differs from its centroid
// rows, when it has no centroids (unless allow_empty), or when its centroids
// are not `width` floats wide.
void CheckCodebook(const Codebook& codebook, uint64_t index, uint64_t width, bool allow_empty);

}  // namespace tavrel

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
#include "search/codebook.h"

namespace tavrel {

// Refuses a matrix whose data does not hold rows x cols elements.
// `name` starts the message, e.g. "Query embeddings".
template <typename T>
void CheckShape(const Matrix<T>& m, const char* name) {
  // rows * cols is formed only once it cannot overflow.
  const bool fits = m.cols == 0 ? m.data.empty() : m.rows <= m.data.size() / m.cols &&
                                                       m.rows * m.cols == m.data.size();
  if (!fits) {
    throw std::invalid_argument(std::string(name) + " hold " + std::to_string(m.data.size()) +
                                " values, not " + std::to_string(m.rows) + " x " +
                                std::to_string(m.cols) + ".");
  }
}

// "No codebooks provided." for an empty vector.
void CheckHasCodebooks(const std::vector<Codebook>& codebooks);

// Refuses codebook `index` when its n_centroids differs from its centroid
// rows, when it has no centroids (unless allow_empty), or when its centroids
// are not `width` floats wide.
void CheckCodebook(const Codebook& codebook, uint64_t index, uint64_t width, bool allow_empty);

}  // namespace tavrel

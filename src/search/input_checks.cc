/*
 * Refuses an empty codebook list, and any codebook whose declared count, stored shape or width
 * does not match, with a message naming that codebook.
 */
#include "search/input_checks.h"

namespace tavrel {

void CheckHasCodebooks(const std::vector<Codebook>& codebooks) {
  if (codebooks.empty()) throw std::invalid_argument("No codebooks provided.");
}

void CheckCodebook(const Codebook& codebook, uint64_t index, uint64_t width, bool allow_empty) {
  const std::string which = "Codebook " + std::to_string(index);
  if (codebook.n_centroids < 0 ||
      static_cast<uint64_t>(codebook.n_centroids) != codebook.centroids.rows) {
    throw std::invalid_argument(which + " declares " + std::to_string(codebook.n_centroids) +
                                " centroids but holds " +
                                std::to_string(codebook.centroids.rows) + ".");
  }
  CheckShape(codebook.centroids, (which + " centroids").c_str());
  // Zero rows passes the shape check with any column count, and allow_empty returns before the
  // width test, so an empty codebook of any width is accepted.
  if (codebook.centroids.rows == 0) {
    if (allow_empty) return;
    throw std::invalid_argument(which + " has no centroids.");
  }
  if (codebook.centroids.cols != width) {
    throw std::invalid_argument(which + " has centroids of dimension " +
                                std::to_string(codebook.centroids.cols) +
                                ", but the vectors have dimension " + std::to_string(width) + ".");
  }
}

}  // namespace tavrel

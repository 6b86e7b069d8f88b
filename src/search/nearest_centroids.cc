#include "search/nearest_centroids.h"

#include <stdexcept>

#include "search/nearest_squared.h"
#include "search/ranking_product.h"
#include "search/ranking.h"

namespace tavrel {

void NearestCentroids(DistanceKernel kernel, const arma::fmat& vectors, const arma::fmat& centroids,
                      uint64_t* nearest, arma::fmat* room) {
  PreparedCentroids(kernel, centroids).Nearest(vectors, nearest, room);
}

namespace {

// The fused kernel's choices are the product's wherever it runs: on a
// processor with AVX-512 the product sums as it does, under the library's
// AVX-512 kernels or the own kernel that takes their place
// (search/ranking_product.h).
const NearestSquaredFused& Fused() {
  static const NearestSquaredFused fused = Avx512NearestSquaredFused();
  return fused;
}

}  // namespace

PreparedCentroids::PreparedCentroids(DistanceKernel kernel, const arma::fmat& centroids)
    : kernel_(kernel), centroids_(ColumnView(centroids.memptr(), centroids.n_rows, centroids.n_cols)) {
  if (kernel_ != DistanceKernel::kSquaredEuclidean) return;
  // The squared kernel's terms, each formed as SquaredEuclideanDistances
  // forms it, added in its order: ((-2 * dot) + |centroid|^2) + |vector|^2.
  norms_ = arma::sum(arma::square(centroids_), 0).t();
  const uint64_t d = centroids_.n_rows;
  const uint64_t k = centroids_.n_cols;
  if (Fused().pack != nullptr && d <= kFusedMaxDimension) {
    packing_.resize(FusedScratchFloats(d, k));
    packed_ = Fused().pack(centroids_.memptr(), d, k, norms_.memptr(), packing_.data());
  }
}

void PreparedCentroids::Nearest(const arma::fmat& vectors, uint64_t* nearest, arma::fmat* room) const {
  const uint64_t k = centroids_.n_cols;
  if (kernel_ != DistanceKernel::kSquaredEuclidean) {
    const arma::fmat distances = Distances(kernel_, vectors, centroids_);
    for (uint64_t j = 0; j < vectors.n_cols; ++j) nearest[j] = FirstMinimum(distances.colptr(j), k);
    return;
  }
  // The packed centroids are read for as many dimensions as the vectors have.
  if (vectors.n_rows != centroids_.n_rows) {
    throw std::invalid_argument("Vectors and centroids differ in dimension.");
  }
  const arma::frowvec vector_norms = arma::sum(arma::square(vectors), 0);
  const float* norms = norms_.memptr();
  if (packed_ != nullptr) {
    Fused().run(vectors.memptr(), vectors.n_rows, vectors.n_cols, packed_, k, vector_norms.memptr(), nearest);
    return;
  }
  arma::fmat own_room;
  arma::fmat& dots = room != nullptr ? *room : own_room;
  TransposedProduct(centroids_, vectors, dots);
  static const NearestSquaredRun wide = Avx512NearestSquared();
  if (wide != nullptr) {
    wide(dots.memptr(), norms, vector_norms.memptr(), k, vectors.n_cols, nearest);
    return;
  }
  for (uint64_t j = 0; j < vectors.n_cols; ++j) {
    const float* dot = dots.colptr(j);
    const float own = vector_norms[j];
    uint64_t best = 0;
    float best_distance = (dot[0] * -2.0f + norms[0]) + own;
    for (uint64_t c = 1; c < k; ++c) {
      const float distance = (dot[c] * -2.0f + norms[c]) + own;
      if (DistanceLess(distance, best_distance)) {
        best = c;
        best_distance = distance;
      }
    }
    nearest[j] = best;
  }
}

}  // namespace tavrel

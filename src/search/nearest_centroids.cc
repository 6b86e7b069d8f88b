#include "search/nearest_centroids.h"

#include "search/nearest_squared.h"
#include "search/ranking_product.h"
#include "search/ranking.h"

namespace tavrel {

void NearestCentroids(DistanceKernel kernel, const arma::fmat& vectors, const arma::fmat& centroids,
                      uint64_t* nearest, arma::fmat* room) {
  const uint64_t k = centroids.n_cols;
  if (kernel != DistanceKernel::kSquaredEuclidean) {
    const arma::fmat distances = Distances(kernel, vectors, centroids);
    for (uint64_t j = 0; j < vectors.n_cols; ++j) nearest[j] = FirstMinimum(distances.colptr(j), k);
    return;
  }
  // The squared kernel's terms, each formed as SquaredEuclideanDistances
  // forms it, added in its order: ((-2 * dot) + |centroid|^2) + |vector|^2.
  arma::fmat own_room;
  arma::fmat& scratch = room != nullptr ? *room : own_room;
  const arma::fvec centroid_norms = arma::sum(arma::square(centroids), 0).t();
  const arma::frowvec vector_norms = arma::sum(arma::square(vectors), 0);
  const float* norms = centroid_norms.memptr();
  // The fused kernel's choices are the product's wherever it runs: on a
  // processor with AVX-512 the product sums as it does, under the library's
  // AVX-512 kernels or the own kernel that takes their place
  // (search/ranking_product.h).
  static const NearestSquaredFusedRun fused = Avx512NearestSquaredFused();
  const uint64_t d = vectors.n_rows;
  if (fused != nullptr && d <= kFusedMaxDimension) {
    scratch.set_size(FusedScratchFloats(d, k), 1);
    fused(vectors.memptr(), d, vectors.n_cols, centroids.memptr(), k, norms, vector_norms.memptr(),
          scratch.memptr(), nearest);
    return;
  }
  arma::fmat& dots = scratch;
  TransposedProduct(centroids, vectors, dots);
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

// The nearest centroid of each vector of a block, the step list assignment
// and every k-means pass share.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "search/distances.h"

namespace tavrel {

// For each column j of `vectors` (d x n), writes to nearest[j] the index of
// the closest column of `centroids` (d x k, k >= 1) under the kernel: the
// first minimum of exactly the distances Distances(kernel, vectors,
// centroids) gives, ties to the lowest index and a NaN never winning. The
// squared kernel forms each distance as it is compared: from dot products
// formed in registers for short vectors on processors with AVX-512
// (search/nearest_squared.h), otherwise from one product and no distance
// matrix beyond it.
// `room`, when given, holds the product (where one is formed) from call to
// call: a caller that labels block after block of one size (each k-means
// pass, each block of an assignment) then allocates it, and faults its
// pages in, once.
void NearestCentroids(DistanceKernel kernel, const arma::fmat& vectors, const arma::fmat& centroids,
                      uint64_t* nearest, arma::fmat* room = nullptr);

// The centroids of many NearestCentroids calls, made ready once: the squared
// kernel's centroid norms and, where the fused kernel runs, the packed
// centroids. A caller that labels block after block against the same
// centroids (an assignment, a k-means pass) otherwise repeats that work for
// every block (bench/run.sh train). Nothing changes it once made, so the
// workers of a region share one. It reads the centroids where they lie, so
// their memory (not the matrix object) must outlive it.
class PreparedCentroids {
 public:
  PreparedCentroids(DistanceKernel kernel, const arma::fmat& centroids);
  PreparedCentroids(const PreparedCentroids&) = delete;
  PreparedCentroids& operator=(const PreparedCentroids&) = delete;

  // NearestCentroids(kernel, vectors, centroids, nearest, room).
  void Nearest(const arma::fmat& vectors, uint64_t* nearest, arma::fmat* room = nullptr) const;

 private:
  DistanceKernel kernel_;
  const arma::fmat centroids_;  // a view of the caller's centroids
  arma::fvec norms_;            // the squared kernel's
  std::vector<float> packing_;  // for the fused kernel
  const float* packed_ = nullptr;
};

}  // namespace tavrel

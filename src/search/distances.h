// Distance matrices between two sets of vectors, one product each
// (search/ranking_product.h). Every ranking by distance outside the final
// scan (assignment, probes, k-means, KMeans++) goes through these kernels.
//
// Operands are column-major float matrices with one vector per column and the
// same row count d. The result D has one row per column of B and one column
// per column of A: D(j, i) is the distance of A's column i to B's column j,
// so column i of D (contiguous) holds A's vector i against every B vector.
// Values are not clamped: a vector against itself can come out slightly
// below 0. The kernels only read their operands; any number of threads may
// call them at once.
#pragma once

#include <armadillo>
#include <cstdint>

#include <memory>

#include "core/index_config.h"
#include "core/matrix.h"
#include "search/codebook.h"

namespace tavrel {

class PackedColumns;

// The two kernels. Euclidean ranks by squared distances, so it shares the
// squared kernel.
enum class DistanceKernel { kSquaredEuclidean, kCosine };

// Text of the std::runtime_error every entry point throws for a metric
// outside the three.
inline constexpr char kUnsupportedMetricMessage[] = "Unsupported distance metric.";

// The kernel that ranks for `metric`; false for a value outside the three metrics.
bool KernelForMetric(DistanceMetric metric, DistanceKernel* kernel);

// d x n column-major view over n row-major vectors of d floats, without a
// copy. The memory must hold d * n floats and outlive the view; the view is
// only ever read.
arma::fmat ColumnView(const float* data, uint64_t d, uint64_t n);
inline arma::fmat ColumnView(const Matrix<float>& m) { return ColumnView(m.data.data(), m.cols, m.rows); }

// ((-2 * (b_j . a_i)) + |b_j|^2) + |a_i|^2, evaluated in that order.
arma::fmat SquaredEuclideanDistances(const arma::fmat& a, const arma::fmat& b);
// 1 - cos(a_i, b_j); a zero vector on either side gives exactly 1.
arma::fmat CosineDistances(const arma::fmat& a, const arma::fmat& b);
arma::fmat Distances(DistanceKernel kernel, const arma::fmat& a, const arma::fmat& b);

// The A side of repeated distance computations, prepared once: its squared
// norms (squared kernel) or its normalised copy (cosine). KMeans++ measures
// the same sample against k - 1 successive centres this way. Gives the same
// values as the kernels above. Keeps a reference to `a`, which must outlive it.
class PreparedOperand {
 public:
  PreparedOperand(DistanceKernel kernel, const arma::fmat& a);
  ~PreparedOperand();
  PreparedOperand(const PreparedOperand&) = delete;
  PreparedOperand& operator=(const PreparedOperand&) = delete;

  // b.n_cols x a.n_cols distances.
  arma::fmat DistancesFrom(const arma::fmat& b) const;

 private:
  DistanceKernel kernel_;
  const arma::fmat& a_;
  arma::frowvec squared_norms_;  // squared kernel: |a_i|^2
  arma::fmat normalised_;        // cosine: a with unit (or zero) columns
  // The product's a side, packed once where the own product kernel serves
  // (search/ranking_product.h), for the one-column b's of KMeans++; null
  // otherwise.
  std::unique_ptr<const PackedColumns> packed_;

  // b.t() * the a side (a_ or normalised_).
  arma::fmat ProductWith(const arma::fmat& b, const arma::fmat& a_side) const;
};

// The centroid side of probe selection's distances, prepared once per
// codebook: the centroids' squared norms (squared kernel) or their
// normalised copy (cosine). DistancesTo gives exactly the values of
// Distances(kernel, queries, centroids), in the same layout.
class CentroidTerms {
 public:
  CentroidTerms(DistanceKernel kernel, const Matrix<float>& centroids);
  ~CentroidTerms();
  CentroidTerms(const CentroidTerms&) = delete;
  CentroidTerms& operator=(const CentroidTerms&) = delete;

  // True when these terms were made with `kernel` from this very buffer and shape.
  bool Fits(DistanceKernel kernel, const Matrix<float>& centroids) const;

  // centroids.rows x queries.n_cols distances; `centroids` must be the
  // matrix the terms were made from (Fits).
  arma::fmat DistancesTo(const arma::fmat& queries, const Matrix<float>& centroids) const;

 private:
  DistanceKernel kernel_;
  const float* data_;
  uint64_t rows_;
  uint64_t cols_;
  arma::fmat squared_norms_;  // squared kernel: |c_j|^2, one row per centroid
  arma::fmat normalised_;     // cosine: unit (or zero) centroids, one per column
  // The product's centroid side, packed once where the own product kernel
  // serves (search/ranking_product.h); null otherwise.
  std::unique_ptr<const PackedColumns> packed_;

  // b.t() * a, b being the centroid side packed_ holds.
  arma::fmat ProductWith(const arma::fmat& b, const arma::fmat& a) const;
};

// The codebook's terms for `kernel`, made and kept in its slot when it holds
// none that fit.
std::shared_ptr<const CentroidTerms> TermsOf(const Codebook& codebook, DistanceKernel kernel);

}  // namespace tavrel

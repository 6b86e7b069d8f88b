#include "search/distances.h"

namespace tavrel {

bool KernelForMetric(DistanceMetric metric, DistanceKernel* kernel) {
  switch (metric) {
    case DistanceMetric::Cosine:
      *kernel = DistanceKernel::kCosine;
      return true;
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      *kernel = DistanceKernel::kSquaredEuclidean;
      return true;
  }
  return false;
}

arma::fmat ColumnView(const float* data, uint64_t d, uint64_t n) {
  if (d == 0 || n == 0) return arma::fmat(d, n);
  // Bound to the caller's memory (strict), never written through.
  return arma::fmat(const_cast<float*>(data), d, n, /*copy_aux_mem=*/false, /*strict=*/true);
}

PreparedOperand::PreparedOperand(DistanceKernel kernel, const arma::fmat& a)
    : kernel_(kernel), a_(a) {
  if (kernel_ == DistanceKernel::kSquaredEuclidean) {
    squared_norms_ = arma::sum(arma::square(a), 0);
  } else {
    // A zero column is divided by 1 and stays zero.
    normalised_ = arma::normalise(a, 2, 0);
  }
}

arma::fmat PreparedOperand::DistancesFrom(const arma::fmat& b) const {
  if (kernel_ == DistanceKernel::kSquaredEuclidean) {
    arma::fmat d = b.t() * a_;
    d *= -2.0f;
    d.each_col() += arma::sum(arma::square(b), 0).t();
    d.each_row() += squared_norms_;
    return d;
  }
  arma::fmat d = arma::normalise(b, 2, 0).t() * normalised_;
  d = 1.0f - d;
  return d;
}

arma::fmat SquaredEuclideanDistances(const arma::fmat& a, const arma::fmat& b) {
  return PreparedOperand(DistanceKernel::kSquaredEuclidean, a).DistancesFrom(b);
}

arma::fmat CosineDistances(const arma::fmat& a, const arma::fmat& b) {
  return PreparedOperand(DistanceKernel::kCosine, a).DistancesFrom(b);
}

arma::fmat Distances(DistanceKernel kernel, const arma::fmat& a, const arma::fmat& b) {
  return PreparedOperand(kernel, a).DistancesFrom(b);
}

}  // namespace tavrel

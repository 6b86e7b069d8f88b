/*
 * Builds the distance matrices the header declares, each from one matrix product plus terms that
 * depend on one operand only: squared norms for the squared kernel, or a normalised copy for
 * cosine. PreparedOperand computes those terms once for an A side that meets many B's, and
 * CentroidTerms does the same for a codebook's centroids. TermsOf caches a codebook's terms in its
 * slot and rebuilds them when the kernel, buffer or shape no longer matches. Where the own product
 * kernel serves, the prepared side is also packed once, and products go through it instead of
 * TransposedProduct.
 */
#include "search/distances.h"

#include "search/ranking_product.h"

namespace tavrel {

// Euclidean and squared Euclidean share one kernel because a square root keeps the ranking. A
// value outside the enum falls out of the switch and returns false, leaving *kernel unwritten.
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
  // An empty shape gets a matrix of its own instead of a view, so no view is bound to memory that
  // holds no floats.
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
  // Packing costs a copy of a, a sliver of any product with it.
  if (OwnProductServes()) {
    packed_ = std::make_unique<const PackedColumns>(kernel_ == DistanceKernel::kSquaredEuclidean ? a_ : normalised_);
  }
}

PreparedOperand::~PreparedOperand() = default;

arma::fmat PreparedOperand::ProductWith(const arma::fmat& b, const arma::fmat& a_side) const {
  arma::fmat product;
  // Only a one-column b uses the packed side; wider b's take TransposedProduct.
  if (packed_ != nullptr && b.n_cols == 1) {
    packed_->ProductOfOneInto(b, product);
  } else {
    TransposedProduct(b, a_side, product);
  }
  return product;
}

arma::fmat PreparedOperand::DistancesFrom(const arma::fmat& b) const {
  if (kernel_ == DistanceKernel::kSquaredEuclidean) {
    arma::fmat d = ProductWith(b, a_);
    d *= -2.0f;
    // The norms are added in the header's order, b's per row and then a's per column.
    // CentroidTerms::DistancesTo adds its terms in the same order, so the two agree bit for bit.
    d.each_col() += arma::sum(arma::square(b), 0).t();
    d.each_row() += squared_norms_;
    return d;
  }
  arma::fmat d = ProductWith(arma::normalise(b, 2, 0), normalised_);
  // Both sides have unit or zero columns, so the product is the cosine. A zero column on either
  // side gives a product of 0 and a distance of exactly 1.
  d = 1.0f - d;
  return d;
}

// Each step below is the one DistancesFrom takes with the centroids as b,
// on the same values, so the results agree bit for bit.
CentroidTerms::CentroidTerms(DistanceKernel kernel, const Matrix<float>& centroids)
    : kernel_(kernel), data_(centroids.data.data()), rows_(centroids.rows), cols_(centroids.cols) {
  const arma::fmat b = ColumnView(centroids);
  if (kernel_ == DistanceKernel::kSquaredEuclidean) {
    squared_norms_ = arma::sum(arma::square(b), 0).t();
  } else {
    normalised_ = arma::normalise(b, 2, 0);
  }
  if (OwnProductServes()) {
    packed_ = std::make_unique<const PackedColumns>(kernel_ == DistanceKernel::kSquaredEuclidean ? b : normalised_);
  }
}

CentroidTerms::~CentroidTerms() = default;

arma::fmat CentroidTerms::ProductWith(const arma::fmat& b, const arma::fmat& a) const {
  arma::fmat product;
  // Unlike PreparedOperand, the packed centroids serve queries of any column count.
  if (packed_ != nullptr) {
    packed_->ProductInto(a, product);
  } else {
    TransposedProduct(b, a, product);
  }
  return product;
}

bool CentroidTerms::Fits(DistanceKernel kernel, const Matrix<float>& centroids) const {
  // Compares the buffer's address rather than its values. Centroids moved to another buffer or
  // given another shape fail the test, and TermsOf then builds new terms.
  return kernel == kernel_ && centroids.data.data() == data_ && centroids.rows == rows_ && centroids.cols == cols_;
}

arma::fmat CentroidTerms::DistancesTo(const arma::fmat& queries, const Matrix<float>& centroids) const {
  if (kernel_ == DistanceKernel::kSquaredEuclidean) {
    const arma::frowvec query_norms = arma::sum(arma::square(queries), 0);
    arma::fmat d = ProductWith(ColumnView(centroids), queries);
    d *= -2.0f;
    d.each_col() += squared_norms_;
    d.each_row() += query_norms;
    return d;
  }
  const arma::fmat normalised_queries = arma::normalise(queries, 2, 0);
  arma::fmat d = ProductWith(normalised_, normalised_queries);
  d = 1.0f - d;
  return d;
}

std::shared_ptr<const CentroidTerms> TermsOf(const Codebook& codebook, DistanceKernel kernel) {
  std::shared_ptr<const CentroidTerms> terms = codebook.probe_terms.Load();
  // Two threads that both miss each build their own terms and return them; the slot keeps
  // whichever was stored last.
  if (terms && terms->Fits(kernel, codebook.centroids)) return terms;
  terms = std::make_shared<const CentroidTerms>(kernel, codebook.centroids);
  codebook.probe_terms.Store(terms);
  return terms;
}

arma::fmat SquaredEuclideanDistances(const arma::fmat& a, const arma::fmat& b) {
  // Each call prepares its A side afresh, so nothing carries over between calls.
  return PreparedOperand(DistanceKernel::kSquaredEuclidean, a).DistancesFrom(b);
}

arma::fmat CosineDistances(const arma::fmat& a, const arma::fmat& b) {
  return PreparedOperand(DistanceKernel::kCosine, a).DistancesFrom(b);
}

arma::fmat Distances(DistanceKernel kernel, const arma::fmat& a, const arma::fmat& b) {
  return PreparedOperand(kernel, a).DistancesFrom(b);
}

}  // namespace tavrel

// The product every ranking by distance takes (assignment, probes, k-means,
// KMeans++): b.t() * a for column-major operands of one row count d.
//
// The BLAS library's AVX-512 kernels sum each short dot product in
// dimension order by fused multiply-adds, as the fused nearest-centroid
// kernel does. A processor with AVX-512 can still get older kernels from
// the library (one it does not know falls back to its oldest, several times
// slower), whose sums round differently; there this module's own kernel
// (search/in_order_dots.h) forms the products instead, so the assignment,
// the probes and k-means rank by the same sums on every such processor and
// the fused kernel serves there too (bench/run.sh train).
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace tavrel {

// Whether the own kernel takes the library's place: on a processor with
// AVX-512F whose library runs kernels other than its AVX-512 ones (which
// form each short dot product in dimension order by fused multiply-adds).
// Decided once per process, by the name the library gives its kernels.
bool OwnProductServes();

// The name of what forms the products, for benchmarks to report:
// "own AVX-512 kernel" or "BLAS".
const char* ProductKernelName();

// b's columns packed once for the own kernel, for a b that meets many a's
// (the centroids of probe selection). Only where OwnProductServes().
class PackedColumns {
 public:
  explicit PackedColumns(const arma::fmat& b);
  PackedColumns(const PackedColumns&) = delete;
  PackedColumns& operator=(const PackedColumns&) = delete;

  // out = b.t() * a, a with b's row count; out must not be a.
  void ProductInto(const arma::fmat& a, arma::fmat& out) const;
  // out = one.t() * b (1 x k), for a `one` of a single column: the packed
  // side taken as the product's right operand.
  void ProductOfOneInto(const arma::fmat& one, arma::fmat& out) const;

 private:
  std::vector<float> scratch_;
  uint64_t offset_ = 0;  // where the packed columns start in scratch_
  uint64_t d_ = 0;
  uint64_t k_ = 0;
};

// out = b.t() * a, by the own kernel where it serves, by the library's
// otherwise; out must be neither operand.
void TransposedProduct(const arma::fmat& b, const arma::fmat& a, arma::fmat& out);
arma::fmat TransposedProduct(const arma::fmat& b, const arma::fmat& a);

}  // namespace tavrel

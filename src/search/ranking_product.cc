#include "search/ranking_product.h"

#include <strings.h>

#include <stdexcept>

#include "search/in_order_dots.h"
#include "search/nearest_squared.h"

// The BLAS library's name for the kernels it runs (OpenBLAS).
extern "C" char* openblas_get_corename(void);

namespace tavrel {
namespace {

const InOrderDots& OwnKernel() {
  static const InOrderDots kernel = Avx512InOrderDots();
  return kernel;
}

// out (k x n) = the packed columns' dots with each column of a.
void OwnProduct(const float* packed, uint64_t d, uint64_t k, const arma::fmat& a, arma::fmat& out) {
  out.set_size(k, a.n_cols);
  if (out.n_elem == 0) return;
  OwnKernel().dots(packed, d, k, a.memptr(), a.n_cols, out.memptr());
}

bool ProductSumsInOrder() {
  const char* core = openblas_get_corename();
  if (core == nullptr) return false;
  for (const char* in_order : {"skylakex", "cooperlake", "sapphirerapids"}) {
    if (strcasecmp(core, in_order) == 0) return true;
  }
  return false;
}

}  // namespace

bool OwnProductServes() {
  static const bool serves = OwnKernel().dots != nullptr && !ProductSumsInOrder();
  return serves;
}

const char* ProductKernelName() { return OwnProductServes() ? "own AVX-512 kernel" : "BLAS"; }

PackedColumns::PackedColumns(const arma::fmat& b) : d_(b.n_rows), k_(b.n_cols) {
  if (!OwnProductServes()) throw std::logic_error("PackedColumns without the own product kernel");
  scratch_.resize(FusedScratchFloats(d_, k_));
  const float* packed = OwnKernel().pack(b.memptr(), d_, k_, scratch_.data());
  offset_ = static_cast<uint64_t>(packed - scratch_.data());
}

void PackedColumns::ProductInto(const arma::fmat& a, arma::fmat& out) const {
  if (a.n_rows != d_) throw std::invalid_argument("PackedColumns: operands of different row counts");
  OwnProduct(scratch_.data() + offset_, d_, k_, a, out);
}

void PackedColumns::ProductOfOneInto(const arma::fmat& one, arma::fmat& out) const {
  if (one.n_cols != 1) throw std::invalid_argument("PackedColumns: one column expected");
  // The packed columns' dots with the one column lie in memory as the
  // 1 x k result does.
  ProductInto(one, out);
  out.reshape(1, k_);
}

void TransposedProduct(const arma::fmat& b, const arma::fmat& a, arma::fmat& out) {
  if (!OwnProductServes() || b.n_rows != a.n_rows) {
    out = b.t() * a;  // a mismatch is the library's to refuse
    return;
  }
  if (b.n_cols == 1 && a.n_cols > 1) {  // one column against many: a's side packed
    PackedColumns(a).ProductOfOneInto(b, out);
    return;
  }
  PackedColumns(b).ProductInto(a, out);
}

arma::fmat TransposedProduct(const arma::fmat& b, const arma::fmat& a) {
  arma::fmat out;
  TransposedProduct(b, a, out);
  return out;
}

}  // namespace tavrel

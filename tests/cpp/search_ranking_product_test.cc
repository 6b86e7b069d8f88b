#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "search/distances.h"
#include "search/in_order_dots.h"
#include "search/nearest_squared.h"
#include "search/ranking_product.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_ranking_product_test {

using namespace testing;

// The sum a BLAS library's AVX-512 kernels form: dimension order, fused
// multiply-adds from zero.
float InOrderDot(const float* x, const float* y, uint64_t d) {
  float sum = 0.0f;
  for (uint64_t t = 0; t < d; ++t) sum = std::fma(x[t], y[t], sum);
  return sum;
}

bool SameBits(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Every dot the own kernel forms is the in-order sum to the last bit, across
// the kernel's steps (eight rows, sixteen-lane panels three at a time) and
// their partial ends. Values of mixed magnitude make the rounding of every
// step count; one column carries a NaN and one an infinity.
TEST(InOrderDotsTest, EveryDotIsTheInOrderSum) {
  const InOrderDots kernel = Avx512InOrderDots();
  if (kernel.dots == nullptr) GTEST_SKIP() << "no AVX-512F";
  for (const uint64_t d : {0u, 1u, 3u, 17u, 128u, 200u}) {
    for (const uint64_t k : {1u, 15u, 16u, 17u, 47u, 48u, 49u, 300u}) {
      for (const uint64_t n : {1u, 7u, 8u, 9u, 20u}) {
        SCOPED_TRACE("d " + std::to_string(d) + ", k " + std::to_string(k) + ", n " + std::to_string(n));
        Matrix<float> columns = RandomMatrix(k, d, static_cast<uint32_t>(d * 100000 + k * 100 + n), -1e3f, 1e3f);
        const Matrix<float> rows = RandomMatrix(n, d, static_cast<uint32_t>(d * 7 + k * 3 + n), -1.0f, 1.0f);
        if (d > 1 && k > 2) {
          columns.Row(1)[d / 2] = NAN;
          columns.Row(2)[0] = INFINITY;
        }
        std::vector<float> scratch(FusedScratchFloats(d, k) + 1);
        // An odd start: the packing finds its own alignment.
        const float* packed = kernel.pack(columns.data.data(), d, k, scratch.data() + 1);
        std::vector<float> out(n * k, -7.0f);
        kernel.dots(packed, d, k, rows.data.data(), n, out.data());
        for (uint64_t j = 0; j < n; ++j) {
          for (uint64_t c = 0; c < k; ++c) {
            const float expected = InOrderDot(rows.Row(j), columns.Row(c), d);
            ASSERT_TRUE(SameBits(out[j * k + c], expected) || (std::isnan(expected) && std::isnan(out[j * k + c])))
                << "row " << j << ", column " << c << ": " << out[j * k + c] << " for " << expected;
          }
        }
      }
    }
  }
}

// The product every ranking takes is the library's where it sums in order
// or the own kernel does not serve, and the in-order sums otherwise, for one
// column against many (laid out as 1 x n) as for many against many.
TEST(InOrderDotsTest, RankingProductIsTheLibrarysOrTheInOrderSums) {
  for (const auto& [k, n] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 300}, {300, 1}, {49, 33}, {1, 1}}) {
    SCOPED_TRACE("k " + std::to_string(k) + ", n " + std::to_string(n));
    const Matrix<float> bs = RandomMatrix(k, 40, static_cast<uint32_t>(k + n));
    const Matrix<float> as = RandomMatrix(n, 40, static_cast<uint32_t>(k * n + 1));
    const arma::fmat b = ColumnView(bs);
    const arma::fmat a = ColumnView(as);
    const arma::fmat product = TransposedProduct(b, a);
    ASSERT_EQ(product.n_rows, k);
    ASSERT_EQ(product.n_cols, n);
    const arma::fmat library = b.t() * a;
    for (uint64_t j = 0; j < n; ++j) {
      for (uint64_t c = 0; c < k; ++c) {
        const float expected = OwnProductServes() ? InOrderDot(as.Row(j), bs.Row(c), 40) : library(c, j);
        ASSERT_TRUE(SameBits(product(c, j), expected)) << c << ", " << j;
      }
    }
  }
}

}  // namespace search_ranking_product_test
}  // namespace tavrel

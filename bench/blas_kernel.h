// Which BLAS kernel this program runs: the configuration string and core
// name of the OpenBLAS it is linked with, and what forms the products that
// rank by distance (the library's, or the own kernel where the library runs
// kernels that sum otherwise), for the benchmarks to print.
#pragma once

#include <string>

#include "search/ranking_product.h"

extern "C" {
char* openblas_get_config(void);
char* openblas_get_corename(void);
}

namespace tavrel {

inline std::string BlasKernel() {
  return std::string(openblas_get_config()) + "; core " + openblas_get_corename() + "; ranking products: " +
         ProductKernelName();
}

}  // namespace tavrel

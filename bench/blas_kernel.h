// Which BLAS kernel this program runs: the configuration string and core
// name of the OpenBLAS it is linked with, for the benchmarks to print.
#pragma once

#include <string>

extern "C" {
char* openblas_get_config(void);
char* openblas_get_corename(void);
}

namespace tavrel {

inline std::string BlasKernel() {
  return std::string(openblas_get_config()) + "; core " + openblas_get_corename();
}

}  // namespace tavrel

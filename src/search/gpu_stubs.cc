// GPU entry points. This build has no GPU code: each refuses the call with
// the same message, and the index stays as it was.
#include <stdexcept>

#include "search/search.h"

namespace tavrel {
namespace {

[[noreturn]] void ThrowNoGpu() {
  throw std::runtime_error(
      "CUDA support is required, but the library was built without CUDA. Please build and run "
      "the program with CUDA support (e.g., ./build.sh -cuda).");
}

}  // namespace

std::vector<Codebook> TrainQuantizersGpu(const Matrix<float>&, const QuantizerTrainingConfig&,
                                         DistanceMetric) {
  ThrowNoGpu();
}

void QuantizeEmbeddingsGpu(Matrix<int32_t>&, const VectorRows&, const std::vector<Codebook>&,
                           DistanceMetric) {
  ThrowNoGpu();
}

void SelectProbesGpu(ProbeSelection&, const Matrix<float>&, const std::vector<Codebook>&, uint64_t,
                     DistanceMetric, float) {
  ThrowNoGpu();
}

}  // namespace tavrel

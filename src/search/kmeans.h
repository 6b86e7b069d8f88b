// Mini-batch k-means by kernel. TrainQuantizersCpu (search.h) dispatches on
// the metric to one of these twins, which differ only in the distance kernel
// and the matching KMeans++ seeding.
#pragma once

#include <vector>

#include "search/distances.h"
#include "search/search.h"

namespace tavrel {

std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, const Matrix<float>& data,
                                      const QuantizerTrainingConfig& config);

inline std::vector<Codebook> TrainQuantizersSquaredEuclidean(const Matrix<float>& data,
                                                             const QuantizerTrainingConfig& config) {
  return TrainQuantizers(DistanceKernel::kSquaredEuclidean, data, config);
}

inline std::vector<Codebook> TrainQuantizersCosine(const Matrix<float>& data,
                                                   const QuantizerTrainingConfig& config) {
  return TrainQuantizers(DistanceKernel::kCosine, data, config);
}

}  // namespace tavrel

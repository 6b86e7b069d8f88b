// Mini-batch k-means by kernel. TrainQuantizersCpu (search.h) dispatches on
// the metric to one of these twins, which differ only in the distance kernel
// and the matching KMeans++ seeding.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "search/distances.h"
#include "search/search.h"

namespace tavrel {

// The training vectors as k-means reads them: only the seeding sample and
// each pass's batch are ever asked for, so the vectors need not be held
// whole (training a stored index reads them from its stores).
class TrainingRows {
 public:
  virtual ~TrainingRows() = default;
  virtual uint64_t rows() const = 0;
  virtual uint64_t cols() const = 0;
  // Writes row rows[i] (below rows()) to out + i * cols(), for i < count.
  // May throw; training then fails with that error.
  virtual void Gather(const uint64_t* rows, uint64_t count, float* out) = 0;
};

// The rows of a matrix held by the caller.
class MatrixRows final : public TrainingRows {
 public:
  explicit MatrixRows(const Matrix<float>& data) : data_(data) {}
  uint64_t rows() const override { return data_.rows; }
  uint64_t cols() const override { return data_.cols; }
  void Gather(const uint64_t* rows, uint64_t count, float* out) override;

 private:
  const Matrix<float>& data_;
};

// Refusals made before any work: "Vector dimension must be divisible by the
// number of subvectors." and the others of TrainQuantizers, with nothing read.
void CheckTrainingShape(uint64_t rows, uint64_t cols, const QuantizerTrainingConfig& config);

std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, TrainingRows& data,
                                      const QuantizerTrainingConfig& config);

// Where k-means takes its seeds, one 32-bit value per call.
using SeedSource = std::function<uint32_t()>;

// TrainQuantizers with its seeds taken from `seeds` (the forms above take
// them from std::random_device): the batch draws' seed first, then one per
// subspace's KMeans++ seeding, in subspace order. The seeding samples come
// from Armadillo's generator of the calling thread. Given the same seeds and
// that generator's state, the codebooks are the same whatever the team size.
std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, TrainingRows& data,
                                      const QuantizerTrainingConfig& config, const SeedSource& seeds);
std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, const Matrix<float>& data,
                                      const QuantizerTrainingConfig& config);

// TrainQuantizersCpu over rows read on demand; refuses an unsupported
// metric as TrainQuantizersCpu does.
std::vector<Codebook> TrainQuantizersCpu(TrainingRows& data, const QuantizerTrainingConfig& config,
                                         DistanceMetric metric);

inline std::vector<Codebook> TrainQuantizersSquaredEuclidean(const Matrix<float>& data,
                                                             const QuantizerTrainingConfig& config) {
  return TrainQuantizers(DistanceKernel::kSquaredEuclidean, data, config);
}

inline std::vector<Codebook> TrainQuantizersCosine(const Matrix<float>& data,
                                                   const QuantizerTrainingConfig& config) {
  return TrainQuantizers(DistanceKernel::kCosine, data, config);
}

}  // namespace tavrel

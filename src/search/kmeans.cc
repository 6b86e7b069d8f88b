// Mini-batch k-means: KMeans++ seeds, then max_iters passes that each move
// centroids towards a fresh random batch. With eta = 1 / (count + 1) every
// centroid stays the running mean of its seed and of each vector assigned
// to it so far.
#include "search/kmeans.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "search/input_checks.h"
#include "search/kmeans_pp.h"
#include "search/parallel_errors.h"
#include "search/ranking.h"

namespace tavrel {
namespace {

constexpr uint64_t kDefaultBatch = 1024;

// Everything training needs, refused before any work.
void CheckTrainingInput(const Matrix<float>& data, const QuantizerTrainingConfig& config) {
  if (config.n_subvectors == 0) {
    throw std::invalid_argument("The number of subvectors must be at least 1.");
  }
  if (data.cols % config.n_subvectors != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  if (config.n_clusters == 0) {
    throw std::invalid_argument("The number of clusters must be at least 1.");
  }
  if (config.n_clusters > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("The number of clusters must not exceed 2147483647.");
  }
  if (data.rows == 0) throw std::invalid_argument("No training vectors provided.");
  if (data.cols == 0) throw std::invalid_argument("Training vectors have no components.");
  CheckShape(data, "Training vectors");
}

// One mini-batch pass over subspace s: label the batch against the centroids
// as they stand, then move each label's centroid towards its vector in batch order.
void UpdateSubspace(DistanceKernel kernel, const arma::fmat& all, uint64_t s, uint64_t dsub,
                    const uint64_t* batch_index, uint64_t batch, arma::fmat& centroids,
                    std::vector<uint64_t>& counts) {
  arma::fmat subvectors(dsub, batch);
  for (uint64_t j = 0; j < batch; ++j) {
    std::memcpy(subvectors.colptr(j), all.colptr(batch_index[j]) + s * dsub, dsub * sizeof(float));
  }
  const arma::fmat distances = Distances(kernel, subvectors, centroids);
  const uint64_t k = centroids.n_cols;
  for (uint64_t j = 0; j < batch; ++j) {
    const uint64_t c = FirstMinimum(distances.colptr(j), k);
    const float eta = 1.0f / (static_cast<float>(++counts[c]) + 1.0f);
    const float keep = 1.0f - eta;
    float* centroid = centroids.colptr(c);
    const float* vector = subvectors.colptr(j);
    for (uint64_t r = 0; r < dsub; ++r) centroid[r] = keep * centroid[r] + eta * vector[r];
  }
}

}  // namespace

std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, const Matrix<float>& data,
                                      const QuantizerTrainingConfig& config) {
  CheckTrainingInput(data, config);
  const uint64_t m = config.n_subvectors;
  const uint64_t k = config.n_clusters;
  const uint64_t n = data.rows;
  const uint64_t dsub = data.cols / m;
  const uint64_t batch = std::min(n, config.batch_size == 0 ? kDefaultBatch : config.batch_size);

  std::random_device device;
  std::mt19937 generator(device());
  const uint64_t sample = std::min(n, 3 * std::max(k, batch));
  if (sample < k) {
    std::cerr << "Warning: Initialization sample size (" << sample
              << ") is smaller than the number of clusters (" << k
              << "). KMeans++ may fail to select enough unique centroids." << std::endl;
  }

  const arma::fmat all = ColumnView(data);
  std::vector<arma::fmat> centroids(m);
  ParallelErrors errors;
  // With one subspace the region stays inactive, so the BLAS products inside
  // may use every thread.
#pragma omp parallel for schedule(static) if (m > 1)
  for (uint64_t s = 0; s < m; ++s) {
    if (errors.Failed()) continue;
    errors.Run([&] {
      if (m == 1) {
        centroids[s] = KMeansPlusPlusInit(kernel, all, k, sample);
      } else {
        const arma::fmat subspace = all.rows(s * dsub, s * dsub + dsub - 1);
        centroids[s] = KMeansPlusPlusInit(kernel, subspace, k, sample);
      }
    });
  }
  errors.RethrowIfAny();

  std::vector<std::vector<uint64_t>> counts(m, std::vector<uint64_t>(k, 0));
  std::vector<uint64_t> index(n);
  std::iota(index.begin(), index.end(), uint64_t{0});
  for (uint64_t iteration = 0; iteration < config.max_iters; ++iteration) {
    // Each pass reads only the first `batch` positions, so only those are
    // shuffled: a partial Fisher-Yates pass over any permutation leaves a
    // uniform random ordered sample there, at a cost of `batch` draws
    // instead of n.
    for (uint64_t j = 0; j < batch; ++j) {
      std::uniform_int_distribution<uint64_t> pick(j, n - 1);
      std::swap(index[j], index[pick(generator)]);
    }
#pragma omp parallel for schedule(static) if (m > 1)
    for (uint64_t s = 0; s < m; ++s) {
      if (errors.Failed()) continue;
      errors.Run([&] {
        UpdateSubspace(kernel, all, s, dsub, index.data(), batch, centroids[s], counts[s]);
      });
    }
    errors.RethrowIfAny();
  }

  std::vector<Codebook> codebooks(m);
  for (uint64_t s = 0; s < m; ++s) {
    codebooks[s].n_centroids = static_cast<int32_t>(k);
    // Column-major dsub x k is row-major k x dsub: row c is centroid c.
    codebooks[s].centroids =
        Matrix<float>(std::vector<float>(centroids[s].begin(), centroids[s].end()), dsub);
  }
  return codebooks;
}

std::vector<Codebook> TrainQuantizersCpu(const Matrix<float>& data,
                                         const QuantizerTrainingConfig& config,
                                         DistanceMetric metric) {
  DistanceKernel kernel;
  if (!KernelForMetric(metric, &kernel)) throw std::runtime_error(kUnsupportedMetricMessage);
  return TrainQuantizers(kernel, data, config);
}

}  // namespace tavrel

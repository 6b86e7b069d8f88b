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

#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "base/team_size_scope.h"
#include "search/input_checks.h"
#include "search/kmeans_pp.h"
#include "search/nearest_centroids.h"
#include "search/work_costs.h"

namespace tavrel {
namespace {

constexpr uint64_t kDefaultBatch = 1024;
// Vectors per block when a pass's nearest-centroid step is shared out, each
// block one product and one scan for the nearest on one thread: wide enough
// for the product to pay, narrow enough to spread over the team (bench/run.sh
// train-steps).
constexpr uint64_t kNearestBlock = 512;
// Vectors read at once: the batches of several passes are drawn ahead and
// read together, so rows read on demand (decrypted from the stores) come in
// steps large enough to spread over the team.
constexpr uint64_t kGatherBytes = uint64_t{4} << 20;

// One mini-batch pass over subspace s: label the batch (dim x batch, whole
// vectors) against the centroids as they stand, then move each label's
// centroid towards its vector in batch order.
// `rooms` holds each block's product from pass to pass.
void UpdateSubspace(DistanceKernel kernel, const arma::fmat& batch_vectors, uint64_t s, uint64_t dsub,
                    arma::fmat& centroids, std::vector<uint64_t>& counts, std::vector<arma::fmat>& rooms) {
  const bool whole = batch_vectors.n_rows == dsub;
  arma::fmat part;
  if (!whole) part = batch_vectors.rows(s * dsub, s * dsub + dsub - 1);
  const arma::fmat& subvectors = whole ? batch_vectors : part;
  const uint64_t k = centroids.n_cols;
  const uint64_t n = subvectors.n_cols;
  std::vector<uint64_t> nearest(n);
  const double work = kProductValueNs * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(dsub);
  const uint64_t blocks =
      std::min<uint64_t>(static_cast<uint64_t>(TeamForWork(work, kSpreadWorkNs)), n / kNearestBlock);
  rooms.resize(std::max<uint64_t>({rooms.size(), blocks, 1}));
  const PreparedCentroids prepared(kernel, centroids);
  if (blocks < 2) {
    // One product, which wakes only the threads its work is worth.
    const TeamSizeScope sized(TeamForWork(work));
    prepared.Nearest(subvectors, nearest.data(), &rooms[0]);
  } else {
    // A block of vectors per thread, each with a product of its own: one
    // product threaded by the BLAS library left the scan of its result for
    // the nearest centroids to the calling thread. Each distance comes out
    // of the same product terms either way, so the labels do not change.
    ParallelErrors errors;
#pragma omp parallel for num_threads(static_cast<int>(blocks)) schedule(static)
    for (uint64_t b = 0; b < blocks; ++b) {
      if (errors.Failed()) continue;
      errors.Run([&] {
        const uint64_t first = n * b / blocks;
        const uint64_t end = n * (b + 1) / blocks;
        prepared.Nearest(ColumnView(subvectors.colptr(first), dsub, end - first), nearest.data() + first,
                         &rooms[b]);
      });
    }
    errors.RethrowIfAny();
  }
  for (uint64_t j = 0; j < subvectors.n_cols; ++j) {
    const uint64_t c = nearest[j];
    const float eta = 1.0f / (static_cast<float>(++counts[c]) + 1.0f);
    const float keep = 1.0f - eta;
    float* centroid = centroids.colptr(c);
    const float* vector = subvectors.colptr(j);
    for (uint64_t r = 0; r < dsub; ++r) centroid[r] = keep * centroid[r] + eta * vector[r];
  }
}

// Runs body(s) for each of m subspaces: over the team when there are
// several, else on the calling thread outside any region. A region opened
// inside another one, even one that runs on a single thread, starts fresh
// threads every time, far dearer than one that is not nested, and each pass
// opens one for its blocks (bench/run.sh train-steps).
template <typename Body>
void ForEachSubspace(uint64_t m, const Body& body) {
  if (m == 1) {
    body(uint64_t{0});
    return;
  }
  ParallelErrors errors;
#pragma omp parallel for schedule(static)
  for (uint64_t s = 0; s < m; ++s) {
    if (errors.Failed()) continue;
    errors.Run([&] { body(s); });
  }
  errors.RethrowIfAny();
}

}  // namespace

void CheckTrainingShape(uint64_t rows, uint64_t cols, const QuantizerTrainingConfig& config) {
  if (config.n_subvectors == 0) {
    throw std::invalid_argument("The number of subvectors must be at least 1.");
  }
  if (cols % config.n_subvectors != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  if (config.n_clusters == 0) {
    throw std::invalid_argument("The number of clusters must be at least 1.");
  }
  if (config.n_clusters > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("The number of clusters must not exceed 2147483647.");
  }
  if (rows == 0) throw std::invalid_argument("No training vectors provided.");
  if (cols == 0) throw std::invalid_argument("Training vectors have no components.");
}

void MatrixRows::Gather(const uint64_t* rows, uint64_t count, float* out) {
  const uint64_t width = data_.cols;
  for (uint64_t i = 0; i < count; ++i) std::memcpy(out + i * width, data_.Row(rows[i]), width * sizeof(float));
}

std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, const Matrix<float>& data,
                                      const QuantizerTrainingConfig& config) {
  CheckTrainingShape(data.rows, data.cols, config);
  CheckShape(data, "Training vectors");
  MatrixRows rows(data);
  return TrainQuantizers(kernel, rows, config);
}

std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, TrainingRows& data,
                                      const QuantizerTrainingConfig& config) {
  std::random_device device;
  return TrainQuantizers(kernel, data, config, [&device] { return static_cast<uint32_t>(device()); });
}

namespace {

// Each subspace's seeding set: `sample` distinct vectors in random order, or
// all of them in order when the sample covers them. Only those are read.
std::vector<arma::fmat> SeedingSets(TrainingRows& data, uint64_t m, uint64_t dsub, uint64_t sample) {
  const uint64_t n = data.rows();
  const uint64_t dim = data.cols();
  std::vector<arma::fmat> seeding(m);
  for (uint64_t s = 0; s < m; ++s) {
    const arma::uvec picked = sample < n ? arma::uvec(arma::randperm<arma::uvec>(n, sample))
                                         : arma::uvec(arma::regspace<arma::uvec>(0, n - 1));
    const std::vector<uint64_t> positions(picked.begin(), picked.end());
    arma::fmat whole(dim, positions.size());
    data.Gather(positions.data(), positions.size(), whole.memptr());
    seeding[s] = m == 1 ? std::move(whole) : arma::fmat(whole.rows(s * dsub, s * dsub + dsub - 1));
  }
  return seeding;
}

// k-means++ centroids of each subspace from its seeding set, which is freed.
std::vector<arma::fmat> SeededCentroids(DistanceKernel kernel, std::vector<arma::fmat>& seeding, uint64_t k,
                                        const SeedSource& seeds) {
  const uint64_t m = seeding.size();
  std::vector<arma::fmat> centroids(m);
  std::vector<uint32_t> seeding_seeds(m);
  for (uint32_t& seed : seeding_seeds) seed = seeds();
  // With one subspace no region encloses the seeding, so the BLAS products
  // inside may use every thread.
  ForEachSubspace(m, [&](uint64_t s) {
    centroids[s] = KMeansPlusPlusInit(kernel, seeding[s], k, seeding[s].n_cols, seeding_seeds[s]);
  });
  std::vector<arma::fmat>().swap(seeding);
  return centroids;
}

// The mini-batch passes: `max_iters` passes of `batch` vectors drawn without
// repeats, each moving every subspace's centroids towards its vectors.
void RunPasses(DistanceKernel kernel, TrainingRows& data, uint64_t max_iters, uint64_t batch, uint64_t k,
               uint64_t dsub, std::mt19937& generator, std::vector<arma::fmat>& centroids) {
  const uint64_t n = data.rows();
  const uint64_t dim = data.cols();
  const uint64_t m = centroids.size();
  std::vector<std::vector<uint64_t>> counts(m, std::vector<uint64_t>(k, 0));
  std::vector<std::vector<arma::fmat>> rooms(m);
  std::vector<uint64_t> index(n);
  std::iota(index.begin(), index.end(), uint64_t{0});
  const uint64_t row_bytes = dim * sizeof(float);
  const uint64_t group = std::max<uint64_t>(1, std::min<uint64_t>(max_iters, kGatherBytes / (batch * row_bytes)));
  std::vector<uint64_t> drawn;
  arma::fmat vectors;
  for (uint64_t first = 0; first < max_iters; first += group) {
    const uint64_t passes = std::min(group, max_iters - first);
    // Each pass reads only the first `batch` positions, so only those are
    // shuffled: a partial Fisher-Yates pass over any permutation leaves a
    // uniform random ordered sample there, at a cost of `batch` draws
    // instead of n. The draws of the group's passes come first, then one
    // read of all their vectors.
    drawn.resize(passes * batch);
    for (uint64_t p = 0; p < passes; ++p) {
      for (uint64_t j = 0; j < batch; ++j) {
        std::uniform_int_distribution<uint64_t> pick(j, n - 1);
        std::swap(index[j], index[pick(generator)]);
      }
      std::copy(index.begin(), index.begin() + batch, drawn.begin() + p * batch);
    }
    vectors.set_size(dim, passes * batch);
    data.Gather(drawn.data(), drawn.size(), vectors.memptr());
    for (uint64_t p = 0; p < passes; ++p) {
      const arma::fmat pass_vectors = ColumnView(vectors.colptr(p * batch), dim, batch);
      ForEachSubspace(m, [&](uint64_t s) {
        UpdateSubspace(kernel, pass_vectors, s, dsub, centroids[s], counts[s], rooms[s]);
      });
    }
  }
}

std::vector<Codebook> CodebooksOf(const std::vector<arma::fmat>& centroids, uint64_t k, uint64_t dsub) {
  std::vector<Codebook> codebooks(centroids.size());
  for (uint64_t s = 0; s < centroids.size(); ++s) {
    codebooks[s].n_centroids = static_cast<int32_t>(k);
    // Column-major dsub x k is row-major k x dsub: row c is centroid c.
    codebooks[s].centroids =
        Matrix<float>(std::vector<float>(centroids[s].begin(), centroids[s].end()), dsub);
  }
  return codebooks;
}

}  // namespace

std::vector<Codebook> TrainQuantizers(DistanceKernel kernel, TrainingRows& data,
                                      const QuantizerTrainingConfig& config, const SeedSource& seeds) {
  const uint64_t n = data.rows();
  const uint64_t dim = data.cols();
  CheckTrainingShape(n, dim, config);
  const uint64_t m = config.n_subvectors;
  const uint64_t k = config.n_clusters;
  const uint64_t dsub = dim / m;
  const uint64_t batch = std::min(n, config.batch_size == 0 ? kDefaultBatch : config.batch_size);

  std::mt19937 generator(seeds());
  const uint64_t sample = std::min(n, 3 * std::max(k, batch));
  if (sample < k) {
    std::cerr << "Warning: Initialization sample size (" << sample
              << ") is smaller than the number of clusters (" << k
              << "). KMeans++ may fail to select enough unique centroids." << std::endl;
  }
  std::vector<arma::fmat> seeding = SeedingSets(data, m, dsub, sample);
  std::vector<arma::fmat> centroids = SeededCentroids(kernel, seeding, k, seeds);
  RunPasses(kernel, data, config.max_iters, batch, k, dsub, generator, centroids);
  return CodebooksOf(centroids, k, dsub);
}

std::vector<Codebook> TrainQuantizersCpu(const Matrix<float>& data,
                                         const QuantizerTrainingConfig& config,
                                         DistanceMetric metric) {
  DistanceKernel kernel;
  if (!KernelForMetric(metric, &kernel)) throw std::runtime_error(kUnsupportedMetricMessage);
  return TrainQuantizers(kernel, data, config);
}

std::vector<Codebook> TrainQuantizersCpu(TrainingRows& data, const QuantizerTrainingConfig& config,
                                         DistanceMetric metric) {
  DistanceKernel kernel;
  if (!KernelForMetric(metric, &kernel)) throw std::runtime_error(kUnsupportedMetricMessage);
  return TrainQuantizers(kernel, data, config);
}

}  // namespace tavrel

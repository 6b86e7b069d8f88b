// Assignment of vectors to their nearest centroid, one code per codebook.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/fresh_pages.h"
#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "base/team_size_scope.h"
#include "core/logger.h"
#include "search/distances.h"
#include "search/input_checks.h"
#include "search/nearest_centroids.h"
#include "search/search.h"
#include "search/work_costs.h"

namespace tavrel {
namespace {

// Vectors per distance product: bounds each temporary to this many columns
// times the number of centroids, however large the upsert. Each worker
// holds one, so a larger block raises training's peak memory over the
// trained index without making the assignment faster (bench/run.sh
// train-steps reports both).
constexpr uint64_t kAssignBlock = 512;

// Refuses an unsupported metric, missing codebooks, vectors whose dimension
// the codebooks do not split evenly and codebooks of another shape; returns
// the metric's kernel.
DistanceKernel CheckedKernel(const VectorRows& vectors, const std::vector<Codebook>& codebooks, DistanceMetric metric) {
  DistanceKernel kernel;
  if (!KernelForMetric(metric, &kernel)) {
    LogAndThrow<std::runtime_error>(IndexLogger(), kUnsupportedMetricMessage);
  }
  CheckHasCodebooks(codebooks);
  const uint64_t m = codebooks.size();
  if (vectors.cols % m != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  CheckShape(vectors, "Vectors");
  for (uint64_t s = 0; s < m; ++s) CheckCodebook(codebooks[s], s, vectors.cols / m, /*allow_empty=*/false);
  return kernel;
}

// The assignment cut into tasks, one per (subspace, block of vectors): with
// the single codebook of an IVF index the blocks still spread over every
// thread. Each codebook's centroids are made ready once for all of its
// blocks.
class AssignTasks {
 public:
  // What a worker keeps from task to task.
  struct Scratch {
    arma::fmat subvectors;          // the block of a split subspace
    std::vector<uint64_t> nearest;  // the block's codes
    arma::fmat room;                // the block's product
  };

  AssignTasks(const DistanceKernel& kernel, const VectorRows& vectors, const std::vector<Codebook>& codebooks,
              Matrix<int32_t>& codes)
      : vectors_(vectors),
        n_(vectors.rows),
        dim_(vectors.cols),
        m_(codebooks.size()),
        dsub_(dim_ / m_),
        n_blocks_((n_ + kAssignBlock - 1) / kAssignBlock),
        all_(ColumnView(vectors.data, dim_, n_)),
        codes_(codes) {
    for (const Codebook& codebook : codebooks) {
      prepared_.push_back(std::make_unique<const PreparedCentroids>(kernel, ColumnView(codebook.centroids)));
    }
  }

  uint64_t count() const { return m_ * n_blocks_; }

  void Run(uint64_t task, Scratch& scratch) const {
    const uint64_t s = task / n_blocks_;
    const uint64_t first = (task % n_blocks_) * kAssignBlock;
    const uint64_t count = std::min(kAssignBlock, n_ - first);
    const auto assign = [&](const arma::fmat& block) {
      scratch.nearest.resize(count);
      prepared_[s]->Nearest(block, scratch.nearest.data(), &scratch.room);
      for (uint64_t j = 0; j < count; ++j) codes_.data[(first + j) * m_ + s] = static_cast<int32_t>(scratch.nearest[j]);
    };
    if (m_ == 1) {
      assign(ColumnView(vectors_.Row(first), dim_, count));  // whole vectors: no copy
    } else {
      scratch.subvectors = all_.submat(s * dsub_, first, arma::size(dsub_, count));
      assign(scratch.subvectors);
    }
  }

 private:
  const VectorRows& vectors_;
  const uint64_t n_;
  const uint64_t dim_;
  const uint64_t m_;
  const uint64_t dsub_;
  const uint64_t n_blocks_;
  const arma::fmat all_;
  Matrix<int32_t>& codes_;
  std::vector<std::unique_ptr<const PreparedCentroids>> prepared_;
};

// Runs every task on a team of `team`, tasks taken as threads come free. A
// lone task runs outside any region, where the BLAS product may use every
// thread: inside one, even one that runs on a single thread, the product's
// own region would start fresh threads (bench/run.sh search-steps).
void RunTasks(const AssignTasks& tasks, int team) {
  const uint64_t n_tasks = tasks.count();
  if (team <= 1 || n_tasks <= 1) {
    AssignTasks::Scratch scratch;
    for (uint64_t task = 0; task < n_tasks; ++task) tasks.Run(task, scratch);
    return;
  }
  ParallelErrors errors;
#pragma omp parallel num_threads(team)
  {
    AssignTasks::Scratch scratch;
#pragma omp for schedule(dynamic, 1) nowait
    for (uint64_t task = 0; task < n_tasks; ++task) {
      if (errors.Failed()) continue;
      errors.Run([&] { tasks.Run(task, scratch); });
    }
  }
  errors.RethrowIfAny();
}

}  // namespace

void QuantizeEmbeddingsCpu(Matrix<int32_t>& codes, const VectorRows& vectors,
                           const std::vector<Codebook>& codebooks, DistanceMetric metric) {
  const DistanceKernel kernel = CheckedKernel(vectors, codebooks, metric);
  const uint64_t n = vectors.rows;
  const uint64_t m = codebooks.size();
  const uint64_t dsub = vectors.cols / m;
  // The codes' pages faulted in by the awake team, not one by one on the
  // calling thread (bench/run.sh train, the trained upsert).
  std::vector<int32_t> code_values;
  ResizeFresh(code_values, n * m);
  Matrix<int32_t> result(std::move(code_values), m);
  // A small upsert (a few items) runs on the calling thread, BLAS included.
  double products = 0;
  for (const Codebook& codebook : codebooks) products += static_cast<double>(codebook.n_centroids);
  const int team = TeamForWork(kProductValueNs * products * static_cast<double>(n) * static_cast<double>(dsub));
  const TeamSizeScope sized(team);
  const AssignTasks tasks(kernel, vectors, codebooks, result);
  RunTasks(tasks, team);
  codes = std::move(result);
}

}  // namespace tavrel

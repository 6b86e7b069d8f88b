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

}  // namespace

void QuantizeEmbeddingsCpu(Matrix<int32_t>& codes, const VectorRows& vectors,
                           const std::vector<Codebook>& codebooks, DistanceMetric metric) {
  DistanceKernel kernel;
  if (!KernelForMetric(metric, &kernel)) {
    LogAndThrow<std::runtime_error>(IndexLogger(), kUnsupportedMetricMessage);
  }
  CheckHasCodebooks(codebooks);
  const uint64_t n = vectors.rows;
  const uint64_t dim = vectors.cols;
  const uint64_t m = codebooks.size();
  if (dim % m != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  const uint64_t dsub = dim / m;
  CheckShape(vectors, "Vectors");
  for (uint64_t s = 0; s < m; ++s) CheckCodebook(codebooks[s], s, dsub, /*allow_empty=*/false);

  // The codes' pages faulted in by the awake team, not one by one on the
  // calling thread (bench/run.sh train, the trained upsert).
  std::vector<int32_t> code_values;
  ResizeFresh(code_values, n * m);
  Matrix<int32_t> result(std::move(code_values), m);
  const arma::fmat all = ColumnView(vectors.data, dim, n);

  // One task per (subspace, block of vectors): with the single codebook of an
  // IVF index the blocks still spread over every thread. A lone task runs
  // outside any region, where the BLAS product may use every thread: inside
  // one, even one that runs on a single thread, the product's own region
  // would start fresh threads (bench/run.sh search-steps).
  const uint64_t n_blocks = (n + kAssignBlock - 1) / kAssignBlock;
  const uint64_t n_tasks = m * n_blocks;
  // A small upsert (a few items) runs on the calling thread, BLAS included.
  double products = 0;
  for (const Codebook& codebook : codebooks) products += static_cast<double>(codebook.n_centroids);
  const int team = TeamForWork(kProductValueNs * products * static_cast<double>(n) * static_cast<double>(dsub));
  const TeamSizeScope sized(team);
  // Each codebook's centroids made ready once for all of its blocks.
  std::vector<std::unique_ptr<const PreparedCentroids>> prepared;
  for (const Codebook& codebook : codebooks) {
    prepared.push_back(std::make_unique<const PreparedCentroids>(kernel, ColumnView(codebook.centroids)));
  }
  // What a worker keeps from task to task.
  struct Scratch {
    arma::fmat subvectors;          // the block of a split subspace
    std::vector<uint64_t> nearest;  // the block's codes
    arma::fmat room;                // the block's product
  };
  const auto run_task = [&](uint64_t task, Scratch& scratch) {
    const uint64_t s = task / n_blocks;
    const uint64_t first = (task % n_blocks) * kAssignBlock;
    const uint64_t count = std::min(kAssignBlock, n - first);
    const auto assign = [&](const arma::fmat& block) {
      scratch.nearest.resize(count);
      prepared[s]->Nearest(block, scratch.nearest.data(), &scratch.room);
      for (uint64_t j = 0; j < count; ++j) result.data[(first + j) * m + s] = static_cast<int32_t>(scratch.nearest[j]);
    };
    if (m == 1) {
      assign(ColumnView(vectors.Row(first), dim, count));  // whole vectors: no copy
    } else {
      scratch.subvectors = all.submat(s * dsub, first, arma::size(dsub, count));
      assign(scratch.subvectors);
    }
  };
  if (team > 1 && n_tasks > 1) {
    ParallelErrors errors;
#pragma omp parallel num_threads(team)
    {
      Scratch scratch;
#pragma omp for schedule(dynamic, 1) nowait
      for (uint64_t task = 0; task < n_tasks; ++task) {
        if (errors.Failed()) continue;
        errors.Run([&] { run_task(task, scratch); });
      }
    }
    errors.RethrowIfAny();
  } else {
    Scratch scratch;
    for (uint64_t task = 0; task < n_tasks; ++task) run_task(task, scratch);
  }
  codes = std::move(result);
}

}  // namespace tavrel

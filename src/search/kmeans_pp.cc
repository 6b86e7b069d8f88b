#include "search/kmeans_pp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>

#include "base/parallel_work.h"
#include "base/team_size_scope.h"
#include "search/work_costs.h"

namespace tavrel {

float DrawBelow(float total, uint32_t bits) {
  float unit = static_cast<float>(bits) * 0x1p-32f;
  if (unit >= 1.0f) unit = std::nextafter(1.0f, 0.0f);
  return unit * total;
}

uint64_t FirstNotBelow(const std::vector<float>& cum, float r) {
  uint64_t low = 0;
  uint64_t high = cum.size();
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (cum[mid] < r) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

arma::fmat KMeansPlusPlusInit(DistanceKernel kernel, const arma::fmat& x, uint64_t k,
                              uint64_t sample) {
  std::random_device device;
  return KMeansPlusPlusInit(kernel, x, k, sample, device());
}

arma::fmat KMeansPlusPlusInit(DistanceKernel kernel, const arma::fmat& x, uint64_t k,
                              uint64_t sample, uint32_t seed) {
  const uint64_t n = x.n_cols;
  arma::fmat drawn;
  if (sample < n) drawn = x.cols(arma::randperm<arma::uvec>(n, sample));
  const arma::fmat& samples = sample < n ? drawn : x;
  const uint64_t n_samples = samples.n_cols;

  arma::fmat centres(x.n_rows, k, arma::fill::zeros);
  std::vector<float> min_distance(n_samples, FLT_MAX);
  std::vector<float> cum(n_samples);
  std::mt19937 generator(seed);
  std::uniform_int_distribution<uint64_t> uniform(0, n_samples - 1);
  centres.col(0) = samples.col(uniform(generator));

  // The samples' norms (or normalised copy) are formed once for all k - 1 rounds.
  const PreparedOperand prepared(kernel, samples);
  // Each round's product is one centre against the sample: it wakes only
  // the threads its work is worth, usually none.
  const TeamSizeScope sized(
      TeamForWork(kProductValueNs * static_cast<double>(n_samples) * static_cast<double>(x.n_rows)));
  for (uint64_t c = 1; c < k; ++c) {
    const arma::fmat last = centres.col(c - 1);
    const arma::fmat weights = prepared.DistancesFrom(last);  // 1 x n_samples
    for (uint64_t i = 0; i < n_samples; ++i) {
      min_distance[i] = std::min(min_distance[i], weights[i]);
    }
    const float total =
        arma::accu(arma::fvec(min_distance.data(), n_samples, /*copy_aux_mem=*/false, true));
    const float r = DrawBelow(total, static_cast<uint32_t>(generator()));
    std::partial_sum(min_distance.begin(), min_distance.end(), cum.begin());
    // Total and running sums add in different orders: r may pass the last sum.
    const uint64_t pick = std::min(FirstNotBelow(cum, r), n_samples - 1);
    centres.col(c) = samples.col(pick);
  }
  return centres;
}

}  // namespace tavrel

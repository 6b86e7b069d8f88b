#include "search/batch_scores.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "search/distances.h"
#include "search/pair_distances.h"

namespace tavrel {

namespace {

// Pairs per item above which the scan, which reads each vector once for
// many queries, runs faster than scores made item by item and kept per pair
// (bench/run.sh query-path, rows "off" and "scored").
constexpr uint64_t kMostPairsPerItem = 12;

}  // namespace

BatchScores::BatchScores(const ProbeSelection& plan, const Matrix<float>& queries, DistanceMetric metric)
    : kernels_(FastestPairKernels()), plan_(plan), queries_(queries), cosine_(metric == DistanceMetric::Cosine) {
  if (metric != DistanceMetric::Cosine && metric != DistanceMetric::Euclidean &&
      metric != DistanceMetric::SquaredEuclidean) {
    throw std::runtime_error(kUnsupportedMetricMessage);
  }
  const uint64_t n_lists = plan.lists.size();
  const uint64_t width = plan.probes.cols;
  if (plan.n_queries > queries.rows || plan.n_queries > plan.probes.rows ||
      plan.probes.data.size() != plan.probes.rows * width) {
    throw std::invalid_argument("Probe plan covers more queries than were given");
  }
  const uint64_t n_pairs = plan.n_queries * width;
  list_first_.assign(n_lists + 1, 0);
  for (uint64_t e = 0; e < n_pairs; ++e) {
    const int32_t list = plan.probes.data[e];
    if (list < 0 || static_cast<uint64_t>(list) >= n_lists) {
      throw std::invalid_argument("Probe plan names list " + std::to_string(list) + ", but it holds " +
                                  std::to_string(n_lists) + " lists");
    }
    ++list_first_[static_cast<uint64_t>(list) + 1];
  }
  for (uint64_t j = 0; j < n_lists; ++j) list_first_[j + 1] += list_first_[j];
  query_rows_.resize(n_pairs);
  if (cosine_) query_roots_.resize(n_pairs);
  pair_offsets_.resize(n_pairs);
  std::vector<uint64_t> next(list_first_.begin(), list_first_.end() - 1);
  for (uint64_t q = 0; q < plan.n_queries; ++q) {
    const float* row = queries.Row(q);
    const float root = cosine_ ? std::sqrt(kernels_.squared_norm(row, queries.cols)) : 0.0f;
    for (uint64_t c = 0; c < width; ++c) {
      const uint64_t list = static_cast<uint64_t>(plan.probes.data[q * width + c]);
      const uint64_t at = next[list]++;
      query_rows_[at] = row;
      if (cosine_) query_roots_[at] = root;
      pair_offsets_[q * width + c] = at - list_first_[list];  // the slot, until Begin
    }
  }
}

bool BatchScores::Begin(const std::vector<uint64_t>& starts) {
  const uint64_t n_lists = plan_.lists.size();
  if (starts.size() != n_lists + 1 || starts.front() != 0) {
    throw std::invalid_argument("Scored lists need one start per list and the end");
  }
  uint64_t total = 0;
  std::vector<uint64_t> list_scores(n_lists);
  for (uint64_t j = 0; j < n_lists; ++j) {
    if (starts[j + 1] < starts[j]) throw std::invalid_argument("Scored lists' starts must ascend");
    list_scores[j] = total;
    total += (list_first_[j + 1] - list_first_[j]) * (starts[j + 1] - starts[j]);
  }
  // Nor may the scores take more memory than the vectors they stand for.
  const uint64_t items = starts.back();
  if (total > kMostPairsPerItem * items || total > items * queries_.cols) return false;
  const uint64_t width = plan_.probes.cols;
  for (uint64_t q = 0; q < plan_.n_queries; ++q) {
    for (uint64_t c = 0; c < width; ++c) {
      const uint64_t list = static_cast<uint64_t>(plan_.probes.data[q * width + c]);
      pair_offsets_[q * width + c] = list_scores[list] + pair_offsets_[q * width + c] * (starts[list + 1] - starts[list]);
    }
  }
  starts_ = starts;
  list_scores_ = std::move(list_scores);
  scores_.reset(new float[std::max<uint64_t>(total, 1)]);
  return true;
}

void BatchScores::Score(uint64_t item, const uint8_t* payload) const {
  // The list whose items begin last at or before `item`.
  if (starts_.empty()) return;  // not begun
  const uint64_t list = static_cast<uint64_t>(std::upper_bound(starts_.begin() + 1, starts_.end(), item) -
                                              (starts_.begin() + 1));
  if (list + 1 >= starts_.size()) return;  // beyond the last list: not an item of the batch
  const uint64_t first = list_first_[list];
  const uint64_t n = list_first_[list + 1] - first;
  if (n == 0) return;
  const uint64_t count = starts_[list + 1] - starts_[list];
  float* out = scores_.get() + list_scores_[list] + (item - starts_[list]);
  const float* x = reinterpret_cast<const float*>(payload);  // read through unaligned loads
  const uint64_t dim = queries_.cols;
  // The item is read once for the list's queries, each score with the
  // scan's bits.
  if (cosine_) {
    kernels_.cosine_item(query_rows_.data() + first, query_roots_.data() + first, n, x, dim, out, count);
  } else {
    kernels_.squared_item(query_rows_.data() + first, n, x, dim, out, count);
  }
}

}  // namespace tavrel

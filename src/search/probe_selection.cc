#include "search/probe_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "base/team_size_scope.h"
#include "search/input_checks.h"
#include "search/ranking.h"
#include "search/work_costs.h"

namespace tavrel {
namespace {

// Below one probe in this many lists a heap selects faster than a partition
// (bench/run.sh query-path).
constexpr uint64_t kHeapSelectRatio = 16;

// One list as ranked for a query.
struct Ranked {
  float distance;
  uint32_t position;
};

// Fills `order` with the `count` positions of the smallest of distances[0..n),
// ascending by (distance, position): equal distances keep the lower position
// first, so the outcome never depends on the thread that computed it. That
// order is total, so selecting the first `count` and sorting only them gives
// what sorting all would.
void NearestPositions(const float* distances, uint64_t n, uint64_t count, std::vector<Ranked>& ranked,
                      std::vector<uint32_t>& order) {
  if (count == 1) {  // the first of the smallest: one pass, no pairs to build
    order.assign(1, static_cast<uint32_t>(FirstMinimum(distances, n)));
    return;
  }
  ranked.resize(n);
  for (uint64_t i = 0; i < n; ++i) ranked[i] = {distances[i], static_cast<uint32_t>(i)};
  const auto less = [](const Ranked& a, const Ranked& b) {
    if (DistanceLess(a.distance, b.distance)) return true;
    if (DistanceLess(b.distance, a.distance)) return false;
    return a.position < b.position;
  };
  if (count * kHeapSelectRatio <= n) {
    // A few of many: one pass through a small heap.
    std::partial_sort(ranked.begin(), ranked.begin() + count, ranked.end(), less);
  } else {
    if (count < n) std::nth_element(ranked.begin(), ranked.begin() + count, ranked.end(), less);
    std::sort(ranked.begin(), ranked.begin() + count, less);
  }
  order.resize(count);
  for (uint64_t i = 0; i < count; ++i) order[i] = ranked[i].position;
}

}  // namespace

uint64_t ExpandedProbeCount(uint64_t n_probes, float greedy_factor) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const float product = static_cast<float>(n_probes) * greedy_factor;
  uint64_t extra = 0;
  if (product >= 18446744073709551616.0f) {  // 2^64: not representable as uint64
    extra = kMax;
  } else if (product >= 1.0f) {  // false for NaN
    extra = static_cast<uint64_t>(product);
  }
  return extra > kMax - n_probes ? kMax : n_probes + extra;
}

namespace {

// Each query's `n_probes` nearest lists (positions in the codebook), query
// after query, on a team of `team`.
std::vector<uint32_t> NearestLists(const arma::fmat& distances, uint64_t n_queries, uint64_t n_lists,
                                   uint64_t n_probes, int team) {
  std::vector<uint32_t> picks(n_queries * n_probes);
  ParallelErrors errors;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<Ranked> ranked;
    std::vector<uint32_t> order;
#pragma omp for schedule(static) nowait
    for (uint64_t q = 0; q < n_queries; ++q) {
      if (errors.Failed()) continue;
      errors.Run([&] {
        NearestPositions(distances.colptr(q), n_lists, n_probes, ranked, order);
        std::copy_n(order.begin(), n_probes, picks.begin() + q * n_probes);
      });
    }
  }
  errors.RethrowIfAny();
  return picks;
}

// The union of the picks, ascending, into plan.lists: the lists the batch
// fetches, in fetch order. Returns each list's index in that union (-1 for
// lists no query picked).
std::vector<int32_t> UnionOfPicks(const std::vector<uint32_t>& picks, uint64_t n_lists, ProbeSelection& plan) {
  std::vector<int32_t> index_of(n_lists, -1);
  for (uint32_t position : picks) index_of[position] = 0;
  for (uint64_t position = 0; position < n_lists; ++position) {
    if (index_of[position] < 0) continue;
    index_of[position] = static_cast<int32_t>(plan.lists.size());
    plan.lists.push_back(static_cast<uint32_t>(position));
  }
  return index_of;
}

// Widening ranks each query against the union only, so it adds no list that
// the batch would not fetch anyway; `width` probes per query, written to
// plan.probes. The distances are those the picks were made from.
void WidenOverUnion(const arma::fmat& distances, uint64_t n_queries, uint64_t width, int team, ProbeSelection& plan) {
  const uint64_t n_union = plan.lists.size();
  plan.probes = Matrix<int32_t>(n_queries, width);
  ParallelErrors errors;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<float> union_distances;
    std::vector<Ranked> ranked;
    std::vector<uint32_t> order;
#pragma omp for schedule(static) nowait
    for (uint64_t q = 0; q < n_queries; ++q) {
      if (errors.Failed()) continue;
      errors.Run([&] {
        const float* column = distances.colptr(q);
        union_distances.resize(n_union);
        for (uint64_t u = 0; u < n_union; ++u) union_distances[u] = column[plan.lists[u]];
        NearestPositions(union_distances.data(), n_union, width, ranked, order);
        std::copy_n(order.begin(), width, plan.probes.Row(q));
      });
    }
  }
  errors.RethrowIfAny();
}

}  // namespace

void SelectProbes(DistanceKernel kernel, ProbeSelection& out, const Matrix<float>& queries,
                  const std::vector<Codebook>& codebooks, uint64_t n_probes, float greedy_factor) {
  const uint64_t n_queries = queries.rows;
  if (n_queries == 0) throw std::invalid_argument("No query embeddings provided.");
  CheckShape(queries, "Query embeddings");
  CheckHasCodebooks(codebooks);
  // Pre-filtering may leave no list at all; that plan simply probes nothing.
  CheckCodebook(codebooks[0], 0, queries.cols, /*allow_empty=*/true);

  const Codebook& codebook = codebooks[0];
  const uint64_t n_lists = static_cast<uint32_t>(codebook.n_centroids);
  uint64_t expanded = std::min(ExpandedProbeCount(n_probes, greedy_factor), n_lists);
  bool widen = greedy_factor != 0.0f;
  if (n_probes >= n_lists) {
    n_probes = n_lists;
    widen = false;
  }

  ProbeSelection plan;
  plan.n_queries = n_queries;
  if (n_probes == 0) {
    plan.probes = Matrix<int32_t>(n_queries, 0);
    out = std::move(plan);
    return;
  }

  // One BLAS product for the whole batch, outside any parallel region so that
  // it may use every thread when it is large enough to pay for them. Column
  // q holds query q against all lists. The centroids' own terms are kept
  // with the codebook: for one query they would cost more than the product.
  const double pairs = static_cast<double>(n_queries) * static_cast<double>(n_lists);
  const std::shared_ptr<const CentroidTerms> terms = TermsOf(codebook, kernel);
  const arma::fmat distances = [&] {
    const TeamSizeScope sized(TeamForWork(kProductValueNs * pairs * static_cast<double>(queries.cols), kSpreadWorkNs));
    return terms->DistancesTo(ColumnView(queries), codebook.centroids);
  }();
  const double sorted = static_cast<double>(n_queries) * static_cast<double>(n_probes) *
                        std::log2(static_cast<double>(n_probes) + 1.0);
  const int team = TeamForWork(kRankValueNs * pairs + kSortValueNs * sorted, kSpreadWorkNs);

  const std::vector<uint32_t> picks = NearestLists(distances, n_queries, n_lists, n_probes, team);
  const std::vector<int32_t> index_of = UnionOfPicks(picks, n_lists, plan);
  if (!widen) {
    plan.probes = Matrix<int32_t>(n_queries, n_probes);
    for (uint64_t e = 0; e < picks.size(); ++e) plan.probes.data[e] = index_of[picks[e]];
  } else {
    WidenOverUnion(distances, n_queries, std::min<uint64_t>(expanded, plan.lists.size()), team, plan);
  }
  out = std::move(plan);
}

void SelectProbesCpu(ProbeSelection& out, const Matrix<float>& queries,
                     const std::vector<Codebook>& codebooks, uint64_t n_probes,
                     DistanceMetric metric, float greedy_factor) {
  DistanceKernel kernel;
  if (!KernelForMetric(metric, &kernel)) throw std::runtime_error(kUnsupportedMetricMessage);
  SelectProbes(kernel, out, queries, codebooks, n_probes, greedy_factor);
}

}  // namespace tavrel

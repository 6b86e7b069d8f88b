// The exact scan of fetched candidates: every (query, item of a probed list)
// pair is scored once by a direct loop over the two vectors, and each query
// keeps its k nearest in a TopKHolder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "search/distances.h"
#include "search/input_checks.h"
#include "search/pair_distances.h"
#include "search/parallel_errors.h"
#include "search/search.h"
#include "search/top_k.h"

namespace tavrel {
namespace {

// What every scan body reads and fills, shared by the workers.
struct ScanContext {
  const Matrix<float>& embeddings;
  const ProbeSelection& plan;
  const Matrix<float>& queries;
  const std::vector<std::string>& item_ids;
  const std::vector<uint64_t>& token_indices;
  QueryResults& results;
  uint64_t k;
  bool include_metadata;
};

// Scores query q against its probed lists and writes its row of results.
template <DistanceMetric kMetric>
void SearchListsRegion(const ScanContext& ctx, uint64_t q, TopKHolder& top) {
  const uint64_t dim = ctx.queries.cols;
  const float* query = ctx.queries.Row(q);
  const float query_norm_sq = kMetric == DistanceMetric::Cosine ? SquaredNorm(query, dim) : 0.0f;

  top.Reset(ctx.k);
  const int32_t* probes = ctx.plan.probes.Row(q);
  for (uint64_t c = 0; c < ctx.plan.probes.cols; ++c) {
    const uint64_t list = static_cast<uint32_t>(probes[c]);
    const uint64_t end = ctx.token_indices[list + 1];
    for (uint64_t i = ctx.token_indices[list]; i < end; ++i) {
      const float* item = ctx.embeddings.Row(i);
      if constexpr (kMetric == DistanceMetric::Cosine) {
        top.Offer(CosineDistance(query, query_norm_sq, item, dim), i);
      } else {
        top.Offer(SquaredDifference(query, item, dim), i);
      }
    }
  }

  const auto& kept = top.SortAscending();
  std::string* ids = ctx.results.ids.Row(q);
  float* distances = ctx.results.distances.Row(q);
  std::vector<std::string>* metadata = nullptr;
  if (ctx.include_metadata) {
    metadata = &ctx.results.metadata[q];
    metadata->assign(ctx.k, std::string());
  }
  for (uint64_t s = 0; s < kept.size(); ++s) {
    const auto& entry = kept[s];
    ids[s] = ctx.item_ids[entry.item];
    // Ordered on squared sums; only the reported value is the root.
    distances[s] = kMetric == DistanceMetric::Euclidean ? std::sqrt(entry.distance) : entry.distance;
    if (metadata != nullptr) (*metadata)[s] = top.Metadata(entry.item);
  }
  ctx.results.counts[q] = static_cast<int32_t>(kept.size());
}

using ScanBody = void (*)(const ScanContext&, uint64_t, TopKHolder&);

ScanBody BodyForMetric(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return &SearchListsRegion<DistanceMetric::Cosine>;
    case DistanceMetric::Euclidean:
      return &SearchListsRegion<DistanceMetric::Euclidean>;
    case DistanceMetric::SquaredEuclidean:
      return &SearchListsRegion<DistanceMetric::SquaredEuclidean>;
  }
  return nullptr;
}

// The scan trusts no offset or position: every one is checked here, before
// any vector is read.
void CheckBatchAndPlan(const CandidateBatch& candidates, const Matrix<float>& embeddings,
                       const ProbeSelection& plan, const Matrix<float>& queries) {
  const uint64_t n_items = candidates.item_ids.size();
  CheckShape(embeddings, "Item embeddings");
  CheckShape(queries, "Query embeddings");
  if (!candidates.metadata.empty() && candidates.metadata.size() != n_items) {
    throw std::invalid_argument("Matching IDs and metadata have different sizes");
  }
  const auto& offsets = candidates.token_indices;
  bool offsets_ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == n_items;
  for (uint64_t j = 1; offsets_ok && j < offsets.size(); ++j) offsets_ok = offsets[j - 1] <= offsets[j];
  if (!offsets_ok) {
    throw std::invalid_argument("List offsets of the candidate batch do not match its items");
  }
  CheckShape(plan.probes, "Probe plan entries");
  if (plan.n_queries > queries.rows || plan.n_queries > plan.probes.rows) {
    throw std::invalid_argument("Probe plan covers more queries than were given");
  }
  const uint64_t n_lists = offsets.size() - 1;
  const uint64_t n_entries = plan.n_queries * plan.probes.cols;
  for (uint64_t e = 0; e < n_entries; ++e) {
    const int32_t list = plan.probes.data[e];
    if (list < 0 || static_cast<uint64_t>(list) >= n_lists) {
      throw std::invalid_argument("Probe plan names list " + std::to_string(list) +
                                  ", but the candidate batch holds " + std::to_string(n_lists) +
                                  " lists");
    }
  }
}

}  // namespace

QueryResults SearchLists(const CandidateBatch& candidates, const Matrix<float>& embeddings,
                         const ProbeSelection& plan, const Matrix<float>& queries,
                         uint64_t top_k, DistanceMetric metric,
                         const std::vector<int32_t>& include) {
  const uint64_t n_items = candidates.item_ids.size();
  if (n_items == 0 || plan.n_queries == 0 || queries.rows == 0) {
    return QueryResults(plan.n_queries, 0);
  }
  const uint64_t requested = std::min<uint64_t>(top_k, std::numeric_limits<uint32_t>::max());
  const uint64_t k = std::min(requested, n_items);

  const ScanBody body = BodyForMetric(metric);
  if (body == nullptr) throw std::runtime_error(kUnsupportedMetricMessage);
  const bool include_metadata =
      std::find(include.begin(), include.end(), kIncludeMetadata) != include.end();
  if (n_items != embeddings.rows) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (queries.cols != embeddings.cols) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckBatchAndPlan(candidates, embeddings, plan, queries);

  QueryResults results(plan.n_queries, k);
  if (k == 0) return results;
  const ScanContext ctx{embeddings, plan, queries, candidates.item_ids, candidates.token_indices,
                        results, k, include_metadata};
  const uint64_t n_queries = plan.n_queries;
  ParallelErrors errors;
#pragma omp parallel
  {
    TopKHolder top(candidates.item_ids, candidates.metadata);
#pragma omp for schedule(dynamic, 1) nowait
    for (uint64_t q = 0; q < n_queries; ++q) {
      if (errors.Failed()) continue;
      errors.Run([&] { body(ctx, q, top); });
    }
  }
  errors.RethrowIfAny();
  return results;
}

}  // namespace tavrel

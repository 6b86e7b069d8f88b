// BatchScores: a query batch's scores of the items of the lists it probes,
// made one item at a time while the lists' records are decrypted (by the
// workers that decrypt them), so that no list's vectors are kept for a scan
// to read back from memory. Each item is scored once against every query
// that probes its list, with the scan's own kernels: the same bits as the
// scan (search/pair_distances.h), so SearchBatchScored gives exactly what
// SearchLists gives over the same items.
//
// Lists are plan positions: list j is plan.lists[j], and its items are
// numbered starts[j] .. starts[j + 1] - 1 (the fetch's entries).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/index_config.h"
#include "core/matrix.h"
#include "search/search.h"

namespace tavrel {

struct PairKernels;

class BatchScores {
 public:
  // The plan and queries must outlive the object. Refused before any work:
  // an unsupported metric (std::runtime_error), a plan naming a list it
  // does not hold or more queries than were given (std::invalid_argument).
  BatchScores(const ProbeSelection& plan, const Matrix<float>& queries, DistanceMetric metric);
  BatchScores(const BatchScores&) = delete;
  BatchScores& operator=(const BatchScores&) = delete;

  // Sizes the scores for lists whose items begin at `starts` (one more than
  // the plan's lists, ascending from 0). False, sizing nothing, when the
  // batch's queries share its lists' items too much for this to pay (the
  // scan then reads each vector once for many queries, while scores made
  // here are made item by item and kept for every pair), or when the
  // scores would take more memory than the vectors. Starts that do not fit
  // the plan: std::invalid_argument.
  bool Begin(const std::vector<uint64_t>& starts);

  // Scores item `item` (below starts.back()), whose vector is at `payload`
  // (read through unaligned loads), against every query probing its list.
  // Any thread may call it, for distinct items; before Begin it does
  // nothing.
  void Score(uint64_t item, const uint8_t* payload) const;

  const ProbeSelection& plan() const { return plan_; }
  const std::vector<uint64_t>& starts() const { return starts_; }
  // Query q's scores of the list at its probe column c, one per item of
  // that list, in item order.
  const float* Of(uint64_t q, uint64_t column) const {
    return scores_.get() + pair_offsets_[q * plan_.probes.cols + column];
  }

 private:
  const PairKernels& kernels_;
  const ProbeSelection& plan_;
  const Matrix<float>& queries_;
  bool cosine_;
  // Per list j: the queries probing it are entries list_first_[j] ..
  // list_first_[j + 1] - 1 of query_rows_ / query_roots_ (ascending query).
  std::vector<uint64_t> list_first_;
  std::vector<const float*> query_rows_;
  std::vector<float> query_roots_;  // cosine: square roots of the squared norms
  // Per (query, column): that query's slot among its list's queries, and
  // after Begin the offset of its scores.
  std::vector<uint64_t> pair_offsets_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> list_scores_;  // per list: offset of its scores, slot after slot
  std::unique_ptr<float[]> scores_;
};

// SearchLists' results for the batch that `scores` scored: candidates are
// the scored lists, their vectors not read. Candidate i is the item
// scores.Score was given as item i, or as item_entries[i] when that is not
// empty (some scored items gave no candidate; ascending within each list).
// When `name` is given, ids and metadata are read only after name() was
// called once with the candidates the results are chosen from. Refusals as
// SearchLists; candidates that are not the scored lists' items, in list
// order: std::invalid_argument.
QueryResults SearchBatchScored(const CandidateLists& candidates, const BatchScores& scores,
                               const std::vector<uint64_t>& item_entries, const Matrix<float>& queries, uint64_t top_k, DistanceMetric metric,
                               const std::vector<int32_t>& include, const NameItems& name = nullptr);

}  // namespace tavrel

// Vector search: k-means training of the list centroids, assignment of
// vectors to lists, probe selection for a query batch, and the exact scan of
// the fetched candidates into each query's k nearest items.
//
// Free functions over Matrix, blind to stores, keys and filters. Matrices are
// row-major with one vector per row; internally each is read, without a copy,
// as the column-major matrix with one vector per column.
//
// Euclidean and SquaredEuclidean rank by the same squared sums; only the
// scan takes square roots. Every entry point refuses a metric other than
// Cosine, Euclidean and SquaredEuclidean with std::runtime_error
// "Unsupported distance metric.".
//
// Threading: each call sizes its own OpenMP regions by their work
// (base/team_size.h): one thread per share of single-thread work, at most
// the calling thread's OpenMP team size and fewer when other work keeps the
// CPUs busy, so small work runs on the calling thread and wakes no one. The
// scan of CandidateLists also takes a RegionPlan from its caller: whether
// the fetch just before it ran on a team (one query's scan then counts its
// work as cheaper, so it may reuse that team for less), and a sleeping team
// that takes the scan instead of an OpenMP team when the machine is too
// busy for the team its work is worth. Each call returns after its regions
// end; an exception raised by a worker (std::bad_alloc included) is
// rethrown on the calling thread. Calls share no state, so several may run
// at once on the same read-only inputs (a sleeping team runs one region at
// a time; a call that finds it taken runs on an OpenMP team).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/region_plan.h"
#include "core/index_config.h"
#include "core/matrix.h"
#include "engine/candidate_lists.h"
#include "engine/engine_types.h"
#include "engine/vector_rows.h"
#include "search/codebook.h"

namespace tavrel {

struct PairKernels;

// ---- records ---------------------------------------------------------------

// Argument record of k-means training.
struct QuantizerTrainingConfig {
  uint64_t n_subvectors = 1;  // subspaces, one codebook each; 1 for IVF-Flat
  uint64_t n_clusters = 0;    // centroids per codebook: the number of lists
  uint64_t max_iters = 0;     // mini-batch passes; exactly this many run
  uint64_t batch_size = 0;    // vectors per pass; 0 means 1024
  double tolerance = 0.0;     // carried along; training applies no convergence test
};

// The lists a query batch probes. A position is a row of the codebook probe
// selection was given; `lists` holds every position some query picked,
// ascending and distinct, and is the order in which the caller fetches the
// lists. Row q of `probes` holds the indices into `lists` that query q scans,
// nearest centroid first, all distinct; every row has the same width.
struct ProbeSelection {
  uint64_t n_queries = 0;
  std::vector<uint32_t> lists;
  Matrix<int32_t> probes;
};

// Per query, the k nearest candidates, nearest first. Slots from counts[q]
// on hold the empty id, distance 0 and (when requested) empty metadata.
struct QueryResults {
  QueryResults() = default;
  QueryResults(uint64_t n_queries, uint64_t k)
      : n_queries(n_queries), top_k(k), ids(n_queries, k), distances(n_queries, k),
        counts(n_queries, 0), metadata(n_queries) {}

  uint64_t n_queries = 0;
  uint64_t top_k = 0;                             // slots per row, the same for every query
  Matrix<std::string> ids;                        // n_queries x top_k
  Matrix<float> distances;                        // n_queries x top_k
  std::vector<int32_t> counts;                    // filled slots per row
  std::vector<std::vector<std::string>> metadata; // top_k texts per row if requested, else empty rows
};

// Code of the metadata field in SearchLists' `include` list.
inline constexpr int32_t kIncludeMetadata = 1;

// ---- training --------------------------------------------------------------

// Mini-batch k-means with KMeans++ seeds, one codebook of config.n_clusters
// centroids per subspace. Refused before any work, with std::invalid_argument:
// 0 subvectors, a vector width not divisible by them, 0 clusters, more than
// INT32_MAX clusters, no vectors, vectors without components. Fewer vectors
// than clusters only warns on standard error (some centroids then repeat).
// Seeds come from std::random_device: results differ from call to call.
std::vector<Codebook> TrainQuantizersCpu(const Matrix<float>& data,
                                         const QuantizerTrainingConfig& config,
                                         DistanceMetric metric);
std::vector<Codebook> TrainQuantizersGpu(const Matrix<float>& data,
                                         const QuantizerTrainingConfig& config,
                                         DistanceMetric metric);

// ---- list assignment -------------------------------------------------------

// codes becomes vectors.rows x codebooks.size(); entry (v, s) is the nearest
// centroid of codebook s to subvector s of vector v, the lowest index on ties.
// An unsupported metric is also logged at ERROR. Refused with
// std::invalid_argument, codes untouched: no codebook, a width not divisible
// by the number of codebooks, a codebook whose n_centroids differs from its
// rows, one without centroids, or centroids of another width than the
// subvectors.
// The rows are read where they lie (a Matrix<float> converts).
void QuantizeEmbeddingsCpu(Matrix<int32_t>& codes, const VectorRows& vectors,
                           const std::vector<Codebook>& codebooks, DistanceMetric metric);
void QuantizeEmbeddingsGpu(Matrix<int32_t>& codes, const VectorRows& vectors,
                           const std::vector<Codebook>& codebooks, DistanceMetric metric);

// ---- probe selection -------------------------------------------------------

// Fills `out` for the queries against the first codebook's L centroids: each
// query probes its min(n_probes, L) nearest lists (ties: lower position
// first). A non-zero greedy_factor widens every row to up to
// n_probes + n_probes * greedy_factor lists, drawn only from lists some query
// of the batch picked, so no extra list is fetched; with n_probes >= L there
// is no widening. A codebook without centroids gives an empty plan.
// Refused with std::invalid_argument: no queries, no codebook, n_centroids
// differing from the centroid rows, centroids of another width than the
// queries.
void SelectProbesCpu(ProbeSelection& out, const Matrix<float>& queries,
                     const std::vector<Codebook>& codebooks, uint64_t n_probes,
                     DistanceMetric metric, float greedy_factor);
void SelectProbesGpu(ProbeSelection& out, const Matrix<float>& queries,
                     const std::vector<Codebook>& codebooks, uint64_t n_probes,
                     DistanceMetric metric, float greedy_factor);

// ---- scan ------------------------------------------------------------------

// Scores every query against the items of the lists its row of plan.probes
// names (list j of the batch owns rows token_indices[j] to
// token_indices[j + 1] - 1 of `embeddings`, a Matrix<float> or a view of the
// batch's payload bytes) and keeps the k nearest, where
// k = min(top_k, number of candidate items) and a top_k above UINT32_MAX
// counts as UINT32_MAX. No items, no planned queries or no query rows give
// plan.n_queries empty rows before any other test. Distances: Cosine
// 1 - cos (1 when a norm is 0), Euclidean the root of the squared sum,
// SquaredEuclidean the sum. Metadata texts are returned when `include` holds
// kIncludeMetadata. Inconsistent inputs are refused with
// std::invalid_argument before any scoring.
QueryResults SearchLists(const CandidateBatch& candidates, const VectorRows& embeddings,
                         const ProbeSelection& plan, const Matrix<float>& queries,
                         uint64_t top_k, DistanceMetric metric,
                         const std::vector<int32_t>& include);

// The same scan over candidates read where they lie (list j of the plan is
// list j of `candidates`), with the same results, ties and refusals; the
// batch checks are the job of whoever built the candidates. `region`: the
// sleeping team the scan may take and whether a team is awake (see the
// threading paragraph above); the scan sizes its team itself.
QueryResults SearchLists(const CandidateLists& candidates, const ProbeSelection& plan,
                         const Matrix<float>& queries, uint64_t top_k, DistanceMetric metric,
                         const std::vector<int32_t>& include, const RegionPlan& region = RegionPlan());

// SearchLists over a batch's lists handed over a chunk at a time: each
// chunk is scanned for every query probing its lists while each query
// keeps its nearest candidates from one chunk to the next, so that only one
// chunk's vectors need be held at once. The results are those of one scan
// over every list, ties included. `names` numbers every item of the batch
// as the chunks do (a merged batch's rows) and gives the ids and metadata
// of the items a result is chosen from, read only in Finish; it and the
// plan and queries must outlive the object.
class ChunkedListScan {
 public:
  ChunkedListScan(const CandidateLists& names, const ProbeSelection& plan, const Matrix<float>& queries,
                  uint64_t top_k, DistanceMetric metric, const std::vector<int32_t>& include);
  ~ChunkedListScan();
  ChunkedListScan(const ChunkedListScan&) = delete;
  ChunkedListScan& operator=(const ChunkedListScan&) = delete;

  // Scans `chunk`, lists [first_list, first_list + chunk.n_lists()) of the
  // plan, whose items are numbered from first_item among the batch's; the
  // chunk is not read once this returns. Each list of the plan belongs to
  // one chunk; chunks may come in any order. SearchLists' refusals, made on
  // the first chunk that holds items, and std::invalid_argument for a
  // chunk reaching beyond the plan's lists.
  void Scan(const CandidateLists& chunk, uint64_t first_list, uint64_t first_item,
            const RegionPlan& region = RegionPlan());
  // The results once every chunk was scanned. When `name` is given, the
  // names' ids and metadata are read only after name() was called once
  // with the items the results are chosen from (what it throws, Finish
  // throws). Chunks that held another number of items than `names`:
  // std::invalid_argument.
  QueryResults Finish(const NameItems& name = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the scan scores `query` against one item's vector (a payload of
// `dimension` floats, read through unaligned loads), bit for bit: for items
// scored one by one as they are fetched. The query must outlive the
// object. An unsupported metric: std::runtime_error.
class LoneQueryScore {
 public:
  LoneQueryScore(const float* query, uint64_t dimension, DistanceMetric metric);
  float operator()(const uint8_t* payload) const;

 private:
  const PairKernels* kernels_;
  const float* query_;
  uint64_t dimension_;
  bool cosine_;
  float query_norm_sq_ = 0.0f;
};

// SearchLists for one query whose candidates were scored as they were
// fetched: scores[i] is what LoneQueryScore gave item i of `candidates`,
// whose vectors are not read. When `name` is given, the candidates' ids and
// metadata are read only after name() was called once with the items the
// result is chosen from (at most 2 k - 1). The same results, ties and
// refusals as SearchLists over the same items with their vectors; more than
// one planned query, or another number of scores than items:
// std::invalid_argument.
QueryResults SearchScored(const CandidateLists& candidates, const std::vector<float>& scores,
                          const ProbeSelection& plan, const Matrix<float>& queries, uint64_t top_k,
                          DistanceMetric metric, const std::vector<int32_t>& include,
                          const NameItems& name = nullptr);

}  // namespace tavrel

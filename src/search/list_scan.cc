// The exact scan of fetched candidates: every (query, item of a probed list)
// pair is scored once by a direct loop over the two vectors, and each query
// keeps its k nearest in a TopKHolder.
//
// Queries that probe the same lists are scanned together, so a list's
// vectors are read from memory once for the block rather than once per
// query: the queries are ordered by their nearest list, cut into blocks, and
// each worker scans a block list by list, a run of items at a time that stays
// in cache while every query of the block probing that list is scored
// against it. The holder's result does not depend on the order in which it
// receives a query's candidates, so this gives exactly what scanning each
// query's lists one after another would; for the same reason the lists of
// a block may be shared out among workers, each with holders of its own,
// and the holders merged afterwards. A list a filter kept in part is read
// through its table of kept rows: each run's kept vectors are gathered into
// a worker's buffer that stays in cache, never copied out for the whole
// query first. A batch whose lists come a chunk of lists at a time
// (ChunkedListScan) is scanned the same way chunk by chunk, each query's
// holder carried from one chunk's scan to the next and each item numbered
// as in the whole batch, so the holders end as one scan would leave them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "search/batch_scores.h"
#include "search/distances.h"
#include "search/input_checks.h"
#include "search/pair_distances.h"
#include "search/search.h"
#include "search/top_k.h"
#include "search/work_costs.h"

namespace tavrel {
namespace {

// Bytes of item vectors scored per pass over a block's queries: they stay
// in the core's L2 cache while each query probing the list is scored.
constexpr uint64_t kRunBytes = 96 * 1024;
constexpr uint64_t kMinRun = 8;
// Queries per block, and a bound on the holder entries a block keeps.
constexpr uint64_t kMaxBlock = 128;
constexpr uint64_t kMinBlock = 16;
// A worker's share of the scan (single-thread ns) from which it takes one
// block instead of two.
constexpr double kOneBlockWorkNs = 1.5e6;
constexpr uint64_t kBlockEntries = uint64_t{1} << 16;
// A bound on the holder entries kept by the parts of every block at once.
constexpr uint64_t kPartEntries = uint64_t{1} << 21;

// What every scan body reads and fills, shared by the workers.
struct ScanContext {
  const PairKernels& kernels;
  const CandidateLists& candidates;
  const ProbeSelection& plan;
  const Matrix<float>& queries;
  QueryResults& results;
  uint64_t k;
  bool include_metadata;
  uint64_t run;  // items scored per pass
  // A batch scanned a chunk of its lists at a time (ChunkedListScan): the
  // candidates are plan lists [list_begin, list_end), their items numbered
  // from item_base among the batch's, and query q's holder is kept[q] from
  // one chunk to the next.
  uint64_t list_begin = 0;
  uint64_t list_end = std::numeric_limits<uint64_t>::max();
  uint64_t item_base = 0;
  std::vector<TopKHolder>* kept = nullptr;

  // Whether plan list `list` is one of the candidates.
  bool Holds(uint64_t list) const { return list >= list_begin && list < list_end; }
};

// One probe of a block: the query in slot `slot` scans `list` at `column`.
struct BlockProbe {
  uint64_t list;
  uint64_t slot;
  uint64_t column;
};

bool ByList(const BlockProbe& a, const BlockProbe& b) {
  return a.list != b.list ? a.list < b.list : a.slot != b.slot ? a.slot < b.slot : a.column < b.column;
}

// A block of queries, its probes in list order, and where its parts begin:
// part p scans probes[cuts[p] .. cuts[p + 1]), whole lists of about equal
// pairs.
struct Block {
  const uint64_t* queries = nullptr;
  uint64_t n = 0;
  std::vector<BlockProbe> probes;
  std::vector<uint64_t> cuts;
};

// A worker's buffers, reused block after block.
struct Worker {
  std::vector<TopKHolder> holders;  // one per query slot
  std::vector<float> norms;         // cosine: each slot's squared query norm
  std::vector<float> run;           // scores of a run, a row of `run` floats per probe of the list
  std::vector<float> run_norms;     // cosine: the run's squared item norms
  std::vector<const float*> list_queries;  // the vectors of the queries probing the list
  std::vector<float> list_norms;           // cosine: their squared norms
  // A run of a filtered list's kept vectors, gathered (run x dim floats,
  // written before they are read).
  std::unique_ptr<float[]> gathered;
};

// The vectors of items first .. first + count - 1 (count >= 1) of `rows`,
// back to back. Without a row table, or when the table's rows for the run
// are consecutive, they are read where they lie; otherwise they are
// gathered into `gathered`. The scores do not depend on where a vector lies.
const float* RunVectors(const ListRows& rows, uint64_t first, uint64_t count, uint64_t dim, float* gathered) {
  if (rows.kept_rows == nullptr) return rows.vectors + first * dim;
  const uint32_t* kept = rows.kept_rows + first;
  // Ascending rows spanning count rows are consecutive.
  if (kept[count - 1] - kept[0] == count - 1) return rows.vectors + uint64_t{kept[0]} * dim;
  // Rows a few ahead are asked for while one is copied: the skipped rows
  // break the stream the hardware would otherwise read ahead (measured by
  // bench/run.sh filter --single).
  constexpr uint64_t kAhead = 4;
  const uint64_t row_bytes = dim * sizeof(float);
  const auto prefetch = [&](uint64_t i) {
    const char* row = reinterpret_cast<const char*>(rows.vectors + uint64_t{kept[i]} * dim);
    for (uint64_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(row + b);
  };
  for (uint64_t i = 0; i < std::min(kAhead, count); ++i) prefetch(i);
  for (uint64_t i = 0; i < count; ++i) {
    if (i + kAhead < count) prefetch(i + kAhead);
    std::memcpy(gathered + i * dim, rows.vectors + uint64_t{kept[i]} * dim, row_bytes);
  }
  return gathered;
}

// Writes query q's row of results from its finished holder.
template <DistanceMetric kMetric>
void WriteRow(const ScanContext& ctx, uint64_t q, TopKHolder& top) {
  const auto& kept = top.Finish();
  std::string* ids = ctx.results.ids.Row(q);
  float* distances = ctx.results.distances.Row(q);
  std::vector<std::string>* metadata = nullptr;
  if (ctx.include_metadata) {
    metadata = &ctx.results.metadata[q];
    metadata->assign(ctx.k, std::string());
  }
  // The texts lie in lists the scan read only the vectors of: ask for all
  // of them before copying any, so that their cache misses overlap.
  for (const auto& entry : kept) {
    __builtin_prefetch(&top.Id(entry.item));
    if (metadata != nullptr) __builtin_prefetch(&top.Metadata(entry.item));
  }
  for (uint64_t s = 0; s < kept.size(); ++s) {
    const auto& entry = kept[s];
    ids[s] = top.Id(entry.item);
    // Ordered on squared sums; only the reported value is the root.
    distances[s] = kMetric == DistanceMetric::Euclidean ? std::sqrt(entry.distance) : entry.distance;
    if (metadata != nullptr) (*metadata)[s] = top.Metadata(entry.item);
  }
  ctx.results.counts[q] = static_cast<int32_t>(kept.size());
}

// Lists the probes of the block's queries into the candidates' lists in
// list order and cuts them into `parts` parts.
void PrepareBlock(const ScanContext& ctx, Block& block, uint64_t parts) {
  const uint64_t width = ctx.plan.probes.cols;
  block.probes.clear();
  for (uint64_t slot = 0; slot < block.n; ++slot) {
    const int32_t* row = ctx.plan.probes.Row(block.queries[slot]);
    for (uint64_t c = 0; c < width; ++c) {
      const uint64_t list = static_cast<uint32_t>(row[c]);
      if (ctx.Holds(list)) block.probes.push_back({list - ctx.list_begin, slot, c});
    }
  }
  std::sort(block.probes.begin(), block.probes.end(), ByList);
  uint64_t total = 0;
  for (const BlockProbe& probe : block.probes) total += ctx.candidates.list(probe.list).count;
  block.cuts.assign(1, 0);
  uint64_t e = 0;
  uint64_t pairs = 0;
  for (uint64_t p = 1; p < parts; ++p) {
    const uint64_t target = total / parts * p + total % parts * p / parts;
    while (e < block.probes.size() && pairs < target) {
      const uint64_t list = block.probes[e].list;
      for (; e < block.probes.size() && block.probes[e].list == list; ++e) pairs += ctx.candidates.list(list).count;
    }
    block.cuts.push_back(e);
  }
  block.cuts.push_back(block.probes.size());
}

// Scans part `part` of the block into w.holders, one per query slot. A
// chunk's first part goes on from what each query kept of earlier chunks.
template <DistanceMetric kMetric>
void ScanPart(const ScanContext& ctx, const Block& block, uint64_t part, Worker& w) {
  const uint64_t dim = ctx.queries.cols;
  while (w.holders.size() < block.n) w.holders.emplace_back(ctx.candidates);
  w.norms.resize(block.n);
  if (w.run.size() < ctx.run) w.run.resize(ctx.run);
  if (kMetric == DistanceMetric::Cosine) w.run_norms.resize(ctx.run);
  for (uint64_t slot = 0; slot < block.n; ++slot) {
    if (ctx.kept != nullptr && part == 0) {
      w.holders[slot].SwapHeld((*ctx.kept)[block.queries[slot]]);
    } else {
      w.holders[slot].Reset(ctx.k);
    }
    if (kMetric == DistanceMetric::Cosine) {
      w.norms[slot] = ctx.kernels.squared_norm(ctx.queries.Row(block.queries[slot]), dim);
    }
  }
  const std::vector<BlockProbe>& probes = block.probes;
  for (uint64_t p = block.cuts[part]; p < block.cuts[part + 1];) {
    const uint64_t list = probes[p].list;
    uint64_t p_end = p + 1;
    while (p_end < probes.size() && probes[p_end].list == list) ++p_end;
    const ListRows& rows = ctx.candidates.list(list);
    // The number of the list's first item.
    const uint64_t base = ctx.item_base + ctx.candidates.token_indices()[list];
    // Several queries scoring one run are scored together: each item is
    // read once for a few of them, and (cosine) its norm summed once.
    const uint64_t sharing = p_end - p;
    w.list_queries.clear();
    w.list_norms.clear();
    for (uint64_t e = p; e < p_end; ++e) {
      w.list_queries.push_back(ctx.queries.Row(block.queries[probes[e].slot]));
      w.list_norms.push_back(w.norms[probes[e].slot]);
    }
    if (w.run.size() < sharing * ctx.run) w.run.resize(sharing * ctx.run);
    float* scores = w.run.data();
    if (rows.kept_rows != nullptr && !w.gathered) w.gathered.reset(new float[ctx.run * dim]);
    for (uint64_t first = 0; first < rows.count; first += ctx.run) {
      const uint64_t count = std::min(ctx.run, rows.count - first);
      const float* items = RunVectors(rows, first, count, dim, w.gathered.get());
      if (sharing == 1) {
        if constexpr (kMetric == DistanceMetric::Cosine) {
          ctx.kernels.cosine(w.list_queries[0], w.list_norms[0], items, count, dim, scores);
        } else {
          ctx.kernels.squared(w.list_queries[0], items, count, dim, scores);
        }
      } else if constexpr (kMetric == DistanceMetric::Cosine) {
        ctx.kernels.cosine_many(w.list_queries.data(), w.list_norms.data(), sharing, items, count, dim,
                                w.run_norms.data(), scores, ctx.run);
      } else {
        ctx.kernels.squared_many(w.list_queries.data(), sharing, items, count, dim, scores, ctx.run);
      }
      for (uint64_t e = p; e < p_end; ++e) {
        const BlockProbe& probe = probes[e];
        w.holders[probe.slot].OfferRun(scores + (e - p) * ctx.run, count, probe.column, base + first);
      }
    }
    p = p_end;
  }
}

template <DistanceMetric kMetric>
void WriteRows(const ScanContext& ctx, const Block& block, std::vector<TopKHolder>& holders) {
  for (uint64_t slot = 0; slot < block.n; ++slot) WriteRow<kMetric>(ctx, block.queries[slot], holders[slot]);
}

// What the scan runs for one metric.
struct ScanBody {
  void (*scan_part)(const ScanContext&, const Block&, uint64_t, Worker&);
  void (*write_rows)(const ScanContext&, const Block&, std::vector<TopKHolder>&);
  void (*write_row)(const ScanContext&, uint64_t, TopKHolder&);
};

template <DistanceMetric kMetric>
constexpr ScanBody kBodyOf{&ScanPart<kMetric>, &WriteRows<kMetric>, &WriteRow<kMetric>};

const ScanBody* BodyForMetric(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return &kBodyOf<DistanceMetric::Cosine>;
    case DistanceMetric::Euclidean:
      return &kBodyOf<DistanceMetric::Euclidean>;
    case DistanceMetric::SquaredEuclidean:
      return &kBodyOf<DistanceMetric::SquaredEuclidean>;
  }
  return nullptr;
}

// Queries ordered by their nearest list (then by number), so that a block
// holds queries that probe much the same lists.
std::vector<uint64_t> QueryOrder(const ProbeSelection& plan) {
  std::vector<uint64_t> order(plan.n_queries);
  for (uint64_t q = 0; q < order.size(); ++q) order[q] = q;
  if (plan.probes.cols == 0) return order;
  std::stable_sort(order.begin(), order.end(), [&plan](uint64_t a, uint64_t b) {
    return plan.probes.Row(a)[0] < plan.probes.Row(b)[0];
  });
  return order;
}

// How the scan is shared out: blocks of at most `block` queries, the lists
// of each cut into `parts` parts.
struct Cutting {
  uint64_t block;
  uint64_t parts;
};

// Two blocks per worker of the team, so that a worker the system holds
// back delays only half its share, while each block stays large enough for
// its queries to share the reads of the lists they probe (more blocks per
// worker scan slower). When each worker's share is long (kOneBlockWorkNs or
// more), one block per worker: the reads of the lists, which every block
// repeats, then outweigh the balance. Both measured by bench/run.sh
// query-path and search. Holders stay of
// bounded size whatever k is. A batch too small for two blocks of kMinBlock
// queries per worker keeps blocks of kMinBlock queries and cuts each
// block's lists into parts, each scanned with holders of its own that are
// merged once all parts are done, so that the team still gets two pieces of
// work per worker. A team of one never cuts parts.
Cutting CutFor(uint64_t n_queries, uint64_t k, int team, double work_ns) {
  const uint64_t per_holder = 2 * k - 1;
  const uint64_t workers = static_cast<uint64_t>(std::max(1, team));
  const uint64_t pieces = 2 * workers;
  const uint64_t by_memory = kBlockEntries / per_holder;
  const uint64_t by_team = n_queries / pieces;
  if (team <= 1 || by_team >= kMinBlock || n_queries > kPartEntries / per_holder) {
    const bool long_shares = work_ns >= kOneBlockWorkNs * static_cast<double>(workers);
    const uint64_t block = long_shares ? (n_queries + workers - 1) / workers : by_team;
    return {std::max<uint64_t>(1, std::min({kMaxBlock, block, by_memory})), 1};
  }
  const uint64_t block = std::max<uint64_t>(1, std::min({kMinBlock, n_queries, by_memory}));
  const uint64_t n_blocks = (n_queries + block - 1) / block;
  // Every part's holders live until the merge.
  const uint64_t parts_by_memory = kPartEntries / (n_queries * per_holder);
  return {block, std::max<uint64_t>(1, std::min((pieces + n_blocks - 1) / n_blocks, parts_by_memory))};
}

// Single-thread time of the scan, by the pairs it scores. Counting each
// probed list's read from memory and each query's upkeep as well would come
// closer at one probe per query, but the larger teams that asks for ran
// slower whenever other work held some of the cores: a region ends only
// when its last worker has had a core.
double ScanWorkNs(const ScanContext& ctx, bool team_awake) {
  const CandidateLists& candidates = ctx.candidates;
  const ProbeSelection& plan = ctx.plan;
  const auto& offsets = candidates.token_indices();
  uint64_t pairs = 0;
  const uint64_t n_entries = plan.n_queries * plan.probes.cols;
  for (uint64_t e = 0; e < n_entries; ++e) {
    const uint64_t probed = static_cast<uint64_t>(plan.probes.data[e]);
    if (!ctx.Holds(probed)) continue;
    const uint64_t list = probed - ctx.list_begin;
    const uint64_t rows = offsets[list + 1] - offsets[list];
    // A filtered list's kept rows lie apart and are gathered before they
    // are scored, at about twice the cost of rows read where they lie
    // (bench/run.sh filter --single).
    pairs += candidates.list(list).kept_rows != nullptr ? 2 * rows : rows;
  }
  double per_value = kScanPairValueNs;
  if (plan.n_queries == 1) per_value = team_awake ? kFetchedScanPairValueNs : kLoneScanPairValueNs;
  return per_value * static_cast<double>(pairs) * static_cast<double>(candidates.dimension());
}

// The scan trusts no offset or position: every one is checked here, before
// any vector is read.
void CheckBatch(const CandidateBatch& candidates, const VectorRows& embeddings, const Matrix<float>& queries) {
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
}

// Every probe must name a list of the candidates.
void CheckPlan(const ProbeSelection& plan, const Matrix<float>& queries, uint64_t n_lists) {
  CheckShape(plan.probes, "Probe plan entries");
  if (plan.n_queries > queries.rows || plan.n_queries > plan.probes.rows) {
    throw std::invalid_argument("Probe plan covers more queries than were given");
  }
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

// What both scans settle before scoring. No items, no planned queries or
// no query rows give nothing to scan before any other test; then the
// metric, the query shape and the plan are checked.
struct ScanStart {
  bool nothing_to_scan = false;
  uint64_t k = 0;  // min(top_k, items), top_k saturated at UINT32_MAX
  const ScanBody* body = nullptr;
  bool include_metadata = false;
};

ScanStart StartScan(const CandidateLists& candidates, const ProbeSelection& plan, const Matrix<float>& queries,
                    uint64_t top_k, DistanceMetric metric, const std::vector<int32_t>& include) {
  ScanStart start;
  const uint64_t n_items = candidates.size();
  if (n_items == 0 || plan.n_queries == 0 || queries.rows == 0) {
    start.nothing_to_scan = true;
    return start;
  }
  const uint64_t requested = std::min<uint64_t>(top_k, std::numeric_limits<uint32_t>::max());
  start.k = std::min(requested, n_items);
  start.body = BodyForMetric(metric);
  if (start.body == nullptr) throw std::runtime_error(kUnsupportedMetricMessage);
  start.include_metadata = std::find(include.begin(), include.end(), kIncludeMetadata) != include.end();
  if (queries.cols != candidates.dimension()) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckShape(queries, "Query embeddings");
  CheckPlan(plan, queries, candidates.n_lists());
  return start;
}

// The team a scan takes. Work is cut for the team the work pays for, so
// that a smaller team scans larger pieces that share more list reads. On
// idle CPUs less work pays for a few workers, since each reads rows at what
// its own core can read: one query is then scanned in parts. Work below a
// team's worth keeps to the calling thread on a busy machine, where a woken
// OpenMP worker holds the scan up until it gets a core; the region's
// sleeping team, if it names one, takes the team the work is worth instead,
// since a worker of its that gets no core in time finds nothing left to scan.
struct ScanTeam {
  int paid = 1;        // the OpenMP team the work pays for
  int wanted = 1;      // the sleeping team's size, when on_sleeping
  bool on_sleeping = false;

  int size() const { return on_sleeping ? wanted : paid; }
};

ScanTeam ChooseScanTeam(SleepingTeam* sleeping, double work_ns) {
  ScanTeam team;
  team.paid = TeamForWorkOnIdleCpusOnly(work_ns);
  team.wanted = team.paid;
  if (sleeping != nullptr && !WorthWakingATeam(work_ns)) {
    team.wanted = std::min(omp_get_max_threads(), static_cast<int>(work_ns / kSpreadWorkNs));
    if (sleeping->whatever_the_load()) team.wanted = std::max(team.wanted, 2);
    team.on_sleeping = team.wanted >= 2 && (team.wanted > team.paid || sleeping->whatever_the_load());
  }
  return team;
}

// A scan cut into pieces: blocks of queries, each block's lists cut into
// parts. Piece b * parts + p is part p of block b; a block of one part is
// prepared, scanned and written by one worker, while the parts of a block
// cut into several are prepared before, and merged after, all its parts.
class PieceScan {
 public:
  PieceScan(const ScanContext& ctx, const ScanBody& body, const std::vector<uint64_t>& order, Cutting cut)
      : ctx_(ctx), body_(body), cut_(cut) {
    const uint64_t n_queries = ctx.plan.n_queries;
    n_blocks_ = (n_queries + cut.block - 1) / cut.block;
    n_pieces_ = n_blocks_ * cut.parts;
    blocks_.resize(n_blocks_);
    for (uint64_t b = 0; b < n_blocks_; ++b) {
      blocks_[b].queries = order.data() + b * cut.block;
      blocks_[b].n = std::min(cut.block, n_queries - b * cut.block);
    }
    if (cut.parts > 1) part_holders_.resize(n_pieces_);
  }

  // Scans on `sleeping` with a team of `team`; false, having scanned
  // nothing, when that team is busy with another region. Blocks cut into
  // parts are prepared before and merged after, on the calling thread: no
  // part of the region waits for another. Throws what a piece threw.
  bool OnSleepingTeam(SleepingTeam& sleeping, int team) {
    if (cut_.parts > 1) {
      for (Block& block : blocks_) errors_.Run([&] { PrepareBlock(ctx_, block, cut_.parts); });
    }
    std::atomic<uint64_t> next_piece{0};
    const bool ran = !errors_.Failed() && sleeping.TryRun(team, [&](int) {
      Worker worker;
      for (uint64_t piece = next_piece++; piece < n_pieces_; piece = next_piece++) {
        if (!errors_.Failed()) errors_.Run([&] { ScanPiece(piece, worker); });
      }
    });
    if (!ran && !errors_.Failed()) return false;
    if (cut_.parts > 1) {
      for (uint64_t b = 0; b < n_blocks_ && !errors_.Failed(); ++b) errors_.Run([&] { MergeParts(b); });
    }
    errors_.RethrowIfAny();
    return true;
  }

  // Scans on an OpenMP team of at most `paid` threads. Throws what a piece threw.
  void OnOpenMpTeam(int paid) {
    const int team = static_cast<int>(std::min<uint64_t>(n_pieces_, static_cast<uint64_t>(paid)));
#pragma omp parallel num_threads(team) if (team > 1)
    {
      Worker worker;
      if (cut_.parts == 1) {
#pragma omp for schedule(dynamic, 1) nowait
        for (uint64_t b = 0; b < n_blocks_; ++b) {
          if (errors_.Failed()) continue;
          errors_.Run([&] { ScanPiece(b, worker); });
        }
      } else {
#pragma omp for schedule(dynamic, 1)
        for (uint64_t b = 0; b < n_blocks_; ++b) {
          if (errors_.Failed()) continue;
          errors_.Run([&] { PrepareBlock(ctx_, blocks_[b], cut_.parts); });
        }
#pragma omp for schedule(dynamic, 1)
        for (uint64_t piece = 0; piece < n_pieces_; ++piece) {
          if (errors_.Failed()) continue;
          errors_.Run([&] { ScanPiece(piece, worker); });
        }
#pragma omp for schedule(dynamic, 1) nowait
        for (uint64_t b = 0; b < n_blocks_; ++b) {
          if (errors_.Failed()) continue;
          errors_.Run([&] { MergeParts(b); });
        }
      }
    }
    errors_.RethrowIfAny();
  }

 private:
  void ScanPiece(uint64_t piece, Worker& worker) {
    if (cut_.parts == 1) {
      PrepareBlock(ctx_, blocks_[piece], 1);
      body_.scan_part(ctx_, blocks_[piece], 0, worker);
      EndBlock(blocks_[piece], worker.holders);
    } else {
      body_.scan_part(ctx_, blocks_[piece / cut_.parts], piece % cut_.parts, worker);
      part_holders_[piece].swap(worker.holders);
    }
  }

  void MergeParts(uint64_t b) {
    std::vector<TopKHolder>& merged = part_holders_[b * cut_.parts];
    for (uint64_t p = 1; p < cut_.parts; ++p) {
      const std::vector<TopKHolder>& part = part_holders_[b * cut_.parts + p];
      for (uint64_t slot = 0; slot < blocks_[b].n; ++slot) merged[slot].Merge(part[slot]);
    }
    EndBlock(blocks_[b], merged);
  }

  // A block's holders once its lists are scanned: its rows are written, or,
  // when the batch is scanned chunk by chunk, each query's holder is kept
  // for the next chunk.
  void EndBlock(const Block& block, std::vector<TopKHolder>& holders) {
    if (ctx_.kept == nullptr) {
      body_.write_rows(ctx_, block, holders);
      return;
    }
    for (uint64_t slot = 0; slot < block.n; ++slot) holders[slot].SwapHeld((*ctx_.kept)[block.queries[slot]]);
  }

  const ScanContext& ctx_;
  const ScanBody& body_;
  const Cutting cut_;
  uint64_t n_blocks_ = 0;
  uint64_t n_pieces_ = 0;
  std::vector<Block> blocks_;
  // Piece b * parts + p: the holders of part p of block b, once scanned.
  std::vector<std::vector<TopKHolder>> part_holders_;
  ParallelErrors errors_;
};

// Scans ctx's candidates for the queries in `order` on the team the work
// pays for. Throws what a piece threw.
void RunScan(const ScanContext& ctx, const ScanBody& body, const std::vector<uint64_t>& order,
             const RegionPlan& region) {
  const double work_ns = ScanWorkNs(ctx, region.team_awake);
  const ScanTeam team = ChooseScanTeam(region.sleeping, work_ns);
  PieceScan scan(ctx, body, order, CutFor(ctx.plan.n_queries, ctx.k, team.size(), work_ns));
  if (team.on_sleeping && scan.OnSleepingTeam(*region.sleeping, team.wanted)) return;
  scan.OnOpenMpTeam(team.paid);
}

// Items scored per pass over a block's queries, for vectors of `dim` floats.
uint64_t RunLength(uint64_t dim) { return std::max(kMinRun, kRunBytes / std::max<uint64_t>(1, dim * sizeof(float))); }

}  // namespace

QueryResults SearchLists(const CandidateBatch& candidates, const VectorRows& embeddings,
                         const ProbeSelection& plan, const Matrix<float>& queries,
                         uint64_t top_k, DistanceMetric metric,
                         const std::vector<int32_t>& include) {
  const uint64_t n_items = candidates.item_ids.size();
  if (n_items == 0 || plan.n_queries == 0 || queries.rows == 0) {
    return QueryResults(plan.n_queries, 0);
  }
  if (BodyForMetric(metric) == nullptr) throw std::runtime_error(kUnsupportedMetricMessage);
  if (n_items != embeddings.rows) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (queries.cols != embeddings.cols) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckBatch(candidates, embeddings, queries);
  // A view over the caller's batch; it owns nothing.
  const CandidateLists lists = CandidateLists::Over(
      std::shared_ptr<const CandidateBatch>(std::shared_ptr<const CandidateBatch>(), &candidates), embeddings.data,
      embeddings.cols);
  return SearchLists(lists, plan, queries, top_k, metric, include);
}

QueryResults SearchLists(const CandidateLists& candidates, const ProbeSelection& plan,
                         const Matrix<float>& queries, uint64_t top_k, DistanceMetric metric,
                         const std::vector<int32_t>& include, const RegionPlan& region) {
  const ScanStart start = StartScan(candidates, plan, queries, top_k, metric, include);
  if (start.nothing_to_scan) return QueryResults(plan.n_queries, 0);
  QueryResults results(plan.n_queries, start.k);
  if (start.k == 0) return results;
  const ScanContext ctx{
      FastestPairKernels(), candidates, plan, queries, results, start.k, start.include_metadata,
      RunLength(candidates.dimension())};
  RunScan(ctx, *start.body, QueryOrder(plan), region);
  return results;
}

LoneQueryScore::LoneQueryScore(const float* query, uint64_t dimension, DistanceMetric metric)
    : kernels_(&FastestPairKernels()), query_(query), dimension_(dimension), cosine_(metric == DistanceMetric::Cosine) {
  if (BodyForMetric(metric) == nullptr) throw std::runtime_error(kUnsupportedMetricMessage);
  // The scan's cosine takes the query's squared norm from the same kernel.
  if (cosine_) query_norm_sq_ = kernels_->squared_norm(query, dimension);
}

float LoneQueryScore::operator()(const uint8_t* payload) const {
  // An item's score does not depend on the run it is scored in.
  const float* item = reinterpret_cast<const float*>(payload);
  float out;
  if (cosine_) {
    kernels_->cosine(query_, query_norm_sq_, item, 1, dimension_, &out);
  } else {
    kernels_->squared(query_, item, 1, dimension_, &out);
  }
  return out;
}

QueryResults SearchScored(const CandidateLists& candidates, const std::vector<float>& scores,
                          const ProbeSelection& plan, const Matrix<float>& queries, uint64_t top_k,
                          DistanceMetric metric, const std::vector<int32_t>& include, const NameItems& name) {
  const ScanStart start = StartScan(candidates, plan, queries, top_k, metric, include);
  if (start.nothing_to_scan) return QueryResults(plan.n_queries, 0);
  const uint64_t k = start.k;
  const uint64_t n_items = candidates.size();
  if (plan.n_queries != 1) throw std::invalid_argument("Scored candidates serve one query");
  if (scores.size() != n_items) {
    throw std::invalid_argument("Scored candidates need one score per item, got " + std::to_string(scores.size()) +
                                " for " + std::to_string(n_items));
  }

  QueryResults results(1, k);
  if (k == 0) return results;
  const ScanContext ctx{FastestPairKernels(), candidates, plan, queries, results, k, start.include_metadata, 0};
  std::vector<TopKHolder> holders(1, TopKHolder(candidates));
  holders[0].Reset(k);
  // Each probed list's scores are offered at its probe column, as the scan
  // offers its runs.
  const int32_t* row = plan.probes.Row(0);
  const auto& offsets = candidates.token_indices();
  for (uint64_t column = 0; column < plan.probes.cols; ++column) {
    const uint64_t list = static_cast<uint64_t>(row[column]);
    holders[0].OfferRun(scores.data() + offsets[list], offsets[list + 1] - offsets[list], column, offsets[list]);
  }
  // Only the held items' ids and metadata decide and make the result.
  if (name) {
    std::vector<uint64_t> items;
    items.reserve(holders[0].held().size());
    for (const TopKHolder::Entry& entry : holders[0].held()) items.push_back(entry.item);
    name(items);
  }
  const uint64_t only_query = 0;
  Block block;
  block.queries = &only_query;
  block.n = 1;
  start.body->write_rows(ctx, block, holders);
  return results;
}

namespace {

// The items of a holder's entries that its Finish may compare or give:
// those at or below the k-th smallest distance it holds (by the order of
// the entries' keys, which the distance order never contradicts).
void AppendDeciding(const TopKHolder& holder, uint64_t k, std::vector<uint64_t>& items,
                    std::vector<uint64_t>& keys) {
  const std::vector<TopKHolder::Entry>& held = holder.held();
  if (held.size() <= k) {
    for (const TopKHolder::Entry& entry : held) items.push_back(entry.item);
    return;
  }
  keys.clear();
  for (const TopKHolder::Entry& entry : held) keys.push_back(entry.key >> 32);
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k - 1), keys.end());
  const uint64_t boundary = keys[k - 1];
  for (const TopKHolder::Entry& entry : held) {
    if ((entry.key >> 32) <= boundary) items.push_back(entry.item);
  }
}

// A scored batch's queries in blocks of kMinBlock, in query order, each
// with holders of its own and the items its results are chosen from.
class ScoredBlocks {
 public:
  ScoredBlocks(const CandidateLists& candidates, const BatchScores& scores, const std::vector<uint64_t>& item_entries,
               uint64_t k)
      : candidates_(candidates), scores_(scores), item_entries_(item_entries), k_(k) {
    const uint64_t n_queries = scores.plan().n_queries;
    const uint64_t n_blocks = (n_queries + kMinBlock - 1) / kMinBlock;
    order_.resize(n_queries);
    for (uint64_t q = 0; q < n_queries; ++q) order_[q] = q;
    blocks_.resize(n_blocks);
    holders_.resize(n_blocks);
    deciding_.resize(n_blocks);
    for (uint64_t b = 0; b < n_blocks; ++b) {
      blocks_[b].queries = order_.data() + b * kMinBlock;
      blocks_[b].n = std::min(kMinBlock, n_queries - b * kMinBlock);
    }
  }

  uint64_t count() const { return blocks_.size(); }
  const Block& block(uint64_t b) const { return blocks_[b]; }
  std::vector<TopKHolder>& holders(uint64_t b) { return holders_[b]; }

  // The (query, candidate) pairs the scores offer, which size the team.
  uint64_t pairs() const {
    const ProbeSelection& plan = scores_.plan();
    const std::vector<uint64_t>& offsets = candidates_.token_indices();
    uint64_t pairs = 0;
    for (uint64_t e = 0; e < plan.n_queries * plan.probes.cols; ++e) {
      const uint64_t list = static_cast<uint64_t>(plan.probes.data[e]);
      pairs += offsets[list + 1] - offsets[list];
    }
    return pairs;
  }

  // Offers each query of block b the scores of every list it probes, at
  // the list's probe column, as the scan offers its runs; with `deciding`,
  // keeps the items its results may be chosen from.
  void Offer(uint64_t b, bool deciding) {
    const ProbeSelection& plan = scores_.plan();
    const std::vector<uint64_t>& offsets = candidates_.token_indices();
    const std::vector<uint64_t>& starts = scores_.starts();
    std::vector<TopKHolder>& held = holders_[b];
    held.assign(blocks_[b].n, TopKHolder(candidates_));
    std::vector<uint64_t> keys;
    for (uint64_t slot = 0; slot < blocks_[b].n; ++slot) {
      const uint64_t q = blocks_[b].queries[slot];
      held[slot].Reset(k_);
      const int32_t* row = plan.probes.Row(q);
      for (uint64_t c = 0; c < plan.probes.cols; ++c) {
        const uint64_t list = static_cast<uint64_t>(row[c]);
        const float* list_scores = scores_.Of(q, c);
        if (item_entries_.empty()) {
          held[slot].OfferRun(list_scores, offsets[list + 1] - offsets[list], c, offsets[list]);
          continue;
        }
        for (uint64_t i = offsets[list]; i < offsets[list + 1]; ++i) {
          held[slot].Offer(list_scores[item_entries_[i] - starts[list]], c, i);
        }
      }
      if (deciding) AppendDeciding(held[slot], k_, deciding_[b], keys);
    }
  }

  // The items every block's results may be chosen from, ascending and
  // distinct; the blocks' own lists are freed.
  std::vector<uint64_t> TakeDeciding() {
    std::vector<uint64_t> items;
    for (std::vector<uint64_t>& block_items : deciding_) {
      items.insert(items.end(), block_items.begin(), block_items.end());
      std::vector<uint64_t>().swap(block_items);
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
  }

 private:
  const CandidateLists& candidates_;
  const BatchScores& scores_;
  const std::vector<uint64_t>& item_entries_;
  const uint64_t k_;
  std::vector<uint64_t> order_;
  std::vector<Block> blocks_;
  std::vector<std::vector<TopKHolder>> holders_;
  std::vector<std::vector<uint64_t>> deciding_;
};

// Runs work(b) for every block b on a team of `team`, blocks taken as
// threads come free; the first failure is rethrown after the region.
template <typename Work>
void EachBlock(int team, uint64_t n_blocks, const Work& work) {
  ParallelErrors errors;
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (uint64_t b = 0; b < n_blocks; ++b) {
    if (!errors.Failed()) errors.Run([&] { work(b); });
  }
  errors.RethrowIfAny();
}

}  // namespace

// Whether the candidates' lists are the scored lists: item i of list j is
// entry item_entries[i] (i itself when there are none) of that list's
// entries, ascending.
bool SameLists(const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& starts,
               const std::vector<uint64_t>& item_entries) {
  if (item_entries.empty()) return offsets == starts;
  if (offsets.size() != starts.size() || offsets.back() != item_entries.size()) return false;
  for (uint64_t j = 0; j + 1 < offsets.size(); ++j) {
    uint64_t next = starts[j];
    for (uint64_t i = offsets[j]; i < offsets[j + 1]; ++i) {
      if (item_entries[i] < next || item_entries[i] >= starts[j + 1]) return false;
      next = item_entries[i] + 1;
    }
  }
  return true;
}

QueryResults SearchBatchScored(const CandidateLists& candidates, const BatchScores& scores,
                               const std::vector<uint64_t>& item_entries, const Matrix<float>& queries, uint64_t top_k, DistanceMetric metric,
                               const std::vector<int32_t>& include, const NameItems& name) {
  const ProbeSelection& plan = scores.plan();
  const ScanStart start = StartScan(candidates, plan, queries, top_k, metric, include);
  if (start.nothing_to_scan) return QueryResults(plan.n_queries, 0);
  if (!SameLists(candidates.token_indices(), scores.starts(), item_entries)) {
    throw std::invalid_argument("Scored candidates are numbered otherwise than their scores");
  }
  QueryResults results(plan.n_queries, start.k);
  if (start.k == 0) return results;
  const ScanContext ctx{FastestPairKernels(), candidates, plan, queries, results, start.k, start.include_metadata, 0};
  ScoredBlocks blocks(candidates, scores, item_entries, start.k);
  const int team = TeamForWorkOnIdleCpusOnly(kOfferPairNs * static_cast<double>(blocks.pairs()));
  EachBlock(team, blocks.count(), [&](uint64_t b) { blocks.Offer(b, static_cast<bool>(name)); });
  // Only the ids and metadata of the items the results are chosen from are read.
  if (name) name(blocks.TakeDeciding());
  EachBlock(team, blocks.count(), [&](uint64_t b) { start.body->write_rows(ctx, blocks.block(b), blocks.holders(b)); });
  return results;
}

}  // namespace tavrel

namespace tavrel {

// What a chunked scan keeps from one chunk to the next.
struct ChunkedListScan::State {
  State(const CandidateLists& names, const ProbeSelection& plan, const Matrix<float>& queries, uint64_t top_k,
        DistanceMetric metric, const std::vector<int32_t>& include)
      : names(names), plan(plan), queries(queries),
        k(std::min<uint64_t>(top_k, std::numeric_limits<uint32_t>::max())), metric(metric),
        include_metadata(std::find(include.begin(), include.end(), kIncludeMetadata) != include.end()) {}

  // The checks StartScan makes, on the first chunk that holds items; then
  // a holder per query.
  void Start(const CandidateLists& chunk) {
    const ScanBody* found = BodyForMetric(metric);
    if (found == nullptr) throw std::runtime_error(kUnsupportedMetricMessage);
    if (queries.cols != chunk.dimension()) {
      throw std::invalid_argument("Query embedding dimension does not match item embedding");
    }
    CheckShape(queries, "Query embeddings");
    CheckPlan(plan, queries, plan.lists.size());
    order = QueryOrder(plan);
    kept.assign(plan.n_queries, TopKHolder(names));
    for (TopKHolder& holder : kept) holder.Reset(k);
    body = found;
  }

  const CandidateLists& names;
  const ProbeSelection& plan;
  const Matrix<float>& queries;
  const uint64_t k;  // top_k saturated at UINT32_MAX; the results' width is at most the items scanned
  const DistanceMetric metric;
  const bool include_metadata;
  const ScanBody* body = nullptr;  // set once the checks passed
  uint64_t scanned = 0;            // items of the chunks scanned so far
  std::vector<uint64_t> order;
  std::vector<TopKHolder> kept;  // per query, naming items among `names`
};

ChunkedListScan::ChunkedListScan(const CandidateLists& names, const ProbeSelection& plan,
                                 const Matrix<float>& queries, uint64_t top_k, DistanceMetric metric,
                                 const std::vector<int32_t>& include)
    : state_(std::make_unique<State>(names, plan, queries, top_k, metric, include)) {}

ChunkedListScan::~ChunkedListScan() = default;

void ChunkedListScan::Scan(const CandidateLists& chunk, uint64_t first_list, uint64_t first_item,
                           const RegionPlan& region) {
  State& st = *state_;
  const uint64_t n_lists = st.plan.lists.size();
  if (first_list > n_lists || chunk.n_lists() > n_lists - first_list) {
    throw std::invalid_argument("A chunk of lists reaches beyond the plan's " + std::to_string(n_lists) + " lists");
  }
  if (chunk.size() == 0 || st.plan.n_queries == 0 || st.queries.rows == 0) return;
  if (st.body == nullptr) {
    st.Start(chunk);
  } else if (st.queries.cols != chunk.dimension()) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  st.scanned += chunk.size();
  if (st.k == 0) return;
  QueryResults unwritten;  // rows are written once every chunk was scanned
  ScanContext ctx{FastestPairKernels(), chunk, st.plan, st.queries, unwritten, st.k, st.include_metadata,
                  RunLength(chunk.dimension())};
  ctx.list_begin = first_list;
  ctx.list_end = first_list + chunk.n_lists();
  ctx.item_base = first_item;
  ctx.kept = &st.kept;
  RunScan(ctx, *st.body, st.order, region);
}

QueryResults ChunkedListScan::Finish(const NameItems& name) {
  State& st = *state_;
  const uint64_t n_items = st.names.size();
  if (n_items == 0 || st.plan.n_queries == 0 || st.queries.rows == 0) return QueryResults(st.plan.n_queries, 0);
  if (st.scanned != n_items) {
    throw std::invalid_argument("The chunks scanned held " + std::to_string(st.scanned) + " items, their names " +
                                std::to_string(n_items));
  }
  const uint64_t k = std::min(st.k, n_items);
  QueryResults results(st.plan.n_queries, k);
  if (k == 0) return results;
  const ScanContext ctx{FastestPairKernels(), st.names, st.plan, st.queries, results, k, st.include_metadata, 0};
  if (name) {
    // Only the ids and metadata of the items the results are chosen from.
    std::vector<uint64_t> items;
    std::vector<uint64_t> keys;
    for (const TopKHolder& holder : st.kept) AppendDeciding(holder, k, items, keys);
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    name(items);
  }
  const uint64_t n_queries = st.plan.n_queries;
  const uint64_t n_blocks = (n_queries + kMinBlock - 1) / kMinBlock;
  const int team = TeamForWorkOnIdleCpusOnly(kWriteRowNs * static_cast<double>(n_queries * k));
  EachBlock(team, n_blocks, [&](uint64_t b) {
    for (uint64_t q = b * kMinBlock; q < std::min(n_queries, (b + 1) * kMinBlock); ++q) {
      st.body->write_row(ctx, q, st.kept[q]);
    }
  });
  return results;
}

}  // namespace tavrel

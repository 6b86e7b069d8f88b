// Where the time of a trained query goes, step by step, on the storage
// engine and the search functions directly (no Python, no index core):
//   query_path_bench [items=100000] [dim=128] [queries=1000] [trials=3] [metric=squared|cosine] [batch|single]
//                    [probes=1,4,16,64] [warm]
// Clustered data, n_lists = round(sqrt(items)); the items are assigned to
// the lists of a trained codebook and added to an engine on in-memory
// stores, once with the list cache off and once holding every list (warmed
// by one fetch of all lists). For each n_probes (1, 4, 16 and 64 unless a
// comma-separated list is given) it times each step, top_k 10 (`warm`:
// the warm cache only):
//   probes   SelectProbesCpu
//   fetch    IndexEngine::RetrieveLists of the lists the query probes
//   scan     SearchLists over those lists, read where they lie
// and, cache off, in the same trials (taking turns with fetch and scan):
//   scored   IndexEngine::RetrieveBatchScored, each item scored against
//            the batch's queries as it is decrypted (fetch_s), then
//            SearchBatchScored (scan_s); "-" where BatchScores declines
//   chunks   IndexEngine::RetrieveInChunks, each chunk of lists scanned by
//            ChunkedListScan as it comes (scan_s: the scans and the
//            results' writing; fetch_s: the rest)
// batch (the default): the best time of each step of one batch of
// `queries` queries, best of `trials`. single: the median time of each step
// over `queries` calls of one query each (warm cache only), with the median
// number of candidates per query and the scan's time per candidate.
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "assigned_items.h"
#include "core/logger.h"
#include "engine/index_engine.h"
#include "search/batch_scores.h"
#include "search/search.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Gaussian blobs of about 100 vectors, unequal spread; queries from the same blobs.
void Clustered(uint64_t n, uint64_t n_queries, uint64_t dim, Matrix<float>& data, Matrix<float>& queries) {
  std::mt19937 generator(12345);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> spread_of(0.5f, 1.5f);
  const uint64_t n_blobs = std::max<uint64_t>(10, n / 100);
  std::vector<float> centres(n_blobs * dim);
  std::vector<float> spread(n_blobs);
  for (float& v : centres) v = normal(generator);
  for (float& s : spread) s = spread_of(generator);
  std::uniform_int_distribution<uint64_t> blob_of(0, n_blobs - 1);
  const auto fill = [&](Matrix<float>& m, uint64_t rows) {
    m = Matrix<float>(rows, dim);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t b = blob_of(generator);
      for (uint64_t c = 0; c < dim; ++c) m.Row(r)[c] = centres[b * dim + c] + spread[b] * normal(generator);
    }
  };
  fill(data, n);
  fill(queries, n_queries);
}

IndexEngineParams Params(uint64_t n_lists, uint64_t dim, uint64_t cache_lists) {
  IndexEngineParams p;
  p.index_name = cache_lists == 0 ? "cold" : "warm";
  for (size_t i = 0; i < p.index_key.size(); ++i) p.index_key[i] = static_cast<uint8_t>(3 * i + 1);
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  p.index_location = p.config_location = p.items_location = p.data_location = memory;
  p.cpu_threads = 0;
  p.max_cache_size = cache_lists;
  p.vocab_size = static_cast<int32_t>(n_lists);
  p.payload_size = dim * sizeof(float);
  return p;
}

struct Steps {
  double probes = 1e30, fetch = 1e30, scan = 1e30;
  uint64_t pairs = 0;  // (query, item) pairs the scan scores
  double Total() const { return probes + fetch + scan; }
  // Cache off: the scored batch's fetch and ranking; false when declined.
  bool scored = false;
  double scored_fetch = 1e30, scored_rank = 1e30;
  double ScoredTotal() const { return probes + scored_fetch + scored_rank; }
  // Cache off: the fetch and scan a chunk of lists at a time.
  double chunk_fetch = 1e30, chunk_scan = 1e30;
  double ChunkTotal() const { return probes + chunk_fetch + chunk_scan; }
};

// One scored batch: false when it declines.
bool TimeScored(IndexEngine& engine, const ProbeSelection& plan, const Matrix<float>& queries, DistanceMetric metric,
                Steps& best) {
  auto start = Clock::now();
  BatchScores scores(plan, queries, metric);
  IndexEngine::ScoredLists scored;
  const bool fetched = engine.RetrieveBatchScored(
      plan.lists, [&scores](const std::vector<uint64_t>& starts) { return scores.Begin(starts); },
      [&scores](uint64_t entry, const uint8_t* payload) { scores.Score(entry, payload); }, scored);
  if (!fetched) return false;
  best.scored_fetch = std::min(best.scored_fetch, Since(start));
  start = Clock::now();
  const QueryResults results =
      SearchBatchScored(scored.lists, scores, scored.item_entries, queries, 10, metric, {0, kIncludeMetadata},
                        scored.name_items);
  best.scored_rank = std::min(best.scored_rank, Since(start));
  return true;
}

// One batch fetched and scanned a chunk of lists at a time.
void TimeChunks(IndexEngine& engine, const ProbeSelection& plan, const Matrix<float>& queries, DistanceMetric metric,
                Steps& best) {
  const auto start = Clock::now();
  double scan_seconds = 0;
  CandidateLists names;
  NameItems name_items;
  ChunkedListScan scan(names, plan, queries, 10, metric, {0, kIncludeMetadata});
  engine.RetrieveInChunks(
      plan.lists,
      [&](const CandidateLists& chunk, uint64_t first_list, uint64_t first_item, const RegionPlan& region) {
        const auto scan_start = Clock::now();
        scan.Scan(chunk, first_list, first_item, region);
        scan_seconds += Since(scan_start);
      },
      names, name_items);
  const auto finish_start = Clock::now();
  const QueryResults results = scan.Finish(name_items);
  scan_seconds += Since(finish_start);
  const double total = Since(start);
  best.chunk_scan = std::min(best.chunk_scan, scan_seconds);
  best.chunk_fetch = std::min(best.chunk_fetch, total - scan_seconds);
}

uint64_t ScoredPairs(const CandidateLists& candidates, const ProbeSelection& plan) {
  uint64_t pairs = 0;
  for (const int32_t j : plan.probes.data) pairs += candidates.list(static_cast<uint64_t>(j)).count;
  return pairs;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Steps TimeBatch(IndexEngine& engine, const Matrix<float>& queries, const std::vector<Codebook>& codebooks,
                uint64_t n_probes, DistanceMetric metric, int trials) {
  Steps best;
  for (int t = 0; t < trials; ++t) {
    auto start = Clock::now();
    ProbeSelection plan;
    SelectProbesCpu(plan, queries, codebooks, n_probes, metric, 0.0f);
    best.probes = std::min(best.probes, Since(start));

    start = Clock::now();
    RegionPlan scan_region;
    // As a query without a filter: only the results' items are named.
    const CandidateLists candidates = engine.RetrieveLists(plan.lists, &scan_region, true);
    best.fetch = std::min(best.fetch, Since(start));

    start = Clock::now();
    const QueryResults results =
        SearchLists(candidates, plan, queries, 10, metric, {0, kIncludeMetadata}, scan_region);
    best.scan = std::min(best.scan, Since(start));
    best.pairs = ScoredPairs(candidates, plan);
    if (!engine.cache().enabled()) {
      best.scored = TimeScored(engine, plan, queries, metric, best);
      TimeChunks(engine, plan, queries, metric, best);
    }
  }
  return best;
}

// Medians over one-query calls, each query a 1 x dim matrix of its own.
Steps TimeSingle(IndexEngine& engine, const Matrix<float>& queries, const std::vector<Codebook>& codebooks,
                 uint64_t n_probes, DistanceMetric metric) {
  std::vector<double> probes, fetch, scan, pairs;
  Matrix<float> one(1, queries.cols);
  for (uint64_t q = 0; q < queries.rows; ++q) {
    std::copy_n(queries.Row(q), queries.cols, one.data.data());
    auto start = Clock::now();
    ProbeSelection plan;
    SelectProbesCpu(plan, one, codebooks, n_probes, metric, 0.0f);
    probes.push_back(Since(start));

    start = Clock::now();
    RegionPlan scan_region;
    const CandidateLists candidates = engine.RetrieveLists(plan.lists, &scan_region);
    fetch.push_back(Since(start));

    start = Clock::now();
    const QueryResults results = SearchLists(candidates, plan, one, 10, metric, {0, kIncludeMetadata}, scan_region);
    scan.push_back(Since(start));
    pairs.push_back(static_cast<double>(ScoredPairs(candidates, plan)));
  }
  Steps median;
  median.probes = Median(probes);
  median.fetch = Median(fetch);
  median.scan = Median(scan);
  median.pairs = static_cast<uint64_t>(Median(pairs));
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const uint64_t n_queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const int trials = argc > 4 ? std::atoi(argv[4]) : 3;
  const bool cosine = argc > 5 && std::string(argv[5]) == "cosine";
  const bool single = argc > 6 && std::string(argv[6]) == "single";
  const bool warm_only = argc > 8 && std::string(argv[8]) == "warm";
  std::vector<uint64_t> probe_counts = {1, 4, 16, 64};
  if (argc > 7) {
    probe_counts.clear();
    for (const char* p = argv[7]; *p != '\0';) {
      char* end = nullptr;
      const uint64_t count = std::strtoull(p, &end, 10);
      if (end == p) break;
      probe_counts.push_back(count);
      p = *end == ',' ? end + 1 : end;
    }
  }
  const DistanceMetric metric = cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
  const uint64_t n_lists = static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));

  Matrix<float> data, queries;
  Clustered(n, n_queries, dim, data, queries);
  const QuantizerTrainingConfig config = BenchTrainingConfig(n_lists);
  auto start = Clock::now();
  const std::vector<Codebook> codebooks = TrainQuantizersCpu(data, config, metric);
  const double train = Since(start);
  Matrix<int32_t> codes;
  start = Clock::now();
  QuantizeEmbeddingsCpu(codes, data, codebooks, metric);
  const double assign = Since(start);

  ItemBatch items = ItemsOfLists(data, codes);
  std::vector<uint32_t> every_list(n_lists);
  for (uint64_t l = 0; l < n_lists; ++l) every_list[l] = static_cast<uint32_t>(l);

  std::printf("%llu items x %llu, %s, %llu lists, %llu queries, top_k 10, %d threads, %s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(dim),
              cosine ? "cosine" : "squared L2", static_cast<unsigned long long>(n_lists),
              static_cast<unsigned long long>(n_queries), omp_get_max_threads(),
              single ? "one query per call, medians" : ("one batch, best of " + std::to_string(trials)).c_str());
  std::printf("k-means (100 passes of 2048) %.3f s, assignment %.3f s\n", train, assign);
  if (single) {
    std::printf("%-5s %6s %10s %9s %9s %9s %9s %12s\n", "cache", "probes", "pairs", "probes_us", "fetch_us",
                "scan_us", "total_us", "scan_ns/pair");
  } else {
    std::printf("%-5s %6s %6s %10s %9s %9s %9s %9s %9s %9s\n", "cache", "probes", "lists", "pairs", "probes_s",
                "fetch_s", "scan_s", "total_s", "q/s", "Mpairs/s");
  }
  for (const uint64_t cache_lists : {uint64_t{0}, n_lists}) {
    if ((single || warm_only) && cache_lists == 0) continue;
    IndexEngine engine(Params(n_lists, dim, cache_lists), &Logger::Instance());
    engine.AddItems(items);
    if (cache_lists != 0) engine.RetrieveItems(every_list);
    for (const uint64_t n_probes : probe_counts) {
      if (single) {
        const Steps s = TimeSingle(engine, queries, codebooks, n_probes, metric);
        std::printf("%-5s %6llu %10llu %9.1f %9.1f %9.1f %9.1f %12.1f\n", "warm",
                    static_cast<unsigned long long>(n_probes), static_cast<unsigned long long>(s.pairs),
                    s.probes * 1e6, s.fetch * 1e6, s.scan * 1e6, s.Total() * 1e6,
                    s.scan * 1e9 / static_cast<double>(std::max<uint64_t>(1, s.pairs)));
        continue;
      }
      ProbeSelection plan;
      SelectProbesCpu(plan, queries, codebooks, n_probes, metric, 0.0f);
      const Steps s = TimeBatch(engine, queries, codebooks, n_probes, metric, trials);
      std::printf("%-5s %6llu %6zu %10llu %9.4f %9.4f %9.4f %9.4f %9.0f %9.1f\n",
                  cache_lists == 0 ? "off" : "warm", static_cast<unsigned long long>(n_probes), plan.lists.size(),
                  static_cast<unsigned long long>(s.pairs), s.probes, s.fetch, s.scan, s.Total(),
                  n_queries / s.Total(), s.pairs / s.scan / 1e6);
      if (cache_lists == 0 && s.scored) {
        std::printf("%-5s %6llu %6zu %10llu %9.4f %9.4f %9.4f %9.4f %9.0f %9s\n", "scored",
                    static_cast<unsigned long long>(n_probes), plan.lists.size(),
                    static_cast<unsigned long long>(s.pairs), s.probes, s.scored_fetch, s.scored_rank,
                    s.ScoredTotal(), n_queries / s.ScoredTotal(), "-");
      } else if (cache_lists == 0) {
        std::printf("%-5s %6llu %6s\n", "scored", static_cast<unsigned long long>(n_probes), "-");
      }
      if (cache_lists == 0) {
        std::printf("%-5s %6llu %6zu %10llu %9.4f %9.4f %9.4f %9.4f %9.0f %9s\n", "chunks",
                    static_cast<unsigned long long>(n_probes), plan.lists.size(),
                    static_cast<unsigned long long>(s.pairs), s.probes, s.chunk_fetch, s.chunk_scan,
                    s.ChunkTotal(), n_queries / s.ChunkTotal(), "-");
      }
    }
  }
  return 0;
}

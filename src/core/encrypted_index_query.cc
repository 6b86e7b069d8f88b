// Query: before training, list 0 (every item) is scanned for every query;
// afterwards each query scans the lists whose centroids are nearest to it.
// Either way a filter keeps a selection of the fetched candidates, and the
// scan reads the kept ones where they lie.
#include <iostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/encrypted_index.h"
#include "engine/index_engine.h"
#include "filter/fetch_filter.h"
#include "search/batch_scores.h"
#include "search/search.h"

namespace tavrel {

namespace {

static_assert(static_cast<int32_t>(IncludeField::Metadata) == kIncludeMetadata,
              "the scan reads the query's metadata code");

// Above this many stored items an untrained index warns that every query
// scans them all.
constexpr uint64_t kUntrainedScanWarningLimit = 50000;
// A query reads the index again when a training began or ended while it
// read list 0; after this many such turns it gives up.
constexpr int kReadAttempts = 8;

// A batch over lists no cache keeps, its items scored as they are decrypted
// when its queries share the items little (BatchScores::Begin): no vector
// is kept for the scan to read back from memory. False, with nothing
// returned, when the batch takes the fetch and scan instead.
bool BatchScoredWhileFetched(IndexEngine& engine, const std::vector<uint32_t>& list_ids, const ProbeSelection& plan,
                             const Matrix<float>& queries, const QueryParams& params, DistanceMetric metric,
                             QueryResults& results) {
  if (!params.filters.empty() || plan.n_queries < 2) return false;
  if (static_cast<uint64_t>(engine.payload_size()) != queries.cols * sizeof(float)) return false;
  BatchScores scores(plan, queries, metric);
  IndexEngine::ScoredLists scored;
  const bool fetched = engine.RetrieveBatchScored(
      list_ids, [&scores](const std::vector<uint64_t>& starts) { return scores.Begin(starts); },
      [&scores](uint64_t entry, const uint8_t* payload) { scores.Score(entry, payload); }, scored);
  if (!fetched) return false;
  results = SearchBatchScored(scored.lists, scores, scored.item_entries, queries, params.top_k, metric, params.include,
                              scored.name_items);
  return true;
}

// A batch without a filter over lists no cache keeps, fetched and scanned a
// chunk of lists at a time (IndexEngine::RetrieveInChunks), so that most
// of the index's vectors are never held at once; ids and metadata are read
// only for the items the results are chosen from. False, with nothing
// returned, when the batch takes the whole fetch instead.
bool ScannedInChunks(IndexEngine& engine, const std::vector<uint32_t>& list_ids, const ProbeSelection& plan,
                     const Matrix<float>& queries, const QueryParams& params, DistanceMetric metric,
                     QueryResults& results) {
  if (!params.filters.empty()) return false;
  CandidateLists names;
  NameItems name_items;
  ChunkedListScan scan(names, plan, queries, params.top_k, metric, params.include);
  const bool chunked = engine.RetrieveInChunks(
      list_ids,
      [&scan](const CandidateLists& chunk, uint64_t first_list, uint64_t first_item, const RegionPlan& region) {
        scan.Scan(chunk, first_list, first_item, region);
      },
      names, name_items);
  if (!chunked) return false;
  results = scan.Finish(name_items);
  return true;
}

// The filter a scored fetch tests each record with; null for a filter that
// keeps every item. Refusals are thrown and logged as post-filtering
// throws and logs them.
std::unique_ptr<FetchFilter> FilterForFetch(const std::string& filters, uint64_t top_k) {
  Json parsed = ParseFilter(filters);
  if (IsEmptyFilter(parsed)) return nullptr;
  return std::make_unique<FetchFilter>(LoggedMatcher(std::move(parsed)), top_k);
}

}  // namespace

QueryResults EncryptedIndex::Query(const Matrix<float>& queries, const QueryParams& params) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Query");
  if (queries.rows == 0) throw std::invalid_argument("Query vectors cannot be empty.");
  if (!engine) FailNotConnected();
  if (queries.cols != index_config->dimension) FailDimension(queries.cols);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    QueryResults results;
    if (CatchUp()) {
      if (QueryDuringTraining(queries, params, results)) return results;
      continue;  // the training ended meanwhile
    }
    // The lists of a trained index only grow (a trained index is never
    // trained again), so what was read holds every item stored before.
    if (is_trained) return RetrieveTrained(queries, params);
    results = RetrieveUntrained(queries, params);
    // A training elsewhere marks the index before it empties list 0: while
    // the mark is as it was, list 0 was read whole.
    if (engine->IndexStateUnchanged()) return results;
  }
  LogCriticalAndThrow(*logger, "Index " + index_name + " kept being trained while it was read; the query may be "
                                                       "repeated");
}

QueryResults EncryptedIndex::RetrieveTrained(const Matrix<float>& queries, const QueryParams& params) {
  logger->Info("RetrieveTrained");
  const float greedy_factor = params.greedy ? 1.0f : 0.0f;
  // Without a filter text every list is a candidate, and probe selection
  // reads the index's own codebook instead of a copy made per query.
  PreFilterResult kept;
  const bool filtered = !params.filters.empty();
  if (filtered) kept = PreFiltering(params.filters);
  CheckQuantizedType();

  // Probe selection sees only the kept lists: its positions index kept.lists.
  ProbeSelection plan;
  const std::vector<Codebook>& codebooks = filtered ? kept.CoarseCodebooks(*quantizer) : quantizer->coarse_codebooks;
  if (use_gpu) {
    SelectProbesGpu(plan, queries, codebooks, params.n_probes, index_config->metric, greedy_factor);
  } else {
    SelectProbesCpu(plan, queries, codebooks, params.n_probes, index_config->metric, greedy_factor);
  }
  std::vector<uint32_t> list_ids;
  if (filtered) {
    const std::vector<uint32_t>& kept_lists = kept.lists();
    list_ids.reserve(plan.lists.size());
    for (uint32_t position : plan.lists) {
      if (position >= kept_lists.size()) {
        const std::string message = "Invalid filtered centroid index: " + std::to_string(position) +
                                    " (mapping size: " + std::to_string(kept_lists.size()) + ")";
        LogAndThrow<std::out_of_range>(*logger, message);
      }
      list_ids.push_back(kept_lists[position]);
    }
  } else {
    list_ids = plan.lists;  // positions of the full codebook are list ids
  }
  // The candidates hold the lists in plan order, so the plan's positions
  // are also their list positions. One query over lists no cache keeps
  // scores each item as it is decrypted, so no vector is copied for the
  // scan. Otherwise the scan reads the lists where they lie; with a filter,
  // only the rows post-filtering keeps.
  QueryResults scored;
  if (SearchScoredWhileFetched(list_ids, plan, queries, params, scored)) return scored;
  if (!use_gpu && BatchScoredWhileFetched(*engine, list_ids, plan, queries, params, index_config->metric, scored)) {
    return scored;
  }
  return FetchAndScan(list_ids, plan, queries, params);
}

QueryResults EncryptedIndex::FetchAndScan(const std::vector<uint32_t>& list_ids, const ProbeSelection& plan,
                                          const Matrix<float>& queries, const QueryParams& params) {
  // Without a filter only the results' items are named, from their records.
  const bool filtered = !params.filters.empty();
  QueryResults chunked;
  if (!use_gpu && ScannedInChunks(*engine, list_ids, plan, queries, params, index_config->metric, chunked)) {
    return chunked;
  }
  RegionPlan scan_region;
  CandidateLists candidates = engine->RetrieveLists(list_ids, &scan_region, !filtered);
  if (filtered) {
    candidates = PostFiltering(std::move(candidates), params.filters);
    scan_region = RegionPlan();  // the filter's rows are scanned on the OpenMP team
  }
  QueryResults results =
      SearchLists(candidates, plan, queries, params.top_k, index_config->metric, params.include, scan_region);
  if (candidates.late_names_failed()) {
    LogAndThrow<std::runtime_error>(*logger, "An item record read for this query could not be read again");
  }
  return results;
}

QueryResults EncryptedIndex::RetrieveUntrained(const Matrix<float>& queries, const QueryParams& params) {
  logger->Info("RetrieveUntrained");
  uint64_t stored = 0;
  for (uint32_t count : engine->counters()) stored += count;
  if (stored > kUntrainedScanWarningLimit) {
    const std::string warning = "Warning: querying untrained index with more than " +
                                std::to_string(kUntrainedScanWarningLimit) + " indexed vectors.\n" +
                                "Queries may be slow; consider calling `TrainIndex()` to speed up queries.";
    logger->Warning(warning);
    std::cerr << warning << std::endl;
  }
  ProbeSelection plan;
  plan.n_queries = queries.rows;
  plan.lists = {0};
  plan.probes = Matrix<int32_t>(queries.rows, 1);  // every query scans the one fetched list
  QueryResults scored;
  if (SearchScoredWhileFetched({0}, plan, queries, params, scored)) return scored;
  return FetchAndScan({0}, plan, queries, params);
}

bool EncryptedIndex::SearchScoredWhileFetched(const std::vector<uint32_t>& list_ids, const ProbeSelection& plan,
                                              const Matrix<float>& queries, const QueryParams& params,
                                              QueryResults& results) {
  // Only the scored fetch tests the filter: a list cache declines it.
  if (use_gpu || plan.n_queries != 1 || engine->cache().enabled()) return false;
  const std::unique_ptr<FetchFilter> filter =
      params.filters.empty() ? nullptr : FilterForFetch(params.filters, params.top_k);
  const LoneQueryScore score(queries.Row(0), queries.cols, index_config->metric);
  IndexEngine::ScoredLists scored;
  const IndexEngine::RecordKeep keep{&FetchFilter::KeepsRecord, filter.get()};
  if (!engine->RetrieveScored(list_ids, [&score](const uint8_t* payload) { return score(payload); }, scored,
                              filter ? &keep : nullptr)) {
    return false;
  }
  // A text the filter could not read, or an evaluation that threw: the
  // fetched lists are filtered whole, which reports it as it always has;
  // so are they when an item was passed over that might have been nearer.
  if (filter && (filter->failed() || !filter->PassedOverOnlyBeyondNearest(scored.scores))) return false;
  if (filter) logger->Info("PostFiltering");
  results = SearchScored(scored.lists, scored.scores, plan, queries, params.top_k, index_config->metric,
                         params.include, scored.name_items);
  return true;
}

}  // namespace tavrel

// Joins the lists served from the cache and the lists fetched from the
// stores into one CandidateBatch, in request order, and caches the fetched
// lists.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/list_cache.h"
#include "engine/records.h"

namespace tavrel {

// query_tokens: the requested lists; hit_and_miss, cache_hit (the shared
// block of each hit list) and cache_misses: the cache split of that request; cache_miss_result: the
// fetched lists, list k owning rows token_indices[k] .. token_indices[k + 1];
// num_results: rows to allocate (hit entries plus fetched rows);
// payload_size: bytes per payload row; counters: the lists' stored counters;
// fetched_moved: per missed list, non-zero when it holds an item whose
// record names another list (empty when unknown: then any may).
//
// merged_results (token_indices sized to the request + 1, other fields
// empty) receives each list's rows in request order. An item met again in a
// later list of the request (an id re-added to another list) is kept only at
// its first occurrence (looked for only when some list of the request may
// share items), and the rows are trimmed to those written. Payload
// bytes are copied a run of consecutive rows at a time (a whole list when
// nothing in it is left out). Each fetched list is inserted whole into the
// cache as one block.
//
// Every failure is logged and thrown as std::runtime_error
// "Error in MergeResults: <text> current_result_index: <row>".
void MergeResults(const std::vector<uint32_t>& query_tokens, const std::vector<bool>& hit_and_miss,
                  const std::vector<CachedListPtr>& cache_hit, const std::vector<uint32_t>& cache_misses,
                  const CandidateBatch& cache_miss_result, uint64_t num_results, uint64_t payload_size,
                  const std::vector<uint32_t>& counters, CandidateBatch& merged_results, ListCache& cache,
                  const std::vector<uint8_t>& fetched_moved = {});

}  // namespace tavrel
